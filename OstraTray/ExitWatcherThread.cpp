/*
 * Fetches an event handle from the installer support channel and waits for it on a worker thread,
 * which then asks the top-level windows of this process to close. The reply is checked for being
 * an event of this process before the handle is attached. The watcher reads its event once, when
 * its thread begins, so the event has to be in ExitEvent() before the thread starts. One signal,
 * an exit request or a failed wait ends the thread.
 */
#include "ExitWatcherThread.h"

#include "ThreadBody.h"

#include <ModuleLoader.h>

#include <failure/Failure.h>
#include <installer/InstallerSupport.h>
#include <qxIPC/qxIPC.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_ProductUtils.h>
#include <zulLib/ZUL_VelPtr.h>

#include <winternl.h>

#include <cwchar>

OSTRA_TRACE_FILE(0x8d4b27e3, 0x0f61, 0x4c95, 0xa2, 0x3e, 0x5b, 0x90, 0x17, 0xc6, 0x4d, 0x81)

namespace {

// True when the value names an open event object of this process. A peer could name any handle of ours: only
// an event is one the installer can have handed over.
bool IsEventOfThisProcess(HANDLE handle) {
  if (!handle || handle == INVALID_HANDLE_VALUE) return false;
  DWORD flags = 0;
  // This call fails for a number that is no open handle here, so the query below works on an open
  // one.
  if (!GetHandleInformation(handle, &flags)) return false;
  using QueryObject = NTSTATUS(WINAPI*)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);
  // The function is looked up at run time in ntdll.dll. Without it the type cannot be checked, and
  // the handle is refused.
  auto query = reinterpret_cast<QueryObject>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  if (!query) return false;
  // The query writes a structure with a pointer in it, followed by the name's characters, hence
  // the alignment. A type that does not fit makes the query fail and the handle is refused.
  alignas(8) unsigned char buffer[512];
  ULONG needed = 0;
  if (query(handle, ObjectTypeInformation, buffer, sizeof buffer, &needed) < 0) return false;
  const auto* type = reinterpret_cast<const UNICODE_STRING*>(buffer);  // the type name comes first
  // Length counts bytes: "Event" has 5 characters of 2 bytes, so 10. A longer name that merely
  // begins with "Event" fails on the length.
  return type->Buffer && type->Length == 5 * sizeof(wchar_t) && wcsncmp(type->Buffer, L"Event", 5) == 0;
}

// EnumWindows passes the top-level windows of other processes too, so the owner is compared first.
// The close is posted, so a window that does not respond cannot hold up the watcher, and TRUE
// keeps the enumeration going.
BOOL CALLBACK CloseOwnWindow(HWND window, LPARAM) {
  DWORD process = 0;
  if (IsWindow(window) && GetWindowThreadProcessId(window, &process) && process == GetCurrentProcessId())
    PostMessageW(window, WM_CLOSE, 0, 0);
  return TRUE;
}

}  // namespace

HRESULT RequestInstallerExitEvent(qx::COwnedHandle& event) {
  // Declared before the interface pointers and therefore destroyed after them: the library's
  // objects are released while the loader still exists.
  CTrustedModuleLoader loader;
  CVelPtr<IIpcRoot> root;
  RETURN_HR_IF_MSG(E_FAIL,
                   VelFailed(LoadQxIpcLibrary(loader)) ||
                       VelFailed(loader.CreateObject(IID_IIpcRoot, IID_IIpcRoot, root.ReceiveVoid())) || !root,
                   L"no IPC library for the installer's exit event");
  CVelPtr<IIpcClient> client;
  RETURN_IF_FAILED_MSG(root->OpenClient(kInstallerSupportChannel, client.Receive()), L"no installer support channel");
  RETURN_HR_IF_MSG(E_FAIL, !client, L"the installer support channel gave no client");
  auto request = CVelPtr<qx::IKeyValueCollection>::Adopt(qx::CreateKeyValueCollection());
  RETURN_HR_IF_MSG(E_OUTOFMEMORY, !request || !request->SetUInt32(kExitEventRequestProcessId, GetCurrentProcessId()),
                   L"no request for the installer's exit event");
  CVelPtr<IVelUnknown> reply;
  RETURN_IF_FAILED_MSG(client->Send(IPC_REQ_INSTALLER_EXIT_EVENT, request.Get(), reply.Receive()),
                       L"the installer's exit event was refused");
  CVelPtr<qx::IKeyValueCollection> values;
  // A successful Send is not enough, as the reply may be null or an object of another kind.
  RETURN_HR_IF_MSG(E_NOINTERFACE,
                   !reply || VelFailed(reply->QueryInterface(qx::IID_IKeyValueCollection, values.ReceiveVoid())) ||
                       !values,
                   L"the installer's reply is no collection");
  uint64_t value = 0;
  RETURN_HR_IF_MSG(E_INVALIDARG, !values->GetUInt64(kExitEventReplyHandle, &value),
                   L"the installer's reply has no event");
  HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
  RETURN_HR_IF_MSG(E_INVALIDARG, !IsEventOfThisProcess(handle),
                   L"the installer's reply names no event of this process (0x%llX)",
                   static_cast<unsigned long long>(value));
  event.Attach(handle);
  return S_OK;
}

// The wait stands here and not in a base class, because m_exitEvent is destroyed before a base
// destructor runs and Watch may still be waiting on it.
CExitWatcherThread::~CExitWatcherThread() { WaitForEnd(INFINITE); }

// An exception in the body ends the watcher as an ended wait does.
DWORD CExitWatcherThread::Run() { return ostra::RunThreadBody<CExitWatcherThread, &CExitWatcherThread::Watch>(this, 0); }

DWORD CExitWatcherThread::Watch() {
  HANDLE handles[2] = {m_exitEvent.Get(), GetExitRequestHandle()};
  // When both handles are signalled the lower index wins, so an installer signal closes the
  // windows even if the thread was asked to end at the same moment.
  DWORD r = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
  if (r == WAIT_OBJECT_0) {
    TRACE_INFO(L"the installer asks this process to close its windows");
    EnumWindows(CloseOwnWindow, 0);
  } else if (r == WAIT_OBJECT_0 + 1) {
    TRACE_INFO(L"exit watcher asked to end");
  } else {
    TRACE_WARNING(L"exit watcher wait failed (%lu, %lu)", r, GetLastError());
  }
  return 0;
}
