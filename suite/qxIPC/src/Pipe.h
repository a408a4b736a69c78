// Pipe plumbing of the IPC library: whole-message overlapped I/O with an abort event and a time-out, the pipe's
// security, and the library's own threads.
#pragma once
#include <functional>
#include <string>

#include <suite/Handle.h>
#include "Wire.h"

namespace qxipc {

using suite::Handle;

// A point in time after which waits give up; INFINITE never comes.
class Deadline {
 public:
  explicit Deadline(DWORD milliseconds);
  DWORD Remaining() const;

 private:
  ULONGLONG m_end;
  bool m_infinite;
};

// One overlapped message pipe end with its own completion event.
class PipeIo {
 public:
  explicit PipeIo(HANDLE pipe);
  bool Usable() const { return m_event && m_pipe; }
  HANDLE Pipe() const { return m_pipe; }
  // A whole message. S_OK; HRESULT_FROM_WIN32(ERROR_BROKEN_PIPE) when the other end left; E_ABORT when `abort` is
  // signalled; HRESULT_FROM_WIN32(ERROR_TIMEOUT). A message above QXIPC_MAX_FRAME is read to its end and
  // dropped, with `tooLarge` set and S_OK.
  HRESULT ReadMessage(HANDLE abort, const Deadline& deadline, Bytes& message, bool& tooLarge);
  HRESULT WriteMessage(HANDLE abort, const Deadline& deadline, const Bytes& message);

 private:
  HRESULT Complete(BOOL started, OVERLAPPED& ov, HANDLE abort, const Deadline& deadline, DWORD& bytes);

  HANDLE m_pipe;
  Handle m_event;
};

// A security descriptor whose DACL admits the current user alone.
class PipeSecurity {
 public:
  PipeSecurity() = default;
  PipeSecurity(const PipeSecurity&) = delete;
  PipeSecurity& operator=(const PipeSecurity&) = delete;
  ~PipeSecurity();
  HRESULT Build();
  SECURITY_ATTRIBUTES* Attributes() { return m_descriptor ? &m_attributes : nullptr; }

 private:
  PSECURITY_DESCRIPTOR m_descriptor = nullptr;
  SECURITY_ATTRIBUTES m_attributes = {};
};

// Starts a thread of the library. The thread keeps the library loaded until it has ended, so a caller may free
// the library as soon as its objects are gone. Null on failure.
Handle StartThread(std::function<void()> body, DWORD* threadId = nullptr);

// The pipe name of a channel; E_INVALIDARG or HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE) for a name that
// cannot be a channel.
HRESULT PipeNameOf(const wchar_t* channel, std::wstring& pipeName);

std::wstring GuidText(const _VELGUID& id);

}  // namespace qxipc
