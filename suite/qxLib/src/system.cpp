// The operating system's version tests and command-line arguments.
#include "internal.h"

#include <atomic>
#include <cwchar>
#include <new>
#include <string>
#include <vector>

namespace {

// 0.0 stands for a version that could not be read.
struct Version {
  DWORD major;
  DWORD minor;
};

// Set by the control surface: major in the high half, minor in the low half; 0 for none.
std::atomic<uint64_t> g_versionOverride{0};

// RtlGetVersion reports what the system is; GetVersionExW would report what the caller's manifest claims.
Version RunningVersion() {
  // Both halves sit in one atomic value, so a reader never mixes the major of one override with
  // the minor of another. 6.3 is stored as 0x0000000600000003.
  if (uint64_t forced = g_versionOverride.load())
    return {static_cast<DWORD>(forced >> 32), static_cast<DWORD>(forced & 0xFFFFFFFF)};
  using GetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  // ntdll.dll is mapped into every Windows process, so its handle can be asked for without loading
  // it.
  auto get = reinterpret_cast<GetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  OSVERSIONINFOW info = {};
  info.dwOSVersionInfoSize = sizeof info;
  // RtlGetVersion answers a status, where 0 is success. After a failure the 0.0 compares as
  // earlier than every wanted version.
  if (!get || get(&info) != 0) return {0, 0};
  return {info.dwMajorVersion, info.dwMinorVersion};
}

BOOL Compare(DWORD test, Version wanted) {
  Version running = RunningVersion();
  bool same = running.major == wanted.major && running.minor == wanted.minor;
  // The minor number counts only when the majors are equal: 10.0 is not earlier than 6.3 although
  // 0 is below 3.
  bool earlier = running.major < wanted.major || (running.major == wanted.major && running.minor < wanted.minor);
  switch (test) {
    case qx::kOsVersionExactly:
      return same;
    case qx::kOsVersionOrLater:
      return !earlier;
    case qx::kOsVersionEarlier:
      return earlier;
    default:
      // FALSE is also a normal answer, so the last error is what marks an unknown test.
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
}

// The longest command line CreateProcess passes on, terminator excluded.
constexpr size_t kLongestCommandLine = 32767;

struct Arguments {
  std::vector<std::wstring> items;
};

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

// The program: up to the first blank outside quotes, quotes dropped, backslashes as they are.
const wchar_t* ReadProgram(const wchar_t* p, std::wstring& out) {
  // The line "C:\My App\a.exe" /x, with its quotes, gives C:\My App\a.exe and stops at the blank
  // before /x. A quote that is never closed takes in the rest of the line.
  bool quoted = false;
  for (; *p && (quoted || !IsBlank(*p)); ++p) {
    if (*p == L'"') quoted = !quoted;
    else out += *p;
  }
  return p;
}

// One later argument: 2n backslashes before a quote give n and the quote groups, 2n+1 give n and a literal
// quote; inside quotes "" is a literal quote.
const wchar_t* ReadArgument(const wchar_t* p, std::wstring& out) {
  bool quoted = false;
  while (*p && (quoted || !IsBlank(*p))) {
    size_t backslashes = 0;
    while (*p == L'\\') {
      ++backslashes;
      ++p;
    }
    // Backslashes are special only in front of a quote; elsewhere all of them are kept. The
    // character after them is taken only if it does not end the argument, and the loop condition
    // then decides whether to go on.
    if (*p != L'"') {
      out.append(backslashes, L'\\');
      if (*p && (quoted || !IsBlank(*p))) out += *p++;
      continue;
    }
    // Three backslashes and a quote give one backslash and a literal quote. Four give two
    // backslashes, and the quote opens or closes a group.
    out.append(backslashes / 2, L'\\');
    if (backslashes % 2) {
      out += L'"';
    } else if (quoted && p[1] == L'"') {
      // One quote is skipped here and the other at the end of the loop, and the group stays open:
      // "a""b" gives a"b.
      out += L'"';
      ++p;
    } else {
      quoted = !quoted;
    }
    ++p;
  }
  return p;
}

// The program is always item 0, even when it is empty, so a parsed line has at least one item. A
// pair of quotes with nothing between them gives an empty argument instead of vanishing.
void Split(const wchar_t* line, std::vector<std::wstring>& items) {
  std::wstring program;
  const wchar_t* p = ReadProgram(line, program);
  items.push_back(std::move(program));
  for (;;) {
    while (IsBlank(*p)) ++p;
    if (!*p) return;
    std::wstring argument;
    p = ReadArgument(p, argument);
    items.push_back(std::move(argument));
  }
}

}  // namespace

extern "C" BOOL qxIsOsVersionA(DWORD test) { return Compare(test, {6, 1}); }
extern "C" BOOL qxIsOsVersionB(DWORD test) { return Compare(test, {6, 3}); }
extern "C" BOOL qxIsOsVersionC(DWORD test) { return Compare(test, {10, 0}); }

// Setting 0, 0 removes the override and brings the real version back.
extern "C" void qxTestSetOsVersion(DWORD major, DWORD minor) {
  g_versionOverride = (static_cast<uint64_t>(major) << 32) | minor;
}

extern "C" void* qxCommandLineParse(const wchar_t* commandLine) {
  const wchar_t* line = commandLine ? commandLine : GetCommandLineW();
  // The count stops one past the limit, so an overlong line is not read to its end: 32767
  // characters pass, 32768 are refused.
  if (!line || wcsnlen(line, kLongestCommandLine + 1) > kLongestCommandLine) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* args = new (std::nothrow) Arguments();
  if (!args) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // An exception must not cross the C interface. The partly filled list is freed, and the caller
  // sees null with an error code.
  try {
    Split(line, args->items);
  } catch (const std::bad_alloc&) {
    delete args;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return args;
}

// This also ends every pointer that qxCommandLineArgument and qxCommandLineSwitch answered from
// the list.
extern "C" void qxCommandLineDestroy(void* args) { delete static_cast<Arguments*>(args); }

extern "C" DWORD qxCommandLineCount(const void* args) {
  return args ? static_cast<DWORD>(static_cast<const Arguments*>(args)->items.size()) : 0;
}

extern "C" const wchar_t* qxCommandLineArgument(const void* args, DWORD index) {
  if (!args) return nullptr;
  const auto& items = static_cast<const Arguments*>(args)->items;
  return index < items.size() ? items[index].c_str() : nullptr;
}

// Answers a pointer to the switch's value inside the stored argument: an empty text when the
// switch has no value, null when it is absent. The first match wins.
extern "C" const wchar_t* qxCommandLineSwitch(const void* args, const wchar_t* name) {
  if (!args || !name || !*name) return nullptr;
  size_t length = wcslen(name);
  const auto& items = static_cast<const Arguments*>(args)->items;
  for (size_t i = 1; i < items.size(); ++i) {
    const wchar_t* item = items[i].c_str();
    // The double dash is tested first, since the single-dash case would leave the second dash in
    // front of the name.
    if (wcsncmp(item, L"--", 2) == 0) item += 2;
    else if (*item == L'/' || *item == L'-') item += 1;
    else continue;
    // This compares only the beginning, ignoring case; the character after it decides. For the
    // name log, /LOG:a.txt answers a.txt, while /logfile matches so far but goes on with f and is
    // passed over.
    if (_wcsnicmp(item, name, length) != 0) continue;
    wchar_t after = item[length];
    if (after == 0) return item + length;
    if (after == L':' || after == L'=') return item + length + 1;
  }
  return nullptr;
}
