// The settings service stand-in through its interfaces: keys and values, the store file, restarts, sub-keys,
// transactions, durable writes, the file-backed store, and what the store refuses.
#include "Processes.h"
#include <SettingsTest.h>

namespace ostra::test {
namespace {

// Three segments deep, so creating this key also brings Ostra and Ostra\Install into being, and
// both appear as sections of their own in the file.
constexpr wchar_t kOptions[] = L"Ostra\\Install\\Options";

class StoreTest : public SettingsStoreTest {};

TEST_F(StoreTest, SavedValuesAreReadBackAfterARestartAndTheFileSaysWhatTheyAre) {
  auto manager = Manager();
  ASSERT_TRUE(manager);
  auto key = Key(manager.Get(), kOptions, true);
  ASSERT_TRUE(key);
  ASSERT_EQ(VELRESULT_OK, key->SetDword(L"ShowTrayIcon", 1));
  // The quote, backslash, tab and newline each need an escape in the store file, and the last
  // character needs two bytes in UTF-8. One text thus covers both the escaping and the encoding.
  ASSERT_EQ(VELRESULT_OK, key->SetString(L"Name", L"Tr\"ay\\ \t\n\u00e9"));
  auto key64 = Ref<ISettingsKey64>::Query(key.Get(), IID_ISettingsKey64);
  ASSERT_TRUE(key64);
  ASSERT_EQ(VELRESULT_OK, key64->SetQword(L"zzz", 0x18c2b3e4f00ull));
  ASSERT_EQ(VELRESULT_OK, manager->SaveKey(key.Get()));

  ASSERT_EQ(VELRESULT_OK, Restart());
  // A key object belongs to the service run that handed it out and fails after a restart, while
  // the manager object goes on working. That is why the test fetches a second key instead of
  // reusing the first.
  EXPECT_EQ(VELRESULT_FAIL, key->SetDword(L"ShowTrayIcon", 2)) << "a key of the ended run";
  auto again = Key(manager.Get(), L"OSTRA\\install\\options");
  ASSERT_TRUE(again) << "paths compare without regard to case";
  uint32_t show = 0;
  EXPECT_EQ(VELRESULT_OK, ReadDword(again.Get(), L"showtrayicon", show));
  EXPECT_EQ(1u, show);
  std::wstring name;
  EXPECT_EQ(VELRESULT_OK, ReadString(again.Get(), L"Name", name));
  EXPECT_EQ(L"Tr\"ay\\ \t\n\u00e9", name);
  uint64_t last = 0;
  EXPECT_EQ(VELRESULT_OK, Ref<ISettingsKey64>::Query(again.Get(), IID_ISettingsKey64)->GetQword(L"ZZZ", &last));
  EXPECT_EQ(0x18c2b3e4f00ull, last);

  // The exact bytes pin the format. Each ancestor has its own section, and values are sorted by
  // name, not by the order they were set, which was ShowTrayIcon, Name, zzz. Numbers are
  // lower-case hex padded to 8 digits for a dword and 16 for a qword, so 0x18c2b3e4f00 gains five
  // leading zeros.
  EXPECT_EQ("qxSet store 1\r\n"
            "[Ostra]\r\n"
            "[Ostra\\Install]\r\n"
            "[Ostra\\Install\\Options]\r\n"
            "\"Name\"=string:\"Tr\\\"ay\\\\ \\t\\n\xc3\xa9\"\r\n"
            "\"ShowTrayIcon\"=dword:00000001\r\n"
            "\"zzz\"=qword:0000018c2b3e4f00\r\n",
            ReadBytes(m_storeFile));
}

TEST_F(StoreTest, ChangesLiveInTheirKeyUntilSavedAndAStopLosesThem) {
  auto manager = Manager();
  auto writer = Key(manager.Get(), kOptions, true);
  ASSERT_EQ(VELRESULT_OK, writer->SetDword(L"Pending", 5));
  // A second key object on the same path sees the stored state only. The pending 5 is held by the
  // writer object, which reads back its own change before any save.
  auto reader = Key(manager.Get(), kOptions);
  uint32_t value = 0;
  EXPECT_EQ(VELRESULT_ITEMNOTFOUND, ReadDword(reader.Get(), L"Pending", value));
  EXPECT_EQ(VELRESULT_OK, ReadDword(writer.Get(), L"Pending", value));
  EXPECT_EQ(5u, value);

  ASSERT_EQ(VELRESULT_OK, qxSetTestStopService());
  EXPECT_FALSE(qxSetTestIsServiceRunning());
  EXPECT_EQ(VELRESULT_FAIL, ReadDword(writer.Get(), L"Pending", value));
  EXPECT_EQ(VELRESULT_FAIL, manager->SaveKey(writer.Get()));
  Ref<ISettingsKey> none;
  EXPECT_EQ(VELRESULT_FAIL, manager->GetKey(kOptions, none.Out()));

  // Tested with VelSucceeded and not against VELRESULT_OK, because a start without a silo to name
  // the device answers VELRESULT_FALSE although the service runs.
  ASSERT_TRUE(VelSucceeded(qxSetTestStartService(nullptr)));
  // The key outlives the stop because CreateKey wrote it to the store at once. The value set on it
  // was never passed to SaveKey, so it is gone.
  auto fresh = Key(manager.Get(), kOptions);
  ASSERT_TRUE(fresh) << "CreateKey itself was durable";
  EXPECT_EQ(VELRESULT_ITEMNOTFOUND, ReadDword(fresh.Get(), L"Pending", value));
}

TEST_F(StoreTest, ReadsAnswerByTypeAndByBufferSize) {
  auto manager = Manager();
  auto key = Key(manager.Get(), kOptions, true);
  key->SetString(L"Text", L"abc");
  key->SetString(L"Empty", L"");
  key->SetDword(L"Number", 7);
  ASSERT_EQ(VELRESULT_OK, manager->SaveKey(key.Get()));

  uint32_t number = 0;
  EXPECT_EQ(VELRESULT_ITEMNOTFOUND, ReadDword(key.Get(), L"Absent", number));
  EXPECT_EQ(VELRESULT_ITEMNOTFOUND, ReadDword(key.Get(), L"Text", number)) << "a value of another type";
  Ref<ISettingsKey> absent;
  EXPECT_EQ(VELRESULT_ITEMNOTFOUND, manager->GetKey(L"Ostra\\Absent", absent.Out()));
  EXPECT_FALSE(absent);

  // Sizes count characters including the terminator, so "abc" needs 4 and the empty text needs 1.
  // A buffer of 0 or 3 fails and reports the needed 4, and a buffer of 260 succeeds and is also
  // cut down to 4. A value of another type leaves the size as it was passed, here 260.
  struct Case {
    const wchar_t* name;
    uint32_t size;
    VELRESULT result;
    uint32_t sizeAfter;
  } cases[] = {
      {L"Text", 0, QX_SET_E_BUFFER_TOO_SMALL, 4}, {L"Text", 3, QX_SET_E_BUFFER_TOO_SMALL, 4},
      {L"Text", 4, VELRESULT_OK, 4},              {L"Text", 260, VELRESULT_OK, 4},
      {L"Empty", 1, VELRESULT_OK, 1},             {L"Number", 260, VELRESULT_ITEMNOTFOUND, 260},
  };
  for (const auto& c : cases) {
    wchar_t buffer[260] = L"untouched";
    uint32_t size = c.size;
    EXPECT_EQ(c.result, key->GetString(c.name, buffer, &size)) << c.name << " in " << c.size;
    EXPECT_EQ(c.sizeAfter, size) << c.name << " in " << c.size;
    if (c.result == VELRESULT_OK) {
      EXPECT_EQ(std::wstring(c.name) == L"Text" ? L"abc" : L"", std::wstring(buffer));
    }
  }

  EXPECT_EQ(VELRESULT_ITEMNOTFOUND, key->DeleteValue(L"Absent"));
  // The deletion uses another case than the name that was set, so it also shows that value names
  // compare without regard to case. Like a set, it is pending in this key object until SaveKey,
  // after which a newly fetched key misses the value too.
  EXPECT_EQ(VELRESULT_OK, key->DeleteValue(L"number"));
  EXPECT_EQ(VELRESULT_ITEMNOTFOUND, ReadDword(key.Get(), L"Number", number)) << "the key sees its own deletion";
  ASSERT_EQ(VELRESULT_OK, manager->SaveKey(key.Get()));
  EXPECT_EQ(VELRESULT_ITEMNOTFOUND, ReadDword(Key(manager.Get(), kOptions).Get(), L"Number", number));
}

std::vector<std::wstring> SubKeyNames(ISettingsManager* manager, const wchar_t* path, VELRESULT* result = nullptr) {
  std::vector<std::wstring> names;
  Ref<ISettingsKeyEnumerator> enumerator;
  VELRESULT r = manager->EnumerateSubKeys(path, enumerator.Out());
  // The result is handed out separately because an empty list alone cannot tell a key without
  // sub-keys from a key that does not exist.
  if (result) *result = r;
  auto list = Ref<ISettingsKeyList>::Query(enumerator.Get(), IID_ISettingsKeyList);
  uint32_t count = 0;
  if (!list || VelFailed(list->GetCount(&count))) return names;
  for (uint32_t i = 0; i < count; ++i) {
    Ref<qx::IStringObject> item;
    if (VelSucceeded(list->GetItem(i, item.Out()))) names.push_back(item->GetText());
  }
  // Valid indexes run from 0 to count - 1, so asking for item number count must be refused. For an
  // empty list that is index 0.
  Ref<qx::IStringObject> beyond;
  EXPECT_EQ(VELRESULT_INVALIDARG, list->GetItem(count, beyond.Out()));
  return names;
}

TEST_F(StoreTest, SubKeysAreListedByNameAndDeletedWithTheirBranch) {
  auto manager = Manager();
  // The keys are created out of order and in mixed case, so the sorted listing cannot come from
  // creation order or from plain character codes, which would put alpha after Beta and Gamma.
  // Rooted starts with the text Root without lying under it, and catches listing or deletion by
  // bare prefix.
  for (const wchar_t* path : {L"Root\\Gamma", L"Root\\Beta\\Deep", L"Root\\alpha", L"Rooted"})
    ASSERT_TRUE(Key(manager.Get(), path, true)) << path;

  using Names = std::vector<std::wstring>;
  EXPECT_EQ((Names{L"alpha", L"Beta", L"Gamma"}), SubKeyNames(manager.Get(), L"root"));
  EXPECT_EQ((Names{L"Deep"}), SubKeyNames(manager.Get(), L"Root\\Beta"));
  VELRESULT r = VELRESULT_FAIL;
  EXPECT_EQ(Names{}, SubKeyNames(manager.Get(), L"Root\\Gamma", &r));
  EXPECT_EQ(VELRESULT_OK, r) << "a key without sub-keys lists none";
  SubKeyNames(manager.Get(), L"Root\\Absent", &r);
  EXPECT_EQ(VELRESULT_ITEMNOTFOUND, r);

  // Deleting Beta takes Beta\Deep with it. No SaveKey follows: like CreateKey, DeleteKey writes
  // the store itself, and the restart below confirms it.
  EXPECT_EQ(VELRESULT_OK, manager->DeleteKey(L"Root\\BETA"));
  EXPECT_EQ(VELRESULT_ITEMNOTFOUND, manager->DeleteKey(L"Root\\Beta"));
  EXPECT_FALSE(Key(manager.Get(), L"Root\\Beta\\Deep"));
  EXPECT_EQ((Names{L"alpha", L"Gamma"}), SubKeyNames(manager.Get(), L"Root"));
  ASSERT_EQ(VELRESULT_OK, Restart());
  EXPECT_EQ((Names{L"alpha", L"Gamma"}), SubKeyNames(manager.Get(), L"Root")) << "deletions are durable";
  EXPECT_TRUE(Key(manager.Get(), L"Rooted"));
}

TEST_F(StoreTest, ATransactionWritesItsKeysInOneWriteAndAFailedCommitWritesNothing) {
  auto manager = Manager();
  auto transactions = Ref<ISettingsTransactionManager>::Query(manager.Get(), IID_ISettingsTransactionManager);
  ASSERT_TRUE(transactions);
  auto first = Key(manager.Get(), L"Ostra\\First", true);
  auto second = Key(manager.Get(), L"Ostra\\Second", true);
  first->SetDword(L"Value", 1);
  second->SetDword(L"Value", 2);
  // Taken after both keys were created but before their values are saved. An unchanged file after
  // the failed commit therefore means that neither value was written.
  const std::string before = ReadBytes(m_storeFile);

  Ref<ISettingsTransaction> transaction;
  ASSERT_EQ(VELRESULT_OK, transactions->BeginTransaction(transaction.Out()));
  EXPECT_EQ(VELRESULT_OK, transaction->AddKey(first.Get(), true));
  EXPECT_EQ(VELRESULT_OK, transaction->AddKey(second.Get(), true));
  EXPECT_EQ(VELRESULT_OK, transaction->AddKey(first.Get(), true)) << "a key added twice is kept once";
  EXPECT_EQ(VELRESULT_NOTIMPL, transaction->AddKey(first.Get(), false));
  EXPECT_EQ(VELRESULT_INVALIDARG, transaction->AddKey(nullptr, true));

  // The failure stays in force until the same call is made with result 0. The transaction survives
  // the failed commit with its keys and their pending values, so the same object can be committed
  // again below.
  qxSetTestSetFailure(QX_SET_OP_COMMIT, nullptr, 0x80000213);
  EXPECT_EQ(0x80000213u, transaction->Commit());
  EXPECT_EQ(before, ReadBytes(m_storeFile));
  qxSetTestSetFailure(QX_SET_OP_COMMIT, nullptr, 0);

  // Clearing the log leaves out the failed commit and the writes made by CreateKey, so the counts
  // below belong to the successful commit alone.
  qxSetTestLogClear();
  EXPECT_EQ(VELRESULT_OK, transaction->Commit());
  auto commits = LoggedCalls(QX_SET_OP_COMMIT);
  ASSERT_EQ(1u, commits.size());
  // The log joins the paths with a bar in the order the keys were added. First appears once
  // although it was added twice.
  EXPECT_STREQ(L"Ostra\\First|Ostra\\Second", commits[0].path);
  EXPECT_EQ(1u, LoggedCalls(QX_SET_OP_WRITE_FILE).size()) << "one write for the whole transaction";
  ASSERT_EQ(VELRESULT_OK, Restart());
  uint32_t value = 0;
  EXPECT_EQ(VELRESULT_OK, ReadDword(Key(manager.Get(), L"Ostra\\First").Get(), L"Value", value));
  EXPECT_EQ(1u, value);
  EXPECT_EQ(VELRESULT_OK, ReadDword(Key(manager.Get(), L"Ostra\\Second").Get(), L"Value", value));
  EXPECT_EQ(2u, value);
}

TEST_F(StoreTest, AWriteThatFailsHalfWayLeavesTheOldStoreWhole) {
  auto manager = Manager();
  auto key = Key(manager.Get(), kOptions, true);
  key->SetDword(L"Value", 1);
  ASSERT_EQ(VELRESULT_OK, manager->SaveKey(key.Get()));
  const std::string saved = ReadBytes(m_storeFile);

  // The new contents go to a temporary file beside the store, so a write that fails leaves
  // Settings.dat byte for byte as it was. The folder then holds two files, the store and the
  // remains.
  qxSetTestSetFailure(QX_SET_OP_WRITE_FILE, nullptr, QX_SET_E_STORE_FULL);
  key->SetDword(L"Value", 2);
  EXPECT_EQ(QX_SET_E_STORE_FULL, manager->SaveKey(key.Get()));
  EXPECT_EQ(saved, ReadBytes(m_storeFile));
  EXPECT_EQ(2u, FilesIn(m_folder).size()) << "the half-written temporary file stays behind";
  // The restart makes the service read the file afresh, so the value 1 comes from the store and
  // not from anything kept in memory by the failed save.
  ASSERT_EQ(VELRESULT_OK, Restart());
  uint32_t value = 0;
  EXPECT_EQ(VELRESULT_OK, ReadDword(Key(manager.Get(), kOptions).Get(), L"Value", value));
  EXPECT_EQ(1u, value);

  qxSetTestSetFailure(QX_SET_OP_WRITE_FILE, nullptr, 0);
  // The earlier key belongs to the run before the restart and would fail, so the value is set on a
  // newly fetched one.
  auto again = Key(manager.Get(), kOptions);
  again->SetDword(L"Value", 3);
  EXPECT_EQ(VELRESULT_OK, manager->SaveKey(again.Get()));
  EXPECT_EQ(std::vector<std::wstring>{L"Settings.dat"}, FilesIn(m_folder)) << "the next writer clears the remains";
}

TEST_F(StoreTest, AWriterThatDiesMidWriteLeavesTheOldStoreAndOthersSeeACompletedWrite) {
  auto manager = Manager();
  auto key = Key(manager.Get(), L"Probe", true);
  key->SetDword(L"Value", 1);
  ASSERT_EQ(VELRESULT_OK, manager->SaveKey(key.Get()));
  const std::string saved = ReadBytes(m_storeFile);

  // The probe returns 0, 2 or 10 to 13 by itself, so exit code 3 shows that the library ended it
  // in the middle of the write. The first line of a store takes 15 bytes with its line end, so 20
  // bytes stop inside the [Probe] line.
  EXPECT_EQ(3u, RunProbe(L"crash \"" + m_storeFile + L"\" 2 20"));
  EXPECT_EQ(saved, ReadBytes(m_storeFile));
  uint32_t value = 0;
  EXPECT_EQ(VELRESULT_OK, ReadDword(Key(manager.Get(), L"Probe").Get(), L"Value", value));
  EXPECT_EQ(1u, value);

  // The save happens in another process while this service keeps running. The next GetKey has to
  // notice the changed file and return 4. The writer also clears what the crashed one left, so
  // Settings.dat is alone in the folder again.
  EXPECT_EQ(0u, RunProbe(L"write \"" + m_storeFile + L"\" 4"));
  EXPECT_EQ(VELRESULT_OK, ReadDword(Key(manager.Get(), L"Probe").Get(), L"Value", value));
  EXPECT_EQ(4u, value) << "another process's save is read without a restart";
  EXPECT_EQ(std::vector<std::wstring>{L"Settings.dat"}, FilesIn(m_folder));
}

TEST_F(StoreTest, AFileThatIsNotAStoreIsRefusedAndNeverWrittenOver) {
  // Each text breaks one rule: the header and its version, a key before any value, exactly 8 or 16
  // hex digits, a closed string with known escapes, a known type, names unique without regard to
  // case, valid path segments, no raw control characters, and UTF-8. The first entry serves again
  // below as the contents of a file gone bad.
  const std::string lines[] = {
      "not a store\r\n",
      "qxSet store 2\r\n",
      "qxSet store 1\r\n\"Value\"=dword:00000001\r\n",  // a value before any key
      "qxSet store 1\r\n[A]\r\n\"Value\"=dword:1\r\n",
      "qxSet store 1\r\n[A]\r\n\"Value\"=qword:00000001\r\n",
      "qxSet store 1\r\n[A]\r\n\"Value\"=string:\"open\r\n",
      "qxSet store 1\r\n[A]\r\n\"Value\"=string:\"bad \\q escape\"\r\n",
      "qxSet store 1\r\n[A]\r\n\"Value\"=blob:00\r\n",
      "qxSet store 1\r\n[A]\r\n\"Value\"=dword:00000001\r\n\"VALUE\"=dword:00000002\r\n",
      "qxSet store 1\r\n[A]\r\n[a]\r\n",
      "qxSet store 1\r\n[A\\\\B]\r\n",
      "qxSet store 1\r\n[A\\..]\r\n",
      "qxSet store 1\r\n[A]\r\n\"Na\x01me\"=dword:00000001\r\n",
      "qxSet store 1\r\n[A]\r\n\"Value\"=string:\"\x1b\"\r\n",
      "qxSet store 1\r\n[A\xff]\r\n",  // not UTF-8
  };
  std::wstring file = m_folder + L"\\Other.dat";
  for (const auto& text : lines) {
    WriteText(file, text);
    auto store = CreateSettingsObject<ISettingsManager>(CLSID_SettingsFileStore, IID_ISettingsManager);
    EXPECT_EQ(QX_SET_E_STORE_CORRUPT, store->OpenFile(file.c_str(), QX_SET_OPEN_EXISTING, 0)) << text;
  }

  // An empty file is a valid store with no keys. The second text shows what the reader tolerates
  // but the writer does not produce: comments, even before the header, blank lines, bare line
  // feeds and upper-case hex digits.
  const std::string accepted[] = {
      "",
      "; a comment first\nqxSet store 1\n\n[A]\n; and one inside\n\"Value\"=dword:0000000A\n",
      "qxSet store 1\r\n[A\\B]\r\n",  // its ancestor comes with it
  };
  for (const auto& text : accepted) {
    WriteText(file, text);
    auto store = FileStore(file);
    ASSERT_TRUE(store) << text;
    if (!text.empty()) {
      // For the third text this key has no section of its own. It exists only because A\B implies
      // it.
      EXPECT_TRUE(Key(store.Get(), L"A")) << text;
    }
  }

  WriteText(m_storeFile, lines[0]);
  // The failed start must leave both the service down and the file untouched, since replacing it
  // with an empty store would destroy whatever it held. Once the file is readable again, the same
  // restart works.
  EXPECT_EQ(QX_SET_E_STORE_CORRUPT, Restart());
  EXPECT_FALSE(qxSetTestIsServiceRunning()) << "a service whose store cannot be read does not start";
  EXPECT_EQ(lines[0], ReadBytes(m_storeFile));
  WriteText(m_storeFile, accepted[1]);
  EXPECT_EQ(VELRESULT_OK, Restart());

  // A file that turns bad under a bound store is not written over either.
  auto bound = FileStore(file);
  ASSERT_TRUE(bound);
  WriteText(file, lines[0]);
  Ref<ISettingsKey> key;
  // The store was bound while the file was still good, so the refusal comes from reading the file
  // again when a change is about to be written.
  EXPECT_EQ(QX_SET_E_STORE_CORRUPT, bound->CreateKey(L"A\\New", key.Out()));
  EXPECT_EQ(lines[0], ReadBytes(file));
}

TEST_F(StoreTest, TheFileBackedStoreKeepsItsOwnFileWhateverTheService) {
  auto unbound = CreateSettingsObject<ISettingsManager>(CLSID_SettingsFileStore, IID_ISettingsManager);
  ASSERT_TRUE(unbound);
  Ref<ISettingsKey> key;
  EXPECT_EQ(VELRESULT_NOTFOUND, unbound->GetKey(L"A", key.Out())) << "no file bound yet";
  std::wstring file = m_folder + L"\\Product\\ProdType.dat";
  EXPECT_EQ(VELRESULT_NOTFOUND, unbound->OpenFile(file.c_str(), QX_SET_OPEN_EXISTING, 0));
  // The path is fine here, so the refusal comes from the second argument, and on the next line
  // from a third argument other than 0. After that a folder and a null path are refused in turn.
  EXPECT_EQ(VELRESULT_INVALIDARG, unbound->OpenFile(file.c_str(), 1, 0));
  EXPECT_EQ(VELRESULT_INVALIDARG, unbound->OpenFile(file.c_str(), 0, 1));
  EXPECT_EQ(VELRESULT_INVALIDARG, unbound->OpenFile(m_folder.c_str(), 0, 0));
  EXPECT_EQ(VELRESULT_INVALIDARG, unbound->OpenFile(nullptr, 0, 0));
  EXPECT_EQ(VELRESULT_NOTIMPL, Manager()->OpenFile(file.c_str(), 0, 0)) << "the manager keeps the service's store";

  // With the service down, everything the file-backed store does next is shown to work without it.
  ASSERT_EQ(VELRESULT_OK, qxSetTestStopService());
  auto writer = FileStore(file, 0);
  ASSERT_TRUE(writer) << "a missing file is an empty store without the flag";
  key = Key(writer.Get(), L"Corvenna\\Layout\\ProductType", true);
  ASSERT_TRUE(key);
  key->SetDword(L"Product", 8);
  ASSERT_EQ(VELRESULT_OK, writer->SaveKey(key.Get()));
  // The same call is made with the service stopped and then running. While it is stopped,
  // VELRESULT_FAIL takes precedence; once it runs, the foreign key itself is refused with
  // VELRESULT_INVALIDARG.
  EXPECT_EQ(VELRESULT_FAIL, Manager()->SaveKey(key.Get())) << "the service is stopped";
  ASSERT_TRUE(VelSucceeded(qxSetTestStartService(nullptr)));
  EXPECT_EQ(VELRESULT_INVALIDARG, Manager()->SaveKey(key.Get())) << "a key of another store";

  auto reader = FileStore(file);
  ASSERT_TRUE(reader);
  uint32_t product = 0;
  EXPECT_EQ(VELRESULT_OK, ReadDword(Key(reader.Get(), L"Corvenna\\Layout\\ProductType").Get(), L"Product", product));
  EXPECT_EQ(8u, product);
  EXPECT_FALSE(Key(Manager().Get(), L"Corvenna\\Layout\\ProductType")) << "the service's store is another file";
}

TEST_F(StoreTest, AnotherStoreObjectOnTheSameFileSeesEverySave) {
  auto manager = Manager();
  // Opened without QX_SET_OPEN_EXISTING because nothing has been saved yet, and a service that has
  // only started does not create the file.
  auto onFile = FileStore(m_storeFile, 0);
  ASSERT_TRUE(onFile);
  auto key = Key(onFile.Get(), kOptions, true);
  key->SetDword(L"Value", 9);
  ASSERT_EQ(VELRESULT_OK, onFile->SaveKey(key.Get()));
  uint32_t value = 0;
  EXPECT_EQ(VELRESULT_OK, ReadDword(Key(manager.Get(), kOptions).Get(), L"Value", value));
  EXPECT_EQ(9u, value);

  auto other = Key(manager.Get(), L"Ostra\\Other", true);
  other->SetDword(L"Value", 1);
  // The manager must add its key to what the file holds now. Writing out an older picture of the
  // store would drop the 9 that the other object saved.
  ASSERT_EQ(VELRESULT_OK, manager->SaveKey(other.Get()));
  EXPECT_EQ(VELRESULT_OK, ReadDword(Key(onFile.Get(), kOptions).Get(), L"Value", value)) << "a save keeps the rest";
  EXPECT_EQ(9u, value);
}

std::wstring Repeat(wchar_t c, size_t n) { return std::wstring(n, c); }

// Segments of 255 characters joined up to `length` characters in all.
std::wstring LongPath(size_t length) {
  std::wstring path;
  // The separator counts toward the length. For 600 the path is 255 + 1 + 255 + 1 + 88 characters.
  // A length that is a multiple of 256 would end in a separator, as 256 does with 255 + 1 + 0, and
  // the store refuses such a path whatever its length.
  while (path.size() < length) {
    if (!path.empty()) path += L'\\';
    path += Repeat(L'p', std::min<size_t>(QX_SET_MAX_SEGMENT, length - path.size()));
  }
  return path;
}

TEST_F(StoreTest, KeyPathsTheStoreRefusesChangeNothing) {
  // The limits are tested one character past their end, and surrogates without their partner stand
  // at the end and at the start. The literals are split after \x01 and \xDC00 because a hex escape
  // takes every hex digit that follows: "\x01B" would be the single character 0x1B.
  const std::wstring refused[] = {
      L"",         L"\\A",     L"A\\",     L"A\\\\B",        L".",       L"..",      L"A\\..\\B",
      L"A\\.",     L"A\x01" L"B", L"A\tB", L"A\x7f",        L"A\xD800", L"\xDC00" L"A",
      Repeat(L's', QX_SET_MAX_SEGMENT + 1), LongPath(QX_SET_MAX_PATH + 1),
  };
  auto manager = Manager();
  for (const auto& path : refused) {
    Ref<ISettingsKey> key;
    Ref<ISettingsKeyEnumerator> list;
    EXPECT_EQ(VELRESULT_INVALIDARG, manager->CreateKey(path.c_str(), key.Out())) << path.size();
    EXPECT_EQ(VELRESULT_INVALIDARG, manager->GetKey(path.c_str(), key.Out())) << path.size();
    EXPECT_EQ(VELRESULT_INVALIDARG, manager->EnumerateSubKeys(path.c_str(), list.Out())) << path.size();
    EXPECT_EQ(VELRESULT_INVALIDARG, manager->DeleteKey(path.c_str())) << path.size();
    // The same reference went through both CreateKey and GetKey, so this shows that neither handed
    // out an object along with its error.
    EXPECT_FALSE(key);
  }
  Ref<ISettingsKey> key;
  EXPECT_EQ(VELRESULT_INVALIDARG, manager->CreateKey(nullptr, key.Out()));
  EXPECT_EQ(VELRESULT_INVALIDARG, manager->CreateKey(L"A", nullptr));
  // This has to be checked before the accepted paths below, whose creation does write the file.
  EXPECT_FALSE(FileExists(m_storeFile)) << "nothing was written";

  // Both limits are met exactly. Only the segments . and .. are special, so .hidden and ... are
  // ordinary names, and a complete surrogate pair is allowed. The last path holds characters that
  // are syntax in the store file, so finding it after the restart proves that its section line is
  // parsed correctly.
  const std::wstring accepted[] = {
      Repeat(L's', QX_SET_MAX_SEGMENT), LongPath(QX_SET_MAX_PATH), L"A\\.hidden\\...", L"A\\\xD83D\xDE00",
      L"A\\name with ] and = and \"",
  };
  for (const auto& path : accepted) EXPECT_TRUE(Key(manager.Get(), path.c_str(), true)) << path.size();
  ASSERT_EQ(VELRESULT_OK, Restart());
  for (const auto& path : accepted) EXPECT_TRUE(Key(manager.Get(), path.c_str())) << path.size();
}

TEST_F(StoreTest, NamesAndTextsTheStoreRefusesLeaveTheKeyAsItWas) {
  auto manager = Manager();
  auto key = Key(manager.Get(), kOptions, true);
  auto key64 = Ref<ISettingsKey64>::Query(key.Get(), IID_ISettingsKey64);
  // A line feed is refused in a name although the same character is accepted in a text, as the
  // value Lines shows further down.
  const std::wstring refusedNames[] = {L"", Repeat(L'n', QX_SET_MAX_VALUE_NAME + 1), L"N\x01", L"N\n", L"\xDFFF"};
  for (const auto& name : refusedNames) {
    uint32_t dword = 0;
    uint64_t qword = 0;
    uint32_t chars = 10;
    wchar_t buffer[10];
    EXPECT_EQ(VELRESULT_INVALIDARG, key->SetDword(name.c_str(), 1)) << name.size();
    EXPECT_EQ(VELRESULT_INVALIDARG, key->SetString(name.c_str(), L"x")) << name.size();
    EXPECT_EQ(VELRESULT_INVALIDARG, key64->SetQword(name.c_str(), 1)) << name.size();
    EXPECT_EQ(VELRESULT_INVALIDARG, key->GetDword(name.c_str(), &dword)) << name.size();
    EXPECT_EQ(VELRESULT_INVALIDARG, key64->GetQword(name.c_str(), &qword)) << name.size();
    EXPECT_EQ(VELRESULT_INVALIDARG, key->GetString(name.c_str(), buffer, &chars)) << name.size();
    EXPECT_EQ(VELRESULT_INVALIDARG, key->DeleteValue(name.c_str())) << name.size();
  }
  EXPECT_EQ(VELRESULT_INVALIDARG, key->SetDword(nullptr, 1));
  EXPECT_EQ(VELRESULT_INVALIDARG, key->GetDword(L"Value", nullptr));
  // Texts may hold tab, carriage return and line feed, but not other control characters such as
  // 0x01 or escape, nor half a surrogate pair.
  const std::wstring refusedTexts[] = {Repeat(L't', QX_SET_MAX_TEXT + 1), L"a\x01" L"b", L"\x1b[0m", L"\xD800"};
  for (const auto& text : refusedTexts)
    EXPECT_EQ(VELRESULT_INVALIDARG, key->SetString(L"Text", text.c_str())) << text.size();
  EXPECT_EQ(VELRESULT_INVALIDARG, key->SetString(L"Text", nullptr));

  // Name and text at exactly their limits must be accepted and must survive the file, which the
  // reads after the restart check. The longest name carries an empty text, so an empty value is
  // covered as well.
  const std::wstring longName = Repeat(L'n', QX_SET_MAX_VALUE_NAME);
  const std::wstring longText = Repeat(L't', QX_SET_MAX_TEXT);
  EXPECT_EQ(VELRESULT_OK, key->SetString(longName.c_str(), L""));
  EXPECT_EQ(VELRESULT_OK, key->SetString(L"Lines", L"tab\there\r\nnext"));
  EXPECT_EQ(VELRESULT_OK, key->SetString(L"Long", longText.c_str()));
  ASSERT_EQ(VELRESULT_OK, manager->SaveKey(key.Get()));
  ASSERT_EQ(VELRESULT_OK, Restart());

  auto saved = Key(manager.Get(), kOptions);
  std::wstring text;
  EXPECT_EQ(VELRESULT_OK, ReadString(saved.Get(), L"Long", text));
  EXPECT_EQ(longText, text);
  EXPECT_EQ(VELRESULT_OK, ReadString(saved.Get(), L"Lines", text));
  EXPECT_EQ(L"tab\there\r\nnext", text);
  EXPECT_EQ(VELRESULT_OK, ReadString(saved.Get(), longName.c_str(), text));
  EXPECT_EQ(L"", text);
  const std::string file = ReadBytes(m_storeFile);
  // Text is the name used for every refused SetString with a valid name. Its absence from the file
  // shows that a refused call left nothing pending for the later SaveKey to write.
  EXPECT_EQ(std::string::npos, file.find("\"Text\"")) << "no refused value was saved";
}

TEST_F(StoreTest, InterfacesAndFailuresFollowTheControls) {
  auto manager = Manager();
  auto key = Key(manager.Get(), kOptions, true);
  Ref<ISettingsKeyEnumerator> enumerator;
  ASSERT_EQ(VELRESULT_OK, manager->EnumerateSubKeys(L"Ostra", enumerator.Out()));
  struct Case {
    IVelUnknown* object;
    _VELGUID iid;
    uint32_t bit;
  } cases[] = {
      {manager.Get(), IID_ISettingsSaver, QX_SET_HAS_SAVER},
      {manager.Get(), IID_ISettingsTransactionManager, QX_SET_HAS_TRANSACTIONS},
      {key.Get(), IID_ISettingsKey64, QX_SET_HAS_KEY64},
      {enumerator.Get(), IID_ISettingsKeyList, QX_SET_HAS_KEY_LIST},
  };
  for (const auto& c : cases) {
    // Each bit is tested both ways. With all others on, the interface must be missing, and with it
    // alone on, the interface must be there. Together these show that the bit governs this
    // interface and no other bit does. The objects were made beforehand, so the setting acts at
    // each query.
    qxSetTestSetInterfaces(QX_SET_HAS_ALL & ~c.bit);
    EXPECT_FALSE(Ref<IVelUnknown>::Query(c.object, c.iid)) << c.bit;
    qxSetTestSetInterfaces(c.bit);
    EXPECT_TRUE(Ref<IVelUnknown>::Query(c.object, c.iid)) << c.bit;
  }
  // The setting is shared by the whole library, so it is put back before the second half of the
  // test.
  qxSetTestSetInterfaces(QX_SET_HAS_ALL);

  // The path is spelled in another case than kOptions to show that a failure is matched like any
  // other path. It applies to this key only, so the parent key still opens.
  qxSetTestSetFailure(QX_SET_OP_GET_KEY, L"ostra\\install\\OPTIONS", 0x80000204);
  qxSetTestLogClear();
  Ref<ISettingsKey> failed;
  EXPECT_EQ(0x80000204u, manager->GetKey(kOptions, failed.Out()));
  EXPECT_TRUE(Key(manager.Get(), L"Ostra\\Install")) << "another path";
  auto calls = LoggedCalls(QX_SET_OP_GET_KEY);
  // A call that was made to fail is logged too, with the code it returned and the path as its
  // caller spelled it, not as the failure was set up.
  ASSERT_EQ(2u, calls.size());
  EXPECT_STREQ(kOptions, calls[0].path);
  EXPECT_EQ(0x80000204u, calls[0].result);
  EXPECT_EQ(VELRESULT_OK, calls[1].result);
  // Result 0 withdraws the failure, and again the case of the path does not matter: it was set
  // with a different spelling.
  qxSetTestSetFailure(QX_SET_OP_GET_KEY, L"Ostra\\Install\\Options", 0);
  EXPECT_TRUE(Key(manager.Get(), kOptions));
}

}  // namespace
}  // namespace ostra::test
