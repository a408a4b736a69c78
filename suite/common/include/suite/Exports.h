// The exports every stand-in has: GetFactory and GetObjectCount of a component library, and the Count, Get and
// Clear of each call log of its control surface.
#pragma once
#include <windows.h>

#include <qxLib/qxComponent.h>

#include "CallLog.h"
#include "VelObject.h"

#include <algorithm>
#include <atomic>
#include <new>

namespace suite {

// GetFactory's frame: an out-parameter, preset to null, and no exception out of the library. `serve` answers for
// the object ids the library knows.
template <class Serve>
VELRESULT AnswerGetFactory(const _VELGUID& objectId, IComponentFactory** out, Serve serve) noexcept {
  if (!out) return VELRESULT_INVALIDARG;
  *out = nullptr;
  return CatchAll<VELRESULT>(VELRESULT_OUTOFMEMORY, VELRESULT_FAIL, [&] { return serve(objectId, out); });
}

// What a log's Get hands out: the entry itself, or the record of an entry that also holds what the record cannot.
template <class Entry>
const auto& LogRecordOf(const Entry& entry) {
  if constexpr (requires { entry.record; })
    return entry.record;
  else
    return entry;
}

template <class Entry>
DWORD LogCount(const CCallLog<Entry>& log) noexcept {
  try {
    return static_cast<DWORD>(std::min<uint64_t>(log.Total(), MAXDWORD));
  } catch (...) {
    return 0;
  }
}

template <class Entry, class Record>
BOOL LogGet(const CCallLog<Entry>& log, DWORD index, Record* record) noexcept {
  if (!record) return FALSE;
  try {
    return log.Read(index, [&](const Entry& entry) { *record = LogRecordOf(entry); }) ? TRUE : FALSE;
  } catch (...) {
    return FALSE;
  }
}

template <class Entry>
void LogClear(CCallLog<Entry>& log) noexcept {
  try {
    log.Clear();
  } catch (...) {
  }
}

}  // namespace suite

// GetFactory and GetObjectCount; `serve(objectId, out)` makes the factory of a known id (suite::ServeFactory).
#define SUITE_EXPORT_COMPONENT_LIBRARY(live, serve)                                          \
  extern "C" VELRESULT GetFactory(const _VELGUID& objectId, IComponentFactory** out) {       \
    return suite::AnswerGetFactory(objectId, out, serve);                                    \
  }                                                                                          \
  extern "C" uint32_t GetObjectCount() { return (live).load(); }

// <prefix>Count, <prefix>Get and <prefix>Clear of the call log `log` (an expression). Count answers every call since
// the last clear; Get counts from there too and answers FALSE for an entry that the log no longer keeps.
#define SUITE_EXPORT_CALL_LOG(prefix, Record, log)                                                              \
  extern "C" DWORD prefix##Count(void) { return suite::LogCount(log); }                                         \
  extern "C" BOOL prefix##Get(DWORD index, Record* record) { return suite::LogGet(log, index, record); }        \
  extern "C" void prefix##Clear(void) { suite::LogClear(log); }
