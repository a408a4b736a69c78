// The module's error-level traces while a capture lives, from every thread, with the trace GUID of the file that
// wrote each one. One capture at a time: it owns the process's test sink.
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

  std::vector<std::wstring> Errors() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_errors;
  }
  std::vector<GUID> Guids() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_guids;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_errors.clear();
    m_guids.clear();
  }

 private:
  static void Sink(const ostra::trace::Record& record, void* context) {
    if (record.level != ostra::trace::kLevelError) return;
    auto* self = static_cast<TraceCapture*>(context);
    std::lock_guard<std::mutex> guard(self->m_lock);
    self->m_errors.push_back(record.text);
    self->m_guids.push_back(*record.fileGuid);
  }

  std::mutex m_lock;
  std::vector<std::wstring> m_errors;
  std::vector<GUID> m_guids;
};

}  // namespace ostra::test
