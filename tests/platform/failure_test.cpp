/*
 * Checks how caught exceptions and failed result codes become records, answers and error traces,
 * and how error reports are filed. One table of exceptions drives both the test that fills a
 * caught-exception record and the test that turns an exception into a return code. The returning
 * macros leave the function they stand in with a value, which a void test body can't do, so small
 * helper functions hold them and the tests judge the answers. Traces are read through a sink in
 * the first test and through a capture object in the later ones. The report tests share one store
 * of filed reports, so they clear it before and after use.
 */
#include <TraceCapture.h>
#include <failure/Failure.h>
#include <trace/OstraTrace.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

// The return-helper and catch-return tests compare a trace's GUID with g_traceFileGuid, to show
// that a trace carries the identity of the file using the macro.
OSTRA_TRACE_FILE(0x3d0c6a15, 0x92e4, 0x4b71, 0x8f, 0x0a, 0x5e, 0x61, 0xc3, 0x27, 0x9b, 0x44)

namespace {

// One row of the table: `raise` throws, and `kind`, `type` and `message` are what the record must
// then hold. `what` only labels a failed check.
struct Thrown {
  const char* what;
  std::function<void()> raise;
  unsigned kind;
  const char* type;
  std::wstring message;
};

// Matches no named kind, so it can only end in the catch-all row, with type "..." and message
// "Unknown".
struct Opaque {};

// Numbers are expected as decimal text, so the char 'x' gives "120", while the two HRESULT
// carriers give hex such as "0x80070005". The standard exceptions with a row of their own also
// derive from std::exception, so they must be told apart before the general case. A runtime_error
// has no kind of its own and is expected as "std::exception" with its what() text.
std::vector<Thrown> Cases() {
  return {
      {"bad_alloc", [] { throw std::bad_alloc(); }, qx::kCaughtBadAlloc, "std::bad_alloc", L"std::bad_alloc"},
      {"CAtlException", [] { ATL::AtlThrow(E_ACCESSDENIED); }, qx::kCaughtAtlException, "ATL::CAtlException",
       L"0x80070005"},
      {"bad_cast", [] { throw std::bad_cast(); }, qx::kCaughtBadCast, "std::bad_cast", L"std::bad_cast"},
      {"bad_typeid", [] { throw std::bad_typeid(); }, qx::kCaughtBadTypeid, "std::bad_typeid", L"std::bad_typeid"},
      {"bad_exception", [] { throw std::bad_exception(); }, qx::kCaughtBadException, "std::bad_exception",
       L"std::bad_exception"},
      {"runtime_error", [] { throw std::runtime_error("broken pipe"); }, qx::kCaughtStdException, "std::exception",
       L"broken pipe"},
      {"_com_error", [] { throw _com_error(E_NOINTERFACE); }, qx::kCaughtComError, "_com_error", L"0x80004002"},
      {"char", [] { throw 'x'; }, qx::kCaughtChar, "char", L"120"},
      {"unsigned char", [] { throw static_cast<unsigned char>(200); }, qx::kCaughtUnsignedChar, "unsigned char",
       L"200"},
      {"short", [] { throw static_cast<short>(-3); }, qx::kCaughtShort, "short", L"-3"},
      {"unsigned short", [] { throw static_cast<unsigned short>(65535); }, qx::kCaughtUnsignedShort,
       "unsigned short", L"65535"},
      {"int", [] { throw -17; }, qx::kCaughtInt, "int", L"-17"},
      {"unsigned int", [] { throw 4000000000u; }, qx::kCaughtUnsignedInt, "unsigned int", L"4000000000"},
      {"long", [] { throw -5L; }, qx::kCaughtLong, "long", L"-5"},
      {"unsigned long", [] { throw 7UL; }, qx::kCaughtUnsignedLong, "unsigned long", L"7"},
      {"LPCSTR", [] { throw "narrow text"; }, qx::kCaughtNarrowText, "LPCSTR", L"narrow text"},
      {"LPCWSTR", [] { throw L"wide text"; }, qx::kCaughtWideText, "LPCWSTR", L"wide text"},
      {"anything else", [] { throw Opaque(); }, qx::kCaughtUnknown, "...", L"Unknown"},
  };
}

std::vector<std::wstring> g_traces;
// Keeps error-level records only, so traces of other levels can't upset the count of one per
// exception.
void Sink(const ostra::trace::Record& r, void*) {
  if (r.level == ostra::trace::kLevelError) g_traces.push_back(r.text);
}

TEST(FailureConvention, EveryCaughtKindFillsTheRecordAndTracesItOnce) {
  ostra::trace::SetSink(Sink, nullptr);
  for (const auto& c : Cases()) {
    g_traces.clear();
    qx::CCaughtException caught;
    EXPECT_FALSE(caught.IsSet());
    int line = 0;
    try {
      // Holds the line of the raise() call just below. The record must give a greater line, which
      // shows that it names the catch clause and not the throw.
      line = __LINE__ + 1;
      c.raise();
    }
    OSTRA_CATCH_ALL(caught)
    ASSERT_TRUE(caught.IsSet()) << c.what;
    EXPECT_EQ(caught.GetKind(), c.kind) << c.what;
    EXPECT_STREQ(caught.GetTypeName(), c.type) << c.what;
    EXPECT_EQ(std::wstring(caught.GetMessageText()), c.message) << c.what;
    EXPECT_NE(std::string(caught.GetFile()).find("failure_test.cpp"), std::string::npos);
    EXPECT_GT(caught.GetLine(), line) << "the line of the catch clause";
    std::wstring description = caught.GetDescription();
    EXPECT_NE(description.find(c.message), std::wstring::npos) << c.what;
    ASSERT_EQ(g_traces.size(), 1u) << c.what;
    // The trace must contain both the description and the summary, and the description in turn the
    // message, so the text of the exception reaches the log.
    EXPECT_NE(g_traces[0].find(description), std::wstring::npos);
    EXPECT_NE(g_traces[0].find(caught.GetSummary()), std::wstring::npos);
  }
  ostra::trace::SetSink(nullptr, nullptr);
}

TEST(FailureConvention, CommonClausesLeaveOtherExceptionsToTheCaller) {
  qx::CCaughtException caught;
  bool escaped = false;
  try {
    // The inner try has only the common clauses. The runtime_error has to pass them and reach the
    // outer catch, leaving the record unset.
    try {
      throw std::runtime_error("not ours");
    }
    OSTRA_CATCH_COMMON(caught)
  } catch (const std::runtime_error&) {
    escaped = true;
  }
  EXPECT_TRUE(escaped);
  EXPECT_FALSE(caught.IsSet());
}

using ostra::test::TraceCapture;

// Ends with S_FALSE so that reaching the end differs from handing back `first`: S_OK goes in and
// S_FALSE comes out. The parameter's name matters too, as the test looks for "first" in the trace.
HRESULT ReturnsIfFailed(HRESULT first, bool* reachedEnd) {
  RETURN_IF_FAILED(first);
  *reachedEnd = true;
  return S_FALSE;
}

TEST(FailureConvention, ReturnIfFailedTracesOnceUnderTheFileGuidAndAnswersTheCode) {
  TraceCapture capture;
  bool reached = false;
  EXPECT_EQ(ReturnsIfFailed(E_ACCESSDENIED, &reached), E_ACCESSDENIED);
  EXPECT_FALSE(reached);
  ASSERT_EQ(capture.Errors().size(), 1u);
  EXPECT_NE(capture.Errors()[0].find(L"0x80070005"), std::wstring::npos) << capture.Errors()[0];
  EXPECT_NE(capture.Errors()[0].find(L"first"), std::wstring::npos) << "the failed expression is named";
  EXPECT_TRUE(IsEqualGUID(capture.Guids()[0], g_traceFileGuid)) << "the caller's file, not the helper's";

  capture.Clear();
  EXPECT_EQ(ReturnsIfFailed(S_OK, &reached), S_FALSE);
  EXPECT_TRUE(reached);
  EXPECT_TRUE(capture.Errors().empty()) << "success traces nothing";
}

// Each step from 1 to 6 trips exactly one guard, and any other value passes them all and gives
// S_OK. The last error is set right before each check that reads it, so no earlier call can decide
// the result.
HRESULT GuardedSteps(int step) {
  RETURN_HR_IF(E_INVALIDARG, step == 1);
  RETURN_HR_IF_NULL(E_POINTER, step == 2 ? nullptr : &step);
  RETURN_HR_IF_MSG(E_ABORT, step == 3, L"step %d of %ls", step, L"three");
  SetLastError(ERROR_FILE_NOT_FOUND);
  RETURN_LAST_ERROR_IF(step == 4);
  // With a last error of 0 there is no code to convert, yet the condition holds, so step 5 expects
  // E_FAIL and not a success.
  SetLastError(0);
  RETURN_LAST_ERROR_IF(step == 5);
  RETURN_IF_FAILED_MSG(step == 6 ? E_NOTIMPL : S_OK, L"key %ls", L"Ostra\\Install");
  return S_OK;
}

TEST(FailureConvention, EachReturnHelperAnswersItsCodeWithOneTrace) {
  struct Case {
    // A null `traced` means that the step succeeds and must trace nothing. Otherwise it is a piece
    // of the single trace: the failed expression, the formatted message or the code.
    int step;
    HRESULT expected;
    const wchar_t* traced;
  };
  const Case cases[] = {
      {1, E_INVALIDARG, L"step == 1"},
      {2, E_POINTER, L"nullptr"},
      {3, E_ABORT, L"step 3 of three"},
      {4, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), L"0x80070002"},
      {5, E_FAIL, L"0x80004005"},
      {6, E_NOTIMPL, L"key Ostra\\Install (0x80004001)"},
      {7, S_OK, nullptr},
  };
  for (const Case& c : cases) {
    TraceCapture capture;
    EXPECT_EQ(GuardedSteps(c.step), c.expected) << c.step;
    if (!c.traced) {
      EXPECT_TRUE(capture.Errors().empty()) << c.step;
      continue;
    }
    ASSERT_EQ(capture.Errors().size(), 1u) << c.step;
    EXPECT_NE(capture.Errors()[0].find(c.traced), std::wstring::npos) << c.step << ": " << capture.Errors()[0].c_str();
  }
}

TEST(FailureConvention, LogIfFailedGoesOnAndAnswersTheCode) {
  TraceCapture capture;
  EXPECT_EQ(LOG_IF_FAILED(E_OUTOFMEMORY), E_OUTOFMEMORY);
  EXPECT_EQ(LOG_IF_FAILED_MSG(E_FAIL, L"saving %ls", L"hits"), E_FAIL);
  // S_FALSE is a success code, so it comes back without a trace. Three calls therefore leave two
  // errors, and the formatted one is at index 1.
  EXPECT_EQ(LOG_IF_FAILED(S_FALSE), S_FALSE);
  ASSERT_EQ(capture.Errors().size(), 2u);
  EXPECT_NE(capture.Errors()[1].find(L"saving hits"), std::wstring::npos);
}

VELRESULT VelSteps(VELRESULT code) {
  RETURN_IF_VEL_FAILED(code);
  return VELRESULT_OK;
}

TEST(FailureConvention, ModelCodesGoUpUnchanged) {
  TraceCapture capture;
  EXPECT_EQ(VelSteps(VELRESULT_INVALIDARG), VELRESULT_INVALIDARG);
  EXPECT_EQ(VelSteps(VELRESULT_FALSE), VELRESULT_OK) << "a success with a false answer is no failure";
  EXPECT_EQ(capture.Errors().size(), 1u);
  // The two conversions are checked as inverses on one value: VELRESULT_INVALIDARG becomes
  // 0x80010203 and comes back the same.
  EXPECT_EQ(ostra::failure::AsHResult(VELRESULT_INVALIDARG), static_cast<HRESULT>(0x80010203));
  EXPECT_EQ(ostra::failure::AsVelResult(static_cast<HRESULT>(0x80010203)), VELRESULT_INVALIDARG);
}

// Answers S_OK if `raise` returns; otherwise the macro's clauses answer E_UNEXPECTED, whatever was
// thrown.
template <class Raise>
HRESULT Boundary(Raise raise) {
  try {
    raise();
    return S_OK;
  }
  CATCH_RETURN(E_UNEXPECTED)
}

template <class Raise>
HRESULT CommonBoundary(Raise raise) {
  try {
    raise();
    return S_OK;
  }
  CATCH_RETURN_COMMON(E_OUTOFMEMORY)
}

TEST(FailureConvention, CatchReturnAnswersItsCodeForEveryKindWithOneTrace) {
  for (const auto& c : Cases()) {
    TraceCapture capture;
    EXPECT_EQ(Boundary(c.raise), E_UNEXPECTED) << c.what;
    ASSERT_EQ(capture.Errors().size(), 1u) << c.what;
    EXPECT_NE(capture.Errors()[0].find(c.message), std::wstring::npos) << c.what;
    EXPECT_TRUE(IsEqualGUID(capture.Guids()[0], g_traceFileGuid));
  }
  TraceCapture capture;
  EXPECT_EQ(Boundary([] {}), S_OK);
  EXPECT_TRUE(capture.Errors().empty());
}

TEST(FailureConvention, CommonCatchReturnLetsOtherKindsThrough) {
  TraceCapture capture;
  EXPECT_EQ(CommonBoundary([] { throw std::bad_alloc(); }), E_OUTOFMEMORY);
  // The answer is the code given to the macro, not the one carried by the exception:
  // E_ACCESSDENIED goes in and E_OUTOFMEMORY comes out.
  EXPECT_EQ(CommonBoundary([] { ATL::AtlThrow(E_ACCESSDENIED); }), E_OUTOFMEMORY);
  EXPECT_EQ(capture.Errors().size(), 2u);
  EXPECT_THROW(CommonBoundary([] { throw std::runtime_error("theirs"); }), std::runtime_error);
  EXPECT_EQ(capture.Errors().size(), 2u) << "what the clauses do not take is not traced either";
}

TEST(FailureConvention, CatchLogSwallowsAndTraces) {
  TraceCapture capture;
  // An exception leaving a noexcept function ends the program, so getting past the call proves
  // that the clause swallowed it.
  auto noThrow = []() noexcept {
    try {
      throw 42;
    }
    CATCH_LOG()
  };
  noThrow();
  ASSERT_EQ(capture.Errors().size(), 1u);
  EXPECT_NE(capture.Errors()[0].find(L"42"), std::wstring::npos);
}

// Must stay out of line: once inlined, it would have no frame of its own, and the return address
// would be that of the function around it. The test compares the address it returns with the one
// in the report.
[[gnu::noinline]] const void* ReportingFunction() {
  OSTRA_REPORT_ERROR(L"label", 0xBC006666, E_ABORT, {{L"key", L"Ostra\\Install\\Options"}, {L"none", nullptr}});
  return __builtin_return_address(0);
}

TEST(ErrorReport, TheHelperRecordsTheReportingFunctionsReturnAddress) {
  qxTestErrorReportClear();
  const void* expected = ReportingFunction();
  ASSERT_EQ(qxTestErrorReportCount(), 1u) << "filed at once";
  qx::ErrorReportRecord r;
  ASSERT_TRUE(qxTestErrorReportGet(0, &r));
  EXPECT_EQ(r.returnAddress, expected);
  EXPECT_STREQ(r.label, L"label");
  EXPECT_EQ(r.reportId, 0xBC006666u);
  EXPECT_EQ(r.hr, E_ABORT);
  EXPECT_EQ(r.values[0], 1u);
  EXPECT_EQ(r.values[1], 0u);
  EXPECT_STREQ(r.properties, L"key=Ostra\\Install\\Options") << "a field without text is left out";
  qxTestErrorReportClear();
}

TEST(ErrorReport, FiledReportsAreKeptWithTheirFields) {
  qxTestErrorReportClear();
  {
    qx::CErrorReport report;
    ASSERT_TRUE(report.Create(L"diDisappearingAct", __builtin_return_address(0), 0xBC0062AD, E_FAIL));
    report.AddProperty(L"key", L"Ostra\\Install\\Options");
    report.AddProperty(L"second", L"2");
    EXPECT_EQ(qxTestErrorReportCount(), 0u) << "a report is filed when destroyed";
  }
  {
    qx::CErrorReport unlabelled;
    // A null label is read back as an empty string. The last four arguments fill `values`, where
    // the first report, created without them, shows 1, 0, 1, 1.
    ASSERT_TRUE(unlabelled.Create(nullptr, nullptr, 0, E_OUTOFMEMORY, 2, 0, 1, 1));
  }
  ASSERT_EQ(qxTestErrorReportCount(), 2u);
  qx::ErrorReportRecord r;
  ASSERT_TRUE(qxTestErrorReportGet(0, &r));
  EXPECT_STREQ(r.label, L"diDisappearingAct");
  EXPECT_EQ(r.reportId, 0xBC0062ADu);
  EXPECT_EQ(r.hr, E_FAIL);
  EXPECT_EQ(r.values[0], 1u);
  EXPECT_EQ(r.values[1], 0u);
  EXPECT_EQ(r.values[2], 1u);
  EXPECT_EQ(r.values[3], 1u);
  EXPECT_STREQ(r.properties, L"key=Ostra\\Install\\Options\nsecond=2");
  ASSERT_TRUE(qxTestErrorReportGet(1, &r));
  EXPECT_STREQ(r.label, L"");
  EXPECT_EQ(r.values[0], 2u);
  // Two reports are filed, at indexes 0 and 1 in the order of their destruction, so index 2 must
  // be refused.
  EXPECT_FALSE(qxTestErrorReportGet(2, &r));
  qxTestErrorReportClear();
}

}  // namespace
