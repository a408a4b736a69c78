/*
 * Holds the settings that make operations fail or answer a chosen result, and provides the call
 * log and the text helpers used by the rest of the library. Setters and getters share one mutex
 * and return copies, so a setting may change from another thread between two calls. Zero or S_OK
 * means that nothing is forced. Log builds one record per call and adds it to the same state
 * object, which Reset empties together with the settings.
 */
#include "state.h"

#include "surface.h"

#include <suite/Singleton.h>

#include <algorithm>
#include <cwchar>

namespace velhtml {

std::atomic<uint32_t> g_liveObjects{0};

// Zero lets the operation proceed. A number out of range also gives zero, and SetFailure ignores
// it.
uint32_t CState::Failure(uint32_t operation) {
  std::lock_guard<std::mutex> guard(m_lock);
  return operation < VELHTML_OP_COUNT ? m_failures[operation] : 0;
}

HRESULT CState::ValueFailure(uint32_t operation) {
  std::lock_guard<std::mutex> guard(m_lock);
  return operation < 30 ? m_valueFailures[operation] : S_OK;
}

HRESULT CState::FunctionResult(const std::string& name) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_functions.find(name);
  return it == m_functions.end() ? S_OK : it->second;
}

bool CState::HoldsDocuments() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_hold;
}

void CState::SetFailure(uint32_t operation, uint32_t code) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (operation < VELHTML_OP_COUNT) m_failures[operation] = code;
}

void CState::SetValueFailure(uint32_t operation, HRESULT code) {
  std::lock_guard<std::mutex> guard(m_lock);
  // Entry 0 cannot be set, though ValueFailure accepts it as an index.
  if (operation >= 1 && operation < 30) m_valueFailures[operation] = code;
}

void CState::SetFunctionResult(const std::string& name, HRESULT code) {
  std::lock_guard<std::mutex> guard(m_lock);
  // S_OK removes the entry, because FunctionResult already answers S_OK for a name it does not
  // hold. Success therefore cannot be forced for a function the page lacks.
  if (code == S_OK)
    m_functions.erase(name);
  else
    m_functions[name] = code;
}

void CState::SetHold(bool hold) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_hold = hold;
}

void CState::Reset() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    std::fill(std::begin(m_failures), std::end(m_failures), 0u);
    std::fill(std::begin(m_valueFailures), std::end(m_valueFailures), S_OK);
    m_functions.clear();
    m_hold = false;
  }
  // Both are cleared after m_lock is released, so it is not held while their contents are freed.
  calls.Clear();
  values.Clear();
}

CState& State() { return suite::LeakySingleton<CState>(); }

void Log(uint32_t object, uint32_t slot, uint32_t page, HRESULT result, int64_t value, HWND window,
         std::wstring_view text) {
  // Callers include noexcept methods such as the document's Call, so no exception may leave this
  // function.
  try {
    VelHtmlCallRecord r = {};
    r.object = object;
    r.slot = slot;
    r.page = page;
    r.result = result;
    r.value = value;
    r.window = window;
    r.thread = GetCurrentThreadId();
    // Text longer than the record's fixed field is cut, not refused.
    CopyText(r.text, text);
    State().calls.Add(r);
  } catch (...) {
    // A record that cannot be kept is lost; the call itself goes on.
  }
}

void CopyText(wchar_t* to, size_t chars, std::wstring_view from) {
  // Also keeps chars - 1 below from wrapping around at zero.
  if (!to || !chars) return;
  // With room for 8 characters, a text of 10 is cut to 7 and the terminator goes to index 7.
  size_t n = std::min(from.size(), chars - 1);
  wmemcpy(to, from.data(), n);
  to[n] = L'\0';
}

std::wstring GuidText(const _VELGUID& id) {
  // Braces, 32 digits and 4 hyphens make 38 characters, 39 with the terminator.
  wchar_t text[40];
  swprintf(text, std::size(text), L"{%08lX-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X}",
           static_cast<unsigned long>(id.Data1), id.Data2, id.Data3, id.Data4[0], id.Data4[1], id.Data4[2],
           id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
  return text;
}

std::wstring Widen(std::string_view text) {
  // The conversion call rejects a length of zero, so empty text is answered here.
  if (text.empty()) return {};
  // The first call measures and the second fills. The explicit length means no terminator is
  // counted, and a failed measurement gives an empty string.
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(std::max(n, 0)), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view text) {
  if (text.empty()) return {};
  // The last two arguments must be null for UTF-8.
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(std::max(n, 0)), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// An empty part is contained in every text, so waiting for a page with an empty address filter
// matches any address.
bool ContainsNoCase(std::wstring_view text, std::wstring_view part) {
  if (part.empty()) return true;
  if (part.size() > text.size()) return false;
  for (size_t i = 0; i + part.size() <= text.size(); ++i)
    if (CompareStringOrdinal(text.data() + i, static_cast<int>(part.size()), part.data(),
                             static_cast<int>(part.size()), TRUE) == CSTR_EQUAL)
      return true;
  return false;
}

namespace {
// Registering again answers the same value, so no guard is needed (a guarded local static would leak a handle of
// the calling thread at each unload).
std::atomic<UINT> g_controlMessage{0};
}  // namespace

UINT ControlMessage() {
  UINT message = g_controlMessage.load();
  // Zero means not registered yet. If registration fails, zero is stored and returned, and the
  // next call tries again.
  if (!message) {
    message = RegisterWindowMessageW(L"VelHTML.Control.{E103B24E-B13F-47AD-BC99-12F9D2722CDA}");
    g_controlMessage = message;
  }
  return message;
}

}  // namespace velhtml

// A class left registered would keep a window procedure of an unloaded library.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  // reserved is null when the library is unloaded from a running process. When the process itself
  // is ending it is not null, and the sweep is skipped because the classes go with the process.
  if (reason == DLL_PROCESS_DETACH && !reserved) velhtml::SweepWindowClasses();
  return TRUE;
}
