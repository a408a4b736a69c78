/*
 * Reaches the force-load object through the object broker, to read its state or to send it a load
 * request. Both entry points first rule out a silo installation by the registry, then get the
 * broker, then create the service object afresh for the call. They part ways when a step fails:
 * the query answers true, while the request returns an error code.
 */
#include "BREL_KVFForceLoad.h"

#include <failure/Failure.h>
#include <qxForceLoad/qxForceLoad.h>
#include <qxLib/qxPath.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_VelPtr.h>

#include <vector>

OSTRA_TRACE_FILE(0x17e90bb8, 0x52e2, 0x42ec, 0x82, 0xf3, 0x1a, 0x51, 0x64, 0x93, 0xa1, 0x6a)

namespace {

constexpr HRESULT kNoForceLoadObject = static_cast<HRESULT>(0x80080001);

// Success here means a non-null pointer: a success code without an object becomes VELRESULT_FAIL,
// and a failure leaves out empty.
VELRESULT CreateForceLoad(IObjectBroker* broker, CVelPtr<IForceLoad>& out) {
  VELRESULT code = broker->CreateObject(CLSID_ForceLoad, IID_IForceLoad, out.ReceiveVoid());
  if (VelSucceeded(code) && !out) code = VELRESULT_FAIL;
  if (VelFailed(code)) out.Reset();
  return code;
}

}  // namespace

bool IsProductSilo() {
  std::wstring path;
  if (!qx::GetRegistryRoot(path)) {
    TRACE_ERROR(L"no product key for the silo marker");
    return false;
  }
  qx::CRegistryKey key;
  LSTATUS status = key.Open(path.c_str(), KEY_READ | qx::GetRegistryViewFlags());
  if (status != ERROR_SUCCESS) {
    TRACE_ERROR(L"product key %ls not opened (%ld)", path.c_str(), static_cast<long>(status));
    return false;
  }
  std::wstring silo;
  // Any non-empty text counts, even "0". A value that cannot be read counts as no silo, like the
  // failures above.
  return key.QueryString(L"ProductSilo", silo) == ERROR_SUCCESS && !silo.empty();
}

bool GetProcessExeName(std::wstring& name) {
  try {
    std::vector<wchar_t> buffer(MAX_PATH);
    DWORD length = 0;
    // With a path of 300 characters the first call fills all 260 places and returns 260, so the
    // buffer grows to 520 and the second call returns 300.
    for (;;) {
      length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
      if (length == 0) {
        TRACE_ERROR(L"no executable path (%lu)", GetLastError());
        return false;
      }
      // A path that fills the buffer exactly may have been cut.
      if (length < buffer.size()) break;
      buffer.resize(buffer.size() + MAX_PATH);
    }
    std::wstring path(buffer.data(), length);
    size_t slash = path.find_last_of(L'\\');
    // In C:\App\tray.exe the last backslash is at index 6, which leaves tray.exe; a path without
    // one is taken whole.
    name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    return true;
  }
  CATCH_RETURN_COMMON(false)
}

bool QueryForceLoad() {
  if (IsProductSilo()) {
    TRACE_INFO(L"a silo installation loads no suite on request");
    return false;
  }
  IObjectBroker* broker = qx::GetObjectBroker();
  if (!broker) {
    TRACE_INFO(L"no broker to ask for force-load");
    return true;
  }
  CVelPtr<IForceLoad> forceLoad;
  if (VELRESULT code = CreateForceLoad(broker, forceLoad); VelFailed(code)) {
    TRACE_ERROR(L"no force-load service (0x%08X)", code);
    return true;
  }
  bool on = false;
  if (HRESULT hr = forceLoad->IsForceLoadOn(&on); FAILED(hr)) {
    TRACE_WARNING(L"force-load not told (0x%08lX)", static_cast<unsigned long>(hr));
    return true;
  }
  return on;
}

HRESULT RequestForceLoad() {
  if (IsProductSilo()) {
    TRACE_INFO(L"a silo installation loads no suite on request");
    return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  }
  IObjectBroker* broker = qx::GetObjectBroker();
  if (!broker) {
    TRACE_INFO(L"no broker to ask for force-load");
    return E_UNEXPECTED;
  }
  CVelPtr<IForceLoad> forceLoad;
  CVelPtr<IForceLoadRequest> request;
  VELRESULT code = CreateForceLoad(broker, forceLoad);
  if (VelSucceeded(code)) {
    code = forceLoad->QueryInterface(IID_IForceLoadRequest, request.ReceiveVoid());
    if (VelSucceeded(code) && !request) code = VELRESULT_NOINTERFACE;
  }
  // Covers both the creation and the query for the request interface; the broker's own code goes
  // to the trace only.
  if (VelFailed(code)) {
    TRACE_ERROR(L"no force-load request (0x%08X)", code);
    return kNoForceLoadObject;
  }
  std::wstring name;
  const bool named = GetProcessExeName(name);
  // A missing name does not stop the request: the service is then given null.
  return request->RequestLoad(named ? name.c_str() : nullptr);
}
