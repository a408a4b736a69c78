/*
 * Keeps a tree of keys and typed values in memory as a cache of one text file and answers reads
 * from it. Reads and changes first compare the file's time and size with those of the last read
 * and parse it again when they differ. A change is made on a copy of the tree, which is serialized
 * to a temporary file and renamed over the store; the copy becomes the cache only after that has
 * worked. A lock in each store orders its threads, and a named mutex taken inside that lock orders
 * the writing processes. What Serialize writes must stay readable by Parse.
 */
#include "store.h"

#include "controls.h"

#include <shlobj.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <set>
#include <utility>

namespace qxset {

namespace {

constexpr wchar_t kHeader[] = L"qxSet store 1";
// The limit works both ways: a larger file counts as corrupt without being read, and a larger tree
// is refused before a temporary file is made.
constexpr uint64_t kMaxFileBytes = 16u * 1024 * 1024;

bool IsControl(wchar_t c) { return c < 0x20 || c == 0x7F; }

// Half a surrogate pair has no UTF-8 form. Serialize converts with WC_ERR_INVALID_CHARS, so a
// single one let into the tree would make the write of the whole tree fail.
bool HasUnpairedSurrogate(const wchar_t* s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    wchar_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
        ++i;
        continue;
      }
      return true;
    }
    if (c >= 0xDC00 && c <= 0xDFFF) return true;
  }
  return false;
}

// A name of 1..limit characters without control characters.
bool IsValidName(const wchar_t* name, size_t limit) {
  if (!name) return false;
  // Counting up to limit + 1 is enough to tell a name that is too long from one that just fits,
  // without walking an overlong string to its end.
  size_t n = wcsnlen(name, limit + 1);
  if (n == 0 || n > limit || HasUnpairedSurrogate(name, n)) return false;
  return std::none_of(name, name + n, IsControl);
}

// Texts read from a file may hold a NUL that a C string would hide.
template <class Validator>
bool IsValidString(const std::wstring& s, Validator valid) {
  return s.find(L'\0') == std::wstring::npos && valid(s.c_str());
}

VELRESULT FromWin32(DWORD error) {
  switch (error) {
    case ERROR_ACCESS_DENIED:
      return VELRESULT_ACCESSDENIED;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return QX_SET_E_STORE_FULL;
    case ERROR_SHARING_VIOLATION:
      return 0x8000020D;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return VELRESULT_NOTFOUND;
    default:
      return VELRESULT_FAIL;
  }
}

// Line ends must not appear raw, because Parse splits the file at newlines before it looks at
// quotes. A raw quote would end the text early. A tab between a and b comes out as the four
// characters a\tb.
std::wstring Escape(const std::wstring& text) {
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    switch (c) {
      case L'\\': out += L"\\\\"; break;
      case L'"': out += L"\\\""; break;
      case L'\t': out += L"\\t"; break;
      case L'\r': out += L"\\r"; break;
      case L'\n': out += L"\\n"; break;
      default: out += c;
    }
  }
  return out;
}

// A quoted text starting at line[pos]; pos ends after the closing quote.
bool ReadQuoted(const std::wstring& line, size_t& pos, std::wstring& out) {
  if (pos >= line.size() || line[pos] != L'"') return false;
  out.clear();
  for (size_t i = pos + 1; i < line.size(); ++i) {
    wchar_t c = line[i];
    if (c == L'"') {
      pos = i + 1;
      return true;
    }
    if (c != L'\\') {
      out += c;
      continue;
    }
    // A backslash at the very end has nothing to escape. Like an unknown escape below, it fails
    // the line, and with it the whole file.
    if (++i == line.size()) return false;
    switch (line[i]) {
      case L'\\': out += L'\\'; break;
      case L'"': out += L'"'; break;
      case L't': out += L'\t'; break;
      case L'r': out += L'\r'; break;
      case L'n': out += L'\n'; break;
      default: return false;
    }
  }
  return false;
}

// The exact digit count also keeps the value in range, as 16 digits fill the 64 bits. The text
// 0000001f gives 1 * 16 + 15 = 31.
bool ReadHex(const std::wstring& text, size_t digits, uint64_t& value) {
  if (text.size() != digits) return false;
  value = 0;
  for (wchar_t c : text) {
    if (!iswxdigit(c)) return false;
    value = value * 16 + (c <= L'9' ? c - L'0' : (towlower(c) - L'a' + 10));
  }
  return true;
}

bool StartsWith(const std::wstring& text, const wchar_t* prefix, std::wstring& rest) {
  size_t n = wcslen(prefix);
  // A text shorter than the prefix compares unequal, and rest is written only on a match.
  if (text.compare(0, n, prefix) != 0) return false;
  rest = text.substr(n);
  return true;
}

// A hash takes the place of the path because a mutex name may not contain a path's backslashes.
// Folding first gives spellings that differ only in case the same mutex. The name is 16 characters
// of prefix and 16 hex digits.
std::wstring MutexName(const std::wstring& file) {
  uint64_t hash = 14695981039346656037ull;  // FNV-1a over the folded path's code units
  for (wchar_t c : Fold(file)) {
    hash ^= static_cast<uint16_t>(c);
    hash *= 1099511628211ull;
  }
  wchar_t name[64];
  swprintf(name, 64, L"qxSet.StoreFile.%016llx", static_cast<unsigned long long>(hash));
  return name;
}

// Holds the mutex for one scope. The caller must test Owned(): a null handle or a failed wait
// leaves the object without the lock, and the destructor then releases nothing. The wait has no
// time limit.
class CFileMutexLock {
 public:
  explicit CFileMutexLock(HANDLE mutex) : m_mutex(mutex) {
    // An owner that died mid-write left the old file in place: the lock is still ours to take.
    DWORD r = mutex ? WaitForSingleObject(mutex, INFINITE) : WAIT_FAILED;
    m_owned = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
  }
  CFileMutexLock(const CFileMutexLock&) = delete;
  CFileMutexLock& operator=(const CFileMutexLock&) = delete;
  ~CFileMutexLock() {
    if (m_owned) ReleaseMutex(m_mutex);
  }
  bool Owned() const { return m_owned; }

 private:
  HANDLE m_mutex;
  bool m_owned = false;
};

bool WriteAll(HANDLE file, const char* data, size_t size) {
  while (size) {
    // Chunks of at most 1 MiB keep the cast to DWORD exact. 2.5 MiB goes out as 1, 1 and 0.5 MiB
    // when each write takes its whole chunk.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 20)), written = 0;
    // A write that succeeds with zero bytes counts as a failure, as the loop would otherwise never
    // end.
    if (!WriteFile(file, data, chunk, &written, nullptr) || written == 0) return false;
    data += written;
    size -= written;
  }
  return true;
}

}  // namespace

bool IsValidKeyPath(const wchar_t* path) {
  if (!IsValidName(path, QX_SET_MAX_PATH)) return false;
  size_t n = wcslen(path), start = 0;
  // Running to i == n lets the end of the text close the last segment as a backslash would. For
  // a\bc, segments close at i = 1 with length 1 and at i = 4 with length 2. A leading, trailing or
  // doubled backslash gives length 0 and is refused.
  for (size_t i = 0; i <= n; ++i) {
    if (i < n && path[i] != L'\\') continue;
    size_t length = i - start;
    if (length == 0 || length > QX_SET_MAX_SEGMENT) return false;
    // Only whole segments of one or two dots are refused; ".a" and "..." pass.
    if (path[start] == L'.' && (length == 1 || (length == 2 && path[start + 1] == L'.'))) return false;
    start = i + 1;
  }
  return true;
}

bool IsValidValueName(const wchar_t* name) { return IsValidName(name, QX_SET_MAX_VALUE_NAME); }

bool IsValidText(const wchar_t* text) {
  if (!text) return false;
  size_t n = wcsnlen(text, QX_SET_MAX_TEXT + 1);
  if (n > QX_SET_MAX_TEXT || HasUnpairedSurrogate(text, n)) return false;
  // These three control characters are the ones Escape and ReadQuoted have escapes for. Unlike a
  // name, a text may be empty.
  return std::none_of(text, text + n, [](wchar_t c) { return IsControl(c) && c != L'\t' && c != L'\r' && c != L'\n'; });
}

// Each character maps to exactly one, so the folded text keeps the length and offsets of the
// original. SubKeys relies on this when it cuts an original path by the length of a folded prefix.
std::wstring Fold(const std::wstring& text) {
  std::wstring folded = text;
  for (auto& c : folded) c = static_cast<wchar_t>(towupper(c));
  return folded;
}

// m_file is declared before m_fileMutex, so it is already set when the mutex name is made from it.
// The mutex is not taken here. If it cannot be created, reads still work and a change that needs a
// write answers VELRESULT_FAIL.
CStore::CStore(std::wstring file, bool mustExist)
    : m_file(std::move(file)), m_mustExist(mustExist), m_fileMutex(CreateMutexW(nullptr, FALSE, MutexName(m_file).c_str())) {}

CStore::~CStore() = default;

// RefreshLocked tests the flag before anything else, so a later call cannot load the tree again.
void CStore::End() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_ended = true;
  m_tree.clear();
}

bool CStore::Ended() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_ended;
}

VELRESULT CStore::Check() {
  std::lock_guard<std::mutex> guard(m_lock);
  return RefreshLocked();
}

// A missing file is a proper answer: true, with stamp.exists false. False means the attributes
// could not be read for another reason, which GetLastError still holds for the caller.
bool CStore::ReadStamp(Stamp& stamp) const {
  WIN32_FILE_ATTRIBUTE_DATA data;
  stamp = Stamp();
  if (!GetFileAttributesExW(m_file.c_str(), GetFileExInfoStandard, &data)) {
    DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
  }
  stamp.exists = true;
  stamp.written = data.ftLastWriteTime;
  stamp.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return true;
}

// The caller holds m_lock. While the stamp is unchanged the last state is returned again, so a
// corrupt file is not parsed on every call. A failure to reach or read the file returns at once
// and leaves tree and stamp alone, so the next call tries again.
VELRESULT CStore::RefreshLocked() {
  if (m_ended) return VELRESULT_FAIL;
  Stamp now;
  if (!ReadStamp(now)) return FromWin32(GetLastError());
  if (m_loaded && now == m_stamp) return m_state;
  // A missing file is cached too, either as a usable empty tree or as VELRESULT_NOTFOUND. The
  // second also stops changes, so a store that must exist is not created by writing to it.
  if (!now.exists) {
    m_tree.clear();
    m_stamp = now;
    m_loaded = true;
    m_state = m_mustExist ? VELRESULT_NOTFOUND : VELRESULT_OK;
    return m_state;
  }
  // Without FILE_SHARE_DELETE, a reader that has the file open would keep another process from
  // replacing it.
  suite::Handle file(CreateFileW(m_file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return FromWin32(GetLastError());
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file.Get(), &info)) return FromWin32(GetLastError());
  // The stamp to keep comes from the open handle, not from the path. If the file is replaced
  // between the first check and the open, time and size still belong to the bytes that are read.
  Stamp read;
  read.exists = true;
  read.written = info.ftLastWriteTime;
  read.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  Tree tree;
  bool parsed = false;
  if (read.size <= kMaxFileBytes) {
    std::string bytes(static_cast<size_t>(read.size), '\0');
    DWORD got = 0;
    if (!bytes.empty() && (!ReadFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr) ||
                           got != bytes.size()))
      return FromWin32(GetLastError());
    parsed = Parse(bytes, tree);
  }
  // A file that is not a store stays as it is: nothing is written over it until it is replaced.
  m_tree = parsed ? std::move(tree) : Tree();
  m_state = parsed ? static_cast<VELRESULT>(VELRESULT_OK) : QX_SET_E_STORE_CORRUPT;
  m_stamp = read;
  m_loaded = true;
  return m_state;
}

// The caller holds m_lock. The change works on a copy, so a refused change or a failed write
// leaves m_tree matching the file.
template <class Change>
VELRESULT CStore::WriteChangeLocked(Change change) {
  CFileMutexLock fileLock(m_fileMutex.Get());
  if (!fileLock.Owned()) return VELRESULT_FAIL;
  // The refresh must follow the mutex. Done earlier, it could miss a write by another process in
  // between, and this write would then undo that one.
  VELRESULT r = RefreshLocked();
  if (VelFailed(r)) return r;
  Tree copy = m_tree;
  r = change(copy);
  // Any code but VELRESULT_OK ends here with nothing written, so a change can return
  // VELRESULT_FALSE to say there was nothing to do.
  if (r != VELRESULT_OK) return r;
  r = WriteFileLocked(copy);
  if (VelFailed(r)) return r;
  m_tree = std::move(copy);
  // Taking the stamp of the new file while the mutex is held keeps the next call from parsing what
  // m_tree already holds. If it cannot be read, the next call loads the file again.
  if (!ReadStamp(m_stamp)) m_loaded = false;
  return VELRESULT_OK;
}

// The caller holds m_lock and the file mutex. Only the rename at the end touches the store file,
// so a failure before it leaves the old contents whole.
VELRESULT CStore::WriteFileLocked(const Tree& tree) {
  std::string bytes;
  if (!Serialize(tree, bytes)) return VELRESULT_FAIL;
  if (bytes.size() > kMaxFileBytes) return Logged(QX_SET_OP_WRITE_FILE, QX_SET_E_STORE_FULL, m_file);
  size_t slash = m_file.find_last_of(L'\\');
  std::wstring folder = slash == std::wstring::npos ? std::wstring() : m_file.substr(0, slash);
  if (!folder.empty() && GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES) {
    int e = SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
    if (e != ERROR_SUCCESS && e != ERROR_ALREADY_EXISTS && e != ERROR_FILE_EXISTS)
      return Logged(QX_SET_OP_WRITE_FILE, FromWin32(static_cast<DWORD>(e)), m_file);
  }
  // Writers hold the file's lock, so any temporary file left now is the remains of a writer that died.
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((m_file + L".*.tmp").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      DeleteFileW((folder + L"\\" + found.cFileName).c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  wchar_t suffix[64];
  // The first write of process 1234 uses the suffix .1234.1.tmp, which the search pattern above
  // also matches.
  swprintf(suffix, 64, L".%lu.%u.tmp", GetCurrentProcessId(), ++m_tempCounter);
  std::wstring temp = m_file + suffix;
  VELRESULT injected = InjectedFailure(QX_SET_OP_WRITE_FILE, m_file);
  uint32_t crashBytes = 0;
  bool crash = TakeWriteCrash(crashBytes);
  suite::Handle file(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return Logged(QX_SET_OP_WRITE_FILE, FromWin32(GetLastError()), m_file);
  size_t size = bytes.size();
  // A crash writes at most crashBytes and then ends the process; an injected failure writes half,
  // 50 of 100 bytes, and returns its code. Both stop before the rename and leave a partial
  // temporary file, which the next write removes.
  if (crash) size = std::min<size_t>(size, crashBytes);
  else if (injected) size /= 2;
  if (!WriteAll(file.Get(), bytes.data(), size)) {
    // The code is fetched first because closing the handle and deleting the file can change it.
    DWORD e = GetLastError();
    file.Reset();
    DeleteFileW(temp.c_str());
    return Logged(QX_SET_OP_WRITE_FILE, FromWin32(e), m_file);
  }
  if (crash) {
    FlushFileBuffers(file.Get());
    TerminateProcess(GetCurrentProcess(), 3);
  }
  if (injected) return Logged(QX_SET_OP_WRITE_FILE, injected, m_file);
  // The data must reach the disk before the rename, or a power loss could leave the store's name
  // on an incomplete file.
  if (!FlushFileBuffers(file.Get())) {
    DWORD e = GetLastError();
    file.Reset();
    DeleteFileW(temp.c_str());
    return Logged(QX_SET_OP_WRITE_FILE, FromWin32(e), m_file);
  }
  // The file was opened without sharing, so the rename would fail while this handle is open.
  file.Reset();
  if (!MoveFileExW(temp.c_str(), m_file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD e = GetLastError();
    DeleteFileW(temp.c_str());
    return Logged(QX_SET_OP_WRITE_FILE, FromWin32(e), m_file);
  }
  return Logged(QX_SET_OP_WRITE_FILE, VELRESULT_OK, m_file);
}

// Walks the path from its first segment down: A\B\C adds A, then A\B, then A\B\C. Keys already
// present keep their values and their spelling.
void CStore::EnsureKey(Tree& tree, const std::wstring& path) {
  for (size_t end = path.find(L'\\');; end = path.find(L'\\', end + 1)) {
    std::wstring prefix = end == std::wstring::npos ? path : path.substr(0, end);
    std::wstring folded = Fold(prefix);
    if (tree.find(folded) == tree.end()) tree[folded].path = prefix;
    if (end == std::wstring::npos) return;
  }
}

VELRESULT CStore::HasKey(const std::wstring& path) {
  std::lock_guard<std::mutex> guard(m_lock);
  VELRESULT r = RefreshLocked();
  if (VelFailed(r)) return r;
  return m_tree.count(Fold(path)) ? VELRESULT_OK : VELRESULT_ITEMNOTFOUND;
}

VELRESULT CStore::CreateKey(const std::wstring& path) {
  std::lock_guard<std::mutex> guard(m_lock);
  VELRESULT r = RefreshLocked();
  if (VelFailed(r)) return r;
  // An existing key is answered from the cache, without the mutex or a write.
  if (m_tree.count(Fold(path))) return VELRESULT_OK;
  r = WriteChangeLocked([&](Tree& tree) {
    if (tree.count(Fold(path))) return VELRESULT_FALSE;  // another process was first
    EnsureKey(tree, path);
    return VELRESULT_OK;
  });
  return r == VELRESULT_FALSE ? VELRESULT_OK : r;
}

VELRESULT CStore::DeleteKey(const std::wstring& path) {
  std::lock_guard<std::mutex> guard(m_lock);
  return WriteChangeLocked([&](Tree& tree) {
    std::wstring folded = Fold(path);
    auto it = tree.find(folded);
    if (it == tree.end()) return VELRESULT_ITEMNOTFOUND;
    it = tree.erase(it);
    std::wstring below = folded + L"\\";
    while (it != tree.end() && it->first.compare(0, below.size(), below) == 0) it = tree.erase(it);
    return VELRESULT_OK;
  });
}

// A missing key and a missing value give the same code, and out is written only on success.
VELRESULT CStore::ReadValue(const std::wstring& path, const std::wstring& name, Value& out) {
  std::lock_guard<std::mutex> guard(m_lock);
  VELRESULT r = RefreshLocked();
  if (VelFailed(r)) return r;
  auto key = m_tree.find(Fold(path));
  if (key == m_tree.end()) return VELRESULT_ITEMNOTFOUND;
  auto value = key->second.values.find(Fold(name));
  if (value == key->second.values.end()) return VELRESULT_ITEMNOTFOUND;
  out = value->second;
  return VELRESULT_OK;
}

VELRESULT CStore::SubKeys(const std::wstring& path, std::vector<std::wstring>& names) {
  std::lock_guard<std::mutex> guard(m_lock);
  VELRESULT r = RefreshLocked();
  if (VelFailed(r)) return r;
  std::wstring folded = Fold(path);
  if (!m_tree.count(folded)) return VELRESULT_ITEMNOTFOUND;
  names.clear();
  std::wstring below = folded + L"\\";
  for (auto it = m_tree.lower_bound(below); it != m_tree.end() && it->first.compare(0, below.size(), below) == 0;
       ++it) {
    if (it->first.find(L'\\', below.size()) == std::wstring::npos)
      names.push_back(it->second.path.substr(below.size()));
  }
  return VELRESULT_OK;
}

// All keys go through one change function, so other processes see the whole set or none of it. The
// value names arrive already folded and serve directly as map keys.
VELRESULT CStore::Save(const std::vector<KeyChanges>& keys) {
  std::lock_guard<std::mutex> guard(m_lock);
  return WriteChangeLocked([&](Tree& tree) {
    for (const KeyChanges& changes : keys) {
      EnsureKey(tree, changes.path);
      Key& key = tree[Fold(changes.path)];
      for (const auto& [name, value] : changes.values) {
        if (value)
          key.values[name] = *value;
        else
          key.values.erase(name);
      }
    }
    return VELRESULT_OK;
  });
}

// An empty file is an empty store, but one with only comments or blank lines fails for lack of the
// header. On failure the tree may be partly filled, and the caller discards it.
bool CStore::Parse(const std::string& bytes, Tree& tree) {
  if (bytes.empty()) return true;
  if (bytes.size() > INT_MAX) return false;
  int chars = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()),
                                  nullptr, 0);
  if (chars <= 0) return false;
  std::wstring text(static_cast<size_t>(chars), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), text.data(), chars);
  bool header = false;
  Key* current = nullptr;
  // Records the sections that were written out, apart from ancestors EnsureKey added. A repeated
  // section is an error, while a section for an ancestor that was only implied before is fine.
  std::set<std::wstring> listed;
  for (size_t pos = 0; pos <= text.size();) {
    size_t end = text.find(L'\n', pos);
    if (end == std::wstring::npos) end = text.size();
    std::wstring line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    if (line.empty() || line[0] == L';') continue;
    if (!header) {
      if (line != kHeader) return false;
      header = true;
      continue;
    }
    if (line[0] == L'[') {
      if (line.size() < 3 || line.back() != L']') return false;
      // Only the outer brackets are cut off, so a path may itself contain brackets: [a]b] names
      // the key a]b.
      std::wstring path = line.substr(1, line.size() - 2);
      if (!IsValidString(path, IsValidKeyPath)) return false;
      std::wstring folded = Fold(path);
      if (!listed.insert(folded).second) return false;
      EnsureKey(tree, path);
      current = &tree[folded];
      // An ancestor implied earlier took its spelling from its descendant's path; its own section
      // now decides.
      current->path = path;
      continue;
    }
    Value value;
    size_t at = 0;
    if (!current || !ReadQuoted(line, at, value.name) || !IsValidString(value.name, IsValidValueName)) return false;
    if (at >= line.size() || line[at] != L'=') return false;
    std::wstring data = line.substr(at + 1), rest;
    if (StartsWith(data, L"dword:", rest)) {
      value.type = kTypeDword;
      if (!ReadHex(rest, 8, value.number)) return false;
    } else if (StartsWith(data, L"qword:", rest)) {
      value.type = kTypeQword;
      if (!ReadHex(rest, 16, value.number)) return false;
    } else if (StartsWith(data, L"string:", rest)) {
      value.type = kTypeString;
      size_t quoted = 0;
      if (!ReadQuoted(rest, quoted, value.text) || quoted != rest.size() || !IsValidString(value.text, IsValidText))
        return false;
    } else {
      return false;
    }
    // Names that differ only in case collide here and make the file corrupt.
    if (!current->values.emplace(Fold(value.name), value).second) return false;
  }
  return header;
}

// Each key gets its own section, even without values, so empty keys survive a reload. Map order
// puts ancestors before their descendants.
bool CStore::Serialize(const Tree& tree, std::string& bytes) {
  std::wstring text = kHeader;
  text += L"\r\n";
  wchar_t number[32];
  for (const auto& [folded, key] : tree) {
    text += L"[" + key.path + L"]\r\n";
    for (const auto& [name, value] : key.values) {
      text += L"\"" + Escape(value.name) + L"\"=";
      switch (value.type) {
        case kTypeDword:
          // The zero padding matters, because ReadHex accepts exactly 8 digits here and 16 for a
          // qword: 255 becomes dword:000000ff.
          swprintf(number, 32, L"dword:%08x", static_cast<unsigned>(value.number));
          text += number;
          break;
        case kTypeQword:
          swprintf(number, 32, L"qword:%016llx", static_cast<unsigned long long>(value.number));
          text += number;
          break;
        case kTypeString:
          text += L"string:\"" + Escape(value.text) + L"\"";
          break;
      }
      text += L"\r\n";
    }
  }
  // One UTF-16 unit takes at most three bytes in UTF-8, so this bound keeps the byte count within
  // an int.
  if (text.size() > INT_MAX / 4) return false;
  int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  if (size <= 0) return false;
  bytes.assign(static_cast<size_t>(size), '\0');
  return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), bytes.data(),
                             size, nullptr, nullptr) == size;
}

}  // namespace qxset
