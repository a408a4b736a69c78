/*
 * Translates between component-model codes and HRESULTs, creates objects through the broker, waits
 * while messages are pumped, and converts ids to and from text. Both mapping functions search the
 * same table, and CreateObjectById uses it to answer in HRESULTs. WaitForHandle waits once on
 * handles, while WaitUntil polls a check between waits on the stop handles. The functions keep no
 * state between calls.
 */
#include "ZUL_ProductUtils.h"

#include "ZUL_VelPtr.h"

#include <failure/Failure.h>
#include <qxLib/qxLib.h>
#include <trace/OstraTrace.h>

#include <objbase.h>

#include <string>

OSTRA_TRACE_FILE(0x4a9c03e1, 0x57b2, 0x4d6a, 0x91, 0x0e, 0x8b, 0x23, 0x6f, 0xd4, 0x15, 0xc7)

namespace {

struct ResultRow {
  // Unsigned, because a literal such as 0x80004005 does not fit the signed HRESULT and would be a
  // narrowing error inside braces.
  uint32_t hr;
  VELRESULT code;
};

// The order matters: 0x80010203 maps to E_INVALIDARG before E_POINTER is reached, and 0x80028CA0 maps to
// 0x80000208 before its second row.
constexpr ResultRow kResultTable[] = {
    {0x00000000, 0x00010000}, {0x80004005, 0x8001FFFF}, {0x80070057, 0x80010203}, {0x80004002, 0x80010200},
    {0x8007000E, 0x80010201}, {0x80004001, 0x80010202}, {0x80070005, 0x80010204}, {0x80070003, 0x80010300},
    {0x8007007F, 0x80010302}, {0x8007000B, 0x80010303}, {0x00000001, 0x00010001}, {0x80070490, 0x80000100},
    {0x8007007A, 0x80000200}, {0x8007054F, 0x80000202}, {0x800401F0, 0x80000203}, {0x80010110, 0x80000204},
    {0x800706F8, 0x80000206}, {0x80004011, 0x80000207}, {0x80028CA0, 0x80000208}, {0x80070020, 0x8000020D},
    {0x80070070, 0x8000020C}, {0x80070570, 0x8000020F}, {0x80071A90, 0x80000213}, {0x80004003, 0x80010203},
    {0x8000FFFF, 0x80000205}, {0x80028CA0, 0x80000201},
};

// ERROR_TIMEOUT is 1460, or 0x5B4, which gives 0x800705B4.
constexpr HRESULT kTimeout = HRESULT_FROM_WIN32(ERROR_TIMEOUT);

// The thread's last error as an HRESULT, or E_UNEXPECTED when the failed call left none.
HRESULT WaitFailure() {
  HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
  // A last error of 0 converts to S_OK, which would report a failed wait as a success.
  return FAILED(hr) ? hr : E_UNEXPECTED;
}

}  // namespace

HRESULT MapResultToHResult(VELRESULT code) {
  if (VelFailed(code)) TRACE_ERROR(L"component-model failure 0x%08X", code);
  for (const auto& row : kResultTable)
    if (row.code == code) return static_cast<HRESULT>(row.hr);
  return VelFailed(code) ? E_FAIL : S_OK;
}

// A round trip can lose detail: E_POINTER gives 0x80010203, which MapResultToHResult turns into
// E_INVALIDARG.
VELRESULT MapHResultToResult(HRESULT hr) {
  if (FAILED(hr)) TRACE_ERROR(L"failure 0x%08lX", static_cast<unsigned long>(hr));
  for (const auto& row : kResultTable)
    if (row.hr == static_cast<uint32_t>(hr)) return row.code;
  return VELRESULT_FAIL;
}

HRESULT CreateObjectById(const _VELGUID& objectId, const _VELGUID& iid, void** out) {
  CVelPtr<IObjectBroker> broker(qx::GetObjectBroker());
  RETURN_HR_IF_MSG(E_OUTOFMEMORY, !broker, L"no object broker");
  VELRESULT code = broker->CreateObject(objectId, iid, out);
  if (VelFailed(code)) {
    TRACE_ERROR(L"cannot create %ls (0x%08X)", GuidText(objectId).c_str(), code);
    return MapResultToHResult(code);
  }
  return S_OK;
}

HRESULT WaitForHandle(HANDLE stop, HANDLE awaited, DWORD milliseconds) {
  HANDLE handles[2] = {stop, awaited};
  DWORD r = qx::CPumpingWait::Wait(awaited ? 2 : 1, handles, milliseconds);
  if (r == WAIT_TIMEOUT) {
    TRACE_ERROR(L"wait timed out after %lu ms", milliseconds);
    return kTimeout;
  }
  if (r == WAIT_OBJECT_0) return E_ABORT;
  // The stop handle may have been signalled just after the wait ended, so it is tested once more
  // without waiting.
  if (r == WAIT_OBJECT_0 + 1) return WaitForSingleObject(stop, 0) == WAIT_OBJECT_0 ? E_ABORT : S_OK;
  RETURN_HR_IF_MSG(WaitFailure(), r == WAIT_FAILED, L"wait failed");
  TRACE_ERROR(L"unexpected wait result %lu", r);
  return E_UNEXPECTED;
}

HRESULT WaitUntil(DWORD timeout, const HANDLE* stopHandles, DWORD stopCount, DWORD pollInterval, const WaitCheck& check) {
  bool retry = false;
  HRESULT hr = check(retry);
  if (SUCCEEDED(hr)) return hr;
  // A time-out of 0 means a single check, whose own failure is replaced by the time-out code.
  if (timeout == 0) return kTimeout;
  RETURN_HR_IF_MSG(E_HANDLE, !stopHandles, L"no stop handles");
  for (DWORD i = 0; i < stopCount; ++i)
    if (stopHandles[i] == INVALID_HANDLE_VALUE) return E_HANDLE;
  DWORD interval = pollInterval ? pollInterval : 1000;
  qx::CTimeout tracker(timeout);
  ULONGLONG start = GetTickCount64();
  for (;;) {
    // The interval is not cut to the time left, and the check runs before the time-out test. With
    // 2500 ms and an interval of 1000, checks come at about 1000, 2000 and 3000 ms, and a success
    // at 3000 still counts.
    DWORD r = qx::CPumpingWait::Wait(stopCount, stopHandles, interval);
    if (r == WAIT_FAILED || qx::IsWaitSuccess(r)) {
      TRACE_WARNING(L"wait ended by a stop handle or a failure (%lu)", r);
      return E_ABORT;
    }
    hr = check(retry);
    if (SUCCEEDED(hr)) return hr;
    if (!retry) return hr;
    if (timeout != INFINITE && !qx::IsWithinTimeout(start, timeout)) {
      TRACE_ERROR(L"gave up after %lu ms", timeout);
      return kTimeout;
    }
  }
}

HRESULT GuidToString(const _VELGUID& g, std::wstring& text) {
  // The first two bytes of Data4 form the fourth group and the other six the last: B3 13 and 9A 71
  // 8B 49 2C 2F give "B313-9A718B492C2F".
  return qx::FormatText(text, L"{%08lX-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                        g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                        g.Data4[7])
             ? S_OK
             : E_OUTOFMEMORY;
}

std::wstring GuidText(const _VELGUID& id) {
  std::wstring text;
  // A text that cannot be made leaves the trace without the id, which is all a trace line loses.
  (void)GuidToString(id, text);
  return text;
}

HRESULT StringToGuid(const wchar_t* text, _VELGUID* id) {
  // IIDFromString accepts a null text and answers the null id, so null is refused first.
  RETURN_HR_IF_MSG(E_INVALIDARG, !text || !*text, L"no text for an id");
  RETURN_IF_FAILED_MSG(IIDFromString(text, id), L"not an id: %ls", text);
  return S_OK;
}

HRESULT GetAppId(std::wstring& id) {
  // An empty expansion counts as a failure, so S_OK guarantees a non-empty id.
  if (!qx::ExpandPathMacros(L"%APPID%", id) || id.empty()) return E_FAIL;
  return S_OK;
}
