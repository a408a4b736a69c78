#include "Input.h"

#include "SearchDialog.h"
#include "ThreadBody.h"

#include <failure/Failure.h>
#include <trace/OstraTrace.h>

OSTRA_TRACE_FILE(0xf4b38656, 0x0280, 0x4472, 0x84, 0x92, 0xed, 0x3d, 0xe7, 0x1c, 0x6b, 0xa1)

CInput::CInput()
    : m_showSearchEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      m_peekEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

// The thread ends before the events it waits on are closed, and the search window with it.
CInput::~CInput() {
  WaitForEnd(INFINITE);
  if (m_search) m_search->Close();
}

bool CInput::SetSearchLaunchSource(uint32_t source) {
  if (!m_search) return false;
  m_search->SetLaunchSource(source);
  return true;
}

HRESULT CInput::Start(HINSTANCE, HWND) {
  if (!m_search) {
    VELRESULT code = ostra::CreateInternalObject(m_search.Receive(), nullptr, GetHost());
    RETURN_HR_IF_MSG(E_OUTOFMEMORY, VelFailed(code) || !m_search, L"no search window (0x%08X)", code);
  }
  RETURN_LAST_ERROR_IF(!qx::CWorkerThread::Start());
  return S_OK;
}

DWORD CInput::Run() {
  return ostra::RunThreadBody(
      [](void* self) -> DWORD {
        auto* input = static_cast<CInput*>(self);
        const HANDLE waits[] = {input->GetExitRequestHandle(), input->GetShowSearchEvent()};
        for (;;) {
          DWORD woke = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
          if (woke == WAIT_OBJECT_0 + 1) {
            input->m_search->Show(nullptr);
            continue;
          }
          if (woke != WAIT_OBJECT_0) TRACE_ERROR(L"the hotkey watcher's wait failed (%lu)", GetLastError());
          break;
        }
        // The window goes with the watcher's thread: Close must not wait on a thread that a window keeps.
        input->m_search->Close();
        return 0;
      },
      this, 1);
}

void CInput::ApplySearchHotkeyConfig(uint32_t) {}

void CInput::ApplyPeekHotkeyConfig(uint32_t) {}
