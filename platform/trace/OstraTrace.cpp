/*
 * Sends each trace record to up to three destinations: an event-tracing session, an in-process
 * callback and a file. One State holds them behind one lock. When a destination changes, Recompute
 * publishes the widest level and flags to g_level and g_flags, which callers test without the lock
 * before anything is formatted. WriteV then takes the lock and checks each destination's own
 * level. The session and the file need Register first; the callback does not.
 */
#include "OstraTrace.h"

#include <evntrace.h>
#include <cstdarg>
#include <cstdio>
#include <cwchar>

namespace ostra::trace {

volatile LONG g_level = kLevelNone;
volatile LONG g_flags = 0;

namespace {

struct State {
  CRITICAL_SECTION lock;
  TRACEHANDLE registration = 0;
  TRACEHANDLE logger = 0;  // set while an event-tracing session enables the provider
  unsigned loggerLevel = 0;
  unsigned loggerFlags = 0;
  Sink sink = nullptr;
  void* sinkContext = nullptr;
  unsigned sinkLevel = 0;
  HANDLE file = INVALID_HANDLE_VALUE;
  unsigned fileLevel = 0;
  GUID provider = {};
  TRACE_GUID_REGISTRATION guidRegistration = {};
  GUID traceClass = {};
};

State* NewState() {
  auto* s = new State();
  InitializeCriticalSection(&s->lock);
  return s;
}

// Never destroyed: tracing may run from static destructors and detach. Made when the image loads, ahead of other
// initialisers, rather than on first use: a function-local static's guard makes the threading runtime keep a
// thread handle and an event for the calling thread, which an image that is unloaded again leaks.
struct StateHolder {
  State* const state = NewState();
} g_state __attribute__((init_priority(101)));

State& S() { return *g_state.state; }

// Called with the lock held.
void Recompute(State& s) {
  // The published level is the highest among the destinations in use: with a session at 3 and a
  // file at 5 it is 5, and WriteV later keeps a level 4 record from the session.
  unsigned level = s.logger ? s.loggerLevel : 0;
  unsigned flags = s.logger ? s.loggerFlags : 0;
  if (s.sink && s.sinkLevel > level) level = s.sinkLevel;
  if (s.file != INVALID_HANDLE_VALUE && s.fileLevel > level) level = s.fileLevel;
  // The callback and the file have no flags of their own, so the general flag must be on for
  // IsEnabled to pass their records.
  if (s.sink || s.file != INVALID_HANDLE_VALUE) flags |= kFlagGeneral;
  InterlockedExchange(&g_flags, static_cast<LONG>(flags));
  InterlockedExchange(&g_level, static_cast<LONG>(level));
}

// Event tracing calls this when a session switches the provider on or off. It may come during
// RegisterTraceGuidsW on the registering thread, which already holds the lock; a critical section
// lets its owner enter again.
ULONG WINAPI ControlCallback(WMIDPREQUESTCODE code, PVOID, ULONG*, PVOID buffer) {
  State& s = S();
  EnterCriticalSection(&s.lock);
  if (code == WMI_ENABLE_EVENTS) {
    s.logger = GetTraceLoggerHandle(buffer);
    s.loggerLevel = GetTraceEnableLevel(s.logger);
    s.loggerFlags = GetTraceEnableFlags(s.logger);
    // Left at 0, the level would shut out the whole range from 2 to 5.
    if (s.loggerLevel == 0) s.loggerLevel = kLevelVerbose;
  } else if (code == WMI_DISABLE_EVENTS) {
    s.logger = 0;
  }
  Recompute(s);
  LeaveCriticalSection(&s.lock);
  return ERROR_SUCCESS;
}

void OpenFileSink(State& s) {
  wchar_t path[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"OSTRA_TRACE_FILE", path, MAX_PATH);
  // A result of MAX_PATH or more is the size needed, and the buffer then holds no usable path.
  if (n == 0 || n >= MAX_PATH) return;
  wchar_t levelText[8];
  unsigned level = kLevelVerbose;
  DWORD m = GetEnvironmentVariableW(L"OSTRA_TRACE_LEVEL", levelText, 8);
  // Text that is no number parses as 0 and opens no file; text of 8 or more characters is ignored
  // and leaves level 5.
  if (m > 0 && m < 8) level = static_cast<unsigned>(wcstoul(levelText, nullptr, 10));
  if (level < kLevelError) return;
  // With append access alone, each write lands at the file's current end, so processes sharing it
  // do not overwrite each other.
  HANDLE h = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  s.file = h;
  s.fileLevel = level;
}

const char* BaseName(const char* path) {
  const char* name = path;
  for (const char* p = path; *p; ++p)
    if (*p == '\\' || *p == '/') name = p + 1;
  return name;
}

}  // namespace

void Register(const GUID& providerGuid) {
  State& s = S();
  EnterCriticalSection(&s.lock);
  if (!s.registration) {
    s.provider = providerGuid;
    s.traceClass = providerGuid;
    s.guidRegistration.Guid = &s.traceClass;
    TRACEHANDLE handle = 0;
    if (RegisterTraceGuidsW(ControlCallback, nullptr, &s.provider, 1, &s.guidRegistration, nullptr, nullptr,
                            &handle) == ERROR_SUCCESS)
      s.registration = handle;
  }
  if (s.file == INVALID_HANDLE_VALUE) OpenFileSink(s);
  Recompute(s);
  LeaveCriticalSection(&s.lock);
}

void Unregister() {
  State& s = S();
  EnterCriticalSection(&s.lock);
  if (s.registration) UnregisterTraceGuids(s.registration);
  s.registration = 0;
  s.logger = 0;
  if (s.file != INVALID_HANDLE_VALUE) CloseHandle(s.file);
  s.file = INVALID_HANDLE_VALUE;
  s.sink = nullptr;
  s.sinkContext = nullptr;
  Recompute(s);
  LeaveCriticalSection(&s.lock);
}

bool IsRegistered() {
  State& s = S();
  EnterCriticalSection(&s.lock);
  bool registered = s.registration != 0;
  LeaveCriticalSection(&s.lock);
  return registered;
}

// Callbacks run under this same lock, so once this returns no other thread is still inside the
// previous sink.
void SetSink(Sink sink, void* context, unsigned level) {
  State& s = S();
  EnterCriticalSection(&s.lock);
  s.sink = sink;
  s.sinkContext = context;
  s.sinkLevel = sink ? level : 0;
  Recompute(s);
  LeaveCriticalSection(&s.lock);
}

void Write(const GUID& fileGuid, unsigned level, unsigned flags, const char* file, int line, const wchar_t* format,
           ...) {
  va_list args;
  va_start(args, format);
  WriteV(fileGuid, level, flags, file, line, format, args);
  va_end(args);
}

void WriteV(const GUID& fileGuid, unsigned level, unsigned flags, const char* file, int line, const wchar_t* format,
            va_list args) {
  wchar_t text[1024];
  int n = vswprintf(text, 1024, format, args);
  if (n < 0) {
    // Cut, or a format this runtime refuses: keep what fits rather than lose the record.
    text[1023] = 0;
    if (!text[0]) swprintf(text, 1024, L"(unformattable trace) %ls", format);
  }

  State& s = S();
  EnterCriticalSection(&s.lock);
  if (s.logger && level <= s.loggerLevel && (s.loggerFlags & flags)) {
    TraceMessage(s.logger, TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID | TRACE_MESSAGE_TIMESTAMP,
                 const_cast<GUID*>(&fileGuid), static_cast<USHORT>(line), text,
                 static_cast<size_t>((wcslen(text) + 1) * sizeof(wchar_t)), nullptr, static_cast<size_t>(0));
  }
  if (s.sink && level <= s.sinkLevel) {
    // The record points at this call's stack buffer, so a sink must copy the text to keep it.
    Record record{&fileGuid, level, flags, file, line, text};
    s.sink(record, s.sinkContext);
  }
  if (s.file != INVALID_HANDLE_VALUE && level <= s.fileLevel) {
    wchar_t lineText[1200];
    int m = swprintf(lineText, 1200,
                     L"%u {%08lX-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X} %hs(%d) %ls\r\n", level,
                     fileGuid.Data1, fileGuid.Data2, fileGuid.Data3, fileGuid.Data4[0], fileGuid.Data4[1],
                     fileGuid.Data4[2], fileGuid.Data4[3], fileGuid.Data4[4], fileGuid.Data4[5], fileGuid.Data4[6],
                     fileGuid.Data4[7], BaseName(file), line, text);
    if (m < 0) m = static_cast<int>(wcslen(lineText));
    // One UTF-16 unit takes at most 3 UTF-8 bytes, so 3600 bytes hold all 1200.
    char utf8[3600];
    int bytes = WideCharToMultiByte(CP_UTF8, 0, lineText, m, utf8, sizeof utf8, nullptr, nullptr);
    DWORD written = 0;
    if (bytes > 0) WriteFile(s.file, utf8, static_cast<DWORD>(bytes), &written, nullptr);
  }
  LeaveCriticalSection(&s.lock);
}

}  // namespace ostra::trace
