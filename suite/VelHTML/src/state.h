// The framework's process-wide state: live objects, injected failures, held documents, the logs, and the pieces
// every object shares (the catch-all frame, GUID text).
#pragma once
#include <VelHTML/VelHTML.h>
#include <suite/CallLog.h>
#include <suite/Ref.h>
#include <suite/VelObject.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace velhtml {

using suite::Ref;

// Live objects and script values of the library, for GetObjectCount.
extern std::atomic<uint32_t> g_liveObjects;

class CState {
 public:
  // An operation's injected answer; 0 when it answers for itself.
  uint32_t Failure(uint32_t operation);
  HRESULT ValueFailure(uint32_t operation);
  // 0 when the page answers for itself.
  HRESULT FunctionResult(const std::string& name);
  bool HoldsDocuments();

  void SetFailure(uint32_t operation, uint32_t code);
  void SetValueFailure(uint32_t operation, HRESULT code);
  void SetFunctionResult(const std::string& name, HRESULT code);
  void SetHold(bool hold);
  void Reset();

  suite::CCallLog<VelHtmlCallRecord> calls;
  suite::CCallLog<VelHtmlValueRecord> values;

 private:
  std::mutex m_lock;
  uint32_t m_failures[VELHTML_OP_COUNT] = {};
  HRESULT m_valueFailures[30] = {};
  std::map<std::string, HRESULT> m_functions;
  bool m_hold = false;
};

CState& State();

// One record of the call log.
void Log(uint32_t object, uint32_t slot, uint32_t page, HRESULT result, int64_t value = 0, HWND window = nullptr,
         std::wstring_view text = {});

// The catch-all frame of every interface operation and window procedure.
template <class Operation>
HRESULT Guarded(Operation operation) noexcept {
  return suite::CatchAll<HRESULT>(E_OUTOFMEMORY, E_UNEXPECTED, operation);
}

// An operation that a test can make answer its injected code instead, in the catch-all frame.
template <class Operation>
HRESULT Injectable(uint32_t operation, Operation body) noexcept {
  return Guarded([&]() -> HRESULT {
    if (uint32_t code = State().Failure(operation)) return static_cast<HRESULT>(code);
    return body();
  });
}

// Text into a fixed buffer of a record, cut to fit and always terminated.
void CopyText(wchar_t* to, size_t chars, std::wstring_view from);
template <size_t N>
void CopyText(wchar_t (&to)[N], std::wstring_view from) {
  CopyText(to, N, from);
}

std::wstring GuidText(const _VELGUID& id);
std::wstring Widen(std::string_view text);
std::string Narrow(std::wstring_view text);
bool ContainsNoCase(std::wstring_view text, std::wstring_view part);

// The registered message through which controls and posted work reach a page's window thread.
UINT ControlMessage();

}  // namespace velhtml
