// The small window helpers: the suite's message box through the message-box component stand-in (flags, buttons
// and answers as tables), the exception-safe string loader over the resource instances, the GUID text parser on
// every position of its text, and the window's DPI.
#include <Ostra/GuidText.h>
#include <Ostra/SafeStringLoader.h>
#include <Ostra/SuiteMessageBox.h>
#include <Ostra/WindowDpi.h>
#include <atl/atlbase.h>

#include <AllocationFaults.h>
#include <SuiteTest.h>
#include <TestFiles.h>
#include <TestIds.h>
#include <TestWindow.h>
#include <Waits.h>
#include <qxLib/qxLib.h>
#include <qxMsgBox/qxMsgBox.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using ostra::test::BinFolder;

// --- the suite's message box ------------------------------------------------------------------------------------

std::vector<qxMsgBoxLogRecord> Boxes() { return suite_test::LogRecords(&qxMsgBoxTestLogCount, &qxMsgBoxTestLogGet); }

class SuiteMessageBox : public ::testing::Test {
 protected:
  void SetUp() override {
    qxMsgBoxTestReset();
    qxTestBrokerSetMapping(&CLSID_SuiteMessageBox, (BinFolder() + L"\\qxMsgBox.dll").c_str());
  }
  void TearDown() override {
    qxTestBrokerSetMapping(&CLSID_SuiteMessageBox, nullptr);
    qxMsgBoxTestReset();
  }
  // One box with these flags, answered with `code`; its log record.
  static qxMsgBoxLogRecord ShowWith(uint32_t flags, uint32_t code, int& result) {
    // Clearing first makes the count below stand for this one call. The answer has to be queued
    // before the call, because ShowSuiteMessageBox returns only once the box is answered.
    qxMsgBoxTestLogClear();
    qxMsgBoxTestQueueAnswer(code);
    result = ShowSuiteMessageBox(nullptr, L"text", L"caption", L"", flags, nullptr, 0);
    std::vector<qxMsgBoxLogRecord> boxes = Boxes();
    EXPECT_EQ(boxes.size(), 1u);
    // The EXPECT above does not leave the function, so an empty log gives a zeroed record here
    // rather than an index into an empty vector.
    return boxes.empty() ? qxMsgBoxLogRecord{} : boxes[0];
  }
};

// Each row's defaults serve twice: as the answer queued for the box and as the default button
// expected in its record. MB_OKCANCEL with MB_DEFBUTTON2 is 0x101 and must give set 2 with button
// 2 as the default.
TEST_F(SuiteMessageBox, ButtonBitsAndDefaultButtonChooseTheSetAndItsDefault) {
  struct Case {
    uint32_t buttons;
    uint32_t set;
    uint32_t defaults[3];  // with MB_DEFBUTTON1, 2, 3
  };
  // A default bit that points past the set's last button falls back to the first: MB_YESNO with
  // MB_DEFBUTTON3 expects 6, the same as with MB_DEFBUTTON1. The values 7 and 15 name no Windows
  // button set and are treated as MB_OK.
  const Case cases[] = {
      {MB_OK, 0, {1, 1, 1}},
      {MB_OKCANCEL, 2, {1, 2, 1}},
      {MB_ABORTRETRYIGNORE, 1, {2, 3, 4}},
      {MB_YESNOCANCEL, 5, {6, 7, 2}},
      {MB_YESNO, 4, {6, 7, 6}},
      {MB_RETRYCANCEL, 3, {5, 2, 5}},
      {MB_CANCELTRYCONTINUE, 1, {2, 3, 4}},
      {7, 0, {1, 1, 1}},
      {15, 0, {1, 1, 1}},
  };
  const uint32_t defaultBits[] = {MB_DEFBUTTON1, MB_DEFBUTTON2, MB_DEFBUTTON3};
  for (const Case& c : cases) {
    for (int d = 0; d < 3; ++d) {
      SCOPED_TRACE(testing::Message() << "buttons " << c.buttons << ", default button " << d + 1);
      int result = -1;
      qxMsgBoxLogRecord box = ShowWith(c.buttons | defaultBits[d], c.defaults[d], result);
      EXPECT_EQ(box.buttonSet, c.set);
      EXPECT_EQ(box.defaultButton, c.defaults[d]);
    }
    SCOPED_TRACE(testing::Message() << "buttons " << c.buttons << ", default bits 0x300 and 0xF00");
    int result = -1;
    // 0x300 is MB_DEFBUTTON4 and 0xF00 fills the whole default-button mask. Both lie beyond the
    // three defaults and choose the first button.
    EXPECT_EQ(ShowWith(c.buttons | 0x300, c.defaults[0], result).defaultButton, c.defaults[0]);
    EXPECT_EQ(ShowWith(c.buttons | 0xF00, c.defaults[0], result).defaultButton, c.defaults[0]);
  }
}

TEST_F(SuiteMessageBox, KindBitsChooseTheKindAndTopmostThePlacement) {
  // The index is bits 16 to 19 of the flags. With bits 5 the flags hold 0x50000, so the kind is 11
  // and the box is topmost. From 12 on the kind is 1 again, although the topmost bit still decides
  // the placement.
  const uint32_t kinds[16] = {1, 0, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23, 1, 1, 1, 1};
  for (uint32_t bits = 0; bits < 16; ++bits) {
    SCOPED_TRACE(bits);
    int result = -1;
    qxMsgBoxLogRecord box = ShowWith((bits << 16) | MB_ICONWARNING, QX_MSGBOX_OK, result);
    EXPECT_EQ(box.kind, kinds[bits]);
    // ShowWith passes a null owner, yet the owner step is still made, since the same call carries
    // the placement.
    EXPECT_TRUE(box.ownerSet);
    EXPECT_EQ(box.insertAfter, (bits & 4) ? -1 : 0) << "0x40000 is topmost";
  }
}

TEST_F(SuiteMessageBox, TheComponentsAnswerBecomesAMessageBoxResult) {
  struct Case {
    uint32_t code;
    int result;
  };
  // The question is the same for every row, so only the answer code decides the result:
  // QX_MSGBOX_YES becomes IDYES even though the flags ask for abort, retry and ignore. The last
  // three codes stand for no button and become IDOK.
  const Case cases[] = {{QX_MSGBOX_OK, IDOK},           {QX_MSGBOX_CANCEL, IDCANCEL}, {QX_MSGBOX_TRY_AGAIN, IDTRYAGAIN},
                        {QX_MSGBOX_CONTINUE, IDCONTINUE}, {QX_MSGBOX_RETRY, IDRETRY},   {QX_MSGBOX_YES, IDYES},
                        {QX_MSGBOX_NO, IDNO},           {0, IDOK},                    {8, IDOK},
                        {0xFFFFFFFF, IDOK}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    int result = -1;
    ShowWith(MB_ABORTRETRYIGNORE, c.code, result);
    EXPECT_EQ(result, c.result) << "never IDABORT or IDIGNORE";
  }
}

TEST_F(SuiteMessageBox, TheTrayWindowsWarningBox) {
  // What the protection toggles show: MB_YESNO with the warning icon, the branding module's icon 5020.
  ostra::test::UniqueModule branding(LoadLibraryExW((BinFolder() + L"\\fixtures\\cvBrand.loc").c_str(), nullptr,
                                                    LOAD_LIBRARY_AS_DATAFILE));
  ASSERT_TRUE(branding);
  ostra::test::TestWindow owner({.className = L"OstraTest.MessageBoxOwner"});
  qxMsgBoxTestQueueAnswer(QX_MSGBOX_YES);
  EXPECT_EQ(ShowSuiteMessageBox(owner.Get(), L"Turn it off?", L"Veltorin Ostra", L"It stays off until turned on.", 0x34,
                                branding.get(), 5020),
            IDYES);
  std::vector<qxMsgBoxLogRecord> boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  const qxMsgBoxLogRecord& box = boxes[0];
  EXPECT_EQ(box.kind, 1u);
  EXPECT_EQ(box.buttonSet, static_cast<uint32_t>(QX_MSGBOX_SET_YES_NO));
  EXPECT_EQ(box.defaultButton, static_cast<uint32_t>(QX_MSGBOX_YES));
  // The one caption argument fills both the title and the caption of the box.
  EXPECT_STREQ(box.title, L"Veltorin Ostra");
  EXPECT_STREQ(box.caption, L"Veltorin Ostra");
  EXPECT_STREQ(box.text, L"Turn it off?");
  EXPECT_STREQ(box.secondText, L"It stays off until turned on.");
  EXPECT_EQ(box.owner, reinterpret_cast<uintptr_t>(owner.Get()));
  EXPECT_EQ(box.insertAfter, 0);
  EXPECT_EQ(box.iconModule, reinterpret_cast<uintptr_t>(branding.get()));
  EXPECT_EQ(box.iconId, 5020u);
  // These numbers are the steps in the order the component receives them, and the refusal test
  // below uses the same ones as failure positions. Reordering the calls in ShowSuiteMessageBox
  // breaks this list.
  EXPECT_EQ(std::vector<uint32_t>(box.calls, box.calls + box.callCount),
            (std::vector<uint32_t>{11, 14, 5, 9, 7, 50, 3, 40, 53}))
      << "kind, title, caption, second text, text, buttons, icon, owner, show";
}

TEST_F(SuiteMessageBox, WithoutAnIconModuleOrIdTheIconIsNotSet) {
  ostra::test::UniqueModule branding(LoadLibraryExW((BinFolder() + L"\\fixtures\\cvBrand.loc").c_str(), nullptr,
                                                    LOAD_LIBRARY_AS_DATAFILE));
  // The first call has a module but no id, the second an id but no module. Either gap must leave
  // out step 3. A null second text does not leave out its step 9.
  EXPECT_EQ(ShowSuiteMessageBox(nullptr, L"t", L"c", nullptr, MB_OK, branding.get(), 0), IDOK);
  EXPECT_EQ(ShowSuiteMessageBox(nullptr, L"t", L"c", nullptr, MB_OK, nullptr, 5020), IDOK);
  // Nothing clears the log between the two calls, so the loop sees the records of both.
  for (const qxMsgBoxLogRecord& box : Boxes()) {
    EXPECT_EQ(std::vector<uint32_t>(box.calls, box.calls + box.callCount),
              (std::vector<uint32_t>{11, 14, 5, 9, 7, 50, 40, 53}));
    EXPECT_EQ(box.iconModule, 0u);
  }
}

TEST_F(SuiteMessageBox, AnyRefusedStepShowsNothing) {
  ostra::test::UniqueModule branding(LoadLibraryExW((BinFolder() + L"\\fixtures\\cvBrand.loc").c_str(), nullptr,
                                                    LOAD_LIBRARY_AS_DATAFILE));
  // These are the seven steps before the owner and placement step. Step 3 is reached because the
  // call passes both an icon module and an id. A refusal must end in result 0 with nothing logged,
  // even though an answer is waiting.
  for (uint32_t position : {11u, 14u, 5u, 9u, 7u, 50u, 3u}) {
    SCOPED_TRACE(position);
    ASSERT_TRUE(qxMsgBoxTestSetFailure(position, TRUE));
    qxMsgBoxTestQueueAnswer(QX_MSGBOX_YES);
    EXPECT_EQ(ShowSuiteMessageBox(nullptr, L"t", L"c", L"", MB_YESNO, branding.get(), 5020), 0);
    EXPECT_EQ(qxMsgBoxTestLogCount(), 0u);
    ASSERT_TRUE(qxMsgBoxTestSetFailure(position, FALSE));
    qxMsgBoxTestReset();
  }
  ASSERT_TRUE(qxMsgBoxTestSetFailure(40, TRUE));
  qxMsgBoxTestQueueAnswer(QX_MSGBOX_NO);
  EXPECT_EQ(ShowSuiteMessageBox(nullptr, L"t", L"c", L"", MB_YESNO, nullptr, 0), IDNO) << "a placement refused still shows";
  // This goes last because without the mapping no later call in the test could reach the
  // component.
  qxTestBrokerSetMapping(&CLSID_SuiteMessageBox, nullptr);
  EXPECT_EQ(ShowSuiteMessageBox(nullptr, L"t", L"c", L"", MB_OK, nullptr, 0), 0) << "no component";
}

TEST_F(SuiteMessageBox, OnScreenTheBoxWaitsForItsButtonWithItsOwnerDisabled) {
  ostra::test::TestWindow owner({.className = L"OstraTest.MessageBoxOwner"});
  qxMsgBoxTestShowWindows(TRUE);
  // ShowSuiteMessageBox blocks the test's thread until a button is pressed, so the one who presses
  // it has to run on a second thread, started before the call.
  std::thread user([&] {
    HWND box = nullptr;
    ASSERT_TRUE(ostra::test::WaitFor([&] { return (box = qxMsgBoxTestOpenWindow()) != nullptr; }));
    wchar_t title[64] = {};
    GetWindowTextW(box, title, 64);
    EXPECT_STREQ(title, L"caption");
    EXPECT_FALSE(IsWindowEnabled(owner.Get())) << "modal for its owner";
    EXPECT_TRUE(GetWindowLongW(box, GWL_EXSTYLE) & WS_EX_TOPMOST);
    // An MB_YESNO box has no OK button. The press is refused and the box stays open for the next
    // press, which ends it.
    EXPECT_FALSE(qxMsgBoxTestPress(QX_MSGBOX_OK)) << "no such button";
    EXPECT_TRUE(qxMsgBoxTestPress(QX_MSGBOX_NO));
  });
  EXPECT_EQ(ShowSuiteMessageBox(owner.Get(), L"text", L"caption", L"second", MB_YESNO | MB_TOPMOST, nullptr, 0), IDNO);
  // The thread uses `owner` by reference and must have ended before the checks go on. A
  // std::thread destroyed while still joinable would also end the process.
  user.join();
  EXPECT_TRUE(IsWindowEnabled(owner.Get()));
  EXPECT_EQ(qxMsgBoxTestOpenWindow(), nullptr);
  std::vector<qxMsgBoxLogRecord> boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(boxes[0].shownAsWindow);
  EXPECT_EQ(boxes[0].answer, static_cast<uint32_t>(QX_MSGBOX_NO));
}

// --- strings of the resource instances --------------------------------------------------------------------------

class ResourceStrings : public ::testing::Test {
 protected:
  void TearDown() override {
    // ATL's list gives up the handle before the module is unloaded, so a string lookup never walks
    // into a freed module.
    for (HMODULE module : m_added) {
      ATL::_AtlBaseModule.RemoveResourceInstance(module);
      FreeLibrary(module);
    }
  }
  void Add(const wchar_t* fixture) {
    HMODULE module = LoadLibraryExW((BinFolder() + L"\\fixtures\\" + fixture).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_TRUE(module);
    // Recorded before ATL is told, so that TearDown frees the module even when adding the instance
    // fails.
    m_added.push_back(module);
    ASSERT_TRUE(ATL::_AtlBaseModule.AddResourceInstance(module));
  }
  std::vector<HMODULE> m_added;
};

TEST_F(ResourceStrings, TheFirstInstanceThatHoldsTheStringGivesIt) {
  // The order of adding is the order of the search. The first module lacks 622 and the second is
  // there for it, while 5000 is in neither. The same `text` is used throughout, so each load must
  // replace what the last one left.
  Add(L"cvRes_no622.loc");
  Add(L"cvRes_only622.loc");
  std::wstring text;
  ASSERT_TRUE(LoadStringSafe(text, 621));
  EXPECT_EQ(text, L"cvRes 621");
  ASSERT_TRUE(LoadStringSafe(text, 622));
  EXPECT_EQ(text, L"cvRes 622") << "an instance without it is passed over";
  ASSERT_TRUE(LoadStringSafe(text, 5000));
  EXPECT_EQ(text, L"test executable 5000") << "the default instance comes last";
}

TEST_F(ResourceStrings, AStringNoneHoldsIsNotLoaded) {
  std::wstring text = L"untouched";
  // No fixture is added here, so only the default instance is searched. The second id does not fit
  // the 16 bits of a string resource id.
  EXPECT_FALSE(LoadStringSafe(text, 4711));
  EXPECT_FALSE(LoadStringSafe(text, 0xFFFFFFFF));
  EXPECT_EQ(text, L"untouched");
}

TEST_F(ResourceStrings, AnAllocationThatFailsIsCaught) {
  std::wstring text;
  ostra::test::FailAllocationAfter(0);
  // The result is stored and the failing switched off before anything is checked, because the test
  // framework allocates memory itself. The string has 20 units, too long for the small buffer
  // inside std::wstring, so loading it has to allocate.
  bool loaded = LoadStringSafe(text, 5200);
  EXPECT_TRUE(ostra::test::StopFailingAllocations());
  EXPECT_FALSE(loaded);
  EXPECT_TRUE(LoadStringSafe(text, 5200));
  EXPECT_EQ(text, L"test executable 5200");
}

// --- GUID text --------------------------------------------------------------------------------------------------

constexpr _VELGUID kParsed = {0x1C2D3E4F, 0x5A6B, 0x4C7D, {0x8E, 0x9F, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5}};
// The four accepted forms are 38, 36, 34 and 32 units long. They differ in case as well, so
// comparing them with the one id also shows that the case of a digit does not matter.
const std::wstring kBraced = L"{1C2D3E4F-5A6B-4C7D-8E9F-A0B1C2D3E4F5}";
const std::wstring kDashed = L"1c2d3e4f-5a6b-4c7d-8e9f-a0b1c2d3e4f5";
const std::wstring kBracedPlain = L"{1C2D3E4F5a6b4C7D8e9fA0B1C2D3E4F5}";
const std::wstring kPlain = L"1C2D3E4F5A6B4C7D8E9FA0B1C2D3E4F5";

// Parses the text into an id that starts as kUnknownId: whether it parsed, and the id written (or left).
std::pair<bool, _VELGUID> Parse(const std::wstring& text) {
  // Starting from a known id lets the callers tell a failed parse that wrote nothing from one that
  // left half a result.
  _VELGUID id = ostra::test::kUnknownId;
  bool parsed = ParseGuidText(text.c_str(), &id);
  return {parsed, id};
}

TEST(GuidText, EveryFormParsesToTheSameId) {
  for (const std::wstring& text : {kBraced, kDashed, kBracedPlain, kPlain}) {
    SCOPED_TRACE(std::string(text.begin(), text.end()));
    auto [parsed, id] = Parse(text);
    EXPECT_TRUE(parsed);
    EXPECT_TRUE(IsSameVelGuid(id, kParsed));
  }
  // The lowest and highest values are ids like any other, and the case may change from group to
  // group.
  EXPECT_TRUE(Parse(L"{00000000-0000-0000-0000-000000000000}").first);
  EXPECT_TRUE(Parse(L"{FFFFFFFF-ffff-FFFF-ffff-FFFFFFFFFFFF}").first);
}

TEST(GuidText, EveryDigitMustBeHexadecimal) {
  for (const std::wstring& form : {kBraced, kDashed, kBracedPlain, kPlain}) {
    for (size_t at = 0; at < form.size(); ++at) {
      if (form[at] == L'{' || form[at] == L'}' || form[at] == L'-') continue;
      // The units are neighbours of the valid range, signs and prefixes that number parsers of the
      // C library accept, a digit of another script, and a terminator that ends the text early.
      // None may pass for a digit.
      for (wchar_t bad : {L'g', L'G', L' ', L'-', L'+', L'x', L'\x0660', L'\0'}) {
        std::wstring text = form;
        text[at] = bad;
        SCOPED_TRACE(testing::Message() << std::string(form.begin(), form.end()) << " at " << at << " unit "
                                        << static_cast<int>(bad));
        auto [parsed, id] = Parse(text);
        EXPECT_FALSE(parsed);
        EXPECT_TRUE(IsSameVelGuid(id, ostra::test::kUnknownId)) << "nothing written";
      }
    }
  }
}

TEST(GuidText, EverySeparatorAndBraceMustBeWhereTheFormHasIt) {
  for (const std::wstring& form : {kBraced, kDashed, kBracedPlain}) {
    for (size_t at = 0; at < form.size(); ++at) {
      if (form[at] != L'{' && form[at] != L'}' && form[at] != L'-') continue;
      // Two of the replacements are hexadecimal digits. They keep the length right, so a parser
      // that went by length alone would accept them.
      for (wchar_t bad : {L'0', L'A', L'_', L'(', L')', L' '}) {
        std::wstring text = form;
        text[at] = bad;
        SCOPED_TRACE(std::string(text.begin(), text.end()));
        EXPECT_FALSE(Parse(text).first);
      }
    }
  }
  // Several of these have the length of a valid form and fail only by their layout: the third and
  // fourth have 38 units like kBraced, the doubled braces 36 like kDashed, and the last 34 like
  // kBracedPlain.
  const wchar_t* misplaced[] = {
      L"{1C2D3E4F5A6B-4C7D-8E9F-A0B1C2D3E4F5}",   // a dash missing: 37 units
      L"1C2D3E4F-5A6B4C7D-8E9F-A0B1C2D3E4F5",     // another missing
      L"{1C2D3E4F-5A6B-4C7D-8E-9F-A0B1C2D3E4F}",  // dashes where the bytes of the last group meet
      L"{1C2D3E4-F5A6B-4C7D-8E9F-A0B1C2D3E4F5}",  // a dash one unit early
      L"1C2D3E4F-5A6B-4C7D-8E9F-A0B1C2D3E4F5}",   // a closing brace alone
      L"{1C2D3E4F-5A6B-4C7D-8E9F-A0B1C2D3E4F5",   // an opening brace alone
      L"{{1C2D3E4F5A6B4C7D8E9FA0B1C2D3E4F5}}",
      L"-1C2D3E4F5A6B4C7D8E9FA0B1C2D3E4F5-",
  };
  for (const wchar_t* text : misplaced) {
    SCOPED_TRACE(std::string(text, text + wcslen(text)));
    auto [parsed, id] = Parse(text);
    EXPECT_FALSE(parsed);
    EXPECT_TRUE(IsSameVelGuid(id, ostra::test::kUnknownId));
  }
}

TEST(GuidText, OnlyTheFormsLengthsParse) {
  for (const std::wstring& form : {kBraced, kDashed, kBracedPlain, kPlain}) {
    // Some lengths belong to another form and must fail all the same: kBraced cut to 36 units is
    // as long as kDashed but begins with a brace, and kPlain extended to 34 is as long as
    // kBracedPlain but has no braces.
    for (size_t length = 0; length <= 40; ++length) {
      // Shorter: the form cut; longer: the form with more after it.
      std::wstring text = length <= form.size() ? form.substr(0, length) : form + std::wstring(length - form.size(), L'A');
      SCOPED_TRACE(std::string(text.begin(), text.end()));
      EXPECT_EQ(Parse(text).first, length == form.size());
    }
  }
  // A null text or a null id is refused without a crash, alone or together.
  EXPECT_FALSE(ParseGuidText(nullptr, nullptr));
  _VELGUID id;
  EXPECT_FALSE(ParseGuidText(nullptr, &id));
  EXPECT_FALSE(ParseGuidText(kBraced.c_str(), nullptr));
}

// --- DPI ----------------------------------------------------------------------------------------------------------

WindowDpi DeviceContextDpi(HWND window) {
  // Reads the DPI independently of GetWindowDpi, to have something to compare it with. The context
  // is released with the same window it was taken from, as the system requires.
  HDC dc = GetDC(window);
  WindowDpi dpi = {static_cast<uint32_t>(GetDeviceCaps(dc, LOGPIXELSX)), static_cast<uint32_t>(GetDeviceCaps(dc, LOGPIXELSY))};
  ReleaseDC(window, dc);
  return dpi;
}

TEST(WindowDpiTest, TheMonitorsDpiWhereTheSystemKeepsOneElseTheDeviceContexts) {
  ostra::test::TestWindow window({.className = L"OstraTest.DpiWindow"});
  WindowDpi context = DeviceContextDpi(window.Get());
  // With 6.1 as the system version GetWindowDpi has to take the device context's values.
  qxTestSetOsVersion(6, 1);
  WindowDpi older = GetWindowDpi(window.Get());
  EXPECT_EQ(older.x, context.x);
  EXPECT_EQ(older.y, context.y);
  WindowDpi desktop = DeviceContextDpi(GetDesktopWindow());
  WindowDpi none = GetWindowDpi(reinterpret_cast<HWND>(0x1234));
  EXPECT_EQ(none.x, desktop.x) << "no window: the desktop's";
  EXPECT_EQ(none.y, desktop.y);

  qxTestSetOsVersion(10, 0);
  // Asked before GetWindowDpi runs, and without loading anything, so that the last branch can show
  // that the call did not bring the module in.
  HMODULE shcore = GetModuleHandleW(L"SHCORE.DLL");
  WindowDpi current = GetWindowDpi(window.Get());
  if (shcore) {
    using Fn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
    auto getDpiForMonitor = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(shcore, "GetDpiForMonitor")));
    ASSERT_TRUE(getDpiForMonitor);
    UINT x = 0, y = 0;
    // Type 0 is the effective DPI, the one that includes the user's scaling.
    ASSERT_EQ(getDpiForMonitor(MonitorFromWindow(window.Get(), MONITOR_DEFAULTTOPRIMARY), 0, &x, &y), S_OK);
    EXPECT_EQ(current.x, x);
    EXPECT_EQ(current.y, y);
  } else {
    EXPECT_EQ(current.x, context.x) << "the monitor API is never loaded for it";
    EXPECT_EQ(GetModuleHandleW(L"SHCORE.DLL"), nullptr);
  }
  // The version set here outlives the test body, so it is put back to 0, 0 for the tests that
  // follow.
  qxTestSetOsVersion(0, 0);
}

}  // namespace
