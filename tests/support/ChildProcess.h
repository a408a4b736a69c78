// Another process of a test: started with its output gathered (by a thread of its own, so that the pipe never fills),
// waited for, and ended if the test leaves before it does.
#pragma once
#include <windows.h>
// Reached by its path so that a test needs nothing more on its include path to use this one.
#include "../../suite/common/include/suite/Handle.h"

#include <mutex>
#include <string>
#include <thread>

namespace ostra::test {

class CChildProcess {
 public:
  // `commandLine` as CreateProcessW takes it; `folder` the current folder (null: the test's own).
  explicit CChildProcess(std::wstring commandLine, const wchar_t* folder = nullptr) {
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    if (!CreatePipe(&read, &write, &sa, 0)) return;
    m_read.Reset(read);
    suite::Handle writeEnd(write);
    SetHandleInformation(m_read.Get(), HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd.Get();
    startup.hStdError = writeEnd.Get();
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, folder,
                        &startup, &process))
      return;
    m_process.Reset(process.hProcess);
    suite::Handle thread(process.hThread);
    writeEnd.Reset();  // the child's copy is the only writer left, so the reads end with it
    m_reader = std::thread([this] {
      char buffer[512];
      DWORD n = 0;
      while (ReadFile(m_read.Get(), buffer, sizeof buffer, &n, nullptr) && n) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_output.append(buffer, n);
      }
    });
  }
  CChildProcess(const CChildProcess&) = delete;
  CChildProcess& operator=(const CChildProcess&) = delete;
  ~CChildProcess() {
    if (m_process && WaitForSingleObject(m_process.Get(), 0) == WAIT_TIMEOUT)
      TerminateProcess(m_process.Get(), 0xFFFFFFFF);
    if (m_reader.joinable()) m_reader.join();
  }

  bool Started() const { return static_cast<bool>(m_process); }
  std::string Output() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_output;
  }
  bool Shows(const std::string& text) { return Output().find(text) != std::string::npos; }
  // The exit code, or 0xFFFFFFFF when the process did not start or end in time (it is ended then).
  DWORD Wait(DWORD milliseconds = 60000) {
    DWORD code = 0xFFFFFFFF;
    if (!m_process) return code;
    if (WaitForSingleObject(m_process.Get(), milliseconds) == WAIT_OBJECT_0)
      GetExitCodeProcess(m_process.Get(), &code);
    else
      TerminateProcess(m_process.Get(), code);
    if (m_reader.joinable()) m_reader.join();
    return code;
  }

 private:
  suite::Handle m_read, m_process;
  std::thread m_reader;
  std::mutex m_lock;
  std::string m_output;
};

}  // namespace ostra::test
