// Stand-in for the suite's trust-verification library.
#include <qxVrTrst/qxVrTrst.h>
#include <suite/CallLog.h>
#include <suite/Exports.h>
#include <suite/Paths.h>
#include <suite/Profile.h>
#include <suite/SelfModule.h>
#include <suite/VelObject.h>

#include <objbase.h>
#include <shlwapi.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include <suite/Singleton.h>

namespace {

std::atomic<uint32_t> g_liveObjects{0};

using suite::FullPath;
using suite::ModulePath;
using suite::ReadSection;
using suite::SamePath;
using suite::SelfFolder;

// Holds the verdicts, Initialize answers, call counts and log behind one mutex. Methods that use
// or set what the ini file can supply call SeedLocked first, so values set by a call come after
// the file's and win over them.
class CTrustState {
 public:
  // An empty or null path gets the untrusted verdict even when the default says otherwise. The
  // record is added under the same lock, so the log order matches the order in which verdicts were
  // given.
  uint32_t Verdict(uint32_t kind, const _VELGUID& objectId, const wchar_t* path, uint32_t mode) {
    std::lock_guard<std::mutex> guard(m_lock);
    SeedLocked();
    std::wstring given = path ? path : L"";
    // A file that cannot be named cannot have been checked.
    uint32_t verdict = QX_TRUST_VERDICT_UNTRUSTED;
    if (!given.empty()) {
      verdict = m_default;
      std::wstring full = FullPath(given);
      // SetPathVerdictLocked keeps at most one entry for a path, so the first match is the only
      // one.
      for (const auto& [p, v] : m_verdicts) {
        if (SamePath(p, full)) {
          verdict = v;
          break;
        }
      }
    }
    qxVrTrstLogRecord record = {};
    record.kind = kind;
    record.objectId = objectId;
    record.mode = mode;
    record.verdict = verdict;
    swprintf(record.path, sizeof record.path / sizeof(wchar_t), L"%ls", given.c_str());
    m_log.Add(record);
    return verdict;
  }
  // Counts and answers belong to the object id, not to a single object. Two objects of one id that
  // are each asked once through the verifier give a count of 2. An id without a set answer gets 1.
  uint32_t Initialize(const _VELGUID& objectId, bool throughVerifier) {
    std::lock_guard<std::mutex> guard(m_lock);
    SeedLocked();
    Calls& calls = m_initializeCalls[objectId];
    ++(throughVerifier ? calls.verifier : calls.object);
    auto it = m_initializeAnswers.find(objectId);
    return it == m_initializeAnswers.end() ? 1 : it->second;
  }

  void SetPathVerdict(const wchar_t* path, uint32_t verdict) {
    if (!path || !*path) return;
    std::lock_guard<std::mutex> guard(m_lock);
    // Seeding must come before the change; otherwise the first later call would read the ini file
    // and overwrite the verdict set here.
    SeedLocked();
    SetPathVerdictLocked(FullPath(path), verdict);
  }
  void SetDefaultVerdict(uint32_t verdict) {
    std::lock_guard<std::mutex> guard(m_lock);
    SeedLocked();
    m_default = verdict;
  }
  void SetInitializeAnswer(const _VELGUID& objectId, uint32_t answer) {
    std::lock_guard<std::mutex> guard(m_lock);
    SeedLocked();
    m_initializeAnswers[objectId] = answer;
  }
  // No seeding is needed, as the ini file holds no counts. An id that was never asked gives zeros,
  // and either output may be null.
  void InitializeCalls(const _VELGUID& objectId, DWORD* verifier, DWORD* object) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_initializeCalls.find(objectId);
    Calls calls = it == m_initializeCalls.end() ? Calls{} : it->second;
    if (verifier) *verifier = calls.verifier;
    if (object) *object = calls.object;
  }
  suite::CCallLog<qxVrTrstLogRecord>& Log() { return m_log; }
  void Reset() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_verdicts.clear();
    m_default = QX_TRUST_VERDICT_TRUSTED;
    m_initializeAnswers.clear();
    m_initializeCalls.clear();
    m_log.Clear();
    // The file is not read here but by the next call that seeds, so changes made to it until then
    // are picked up.
    m_seeded = false;
  }

 private:
  struct Calls {
    DWORD verifier = 0;
    DWORD object = 0;
  };

  // Drops the old entry before adding the new one. With QX_VRTRST_NO_VERDICT nothing is added, so
  // the path falls back to the default verdict. The loop must stop after the erase, which
  // invalidates its iterator.
  void SetPathVerdictLocked(const std::wstring& full, uint32_t verdict) {
    for (auto it = m_verdicts.begin(); it != m_verdicts.end(); ++it) {
      if (SamePath(it->first, full)) {
        m_verdicts.erase(it);
        break;
      }
    }
    if (verdict != QX_VRTRST_NO_VERDICT) m_verdicts.emplace_back(full, verdict);
  }

  // The optional "qxVrTrst.ini" beside the library lets other processes and the demo set the same state.
  void SeedLocked() {
    if (m_seeded) return;
    // Set before the file is looked for, so a missing file is not searched for again on each call
    // until a reset.
    m_seeded = true;
    std::wstring folder = SelfFolder();
    std::wstring file = folder + L"\\qxVrTrst.ini";
    if (GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) return;
    for (const auto& [path, value] : ReadSection(file, L"verdicts")) {
      std::wstring full = PathIsRelativeW(path.c_str()) ? folder + L"\\" + path : path;
      // Base 0 accepts decimal and hexadecimal, so 16 and 0x10 mean the same; text that is not a
      // number counts as 0. FullPath gives the entry the same form that Verdict looks up.
      SetPathVerdictLocked(FullPath(full), static_cast<uint32_t>(wcstoul(value.c_str(), nullptr, 0)));
    }
    m_default = GetPrivateProfileIntW(L"settings", L"default", QX_TRUST_VERDICT_TRUSTED, file.c_str());
    for (const auto& [key, value] : ReadSection(file, L"initialize")) {
      IID id;
      // An entry whose key is not a well-formed GUID is skipped and the rest still apply.
      if (SUCCEEDED(IIDFromString(key.c_str(), &id)))
        m_initializeAnswers[id] = static_cast<uint32_t>(wcstoul(value.c_str(), nullptr, 0));
    }
  }

  std::mutex m_lock;
  bool m_seeded = false;
  std::vector<std::pair<std::wstring, uint32_t>> m_verdicts;
  uint32_t m_default = QX_TRUST_VERDICT_TRUSTED;
  std::map<_VELGUID, uint32_t, suite::GuidLess> m_initializeAnswers;
  std::map<_VELGUID, Calls, suite::GuidLess> m_initializeCalls;
  suite::CCallLog<qxVrTrstLogRecord> m_log;
};

CTrustState& State() {
  return suite::LeakySingleton<CTrustState>();
}

// One verifier object. Its own interface is IVerifyTrustObject; qxVerifyTrust is a second table on the same
// reference count.
class CVerifier final : public suite::CHosted<IVerifyTrustObject> {
 public:
  CVerifier(std::atomic<uint32_t>& live, const _VELGUID& objectId, IComponentHost* host)
      : CHosted(live, host), m_objectId(objectId), m_trust(this) {}

  // The verifier interface is answered with the inner table, while the null id and the object's
  // own class id give the object itself. The answer thus depends on which id the object was made
  // for: the other verifier's id is refused.
  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    if (IsSameVelGuid(iid, IID_qxVerifyTrust)) return suite::AnswerQuery(true, &m_trust, out);
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, m_objectId), this, out);
  }
  uint32_t Initialize(uint32_t) override { return State().Initialize(m_objectId, false); }

 private:
  class CTrust final : public suite::CTable<qxVerifyTrust, CVerifier> {
   public:
    using CTable::CTable;
    // Gives the same answer as the outer Initialize; the flag only chooses which of the two
    // counters goes up.
    uint32_t Initialize(uint32_t) override { return State().Initialize(m_owner->m_objectId, true); }
    uint32_t VerifyModule(HMODULE module, uint32_t mode) override {
      // A module without a file gives an empty path, which State().Verdict answers as untrusted.
      std::wstring path = ModulePath(module);
      return State().Verdict(QX_VRTRST_VERIFY_MODULE, m_owner->m_objectId, path.c_str(), mode);
    }
    uint32_t VerifyFile(const wchar_t* path, uint32_t mode) override {
      return State().Verdict(QX_VRTRST_VERIFY_FILE, m_owner->m_objectId, path, mode);
    }
  };

  // Selects the Initialize answer and counters for this object and is copied into its log records.
  _VELGUID m_objectId;
  CTrust m_trust;
};

// The factory of an object id this library makes.
VELRESULT MakeFactory(const _VELGUID& objectId, IComponentFactory** out) {
  if (!IsSameVelGuid(objectId, CLSID_qxVerifyTrustObject) && !IsSameVelGuid(objectId, CLSID_qxVerifyTrustMgd))
    return VELRESULT_INVALIDARG;
  return suite::ServeFactory<CVerifier>(g_liveObjects, objectId, out);
}

}  // namespace

SUITE_EXPORT_COMPONENT_LIBRARY(g_liveObjects, MakeFactory)

extern "C" void qxVrTrstTestSetPathVerdict(const wchar_t* path, uint32_t verdict) {
  State().SetPathVerdict(path, verdict);
}
extern "C" void qxVrTrstTestSetDefaultVerdict(uint32_t verdict) { State().SetDefaultVerdict(verdict); }
extern "C" void qxVrTrstTestSetInitializeResult(const _VELGUID* objectId, uint32_t answer) {
  if (objectId) State().SetInitializeAnswer(*objectId, answer);
}
extern "C" void qxVrTrstTestGetInitializeCalls(const _VELGUID* objectId, DWORD* verifierCalls, DWORD* objectCalls) {
  // With a null id neither output is written, so the caller's variables keep their old values.
  if (objectId) State().InitializeCalls(*objectId, verifierCalls, objectCalls);
}
SUITE_EXPORT_CALL_LOG(qxVrTrstTestLog, qxVrTrstLogRecord, State().Log())
extern "C" void qxVrTrstTestReset(void) { State().Reset(); }
