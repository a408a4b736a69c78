// The failure convention of the module, in one place.
//
// Catching: a function that can fail keeps a qx::CCaughtException record; its catch clauses fill the record and
// write one error-level trace, and the function answers its fixed failure code.
//
//   try { ... } CATCH_RETURN(E_OUTOFMEMORY)              // every kind; the usual interface boundary
//   try { ... } CATCH_RETURN_COMMON(E_OUTOFMEMORY)       // bad_alloc and CAtlException only; others go on
//   try { ... } CATCH_LOG()                              // every kind; for void operations and destructors
//
//   qx::CCaughtException caught;                         // when the function needs the record afterwards
//   try { ... } OSTRA_CATCH_ALL(caught)                  // (or OSTRA_CATCH_COMMON)
//   if (caught.IsSet()) return E_UNEXPECTED;
//
// Returning: one trace at the place of the failure, then the code goes up unchanged.
//
//   RETURN_IF_FAILED(hr);                                RETURN_IF_FAILED_MSG(hr, L"no key %ls", path);
//   RETURN_HR_IF(E_POINTER, !out);                       RETURN_HR_IF_MSG(E_FAIL, !ok, L"...", ...);
//   RETURN_HR_IF_NULL(E_OUTOFMEMORY, p);                 RETURN_LAST_ERROR_IF(!CreateEventW(...));
//   RETURN_IF_VEL_FAILED(code);                          // a component-model code, returned as it is
//   LOG_IF_FAILED(hr);  LOG_IF_FAILED_MSG(hr, ...);      // trace and go on; both answer hr
//
// Reporting: OSTRA_REPORT_ERROR(label, reportId, hr, {{L"key", path}}) files a qx::CErrorReport with the return
// address of the function that contains it and the further values 1, 0, 1, 1; OSTRA_REPORT_ERROR_VALUES(label,
// reportId, hr, {2, 0, 1, 1}, ...) names other values.
//
// Every file that uses these names its trace GUID first (OSTRA_TRACE_FILE): the traces carry it.
#pragma once
#include <atl/atlexcept.h>
#include <comdef.h>
#include <qxLib/qxComponent.h>
#include <qxLib/qxFailure.h>

#include <initializer_list>

namespace ostra::failure {

// The component model's codes and HRESULTs share their 32 bits; these carry a code across unchanged. Turning a
// model code into the HRESULT it means is MapResultToHResult's work, not this.
constexpr HRESULT AsHResult(VELRESULT code) { return static_cast<HRESULT>(code); }
constexpr VELRESULT AsVelResult(HRESULT hr) { return static_cast<VELRESULT>(hr); }

// One error-level trace of a filled record, under the given file's trace GUID.
void TraceCaught(const GUID& fileGuid, const qx::CCaughtException& caught) noexcept;

// Fills `rec` from the exception being handled and traces it once. Only inside a catch block.
[[gnu::noinline]] void FillFromCurrentException(qx::CCaughtException& rec, const GUID& fileGuid, const char* file,
                                                int line) noexcept;
// The same for the two kinds most functions catch; any other exception is thrown on.
[[gnu::noinline]] void FillFromCommonException(qx::CCaughtException& rec, const GUID& fileGuid, const char* file,
                                               int line);

// Trace `hr` once at error level and answer it.
[[gnu::noinline, gnu::cold]] HRESULT TraceFailure(const GUID& fileGuid, const char* file, int line, HRESULT hr,
                                                  const char* expression) noexcept;
[[gnu::noinline, gnu::cold]] HRESULT TraceFailureMsg(const GUID& fileGuid, const char* file, int line, HRESULT hr,
                                                     const wchar_t* format, ...) noexcept;
[[gnu::noinline, gnu::cold]] VELRESULT TraceVelFailure(const GUID& fileGuid, const char* file, int line,
                                                       VELRESULT code, const char* expression) noexcept;
// GetLastError as an HRESULT; E_FAIL when the call left no error.
HRESULT LastErrorAsHResult() noexcept;

inline HRESULT LogIfFailed(const GUID& fileGuid, const char* file, int line, HRESULT hr, const char* expression) {
  return FAILED(hr) ? TraceFailure(fileGuid, file, line, hr, expression) : hr;
}

// A named text of an error report.
struct ReportField {
  const wchar_t* name;
  const wchar_t* text;
};

// The four further values of a report, after its HRESULT.
struct ReportValues {
  unsigned v1, v2, v3, v4;
};
inline constexpr ReportValues kDefaultReportValues = {1, 0, 1, 1};

// Files a report at once. `returnAddress` is the return address of the function that reports (see
// OSTRA_REPORT_ERROR); a null label files none.
[[gnu::noinline]] void FileErrorReport(const void* returnAddress, const wchar_t* label, unsigned reportId, HRESULT hr,
                                       std::initializer_list<ReportField> fields = {}) noexcept;
[[gnu::noinline]] void FileErrorReport(const void* returnAddress, const wchar_t* label, unsigned reportId, HRESULT hr,
                                       ReportValues values, std::initializer_list<ReportField> fields = {}) noexcept;

}  // namespace ostra::failure

// --- catching ------------------------------------------------------------------------------------------------

#define OSTRA_CATCH_ALL(rec) \
  catch (...) { ::ostra::failure::FillFromCurrentException(rec, g_traceFileGuid, __FILE__, __LINE__); }

#define OSTRA_CATCH_COMMON(rec) \
  catch (...) { ::ostra::failure::FillFromCommonException(rec, g_traceFileGuid, __FILE__, __LINE__); }

#define CATCH_RETURN(code)                                                                   \
  catch (...) {                                                                              \
    ::qx::CCaughtException caught_;                                                          \
    ::ostra::failure::FillFromCurrentException(caught_, g_traceFileGuid, __FILE__, __LINE__); \
    return (code);                                                                           \
  }

#define CATCH_RETURN_COMMON(code)                                                            \
  catch (...) {                                                                              \
    ::qx::CCaughtException caught_;                                                          \
    ::ostra::failure::FillFromCommonException(caught_, g_traceFileGuid, __FILE__, __LINE__); \
    return (code);                                                                           \
  }

#define CATCH_LOG()                                                                          \
  catch (...) {                                                                              \
    ::qx::CCaughtException caught_;                                                          \
    ::ostra::failure::FillFromCurrentException(caught_, g_traceFileGuid, __FILE__, __LINE__); \
  }

// --- returning -----------------------------------------------------------------------------------------------

#define RETURN_IF_FAILED(expr)                                                                   \
  do {                                                                                           \
    const HRESULT hrFailed_ = (expr);                                                            \
    if (FAILED(hrFailed_))                                                                       \
      return ::ostra::failure::TraceFailure(g_traceFileGuid, __FILE__, __LINE__, hrFailed_, #expr); \
  } while (0)

#define RETURN_IF_FAILED_MSG(expr, format, ...)                                                       \
  do {                                                                                                \
    const HRESULT hrFailed_ = (expr);                                                                 \
    if (FAILED(hrFailed_))                                                                            \
      return ::ostra::failure::TraceFailureMsg(g_traceFileGuid, __FILE__, __LINE__, hrFailed_,        \
                                               format __VA_OPT__(, ) __VA_ARGS__);                    \
  } while (0)

#define RETURN_HR_IF(hr, condition)                                                              \
  do {                                                                                           \
    if (condition) return ::ostra::failure::TraceFailure(g_traceFileGuid, __FILE__, __LINE__, (hr), #condition); \
  } while (0)

#define RETURN_HR_IF_MSG(hr, condition, format, ...)                                                     \
  do {                                                                                                   \
    if (condition)                                                                                       \
      return ::ostra::failure::TraceFailureMsg(g_traceFileGuid, __FILE__, __LINE__, (hr),               \
                                               format __VA_OPT__(, ) __VA_ARGS__);                       \
  } while (0)

#define RETURN_HR_IF_NULL(hr, pointer) RETURN_HR_IF(hr, (pointer) == nullptr)

#define RETURN_LAST_ERROR_IF(condition)                                                            \
  do {                                                                                             \
    if (condition)                                                                                 \
      return ::ostra::failure::TraceFailure(g_traceFileGuid, __FILE__, __LINE__,                   \
                                            ::ostra::failure::LastErrorAsHResult(), #condition);   \
  } while (0)

#define RETURN_IF_VEL_FAILED(expr)                                                                   \
  do {                                                                                               \
    const VELRESULT codeFailed_ = (expr);                                                            \
    if (VelFailed(codeFailed_))                                                                      \
      return ::ostra::failure::TraceVelFailure(g_traceFileGuid, __FILE__, __LINE__, codeFailed_, #expr); \
  } while (0)

#define LOG_IF_FAILED(expr) ::ostra::failure::LogIfFailed(g_traceFileGuid, __FILE__, __LINE__, (expr), #expr)

#define LOG_IF_FAILED_MSG(expr, format, ...)                                                              \
  [&](HRESULT hrLogged_) {                                                                                \
    return FAILED(hrLogged_) ? ::ostra::failure::TraceFailureMsg(g_traceFileGuid, __FILE__, __LINE__,      \
                                                                 hrLogged_, format __VA_OPT__(, ) __VA_ARGS__) \
                             : hrLogged_;                                                                 \
  }(expr)

// --- reporting -----------------------------------------------------------------------------------------------

// The address is taken here, in the reporting function itself: a helper that took it could be inlined into
// another caller and record that caller's return instead.
#define OSTRA_REPORT_ERROR(label, reportId, hr, ...) \
  ::ostra::failure::FileErrorReport(__builtin_return_address(0), (label), (reportId), (hr) __VA_OPT__(, ) __VA_ARGS__)
#define OSTRA_REPORT_ERROR_VALUES(label, reportId, hr, values, ...)                                              \
  ::ostra::failure::FileErrorReport(__builtin_return_address(0), (label), (reportId), (hr),                      \
                                    ::ostra::failure::ReportValues values __VA_OPT__(, ) __VA_ARGS__)
