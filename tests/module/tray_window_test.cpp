// The tray window: the privilege filter, the messages other processes send it, the packages it takes only from its
// own set, and what it does for the IPC commands.
#include "TrayInside.h"

#include <MainUiServer.h>

#include <CVVersion.h>

#include <trace/OstraTrace.h>

#include <gtest/gtest.h>

#include <objbase.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

using traytest::CPostedMessages;
using traytest::CSuite;
using traytest::CTray;
using traytest::Send;
using traytest::WaitFor;
using Posted = CPostedMessages::Posted;
using PostedList = std::vector<Posted>;

// Both hooks are process-wide, so TearDown clears them even when a test stops at a failed ASSERT.
// By then the test's CTray is gone and no window can still call through them. A null switcher
// means the real shell, as the last test uses it.
class TrayWindow : public ::testing::Test {
 protected:
  void TearDown() override {
    TrayWndTestAccess::SetMessageFilter(nullptr);
    TrayWndTestAccess::SetWindowSwitcher(nullptr);
  }
  CSuite suite;
};

// --- the privilege filter ------------------------------------------------------------------------------------------

struct FilterCall {
  HWND window;
  UINT message;
  DWORD action;
};
// Filled while the window is being created as well as by direct calls. The test reads it after
// Start has returned or after its own call, and clears it before each new sequence.
std::vector<FilterCall> g_filterCalls;
// Zero-based position of the call to refuse. SIZE_MAX is never reached by the list's size, so it
// refuses nothing.
size_t g_refuseAt = SIZE_MAX;

BOOL WINAPI RecordingFilter(HWND window, UINT message, DWORD action, PCHANGEFILTERSTRUCT) {
  // Worked out before the call is recorded, while the size still equals this call's position. With
  // g_refuseAt at 2 the third call is refused, and it is recorded all the same.
  bool refuse = g_filterCalls.size() == g_refuseAt;
  g_filterCalls.push_back({window, message, action});
  if (!refuse) return TRUE;
  // The tray builds its HRESULT from the last error, so the code has to be set right before the
  // failing return.
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

// The expected order: the main UI message, the registered names in table order, then the main
// event message. Registering a name again yields the number it already has, so these values match
// those the tray got for itself.
std::vector<UINT> AllowedMessages() {
  std::vector<UINT> messages = {WM_SHOW_MAIN_UI};
  for (const wchar_t* name : kTrayRegisteredMessages) messages.push_back(RegisterWindowMessageW(name));
  messages.push_back(WM_TRAY_SEND_MAIN_EVENT);
  return messages;
}

std::vector<UINT> Messages(const std::vector<FilterCall>& calls) {
  std::vector<UINT> messages;
  for (const auto& call : calls) messages.push_back(call.message);
  return messages;
}

TEST_F(TrayWindow, ThePrivilegeFilterLetsItsEightMessagesThroughInOrderAndStopsAtTheFirstRefusal) {
  g_filterCalls.clear();
  g_refuseAt = SIZE_MAX;
  // Has to be in place before Start, because the window asks for its messages while it is being
  // created.
  TrayWndTestAccess::SetMessageFilter(&RecordingFilter);
  CTray tray;
  HWND window = tray.Start();
  ASSERT_NE(window, nullptr);
  const std::vector<UINT> all = AllowedMessages();
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(Messages(g_filterCalls), all) << "asked for at creation";
  for (const auto& call : g_filterCalls) {
    EXPECT_EQ(call.window, window);
    EXPECT_EQ(call.action, static_cast<DWORD>(MSGFLT_ALLOW));
  }

  // First, middle and last position. The refused call is recorded too, so refusing at 0 leaves one
  // entry, at 2 three and at 7 all eight; that is the + 1 in the expected range.
  for (size_t refuseAt : {size_t{0}, size_t{2}, size_t{7}}) {
    SCOPED_TRACE(refuseAt);
    g_filterCalls.clear();
    g_refuseAt = refuseAt;
    EXPECT_EQ(tray.Window().AllowRegisteredMessages(), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    EXPECT_EQ(Messages(g_filterCalls), std::vector<UINT>(all.begin(), all.begin() + refuseAt + 1))
        << "the messages after the refused one are not asked for";
  }
  g_refuseAt = SIZE_MAX;
  g_filterCalls.clear();
  EXPECT_EQ(tray.Window().AllowRegisteredMessages(), S_OK);
  EXPECT_EQ(g_filterCalls.size(), 8u);
}

TEST_F(TrayWindow, TheSystemsFilterTakesAllEightUnderWine) {
  CTray tray;
  ASSERT_NE(tray.Start(), nullptr);
  // No hook is set here, so the request goes to the system. It is made a second time on a window
  // that already asked at creation, and must succeed again.
  EXPECT_EQ(tray.Window().AllowRegisteredMessages(), S_OK);
}

// --- messages from other processes ---------------------------------------------------------------------------------

TEST_F(TrayWindow, ItsRegisteredMessagesReachItFromAnotherProcess) {
  CTray tray;
  HWND window = tray.Start();
  ASSERT_NE(window, nullptr);
  CPostedMessages posted(window);
  // Two messages are given as numbers in hexadecimal text, the others by the name they are
  // registered under. The sender takes either form, and the test has to turn each into the same
  // number to compare.
  std::vector<std::wstring> names = {L"0x8064", L"0x1788"};
  for (const wchar_t* name : kTrayRegisteredMessages) names.push_back(name);
  for (const auto& name : names) {
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    EXPECT_EQ(Send(L"post " + name + L" 0 0"), S_OK);
    // rfind with start 0 can match only at the beginning, so this tests for the prefix.
    // L\"0x8064\" is parsed in base 16, while any other text is looked up as a registered name.
    UINT id = name.rfind(L"0x", 0) == 0 ? static_cast<UINT>(wcstoul(name.c_str(), nullptr, 16))
                                         : RegisterWindowMessageW(name.c_str());
    EXPECT_EQ(posted.Take(), (PostedList{{id, 0, 0}}));
  }
  EXPECT_TRUE(IsWindow(window)) << "none of them harms the window";
}

// The sender waits while the launch is sent: the main window's side must be there to take it.
TEST_F(TrayWindow, ShowMainUiFromAnotherProcessAnswersOneAndLaunchesWithItsCode) {
  ostra::test::MainUiServer server;
  ASSERT_EQ(server.Start(), S_OK);
  CTray tray;
  ASSERT_NE(tray.Start(), nullptr);
  // Send hands back what the window procedure returned, so 1 is the window's answer and not a
  // status code of the sender.
  EXPECT_EQ(Send(L"send-message 0x8064 0 0"), 1);
  EXPECT_EQ(Send(L"send-message 0x8064 0 7"), 1);
  // The requests are read by index below, so both must have arrived first.
  ASSERT_TRUE(server.WaitForRequests(2));
  EXPECT_EQ(server.Requests()[0].launchCode, 1u) << "no lParam";
  EXPECT_EQ(server.Requests()[1].launchCode, 4u) << "an lParam";
}

TEST_F(TrayWindow, SystemCloseIsIgnoredAndCloseClosesIt) {
  CTray tray;
  HWND window = tray.Start();
  ASSERT_NE(window, nullptr);
  // 0x0112 is WM_SYSCOMMAND and 0xF060 is SC_CLOSE. Windows uses the low four bits of wParam
  // itself, so the window has to mask them: 0xF062 & 0xFFF0 is 0xF060 again.
  EXPECT_EQ(Send(L"send-message 0x0112 0xF060 0"), 0);
  EXPECT_TRUE(IsWindow(window)) << "SC_CLOSE from the system menu leaves it open";
  EXPECT_EQ(Send(L"send-message 0x0112 0xF062 0"), 0);
  EXPECT_TRUE(IsWindow(window)) << "nor with the system's low bits";
  // 0x0010 is WM_CLOSE. The sender's answer does not prove that the window and its thread are
  // gone, so both are waited for.
  EXPECT_EQ(Send(L"send-message 0x0010 0 0"), 0);
  EXPECT_TRUE(WaitFor([&] { return !IsWindow(window); })) << "WM_CLOSE closes it";
  EXPECT_TRUE(WaitFor([&] { return !tray->IsRunning(); })) << "and the tray thread ends with it";
}

// A reference counted object for packages, counting what is held of it.
class CHeld final : public IVelUnknown {
 public:
  VELRESULT QueryInterface(const _VELGUID&, void** out) override {
    *out = nullptr;
    return VELRESULT_NOINTERFACE;
  }
  // The count starts at 0 and not at 1, and Release deletes nothing, since the tests keep these
  // objects on the stack. A count of 0 therefore means that every reference taken has been given
  // back.
  uint64_t AddRef() override { return ++refs; }
  uint64_t Release() override { return --refs; }
  // Atomic because the test thread posts the packages while the window handles them on the tray
  // thread.
  std::atomic<uint64_t> refs{0};
};

TEST_F(TrayWindow, AnEventMessageIsTakenOnlyAsAPackageTheWindowPutInFlightAndOnlyOnce) {
  CTray tray;
  HWND window = tray.Start();
  ASSERT_NE(window, nullptr);
  CPostedMessages posted(window);
  CHeld x, y;
  // Another process's lParam, whatever it points at, is never a package.
  for (const wchar_t* lParam : {L"0x1", L"0x12345678", L"0xFFFFFFFFFFFFFFF0"}) {
    // Values that are no valid package. A window that followed one as a pointer would bring down
    // the test process, so it has to look the value up among its own packages first.
    EXPECT_EQ(Send(std::wstring(L"post 0x054D 0 ") + lParam), S_OK);
    EXPECT_EQ(Send(std::wstring(L"post 0x0557 0 ") + lParam), S_OK);
  }
  posted.Take();
  EXPECT_TRUE(IsWindow(window));

  for (UINT message : {WM_TRAY_FEATURE_EVENT, WM_TRAY_POLICY_CHANGED}) {
    SCOPED_TRACE(message);
    // Called from inside the process, which is the one way a package gets in flight. It carries
    // references to both objects until the window has taken it.
    ASSERT_EQ(tray.Window().PostComponentEvent(message, VELGUID_NULL, &x, &y), S_OK);
    PostedList seen = posted.Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, message);
    EXPECT_EQ(x.refs, 0u) << "taken and freed with its references";
    EXPECT_EQ(y.refs, 0u);
    EXPECT_EQ(TrayWndTestAccess::PackagesInFlight(tray.Window()), 0u);
    // The same lParam once more, from outside: no longer in flight, so nothing is taken twice.
    wchar_t again[64];
    // Rebuilds the very message just handled, with the lParam of the package already taken. If the
    // window still accepted it, the references would be released twice and freed memory would be
    // read.
    swprintf(again, 64, L"post 0x%04X 0 0x%llX", message, static_cast<unsigned long long>(seen[0].lParam));
    EXPECT_EQ(Send(again), S_OK);
    posted.Take();
    EXPECT_TRUE(IsWindow(window));
  }
}

TEST_F(TrayWindow, PackagesStillInFlightGoWithTheWindow) {
  // Outside the block, so that it outlives the tray and its count can be read after the window has
  // gone.
  CHeld x;
  {
    CTray tray;
    ASSERT_NE(tray.Start(), nullptr);
    // Each package holds a reference to x; the second object may be null. Whether a package is
    // handled or dropped at the close, it must give back its reference exactly once for the count
    // to end at 0.
    for (int i = 0; i < 20; ++i)
      ASSERT_EQ(tray.Window().PostComponentEvent(WM_TRAY_FEATURE_EVENT, VELGUID_NULL, &x, nullptr), S_OK);
    // WM_CLOSE is sent: the window takes it before the posted packages.
    tray.Close();
  }
  EXPECT_EQ(x.refs, 0u);
}

// --- the commands' effects -----------------------------------------------------------------------------------------

TEST_F(TrayWindow, SearchAndPeekSetTheWatchersEventsSoThatNoRequestIsLost) {
  CTray tray;
  HWND window = tray.Start();
  ASSERT_NE(window, nullptr);
  CPostedMessages posted(window);
  EXPECT_EQ(Send(L"search 7"), S_OK) << "without a watcher the request is dropped";
  posted.Take();

  CVelPtr<CInput> watcher(new CInput());
  // From here on the window has a watcher whose events it can set; the test keeps its own
  // reference to read them.
  TrayWndTestAccess::PublishHotkeyWatcher(tray.Window(), watcher);
  EXPECT_EQ(Send(L"search 7"), S_OK);
  posted.Take();
  // Nobody waited on the event when the request came: a pulse would have been lost.
  EXPECT_EQ(WaitForSingleObject(watcher->GetShowSearchEvent(), 0), WAIT_OBJECT_0);
  // The wait above used up the signal, so a second one with no waiting time must find the event
  // reset.
  EXPECT_EQ(WaitForSingleObject(watcher->GetShowSearchEvent(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "auto-reset";

  CVVersion::EnsureInitialized();
  // 0x409 is English (United States) and 0x407 German (Germany). The sender gets S_OK and the
  // message is posted for both; the language decides only whether the event is set. The first wait
  // resets the event, so the second language starts from an unset one.
  for (LANGID language : {LANGID{0x409}, LANGID{0x407}}) {
    SCOPED_TRACE(language);
    CVVersion::UiLanguage = language;
    EXPECT_EQ(Send(L"peek 1"), S_OK);
    posted.Take();
    EXPECT_EQ(WaitForSingleObject(watcher->GetPeekEvent(), 0),
              language == 0x409 ? WAIT_OBJECT_0 : static_cast<DWORD>(WAIT_TIMEOUT))
        << "a peek only in English (United States)";
  }
  // Withdraws the watcher while the tray is still running, so that the window closes without one.
  TrayWndTestAccess::PublishHotkeyWatcher(tray.Window(), {});
}

// Must run on the thread in question, since an apartment belongs to the calling thread. Where COM
// is not initialized the query fails, and the marker value is returned in place of a type.
int CurrentApartment() {
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  return SUCCEEDED(CoGetApartmentType(&type, &qualifier)) ? static_cast<int>(type) : QX_APPID_NO_APARTMENT;
}

// The first single-threaded apartment of a process is reported as the main one. Which of the two a
// call gets depends on what else runs in the process, so both count.
bool IsSingleThreaded(int apartment) { return apartment == APTTYPE_STA || apartment == APTTYPE_MAINSTA; }

std::vector<int> g_switcherApartments;

// Records the apartment at the moment of the call, which cannot be found out afterwards. Its
// failure code shows that the sender's S_OK does not depend on the switcher's result.
HRESULT RecordingSwitcher() {
  g_switcherApartments.push_back(CurrentApartment());
  return E_NOTIMPL;
}

TEST_F(TrayWindow, TheApplicationIdGoesToTheSuiteObjectInAnApartmentOfTheCallsOwn) {
  CTray tray;
  HWND window = tray.Start();
  ASSERT_NE(window, nullptr);
  CPostedMessages posted(window);
  // Cleared right before the command, so that the log holds this request's calls and the indices
  // below are exact.
  qxAppIdTestLogClear();
  EXPECT_EQ(Send(L"appid"), S_OK);
  posted.Take();
  std::vector<qxAppIdLogRecord> calls = traytest::AppIdCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].operation, QX_APPID_OP_SET_WINDOW);
  // The object is given the desktop window and not the tray's own, and it is given it before the
  // application id is set.
  EXPECT_EQ(calls[0].window, GetDesktopWindow());
  EXPECT_EQ(calls[1].operation, QX_APPID_OP_SET_APPLICATION_ID);
  EXPECT_EQ(calls[1].kind, 6u);
  EXPECT_STREQ(calls[1].id, L"Veltorin.Ostra");
  for (const auto& call : calls) {
    EXPECT_EQ(call.threadId, GetWindowThreadProcessId(window, nullptr)) << "on the tray thread";
    EXPECT_TRUE(IsSingleThreaded(call.apartment)) << call.apartment;
  }
}

TEST_F(TrayWindow, AnApplicationIdTheSuiteRefusesChangesNothingElse) {
  CTray tray;
  HWND window = tray.Start();
  ASSERT_NE(window, nullptr);
  CPostedMessages posted(window);
  // Makes the second of the two calls fail. Both still appear in the log, because the window call
  // comes first and the failing call is recorded as well.
  qxAppIdTestSetFailure(QX_APPID_OP_SET_APPLICATION_ID, E_ACCESSDENIED);
  qxAppIdTestLogClear();
  EXPECT_EQ(Send(L"appid"), S_OK) << "the sender heard back when the message was posted";
  posted.Take();
  EXPECT_EQ(traytest::AppIdCalls().size(), 2u);
  // S_OK removes the failure again. The next step then tests the missing object alone.
  qxAppIdTestSetFailure(QX_APPID_OP_SET_APPLICATION_ID, S_OK);
  // No object at all: nothing is called.
  qxTestBrokerSetMapping(&CLSID_ApplicationIdentity, nullptr);
  qxAppIdTestLogClear();
  EXPECT_EQ(Send(L"appid"), S_OK);
  posted.Take();
  EXPECT_TRUE(traytest::AppIdCalls().empty());
  EXPECT_TRUE(IsWindow(window));
}

// Traces at information level and above, for one test.
class CInfoTraces {
 public:
  // The sink gets this object as its context, so the object must stay in place while it is
  // registered. The destructor removes the sink before the lock and the lines are destroyed.
  CInfoTraces() { ostra::trace::SetSink(&Sink, this, ostra::trace::kLevelInformation); }
  ~CInfoTraces() { ostra::trace::SetSink(nullptr, nullptr); }
  bool Has(const std::wstring& text) {
    // Traces arrive on the thread that writes them, such as the tray thread, while the test
    // searches from its own. The same lock guards both sides.
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& line : m_lines)
      if (line.find(text) != std::wstring::npos) return true;
    return false;
  }

 private:
  static void Sink(const ostra::trace::Record& record, void* self) {
    auto* traces = static_cast<CInfoTraces*>(self);
    std::lock_guard<std::mutex> guard(traces->m_lock);
    // Keeps a copy of the text, so that the line can be searched after the sink call has returned.
    traces->m_lines.push_back(record.text);
  }
  std::mutex m_lock;
  std::vector<std::wstring> m_lines;
};

TEST_F(TrayWindow, TheWindowSwitcherIsAskedOfTheShellInAnApartment) {
  CTray tray;
  HWND window = tray.Start();
  ASSERT_NE(window, nullptr);
  CPostedMessages posted(window);
  g_switcherApartments.clear();
  TrayWndTestAccess::SetWindowSwitcher(&RecordingSwitcher);
  EXPECT_EQ(Send(L"switcher"), S_OK);
  EXPECT_EQ(Send(L"switcher"), S_OK);
  posted.Take();
  ASSERT_EQ(g_switcherApartments.size(), 2u);
  for (int apartment : g_switcherApartments) EXPECT_TRUE(IsSingleThreaded(apartment)) << apartment;

  // The real shell: Wine creates the shell object, whose window switcher is not implemented there. Without an
  // apartment the creation itself would fail (CO_E_NOTINITIALIZED).
  TrayWndTestAccess::SetWindowSwitcher(nullptr);
  // Created after the two recorded calls, so its lines come from the real shell's turn. It is
  // destroyed before the tray, which then closes with no sink attached.
  CInfoTraces traces;
  EXPECT_EQ(Send(L"switcher"), S_OK);
  posted.Take();
  EXPECT_TRUE(traces.Has(L"shell object created (0x00000000)"));
  // 0x80004001 is E_NOTIMPL. The sender still got S_OK above, as its answer covers the posting and
  // not what the shell did.
  EXPECT_TRUE(traces.Has(L"window switcher answered 0x80004001"));
}

}  // namespace
