// Software tracing in the manner of WPP: one provider per module, flag 1, levels 2 (error) to 5 (verbose),
// one message GUID per source file, and nothing formatted while tracing is off.
//
// Every source file that traces names its message GUID once, before its first trace:
//   OSTRA_TRACE_FILE(0x1234abcd, 0x1234, 0x1234, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0);
// and then writes TRACE_ERROR(L"format %ls", text), TRACE_WARNING, TRACE_INFO or TRACE_VERBOSE.
// Wide arguments take %ls: a bare %s is a narrow string in this runtime's wide formats.
//
// Event tracing records nothing under Wine, so records also go to a sink: a callback set in-process, or a
// file named by OSTRA_TRACE_FILE (level from OSTRA_TRACE_LEVEL, default 5) read when the provider registers.
#pragma once
#include <windows.h>

#include <cstdarg>

namespace ostra::trace {

enum Level : unsigned { kLevelNone = 0, kLevelError = 2, kLevelWarning = 3, kLevelInformation = 4, kLevelVerbose = 5 };
constexpr unsigned kFlagGeneral = 1;

struct Record {
  const GUID* fileGuid;
  unsigned level;
  unsigned flags;
  const char* file;
  int line;
  const wchar_t* text;
};
using Sink = void (*)(const Record& record, void* context);

// Level and flags enabled now; read without a lock on every trace.
extern volatile LONG g_level;
extern volatile LONG g_flags;

inline bool IsEnabled(unsigned level, unsigned flags = kFlagGeneral) {
  return level <= static_cast<unsigned>(g_level) && (static_cast<unsigned>(g_flags) & flags) != 0;
}

// Registers the module's provider with event tracing and opens the file sink when asked for.
void Register(const GUID& providerGuid);
// Unregisters the provider, closes the sinks and turns tracing off.
void Unregister();
bool IsRegistered();

// In-process sink for tests; null removes it. Setting one enables the given level.
void SetSink(Sink sink, void* context, unsigned level = kLevelVerbose);

void Write(const GUID& fileGuid, unsigned level, unsigned flags, const char* file, int line, const wchar_t* format,
           ...);
void WriteV(const GUID& fileGuid, unsigned level, unsigned flags, const char* file, int line, const wchar_t* format,
            va_list args);

}  // namespace ostra::trace

#define OSTRA_TRACE_FILE(l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  namespace {                                                       \
  const GUID g_traceFileGuid = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}; \
  }

#define OSTRA_TRACE(level, format, ...)                                                                  \
  do {                                                                                                   \
    if (::ostra::trace::IsEnabled(level))                                                                \
      ::ostra::trace::Write(g_traceFileGuid, level, ::ostra::trace::kFlagGeneral, __FILE__, __LINE__,    \
                            format __VA_OPT__(, ) __VA_ARGS__);                                          \
  } while (0)

#define TRACE_ERROR(format, ...) OSTRA_TRACE(::ostra::trace::kLevelError, format __VA_OPT__(, ) __VA_ARGS__)
#define TRACE_WARNING(format, ...) OSTRA_TRACE(::ostra::trace::kLevelWarning, format __VA_OPT__(, ) __VA_ARGS__)
#define TRACE_INFO(format, ...) OSTRA_TRACE(::ostra::trace::kLevelInformation, format __VA_OPT__(, ) __VA_ARGS__)
#define TRACE_VERBOSE(format, ...) OSTRA_TRACE(::ostra::trace::kLevelVerbose, format __VA_OPT__(, ) __VA_ARGS__)
