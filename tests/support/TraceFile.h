// The error-level traces of an OstraTray.dll loaded while it lives: the module opens the file that
// OSTRA_TRACE_FILE names when it registers its trace provider, at load.
#pragma once
#include <windows.h>

#include <fstream>
#include <string>
#include <vector>

namespace ostra::test {

class TraceFile {
 public:
  TraceFile() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    m_path = std::wstring(temp) + L"ostra_trace_" + std::to_wstring(GetCurrentProcessId()) + L".log";
    DeleteFileW(m_path.c_str());
    SetEnvironmentVariableW(L"OSTRA_TRACE_FILE", m_path.c_str());
    SetEnvironmentVariableW(L"OSTRA_TRACE_LEVEL", L"2");
  }
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;
  ~TraceFile() {
    SetEnvironmentVariableW(L"OSTRA_TRACE_FILE", nullptr);
    SetEnvironmentVariableW(L"OSTRA_TRACE_LEVEL", nullptr);
    DeleteFileW(m_path.c_str());
  }

  // Every error line so far, as "{file GUID} file(line) text".
  std::vector<std::string> Errors() const {
    std::vector<std::string> lines;
    std::ifstream in(m_path.c_str(), std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("2 ", 0) == 0) lines.push_back(line.substr(2));
    }
    return lines;
  }

 private:
  std::wstring m_path;
};

}  // namespace ostra::test
