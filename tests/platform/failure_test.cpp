#include <failure/Failure.h>
#include <trace/OstraTrace.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

struct Thrown {
  const char* what;
  std::function<void()> raise;
  unsigned kind;
  const char* type;
  std::wstring message;
};

struct Opaque {};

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
    EXPECT_NE(g_traces[0].find(description), std::wstring::npos);
    EXPECT_NE(g_traces[0].find(caught.GetSummary()), std::wstring::npos);
  }
  ostra::trace::SetSink(nullptr, nullptr);
}

TEST(FailureConvention, CommonClausesLeaveOtherExceptionsToTheCaller) {
  qx::CCaughtException caught;
  bool escaped = false;
  try {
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
  EXPECT_FALSE(qxTestErrorReportGet(2, &r));
  qxTestErrorReportClear();
}

}  // namespace
