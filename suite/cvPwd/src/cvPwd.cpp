// Stand-in for the suite's password library.
#include <cvPwd/cvPwd.h>
#include <suite/CallLog.h>
#include <suite/Handle.h>
#include <suite/Exports.h>
#include <suite/Profile.h>
#include <suite/SelfModule.h>
#include <suite/VelObject.h>

#include <objbase.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include <suite/Singleton.h>

namespace {

// Both object classes get this counter through their factories, and the export macro is given the
// same one, so a single number covers the library.
std::atomic<uint32_t> g_liveObjects{0};

using suite::SelfFolder;

// Compares without regard to case, so "Pass" gives CVPWD_PROMPT_PASS. An empty or unknown word
// falls through to cancel, the same answer the state starts with.
uint32_t PromptAnswerFromText(const std::wstring& text) {
  if (_wcsicmp(text.c_str(), L"pass") == 0) return CVPWD_PROMPT_PASS;
  if (_wcsicmp(text.c_str(), L"fail") == 0) return CVPWD_PROMPT_FAIL;
  if (_wcsicmp(text.c_str(), L"cannotshow") == 0) return CVPWD_PROMPT_CANNOT_SHOW;
  return CVPWD_PROMPT_CANCEL;
}

// An answer outside the four values, which SetPromptAnswer stores as given, ends in the default
// branch and counts as cancelled.
HRESULT PromptResult(uint32_t answer) {
  switch (answer) {
    case CVPWD_PROMPT_PASS:
      return S_OK;
    case CVPWD_PROMPT_FAIL:
      return CVPWD_E_WRONG_PASSWORD;
    case CVPWD_PROMPT_CANNOT_SHOW:
      return CVPWD_E_CANNOT_SHOW;
    default:
      return CVPWD_E_CANCELLED;
  }
}

// One state stands behind both object classes and the test exports. m_lock guards the plain
// fields, and the methods that use what the ini file can seed, Reset apart, call SeedLocked first
// under that lock.
class CPasswordState {
 public:
  bool IsPasswordSet() {
    std::lock_guard<std::mutex> guard(m_lock);
    SeedLocked();
    return m_passwordSet;
  }
  // A held call counts as waiting until it is released. The answer is taken and logged only after
  // that, so an answer set during the hold is the one returned.
  HRESULT Prompt(HINSTANCE caller, HWND owner, uint32_t flags) {
    bool held = false;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      // Read once on entry: a prompt that starts unheld does not stop for a hold that comes later.
      held = m_hold;
      if (held) ++m_waiting;
    }
    // A held prompt is open as a modal prompt is: its caller's thread goes on taking messages meanwhile.
    if (held) {
      // Runs without m_lock: the releasing thread needs that lock in HoldPrompts, and a message
      // dispatched here may call back into this state, which would deadlock on the non-recursive
      // mutex.
      PumpUntil(m_released.Get());
      std::lock_guard<std::mutex> guard(m_lock);
      --m_waiting;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    SeedLocked();
    HRESULT answer = PromptResult(m_promptAnswer);
    m_prompts.Add({caller, owner, flags, answer});
    return answer;
  }
  HRESULT IsActionProtected(bool* isProtected, const _VELGUID& action) {
    std::lock_guard<std::mutex> guard(m_lock);
    SeedLocked();
    // Logged before the failure and pointer checks, so a query that fails is counted too. An
    // injected failure wins over E_POINTER.
    m_queries.Add(action);
    if (FAILED(m_actionCheckFailure)) return m_actionCheckFailure;
    if (!isProtected) return E_POINTER;
    *isProtected = m_protected.count(action) != 0;
    return S_OK;
  }
  VELRESULT CreationFailure(const _VELGUID& objectId) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_creationFailures.find(objectId);
    return it == m_creationFailures.end() ? VELRESULT_OK : it->second;
  }

  void SetPasswordSet(bool set) {
    std::lock_guard<std::mutex> guard(m_lock);
    // Seeding first keeps the set value. With passwordSet=1 in the ini file and FALSE set here
    // before any read, a first seeding that came later would turn the value back to true.
    SeedLocked();
    m_passwordSet = set;
  }
  void SetActionProtected(const _VELGUID& action, bool isProtected) {
    std::lock_guard<std::mutex> guard(m_lock);
    SeedLocked();
    if (isProtected) {
      m_protected.insert(action);
    } else {
      m_protected.erase(action);
    }
  }
  void SetPromptAnswer(uint32_t answer) {
    std::lock_guard<std::mutex> guard(m_lock);
    SeedLocked();
    m_promptAnswer = answer;
  }
  void FailCreation(const _VELGUID& objectId, VELRESULT code) {
    std::lock_guard<std::mutex> guard(m_lock);
    // A success code removes the entry, so the map holds only failures and CreationFailure answers
    // VELRESULT_OK for an absent id.
    if (VelFailed(code)) {
      m_creationFailures[objectId] = code;
    } else {
      m_creationFailures.erase(objectId);
    }
  }
  void HoldPrompts(bool hold) {
    std::lock_guard<std::mutex> guard(m_lock);
    // The flag decides whether new prompts wait, and the event lets go those already waiting. Both
    // change under one lock so that they agree.
    m_hold = hold;
    if (hold)
      ResetEvent(m_released.Get());
    else
      SetEvent(m_released.Get());
  }
  DWORD PromptsWaiting() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_waiting;
  }
  void FailActionCheck(HRESULT hr) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_actionCheckFailure = hr;
  }
  suite::CCallLog<cvPwdPromptRecord>& Prompts() { return m_prompts; }
  suite::CCallLog<_VELGUID>& Queries() { return m_queries; }
  void Reset() {
    std::lock_guard<std::mutex> guard(m_lock);
    // With the flag cleared, the next call that seeds reads the ini file again over the defaults
    // set here.
    m_seeded = false;
    m_passwordSet = false;
    m_protected.clear();
    m_promptAnswer = CVPWD_PROMPT_CANCEL;
    m_creationFailures.clear();
    m_actionCheckFailure = S_OK;
    m_hold = false;
    // Prompts still held are let go. m_waiting is left to them, because each subtracts itself once
    // it wakes; zeroing it here would make those subtractions wrap below zero.
    SetEvent(m_released.Get());
    m_prompts.Clear();
    m_queries.Clear();
  }

 private:
  // The optional "cvPwd.ini" beside the library lets the demo set the same state from outside the process.
  void SeedLocked() {
    // Needs m_lock held. The flag is set before the file is looked for, so a missing file is
    // remembered as well and not searched again until Reset.
    if (m_seeded) return;
    m_seeded = true;
    std::wstring file = SelfFolder() + L"\\cvPwd.ini";
    if (GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) return;
    m_passwordSet = GetPrivateProfileIntW(L"settings", L"passwordSet", 0, file.c_str()) != 0;
    wchar_t prompt[32] = {};
    GetPrivateProfileStringW(L"settings", L"prompt", L"cancel", prompt, 32, file.c_str());
    m_promptAnswer = PromptAnswerFromText(prompt);
    for (const auto& [key, value] : suite::ReadSection(file, L"protected")) {
      IID id;
      // An id in braces has 38 characters: 32 digits, 4 hyphens and 2 braces. The value is read in
      // C notation, so 1 and 0x1 protect the action, while 0 or plain text leaves it out.
      if (key.size() == 38 && wcstoul(value.c_str(), nullptr, 0) != 0 && SUCCEEDED(IIDFromString(key.c_str(), &id)))
        m_protected.insert(id);
    }
  }

  static void PumpUntil(HANDLE event) {
    // With one handle, WAIT_OBJECT_0 is the event and WAIT_OBJECT_0 + 1 is new input. A failed
    // wait also ends the loop.
    while (MsgWaitForMultipleObjects(1, &event, FALSE, INFINITE, QS_ALLINPUT) == WAIT_OBJECT_0 + 1) {
      MSG msg;
      // The queue is emptied on each wake, since the wait does not wake again for input that an
      // earlier peek has already seen.
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
  }

  std::mutex m_lock;
  // Manual reset, so one release wakes all waiting prompts, and signalled at the start to match
  // m_hold being false.
  suite::Handle m_released{CreateEventW(nullptr, TRUE, TRUE, nullptr)};
  bool m_hold = false;
  DWORD m_waiting = 0;
  bool m_seeded = false;
  bool m_passwordSet = false;
  std::set<_VELGUID, suite::GuidLess> m_protected;
  uint32_t m_promptAnswer = CVPWD_PROMPT_CANCEL;
  std::map<_VELGUID, VELRESULT, suite::GuidLess> m_creationFailures;
  HRESULT m_actionCheckFailure = S_OK;
  suite::CCallLog<cvPwdPromptRecord> m_prompts;
  suite::CCallLog<_VELGUID> m_queries;
};

CPasswordState& State() {
  return suite::LeakySingleton<CPasswordState>();
}

class CPassword final : public suite::CHosted<ICvPassword> {
 public:
  CPassword(std::atomic<uint32_t>& live, const _VELGUID&, IComponentHost* host) : CHosted(live, host) {}

  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_ICvPassword), this, out);
  }
  HRESULT Prompt(HINSTANCE caller, HWND owner, uint32_t flags) override {
    return State().Prompt(caller, owner, flags);
  }
  bool IsPasswordSet() override { return State().IsPasswordSet(); }
};

class CProtectedActions final : public suite::CHosted<ICvProtectedActions> {
 public:
  CProtectedActions(std::atomic<uint32_t>& live, const _VELGUID&, IComponentHost* host) : CHosted(live, host) {}

  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_ICvProtectedActions), this,
                              out);
  }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT Reserved6() override { return E_NOTIMPL; }
  HRESULT Reserved7() override { return E_NOTIMPL; }
  HRESULT Reserved8() override { return E_NOTIMPL; }
  HRESULT Reserved9() override { return E_NOTIMPL; }
  HRESULT Reserved10() override { return E_NOTIMPL; }
  HRESULT Reserved11() override { return E_NOTIMPL; }
  HRESULT Reserved12() override { return E_NOTIMPL; }
  HRESULT Reserved13() override { return E_NOTIMPL; }
  HRESULT IsActionProtected(bool* isProtected, const _VELGUID& action) override {
    return State().IsActionProtected(isProtected, action);
  }
};

// The factory of an object id this library makes.
VELRESULT MakeFactory(const _VELGUID& objectId, IComponentFactory** out) {
  // An injected failure is answered before the id is compared, so it also works for an id this
  // library does not make.
  VELRESULT failure = State().CreationFailure(objectId);
  if (VelFailed(failure)) return failure;
  if (IsSameVelGuid(objectId, CLSID_cvPassword)) return suite::ServeFactory<CPassword>(g_liveObjects, objectId, out);
  if (IsSameVelGuid(objectId, CLSID_cvProtectedActions))
    return suite::ServeFactory<CProtectedActions>(g_liveObjects, objectId, out);
  return VELRESULT_INVALIDARG;
}

}  // namespace

SUITE_EXPORT_COMPONENT_LIBRARY(g_liveObjects, MakeFactory)

extern "C" void cvPwdTestSetPasswordSet(BOOL set) { State().SetPasswordSet(set != FALSE); }
extern "C" void cvPwdTestSetActionProtected(const _VELGUID* action, BOOL isProtected) {
  if (action) State().SetActionProtected(*action, isProtected != FALSE);
}
extern "C" void cvPwdTestSetPromptAnswer(uint32_t answer) { State().SetPromptAnswer(answer); }
extern "C" void cvPwdTestFailCreation(const _VELGUID* objectId, VELRESULT code) {
  if (objectId) State().FailCreation(*objectId, code);
}
extern "C" void cvPwdTestFailActionCheck(HRESULT hr) { State().FailActionCheck(hr); }
extern "C" void cvPwdTestHoldPrompts(BOOL hold) { State().HoldPrompts(hold != FALSE); }
extern "C" DWORD cvPwdTestPromptsWaiting(void) { return State().PromptsWaiting(); }
SUITE_EXPORT_CALL_LOG(cvPwdTestPrompt, cvPwdPromptRecord, State().Prompts())
SUITE_EXPORT_CALL_LOG(cvPwdTestActionQuery, _VELGUID, State().Queries())
extern "C" void cvPwdTestReset(void) { State().Reset(); }
