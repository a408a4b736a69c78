// The contextual-feedback trigger of the module's sources against the settings and feature stand-ins, its probe
// against a loopback listener of the test's own, and the address rule and counter sum on their own; the built
// module's launcher showing the survey page of the framework stand-in.
#include <SettingsTest.h>
#include <TestWindow.h>
#include <Waits.h>

#include <ContextualFeedback.h>
#include <VelHTML/VelHTML.h>
#include <qxFeature/qxFeature.h>
#include <qxLib/qxLib.h>
#include <zulLib/ZUL_Components.h>
#include <zulLib/ZUL_ProductUtils.h>

#include <winsock2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace ostra::test {
namespace {

// Default id of Ask and of the launcher's Init. Tests that need counters of other ids use 11 to
// 13, so the count of this one stays apart.
constexpr uint32_t kId = kDefaultFeedbackId;

// The rejected addresses mostly differ from an accepted one in a single part: scheme, path, query,
// credentials or host. A segment before or after the file name is refused as well, so the whole
// path has to match and not merely its ending.
TEST(SurveyEndpoint, OnlyHttpsWithTheSurveysPathIsAccepted) {
  struct Case {
    const wchar_t* url;
    bool accepted;
  } cases[] = {
      {L"https://127.0.0.1:8443/rate40.asp", true},
      {L"https://survey.example.com/rate40.asp", true},
      {L"http://127.0.0.1:8443/rate40.asp", false},
      {L"ftp://127.0.0.1/rate40.asp", false},
      {L"https://127.0.0.1/rate41.asp", false},
      {L"https://127.0.0.1/rate40.asp/x", false},
      {L"https://127.0.0.1/x/rate40.asp", false},
      {L"https://127.0.0.1/rate40.asp?who=me", false},
      {L"https://user:pw@127.0.0.1/rate40.asp", false},
      {L"https:///rate40.asp", false},
      {L"file://C:/rate40.asp", false},
      {L"", false},
      {nullptr, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSurveyEndpointAccepted(c.url), c.accepted) << (c.url ? c.url : L"(null)");
}

// The first two sums fit: 0xFFFFFFF0 + 0xF is exactly 0xFFFFFFFF. The third would wrap round to
// 0x10, a small number that a limit check would let through, so the sum has to stay at the top.
TEST(FeedbackCounterSum, SaturatesAtTheTop) {
  EXPECT_EQ(AddSaturating(1, 2), 3u);
  EXPECT_EQ(AddSaturating(0xFFFFFFF0u, 0xFu), 0xFFFFFFFFu);
  EXPECT_EQ(AddSaturating(0xFFFFFFF0u, 0x20u), 0xFFFFFFFFu);
  EXPECT_EQ(AddSaturating(0xFFFFFFFFu, 0xFFFFFFFFu), 0xFFFFFFFFu);
}

// A TCP listener on loopback that accepts and closes; the probe's forced check is a connect.
class LoopbackListener {
 public:
  // Startup, bind and listen run before the accept thread begins, so the thread finds a socket
  // already set up. Failures are not thrown: they leave m_port at 0, which FeedbackTrigger::SetUp
  // asserts against.
  LoopbackListener() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    m_socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Zeroing leaves sin_port at 0, which asks the system for any free port, so parallel or
    // repeated runs do not fight over a fixed one.
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    // getsockname has to follow bind, because the port is chosen only then. It overwrites address
    // with the real port, still in network byte order.
    if (bind(m_socket, reinterpret_cast<sockaddr*>(&address), size) == 0 && listen(m_socket, 8) == 0 &&
        getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &size) == 0)
      m_port = ntohs(address.sin_port);
    // Started in the constructor's body, when all members are initialised. The loop has no stop
    // flag; it ends when accept fails, which the destructor brings about.
    m_thread = std::thread([this] {
      for (;;) {
        SOCKET client = accept(m_socket, nullptr, nullptr);
        if (client == INVALID_SOCKET) return;
        // Raised on the accept thread and read on the test's thread, hence the atomic. A client's
        // connect can complete from the backlog shortly before this line runs.
        ++m_accepted;
        closesocket(client);
      }
    });
  }
  ~LoopbackListener() {
    // Closing the socket makes the blocked accept fail, and that ends the thread. Joining first
    // would wait forever, and WSACleanup comes last because the thread uses Winsock until it
    // returns.
    closesocket(m_socket);
    m_thread.join();
    WSACleanup();
  }
  uint16_t Port() const { return m_port; }
  int Accepted() const { return m_accepted; }

 private:
  SOCKET m_socket = INVALID_SOCKET;
  uint16_t m_port = 0;
  std::atomic<int> m_accepted{0};
  std::thread m_thread;
};

// A port nothing listens on: bound once, then closed.
uint16_t ClosedPort() {
  // Relies on Winsock being started already, which the fixture's listener member has done by the
  // time a test calls this.
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof address;
  bind(s, reinterpret_cast<sockaddr*>(&address), size);
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
  // The socket was bound but never put to listen. Once it is closed, a connect to its port on
  // loopback finds no listener.
  closesocket(s);
  return ntohs(address.sin_port);
}

// Fills the single id placeholder of a key path pattern. The cast gives swprintf an argument of
// the size of a long, and the text with its terminator has to fit in 160 characters.
std::wstring Path(const wchar_t* pattern, uint32_t id) {
  wchar_t text[160];
  swprintf(text, 160, pattern, static_cast<unsigned long>(id));
  return text;
}

// After SetUp every condition is met and a plain Ask() is granted, so a test has only to take away
// the condition it is about. The listener is a member and counts connections over the whole test,
// including any SetUp repeated inside the test body.
class FeedbackTrigger : public SettingsStoreTest {
 public:
  // The base comes first because the endpoint and limits below are written through its settings
  // store.
  void SetUp() override {
    SettingsStoreTest::SetUp();
    qxFeatureTestReset();
    qxTestBrokerSetMapping(&CLSID_SettingsManager, (BinFolder() + L"\\qxSet.dll").c_str());
    qxTestBrokerSetMapping(&IID_IFeatureManager, (BinFolder() + L"\\qxFeature.dll").c_str());
    ASSERT_TRUE(qxFeatureTestAddComponent(&GUID_MainComponent, L"main", 1));
    // Values 42 and 10 of the main component are both needed for a prompt: EachConditionDenies
    // switches 42 off and deletes 10, and either one alone denies.
    ASSERT_TRUE(qxFeatureTestSetBool(&GUID_MainComponent, QX_FEATURE_CONFIGURATION, 42, TRUE));
    ASSERT_TRUE(qxFeatureTestSetBool(&GUID_MainComponent, QX_FEATURE_CONFIGURATION, 10, TRUE));
    ASSERT_NE(listener.Port(), 0);
    // The address says https, yet the listener speaks no TLS. That is enough, since a completed
    // connect already satisfies the probe.
    SetEndpoint(L"https://127.0.0.1:" + std::to_wstring(listener.Port()) + L"/rate40.asp");
    // ShowCount limits one id's own count, MaxCount the sum over all ids. With 5 and 100, a fresh
    // id has room under both.
    Dword(Path(kFeedbackLimitKey, kId), L"ShowCount", 5);
    Dword(kFeedbackLimitsKey, L"MaxCount", 100);
  }
  // Undoes SetUp in reverse, the base last. Several tests call this in mid-test followed by SetUp,
  // so it has to leave a state from which SetUp can start again.
  void TearDown() override {
    qxTestBrokerSetMapping(&IID_IFeatureManager, nullptr);
    qxTestBrokerSetMapping(&CLSID_SettingsManager, nullptr);
    qxFeatureTestReset();
    SettingsStoreTest::TearDown();
  }

  // Opens the key, lets the caller change it and saves it. A failed ASSERT returns only from the
  // function or lambda it stands in, so the calling test is marked as failed but runs on.
  void Save(const std::wstring& path, const std::function<void(ISettingsKey*)>& change) {
    auto manager = Manager();
    auto key = Key(manager.Get(), path.c_str(), true);
    // Stops before the callback, which uses the pointer without a check of its own.
    ASSERT_TRUE(key);
    change(key.Get());
    ASSERT_EQ(manager->SaveKey(key.Get()), VELRESULT_OK);
  }
  void Dword(const std::wstring& path, const wchar_t* name, uint32_t value) {
    Save(path, [&](ISettingsKey* key) { ASSERT_EQ(key->SetDword(name, value), VELRESULT_OK); });
  }
  // The result of DeleteValue is ignored, so deleting a value that is not there does not fail the
  // test by itself.
  void Delete(const std::wstring& path, const wchar_t* name) {
    Save(path, [&](ISettingsKey* key) { key->DeleteValue(name); });
  }
  void SetEndpoint(const std::wstring& url) {
    Save(kFeedbackLimitsKey,
         [&](ISettingsKey* key) { ASSERT_EQ(key->SetString(kFeedbackEndpointValue, url.c_str()), VELRESULT_OK); });
  }
  // Reads through a manager of its own on each call. A value that cannot be read gives nullopt,
  // which keeps "never written" apart from a stored 0; the tests rely on that difference.
  std::optional<uint32_t> Stored(uint32_t id, const wchar_t* name) {
    uint32_t value = 0;
    auto manager = Manager();
    auto key = Key(manager.Get(), Path(kFeedbackCounterKey, id).c_str());
    if (VelFailed(ReadDword(key.Get(), name, value))) return std::nullopt;
    return value;
  }
  // The force key is added only when asked for, so an ordinary request lacks it altogether instead
  // of carrying false.
  static suite::Ref<qx::IKeyValueCollection> Request(uint32_t version, bool force = false) {
    auto request = suite::Ref<qx::IKeyValueCollection>::Attach(qxCreateKeyValueCollection());
    request->SetUInt32(kFeedbackRequestVersion, version);
    if (force) request->SetBool(kFeedbackRequestForce, true);
    return request;
  }
  // Makes a new trigger object for each request, so whatever one request remembers for the next
  // has to come from the settings store.
  bool Ask(uint32_t version = 1, bool force = false, uint32_t id = kId) {
    CContextualFeedback trigger;
    return trigger.OnEvent(id, nullptr, Request(version, force).Get());
  }

  // Built together with the fixture, before SetUp runs, which needs its port for the endpoint.
  LoopbackListener listener;
};

// With nothing stored, request 1 writes version 1 and count 1. The second request has the same
// version, so it only raises the count to 2.
TEST_F(FeedbackTrigger, FirstRequestStartsTheCountAndCountsThePrompt) {
  EXPECT_TRUE(Ask(1));
  EXPECT_EQ(Stored(kId, L"version"), 1u);
  EXPECT_EQ(Stored(kId, L"IncrementCounter"), 1u);
  EXPECT_GE(listener.Accepted(), 1) << "the survey was probed";
  EXPECT_TRUE(Ask(1));
  EXPECT_EQ(Stored(kId, L"IncrementCounter"), 2u);
}

// The stored count 5 equals ShowCount 5, so version 3 is denied. Version 2 is older and may not
// reset anything. Version 4 is newer: the count goes back to 0 and this prompt makes it 1.
TEST_F(FeedbackTrigger, NewerVersionStartsTheCountAgain) {
  Dword(Path(kFeedbackCounterKey, kId), L"version", 3);
  Dword(Path(kFeedbackCounterKey, kId), L"IncrementCounter", 5);
  EXPECT_FALSE(Ask(3)) << "five of five shown";
  EXPECT_FALSE(Ask(2)) << "an older version changes nothing";
  EXPECT_EQ(Stored(kId, L"IncrementCounter"), 5u);
  EXPECT_TRUE(Ask(4));
  EXPECT_EQ(Stored(kId, L"version"), 4u);
  EXPECT_EQ(Stored(kId, L"IncrementCounter"), 1u);
}

// Each case breaks one condition in an otherwise granting setup, then checks both the denial and
// that the id's count stays as it was.
TEST_F(FeedbackTrigger, EachConditionDenies) {
  struct Case {
    const char* name;
    std::function<void(FeedbackTrigger&)> arrange;
  } cases[] = {
      {"no ShowCount", [](FeedbackTrigger& t) { t.Delete(Path(kFeedbackLimitKey, kId), L"ShowCount"); }},
      {"ShowCount reached",
       [](FeedbackTrigger& t) {
         // One prompt allowed and one already shown: reaching the limit denies, not only passing
         // it.
         t.Dword(Path(kFeedbackLimitKey, kId), L"ShowCount", 1);
         t.Dword(Path(kFeedbackCounterKey, kId), L"version", 1);
         t.Dword(Path(kFeedbackCounterKey, kId), L"IncrementCounter", 1);
       }},
      {"no MaxCount", [](FeedbackTrigger& t) { t.Delete(kFeedbackLimitsKey, L"MaxCount"); }},
      {"MaxCount 0", [](FeedbackTrigger& t) { t.Dword(kFeedbackLimitsKey, L"MaxCount", 0); }},
      {"three ids at MaxCount",
       [](FeedbackTrigger& t) {
         // 2 + 3 + 5 is 10, which equals MaxCount. The asked id has no count of its own here, so
         // the denial comes from the other ids alone.
         t.Dword(kFeedbackLimitsKey, L"MaxCount", 10);
         for (auto [id, count] : {std::pair{11u, 2u}, std::pair{12u, 3u}, std::pair{13u, 5u}})
           t.Dword(Path(kFeedbackCounterKey, id), L"IncrementCounter", count);
       }},
      {"counters past 2^32 would wrap under MaxCount",
       [](FeedbackTrigger& t) {
         // 0xFFFFFFF0 + 0x20 would wrap to 0x10, far below MaxCount. The saturated sum is
         // 0xFFFFFFFF, which equals MaxCount and so denies.
         t.Dword(kFeedbackLimitsKey, L"MaxCount", 0xFFFFFFFFu);
         t.Dword(Path(kFeedbackCounterKey, 11), L"IncrementCounter", 0xFFFFFFF0u);
         t.Dword(Path(kFeedbackCounterKey, 12), L"IncrementCounter", 0x20u);
       }},
      {"gate says 3",
       [](FeedbackTrigger&) {
         // SetUp adds no gate component, and prompts are granted without one. The value 3 denies,
         // while 2 is let through in AllowedWhereTheLimitsLeaveRoom.
         qxFeatureTestAddComponent(&GUID_FeedbackGate, L"gate", 1);
         qxFeatureTestSetU32(&GUID_FeedbackGate, QX_FEATURE_RUNTIME, 0, 3);
       }},
      {"main 42 off",
       [](FeedbackTrigger&) { qxFeatureTestSetBool(&GUID_MainComponent, QX_FEATURE_CONFIGURATION, 42, FALSE); }},
      {"main 10 unreadable",
       [](FeedbackTrigger&) { qxFeatureTestDeleteValue(&GUID_MainComponent, QX_FEATURE_CONFIGURATION, 10); }},
      {"port closed",
       [](FeedbackTrigger& t) {
         // The address itself keeps the endpoint rule, so only the failing connect can deny this
         // case.
         t.SetEndpoint(L"https://127.0.0.1:" + std::to_wstring(ClosedPort()) + L"/rate40.asp");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // GoogleTest has already run SetUp once before the body. Tearing down first gives each case a
    // fresh store, and the framework's own TearDown clears up after the last one.
    TearDown();
    SetUp();
    c.arrange(*this);
    // Makes the request's version equal to the stored one. Were it newer, the count would start
    // again and the count arranged by the "ShowCount reached" case would no longer matter.
    Dword(Path(kFeedbackCounterKey, kId), L"version", 1);
    // May be nullopt, as most cases store no count for this id. Comparing the optionals then also
    // proves that no count was created.
    auto before = Stored(kId, L"IncrementCounter");
    EXPECT_FALSE(Ask(1));
    EXPECT_EQ(Stored(kId, L"IncrementCounter"), before) << "a denied prompt is not counted";
  }
}

TEST_F(FeedbackTrigger, AllowedWhereTheLimitsLeaveRoom) {
  // The three counters below add up to 10, one under this limit, so exactly one more prompt fits.
  // It is the counterpart of the denied case with MaxCount 10.
  Dword(kFeedbackLimitsKey, L"MaxCount", 11);
  for (auto [id, count] : {std::pair{11u, 2u}, std::pair{12u, 3u}, std::pair{13u, 5u}})
    Dword(Path(kFeedbackCounterKey, id), L"IncrementCounter", count);
  qxFeatureTestAddComponent(&GUID_FeedbackGate, L"gate", 1);
  // The highest gate value tried that still allows a prompt; EachConditionDenies covers 3.
  qxFeatureTestSetU32(&GUID_FeedbackGate, QX_FEATURE_RUNTIME, 0, 2);
  EXPECT_TRUE(Ask(1));
}

// The id's own count at the top of its range: counted up to the limit and no further.
TEST_F(FeedbackTrigger, OwnCountNearTheTopStopsAtTheLimit) {
  // Both limits sit at the largest value, so the id's count reaches them in the same step.
  Dword(Path(kFeedbackLimitKey, kId), L"ShowCount", 0xFFFFFFFFu);
  Dword(kFeedbackLimitsKey, L"MaxCount", 0xFFFFFFFFu);
  Dword(Path(kFeedbackCounterKey, kId), L"version", 1);
  // One below the top: the first request counts up to 0xFFFFFFFF. A second increment would wrap to
  // 0 and open the limits again, so that request must be denied instead.
  Dword(Path(kFeedbackCounterKey, kId), L"IncrementCounter", 0xFFFFFFFEu);
  EXPECT_TRUE(Ask(1));
  EXPECT_EQ(Stored(kId, L"IncrementCounter"), 0xFFFFFFFFu);
  EXPECT_FALSE(Ask(1)) << "both limits reached";
  EXPECT_EQ(Stored(kId, L"IncrementCounter"), 0xFFFFFFFFu);
}

// Each address names the listener's real port, so a probe made in spite of the refusal would show
// up in its count.
TEST_F(FeedbackTrigger, RefusedEndpointIsNeverTouched) {
  const std::wstring port = std::to_wstring(listener.Port());
  for (const std::wstring& url : {L"http://127.0.0.1:" + port + L"/rate40.asp",
                                  L"https://127.0.0.1:" + port + L"/other.asp",
                                  L"https://127.0.0.1:" + port + L"/rate40.asp?x=1"}) {
    SetEndpoint(url);
    EXPECT_FALSE(Ask(1)) << url;
  }
  // The count rises on the listener's thread, a little after a connect, so zero has to hold for a
  // while and not just at one moment.
  EXPECT_TRUE(HoldsFor([&] { return listener.Accepted() == 0; }, 200)) << "no connection was made";
}

TEST_F(FeedbackTrigger, ForcedRequestMindsOnlyTheWindow) {
  // The http scheme and the MaxCount of 0 would each deny an ordinary request. A grant therefore
  // shows that force skips both the endpoint and the limits.
  SetEndpoint(L"http://127.0.0.1:1/rate40.asp");
  Dword(kFeedbackLimitsKey, L"MaxCount", 0);
  EXPECT_TRUE(Ask(7, true));
  EXPECT_EQ(Stored(kId, L"version"), std::nullopt) << "no version written";
  EXPECT_EQ(Stored(kId, L"IncrementCounter"), std::nullopt) << "not counted";
  WindowSettings settings;
  // A window of the feedback window's class already exists from here on, and that alone stops even
  // a forced request.
  settings.className = kFeedbackWindowClass;
  TestWindow window(settings);
  ASSERT_TRUE(window.Get());
  EXPECT_FALSE(Ask(7, true));
}

// Covers both a null request and a collection without the version key. Neither may lead to a
// probe, so the listener's count stays 0.
TEST_F(FeedbackTrigger, RequestWithoutVersionIsDenied) {
  CContextualFeedback trigger;
  EXPECT_FALSE(trigger.OnEvent(kId, nullptr, nullptr));
  auto empty = suite::Ref<qx::IKeyValueCollection>::Attach(qxCreateKeyValueCollection());
  EXPECT_FALSE(trigger.OnEvent(kId, nullptr, empty.Get()));
  EXPECT_EQ(listener.Accepted(), 0);
}

// The store refuses to save the id's key: the newer version's count reset and the version itself go together, so
// neither reaches the store, and the request with its old count is still held to the old limit.
TEST_F(FeedbackTrigger, FailedSaveLeavesNeitherVersionNorCountChanged) {
  // The store is run with and without transactions, since the trigger has to keep version and
  // count together in both.
  struct Case {
    const char* name;
    uint32_t interfaces;
  } cases[] = {
      {"saved together at the end", QX_SET_HAS_ALL},
      {"each write saved at once", QX_SET_HAS_ALL & ~QX_SET_HAS_TRANSACTIONS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // Version 1 has used up its 5 prompts. Request 2 would reset the count and be granted, were it
    // not for the save that fails.
    Dword(Path(kFeedbackCounterKey, kId), L"version", 1);
    Dword(Path(kFeedbackCounterKey, kId), L"IncrementCounter", 5);
    qxSetTestSetInterfaces(c.interfaces);
    // Set only after the two writes above, which save the same key and would fail too. The failure
    // is bound to this one path, so the limits key is not affected.
    qxSetTestSetFailure(QX_SET_OP_SAVER_SAVE_KEY, Path(kFeedbackCounterKey, kId).c_str(), QX_SET_E_STORE_FULL);
    EXPECT_FALSE(Ask(2));
    qxSetTestSetFailure(QX_SET_OP_SAVER_SAVE_KEY, Path(kFeedbackCounterKey, kId).c_str(), 0);
    EXPECT_EQ(Stored(kId, L"version"), 1u);
    EXPECT_EQ(Stored(kId, L"IncrementCounter"), 5u);
  }
}

// A prompt is granted only once it is counted in the store: a count the store refuses to save would let the prompt
// come back on every request.
TEST_F(FeedbackTrigger, PromptWhoseCountIsNotSavedIsDenied) {
  for (uint32_t interfaces : {uint32_t{QX_SET_HAS_ALL}, uint32_t{QX_SET_HAS_ALL & ~QX_SET_HAS_TRANSACTIONS}}) {
    SCOPED_TRACE(interfaces);
    TearDown();
    SetUp();
    // The version matches and 2 of 5 prompts are used, so nothing but the failing save can deny
    // the first request.
    Dword(Path(kFeedbackCounterKey, kId), L"version", 1);
    Dword(Path(kFeedbackCounterKey, kId), L"IncrementCounter", 2);
    qxSetTestSetInterfaces(interfaces);
    qxSetTestSetFailure(QX_SET_OP_SAVER_SAVE_KEY, Path(kFeedbackCounterKey, kId).c_str(), QX_SET_E_STORE_FULL);
    EXPECT_FALSE(Ask(1));
    qxSetTestSetFailure(QX_SET_OP_SAVER_SAVE_KEY, Path(kFeedbackCounterKey, kId).c_str(), 0);
    EXPECT_EQ(Stored(kId, L"IncrementCounter"), 2u);
    // The same request passes once saving works and takes the count from 2 to 3, so the denied
    // attempt left no trace in it.
    EXPECT_TRUE(Ask(1)) << "granted again once the store saves";
    EXPECT_EQ(Stored(kId, L"IncrementCounter"), 3u);
  }
}

// The built module's launcher, its trigger from the broker as the suite's callers get both, showing the survey page
// modal on a thread of the test's own while the test plays the page's part.
class FeedbackLauncher : public FeedbackTrigger {
 public:
  // The base prepares a setup in which prompts are granted; this adds the path macros and maps
  // both classes to the built module, so the launcher and its trigger come from the same DLL.
  void SetUp() override {
    FeedbackTrigger::SetUp();
    VelHtmlTestReset();
    ASSERT_TRUE(qxTestSetPathMacro(L"INSTALLDIR64", BinFolder().c_str()));
    ASSERT_TRUE(qxTestSetPathMacro(L"MUIDIR", (BinFolder() + L"\\fixtures").c_str()));
    const std::wstring module = BinFolder() + L"\\OstraTray.dll";
    qxTestBrokerSetMapping(&CLSID_ContextualFeedbackLauncher, module.c_str());
    qxTestBrokerSetMapping(&CLSID_ContextualFeedback, module.c_str());
  }
  void TearDown() override {
    // A show that never ended leaves its page to close before its thread can be joined.
    for (DWORD i = 0; m_show.joinable() && i < VelHtmlTestPageCount(); ++i) {
      VelHtmlPageInfo info = {};
      BOOL closed = FALSE;
      // Closing the page ends the modal Show, which the join below waits for. This is needed when
      // a failed ASSERT left the test before it closed the page.
      if (VelHtmlTestPageAt(i, &info)) VelHtmlTestClosePage(info.page, 0, &closed);
    }
    // Destroying a std::thread that is still joinable ends the process, and the thread also uses
    // the mappings and macros removed below, so it has to finish first.
    if (m_show.joinable()) m_show.join();
    EXPECT_EQ(VelHtmlTestPageCount(), 0u);
    qxTestBrokerSetMapping(&CLSID_ContextualFeedback, nullptr);
    qxTestBrokerSetMapping(&CLSID_ContextualFeedbackLauncher, nullptr);
    qxTestSetPathMacro(L"INSTALLDIR64", nullptr);
    qxTestSetPathMacro(L"MUIDIR", nullptr);
    VelHtmlTestReset();
    FeedbackTrigger::TearDown();
  }

  // E_PENDING marks a call that was never made, so a test cannot mistake it for an answer of Init
  // or Show.
  struct Answers {
    HRESULT init = E_PENDING;
    HRESULT show = E_PENDING;
    HWND parent = nullptr;
  };

  // Init and Show on a thread that owns the page's parent, as a caller's window thread would.
  void Start(const suite::Ref<qx::IKeyValueCollection>& request) {
    m_answers = {};
    // The previous show has to be joined by Finish before this assignment, as replacing a joinable
    // std::thread ends the process. The request is captured by value, so the thread keeps its own
    // reference while the test goes on.
    m_show = std::thread([this, request] {
      WindowSettings settings;
      settings.className = L"FeedbackTest.Parent";
      TestWindow parent(settings);
      // Published before Init, so that the test can compare it with the page's owner while Show is
      // still running.
      m_parent = parent.Get();
      Answers answers;
      suite::Ref<IFeedbackLauncher> launcher;
      answers.init = CreateObjectById(CLSID_ContextualFeedbackLauncher, IID_IFeedbackLauncher, launcher.Out());
      if (SUCCEEDED(answers.init)) answers.init = launcher->Init(kId, parent.Get(), request.Get());
      // Called even after a failed Init, as long as there is a launcher:
      // ShowsNothingWhenThePromptIsDeniedOrHasNoTrigger checks the answer of Show in that state.
      if (launcher) answers.show = launcher->Show();
      // Taken only to hand over the answers. Holding it during the modal Show would block the
      // test's thread for as long as the page is open.
      std::lock_guard<std::mutex> guard(m_lock);
      m_answers = answers;
    });
  }
  // What Init and Show answered once the show's thread has ended.
  Answers Finish() {
    // Blocks until Show returns, so a test has to close an open page before calling this.
    // Afterwards m_show is no longer joinable and Start may be used again.
    if (m_show.joinable()) m_show.join();
    std::lock_guard<std::mutex> guard(m_lock);
    return m_answers;
  }
  // Searches the framework's call log for a page's started event. One hit is enough, so the answer
  // covers every show logged in the test so far.
  static bool PageWasShown() {
    for (DWORD i = 0, n = VelHtmlTestCallCount(); i < n; ++i) {
      VelHtmlCallRecord r;
      if (VelHtmlTestCallGet(i, &r) && r.object == VELHTML_OBJECT_PAGE && r.slot == VELHTML_PAGE_EVENT_STARTED)
        return true;
    }
    return false;
  }

  std::thread m_show;
  std::mutex m_lock;
  Answers m_answers;
  std::atomic<HWND> m_parent{nullptr};
};

// A collection standing for an object the caller hands on to the page, told apart by its mark.
suite::Ref<qx::IKeyValueCollection> Marked(uint32_t mark) {
  auto object = suite::Ref<qx::IKeyValueCollection>::Attach(qxCreateKeyValueCollection());
  // Key 9 is the place MarkOf reads the mark from. Marks must not be 0, since MarkOf returns 0
  // when it finds none.
  object->SetUInt32(9, mark);
  return object;
}

// The mark of the object under `key`; 0 when there is none.
uint32_t MarkOf(qx::IKeyValueCollection* parameters, uint32_t key) {
  suite::Ref<IVelUnknown> value;
  if (!parameters->GetObjectValue(key, value.Out())) return 0;
  // An object of another type, or a collection without a mark, gives 0 just as a missing object
  // does.
  auto object = suite::Ref<qx::IKeyValueCollection>::Query(value.Get(), qx::IID_IKeyValueCollection);
  uint32_t mark = 0;
  return object && object->GetUInt32(9, &mark) ? mark : 0;
}

TEST_F(FeedbackLauncher, ShowsTheSurveyWithTheRequestsParametersAndAnswersWhetherItEndedWithAResult) {
  struct Case {
    const char* name;
    uint32_t version;
    bool first, second;
    int64_t result;
    HRESULT answer;
  } cases[] = {
      {"both objects, result 0", 3, true, true, 0, S_OK},
      {"the first object, a result", 3, true, false, 7, S_FALSE},
      {"no objects, a negative result", 4, false, false, -1, S_FALSE},
  };
  // The store is kept between the cases, so the count carries on: versions 3, 3 and 4 give 1, 2
  // and then 1 again.
  uint32_t counted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = Request(c.version);
    if (c.first) request->SetObjectValue(kFeedbackRequestFirst, Marked(41).Get());
    if (c.second) request->SetObjectValue(kFeedbackRequestSecond, Marked(42).Get());
    Start(request);
    // Waits up to 20 seconds for the page to finish loading on the other thread; 0 means that it
    // did not come.
    uint32_t page = VelHtmlTestWaitForPage(L"cssbase.loc/contextual_feedback.UI", VELHTML_PAGE_COMPLETE, 20000);
    ASSERT_NE(page, 0u);
    VelHtmlPageInfo info = {};
    ASSERT_TRUE(VelHtmlTestPageInfo(page, &info));
    EXPECT_EQ(info.surface, static_cast<uint32_t>(VELHTML_SURFACE_URL));
    EXPECT_TRUE(info.found) << "the suite's survey page";
    EXPECT_EQ(info.owner, m_parent.load());
    auto parameters = suite::Ref<qx::IKeyValueCollection>::Attach(VelHtmlTestPageParameters(page));
    ASSERT_TRUE(parameters);
    uint32_t id = 0, version = 0;
    EXPECT_TRUE(parameters->GetUInt32(kFeedbackPageId, &id) && id == kId);
    EXPECT_TRUE(parameters->GetUInt32(kFeedbackPageVersion, &version) && version == c.version);
    suite::Ref<IVelUnknown> root;
    EXPECT_TRUE(parameters->GetObjectValue(kFeedbackPageRoot, root.Out()));
    EXPECT_TRUE(suite::Ref<IHtmlFramework>::Query(root.Get(), IID_IHtmlFramework)) << "the framework's root";
    EXPECT_EQ(MarkOf(parameters.Get(), kFeedbackPageFirst), c.first ? 41u : 0u);
    EXPECT_EQ(MarkOf(parameters.Get(), kFeedbackPageSecond), c.second ? 42u : 0u);
    // Id, version and root are always there, and each object adds one as a bool: 5, 4 and 3
    // entries for the three cases. An object that was not given may not leave an empty key behind.
    EXPECT_EQ(parameters->GetCount(), 3u + c.first + c.second) << "only the page's own keys";
    counted = c.version == 4 ? 1 : counted + 1;  // a newer version begins the count again
    // Read while the page is still open, which proves that the count was saved before the show and
    // not after it.
    EXPECT_EQ(Stored(kId, L"IncrementCounter"), counted) << "counted before it is shown";

    BOOL closed = FALSE;
    // The result given here ends the modal show and decides its answer: 0 gives S_OK, and 7 as
    // well as -1 gives S_FALSE. Finish has to come after it.
    ASSERT_TRUE(VelHtmlTestClosePage(page, c.result, &closed));
    EXPECT_TRUE(closed);
    Answers answers = Finish();
    EXPECT_EQ(answers.init, S_OK);
    EXPECT_EQ(answers.show, c.answer);
  }
}

TEST_F(FeedbackLauncher, ShowsNothingWhenThePromptIsDeniedOrHasNoTrigger) {
  // The trigger denies this prompt. Show still answers S_OK, the same as for a page that ended
  // without a result.
  Dword(kFeedbackLimitsKey, L"MaxCount", 0);
  Start(Request(1));
  Answers answers = Finish();
  EXPECT_EQ(answers.init, S_OK);
  EXPECT_EQ(answers.show, S_OK) << "denied";

  // Only the trigger's mapping is removed. The launcher can still be created, but its Init fails
  // for want of the trigger.
  qxTestBrokerSetMapping(&CLSID_ContextualFeedback, nullptr);
  Dword(kFeedbackLimitsKey, L"MaxCount", 100);
  Start(Request(1));
  answers = Finish();
  EXPECT_TRUE(FAILED(answers.init)) << "no trigger";
  EXPECT_EQ(answers.show, S_OK);
  EXPECT_FALSE(PageWasShown());
  // Expects a stored 0 and not a missing value: the first request's version was new to the store,
  // so the count was begun before the prompt was denied.
  EXPECT_EQ(Stored(kId, L"IncrementCounter"), 0u) << "neither was counted";
}

// The framework's refusals come back to the caller, apart from a framework that cannot show addresses: that counts
// as a page that ended without a result.
TEST_F(FeedbackLauncher, AnswersTheFrameworksFailuresButNotItsMissingShow) {
  struct Case {
    uint32_t operation;
    HRESULT code, answer;
  } cases[] = {
      {VELHTML_OP_SHOW_URL, E_NOTIMPL, S_OK},
      {VELHTML_OP_SHOW_URL, E_ACCESSDENIED, E_ACCESSDENIED},
      {VELHTML_OP_SET_PAGE_PARAMETERS, E_OUTOFMEMORY, E_OUTOFMEMORY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // The failure is set per operation, so the cases tell a refused show from refused page
    // parameters.
    VelHtmlTestSetFailure(c.operation, static_cast<uint32_t>(c.code));
    // The prompt is counted before the framework is asked to show it. Three cases stay under
    // ShowCount 5, so the trigger grants each one and the answer comes from the framework.
    Start(Request(1));
    Answers answers = Finish();
    VelHtmlTestSetFailure(c.operation, 0);
    EXPECT_EQ(answers.init, S_OK);
    EXPECT_EQ(answers.show, c.answer);
  }
  EXPECT_FALSE(PageWasShown());
}

}  // namespace
}  // namespace ostra::test
