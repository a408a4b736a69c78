// The module's settings helper against the settings service stand-in, reached through the object broker.
#include <SettingsTest.h>

#include <ReturnAddress.h>
#include <failure/Failure.h>
#include <qxLib/qxLib.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_SettingsHelper.h>

#include <mutex>

namespace ostra::test {
namespace {

// A report carries the store's own code unchanged.
using ostra::failure::AsHResult;

constexpr wchar_t kOptions[] = L"Ostra\\Install\\Options";
// Sorts after kOptions, since "Install" comes before "Settings". Tests that open this key first
// can thus tell path order from the order of opening.
constexpr wchar_t kMainUi[] = L"Ostra\\Settings\\MainUI";
constexpr wchar_t kFeedback[] = L"Dynamic\\Corvenna\\Settings\\Ostra\\ContextualFeedback";
// What the helper answers for an absent key, value or branch. The store's own reads answer
// VELRESULT_ITEMNOTFOUND for an absent value instead.
const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

std::vector<qx::ErrorReportRecord> Reports() {
  std::vector<qx::ErrorReportRecord> reports;
  for (DWORD i = 0; i < qxTestErrorReportCount(); ++i) {
    qx::ErrorReportRecord record;
    if (qxTestErrorReportGet(i, &record)) reports.push_back(record);
  }
  return reports;
}

// Keeps order and duplicates, so one comparison checks which keys were used, how often and in what
// sequence.
std::vector<std::wstring> Paths(const std::vector<qxSetLogRecord>& calls) {
  std::vector<std::wstring> paths;
  for (const auto& c : calls) paths.push_back(c.path);
  return paths;
}

class HelperTest : public SettingsStoreTest {
 protected:
  void SetUp() override {
    SettingsStoreTest::SetUp();
    // Makes the broker answer requests for the settings manager from qxSet.dll. A null path takes
    // the mapping away again, which some cases do to leave the helper without a manager.
    qxTestBrokerSetMapping(&CLSID_SettingsManager, (BinFolder() + L"\\qxSet.dll").c_str());
    qxTestErrorReportClear();
    // Both logs are emptied after the base set-up, so the counts in a case cover just its own
    // calls.
    qxSetTestLogClear();
    ostra::trace::SetSink(&HelperTest::Sink, this, ostra::trace::kLevelVerbose);
  }
  void TearDown() override {
    // The sink carries this fixture as its context, so it has to be gone before the fixture is.
    ostra::trace::SetSink(nullptr, nullptr);
    qxTestBrokerSetMapping(&CLSID_SettingsManager, nullptr);
    SettingsStoreTest::TearDown();
  }

  static void Sink(const ostra::trace::Record& record, void* context) {
    auto* self = static_cast<HelperTest*>(context);
    // Guards against traces from several threads at once; ErrorTraces takes the same lock.
    std::lock_guard<std::mutex> guard(self->m_traceLock);
    if (record.level == ostra::trace::kLevelError) self->m_errors.push_back(record.text);
  }
  size_t ErrorTraces() {
    std::lock_guard<std::mutex> guard(m_traceLock);
    return m_errors.size();
  }

  // Values as the store holds them, read through its file.
  VELRESULT StoredDword(const wchar_t* path, const wchar_t* name, uint32_t& value) {
    // Reads through a store opened on the file, not through the service. A change still pending in
    // a helper is therefore answered as VELRESULT_ITEMNOTFOUND, or with its older value.
    auto store = FileStore(m_storeFile);
    return ReadDword(Key(store.Get(), path).Get(), name, value);
  }

  // The helper saves in its destructor, at this function's closing brace. Callers must therefore
  // set up failures before the call and can look at the outcome right after it. The keys are
  // changed in reverse path order on purpose of the order checks.
  void WriteTwoKeys() {
    CSettingsHelper helper;
    ASSERT_EQ(S_OK, helper.Open(kMainUi, true));
    EXPECT_EQ(S_OK, helper.SetDword(L"Mode", 2));
    // Makes another key current; the change to the first one stays pending in the helper.
    ASSERT_EQ(S_OK, helper.Open(kOptions, true));
    EXPECT_EQ(S_OK, helper.SetDword(L"ShowTrayIcon", 1));
    EXPECT_EQ(S_OK, helper.SetString(L"Name", L"tray"));
    EXPECT_TRUE(LoggedCalls(QX_SET_OP_COMMIT).empty()) << "nothing is saved before the helper goes";
    EXPECT_TRUE(LoggedCalls(QX_SET_OP_SAVER_SAVE_KEY).empty());
  }

  std::mutex m_traceLock;
  std::vector<std::wstring> m_errors;
};

TEST_F(HelperTest, WritesAreCommittedTogetherAndReadBackFromTheFileAfterARestart) {
  WriteTwoKeys();
  EXPECT_EQ(1u, LoggedCalls(QX_SET_OP_BEGIN_TRANSACTION).size());
  EXPECT_EQ((std::vector<std::wstring>{kOptions, kMainUi}), Paths(LoggedCalls(QX_SET_OP_ADD_KEY))) << "in path order";
  auto commits = LoggedCalls(QX_SET_OP_COMMIT);
  ASSERT_EQ(1u, commits.size());
  EXPECT_EQ(VELRESULT_OK, commits[0].result);
  EXPECT_TRUE(Reports().empty());

  // Drops what the service held in memory, so the reads below can be answered from the file alone.
  ASSERT_EQ(VELRESULT_OK, Restart());
  CSettingsHelper reader;
  // Paths match without regard to case. Opening with false creates nothing, so success also shows
  // that the key was stored.
  ASSERT_EQ(S_OK, reader.Open(L"ostra\\install\\OPTIONS", false));
  uint32_t show = 0;
  EXPECT_EQ(S_OK, reader.GetDword(L"ShowTrayIcon", &show));
  EXPECT_EQ(1u, show);
  bool shown = false;
  EXPECT_EQ(S_OK, reader.GetBool(L"ShowTrayIcon", &shown));
  EXPECT_TRUE(shown);
  uint32_t mode = 0;
  EXPECT_EQ(VELRESULT_OK, StoredDword(kMainUi, L"Mode", mode));
  EXPECT_EQ(2u, mode);
  std::wstring name;
  EXPECT_EQ(VELRESULT_OK, ReadString(Key(FileStore(m_storeFile).Get(), kOptions).Get(), L"Name", name));
  EXPECT_EQ(L"tray", name);
}

TEST_F(HelperTest, OneChangedKeyIsSavedDirectlyAndOpeningItAgainLooksNothingUp) {
  {
    CSettingsHelper helper;
    ASSERT_EQ(S_OK, helper.Open(kOptions, true));
    // The same key in another spelling: it is recognised as the current one, so a single lookup is
    // logged.
    ASSERT_EQ(S_OK, helper.Open(L"OSTRA\\INSTALL\\OPTIONS", true));
    EXPECT_EQ(S_OK, helper.SetDword(L"Value", 1));
    EXPECT_EQ(S_OK, helper.SetDword(L"Value", 2));
    EXPECT_EQ(1u, LoggedCalls(QX_SET_OP_GET_KEY).size());
  }
  // With one changed key there is nothing to keep together, so the helper skips the transaction.
  // Two writes to it still make one save, holding the last value, 2.
  EXPECT_TRUE(LoggedCalls(QX_SET_OP_BEGIN_TRANSACTION).empty());
  EXPECT_EQ(std::vector<std::wstring>{kOptions}, Paths(LoggedCalls(QX_SET_OP_SAVER_SAVE_KEY)));
  uint32_t value = 0;
  EXPECT_EQ(VELRESULT_OK, StoredDword(kOptions, L"Value", value));
  EXPECT_EQ(2u, value);
}

TEST_F(HelperTest, AKeyWithChangesToSaveIsTakenUpAgainWithThem) {
  CSettingsHelper helper;
  ASSERT_EQ(S_OK, helper.Open(kOptions, true));
  ASSERT_EQ(S_OK, helper.SetDword(L"Value", 7));
  ASSERT_EQ(S_OK, helper.Open(kMainUi, true));
  // Returns to a key whose change is unsaved. The store does not have the 7 yet, so a fresh lookup
  // would lose it; the log accordingly shows two lookups for three opens.
  ASSERT_EQ(S_OK, helper.Open(kOptions, false));
  uint32_t value = 0;
  EXPECT_EQ(S_OK, helper.GetDword(L"Value", &value));
  EXPECT_EQ(7u, value) << "the pending key, not a fresh one from the store";
  EXPECT_EQ((std::vector<std::wstring>{kOptions, kMainUi}), Paths(LoggedCalls(QX_SET_OP_GET_KEY)));
}

TEST_F(HelperTest, OpensAndReadsAnswerWhatTheStoreAnswers) {
  CSettingsHelper helper;
  uint32_t value = 5;
  EXPECT_EQ(E_NOINTERFACE, helper.GetDword(L"Value", &value)) << "no key is current yet";
  EXPECT_EQ(E_INVALIDARG, helper.Open(nullptr, false));
  EXPECT_EQ(E_INVALIDARG, helper.Open(L"", true));

  EXPECT_EQ(kNotFound, helper.Open(kOptions, false));
  EXPECT_EQ(E_NOINTERFACE, helper.SetDword(L"Value", 1)) << "the failed open left no key current";
  // Neither the failed open nor the refused write created the key.
  EXPECT_FALSE(Key(Manager().Get(), kOptions));

  ASSERT_EQ(S_OK, helper.Open(kOptions, true));
  EXPECT_TRUE(Key(Manager().Get(), kOptions)) << "created at once";
  // The failed calls above may have traced errors; the count below is to cover the absent value
  // alone.
  m_errors.clear();
  EXPECT_EQ(kNotFound, helper.GetDword(L"Value", &value));
  EXPECT_EQ(5u, value);
  EXPECT_EQ(0u, ErrorTraces()) << "an absent value is no error";

  // Starts as true so that a helper writing false for an absent value would be noticed.
  bool flag = true;
  EXPECT_EQ(kNotFound, helper.GetBool(L"Flag", &flag));
  EXPECT_TRUE(flag) << "left as it was";
  ASSERT_EQ(S_OK, helper.SetDword(L"Flag", 0));
  EXPECT_EQ(S_OK, helper.GetBool(L"Flag", &flag));
  EXPECT_FALSE(flag);
  // A flag is stored as a DWORD, and any value but 0 reads as true, not just 1.
  ASSERT_EQ(S_OK, helper.SetDword(L"Flag", 7));
  EXPECT_EQ(S_OK, helper.GetBool(L"Flag", &flag));
  EXPECT_TRUE(flag);
}

TEST_F(HelperTest, ATransactionThatCannotStartSavesEveryKeyOnItsOwnAndReportsIt) {
  // Arguments are the operation, the path it applies to (null for whichever path) and the code to
  // answer. It is set before the writes because the transaction begins in the helper's destructor.
  qxSetTestSetFailure(QX_SET_OP_BEGIN_TRANSACTION, nullptr, 0x80000213);
  WriteTwoKeys();
  auto reports = Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(0u, reports[0].reportId);
  EXPECT_EQ(AsHResult(0x80000213), reports[0].hr);
  // Without a transaction the keys are still taken in path order, one save for each.
  EXPECT_EQ((std::vector<std::wstring>{kOptions, kMainUi}), Paths(LoggedCalls(QX_SET_OP_SAVER_SAVE_KEY)));

  ASSERT_EQ(VELRESULT_OK, Restart());
  uint32_t value = 0;
  EXPECT_EQ(VELRESULT_OK, StoredDword(kOptions, L"ShowTrayIcon", value));
  EXPECT_EQ(1u, value);
  EXPECT_EQ(VELRESULT_OK, StoredDword(kMainUi, L"Mode", value));
  EXPECT_EQ(2u, value);
}

TEST_F(HelperTest, AKeyTheTransactionRefusesIsReportedWithItsPathAndTheOthersAreCommitted) {
  // Limited to one path, so adding the other key to the transaction succeeds.
  qxSetTestSetFailure(QX_SET_OP_ADD_KEY, kMainUi, 0x80000204);
  WriteTwoKeys();
  auto reports = Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(AsHResult(0x80000204), reports[0].hr);
  EXPECT_EQ(std::wstring(L"key=") + kMainUi, reports[0].properties);
  uint32_t value = 0;
  // The refused key drops out of the transaction without stopping it: ShowTrayIcon is stored and
  // Mode is not.
  EXPECT_EQ(VELRESULT_OK, StoredDword(kOptions, L"ShowTrayIcon", value));
  EXPECT_EQ(VELRESULT_ITEMNOTFOUND, StoredDword(kMainUi, L"Mode", value));
}

TEST_F(HelperTest, AFailedCommitIsReportedAndSavesNothing) {
  qxSetTestSetFailure(QX_SET_OP_COMMIT, nullptr, QX_SET_E_STORE_FULL);
  WriteTwoKeys();
  auto reports = Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(AsHResult(QX_SET_E_STORE_FULL), reports[0].hr);
  // A commit concerns both keys, so its report names no path, unlike that of a refused key.
  EXPECT_STREQ(L"", reports[0].properties);
  uint32_t value = 0;
  // The commit is all or nothing, and its failure does not lead to saving the keys singly.
  EXPECT_EQ(VELRESULT_ITEMNOTFOUND, StoredDword(kOptions, L"ShowTrayIcon", value));
  EXPECT_EQ(VELRESULT_ITEMNOTFOUND, StoredDword(kMainUi, L"Mode", value));
}

// Work that must know its changes reached the store saves them itself; the destructor then has nothing left.
TEST_F(HelperTest, SaveWritesThePendingChangesNowAndAnswersHowThatWent) {
  struct Case {
    const char* name;
    bool twoKeys;
    // The operation made to fail, or 0 for none.
    uint32_t failing;
  } cases[] = {
      {"one key", false, 0},
      {"two keys", true, 0},
      {"one key refused", false, QX_SET_OP_SAVER_SAVE_KEY},
      {"the commit refused", true, QX_SET_OP_COMMIT},
  };
  // Adds up both ways of saving. One changed key uses the saver and two use a commit, so a sum of
  // 1 means one attempt whichever way was taken.
  auto saves = [] { return LoggedCalls(QX_SET_OP_SAVER_SAVE_KEY).size() + LoggedCalls(QX_SET_OP_COMMIT).size(); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is already set up when the loop starts, so each round first ends that state and
    // then begins a new one. The last SetUp is matched by the framework's own TearDown.
    TearDown();
    SetUp();
    // The cases share the store's file: each has a value of its own.
    const std::wstring name = L"Value" + std::to_wstring(&c - cases);
    if (c.failing) qxSetTestSetFailure(c.failing, nullptr, QX_SET_E_STORE_FULL);
    {
      CSettingsHelper helper;
      // Nothing is attempted here, so this succeeds even where saving is set to fail, and it does
      // not add to the count checked below.
      EXPECT_EQ(S_OK, helper.Save()) << "nothing pending";
      ASSERT_EQ(S_OK, helper.Open(kOptions, true));
      EXPECT_EQ(S_OK, helper.SetDword(name.c_str(), 1));
      if (c.twoKeys) {
        ASSERT_EQ(S_OK, helper.Open(kMainUi, true));
        EXPECT_EQ(S_OK, helper.SetDword(L"Mode", 2));
      }
      HRESULT hr = helper.Save();
      EXPECT_EQ(c.failing != 0, FAILED(hr)) << std::hex << hr;
      EXPECT_EQ(1u, saves());
      uint32_t value = 0;
      // A failed save must leave no trace in the file, and a successful one must be there while
      // the helper is still alive.
      EXPECT_EQ(c.failing ? VELRESULT_ITEMNOTFOUND : VELRESULT_OK, StoredDword(kOptions, name.c_str(), value));
      EXPECT_EQ(c.failing ? 1u : 0u, Reports().size());
      // Lifted before the helper goes: a change kept after the failed Save would now be saved by
      // the destructor and raise the count to 2.
      qxSetTestSetFailure(c.failing, nullptr, 0);
    }
    EXPECT_EQ(1u, saves()) << "nothing left for the destructor";
  }
}

TEST_F(HelperTest, WithoutTransactionsEachWriteIsSavedAtOnceAndAFailedSaveIsReported) {
  // Takes away just the transactions; the manager still offers its saver.
  qxSetTestSetInterfaces(QX_SET_HAS_ALL & ~QX_SET_HAS_TRANSACTIONS);
  CSettingsHelper helper;
  ASSERT_EQ(S_OK, helper.Open(kOptions, true));
  EXPECT_EQ(S_OK, helper.SetDword(L"Value", 1));
  // The helper is still alive, so this save was made by SetDword itself and not by the destructor.
  EXPECT_EQ(1u, LoggedCalls(QX_SET_OP_SAVER_SAVE_KEY).size());
  uint32_t value = 0;
  EXPECT_EQ(VELRESULT_OK, StoredDword(kOptions, L"Value", value));

  qxSetTestSetFailure(QX_SET_OP_SAVER_SAVE_KEY, kOptions, 0x80000213);
  // The caller gets a translated HRESULT, while the report below carries the store's own code,
  // 0x80000213, as it is.
  EXPECT_EQ(static_cast<HRESULT>(0x80071A90), helper.SetDword(L"Value", 2));
  auto reports = Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(AsHResult(0x80000213), reports[0].hr);
  EXPECT_EQ(std::wstring(L"key=") + kOptions, reports[0].properties);
}

TEST_F(HelperTest, AManagerWithoutASaverFailsTheFirstOpenThenSavesThroughItself) {
  // Leaves out both the saver and the transactions.
  qxSetTestSetInterfaces(QX_SET_HAS_KEY64 | QX_SET_HAS_KEY_LIST);
  CSettingsHelper helper;
  EXPECT_EQ(E_NOINTERFACE, helper.Open(kOptions, true));
  auto reports = Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(E_NOINTERFACE, reports[0].hr);
  EXPECT_EQ(E_NOINTERFACE, helper.SetDword(L"Value", 1)) << "no key was made current";

  // The manager gained from the failed attempt is kept, so the second open gets past the missing
  // saver. Writes then go through the manager's own SaveKey, which is why a different operation is
  // counted below.
  ASSERT_EQ(S_OK, helper.Open(kOptions, true));
  EXPECT_EQ(S_OK, helper.SetDword(L"Value", 3));
  EXPECT_EQ(1u, LoggedCalls(QX_SET_OP_SAVE_KEY).size());
  uint32_t value = 0;
  EXPECT_EQ(VELRESULT_OK, StoredDword(kOptions, L"Value", value));
  EXPECT_EQ(3u, value);
}

TEST_F(HelperTest, WithoutAManagerOpenAnswersTheBrokersFailureAndTriesAgainLater) {
  qxTestBrokerSetMapping(&CLSID_SettingsManager, nullptr);
  CSettingsHelper helper;
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), helper.Open(kOptions, true));
  // Restored under the same helper, which must ask the broker again and not remember the earlier
  // failure.
  qxTestBrokerSetMapping(&CLSID_SettingsManager, (BinFolder() + L"\\qxSet.dll").c_str());
  EXPECT_EQ(S_OK, helper.Open(kOptions, true));
}

TEST_F(HelperTest, ContextualFeedbackIdsAreTheSubKeyNames) {
  CSettingsKeyItems items;
  {
    CSettingsHelper helper;
    EXPECT_EQ(kNotFound, helper.GetContextualFeedbackIds(items)) << "no such branch";
  }
  ASSERT_TRUE(Key(Manager().Get(), kFeedback, true));
  // Put in so that the next call, which finds no sub-keys, has something to clear: success with
  // nothing found must still empty the list.
  items.push_back(CVelPtr<qx::IStringObject>::Adopt(qx::CreateStringObject(L"stale")));
  {
    CSettingsHelper helper;
    EXPECT_EQ(S_OK, helper.GetContextualFeedbackIds(items));
    EXPECT_TRUE(items.empty()) << "the items held before are released";
  }
  // Created in descending order, but expected back as 101, 205: the ids do not come in order of
  // creation.
  for (const wchar_t* id : {L"\\205", L"\\101"})
    ASSERT_TRUE(Key(Manager().Get(), (std::wstring(kFeedback) + id).c_str(), true));
  {
    CSettingsHelper helper;
    ASSERT_EQ(S_OK, helper.GetContextualFeedbackIds(items));
    ASSERT_EQ(2u, items.size());
    EXPECT_STREQ(L"101", items[0]->GetText());
    EXPECT_STREQ(L"205", items[1]->GetText());
  }
  items.clear();
  qxSetTestSetInterfaces(QX_SET_HAS_ALL & ~QX_SET_HAS_KEY_LIST);
  {
    CSettingsHelper helper;
    EXPECT_EQ(E_NOINTERFACE, helper.GetContextualFeedbackIds(items));
  }
  // Brings the key list back, so that the next failure comes from fetching an item and not from
  // the missing interface.
  qxSetTestSetInterfaces(QX_SET_HAS_ALL);
  qxSetTestSetFailure(QX_SET_OP_GET_ITEM, nullptr, 0x80000204);
  {
    CSettingsHelper helper;
    EXPECT_TRUE(FAILED(helper.GetContextualFeedbackIds(items)));
    // A listing that fails while items are being fetched leaves no half-filled list behind.
    EXPECT_TRUE(items.empty());
  }
}

TEST_F(HelperTest, DeletingRefreshRpvSavesTheKeyOnlyWhenThereWasOne) {
  // Written and saved through the manager directly, so the helper below meets a value it did not
  // set itself.
  auto seeded = Key(Manager().Get(), L"Dynamic\\Corvenna\\InstallOptions", true);
  seeded->SetDword(L"RefreshRPV", 1);
  ASSERT_EQ(VELRESULT_OK, Manager()->SaveKey(seeded.Get()));
  {
    CSettingsHelper helper;
    ASSERT_EQ(S_OK, helper.Open(L"Dynamic\\Corvenna\\InstallOptions", false));
    EXPECT_EQ(S_OK, helper.DeleteRefreshRPV());
  }
  uint32_t value = 0;
  EXPECT_EQ(VELRESULT_ITEMNOTFOUND, StoredDword(L"Dynamic\\Corvenna\\InstallOptions", L"RefreshRPV", value));
  // Forgets the save made for the first deletion, so that the last check sees the second helper's
  // calls alone.
  qxSetTestLogClear();
  {
    CSettingsHelper helper;
    ASSERT_EQ(S_OK, helper.Open(L"Dynamic\\Corvenna\\InstallOptions", false));
    // The value is already gone. The failed deletion must not mark the key as changed, or the
    // destructor would save it.
    EXPECT_EQ(kNotFound, helper.DeleteRefreshRPV());
  }
  EXPECT_TRUE(LoggedCalls(QX_SET_OP_SAVER_SAVE_KEY).empty()) << "a failed write saves nothing";
}

TEST_F(HelperTest, BadInputIsAnsweredWithAnErrorAndWritesNothing) {
  {
    CSettingsHelper helper;
    // A ".." step and, on the next line, an empty step between two separators are both refused,
    // even when the key may be created.
    EXPECT_EQ(E_INVALIDARG, helper.Open(L"Ostra\\..\\Install", true));
    EXPECT_EQ(E_INVALIDARG, helper.Open(L"Ostra\\\\Install", true));
    ASSERT_EQ(S_OK, helper.Open(kOptions, true));
    EXPECT_EQ(E_INVALIDARG, helper.SetString(L"Name", L"bell\x07"));
    EXPECT_EQ(E_INVALIDARG, helper.SetString(L"Name", nullptr));
    EXPECT_EQ(E_INVALIDARG, helper.SetDword(L"", 1));
    EXPECT_EQ(E_INVALIDARG, helper.SetDword(nullptr, 1));
    // One character over the longest value name allowed.
    EXPECT_EQ(E_INVALIDARG, helper.SetString(std::wstring(QX_SET_MAX_VALUE_NAME + 1, L'n').c_str(), L"x"));
    uint32_t value = 0;
    EXPECT_EQ(E_INVALIDARG, helper.GetDword(L"Ctrl\x01", &value));
    EXPECT_EQ(E_INVALIDARG, helper.GetDword(L"Value", nullptr));
  }
  EXPECT_TRUE(LoggedCalls(QX_SET_OP_SAVER_SAVE_KEY).empty());
  EXPECT_TRUE(LoggedCalls(QX_SET_OP_COMMIT).empty());
  // The key itself is created by the open above, so the file need not be empty. Looking for a
  // quote mark tells a stored value from a bare key.
  EXPECT_EQ(std::string::npos, ReadBytes(m_storeFile).find('"')) << "the key holds no value";
}

// The callers whose places the reports must name, each with a helper of its own. Kept whole and out of line, so
// that each one's address is the one its code runs at.
[[gnu::noinline, gnu::noipa]] void OpenCreating() {
  CSettingsHelper helper;
  EXPECT_TRUE(FAILED(helper.Open(kOptions, true)));
}

[[gnu::noinline, gnu::noipa]] void WriteOnce() {
  CSettingsHelper helper;
  ASSERT_EQ(S_OK, helper.Open(kOptions, true));
  // This case runs without transactions, so the save, and with it the failure, happens inside
  // SetDword.
  EXPECT_TRUE(FAILED(helper.SetDword(L"Value", 2)));
}

[[gnu::noinline, gnu::noipa]] void WriteTwoKeysAndGo() {
  CSettingsHelper helper;
  ASSERT_EQ(S_OK, helper.Open(kMainUi, true));
  ASSERT_EQ(S_OK, helper.SetDword(L"Mode", 2));
  ASSERT_EQ(S_OK, helper.Open(kOptions, true));
  // Both writes succeed; the failure waits for the commit in the destructor, whose call belongs to
  // this function and so gives the address to report.
  ASSERT_EQ(S_OK, helper.SetDword(L"Value", 1));
}  // the commit's report names this place

[[gnu::noinline, gnu::noipa]] void ListFeedbackIds() {
  // No key is opened first, so the listing itself has to obtain the manager and is the public
  // operation to be named.
  CSettingsHelper helper;
  CSettingsKeyItems items;
  EXPECT_TRUE(FAILED(helper.GetContextualFeedbackIds(items)));
}

// A report names the place in the caller of the public operation that failed, whichever private step found the
// failure: the address is taken by the public operation itself.
TEST_F(HelperTest, EachReportNamesThePlaceInTheCallerOfThePublicOperation) {
  struct Case {
    const char* what;
    void (*caller)();
    uint32_t interfaces;
    // The operation made to fail, or 0 where the missing interface is the failure.
    uint32_t failedOperation;
  } cases[] = {
      {"a key that cannot be created", &OpenCreating, QX_SET_HAS_ALL, QX_SET_OP_CREATE_KEY},
      {"a save that fails", &WriteOnce, QX_SET_HAS_ALL & ~QX_SET_HAS_TRANSACTIONS, QX_SET_OP_SAVER_SAVE_KEY},
      {"a commit that fails", &WriteTwoKeysAndGo, QX_SET_HAS_ALL, QX_SET_OP_COMMIT},
      {"a manager without a saver", &ListFeedbackIds, QX_SET_HAS_KEY64 | QX_SET_HAS_KEY_LIST, 0},
  };
  for (const Case& c : cases) {
    qxTestErrorReportClear();
    qxSetTestSetInterfaces(c.interfaces);
    if (c.failedOperation) qxSetTestSetFailure(c.failedOperation, nullptr, 0x80000204);
    c.caller();
    // Failure and interfaces are put back after each call, so that the next row starts from a full
    // store.
    if (c.failedOperation) qxSetTestSetFailure(c.failedOperation, nullptr, 0);
    qxSetTestSetInterfaces(QX_SET_HAS_ALL);
    auto reports = Reports();
    ASSERT_EQ(1u, reports.size()) << c.what;
    // Compares the start of the function around the reported address with the start of the caller.
    // An address taken in one of the helper's private steps would lie in another function and not
    // match.
    EXPECT_EQ(AddressOf(c.caller), FunctionHolding(reports[0].returnAddress)) << c.what;
  }
}

// A store whose keys take a read with a null out-pointer as "is the value there?" and answer it with success.
// The helper must neither write through the null pointer nor trace the value it points to.
class AskingKey : public ISettingsKey {
 public:
  VELRESULT QueryInterface(const _VELGUID&, void** out) override {
    *out = nullptr;
    return VELRESULT_NOINTERFACE;
  }
  // The count is fixed because the object is part of a static one: references do not decide how
  // long it lives.
  uint64_t AddRef() override { return 1; }
  uint64_t Release() override { return 1; }
  // Answers 7 for whatever name is asked, and success even when there is nowhere to put it.
  VELRESULT GetDword(const wchar_t*, uint32_t* value) override {
    if (value) *value = 7;
    return VELRESULT_OK;
  }
  VELRESULT Reserved5() override { return VELRESULT_NOTIMPL; }
  VELRESULT SetDword(const wchar_t*, uint32_t) override { return VELRESULT_NOTIMPL; }
  VELRESULT Reserved7() override { return VELRESULT_NOTIMPL; }
  VELRESULT GetString(const wchar_t*, wchar_t*, uint32_t*) override { return VELRESULT_NOTIMPL; }
  VELRESULT Reserved9() override { return VELRESULT_NOTIMPL; }
  VELRESULT SetString(const wchar_t*, const wchar_t*) override { return VELRESULT_NOTIMPL; }
  VELRESULT Reserved11() override { return VELRESULT_NOTIMPL; }
  VELRESULT Reserved12() override { return VELRESULT_NOTIMPL; }
  VELRESULT Reserved13() override { return VELRESULT_NOTIMPL; }
  VELRESULT Reserved14() override { return VELRESULT_NOTIMPL; }
  VELRESULT Reserved15() override { return VELRESULT_NOTIMPL; }
  VELRESULT DeleteValue(const wchar_t*) override { return VELRESULT_NOTIMPL; }
};

// Hands out its one key; it has neither a saver nor transactions.
class AskingManager : public ISettingsManager {
 public:
  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    *out = IsSameVelGuid(iid, IID_ISettingsManager) ? static_cast<ISettingsManager*>(this) : nullptr;
    return *out ? VELRESULT_OK : VELRESULT_NOINTERFACE;
  }
  uint64_t AddRef() override { return 1; }
  uint64_t Release() override { return 1; }
  // Creating and looking up lead to the same key, so the helper's create flag makes no difference
  // here.
  VELRESULT CreateKey(const wchar_t* path, ISettingsKey** key) override { return GetKey(path, key); }
  VELRESULT Reserved5() override { return VELRESULT_NOTIMPL; }
  VELRESULT GetKey(const wchar_t*, ISettingsKey** key) override {
    *key = &m_key;
    return VELRESULT_OK;
  }
  VELRESULT Reserved7() override { return VELRESULT_NOTIMPL; }
  // Reports success without keeping anything; the case that uses this manager makes no writes.
  VELRESULT SaveKey(ISettingsKey*) override { return VELRESULT_OK; }
  VELRESULT EnumerateSubKeys(const wchar_t*, ISettingsKeyEnumerator**) override { return VELRESULT_NOTIMPL; }
  VELRESULT Reserved10() override { return VELRESULT_NOTIMPL; }
  VELRESULT DeleteKey(const wchar_t*) override { return VELRESULT_NOTIMPL; }
  VELRESULT Reserved12() override { return VELRESULT_NOTIMPL; }
  VELRESULT OpenFile(const wchar_t*, uint32_t, uint32_t) override { return VELRESULT_NOTIMPL; }

 private:
  AskingKey m_key;
};

TEST_F(HelperTest, ReadsWithANullOutPointerAnswerTheStoreAndTouchNothing) {
  // Static so that the lambda can reach it without a capture, which a plain function pointer could
  // not carry, and so that it outlives the helper's references.
  static AskingManager manager;
  // Removes the library mapping of the fixture, leaving the creator registered next to answer for
  // this class id.
  qxTestBrokerSetMapping(&CLSID_SettingsManager, nullptr);
  qx::GetObjectBroker()->RegisterCreator(
      CLSID_SettingsManager,
      [](const _VELGUID&, void** out, void*) -> VELRESULT {
        *out = static_cast<ISettingsManager*>(&manager);
        return VELRESULT_OK;
      },
      nullptr);
  {
    CSettingsHelper helper;
    EXPECT_EQ(E_NOINTERFACE, helper.Open(kOptions, false)) << "a manager without a saver fails the first open";
    ASSERT_EQ(S_OK, helper.Open(kOptions, false));
    uint32_t value = 0;
    EXPECT_EQ(S_OK, helper.GetDword(L"Value", &value));
    EXPECT_EQ(7u, value);
    // The null pointer reaches the store, whose success is passed on. A store that refuses null
    // makes the same call answer E_INVALIDARG, so the helper does not decide this itself.
    EXPECT_EQ(S_OK, helper.GetDword(L"Value", nullptr));
    EXPECT_EQ(S_OK, helper.GetBool(L"Value", nullptr));
    bool flag = false;
    // The stored 7 reads as true, which shows that GetBool still converts after the call with
    // null.
    EXPECT_EQ(S_OK, helper.GetBool(L"Value", &flag));
    EXPECT_TRUE(flag);
  }
  // Done after the helper's scope has ended, so later cases get the mapping of their own SetUp and
  // not this manager.
  qx::GetObjectBroker()->UnregisterCreator(CLSID_SettingsManager);
}

}  // namespace
}  // namespace ostra::test
