#include "TrayIconThread.h"

#include "ThreadBody.h"
#include "TrayWnd.h"

#include <failure/Failure.h>
#include <trace/OstraTrace.h>

#include <cwchar>

OSTRA_TRACE_FILE(0x51e7c3a9, 0x0d64, 0x4b2e, 0x9f, 0x31, 0x7a, 0x48, 0xe2, 0x05, 0xbc, 0x6d)

static_assert(sizeof(NOTIFYICONDATAW) == 976, "the shell's record of Vista and later");

CTrayIconThread::ShellNotifyFn CTrayIconThread::s_shellNotify = nullptr;
DWORD CTrayIconThread::s_retryInterval = CTrayIconThread::kRetryMilliseconds;

namespace {

const wchar_t* MessageName(DWORD message) {
  switch (message) {
    case NIM_ADD:
      return L"NIM_ADD";
    case NIM_MODIFY:
      return L"NIM_MODIFY";
    case NIM_DELETE:
      return L"NIM_DELETE";
    default:
      return L"NIM_?";
  }
}

bool IsNullGuid(const GUID& guid) {
  static constexpr GUID kNull = {};
  return memcmp(&guid, &kNull, sizeof guid) == 0;
}

void CopyTip(wchar_t (&destination)[128], const wchar_t* tip) {
  // Never more than the record holds: the source need not be terminated within it.
  size_t chars = tip ? wcsnlen(tip, CTrayIconThread::kTipChars) : 0;
  wmemcpy(destination, tip ? tip : L"", chars);
  destination[chars] = 0;
}

}  // namespace

CSharedIcon OwnIcon(HICON icon) {
  if (!icon) return nullptr;
  return CSharedIcon(icon, [](HICON owned) { DestroyIcon(owned); });
}

CTrayIconThread::~CTrayIconThread() { WaitForEnd(INFINITE); }

VELRESULT CTrayIconThread::Init() {
  {
    qx::CScopedLock lock(m_lock);
    m_record = {};
  }
  if (!m_deleteRequest.Create(true, false) || !m_addRequest.Create(true, false) || !m_modifyRequest.Create(true, false)) {
    TRACE_ERROR(L"no request events for the icon keeper (%lu)", GetLastError());
    return VELRESULT_THREADSTART;
  }
  if (!Start()) {
    TRACE_ERROR(L"the icon keeper's thread did not start (%lu)", GetLastError());
    return VELRESULT_THREADSTART;
  }
  return VELRESULT_OK;
}

void CTrayIconThread::Uninit() {
  if (IsRunning()) WaitForEnd(INFINITE);
}

BOOL CTrayIconThread::OnThreadStart() {
  HRESULT hr = m_apartment.Initialize();
  if (FAILED(hr)) {
    TRACE_ERROR(L"no COM apartment for the icon keeper (0x%08lX)", static_cast<unsigned long>(hr));
    return FALSE;
  }
  return TRUE;
}

void CTrayIconThread::OnThreadEnd() { m_apartment.Uninitialize(); }

DWORD CTrayIconThread::Run() { return ostra::RunThreadBody<CTrayIconThread, &CTrayIconThread::Body>(this, 0xFFFFFFFF); }

// --- the tray window's side ----------------------------------------------------------------------------------------

void CTrayIconThread::SetIcon(const HWND* window, CSharedIcon icon, const GUID* iconGuid, const wchar_t* tip) {
  {
    qx::CScopedLock lock(m_lock);
    m_record = {};
    m_record.cbSize = sizeof m_record;
    if (window) m_record.hWnd = *window;
    m_icon = std::move(icon);
    m_record.hIcon = m_icon.get();
    m_record.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    if (iconGuid && !IsNullGuid(*iconGuid) && !m_guidDropped) {
      m_record.uFlags |= NIF_GUID;
      m_record.guidItem = *iconGuid;
    }
    m_record.uID = m_identity;
    if (WM_TRAY_ICON_NOTIFY) m_record.uCallbackMessage = WM_TRAY_ICON_NOTIFY;
    CopyTip(m_record.szTip, tip);
    m_configured = true;
    m_wanted = true;
  }
  qx::CScopedLock lock(m_lock);
  if (m_configured) m_addRequest.Set();
  TRACE_INFO(L"icon keeper given the icon (uID %u, flags 0x%X)", m_record.uID, m_record.uFlags);
}

bool CTrayIconThread::ModifyIcon(CSharedIcon icon, const wchar_t* tip) {
  qx::CScopedLock lock(m_lock);
  if (!m_configured) return false;
  m_icon = std::move(icon);
  m_record.hIcon = m_icon.get();
  CopyTip(m_record.szTip, tip);
  m_record.uFlags |= NIF_ICON;
  m_modifyRequest.Set();
  TRACE_INFO(L"icon keeper given a new picture");
  return true;
}

HRESULT CTrayIconThread::RemoveIcon() {
  qx::CScopedLock lock(m_lock);
  if (!m_configured) return S_FALSE;
  m_wanted = false;
  m_addRequest.Reset();
  m_modifyRequest.Reset();
  m_deleteRequest.Set();
  TRACE_INFO(L"icon keeper asked to remove the icon");
  return S_OK;
}

// --- the keeper's thread -------------------------------------------------------------------------------------------

CTrayIconThread::CRecordCopy CTrayIconThread::TakeRecord(qx::CWaitEvent* request) {
  qx::CScopedLock lock(m_lock);
  if (request) request->Reset();
  return {m_record, m_icon, m_configured, m_wanted};
}

DWORD CTrayIconThread::CallShell(DWORD message, CRecordCopy& copy, DWORD& lastError, bool mayRefuse) {
  // Outside the lock: the shell may take its time, and the tray window must not wait for it.
  ShellNotifyFn shell = s_shellNotify;
  BOOL done = shell ? shell(message, &copy.record) : Shell_NotifyIconW(message, &copy.record);
  if (done) return INFINITE;
  lastError = GetLastError();
  if (mayRefuse)
    TRACE_INFO(L"the shell refused %ls for uID %u (%lu)", MessageName(message), copy.record.uID, lastError);
  else
    TRACE_ERROR(L"the shell refused %ls for uID %u (%lu)", MessageName(message), copy.record.uID, lastError);
  return s_retryInterval;
}

DWORD CTrayIconThread::ApplyNotifyIcon(DWORD message, DWORD& lastError) {
  CRecordCopy copy = TakeRecord(nullptr);
  return CallShell(message, copy, lastError);
}

void CTrayIconThread::Signal(DWORD message) {
  switch (message) {
    case NIM_ADD:
      m_addRequest.Set();
      break;
    case NIM_MODIFY:
      m_modifyRequest.Set();
      break;
    default:
      m_deleteRequest.Set();
      break;
  }
}

void CTrayIconThread::MoveToNextIdentity() {
  qx::CScopedLock lock(m_lock);
  if (m_record.uFlags & NIF_GUID) {
    m_record.uFlags &= ~static_cast<UINT>(NIF_GUID);
    m_record.guidItem = {};
  }
  m_guidDropped = true;
  m_identity = ++m_record.uID;
}

DWORD CTrayIconThread::Body() {
  DWORD wait = INFINITE;
  DWORD pending = NIM_DELETE;
  uint32_t retries = 0;
  bool recovering = false;
  DWORD lastError = 0;
  const HANDLE requests[] = {GetExitRequestHandle(), m_deleteRequest.GetHandle(), m_addRequest.GetHandle(),
                             m_modifyRequest.GetHandle()};
  // The icon goes with the keeper: whoever ends the keeper ends the icon.
  const auto removeForGood = [&] {
    CRecordCopy copy = TakeRecord(nullptr);
    if (copy.configured && (copy.wanted || m_added)) CallShell(NIM_DELETE, copy, lastError);
  };
  // A retry of an add or a modify that a removal overtook ends the retries.
  const auto superseded = [&] {
    if (pending == NIM_DELETE) return;
    wait = INFINITE;
    retries = 0;
  };
  // Whether the shell removed the icon; the error is not kept for the retries.
  const auto deleteOnce = [&] {
    DWORD ignored = 0;
    CRecordCopy copy = TakeRecord(nullptr);
    return CallShell(NIM_DELETE, copy, ignored) == INFINITE;
  };
  const auto succeeded = [&] {
    retries = 0;
    recovering = false;
  };
  for (;;) {
    if (IsExitRequested()) {
      TRACE_INFO(L"icon keeper asked to end");
      removeForGood();
      return 1;
    }
    DWORD signalled = WaitForMultipleObjects(4, requests, FALSE, wait);
    switch (signalled) {
      case WAIT_OBJECT_0:
        TRACE_INFO(L"icon keeper ends and removes the icon");
        removeForGood();
        return 0;
      case WAIT_OBJECT_0 + 1: {
        TRACE_INFO(L"icon keeper removes the icon");
        CRecordCopy copy = TakeRecord(&m_deleteRequest);
        wait = CallShell(NIM_DELETE, copy, lastError);
        m_added = wait != INFINITE;
        if (m_added)
          pending = NIM_DELETE;
        else
          succeeded();
        break;
      }
      case WAIT_OBJECT_0 + 2: {
        CRecordCopy copy = TakeRecord(&m_addRequest);
        if (!copy.wanted) {
          TRACE_INFO(L"icon keeper adds nothing: the icon was removed");
          superseded();
          break;
        }
        TRACE_INFO(L"icon keeper adds the icon");
        DWORD ignored = 0;
        // A stale icon of the same identity would make the add fail; usually there is none to remove.
        if (CallShell(NIM_DELETE, copy, ignored, true) == INFINITE) TRACE_INFO(L"an earlier icon was removed first");
        wait = CallShell(NIM_ADD, copy, lastError);
        m_added = wait == INFINITE;
        if (m_added)
          succeeded();
        else
          pending = NIM_ADD;
        break;
      }
      case WAIT_OBJECT_0 + 3: {
        CRecordCopy copy = TakeRecord(&m_modifyRequest);
        if (!copy.wanted) {
          TRACE_INFO(L"icon keeper changes nothing: the icon was removed");
          superseded();
          break;
        }
        const DWORD operation = m_added ? NIM_MODIFY : NIM_ADD;
        TRACE_INFO(L"icon keeper changes the icon with %ls", MessageName(operation));
        wait = CallShell(operation, copy, lastError);
        if (wait == INFINITE) {
          succeeded();
          m_added = true;
        } else {
          pending = operation;
        }
        break;
      }
      case WAIT_TIMEOUT:
        ++retries;
        if (retries < kRetriesBeforeRecovery) {
          TRACE_INFO(L"icon keeper retries %ls (%u)", MessageName(pending), retries);
          Signal(pending);
        } else if (pending == NIM_DELETE) {
          // A removal the shell keeps refusing ends here: adding the icon again would leave one nobody removes.
          TRACE_INFO(L"icon keeper gives up removing the icon");
          m_added = !deleteOnce();
          wait = INFINITE;
          retries = 0;
        } else if (!recovering) {
          TRACE_INFO(L"icon keeper starts over with a fresh add");
          deleteOnce();
          m_added = false;
          recovering = true;
          pending = NIM_ADD;
          retries = 0;
          Signal(NIM_ADD);
        } else if (lastError == ERROR_NO_TOKEN) {
          MoveToNextIdentity();
          TRACE_INFO(L"icon keeper moves the icon to its next identity");
          retries = 0;
          Signal(pending);
        } else {
          TRACE_INFO(L"icon keeper gives up until the next request (%lu)", lastError);
          recovering = false;
          wait = INFINITE;
          retries = 0;
        }
        break;
      case WAIT_FAILED: {
        DWORD error = GetLastError();
        removeForGood();
        TRACE_ERROR(L"the icon keeper's wait failed (%lu)", error);
        return 0xFFFFFFFF;
      }
      default:
        break;
    }
  }
}
