/*
 * Turns the exception in flight into a record of kind, type name and text, and writes failures to
 * the trace. FillFromCurrentException rethrows the exception to learn its type, fills the record
 * and traces it; FillFromCommonException does so for two types and lets the others through. Both
 * need an exception that is being handled. The functions that trace a failure code return it
 * unchanged, so they can stand in a return statement. FileErrorReport builds a separate report
 * with optional named texts.
 */
#include "Failure.h"

#include <trace/OstraTrace.h>

#include <cstdarg>
#include <cwchar>
#include <exception>
#include <new>
#include <typeinfo>

namespace ostra::failure {

namespace {

// The text is the code in hex, so E_FAIL becomes 0x80004005: ten characters and the terminator.
void FillHr(qx::CCaughtException& rec, unsigned kind, const char* type, HRESULT hr, const char* file, int line) {
  wchar_t text[16];
  swprintf(text, 16, L"0x%08X", static_cast<unsigned>(hr));
  rec.Set(kind, type, text, file, line);
}

// Widening to long long keeps sign and value for the integer types used here: a thrown char 'A'
// gives 65, an int -1 gives -1, and an unsigned 4294967295 stays positive.
template <class T>
void FillNumber(qx::CCaughtException& rec, unsigned kind, const char* type, T value, const char* file, int line) {
  wchar_t text[32];
  swprintf(text, 32, L"%lld", static_cast<long long>(value));
  rec.Set(kind, type, text, file, line);
}

// A thrown text pointer may be null; the record then gets an empty text of the same character
// type.
template <class Char>
void FillText(qx::CCaughtException& rec, unsigned kind, const char* type, const Char* what, const char* file,
              int line) {
  static constexpr Char kEmpty[1] = {};
  rec.Set(kind, type, what ? what : kEmpty, file, line);
}

// Every kind the convention knows, most derived first. Rethrows the exception in flight to learn its type.
void Classify(qx::CCaughtException& rec, const char* file, int line) {
  try {
    // With no exception being handled, this would end the process through std::terminate.
    throw;
  } catch (const std::bad_alloc& e) {
    FillText(rec, qx::kCaughtBadAlloc, "std::bad_alloc", e.what(), file, line);
  } catch (const ATL::CAtlException& e) {
    FillHr(rec, qx::kCaughtAtlException, "ATL::CAtlException", e.m_hr, file, line);
  } catch (const std::bad_cast& e) {
    FillText(rec, qx::kCaughtBadCast, "std::bad_cast", e.what(), file, line);
  } catch (const std::bad_typeid& e) {
    FillText(rec, qx::kCaughtBadTypeid, "std::bad_typeid", e.what(), file, line);
  } catch (const std::bad_exception& e) {
    FillText(rec, qx::kCaughtBadException, "std::bad_exception", e.what(), file, line);
  } catch (const std::exception& e) {
    // Must follow the standard types above, which derive from it and would otherwise all be
    // recorded as this kind. A std::runtime_error ends up here.
    FillText(rec, qx::kCaughtStdException, "std::exception", e.what(), file, line);
  } catch (const _com_error& e) {
    FillHr(rec, qx::kCaughtComError, "_com_error", e.Error(), file, line);
  } catch (char v) {
    // Handlers do not apply integer promotions or conversions, so each integer type needs its own.
    // A thrown bool or double matches none of them and is recorded as unknown.
    FillNumber(rec, qx::kCaughtChar, "char", v, file, line);
  } catch (unsigned char v) {
    FillNumber(rec, qx::kCaughtUnsignedChar, "unsigned char", v, file, line);
  } catch (short v) {
    FillNumber(rec, qx::kCaughtShort, "short", v, file, line);
  } catch (unsigned short v) {
    FillNumber(rec, qx::kCaughtUnsignedShort, "unsigned short", v, file, line);
  } catch (int v) {
    FillNumber(rec, qx::kCaughtInt, "int", v, file, line);
  } catch (unsigned int v) {
    FillNumber(rec, qx::kCaughtUnsignedInt, "unsigned int", v, file, line);
  } catch (long v) {
    FillNumber(rec, qx::kCaughtLong, "long", v, file, line);
  } catch (unsigned long v) {
    FillNumber(rec, qx::kCaughtUnsignedLong, "unsigned long", v, file, line);
  } catch (const char* v) {
    FillText(rec, qx::kCaughtNarrowText, "LPCSTR", v, file, line);
  } catch (const wchar_t* v) {
    FillText(rec, qx::kCaughtWideText, "LPCWSTR", v, file, line);
  } catch (...) {
    FillText(rec, qx::kCaughtUnknown, "...", "Unknown", file, line);
  }
}

}  // namespace

void TraceCaught(const GUID& fileGuid, const qx::CCaughtException& caught) noexcept {
  if (!trace::IsEnabled(trace::kLevelError)) return;
  trace::Write(fileGuid, trace::kLevelError, trace::kFlagGeneral, caught.GetFile(), caught.GetLine(),
               L"caught exception: %ls (%ls)", caught.GetDescription(), caught.GetSummary());
}

void FillFromCurrentException(qx::CCaughtException& rec, const GUID& fileGuid, const char* file, int line) noexcept {
  // Filling copies into fixed buffers and cannot throw; only a failure to rethrow could, and there is one in flight.
  Classify(rec, file, line);
  // Traced after filling, because the file, line and texts are read back from the record.
  TraceCaught(fileGuid, rec);
}

// Not noexcept: an exception of another type leaves this function with the record untouched, for
// an outer handler to deal with.
void FillFromCommonException(qx::CCaughtException& rec, const GUID& fileGuid, const char* file, int line) {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    // The exception is still the current one inside this handler, so the inner call can rethrow it
    // once more.
    FillFromCurrentException(rec, fileGuid, file, line);
  } catch (const ATL::CAtlException&) {
    FillFromCurrentException(rec, fileGuid, file, line);
  }
}

HRESULT TraceFailure(const GUID& fileGuid, const char* file, int line, HRESULT hr, const char* expression) noexcept {
  if (trace::IsEnabled(trace::kLevelError))
    trace::Write(fileGuid, trace::kLevelError, trace::kFlagGeneral, file, line, L"failed 0x%08lX: %hs",
                 static_cast<unsigned long>(hr), expression ? expression : "");
  return hr;
}

HRESULT TraceFailureMsg(const GUID& fileGuid, const char* file, int line, HRESULT hr, const wchar_t* format,
                        ...) noexcept {
  if (trace::IsEnabled(trace::kLevelError)) {
    // Formatted only when the level is enabled, so a disabled trace costs no formatting.
    wchar_t text[900];
    va_list args;
    va_start(args, format);
    int n = vswprintf(text, 900, format, args);
    va_end(args);
    // A negative count means that the text did not fit or could not be formatted; the zero in the
    // last element makes sure the buffer ends.
    if (n < 0) text[899] = 0;
    trace::Write(fileGuid, trace::kLevelError, trace::kFlagGeneral, file, line, L"%ls (0x%08lX)", text,
                 static_cast<unsigned long>(hr));
  }
  return hr;
}

// The code is converted to an HRESULT for the trace line only; the caller gets its own code back.
VELRESULT TraceVelFailure(const GUID& fileGuid, const char* file, int line, VELRESULT code,
                          const char* expression) noexcept {
  TraceFailure(fileGuid, file, line, AsHResult(code), expression);
  return code;
}

// Call it directly after the failing function, before another call changes the last error. Error 5
// becomes 0x80070005; error 0 would convert to S_OK and hide the failure, so it becomes E_FAIL.
HRESULT LastErrorAsHResult() noexcept {
  DWORD error = GetLastError();
  return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

void FileErrorReport(const void* returnAddress, const wchar_t* label, unsigned reportId, HRESULT hr,
                     std::initializer_list<ReportField> fields) noexcept {
  FileErrorReport(returnAddress, label, reportId, hr, kDefaultReportValues, fields);
}

void FileErrorReport(const void* returnAddress, const wchar_t* label, unsigned reportId, HRESULT hr,
                     ReportValues values, std::initializer_list<ReportField> fields) noexcept {
  qx::CErrorReport report;
  // If the report cannot be created it is dropped, and the caller is not told.
  if (!report.Create(label, returnAddress, reportId, hr, values.v1, values.v2, values.v3, values.v4)) return;
  // Fields lacking a name or a text are skipped, so callers may pass optional values as null.
  for (const ReportField& field : fields)
    if (field.name && field.text) report.AddProperty(field.name, field.text);
}

}  // namespace ostra::failure
