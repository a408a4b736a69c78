// The key-value store behind the settings manager and the file-backed store: one store file, read again whenever
// another writer has replaced it, and written whole through a temporary file.
#pragma once
#include <qxSet/qxSettings.h>
#include <suite/Handle.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qxset {

// What the store refuses; see the header's table.
bool IsValidKeyPath(const wchar_t* path);
bool IsValidValueName(const wchar_t* name);
bool IsValidText(const wchar_t* text);

// Paths and names compare without regard to case.
std::wstring Fold(const std::wstring& text);

enum ValueType : uint32_t { kTypeDword = 1, kTypeQword = 2, kTypeString = 3 };

struct Value {
  std::wstring name;
  ValueType type = kTypeDword;
  uint64_t number = 0;
  std::wstring text;
  bool operator==(const Value& other) const {
    return name == other.name && type == other.type && number == other.number && text == other.text;
  }
};

// The unsaved changes of one key object: by folded value name, the new value, or nothing for a deletion.
struct KeyChanges {
  std::wstring path;
  std::map<std::wstring, std::optional<Value>> values;
};

class CStore {
 public:
  // `file` is a full path; `mustExist` makes a missing file an error rather than an empty store.
  CStore(std::wstring file, bool mustExist);
  CStore(const CStore&) = delete;
  CStore& operator=(const CStore&) = delete;
  ~CStore();

  const std::wstring& File() const { return m_file; }

  // Reads the file again when it changed; the store's state as a code.
  VELRESULT Check();
  VELRESULT HasKey(const std::wstring& path);
  // Creates the key and its ancestors at once; an existing key is left as it is.
  VELRESULT CreateKey(const std::wstring& path);
  VELRESULT DeleteKey(const std::wstring& path);
  VELRESULT ReadValue(const std::wstring& path, const std::wstring& name, Value& out);
  VELRESULT SubKeys(const std::wstring& path, std::vector<std::wstring>& names);
  // Every key's changes in one write; the keys and their ancestors are created as needed.
  VELRESULT Save(const std::vector<KeyChanges>& keys);

  // The end of a run of the service: every later call answers VELRESULT_FAIL.
  void End();
  bool Ended();

 private:
  struct Key {
    std::wstring path;
    std::map<std::wstring, Value> values;  // by folded name
  };
  using Tree = std::map<std::wstring, Key>;  // by folded path
  struct Stamp {
    bool exists = false;
    FILETIME written = {};
    uint64_t size = 0;
    bool operator==(const Stamp& o) const {
      return exists == o.exists && written.dwLowDateTime == o.written.dwLowDateTime &&
             written.dwHighDateTime == o.written.dwHighDateTime && size == o.size;
    }
  };

  VELRESULT RefreshLocked();
  // Runs `change` on a copy of the tree and writes the copy, under the lock every process takes for this file.
  template <class Change>
  VELRESULT WriteChangeLocked(Change change);
  VELRESULT WriteFileLocked(const Tree& tree);
  bool ReadStamp(Stamp& stamp) const;

  static void EnsureKey(Tree& tree, const std::wstring& path);
  static bool Parse(const std::string& bytes, Tree& tree);
  static bool Serialize(const Tree& tree, std::string& bytes);

  const std::wstring m_file;
  const bool m_mustExist;
  std::mutex m_lock;
  const suite::Handle m_fileMutex;  // shared by every process that writes this file
  bool m_ended = false;
  bool m_loaded = false;
  VELRESULT m_state = VELRESULT_OK;  // of the last read: OK, corrupt or not found
  Stamp m_stamp;
  Tree m_tree;
  uint32_t m_tempCounter = 0;
};

}  // namespace qxset
