/*
 * Runs the suite's search page in an HTML window on a thread of its own and connects the page with
 * the rest of the suite. The owner's side uses Show and Close; Run hosts the frame until it ends,
 * and OnDocumentComplete publishes the window once the page has loaded. The page calls in through
 * the script calls for observed features, file requests and feedback, and answers go back through
 * CallPage after window messages, timers or feature changes. The window handle, owner and closing
 * flag are atomics because both sides use them.
 */
#include "SearchDialog.h"

#include "FileCallback.h"
#include "HtmlDialogThread.h"
#include "ThreadBody.h"

#include <ModuleLoader.h>
#include <Ostra/ContextualFeedback.h>
#include <Ostra/GuidText.h>
#include <Ostra/WindowDpi.h>
#include <failure/Failure.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_ProductUtils.h>

#include <algorithm>

OSTRA_TRACE_FILE(0x5df9f826, 0xa327, 0x4472, 0xbc, 0xf4, 0x5e, 0xfb, 0x49, 0x42, 0x29, 0x29)

const UINT WM_SEARCH_UPDATE = RegisterWindowMessageW(L"095211AE-8498-491B-AF85-BDD0BD5D201C");
// Registered messages get their numbers at run time, the same for a given text throughout the
// session. They are no constants, so ProcessWindowMessage compares them one by one and has no
// switch.
const UINT WM_SEARCH_PREFETCH = RegisterWindowMessageW(L"B70CC0F2-48FF-4EEC-A676-922656EB524B");
const UINT WM_FILE_HINT_READY = RegisterWindowMessageW(L"6D5AAC55-1242-434F-929F-4822B07D9110");

// Shared by all instances, so one search window is reachable at a time. It is null until the page
// has completed and again after the thread's frame has ended.
std::atomic<HWND> CSearchDialog::s_window{nullptr};

namespace {

// The feedback page the search asks for is shown without the usual counting.
constexpr uint32_t kSearchFeedbackId = 98244;

constexpr size_t kLongestPath = 32767;
constexpr wchar_t kWhat[] = L"search window";

bool IsDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

}  // namespace

// Accepts a full path with a drive letter, such as "C:\a.txt" or "C:/a.txt". It refuses "C:a.txt",
// which depends on the current folder, and "\\server\share", which has no letter.
bool IsLocalDrivePath(const std::wstring& path) {
  if (path.size() < 3 || path.size() > kLongestPath) return false;
  if (!IsDriveLetter(path[0]) || path[1] != L':' || (path[2] != L'\\' && path[2] != L'/')) return false;
  // A NUL inside would let the checked text differ from the one the file system sees.
  if (path.find(L'\0') != std::wstring::npos) return false;
  // A mapped network drive also has a letter, so the type of its root ("C:\" for the example
  // above) is asked. A letter without a drive passes here and fails later, when the file's
  // attributes are read.
  if (GetDriveTypeW(path.substr(0, 3).c_str()) == DRIVE_REMOTE) return false;
  return true;
}

CSearchDialog::CSearchDialog() { GetSettings().second = 2; }

CSearchDialog::~CSearchDialog() {
  try {
    // Comes first because the window thread's handlers use the file request and the selectors
    // released below. An exception is logged, as none may leave a destructor.
    Close();
    ReleaseFileRequest();
    m_selectors.clear();
  }
  CATCH_LOG()
}

// ---- the owner's side -----------------------------------------------------------------------------------------

void CSearchDialog::Show(HWND owner) {
  // Stored before the thread starts, because PositionWindow reads it there to place the window.
  m_owner.exchange(owner);
  if (!IsRunning()) {
    // Close leaves this flag set, and Run would skip the frame if it were not cleared before the
    // start.
    m_closing.store(false);
    if (!Start()) TRACE_ERROR(L"the search window's thread did not start (%lu)", GetLastError());
    return;
  }
  HWND window = s_window.load();
  // While the page is still loading there is no published window yet, and nothing is left to do.
  if (!window || !IsWindow(window)) return;
  if (GetForegroundWindow() == window) {
    ShowWindowAsync(window, SW_SHOWNORMAL);
  } else if (m_global.load()) {
    // Restoring a minimized window activates it, which brings it forward. The calls are the
    // asynchronous kind, so a busy window thread cannot block the caller.
    ShowWindowAsync(window, SW_MINIMIZE);
    ShowWindowAsync(window, SW_RESTORE);
  } else {
    ShowWindowAsync(window, SW_RESTORE);
    SetWindowPos(window, HWND_TOP, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_ASYNCWINDOWPOS);
  }
}

// The thread ends even while the page loads: the closing flag turns a page that completes later away.
void CSearchDialog::Close() {
  m_closing.store(true);
  CloseHtmlFrameThread(*this, s_window.load(), kWhat);
  UnsubscribeAll();
  m_owner.exchange(nullptr);
  // Cleared after the closing call, which needs the handle.
  s_window.exchange(nullptr);
}

// ---- the window thread ------------------------------------------------------------------------------------------

BOOL CSearchDialog::OnThreadStart() {
  // Without an apartment the page is still tried; the failure is only logged, and the thread goes
  // on.
  LOG_IF_FAILED_MSG(m_apartment.Initialize(), L"the search thread has no COM apartment");
  return TRUE;
}

void CSearchDialog::OnThreadEnd() { m_apartment.Uninitialize(); }

DWORD CSearchDialog::Run() {
  return ostra::RunThreadBody(
      [](void* self) -> DWORD {
        auto* dialog = static_cast<CSearchDialog*>(self);
        // The flag is tested again here because Close may have been called between the start of
        // the thread and this point.
        if (!dialog->m_closing.load()) static_cast<void>(RunHtmlFrame(dialog->GetPageHost(), kWhat));
        dialog->m_owner.exchange(nullptr);
        // The window is gone once the frame returns, and Windows may give its handle to another
        // window, so it must not stay published.
        s_window.exchange(nullptr);
        return 0;
      },
      this, 1);
}

VELRESULT CSearchDialog::QueryInterface(const _VELGUID& iid, void** out) {
  // These two ids are answered with this object's own IHtmlFrameHost base; every other id goes to
  // the base class. The reference added here belongs to the caller.
  if (out && (IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_IHtmlFrameHost))) {
    *out = static_cast<IHtmlFrameHost*>(this);
    AddRef();
    return VELRESULT_OK;
  }
  return CHtmlDialogBase::QueryInterface(iid, out);
}

CHtmlScriptCallMap& CSearchDialog::GetScriptCallMap(bool fillNow) {
  // Binds the names the page's script uses to their handlers. They are added before the base class
  // is asked with the same flag.
  if (fillNow) {
    AddScriptCall("observe", &CSearchDialog::OnObserve);
    AddScriptCall("fileRequest", &CSearchDialog::OnFileRequest);
    AddScriptCall("feedbackRequest", &CSearchDialog::OnFeedbackRequest);
  }
  return CHtmlDialogBase::GetScriptCallMap(fillNow);
}

// Needs a loaded document and returns E_POINTER without one. A failure is traced here, so callers
// may drop the result.
HRESULT CSearchDialog::CallPage(const char* function) {
  IHtmlDocument* document = Document();
  RETURN_HR_IF_NULL(E_POINTER, document);
  HRESULT hr = document->CallFunction(function);
  if (FAILED(hr)) TRACE_ERROR(L"page function %hs failed (0x%08lX)", function, static_cast<unsigned long>(hr));
  return hr;
}

HRESULT CSearchDialog::CallPage(const char* function, const json::value& argument) {
  IHtmlDocument* document = Document();
  RETURN_HR_IF_NULL(E_POINTER, document);
  HRESULT hr = document->CallFunctionWithArguments(function, argument.Raw(), 1);
  if (FAILED(hr)) TRACE_ERROR(L"page function %hs failed (0x%08lX)", function, static_cast<unsigned long>(hr));
  return hr;
}

namespace {

// Builds the page's argument: "selector" and 4 become the object {"selector": 4}.
json::value ObjectWith(const char* name, int number) {
  json::value object = json::value::NewObject();
  object.SetMember(name, json::value(number));
  return object;
}

}  // namespace

HRESULT CSearchDialog::OnDocumentComplete() {
  try {
    qx::CScopedLock lock(m_lock, INFINITE, 0);
    HWND window = nullptr;
    if (IHtmlFrameWindow* site = Site()) {
      LOG_IF_FAILED_MSG(site->GetWindow(&window), L"the search frame has no window");
      // Close may have run while the page was loading, when no window was published for it to
      // reach. The window is therefore told here to close, and it is not published.
      if (m_closing.load()) {
        TRACE_INFO(L"the search page completed after its window was closed");
        if (window) PostMessageW(window, WM_CLOSE, 0, 0);
        return S_OK;
      }
      // From here Show, the timers and the file callback can find the window.
      s_window.exchange(window);
      SetTargetWindow(window);
      LOG_IF_FAILED_MSG(site->ShowWindow(0), L"the search frame was not prepared");
    }
    HRESULT hr = CallPage("Search.updateParam", ObjectWith("launchSource", static_cast<int>(m_launchSource.load())));
    UnsubscribeAll();
    // A newly completed page watches nothing until it names its features through OnObserve.
    m_selectors.clear();
    if (m_global.load() && window) {
      ShowWindowAsync(window, SW_MINIMIZE);
      ShowWindowAsync(window, SW_RESTORE);
    }
    return hr;
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

long CSearchDialog::OnObserve(unsigned int argc, json::value* args, json::value&, bool&) {
  try {
    HWND window = s_window.load();
    if (argc < 1 || !args || !Document()) return S_OK;
    // Cancels the refresh planned for the former list, which is being taken apart here; the timer
    // is set again at the end.
    if (window) KillTimer(window, IDT_FEATURE_REFRESH);
    UnsubscribeAll();
    WatchedIds().clear();
    m_selectors.clear();
    // Stays 0 when the list's length cannot be read, and the page then watches nothing.
    uint32_t count = 0;
    if (CScriptValueService* values = ScriptValues()) LOG_IF_FAILED(values->GetLength(args[0].Raw(), &count));
    // Texts that are no GUID are skipped: they would watch the null GUID.
    auto watch = [this](const std::wstring& text, int32_t list) {
      _VELGUID id;
      if (!ParseGuidText(text.c_str(), &id)) {
        TRACE_WARNING(L"the page asked to watch \"%ls\", which is no GUID", text.c_str());
        return;
      }
      WatchedIds().push_back(id);
      m_selectors.emplace(id, list);
    };
    for (uint32_t i = 0; i < count; ++i) {
      json::value item = args[0].GetAt(i);
      // One entry can name two features, "guid" and "itemguid", and both report under the same
      // list number.
      int32_t list = item.GetMember(L"list").AsInt();
      watch(item.GetMember(L"guid").AsString(), list);
      std::wstring itemId = item.GetMember(L"itemguid").AsString();
      // A member that holds its own name as text carries no id, so it is passed over without the
      // warning.
      if (itemId != L"itemguid") watch(itemId, list);
    }
    // Fetching waits for the timer, so several observe calls in quick succession end in one
    // refresh, for the last list.
    if (window) SetTimer(window, IDT_FEATURE_REFRESH, kFeatureRefreshDelay, nullptr);
    return S_OK;
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

void CSearchDialog::ReleaseFileRequest() {
  m_reputation.Reset();
  m_fileCallback.Reset();
}

long CSearchDialog::OnFileRequest(unsigned int argc, json::value* args, json::value&, bool&) {
  try {
    if (argc < 2 || !args) return S_OK;
    int32_t index = args[1].AsInt();
    std::wstring path = args[0].AsString();
    // Only the latest request counts. With the callback released, a late message for the former
    // one finds nothing to push, even if the new path is refused below.
    ReleaseFileRequest();
    m_pendingIndex = index;
    m_pendingPath = path;
    // Has to precede the attribute query, which would itself contact the server named in a network
    // path.
    if (!IsLocalDrivePath(path)) {
      TRACE_WARNING(L"the page asked about a path that is no local drive path");
      return S_OK;
    }
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return S_OK;
    CVelPtr<CFileCallback> callback;
    RETURN_HR_IF_MSG(E_OUTOFMEMORY, !CFileCallback::Create(GetHost(), callback), L"no file callback");
    IObjectBroker* broker = qx::GetObjectBroker();
    RETURN_HR_IF_MSG(E_POINTER, !broker, L"no object broker");
    CVelPtr<IFileReputation> reputation;
    VELRESULT code = broker->CreateObject(CLSID_FileReputation, IID_IFileReputation, reputation.ReceiveVoid());
    if (VelFailed(code) || !reputation) {
      TRACE_ERROR(L"no file-reputation service (0x%08X)", code);
      // A creation call can report success and still give no object; that case needs an error code
      // of its own.
      return VelFailed(code) ? MapResultToHResult(code) : E_NOINTERFACE;
    }
    // The callback must know its index and window before the request starts, as the answer is sent
    // there.
    callback->SetTarget(index, s_window.load());
    CVelPtr<qx::IStringObject> text(qx::CreateStringObject(path.c_str()));
    RETURN_HR_IF_NULL(E_OUTOFMEMORY, text.Get());
    // Kept before the request is made, so that an answer arriving during the call already finds
    // its callback.
    m_fileCallback = callback;
    m_reputation = reputation;
    RETURN_IF_FAILED_MSG(reputation->RequestFileInfo(text.Get(), callback.Get()), L"the file request failed");
    return S_OK;
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

long CSearchDialog::OnFeedbackRequest(unsigned int, json::value*, json::value&, bool&) {
  try {
    IObjectBroker* broker = qx::GetObjectBroker();
    if (!broker) {
      TRACE_ERROR(L"no object broker for the feedback page");
      return S_OK;
    }
    CVelPtr<IFeedbackLauncher> launcher;
    VELRESULT code = broker->CreateObject(CLSID_ContextualFeedbackLauncher, IID_IFeedbackLauncher, launcher.ReceiveVoid());
    if (VelFailed(code) || !launcher) {
      TRACE_ERROR(L"no feedback launcher (0x%08X)", code);
      return VelFailed(code) ? MapResultToHResult(code) : E_NOINTERFACE;
    }
    CVelPtr<qx::IKeyValueCollection> request;
    RETURN_IF_FAILED_MSG(NewKeyValueCollection(request.Receive()), L"no feedback request");
    RETURN_IF_FAILED(SetCollectionU32(request.Get(), kFeedbackRequestVersion, 0));
    RETURN_IF_FAILED(SetCollectionBool(request.Get(), kFeedbackRequestForce, true));
    RETURN_IF_FAILED_MSG(launcher->Init(kSearchFeedbackId, Window(), request.Get()), L"the feedback launcher refused");
    HRESULT hr = launcher->Show();
    if (FAILED(hr)) {
      TRACE_ERROR(L"the feedback page was not shown (0x%08lX)", static_cast<unsigned long>(hr));
      return hr;
    }
    // The page hears of the end only after Show succeeded. If it does not take the call, that is
    // logged and the feedback still counts as shown.
    LOG_IF_FAILED_MSG(CallPage("Search.feedbackReturned"), L"the page did not take the feedback's end");
    return hr;
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

BOOL CSearchDialog::ProcessWindowMessage(HWND, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result,
                                         DWORD mapId) {
  try {
    // Only the main message map is served; FALSE leaves a message to further handling.
    if (mapId != 0) return FALSE;
    if (message == WM_CALLBACK_PACKAGE) {
      BOOL handled = TRUE;
      result = OnCallback(message, lParam, handled);
      return TRUE;
    }
    if (message == WM_SEARCH_UPDATE) {
      if (Document()) static_cast<void>(CallPage("Search.updateSearch"));
      result = 0;
      return TRUE;
    }
    if (message == WM_SEARCH_PREFETCH) {
      // The answer 1 tells the sender that there was no page to call; 0 means that the call was
      // made, even if the page function failed.
      result = Document() ? (static_cast<void>(CallPage("Search.updatePrefetch")), 0) : 1;
      return TRUE;
    }
    if (message == WM_FILE_HINT_READY) {
      result = 0;
      // The index travels in the low 31 bits, so 0x80000003 is read as 3. A hint whose index is
      // not the pending one belongs to an earlier request and is dropped.
      if (m_fileCallback && static_cast<int32_t>(lParam & 0x7FFFFFFF) == m_pendingIndex) {
        if (wParam == 1)
          static_cast<void>(m_fileCallback->PushFileHint(Document()));
        else
          static_cast<void>(m_fileCallback->PushLineageHint(Document()));
      }
      return TRUE;
    }
    return FALSE;
  }
  CATCH_RETURN(FALSE)
}

HRESULT CSearchDialog::OnTimer(UINT_PTR id) {
  try {
    HWND window = s_window.load();
    if (!window) return S_OK;
    // Windows timers repeat until they are killed, so this makes each of them fire once.
    KillTimer(window, id);
    if (id == IDT_SEARCH_SHOW) {
      Show(m_owner.load());
    } else if (id == IDT_FEATURE_REFRESH) {
      // The present values are fetched before the changes are subscribed to. A failed fetch does
      // not prevent the subscription.
      LOG_IF_FAILED_MSG(Refresh(), L"the watched features were not fetched");
      SubscribeAll();
    }
    return S_OK;
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

HRESULT CSearchDialog::OnFeatureChanged(const _VELGUID& id, IVelUnknown*, IVelUnknown*) {
  try {
    // The page knows its features by list number, not by GUID. An id it did not ask for, or no
    // longer watches, is ignored.
    auto found = m_selectors.find(id);
    if (found == m_selectors.end()) return S_OK;
    static_cast<void>(CallPage("Search.updateFeature", ObjectWith("selector", found->second)));
    return S_OK;
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

HRESULT CSearchDialog::AdjustWindowStyles(DWORD* style, DWORD* exStyle) {
  // Removes the caption, system menu, sizing border and the visible, minimized and maximized bits,
  // so the page draws the whole window and it stays hidden until shown. For example, 0x00CF0000
  // becomes 0x80030000: the minimize and maximize boxes stay and WS_POPUP is added.
  if (style) *style = (*style & 0xCE33FFFF) | WS_POPUP;
  // Removes the modal frame, client edge, static edge and control-parent bits; WS_EX_APPWINDOW
  // gives the window a taskbar button.
  if (exStyle) *exStyle = (*exStyle & 0xFFFCFDFE) | WS_EX_APPWINDOW;
  return S_OK;
}

HRESULT CSearchDialog::PositionWindow(HWND frame) {
  try {
    HWND owner = m_owner.load();
    // Without a usable owner there is no corner to start from, so the frame is left where it is.
    if (m_global.load() || !owner || !IsWindow(owner)) return S_OK;
    RECT r{};
    if (!GetWindowRect(owner, &r)) return S_OK;
    WindowDpi dpi = GetWindowDpi(GetDesktopWindow());
    uint32_t dpiX = dpi.x, dpiY = dpi.y;
    if (dpiX != 96 || dpiY != 96) {
      // Limits the scale on small screens. With a longer side of 1920 pixels the cap is 230, so a
      // DPI of 288 counts as 230 and the offset is 24 pixels instead of 30; at 96 DPI it is 10.
      auto cap = static_cast<uint32_t>(
          MulDiv(std::max(GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)), 96, 800));
      dpiX = std::min(dpiX, cap);
      dpiY = std::min(dpiY, cap);
    }
    int dx = MulDiv(10, static_cast<int>(dpiX), 96), dy = MulDiv(10, static_cast<int>(dpiY), 96);
    // The flags make the call ignore the zero size and the owner given as z-order position; it
    // moves the frame and shows it.
    SetWindowPos(frame, owner, r.left + dx, r.top + dy, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_SHOWWINDOW);
    return S_OK;
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}
