// The traces written while a capture lives, through the trace layer's in-process sink. For executables that
// link the module's sources; a loaded OstraTray.dll traces to a file instead (TraceFile.h).
#pragma once
#include <trace/OstraTrace.h>

#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

namespace ostra::test {

class TraceCapture {
 public:
  TraceCapture() { ostra::trace::SetSink(&TraceCapture::Sink, this); }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;
  ~TraceCapture() { ostra::trace::SetSink(nullptr, nullptr); }

  std::vector<std::wstring> Errors() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_errors;
  }
  std::vector<GUID> Guids() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_guids;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_errors.clear();
    m_guids.clear();
  }

 private:
  // Any thread may trace.
  static void Sink(const ostra::trace::Record& r, void* self) {
    auto* capture = static_cast<TraceCapture*>(self);
    if (r.level != ostra::trace::kLevelError) return;
    std::lock_guard<std::mutex> guard(capture->m_lock);
    capture->m_errors.push_back(r.text);
    capture->m_guids.push_back(*r.fileGuid);
  }

  mutable std::mutex m_lock;
  std::vector<std::wstring> m_errors;
  std::vector<GUID> m_guids;
};

}  // namespace ostra::test

namespace ostra::test {

// Every trace line from `level` up while it lives, with the thread that wrote it and when: for tests that follow
// what the module does on its threads.
class TraceLines {
 public:
  struct Line {
    std::wstring text;
    unsigned level;
    DWORD thread;
    ULONGLONG tick;
  };
  explicit TraceLines(unsigned level = ostra::trace::kLevelInformation) {
    ostra::trace::SetSink(&TraceLines::Sink, this, level);
  }
  TraceLines(const TraceLines&) = delete;
  TraceLines& operator=(const TraceLines&) = delete;
  ~TraceLines() { ostra::trace::SetSink(nullptr, nullptr); }

  // The lines holding `text`.
  std::vector<Line> With(const std::wstring& text) const {
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<Line> found;
    for (const auto& line : m_lines)
      if (line.text.find(text) != std::wstring::npos) found.push_back(line);
    return found;
  }
  // The ticks of the lines holding `text` written at or after `tick`.
  std::vector<ULONGLONG> After(ULONGLONG tick, const std::wstring& text) const {
    std::vector<ULONGLONG> found;
    for (const auto& line : With(text))
      if (line.tick >= tick) found.push_back(line.tick);
    return found;
  }

 private:
  static void Sink(const ostra::trace::Record& record, void* self) {
    auto* lines = static_cast<TraceLines*>(self);
    std::lock_guard<std::mutex> guard(lines->m_lock);
    lines->m_lines.push_back({record.text, record.level, GetCurrentThreadId(), GetTickCount64()});
  }

  mutable std::mutex m_lock;
  std::vector<Line> m_lines;
};

}  // namespace ostra::test
