/*
 * Shows an HTML page in a modal frame on the calling thread, and ends such a thread from another
 * one by asking its windows to close until it is gone.
 */
#include "HtmlDialogThread.h"

#include "ThreadWindows.h"

#include <ModuleLoader.h>
#include <VelHTMLLoader.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_VelPtr.h>

OSTRA_TRACE_FILE(0x02cc09d7, 0x4826, 0x487a, 0x85, 0xbd, 0x3f, 0xbd, 0x14, 0x40, 0xeb, 0xc3)

namespace {

constexpr DWORD kCloseRetry = 100;

}  // namespace

HRESULT RunHtmlFrame(IHtmlPageHost* page, const wchar_t* what) {
  CVelPtr<IHtmlFramework> root;
  VELRESULT code = LoadVelHTML(GetQxLibInstance(), root.Receive());
  if (VelFailed(code) || !root) {
    TRACE_ERROR(L"no HTML framework for the %ls (0x%08X)", what, code);
    return E_FAIL;
  }
  int64_t result = 0;
  HRESULT hr = root->ShowModal(nullptr, page, &result);
  if (FAILED(hr)) TRACE_ERROR(L"the %ls was not shown (0x%08lX)", what, static_cast<unsigned long>(hr));
  return hr;
}

void CloseHtmlFrameThread(qx::CWorkerThread& thread, HWND window, const wchar_t* what) {
  // Waiting here for its own end, the thread would never leave the loop below.
  if (thread.GetThreadId() == GetCurrentThreadId()) {
    TRACE_ERROR(L"the %ls cannot be closed from its own thread", what);
    return;
  }
  // The messages are posted anew in each round of up to 100 ms, so a window created after one
  // round gets its close in the next.
  while (thread.IsRunning()) {
    if (window && IsWindow(window)) PostMessageW(window, WM_CLOSE, 0, 0);
    PostCloseToThreadWindows(thread.GetThreadId());
    if (thread.TryWaitForEnd(kCloseRetry)) break;
  }
}
