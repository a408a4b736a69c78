/*
 * Checks the trace macros through a sink that copies each record into a vector, then checks the
 * file sink that registration opens. A fixture test calls Listen to install the sink at a level,
 * fires macros and reads capture.records. TearDown removes the sink before the capture it points
 * to is destroyed. The last test needs no fixture: it names the log file and level in the
 * environment, registers, traces, unregisters and reads the file back.
 */
#include <TestIds.h>
#include <trace/OstraTrace.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

OSTRA_TRACE_FILE(0x9e27c4d1, 0x7a10, 0x4c55, 0xa3, 0x6e, 0x11, 0x90, 0x2f, 0xbd, 0x4a, 0x05)

void TraceFromOtherFile();

namespace {

struct Captured {
  GUID fileGuid;
  unsigned level;
  unsigned flags;
  std::wstring text;
};

struct Capture {
  std::vector<Captured> records;
  // The context is the Capture address that Listen passed in. GUID and text are copied, so a
  // stored record stays valid after the call ends.
  static void Sink(const ostra::trace::Record& r, void* context) {
    static_cast<Capture*>(context)->records.push_back({*r.fileGuid, r.level, r.flags, r.text});
  }
};

class TraceTest : public ::testing::Test {
 protected:
  void Listen(unsigned level) { ostra::trace::SetSink(&Capture::Sink, &capture, level); }
  void TearDown() override { ostra::trace::SetSink(nullptr, nullptr); }
  Capture capture;
};

int g_formatted = 0;
// Used as a macro argument, so the counter shows whether the argument was evaluated at all.
int CountFormatting() { return ++g_formatted; }

TEST_F(TraceTest, NothingIsFormattedWhileTracingIsOff) {
  g_formatted = 0;
  TRACE_ERROR(L"%d", CountFormatting());
  EXPECT_EQ(g_formatted, 0);
  Listen(ostra::trace::kLevelInformation);
  TRACE_VERBOSE(L"%d", CountFormatting());
  EXPECT_EQ(g_formatted, 0) << "a level above the enabled one must not evaluate its arguments";
  TRACE_INFO(L"%d", CountFormatting());
  EXPECT_EQ(g_formatted, 1);
}

TEST_F(TraceTest, EnabledLevelFiltersRecords) {
  struct Case {
    unsigned enabled;
    // Enabled level 3 delivers 2 records: the error at level 2 and the warning at level 3.
    unsigned delivered;  // how many of error, warning, information, verbose get through
  } cases[] = {{2, 1}, {3, 2}, {4, 3}, {5, 4}};
  for (const auto& c : cases) {
    capture.records.clear();
    Listen(c.enabled);
    TRACE_ERROR(L"e");
    TRACE_WARNING(L"w");
    TRACE_INFO(L"i");
    TRACE_VERBOSE(L"v");
    ASSERT_EQ(capture.records.size(), c.delivered) << "enabled level " << c.enabled;
    for (size_t i = 0; i < capture.records.size(); ++i) {
      // The macros fire in rising order of level, so record 0 is level 2 and record 3 is level 5.
      EXPECT_EQ(capture.records[i].level, 2 + i);
      EXPECT_EQ(capture.records[i].flags, ostra::trace::kFlagGeneral);
    }
  }
}

TEST_F(TraceTest, EachSourceFileCarriesItsOwnMessageGuid) {
  Listen(ostra::trace::kLevelVerbose);
  TRACE_ERROR(L"here %ls and %hs", L"wide", "narrow");
  TraceFromOtherFile();
  ASSERT_EQ(capture.records.size(), 2u);
  EXPECT_EQ(capture.records[0].text, L"here wide and narrow");
  EXPECT_EQ(capture.records[1].text, L"from the other file 7");
  EXPECT_EQ(capture.records[0].fileGuid, g_traceFileGuid);
  EXPECT_NE(capture.records[1].fileGuid, g_traceFileGuid);
}

TEST_F(TraceTest, OverlongTextIsCutNotLost) {
  Listen(ostra::trace::kLevelVerbose);
  std::wstring big(5000, L'x');
  TRACE_ERROR(L"%ls", big.c_str());
  ASSERT_EQ(capture.records.size(), 1u);
  EXPECT_GT(capture.records[0].text.size(), 500u);
}

TEST(TraceFileSink, ProviderRegistrationOpensTheFileNamedByTheEnvironment) {
  wchar_t dir[MAX_PATH];
  GetTempPathW(MAX_PATH, dir);
  // The process id keeps test processes running side by side out of each other's log.
  std::wstring path = std::wstring(dir) + L"ostra_trace_" + std::to_wstring(GetCurrentProcessId()) + L".log";
  DeleteFileW(path.c_str());
  SetEnvironmentVariableW(L"OSTRA_TRACE_FILE", path.c_str());
  // Level 3 admits the warning and shuts out the information record, which has level 4.
  SetEnvironmentVariableW(L"OSTRA_TRACE_LEVEL", L"3");
  ostra::trace::Register(ostra::test::kUnknownId);
  EXPECT_TRUE(ostra::trace::IsRegistered());
  TRACE_WARNING(L"to the file %u", 42u);
  TRACE_INFO(L"above the file's level");
  ostra::trace::Unregister();
  EXPECT_FALSE(ostra::trace::IsEnabled(ostra::trace::kLevelError)) << "unregistering turns tracing off";
  SetEnvironmentVariableW(L"OSTRA_TRACE_FILE", nullptr);
  SetEnvironmentVariableW(L"OSTRA_TRACE_LEVEL", nullptr);

  std::ifstream in(path.c_str());
  std::stringstream all;
  all << in.rdbuf();
  in.close();
  DeleteFileW(path.c_str());
  std::string text = all.str();
  EXPECT_NE(text.find("to the file 42"), std::string::npos) << text;
  // The GUID given to OSTRA_TRACE_FILE above, in registry form: its bytes 0xa3 and 0x6e become the
  // group A36E.
  EXPECT_NE(text.find("{9E27C4D1-7A10-4C55-A36E-11902FBD4A05}"), std::string::npos) << text;
  EXPECT_EQ(text.find("above the file's level"), std::string::npos) << text;
}

}  // namespace
