// The operating system's version tests and the process's command-line arguments.
#pragma once
#include <qxLib/qxApi.h>

#include <utility>

namespace qx {

// How a version test compares the running Windows with the version it stands for.
enum : DWORD {
  kOsVersionExactly = 0,  // that version (major and minor)
  kOsVersionOrLater = 1,  // that version or a later one
  kOsVersionEarlier = 2,  // a version before it
};

// A: Windows 7 (6.1), the first with taskbar application ids. B: Windows 8.1 (6.3), the first with a DPI per
// monitor. C: Windows 10 (10.0). The version is the one the system reports, whatever the caller's manifest says.
// Another `test` answers false with ERROR_INVALID_PARAMETER.
inline bool IsOsVersionA(DWORD test) { return qxIsOsVersionA(test) != FALSE; }
inline bool IsOsVersionB(DWORD test) { return qxIsOsVersionB(test) != FALSE; }
inline bool IsOsVersionC(DWORD test) { return qxIsOsVersionC(test) != FALSE; }

// The arguments of a command line, split as the C runtime splits them for main: white space separates
// arguments, double quotes group, and backslashes are literal except before a double quote. The first argument is
// the program and never a switch. A switch is an argument "/name", "-name" or "--name", optionally followed by
// ":value" or "=value"; names compare without regard to case.
class CCommandLineArgs {
 public:
  CCommandLineArgs() = default;
  CCommandLineArgs(const CCommandLineArgs&) = delete;
  CCommandLineArgs& operator=(const CCommandLineArgs&) = delete;
  ~CCommandLineArgs() { qxCommandLineDestroy(m_args); }

  // The process's command line, or `commandLine` (the program first). False, with no arguments and the reason as
  // the last error, for a line longer than a process can be given (32767 characters) or when memory runs out.
  bool Parse(const wchar_t* commandLine = nullptr) {
    qxCommandLineDestroy(std::exchange(m_args, nullptr));
    m_args = qxCommandLineParse(commandLine);
    return m_args != nullptr;
  }
  // The program included; 0 before a successful Parse.
  DWORD GetCount() const { return qxCommandLineCount(m_args); }
  // Null past the end.
  const wchar_t* GetArgument(DWORD index) const { return qxCommandLineArgument(m_args, index); }
  bool HasSwitch(const wchar_t* name) const { return qxCommandLineSwitch(m_args, name) != nullptr; }
  // The switch's value, empty when it has none; null when the switch is not there. The first of its name counts.
  const wchar_t* GetSwitchValue(const wchar_t* name) const { return qxCommandLineSwitch(m_args, name); }

 private:
  void* m_args = nullptr;
};

}  // namespace qx
