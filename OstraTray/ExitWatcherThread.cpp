#include "ExitWatcherThread.h"

#include <ModuleLoader.h>

#include <qxIPC/qxIPC.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_ProductUtils.h>
#include <zulLib/ZUL_VelPtr.h>

#include <winternl.h>

#include <cwchar>

OSTRA_TRACE_FILE(0x8d4b27e3, 0x0f61, 0x4c95, 0xa2, 0x3e, 0x5b, 0x90, 0x17, 0xc6, 0x4d, 0x81)

const wchar_t kInstallerSupportChannel[] = L"BREL_{4467AB8F-68C8-4ab5-9B48-B3E6EB65F6A1}";
const GUID IPC_REQ_INSTALLER_EXIT_EVENT = {0x116EB045, 0x26F5, 0x4B95, {0x88, 0xF7, 0x13, 0xB1, 0xAC, 0x8B, 0xCB, 0xA3}};

namespace {

// True when the value names an open event object of this process. A peer could name any handle of ours: only
// an event is one the installer can have handed over.
bool IsEventOfThisProcess(HANDLE handle) {
  if (!handle || handle == INVALID_HANDLE_VALUE) return false;
  DWORD flags = 0;
  if (!GetHandleInformation(handle, &flags)) return false;
  using QueryObject = NTSTATUS(WINAPI*)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);
  auto query = reinterpret_cast<QueryObject>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  if (!query) return false;
  alignas(8) unsigned char buffer[512];
  ULONG needed = 0;
  if (query(handle, ObjectTypeInformation, buffer, sizeof buffer, &needed) < 0) return false;
  const auto* type = reinterpret_cast<const UNICODE_STRING*>(buffer);  // the type name comes first
  return type->Buffer && type->Length == 5 * sizeof(wchar_t) && wcsncmp(type->Buffer, L"Event", 5) == 0;
}

BOOL CALLBACK CloseOwnWindow(HWND window, LPARAM) {
  DWORD process = 0;
  if (IsWindow(window) && GetWindowThreadProcessId(window, &process) && process == GetCurrentProcessId())
    PostMessageW(window, WM_CLOSE, 0, 0);
  return TRUE;
}

}  // namespace

HRESULT RequestInstallerExitEvent(HANDLE* out) {
  if (!out) return E_POINTER;
  CTrustedModuleLoader loader;
  CVelPtr<IIpcRoot> root;
  if (VelFailed(LoadQxIpcLibrary(loader)) || VelFailed(loader.CreateObject(IID_IIpcRoot, IID_IIpcRoot, root.ReceiveVoid())) ||
      !root) {
    TRACE_ERROR(L"no IPC library for the installer's exit event");
    return E_FAIL;
  }
  CVelPtr<IIpcClient> client;
  HRESULT hr = root->OpenClient(kInstallerSupportChannel, client.Receive());
  if (FAILED(hr)) {
    TRACE_ERROR(L"no installer support channel (0x%08lX)", static_cast<unsigned long>(hr));
    return hr;
  }
  if (!client) {
    TRACE_ERROR(L"the installer support channel gave no client");
    return E_FAIL;
  }
  auto request = CVelPtr<qx::IKeyValueCollection>::Adopt(qx::CreateKeyValueCollection());
  if (!request || !request->SetUInt32(1, GetCurrentProcessId())) return E_OUTOFMEMORY;
  CVelPtr<IVelUnknown> reply;
  hr = client->Send(IPC_REQ_INSTALLER_EXIT_EVENT, request.Get(), reply.Receive());
  if (FAILED(hr)) {
    TRACE_ERROR(L"the installer's exit event was refused (0x%08lX)", static_cast<unsigned long>(hr));
    return hr;
  }
  CVelPtr<qx::IKeyValueCollection> values;
  if (!reply || VelFailed(reply->QueryInterface(qx::IID_IKeyValueCollection, values.ReceiveVoid())) || !values) {
    TRACE_ERROR(L"the installer's reply is no collection");
    return E_NOINTERFACE;
  }
  uint64_t value = 0;
  if (!values->GetUInt64(1, &value)) {
    TRACE_ERROR(L"the installer's reply has no event");
    return E_INVALIDARG;
  }
  HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
  if (!IsEventOfThisProcess(handle)) {
    TRACE_ERROR(L"the installer's reply names no event of this process (0x%llX)", static_cast<unsigned long long>(value));
    return E_INVALIDARG;
  }
  *out = handle;
  return S_OK;
}

CExitWatcherThread::~CExitWatcherThread() { WaitForEnd(INFINITE); }

DWORD CExitWatcherThread::Run() {
  HANDLE handles[2] = {m_exitEvent.Get(), GetExitRequestHandle()};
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
