// Stand-in for the suite's settings service library: the service, its manager and file-backed store objects, keys,
// transactions and sub-key lists.
#include "controls.h"
#include "device.h"
#include "store.h"

#include <qxLib/qxLib.h>
#include <suite/Exports.h>
#include <suite/Paths.h>
#include <suite/Ref.h>
#include <suite/VelObject.h>

#include <cwchar>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>
#include <suite/Singleton.h>

namespace qxset {

namespace {

// What a key of this library answers with itself, so that a manager can tell its own keys from any other object.
constexpr _VELGUID IID_KeyImplementation = {0xDDEAD301, 0xA753, 0x4D83, {0x8C, 0x9A, 0x61, 0x75, 0x46, 0x24, 0xEA, 0x66}};

// The longest silo IsValidSilo accepts, 64 characters, plus the terminator.
constexpr DWORD kSiloChars = 65;

// The slots of a table that the stand-in does not serve.
#define QXSET_RESERVED(n) \
  VELRESULT Reserved##n() override { return VELRESULT_NOTIMPL; }

using suite::FullPath;
using suite::Ref;

// Empty when the library reports no silo; Start then runs without a device name.
std::wstring LibrarySilo() {
  wchar_t silo[kSiloChars];
  return qx::GetIsolationSilo(silo, kSiloChars) ? silo : L"";
}

// Reads the ini on each call, so an edited setting takes effect with the next store that is
// created. When the macros cannot be expanded, the text is used as written.
std::wstring ConfiguredStoreFile() {
  std::wstring configured;
  wchar_t folder[MAX_PATH];
  // The size goes in as bytes, not characters: 260 characters of two bytes make 520.
  DWORD bytes = sizeof folder;
  if (qx::GetRuntimeFolder(folder, &bytes)) {
    std::wstring ini = std::wstring(folder) + L"\\qxLib.ini";
    wchar_t value[1024];
    GetPrivateProfileStringW(L"qxSet", L"Store", L"", value, 1024, ini.c_str());
    configured = value;
  }
  if (configured.empty()) configured = L"%APPDATA%\\qxSet\\Settings.dat";
  std::wstring expanded;
  if (!qx::ExpandPathMacros(configured.c_str(), expanded)) expanded = configured;
  return FullPath(expanded);
}

// The service: one run at a time, each with its own store object, so that key objects of an ended run fail.
class CService {
 public:
  // Creates the store on first use, so a manager works without any Start before it. After Stop
  // this fails until the next Start.
  std::shared_ptr<CStore> Store(VELRESULT& code) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stopped) {
      code = VELRESULT_FAIL;
      return nullptr;
    }
    if (!m_store) m_store = std::make_shared<CStore>(StoreFileLocked(), false);
    code = VELRESULT_OK;
    return m_store;
  }

  // A run already going keeps its store, so keys opened before a second Start stay usable.
  // VELRESULT_FALSE means the service runs without a device name. A code from publishing is passed
  // on, but does not end the run.
  VELRESULT Start(const wchar_t* silo) {
    std::wstring chosen = silo && *silo ? silo : LibrarySilo();
    // Checked before anything changes, so a malformed silo leaves the current run and its device
    // name as they were.
    if (!chosen.empty() && !IsValidSilo(chosen.c_str())) return VELRESULT_INVALIDARG;
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_store) m_store = std::make_shared<CStore>(StoreFileLocked(), false);
    m_stopped = false;
    VELRESULT r = m_store->Check();
    if (VelFailed(r)) {
      // A store that fails its check must not stay behind, or Store would go on handing it to
      // managers.
      EndRunLocked();
      return r;
    }
    // The device entry's name is in lower case, so "Lab" and "lab" are one entry; it is withdrawn
    // only when the new silo leads to another one.
    if (!m_publishedSilo.empty() && Fold(m_publishedSilo) != Fold(chosen)) WithdrawDevice(m_publishedSilo);
    m_publishedSilo.clear();
    if (chosen.empty()) return VELRESULT_FALSE;
    r = PublishDevice(chosen, m_store->File());
    if (VelSucceeded(r)) m_publishedSilo = chosen;
    return r;
  }

  // Succeeds also when nothing runs. The run ends before the name goes, so keys already fail by
  // the time the device disappears.
  VELRESULT Stop() {
    std::lock_guard<std::mutex> guard(m_lock);
    EndRunLocked();
    // Without a name published by this process, the library's own silo is tried, which also
    // removes an entry that another process published.
    std::wstring silo = m_publishedSilo.empty() ? LibrarySilo() : m_publishedSilo;
    m_publishedSilo.clear();
    if (IsValidSilo(silo.c_str())) WithdrawDevice(silo);
    return VELRESULT_OK;
  }

  bool IsRunning() {
    std::lock_guard<std::mutex> guard(m_lock);
    return !m_stopped;
  }

  // A null or empty path goes back to the configured file. While stopped, the path is only
  // remembered for the next Start. Otherwise the present store is ended even if the file is the
  // same, so keys opened earlier fail and must be opened again.
  VELRESULT SetStoreFile(const wchar_t* path) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_fileOverride = path && *path ? FullPath(path) : L"";
    if (m_stopped) return VELRESULT_OK;
    if (m_store) m_store->End();
    m_store = std::make_shared<CStore>(StoreFileLocked(), false);
    return m_store->Check();
  }

  // Without a store, this is the file that the next one would open.
  std::wstring StoreFile() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_store ? m_store->File() : StoreFileLocked();
  }

  // Back to the state before first use: not stopped, so the next Store call creates a store
  // without a Start.
  void Reset() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_store) m_store->End();
    m_store.reset();
    m_stopped = false;
    m_fileOverride.clear();
    if (!m_publishedSilo.empty()) WithdrawDevice(m_publishedSilo);
    m_publishedSilo.clear();
  }

 private:
  // The caller holds m_lock. End has to come before the pointer is dropped: keys and transactions
  // share the store, and would go on using it if it were merely released here.
  void EndRunLocked() {
    if (m_store) m_store->End();
    m_store.reset();
    m_stopped = true;
  }
  // The caller holds m_lock, which guards the override.
  std::wstring StoreFileLocked() const { return m_fileOverride.empty() ? ConfiguredStoreFile() : m_fileOverride; }

  std::mutex m_lock;
  // Tells a service that was ended from one not used yet; both have a null m_store, but only the
  // latter may create one on demand.
  bool m_stopped = false;
  std::shared_ptr<CStore> m_store;
  std::wstring m_fileOverride;
  std::wstring m_publishedSilo;  // the device name this process published
};

CService& Service() {
  return suite::LeakySingleton<CService>();
}

// A sub-key's name.
class CName final : public suite::CCounted<qx::IStringObject> {
 public:
  // Holds its own copy of the name, so it stays valid after the list it came from is released.
  explicit CName(std::wstring name) : CCounted(g_liveObjects), m_name(std::move(name)) {}
  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, qx::IID_IStringObject), this, out);
  }
  bool SetText(const wchar_t*) override { return false; }
  uint32_t GetLength() override { return static_cast<uint32_t>(m_name.size()); }
  bool IsEmpty() override { return m_name.empty(); }
  QXSET_RESERVED(7) QXSET_RESERVED(8) QXSET_RESERVED(9) QXSET_RESERVED(10)
  const wchar_t* GetText() override { return m_name.c_str(); }

 private:
  const std::wstring m_name;
};

// A snapshot of the sub-key names. It keeps no store, so later changes do not show in it, and it
// still answers after the run has ended.
class CEnumerator final : public suite::CCounted<ISettingsKeyList> {
 public:
  CEnumerator(std::wstring path, std::vector<std::wstring> names)
      : CCounted(g_liveObjects), m_path(std::move(path)), m_names(std::move(names)) {}
  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    // The list interface depends on the switch at the moment of the query; a pointer obtained
    // earlier keeps working when the switch is turned off.
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_ISettingsKeyEnumerator) ||
                                  (IsSameVelGuid(iid, IID_ISettingsKeyList) && Offers(QX_SET_HAS_KEY_LIST)),
                              this, out);
  }
  VELRESULT GetCount(uint32_t* count) override {
    if (VELRESULT f = InjectedFailure(QX_SET_OP_GET_COUNT, m_path)) return Logged(QX_SET_OP_GET_COUNT, f, m_path);
    if (!count) return Logged(QX_SET_OP_GET_COUNT, VELRESULT_INVALIDARG, m_path);
    *count = static_cast<uint32_t>(m_names.size());
    return Logged(QX_SET_OP_GET_COUNT, VELRESULT_OK, m_path);
  }
  VELRESULT Reserved5() override { return VELRESULT_NOTIMPL; }
  VELRESULT Reserved6() override { return VELRESULT_NOTIMPL; }
  // Indexes run from 0 to the count less one. An index out of range leaves a null item, while an
  // injected failure returns before the item is touched.
  VELRESULT GetItem(uint32_t index, qx::IStringObject** item) override {
    if (VELRESULT f = InjectedFailure(QX_SET_OP_GET_ITEM, m_path)) return Logged(QX_SET_OP_GET_ITEM, f, m_path);
    if (!item) return Logged(QX_SET_OP_GET_ITEM, VELRESULT_INVALIDARG, m_path);
    *item = nullptr;
    if (index >= m_names.size()) return Logged(QX_SET_OP_GET_ITEM, VELRESULT_INVALIDARG, m_path);
    auto* name = new (std::nothrow) CName(m_names[index]);
    if (!name) return Logged(QX_SET_OP_GET_ITEM, VELRESULT_OUTOFMEMORY, m_path);
    // This reference belongs to the caller, who must release it.
    name->AddRef();
    *item = name;
    return Logged(QX_SET_OP_GET_ITEM, VELRESULT_OK, m_path, m_names[index].c_str());
  }

 private:
  const std::wstring m_path;
  const std::vector<std::wstring> m_names;
};

// A key: its path, the store of the run it was opened in, and its unsaved changes.
class CKey final : public suite::CCounted<ISettingsKey64> {
 public:
  CKey(std::shared_ptr<CStore> store, std::wstring path)
      : CCounted(g_liveObjects), m_store(std::move(store)), m_path(std::move(path)) {
    // The store is handed only KeyChanges when saving, so they must carry the path themselves.
    m_changes.path = m_path;
  }
  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    // Answered whatever interfaces are switched on, because KeyOf relies on it to recognise a key
    // in AddKey and SaveKey.
    if (IsSameVelGuid(iid, IID_KeyImplementation)) return suite::AnswerQuery(true, this, out);
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_ISettingsKey) ||
                                  (IsSameVelGuid(iid, IID_ISettingsKey64) && Offers(QX_SET_HAS_KEY64)),
                              this, out);
  }

  // The output is written only on VELRESULT_OK. A null pointer is refused before any injected
  // failure is looked up.
  VELRESULT GetDword(const wchar_t* name, uint32_t* value) override {
    Value v;
    VELRESULT r = value ? Read(QX_SET_OP_GET_DWORD, name, kTypeDword, v) : Fail(QX_SET_OP_GET_DWORD, name);
    if (r == VELRESULT_OK) *value = static_cast<uint32_t>(v.number);
    return r;
  }
  VELRESULT SetDword(const wchar_t* name, uint32_t value) override {
    return Write(QX_SET_OP_SET_DWORD, name, kTypeDword, value, nullptr);
  }
  // Sizes count the terminator. For "abc" 4 are needed: a null buffer or a size of 3 gives
  // QX_SET_E_BUFFER_TOO_SMALL with 4 in chars, and a second call with 4 copies the text. Read
  // makes the log entry before the size is compared, so the log shows the read's result.
  VELRESULT GetString(const wchar_t* name, wchar_t* buffer, uint32_t* chars) override {
    Value v;
    VELRESULT r = chars ? Read(QX_SET_OP_GET_STRING, name, kTypeString, v) : Fail(QX_SET_OP_GET_STRING, name);
    if (r != VELRESULT_OK) return r;
    uint32_t needed = static_cast<uint32_t>(v.text.size() + 1);
    if (!buffer || *chars < needed) {
      *chars = needed;
      return QX_SET_E_BUFFER_TOO_SMALL;
    }
    wmemcpy(buffer, v.text.c_str(), needed);
    *chars = needed;
    return r;
  }
  VELRESULT SetString(const wchar_t* name, const wchar_t* text) override {
    return Write(QX_SET_OP_SET_STRING, name, kTypeString, 0, text);
  }
  // Only notes the deletion in this key; the store keeps the value until the key is saved.
  VELRESULT DeleteValue(const wchar_t* name) override {
    constexpr uint32_t op = QX_SET_OP_DELETE_VALUE;
    if (VELRESULT f = InjectedFailure(op, m_path)) return Logged(op, f, m_path, name);
    if (!IsValidValueName(name)) return Fail(op, name);
    Value existing;
    // Looked up first, so that deleting a value twice answers VELRESULT_ITEMNOTFOUND the second
    // time.
    VELRESULT r = Current(name, existing);
    if (r == VELRESULT_OK) {
      std::lock_guard<std::mutex> guard(m_lock);
      // An empty optional marks a deletion. Erasing the entry instead would let the store's value
      // show through again.
      m_changes.values[Fold(name)] = std::nullopt;
    }
    return Logged(op, r, m_path, name);
  }
  VELRESULT GetQword(const wchar_t* name, uint64_t* value) override {
    Value v;
    VELRESULT r = value ? Read(QX_SET_OP_GET_QWORD, name, kTypeQword, v) : Fail(QX_SET_OP_GET_QWORD, name);
    if (r == VELRESULT_OK) *value = v.number;
    return r;
  }
  VELRESULT SetQword(const wchar_t* name, uint64_t value) override {
    return Write(QX_SET_OP_SET_QWORD, name, kTypeQword, value, nullptr);
  }

  QXSET_RESERVED(5) QXSET_RESERVED(7) QXSET_RESERVED(9) QXSET_RESERVED(11) QXSET_RESERVED(12) QXSET_RESERVED(13)
  QXSET_RESERVED(14) QXSET_RESERVED(15) QXSET_RESERVED(17) QXSET_RESERVED(18) QXSET_RESERVED(19) QXSET_RESERVED(20)
  QXSET_RESERVED(21) QXSET_RESERVED(22) QXSET_RESERVED(23) QXSET_RESERVED(24) QXSET_RESERVED(25) QXSET_RESERVED(26)
  QXSET_RESERVED(27) QXSET_RESERVED(28) QXSET_RESERVED(29) QXSET_RESERVED(30) QXSET_RESERVED(31) QXSET_RESERVED(32)
  QXSET_RESERVED(34)

  const std::wstring& Path() const { return m_path; }
  // The pointer's identity matters: CheckSameStore compares it to tell one run from another.
  const std::shared_ptr<CStore>& Store() const { return m_store; }
  // A copy, so that the save runs without this key's lock and Saved can later compare against
  // exactly what was written.
  KeyChanges Changes() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_changes;
  }
  // Forgets the changes that were saved; changes made meanwhile stay.
  void Saved(const KeyChanges& saved) {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& [name, value] : saved.values) {
      auto it = m_changes.values.find(name);
      // If 1 was saved and the caller set 2 during the save, the two differ and 2 stays as an
      // unsaved change.
      if (it != m_changes.values.end() && it->second == value) m_changes.values.erase(it);
    }
  }

 private:
  VELRESULT Fail(uint32_t op, const wchar_t* name) { return Logged(op, VELRESULT_INVALIDARG, m_path, name); }

  // The value as this key sees it: its own change first, then the store.
  VELRESULT Current(const wchar_t* name, Value& out) {
    // Tested before the key's own changes, so that after the end of the run even a value set
    // through this key can no longer be read.
    if (m_store->Ended()) return VELRESULT_FAIL;
    std::wstring folded = Fold(name);
    {
      // The inner scope releases the lock before the store is read.
      std::lock_guard<std::mutex> guard(m_lock);
      auto it = m_changes.values.find(folded);
      if (it != m_changes.values.end()) {
        // A pending deletion hides the value that the store still has.
        if (!it->second) return VELRESULT_ITEMNOTFOUND;
        out = *it->second;
        return VELRESULT_OK;
      }
    }
    return m_store->ReadValue(m_path, name, out);
  }

  // The shared path of the getters: injected failure, then the name, then the lookup, with one log
  // entry whichever way it ends.
  VELRESULT Read(uint32_t op, const wchar_t* name, ValueType type, Value& out) {
    if (VELRESULT f = InjectedFailure(op, m_path)) return Logged(op, f, m_path, name);
    if (!IsValidValueName(name)) return Fail(op, name);
    VELRESULT r = Current(name, out);
    // A value of another type counts as missing, so GetString on a number answers
    // VELRESULT_ITEMNOTFOUND.
    if (r == VELRESULT_OK && out.type != type) r = VELRESULT_ITEMNOTFOUND;
    return Logged(op, r, m_path, name);
  }

  // Keeps the value in the key's changes only; nothing reaches the store before SaveKey or Commit.
  // Setting a name again replaces the earlier change, and setting a deleted one cancels its
  // deletion.
  VELRESULT Write(uint32_t op, const wchar_t* name, ValueType type, uint64_t number, const wchar_t* text) {
    if (VELRESULT f = InjectedFailure(op, m_path)) return Logged(op, f, m_path, name);
    // The text is checked for strings alone, since the number setters pass null.
    if (!IsValidValueName(name) || (type == kTypeString && !IsValidText(text))) return Fail(op, name);
    if (m_store->Ended()) return Logged(op, VELRESULT_FAIL, m_path, name);
    Value value;
    value.name = name;
    value.type = type;
    value.number = type == kTypeDword ? static_cast<uint32_t>(number) : number;
    if (type == kTypeString) value.text = text;
    std::lock_guard<std::mutex> guard(m_lock);
    // The folded name is the map's key, so spellings that fold alike share one change, while
    // value.name keeps the spelling of the last write.
    m_changes.values[Fold(name)] = std::move(value);
    return Logged(op, VELRESULT_OK, m_path, name);
  }

  const std::shared_ptr<CStore> m_store;
  const std::wstring m_path;
  // Guards m_changes; the store pointer and the path are const and are read without it.
  std::mutex m_lock;
  KeyChanges m_changes;
};

// This library's key behind an interface, with a reference; null for any other object.
Ref<CKey> KeyOf(ISettingsKey* key) { return Ref<CKey>::Query(key, IID_KeyImplementation); }

// A key of another store, or of an ended run of this one, cannot be saved here.
VELRESULT CheckSameStore(const CKey& key, const std::shared_ptr<CStore>& store) {
  // Compares the objects, not their files: two stores opened on one file still count as different.
  if (key.Store() == store) return VELRESULT_OK;
  return key.Store()->Ended() ? VELRESULT_FAIL : VELRESULT_INVALIDARG;
}

// Collects keys of one store and hands all their changes to a single Save call. The changes are
// read at Commit, so edits made after AddKey are included. It stays bound to the store that was
// current when it began.
class CTransaction final : public suite::CCounted<ISettingsTransaction> {
 public:
  explicit CTransaction(std::shared_ptr<CStore> store) : CCounted(g_liveObjects), m_store(std::move(store)) {}
  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_ISettingsTransaction), this,
                              out);
  }
  QXSET_RESERVED(4) QXSET_RESERVED(6) QXSET_RESERVED(7) QXSET_RESERVED(8)

  VELRESULT AddKey(ISettingsKey* key, bool wholeKey) override {
    constexpr uint32_t op = QX_SET_OP_ADD_KEY;
    Ref<CKey> impl = KeyOf(key);
    // A key that is not this library's has no known path and is logged with an empty one.
    std::wstring path = impl ? impl->Path() : L"";
    if (VELRESULT f = InjectedFailure(op, path)) return Logged(op, f, path);
    if (!impl) return Logged(op, VELRESULT_INVALIDARG, path);
    // Adding a key in part is not served.
    if (!wholeKey) return Logged(op, VELRESULT_NOTIMPL, path);
    VELRESULT r = CheckSameStore(*impl, m_store);
    // CheckSameStore accepts equal stores without asking whether they have ended, so that is
    // tested here.
    if (r == VELRESULT_OK && m_store->Ended()) r = VELRESULT_FAIL;
    if (r != VELRESULT_OK) return Logged(op, r, path);
    std::lock_guard<std::mutex> guard(m_lock);
    // A key added twice is kept once; otherwise its changes would go into the save twice.
    for (const auto& k : m_keys)
      if (k.Get() == impl.Get()) return Logged(op, VELRESULT_OK, path);
    m_keys.push_back(impl);
    return Logged(op, VELRESULT_OK, path);
  }

  VELRESULT Commit() override {
    constexpr uint32_t op = QX_SET_OP_COMMIT;
    std::lock_guard<std::mutex> guard(m_lock);
    std::wstring paths;
    // One log entry stands for the whole commit, with paths joined as in "A|B".
    for (const auto& k : m_keys) paths += (paths.empty() ? L"" : L"|") + k->Path();
    // The empty path asks for a failure set for the whole operation, which works for a transaction
    // without keys too. Then each key's path is tried in order, and the first failure found fails
    // the whole commit before anything is saved.
    VELRESULT f = InjectedFailure(op, L"");
    for (size_t i = 0; !f && i < m_keys.size(); ++i) f = InjectedFailure(op, m_keys[i]->Path());
    if (f) return Logged(op, f, paths);
    if (m_store->Ended()) return Logged(op, VELRESULT_FAIL, paths);
    if (m_keys.empty()) return Logged(op, VELRESULT_OK, paths);
    std::vector<KeyChanges> changes;
    // Copied in the order of m_keys, so that changes[i] belongs to m_keys[i] when Saved is called
    // below.
    for (const auto& k : m_keys) changes.push_back(k->Changes());
    VELRESULT r = m_store->Save(changes);
    // On failure the keys and their changes stay, so Commit can be called again. After success the
    // list is empty, and a key must be added anew for the next commit.
    if (VelSucceeded(r)) {
      for (size_t i = 0; i < m_keys.size(); ++i) m_keys[i]->Saved(changes[i]);
      m_keys.clear();
    }
    return Logged(op, r, paths);
  }

 private:
  const std::shared_ptr<CStore> m_store;
  std::mutex m_lock;
  // Holds references, so a key that its caller has released still takes part in the commit.
  std::vector<Ref<CKey>> m_keys;
};

// The settings manager, or the file-backed store: the same object bound to the service's store or to a file.
class CManager final : public suite::CHosted<ISettingsTransactionManager> {
 public:
  // The object id decides for good whether this object uses the service's store or a file's.
  CManager(std::atomic<uint32_t>& live, const _VELGUID& objectId, IComponentHost* host)
      : CHosted(live, host), m_fileBacked(IsSameVelGuid(objectId, CLSID_SettingsFileStore)) {}

  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    return suite::AnswerQuery(
        IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_ISettingsManager) ||
            (IsSameVelGuid(iid, IID_ISettingsSaver) && Offers(QX_SET_HAS_SAVER)) ||
            (IsSameVelGuid(iid, IID_ISettingsTransactionManager) && Offers(QX_SET_HAS_TRANSACTIONS)),
        this, out);
  }

  VELRESULT CreateKey(const wchar_t* path, ISettingsKey** key) override {
    return OnPath(QX_SET_OP_CREATE_KEY, path, key, [](const std::shared_ptr<CStore>& store, const std::wstring& p) {
      VELRESULT r = store->CreateKey(p);
      // A null object next to a successful code means that the allocation failed; OnPath turns it
      // into VELRESULT_OUTOFMEMORY.
      return std::make_pair(r, VelSucceeded(r) ? new (std::nothrow) CKey(store, p) : nullptr);
    });
  }
  // Makes a new key object on each call, so two keys on the same path do not see each other's
  // unsaved changes.
  VELRESULT GetKey(const wchar_t* path, ISettingsKey** key) override {
    return OnPath(QX_SET_OP_GET_KEY, path, key, [](const std::shared_ptr<CStore>& store, const std::wstring& p) {
      VELRESULT r = store->HasKey(p);
      return std::make_pair(r, VelSucceeded(r) ? new (std::nothrow) CKey(store, p) : nullptr);
    });
  }
  VELRESULT SaveKey(ISettingsKey* key) override { return Save(QX_SET_OP_SAVE_KEY, key); }
  // The flag has no effect here. The separate operation code lets failures and log entries tell
  // this call from the plain SaveKey.
  VELRESULT SaveKey(ISettingsKey* key, bool) override { return Save(QX_SET_OP_SAVER_SAVE_KEY, key); }

  VELRESULT EnumerateSubKeys(const wchar_t* path, ISettingsKeyEnumerator** enumerator) override {
    return OnPath(QX_SET_OP_ENUMERATE, path, enumerator,
                  [](const std::shared_ptr<CStore>& store, const std::wstring& p) {
                    std::vector<std::wstring> names;
                    VELRESULT r = store->SubKeys(p, names);
                    return std::make_pair(r, VelSucceeded(r) ? new (std::nothrow) CEnumerator(p, std::move(names))
                                                             : nullptr);
                  });
  }

  // Goes straight to the store, without a key object or a later save.
  VELRESULT DeleteKey(const wchar_t* path) override {
    constexpr uint32_t op = QX_SET_OP_DELETE_KEY;
    std::wstring p = path ? path : L"";
    if (VELRESULT f = InjectedFailure(op, p)) return Logged(op, f, p);
    if (!IsValidKeyPath(path)) return Logged(op, VELRESULT_INVALIDARG, p);
    VELRESULT r;
    std::shared_ptr<CStore> store = StoreFor(r);
    // StoreFor's code is used only when there is no store.
    return Logged(op, store ? store->DeleteKey(p) : r, p);
  }

  VELRESULT OpenFile(const wchar_t* path, uint32_t flags, uint32_t reserved) override {
    constexpr uint32_t op = QX_SET_OP_OPEN_FILE;
    std::wstring p = path ? path : L"";
    // Tested ahead of injected failures, so a manager on the service's store answers
    // VELRESULT_NOTIMPL in any case.
    if (!m_fileBacked) return Logged(op, VELRESULT_NOTIMPL, p);
    if (VELRESULT f = InjectedFailure(op, p)) return Logged(op, f, p);
    // QX_SET_OPEN_EXISTING is the one flag accepted; any other bit is refused rather than ignored.
    if (p.empty() || reserved != 0 || (flags & ~static_cast<uint32_t>(QX_SET_OPEN_EXISTING)))
      return Logged(op, VELRESULT_INVALIDARG, p);
    std::wstring full = FullPath(p);
    DWORD attributes = GetFileAttributesW(full.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
      return Logged(op, VELRESULT_INVALIDARG, p);
    // Built and checked aside, so a failed open leaves the earlier binding in place.
    auto store = std::make_shared<CStore>(full, (flags & QX_SET_OPEN_EXISTING) != 0);
    VELRESULT r = store->Check();
    if (VelFailed(r)) return Logged(op, r, p);
    std::lock_guard<std::mutex> guard(m_lock);
    // The former store is not ended: keys opened from it can still be read, but SaveKey here
    // refuses them, because their store is no longer the bound one.
    m_fileStore = std::move(store);
    return Logged(op, VELRESULT_OK, p);
  }

  VELRESULT BeginTransaction(ISettingsTransaction** transaction) override {
    constexpr uint32_t op = QX_SET_OP_BEGIN_TRANSACTION;
    if (transaction) *transaction = nullptr;
    if (VELRESULT f = InjectedFailure(op, L"")) return Logged(op, f, L"");
    if (!transaction) return Logged(op, VELRESULT_INVALIDARG, L"");
    VELRESULT r;
    // Fixes the store for the transaction's whole life; a later OpenFile or restart of the service
    // does not move it.
    std::shared_ptr<CStore> store = StoreFor(r);
    if (!store) return Logged(op, r, L"");
    auto* t = new (std::nothrow) CTransaction(store);
    if (!t) return Logged(op, VELRESULT_OUTOFMEMORY, L"");
    t->AddRef();
    *transaction = t;
    return Logged(op, VELRESULT_OK, L"");
  }

  QXSET_RESERVED(5) QXSET_RESERVED(7) QXSET_RESERVED(10) QXSET_RESERVED(12) QXSET_RESERVED(14) QXSET_RESERVED(15)
  QXSET_RESERVED(16) QXSET_RESERVED(17) QXSET_RESERVED(18) QXSET_RESERVED(19) QXSET_RESERVED(20) QXSET_RESERVED(21)
  QXSET_RESERVED(22) QXSET_RESERVED(23) QXSET_RESERVED(24) QXSET_RESERVED(25) QXSET_RESERVED(26) QXSET_RESERVED(27)
  QXSET_RESERVED(29) QXSET_RESERVED(30) QXSET_RESERVED(31) QXSET_RESERVED(32) QXSET_RESERVED(33) QXSET_RESERVED(34)
  QXSET_RESERVED(35) QXSET_RESERVED(36) QXSET_RESERVED(37) QXSET_RESERVED(38) QXSET_RESERVED(39) QXSET_RESERVED(40)
  QXSET_RESERVED(41)

 private:
  // The service's current run, or the bound file; a file-backed store not yet bound has no store.
  std::shared_ptr<CStore> StoreFor(VELRESULT& code) {
    // Asked anew for each operation, so a manager created before a restart of the service works
    // with the new run.
    if (!m_fileBacked) return Service().Store(code);
    std::lock_guard<std::mutex> guard(m_lock);
    code = m_fileStore ? VELRESULT_OK : VELRESULT_NOTFOUND;
    return m_fileStore;
  }

  // An operation on a key path that hands out a new object: `make` answers the store's code and the object.
  template <class Interface, class Make>
  VELRESULT OnPath(uint32_t op, const wchar_t* path, Interface** out, Make make) {
    std::wstring p = path ? path : L"";
    // Cleared before the first failure can return, so a caller never finds a stale pointer, even
    // after an injected failure.
    if (out) *out = nullptr;
    if (VELRESULT f = InjectedFailure(op, p)) return Logged(op, f, p);
    if (!out || !IsValidKeyPath(path)) return Logged(op, VELRESULT_INVALIDARG, p);
    VELRESULT r;
    // The shared pointer keeps the store alive through the call, even if the service stops or
    // another file is bound meanwhile.
    std::shared_ptr<CStore> store = StoreFor(r);
    if (!store) return Logged(op, r, p);
    auto [code, object] = make(store, p);
    if (VelFailed(code)) return Logged(op, code, p);
    if (!object) return Logged(op, VELRESULT_OUTOFMEMORY, p);
    object->AddRef();
    *out = object;
    return Logged(op, VELRESULT_OK, p);
  }

  VELRESULT Save(uint32_t op, ISettingsKey* key) {
    Ref<CKey> impl = KeyOf(key);
    std::wstring path = impl ? impl->Path() : L"";
    if (VELRESULT f = InjectedFailure(op, path)) return Logged(op, f, path);
    if (!impl) return Logged(op, VELRESULT_INVALIDARG, path);
    VELRESULT r;
    std::shared_ptr<CStore> store = StoreFor(r);
    if (!store) return Logged(op, r, path);
    r = CheckSameStore(*impl, store);
    if (r != VELRESULT_OK) return Logged(op, r, path);
    // Saves a copy, and only a successful save removes those changes from the key. After a failure
    // they remain for another try.
    KeyChanges changes = impl->Changes();
    r = store->Save({changes});
    if (VelSucceeded(r)) impl->Saved(changes);
    return Logged(op, r, path);
  }

  const bool m_fileBacked;
  // Guards m_fileStore, which OpenFile may replace while other calls fetch it.
  std::mutex m_lock;
  std::shared_ptr<CStore> m_fileStore;
};

// The factory of an object id this library makes.
VELRESULT MakeFactory(const _VELGUID& objectId, IComponentFactory** out) {
  // Other ids are refused here, since CManager treats any id but the file store's as the service's
  // manager.
  if (!IsSameVelGuid(objectId, CLSID_SettingsManager) && !IsSameVelGuid(objectId, CLSID_SettingsFileStore))
    return VELRESULT_INVALIDARG;
  return suite::ServeFactory<CManager>(g_liveObjects, objectId, out);
}

}  // namespace

}  // namespace qxset

using namespace qxset;

SUITE_EXPORT_COMPONENT_LIBRARY(g_liveObjects, MakeFactory)

extern "C" VELRESULT qxSetTestStartService(const wchar_t* silo) { return Service().Start(silo); }
extern "C" VELRESULT qxSetTestStopService(void) { return Service().Stop(); }
extern "C" BOOL qxSetTestIsServiceRunning(void) { return Service().IsRunning() ? TRUE : FALSE; }
extern "C" VELRESULT qxSetTestSetStoreFile(const wchar_t* path) { return Service().SetStoreFile(path); }

// Sizes count the terminator: a path of 20 characters needs 21. A null or short buffer gives FALSE
// with the needed size in chars, while a null chars gives FALSE alone.
extern "C" BOOL qxSetTestGetStoreFile(wchar_t* buffer, DWORD* chars) {
  if (!chars) return FALSE;
  std::wstring file = Service().StoreFile();
  DWORD needed = static_cast<DWORD>(file.size() + 1);
  if (!buffer || *chars < needed) {
    *chars = needed;
    return FALSE;
  }
  wmemcpy(buffer, file.c_str(), needed);
  *chars = needed;
  return TRUE;
}

// Ends the service's run, so its open keys fail afterwards; a store bound through OpenFile stays
// bound.
extern "C" void qxSetTestReset(void) {
  Service().Reset();
  ResetControls();
}

// Has the signature that rundll32 calls, with a command line such as "start Lab" or "stop". There
// is no way to return a code, so results are dropped, and unknown words do nothing.
extern "C" void CALLBACK qxSetServiceControlW(HWND, HINSTANCE, LPWSTR commandLine, int) {
  std::wstring line = commandLine ? commandLine : L"";
  std::vector<std::wstring> words;
  // Splits at blanks and tabs. With two blanks in "start  lab", the word ends at 5, the search
  // from 6 finds a blank at once and adds nothing, and the one from 7 yields "lab".
  for (size_t i = 0; i < line.size();) {
    size_t end = line.find_first_of(L" \t", i);
    if (end == std::wstring::npos) end = line.size();
    if (end > i) words.push_back(line.substr(i, end - i));
    i = end + 1;
  }
  if (words.empty()) return;
  const wchar_t* silo = words.size() > 1 ? words[1].c_str() : nullptr;
  if (_wcsicmp(words[0].c_str(), L"start") == 0) {
    Service().Start(silo);
  } else if (_wcsicmp(words[0].c_str(), L"stop") == 0) {
    std::wstring chosen = silo ? silo : LibrarySilo();
    // Stop withdraws only the name this process published or the library's own silo, so a silo
    // named on the command line is withdrawn here first.
    if (IsValidSilo(chosen.c_str())) WithdrawDevice(chosen);
    Service().Stop();
  }
}
