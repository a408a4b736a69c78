// Helpers of the stand-in tests: the build's own folder, laid-out folders with copies of the stand-ins, calls into a
// copy through its exports, and the table positions of interface operations.
#pragma once
#include <qxLib/qxComponent.h>
#include <suite/Ref.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <TestFiles.h>

namespace suite_test {

using ostra::test::BinFolder;

inline std::wstring BinFile(const wchar_t* name) { return BinFolder() + L"\\" + name; }

inline bool IsLoaded(const std::wstring& path) { return GetModuleHandleW(path.c_str()) != nullptr; }

// A folder of its own under the temporary folder, removed with what it holds (as far as nothing keeps it).
class LaidOutFolder {
 public:
  explicit LaidOutFolder(const wchar_t* tag) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    static int serial = 0;
    m_path = std::wstring(temp) + L"suite_" + tag + L"_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
             std::to_wstring(++serial);
    CreateDirectoryW(m_path.c_str(), nullptr);
  }
  LaidOutFolder(const LaidOutFolder&) = delete;
  LaidOutFolder& operator=(const LaidOutFolder&) = delete;
  ~LaidOutFolder() { ostra::test::DeleteTree(m_path); }

  std::wstring File(const std::wstring& name) const { return m_path + L"\\" + name; }
  const std::wstring& Path() const { return m_path; }
  // A build output, under its own or another name.
  bool CopyFromBin(const wchar_t* name, const wchar_t* as = nullptr) const {
    return CopyFileW(BinFile(name).c_str(), File(as ? as : name).c_str(), FALSE) != FALSE;
  }
  void Write(const wchar_t* name, const std::string& text) const {
    std::ofstream out(File(name).c_str(), std::ios::binary);
    out << text;
  }

 private:
  std::wstring m_path;
};

using ostra::test::LoadedCopy;

// Every record of a stand-in's call log since it was last cleared, through its Count and Get exports.
template <class Record>
std::vector<Record> LogRecords(DWORD (*count)(), BOOL (*get)(DWORD, Record*)) {
  std::vector<Record> all;
  for (DWORD i = 0, n = count(); i < n; ++i) {
    Record r;
    if (get(i, &r)) all.push_back(r);
  }
  return all;
}

// The table position (QueryInterface as 1) of a virtual operation, read from GCC's member-pointer form: one plus
// the byte offset into the table.
template <class Member>
size_t TablePosition(Member member) {
  uintptr_t raw;
  static_assert(sizeof member >= sizeof raw);
  std::memcpy(&raw, &member, sizeof raw);
  return (raw - 1) / sizeof(void*) + 1;
}

}  // namespace suite_test
