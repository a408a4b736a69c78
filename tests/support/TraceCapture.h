// The error-level traces written while it lives, through the trace layer's in-process sink. For executables that
// link the module's sources; a loaded OstraTray.dll traces to a file instead (TraceFile.h).
#pragma once
#include <trace/OstraTrace.h>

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
