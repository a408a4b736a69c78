// The settings service stand-in for a test: a store file of the test's own, the library's objects, and what the
// file holds.
#pragma once
#include <ProcessCounts.h>
#include <TestFiles.h>
#include <gtest/gtest.h>
#include <qxSet/qxSettings.h>
#include <suite/Ref.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ostra::test {

using suite::Ref;

// Takes no reference, so the handle isn't to be freed; null while the library isn't loaded.
inline HMODULE SettingsLibrary() { return GetModuleHandleW(L"qxSet.dll"); }

// Goes through the class's factory as a client would. Without the export or a factory the Ref
// comes back empty, and CreateInstance's result isn't passed on, so callers test the Ref.
template <class T>
Ref<T> CreateSettingsObject(const _VELGUID& objectId, const _VELGUID& iid) {
  auto getFactory =
      reinterpret_cast<VelGetFactoryFn>(reinterpret_cast<void*>(GetProcAddress(SettingsLibrary(), "GetFactory")));
  Ref<T> object;
  Ref<IComponentFactory> factory;
  if (getFactory && VelSucceeded(getFactory(objectId, factory.Out())) && factory)
    factory->CreateInstance(iid, object.Out());
  return object;
}

// Binary mode keeps line ends as they are on disk. A file that can't be opened reads as an empty
// string, just like an empty one.
inline std::string ReadBytes(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool FileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Bare names without the folder, subfolders left out; a folder that doesn't exist gives an empty
// list.
inline std::vector<std::wstring> FilesIn(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(found.cFileName);
  } while (FindNextFileW(h, &found));
  FindClose(h);
  return names;
}

// Operations of the call log, in order, optionally only one kind.
inline std::vector<qxSetLogRecord> LoggedCalls(uint32_t operation = 0) {
  std::vector<qxSetLogRecord> calls;
  for (DWORD i = 0; i < qxSetTestLogCount(); ++i) {
    qxSetLogRecord record;
    // An operation of 0 lets every record through.
    if (qxSetTestLogGet(i, &record) && (operation == 0 || record.operation == operation)) calls.push_back(record);
  }
  return calls;
}

inline std::wstring ProcessTag() { return std::to_wstring(GetCurrentProcessId()); }

// Each case gets a store file of its own; the library goes back to its state at load afterwards.
class SettingsStoreTest : public ::testing::Test {
 protected:
  SettingsStoreTest() : m_tree(L"settings") {}

  void SetUp() override {
    qxSetTestReset();
    m_folder = m_tree.Make(L"store");
    m_storeFile = m_folder + L"\\Settings.dat";
    ASSERT_EQ(VELRESULT_OK, qxSetTestSetStoreFile(m_storeFile.c_str()));
    // Taken after the reset and the store file are in place, so whatever objects those steps leave
    // alive belong to the baseline.
    m_objectsAtStart = LibraryObjectCount(L"qxSet.dll");
  }
  void TearDown() override {
    // Refs local to the test body are gone by now, but one kept in a member of a derived fixture
    // still counts and must be reset before this runs.
    EXPECT_EQ(m_objectsAtStart, LibraryObjectCount(L"qxSet.dll")) << "objects of the library left alive";
    qxSetTestReset();
  }

  Ref<ISettingsManager> Manager() {
    return CreateSettingsObject<ISettingsManager>(CLSID_SettingsManager, IID_ISettingsManager);
  }
  Ref<ISettingsManager> FileStore(const std::wstring& file, uint32_t flags = QX_SET_OPEN_EXISTING) {
    auto store = CreateSettingsObject<ISettingsManager>(CLSID_SettingsFileStore, IID_ISettingsManager);
    if (!store || VelFailed(store->OpenFile(file.c_str(), flags, 0))) return {};
    return store;
  }
  // A null manager gives an empty Ref, so a failed Manager() or FileStore() can be passed straight
  // in.
  static Ref<ISettingsKey> Key(ISettingsManager* manager, const wchar_t* path, bool create = false) {
    Ref<ISettingsKey> key;
    if (manager) create ? manager->CreateKey(path, key.Out()) : manager->GetKey(path, key.Out());
    return key;
  }
  static VELRESULT ReadDword(ISettingsKey* key, const wchar_t* name, uint32_t& value) {
    return key ? key->GetDword(name, &value) : VELRESULT_FAIL;
  }
  // Asks for the size with a null buffer first, then reads. Any first answer other than
  // QX_SET_E_BUFFER_TOO_SMALL is returned at once, and `text` changes only when the second call
  // succeeds.
  static VELRESULT ReadString(ISettingsKey* key, const wchar_t* name, std::wstring& text) {
    if (!key) return VELRESULT_FAIL;
    uint32_t chars = 0;
    VELRESULT r = key->GetString(name, nullptr, &chars);
    if (r != QX_SET_E_BUFFER_TOO_SMALL) return r;
    std::wstring buffer(chars, L'\0');
    r = key->GetString(name, buffer.data(), &chars);
    // Going through c_str() ends the text at the first null, so a terminator or padding within
    // `chars` doesn't become part of it.
    if (VelSucceeded(r)) text.assign(buffer.c_str());
    return r;
  }
  // Stop and start; a start without a device name counts as success here.
  static VELRESULT Restart() {
    // A failed stop is returned without trying to start. Other success codes become VELRESULT_OK,
    // so tests can compare for equality.
    VELRESULT r = qxSetTestStopService();
    if (VelSucceeded(r)) r = qxSetTestStartService(nullptr);
    return VelSucceeded(r) ? static_cast<VELRESULT>(VELRESULT_OK) : r;
  }

  // Deleted with the fixture, after TearDown has reset the library.
  TempTree m_tree;
  std::wstring m_folder;
  std::wstring m_storeFile;
  uint32_t m_objectsAtStart = 0;
};

}  // namespace ostra::test
