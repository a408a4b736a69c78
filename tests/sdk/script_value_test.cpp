// Script values with no HTML dialog alive: made and read through services of their own, bound to the framework
// library when it is loaded and doing nothing (reporting each call) when it is not. This executable does not link
// the framework, so each case decides whether VELHTML.DLL is in the process.
#include <VelHtmlScriptValues.h>
#include <qxLib/qxLib.h>

#include <gtest/gtest.h>

#include <ProcessCounts.h>
#include <TestFiles.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using ostra::test::BinFolder;

// The framework's string form of a value that holds nothing, as page script writes it.
const std::wstring kEmpty = L"undefined";

// Copies the reports out in order, so a later clear of the log leaves the returned list as it was.
// The count is read once, before the loop.
std::vector<qx::ErrorReportRecord> Reports() {
  std::vector<qx::ErrorReportRecord> reports;
  for (DWORD i = 0, n = qxTestErrorReportCount(); i < n; ++i) {
    qx::ErrorReportRecord record = {};
    if (qxTestErrorReportGet(i, &record)) reports.push_back(record);
  }
  return reports;
}

// The framework's controls, looked up in the loaded library.
struct Framework {
  void (*reset)() = nullptr;
  // Takes an operation and the code it is to fail with; a code of 0 lifts the failure again.
  void (*setFailure)(uint32_t, uint32_t) = nullptr;
  DWORD (*liveValues)() = nullptr;
  DWORD (*misuses)() = nullptr;
  DWORD (*valueCount)() = nullptr;
  BOOL (*valueGet)(DWORD, VelHtmlValueRecord*) = nullptr;

  template <class F>
  static void Find(HMODULE module, const char* name, F& out) {
    // The cast goes through void* because GetProcAddress returns a generic function pointer. The
    // result comes back through a parameter because ASSERT_NE can be used just in functions
    // returning void.
    out = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    ASSERT_NE(out, nullptr) << name;
  }
  void Bind(HMODULE module) {
    Find(module, "VelHtmlTestReset", reset);
    Find(module, "VelHtmlTestSetFailure", setFailure);
    Find(module, "VelHtmlTestLiveValues", liveValues);
    Find(module, "VelHtmlTestValueMisuse", misuses);
    Find(module, "VelHtmlTestValueCount", valueCount);
    Find(module, "VelHtmlTestValueGet", valueGet);
  }
  // The script-value operations the framework saw, in order.
  std::vector<VelHtmlValueRecord> Operations() const {
    // Copied records stay readable after the framework is reset, which starts its log anew.
    std::vector<VelHtmlValueRecord> records;
    for (DWORD i = 0, n = valueCount(); i < n; ++i) {
      VelHtmlValueRecord r = {};
      if (valueGet(i, &r)) records.push_back(r);
    }
    return records;
  }
};

// Cases that skip LoadFramework leave the handle and the function pointers null, and TearDown then
// makes no framework checks. Values local to a test body are already destroyed when TearDown runs,
// so its zero counts cover their destructors too.
class ScriptValueTest : public ::testing::Test {
 protected:
  void SetUp() override { qxTestErrorReportClear(); }
  void TearDown() override {
    if (m_library) {
      // The counts are read before the reset, and everything called through m_framework comes
      // before FreeLibrary, since those pointers lead into the library.
      EXPECT_EQ(m_framework.liveValues(), 0u) << "a value's storage was never cleared";
      EXPECT_EQ(m_framework.misuses(), 0u) << "a value the framework did not make was handed to it";
      EXPECT_EQ(ostra::test::LibraryObjectCount(L"VELHTML.DLL"), 0u) << "a service outlived its users";
      m_framework.reset();
      FreeLibrary(m_library);
    }
    qxTestErrorReportClear();
  }

  void LoadFramework() {
    m_library = LoadLibraryW((BinFolder() + L"\\VELHTML.DLL").c_str());
    ASSERT_NE(m_library, nullptr);
    m_framework.Bind(m_library);
    // Starts the case with an empty operation log and no failure carried over.
    m_framework.reset();
  }

  HMODULE m_library = nullptr;
  Framework m_framework;
};

TEST_F(ScriptValueTest, WithoutTheFrameworkEveryReadIsEmptyAndEveryServiceCallReports) {
  // The first case: once loaded, the library instance keeps the framework in the process.
  ASSERT_EQ(GetModuleHandleW(L"VELHTML.DLL"), nullptr);
  {
    // The inner scope ends before the reports are read, so those made by the destructors are
    // checked as well.
    json::value number(7);
    json::value text(std::wstring(L"abc"));
    json::value object;
    EXPECT_NO_THROW(object.SetMember("a", number));
    EXPECT_EQ(number.AsInt(), 0);
    EXPECT_EQ(text.AsString(), L"");
    EXPECT_EQ(text.ToString(), L"");
    EXPECT_EQ(number.ToString(), L"");
    EXPECT_EQ(object.GetMember(L"a").AsInt(), 0);
    EXPECT_EQ(object.GetAt(0).AsString(), L"");
  }
  std::vector<qx::ErrorReportRecord> all = Reports();
  ASSERT_FALSE(all.empty());
  for (const auto& r : all) {
    EXPECT_EQ(r.reportId, 1u);
    // The same code as for a failed binding with the library loaded; the report id tells the two
    // apart, 1 here and 2 there.
    EXPECT_EQ(r.hr, static_cast<HRESULT>(0x8007065A));
    EXPECT_STREQ(r.label, L"5150");
    EXPECT_NE(std::wstring(r.properties).find(L"{0ED8AF8D-47A1-4B16-AEA3-1F47DAAEA410}"), std::wstring::npos);
  }

  // One report for each call: a number made (2), copied for the read (2), read (1), and both cleared (2).
  qxTestErrorReportClear();
  // The temporary dies at the end of this statement, so the next line already sees its clearing: 2
  // + 2 + 1 + 2 = 7.
  EXPECT_EQ(json::value(7).AsInt(), 0);
  EXPECT_EQ(Reports().size(), 7u);
}

TEST_F(ScriptValueTest, WithTheFrameworkLoadedValuesAreMadeAndReadWithNoDialogAlive) {
  LoadFramework();
  {
    json::value number(42);
    // The As reads do not convert: a number answers empty text and a text answers 0. ToString does
    // convert, and must work on something other than the value itself, which still reads as 42
    // afterwards.
    EXPECT_EQ(number.AsInt(), 42);
    EXPECT_EQ(number.AsString(), L"") << "a number has no text of its own";
    EXPECT_EQ(number.ToString(), L"42");
    EXPECT_EQ(number.AsInt(), 42) << "ToString leaves the value as it was";

    json::value text(std::wstring(L"abc"));
    EXPECT_EQ(text.AsString(), L"abc");
    EXPECT_EQ(text.ToString(), L"abc");
    EXPECT_EQ(text.AsInt(), 0);
    const wchar_t pointed[] = L"xyz-and-more";
    // The given length ends the text, not the terminator: 3 characters of the longer array make
    // "xyz".
    EXPECT_EQ(json::value(pointed, 3).AsString(), L"xyz");

    json::value object;
    object.SetMember("name", text);
    // Names are set as UTF-8 and read as UTF-16, so the bytes C3 A4 must come back as U+00E4. The
    // escape ends at the "m" because that is no hex digit; a letter from a to f there would be
    // taken into it.
    object.SetMember("n\xC3\xA4me", number);  // UTF-8 "näme"
    EXPECT_EQ(object.GetMember(L"name").AsString(), L"abc");
    EXPECT_EQ(object.GetMember(L"n\u00E4me").AsInt(), 42);
    EXPECT_EQ(object.GetMember(L"missing").ToString(), kEmpty);
    EXPECT_EQ(object.ToString(), L"{\"name\":\"abc\",\"n\u00E4me\":42}");

    json::value moved(std::move(object));
    EXPECT_EQ(moved.GetMember(L"name").AsString(), L"abc");
    EXPECT_EQ(object.ToString(), kEmpty) << "a moved-from value is empty";

    // Arrays come from page script; here the service makes one.
    json::value list;
    {
      // The service works on the value's own storage through Raw(), so what it builds is what the
      // json::value reads below. The scope drops this reference before those reads.
      std::shared_ptr<CScriptValueService> service = CScriptValueService::Instance(nullptr);
      ASSERT_TRUE(service->IsBound());
      ASSERT_EQ(service->MakeArray(list.Raw()), S_OK);
      ASSERT_EQ(service->Append(list.Raw(), number.Raw()), S_OK);
      ASSERT_EQ(service->Append(list.Raw(), text.Raw()), S_OK);
      uint32_t length = 0;
      ASSERT_EQ(service->GetLength(list.Raw(), &length), S_OK);
      EXPECT_EQ(length, 2u);
    }
    EXPECT_EQ(list.GetAt(0).AsInt(), 42);
    EXPECT_EQ(list.GetAt(1).AsString(), L"abc");
    EXPECT_EQ(list.GetAt(2).ToString(), kEmpty) << "past the end: an empty value";
    EXPECT_EQ(list.ToString(), L"[42,\"abc\"]");
  }
  EXPECT_TRUE(Reports().empty());
}

TEST_F(ScriptValueTest, TextLengthsAtTheEdges) {
  LoadFramework();
  const wchar_t text[] = L"abc";
  {
    json::value empty(text, 0);
    EXPECT_EQ(empty.ToString(), L"");
  }
  // Starts false, so a log without any operation 8 fails the check too. With several, the last one
  // decides.
  bool emptySet = false;
  for (const auto& r : m_framework.Operations())
    if (r.operation == 8) emptySet = r.result == S_OK && r.kind == VELHTML_VALUE_STRING;
  EXPECT_TRUE(emptySet) << "a text of length 0 is still set";
  EXPECT_TRUE(Reports().empty());

  // Clears the log of the first half. Its operation 8 would otherwise fail the later check that no
  // text was set.
  m_framework.reset();
  {
    // One more than 32 bits can hold: cut to 32 bits it would become 0 and pass for the empty text
    // above. It must be refused before any character is read, as the array holds just four.
    json::value tooLong(text, size_t{0x100000000ull});
    EXPECT_EQ(tooLong.AsString(), L"");
    EXPECT_EQ(tooLong.ToString(), kEmpty);
  }
  for (const auto& r : m_framework.Operations()) EXPECT_NE(r.operation, 8u) << "the text was never set";
  std::vector<qx::ErrorReportRecord> reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_STREQ(reports[0].label, L"Invalid string length!");
  EXPECT_EQ(reports[0].reportId, 0u);
  EXPECT_EQ(reports[0].hr, static_cast<HRESULT>(0x80080011));
}

TEST_F(ScriptValueTest, MalformedUtf8InAMemberNameIsARangeError) {
  LoadFramework();
  json::value object;
  json::value member(1);
  // In order: a lead byte with nothing after it, one followed by a byte that continues nothing, an
  // overlong form, an encoded surrogate (U+D800), a well-formed four-byte character that needs two
  // UTF-16 units, and a byte UTF-8 does not use.
  for (const char* name : {"\xC3", "\xC3\x28", "\xE0\x80\x80", "\xED\xA0\x80", "\xF0\x9F\x98\x80", "\xFF"})
    EXPECT_THROW(object.SetMember(name, member), std::range_error) << static_cast<unsigned>(name[0] & 0xFF);
  // The name is converted before the object is touched, so six failed calls leave it holding
  // nothing.
  EXPECT_EQ(object.ToString(), kEmpty);
}

TEST_F(ScriptValueTest, AFailedBindingIsNotPublishedAndTheNextCallTriesAgain) {
  LoadFramework();
  m_framework.setFailure(VELHTML_OP_CREATE_SCRIPT_VALUES, VELRESULT_NOTFOUND);
  std::shared_ptr<CScriptValueService> failed = CScriptValueService::Instance(nullptr);
  EXPECT_FALSE(failed->IsBound());
  // The 99 is a marker: it shows that the unbound service did not write to the out-pointer.
  uint32_t kind = 99;
  EXPECT_EQ(failed->GetKind(nullptr, &kind), 0) << "an unbound service answers 0 and calls nothing";
  EXPECT_EQ(kind, 99u);
  std::vector<qx::ErrorReportRecord> reports = Reports();
  // The one report comes from the failed binding; the GetKind call on the held service added none.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].reportId, 2u);
  EXPECT_EQ(reports[0].hr, static_cast<HRESULT>(0x8007065A));

  m_framework.setFailure(VELHTML_OP_CREATE_SCRIPT_VALUES, 0);
  // The failed service is still held here, so it would be handed out again if it had been
  // published. Both being alive also means that their addresses cannot coincide.
  std::shared_ptr<CScriptValueService> bound = CScriptValueService::Instance(nullptr);
  EXPECT_TRUE(bound->IsBound()) << "the failed one was not published, though still held";
  EXPECT_NE(bound.get(), failed.get());
  EXPECT_EQ(CScriptValueService::Instance(nullptr).get(), bound.get());
}

// Threads that ask at once get one service; threads that make and drop values meanwhile never use one that is
// going.
TEST_F(ScriptValueTest, TwoThreadsAtOnceShareOneServiceAndTheirValues) {
  LoadFramework();
  // The events are manual-reset: one SetEvent lets both threads through, and the event stays set
  // until it is reset.
  HANDLE start = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE arrived[2] = {CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::shared_ptr<CScriptValueService> got[2];
  std::thread holders[2];
  for (int i = 0; i < 2; ++i)
    holders[i] = std::thread([&, i] {
      WaitForSingleObject(start, INFINITE);
      // Stored before the arrival is signalled, so the main thread can read got[i] once its wait
      // has ended.
      got[i] = CScriptValueService::Instance(nullptr);
      SetEvent(arrived[i]);
      WaitForSingleObject(release, INFINITE);
    });
  SetEvent(start);
  ASSERT_EQ(WaitForMultipleObjects(2, arrived, TRUE, 10000), WAIT_OBJECT_0);
  ASSERT_TRUE(got[0] && got[1]);
  EXPECT_EQ(got[0].get(), got[1].get());
  EXPECT_TRUE(got[0]->IsBound());
  EXPECT_EQ(ostra::test::LibraryObjectCount(L"VELHTML.DLL"), 1u) << "one framework object for both";
  // The threads keep no reference of their own besides got[i], so these two resets drop the last
  // ones.
  got[0].reset();
  got[1].reset();
  SetEvent(release);
  for (auto& t : holders) t.join();
  EXPECT_EQ(ostra::test::LibraryObjectCount(L"VELHTML.DLL"), 0u) << "the service went with its last holder";

  // Each value operation makes and drops a service; two threads doing so race creation against destruction.
  std::atomic<int> wrong{0};
  // Still set from the first half; without the reset the first maker would start before the second
  // exists.
  ResetEvent(start);
  std::thread makers[2];
  for (int i = 0; i < 2; ++i)
    makers[i] = std::thread([&, i] {
      WaitForSingleObject(start, INFINITE);
      for (int n = 0; n < 150; ++n) {
        json::value object;
        // Thread 0 writes even numbers (0 to 298) and thread 1 odd ones (1 to 299), so a value
        // that strayed between threads cannot pass unnoticed.
        object.SetMember("n", json::value(n * 2 + i));
        if (object.GetMember(L"n").AsInt() != n * 2 + i) ++wrong;
        if (json::value(std::wstring(L"t")).AsString() != L"t") ++wrong;
      }
    });
  SetEvent(start);
  for (auto& t : makers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(Reports().empty());
  // Closed after the joins, when no thread can still be waiting on them.
  for (HANDLE h : {start, release, arrived[0], arrived[1]}) CloseHandle(h);
}

}  // namespace
