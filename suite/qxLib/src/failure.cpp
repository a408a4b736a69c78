/*
 * Turns a caught exception into fixed-size text fields, and collects error reports in a
 * process-wide call log. A report is one heap object passed around as an opaque pointer: create
 * fills it, any number of property calls append to it, and filing copies its record to the log and
 * frees it. A failed allocation gives a null report, which the later calls ignore, so callers need
 * no check of their own.
 */
#include "internal.h"

#include <suite/CallLog.h>
#include <suite/Exports.h>
#include <suite/Singleton.h>

#include <cstdio>
#include <cstring>
#include <new>

namespace {

struct Report {
  qx::ErrorReportRecord record;
};

suite::CCallLog<qx::ErrorReportRecord>& Reports() {
  return suite::LeakySingleton<suite::CCallLog<qx::ErrorReportRecord>>();
}

void CopyNarrow(char* dst, size_t size, const char* src) {
  if (!src) src = "";
  snprintf(dst, size, "%s", src);
}

// Points into the given string, so the result lives only as long as path; "C:\src\a.cpp" gives
// "a.cpp".
const char* BaseName(const char* path) {
  const char* name = path;
  for (const char* p = path; *p; ++p)
    if (*p == '\\' || *p == '/') name = p + 1;
  return name;
}

}  // namespace

extern "C" void qxCaughtExceptionSet(qx::CaughtExceptionData* d, unsigned kind, const char* typeName,
                                     const wchar_t* message, const char* file, int line) {
  if (!d) return;
  d->kind = kind;
  d->line = line;
  CopyNarrow(d->typeName, sizeof d->typeName, typeName);
  swprintf(d->message, sizeof d->message / sizeof(wchar_t), L"%ls", message ? message : L"");
  CopyNarrow(d->file, sizeof d->file, file);
  // Built from the fields just filled, so typeName, message and file must be copied before the two
  // composed texts.
  swprintf(d->description, sizeof d->description / sizeof(wchar_t), L"%hs: %ls", d->typeName, d->message);
  swprintf(d->summary, sizeof d->summary / sizeof(wchar_t), L"kind %u at %hs(%d)", kind, BaseName(d->file), line);
}

extern "C" void* qxErrorReportCreate(const wchar_t* label, const void* returnAddress, unsigned reportId, HRESULT hr,
                                     unsigned v1, unsigned v2, unsigned v3, unsigned v4) {
  auto* r = new (std::nothrow) Report();
  if (!r) return nullptr;
  swprintf(r->record.label, 128, L"%ls", label ? label : L"");
  r->record.returnAddress = returnAddress;
  r->record.reportId = reportId;
  r->record.hr = hr;
  r->record.values[0] = v1;
  r->record.values[1] = v2;
  r->record.values[2] = v3;
  r->record.values[3] = v4;
  r->record.threadId = GetCurrentThreadId();
  // Adding a property finds its place with wcslen, so the list must start out terminated.
  r->record.properties[0] = 0;
  return r;
}

extern "C" void qxErrorReportAddProperty(void* report, const wchar_t* name, const wchar_t* text) {
  auto* r = static_cast<Report*>(report);
  if (!r || !name) return;
  wchar_t* props = r->record.properties;
  size_t used = wcslen(props);
  // Room includes the terminator. Properties "a" = "1" and "b" = "2" are stored as "a=1", a
  // newline, then "b=2".
  size_t room = 1024 - used;
  if (room <= 1) return;
  swprintf(props + used, room, L"%ls%ls=%ls", used ? L"\n" : L"", name, text ? text : L"");
}

extern "C" void qxErrorReportFile(void* report) {
  auto* r = static_cast<Report*>(report);
  if (!r) return;
  try {
    Reports().Add(r->record);
  } catch (...) {
    // A report that cannot be kept is dropped, as a full report queue would drop it.
  }
  // The pointer is invalid from here on, whether or not the log kept the record.
  delete r;
}

SUITE_EXPORT_CALL_LOG(qxTestErrorReport, qx::ErrorReportRecord, Reports())
