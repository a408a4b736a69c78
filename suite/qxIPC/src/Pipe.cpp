// Pipe plumbing of the IPC library.
#include "Pipe.h"

#include <sddl.h>

#include <algorithm>
#include <cwchar>
#include <memory>

#include <suite/LibraryThread.h>

#include "State.h"

namespace qxipc {
namespace {

constexpr DWORD kReadChunk = 64 * 1024;

bool IsDisconnect(HRESULT hr) {
  return hr == HRESULT_FROM_WIN32(ERROR_BROKEN_PIPE) || hr == HRESULT_FROM_WIN32(ERROR_NO_DATA) ||
         hr == HRESULT_FROM_WIN32(ERROR_PIPE_NOT_CONNECTED);
}

HRESULT Normalize(HRESULT hr) { return IsDisconnect(hr) ? HRESULT_FROM_WIN32(ERROR_BROKEN_PIPE) : hr; }

}  // namespace

Deadline::Deadline(DWORD milliseconds)
    : m_end(GetTickCount64() + milliseconds), m_infinite(milliseconds == INFINITE) {}

DWORD Deadline::Remaining() const {
  if (m_infinite) return INFINITE;
  ULONGLONG now = GetTickCount64();
  if (now >= m_end) return 0;
  return static_cast<DWORD>(std::min<ULONGLONG>(m_end - now, INFINITE - 1));
}

PipeIo::PipeIo(HANDLE pipe) : m_pipe(pipe), m_event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

HRESULT PipeIo::Complete(BOOL started, OVERLAPPED& ov, HANDLE abort, const Deadline& deadline, DWORD& bytes) {
  bytes = 0;
  if (!started) {
    DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
      HANDLE waits[2] = {m_event.Get(), abort};
      DWORD wait = WaitForMultipleObjects(abort ? 2 : 1, waits, FALSE, deadline.Remaining());
      if (wait != WAIT_OBJECT_0) {
        DWORD waitError = GetLastError();
        CancelIoEx(m_pipe, &ov);
        // The OVERLAPPED lives on the caller's stack: the cancelled operation must be over before it goes.
        GetOverlappedResult(m_pipe, &ov, &bytes, TRUE);
        if (wait == WAIT_TIMEOUT) return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
        if (wait == WAIT_OBJECT_0 + 1) return E_ABORT;
        return HRESULT_FROM_WIN32(waitError);
      }
    } else if (error != ERROR_MORE_DATA) {
      return HRESULT_FROM_WIN32(error);
    }
  }
  if (GetOverlappedResult(m_pipe, &ov, &bytes, FALSE)) return S_OK;
  return HRESULT_FROM_WIN32(GetLastError());
}

HRESULT PipeIo::ReadMessage(HANDLE abort, const Deadline& deadline, Bytes& message, bool& tooLarge) {
  message.clear();
  tooLarge = false;
  Bytes discard;
  for (;;) {
    size_t at = message.size();
    uint8_t* target;
    DWORD room;
    if (tooLarge) {
      discard.resize(kReadChunk);
      target = discard.data();
      room = kReadChunk;
    } else {
      // One byte beyond the limit is enough to know that a message is too large.
      room = static_cast<DWORD>(std::min<size_t>(kReadChunk, QXIPC_MAX_FRAME + 1 - at));
      message.resize(at + room);
      target = message.data() + at;
    }
    OVERLAPPED ov = {};
    ov.hEvent = m_event.Get();
    BOOL started = ReadFile(m_pipe, target, room, nullptr, &ov);
    DWORD got = 0;
    HRESULT hr = Complete(started, ov, abort, deadline, got);
    if (!tooLarge) {
      message.resize(at + got);
      if (message.size() > QXIPC_MAX_FRAME) {
        tooLarge = true;
        Bytes().swap(message);
      }
    }
    if (hr == S_OK) return S_OK;
    if (hr != HRESULT_FROM_WIN32(ERROR_MORE_DATA)) {
      message.clear();
      return Normalize(hr);
    }
  }
}

HRESULT PipeIo::WriteMessage(HANDLE abort, const Deadline& deadline, const Bytes& message) {
  OVERLAPPED ov = {};
  ov.hEvent = m_event.Get();
  BOOL started = WriteFile(m_pipe, message.data(), static_cast<DWORD>(message.size()), nullptr, &ov);
  DWORD written = 0;
  HRESULT hr = Normalize(Complete(started, ov, abort, deadline, written));
  if (SUCCEEDED(hr) && written != message.size()) hr = HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
  return hr;
}

PipeSecurity::~PipeSecurity() {
  if (m_descriptor) LocalFree(m_descriptor);
}

HRESULT PipeSecurity::Build() {
  if (m_descriptor) return S_OK;
  Handle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Out())) return HRESULT_FROM_WIN32(GetLastError());
  DWORD size = 0;
  GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return HRESULT_FROM_WIN32(GetLastError());
  auto buffer = std::make_unique<uint8_t[]>(size);
  if (!GetTokenInformation(token.Get(), TokenUser, buffer.get(), size, &size)) return HRESULT_FROM_WIN32(GetLastError());
  wchar_t* sid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &sid))
    return HRESULT_FROM_WIN32(GetLastError());
  // Protected: nothing is inherited, and only the user who serves may open, read, write or add instances.
  std::wstring sddl = std::wstring(L"D:P(A;;GA;;;") + sid + L")";
  LocalFree(sid);
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &m_descriptor, nullptr))
    return HRESULT_FROM_WIN32(GetLastError());
  m_attributes.nLength = sizeof m_attributes;
  m_attributes.lpSecurityDescriptor = m_descriptor;
  m_attributes.bInheritHandle = FALSE;
  return S_OK;
}

Handle StartThread(std::function<void()> body, DWORD* threadId) {
  ++Stats().threads;
  Handle thread = suite::StartLibraryThread(
      [body = std::move(body)]() mutable {
        // Counted off once the body and what it holds are gone, whether or not it threw.
        struct Counted {
          ~Counted() { --Stats().threads; }
        } counted;
        std::function<void()> run = std::move(body);
        run();
      },
      threadId);
  if (!thread) --Stats().threads;
  return thread;
}

HRESULT PipeNameOf(const wchar_t* channel, std::wstring& pipeName) {
  if (!channel || !*channel) return E_INVALIDARG;
  size_t length = wcsnlen(channel, QXIPC_MAX_CHANNEL + 1);
  if (length > QXIPC_MAX_CHANNEL) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  for (size_t i = 0; i < length; ++i) {
    if (channel[i] == L'\\' || channel[i] < 0x20) return E_INVALIDARG;
  }
  pipeName = std::wstring(kPipePrefix) + channel;
  return S_OK;
}

std::wstring GuidText(const _VELGUID& id) {
  wchar_t text[40];
  swprintf(text, 40, L"{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned long>(id.Data1),
           id.Data2, id.Data3, id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5],
           id.Data4[6], id.Data4[7]);
  return text;
}

}  // namespace qxipc
