// The display report: once per installation on a fresh store, again for a new DPI scale, on every change of
// resolution, and recorded as done only once the report component took it.
#include "TrayInside.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using traytest::CPostedMessages;
using traytest::CSuite;
using traytest::CTray;
using traytest::Reports;
using traytest::Send;
using traytest::Store;
using traytest::Stored;


// The report component's 5012 reports, as "name=text" lines.
std::vector<std::wstring> DisplayReports() {
  std::vector<std::wstring> all;
  for (const auto& r : Reports())
    if (r.eventId == 5012) {
      // Checked while collecting, so every test that reads the display reports also checks their
      // code and their two flags.
      EXPECT_EQ(r.code, 114u);
      EXPECT_TRUE(r.first && r.second);
      all.push_back(r.values);
    }
  return all;
}

// Runs the real screen's DPI through the function under test, so the expected texts hold on any
// machine. DisplayScale checks that function against fixed numbers.
uint32_t ScreenScale() {
  HDC screen = GetDC(nullptr);
  uint32_t scale = DisplayScalePercent(GetDeviceCaps(screen, LOGPIXELSX), GetDeviceCaps(screen, LOGPIXELSY));
  ReleaseDC(nullptr, screen);
  return scale;
}

// Builds the full report text from the size of a maximised window, not of the screen. The order a,
// b, c and the line break after each value have to match exactly.
std::wstring SizeAndScale() {
  return L"a=" + std::to_wstring(GetSystemMetrics(SM_CXMAXIMIZED)) + L"\nb=" +
         std::to_wstring(GetSystemMetrics(SM_CYMAXIMIZED)) + L"\nc=" + std::to_wstring(ScreenScale()) + L"\n";
}

// One start of the tray window, up to its creation (the report goes out from WM_CREATE).
void StartOnce() {
  // The tray lives only in this function, so a second call is a new start that knows just what the
  // store kept.
  CTray tray;
  ASSERT_NE(tray.Start(), nullptr);
}

class DisplayReport : public ::testing::Test {
 protected:
  void SetUp() override { qxReportTestReset(); }
  void TearDown() override { qxReportTestReset(); }
  CSuite suite;
};

TEST_F(DisplayReport, AFreshStoreReportsSizeAndScaleOnceAndTheNextStartNothing) {
  StartOnce();
  EXPECT_EQ(DisplayReports(), std::vector<std::wstring>{SizeAndScale()});
  EXPECT_EQ(Stored(L"onetime_dp_stats"), 1);
  EXPECT_EQ(Stored(L"dpiscale"), ScreenScale());
  // Empties the log so that the check below sees the second start alone.
  qxReportTestLogClear();
  StartOnce();
  EXPECT_TRUE(DisplayReports().empty());
}

TEST_F(DisplayReport, ANewScaleIsReportedAloneAndASizeStoredAsZeroAtEveryStart) {
  // Any value but 0 counts as reported, not only the 1 that the tray writes itself, so the size is
  // left out here.
  Store(L"onetime_dp_stats", 7);
  // Differs from the real scale by 25, whatever that is, so the scale alone is due.
  Store(L"dpiscale", ScreenScale() + 25);
  StartOnce();
  EXPECT_EQ(DisplayReports(), std::vector<std::wstring>{L"c=" + std::to_wstring(ScreenScale()) + L"\n"});
  EXPECT_EQ(Stored(L"dpiscale"), ScreenScale());

  // A stored 0 has the size sent at each start and is not replaced by 1. The scale was recorded by
  // the start above, so no c line follows.
  Store(L"onetime_dp_stats", 0);
  for (int start = 0; start < 2; ++start) {
    qxReportTestLogClear();
    StartOnce();
    EXPECT_EQ(DisplayReports(), std::vector<std::wstring>{L"a=" + std::to_wstring(GetSystemMetrics(SM_CXMAXIMIZED)) +
                                                          L"\nb=" + std::to_wstring(GetSystemMetrics(SM_CYMAXIMIZED)) +
                                                          L"\n"});
    EXPECT_EQ(Stored(L"onetime_dp_stats"), 0);
  }
}

// "Already reported" is recorded only once the report went out: a refused report, or none at all, is tried again
// at the next start.
TEST_F(DisplayReport, AReportThatDidNotGoOutIsNotRecordedAsDone) {
  qxReportTestSetFailure(E_FAIL);
  qxTestErrorReportClear();
  StartOnce();
  // The refused report is still logged, which shows that the tray did try to send it.
  ASSERT_EQ(qxReportTestLogCount(), 1u);
  EXPECT_EQ(Reports()[0].result, E_FAIL);
  EXPECT_EQ(Stored(L"onetime_dp_stats"), -1);
  EXPECT_EQ(Stored(L"dpiscale"), -1);
  qx::ErrorReportRecord filed;
  // The refusal is also filed once as an error report carrying the component's own HRESULT.
  ASSERT_EQ(qxTestErrorReportCount(), 1u);
  ASSERT_TRUE(qxTestErrorReportGet(0, &filed));
  EXPECT_EQ(filed.reportId, 0u);
  EXPECT_EQ(filed.hr, E_FAIL);
  EXPECT_EQ(filed.values[0], 0u);
  EXPECT_EQ(filed.values[1], 0u);
  EXPECT_EQ(filed.values[2], 1u);
  EXPECT_EQ(filed.values[3], 1u);

  // Lifted first, so that the missing component is the only reason for the next start to record
  // nothing.
  qxReportTestSetFailure(S_OK);
  qxTestBrokerSetMapping(&CLSID_ReportComponent, nullptr);
  StartOnce();
  EXPECT_EQ(Stored(L"onetime_dp_stats"), -1) << "no report component: nothing reported, nothing recorded";

  qxTestBrokerSetMapping(&CLSID_ReportComponent, L"qxReport.dll");
  qxReportTestLogClear();
  StartOnce();
  EXPECT_EQ(DisplayReports(), std::vector<std::wstring>{SizeAndScale()});
  EXPECT_EQ(Stored(L"onetime_dp_stats"), 1);
}

TEST_F(DisplayReport, AChangeOfResolutionFromAnotherProcessIsReportedEveryTime) {
  CTray tray;
  HWND window = tray.Start();
  ASSERT_NE(window, nullptr);
  CPostedMessages posted(window);
  // Drops the report of the start itself, leaving only those caused by the messages below.
  qxReportTestLogClear();
  for (int i = 0; i < 2; ++i) {
    // The message is WM_DISPLAYCHANGE, with the size packed in its last number: low word 0x0780 is
    // 1920, high word 0x0438 is 1080. Sending the same size twice shows that repeats are not
    // filtered.
    EXPECT_EQ(Send(L"post 0x007E 32 0x04380780"), S_OK);  // 1920 x 1080
    posted.Take();
  }
  EXPECT_EQ(DisplayReports(), (std::vector<std::wstring>{L"a=1920\nb=1080\n", L"a=1920\nb=1080\n"}));
}

// Fractions are cut off: 110 of 96 is 114.58 percent and gives 114. With unequal axes the order
// does not matter, and neither the smaller nor the larger one always decides: 96 with 120 gives
// 100, 120 with 144 gives 150.
TEST(DisplayScale, FromPixelsPerLogicalInch) {
  struct Case {
    int x, y;
    uint32_t scale;
  } cases[] = {
      {96, 96, 100},  {120, 120, 125}, {144, 144, 150}, {192, 192, 200}, {110, 110, 114},
      {96, 120, 100}, {120, 96, 100},  {144, 120, 150}, {120, 144, 150}, {72, 72, 75},
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayScalePercent(c.x, c.y), c.scale) << c.x << " x " << c.y;
}

}  // namespace
