// The contextual-feedback trigger of the module's sources against the settings and feature stand-ins, its probe
// against a loopback listener of the test's own, and the address rule and counter sum on their own.
#include <SettingsTest.h>
#include <TestWindow.h>
#include <Waits.h>

#include <ContextualFeedback.h>
#include <qxFeature/qxFeature.h>
#include <qxLib/qxLib.h>
#include <zulLib/ZUL_Components.h>

#include <winsock2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

namespace ostra::test {
namespace {

constexpr uint32_t kId = kDefaultFeedbackId;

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

TEST(FeedbackCounterSum, SaturatesAtTheTop) {
  EXPECT_EQ(AddSaturating(1, 2), 3u);
  EXPECT_EQ(AddSaturating(0xFFFFFFF0u, 0xFu), 0xFFFFFFFFu);
  EXPECT_EQ(AddSaturating(0xFFFFFFF0u, 0x20u), 0xFFFFFFFFu);
  EXPECT_EQ(AddSaturating(0xFFFFFFFFu, 0xFFFFFFFFu), 0xFFFFFFFFu);
}

// A TCP listener on loopback that accepts and closes; the probe's forced check is a connect.
class LoopbackListener {
 public:
  LoopbackListener() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    m_socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    if (bind(m_socket, reinterpret_cast<sockaddr*>(&address), size) == 0 && listen(m_socket, 8) == 0 &&
        getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &size) == 0)
      m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] {
      for (;;) {
        SOCKET client = accept(m_socket, nullptr, nullptr);
        if (client == INVALID_SOCKET) return;
        ++m_accepted;
        closesocket(client);
      }
    });
  }
  ~LoopbackListener() {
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
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof address;
  bind(s, reinterpret_cast<sockaddr*>(&address), size);
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
  closesocket(s);
  return ntohs(address.sin_port);
}

std::wstring Path(const wchar_t* pattern, uint32_t id) {
  wchar_t text[160];
  swprintf(text, 160, pattern, static_cast<unsigned long>(id));
  return text;
}

class FeedbackTrigger : public SettingsStoreTest {
 public:
  void SetUp() override {
    SettingsStoreTest::SetUp();
    qxFeatureTestReset();
    qxTestBrokerSetMapping(&CLSID_SettingsManager, (BinFolder() + L"\\qxSet.dll").c_str());
    qxTestBrokerSetMapping(&IID_IFeatureManager, (BinFolder() + L"\\qxFeature.dll").c_str());
    ASSERT_TRUE(qxFeatureTestAddComponent(&GUID_MainComponent, L"main", 1));
    ASSERT_TRUE(qxFeatureTestSetBool(&GUID_MainComponent, QX_FEATURE_CONFIGURATION, 42, TRUE));
    ASSERT_TRUE(qxFeatureTestSetBool(&GUID_MainComponent, QX_FEATURE_CONFIGURATION, 10, TRUE));
    ASSERT_NE(listener.Port(), 0);
    SetEndpoint(L"https://127.0.0.1:" + std::to_wstring(listener.Port()) + L"/rate40.asp");
    Dword(Path(kFeedbackLimitKey, kId), L"ShowCount", 5);
    Dword(kFeedbackLimitsKey, L"MaxCount", 100);
  }
  void TearDown() override {
    qxTestBrokerSetMapping(&IID_IFeatureManager, nullptr);
    qxTestBrokerSetMapping(&CLSID_SettingsManager, nullptr);
    qxFeatureTestReset();
    SettingsStoreTest::TearDown();
  }

  void Save(const std::wstring& path, const std::function<void(ISettingsKey*)>& change) {
    auto manager = Manager();
    auto key = Key(manager.Get(), path.c_str(), true);
    ASSERT_TRUE(key);
    change(key.Get());
    ASSERT_EQ(manager->SaveKey(key.Get()), VELRESULT_OK);
  }
  void Dword(const std::wstring& path, const wchar_t* name, uint32_t value) {
    Save(path, [&](ISettingsKey* key) { ASSERT_EQ(key->SetDword(name, value), VELRESULT_OK); });
  }
  void Delete(const std::wstring& path, const wchar_t* name) {
    Save(path, [&](ISettingsKey* key) { key->DeleteValue(name); });
  }
  void SetEndpoint(const std::wstring& url) {
    Save(kFeedbackLimitsKey,
         [&](ISettingsKey* key) { ASSERT_EQ(key->SetString(kFeedbackEndpointValue, url.c_str()), VELRESULT_OK); });
  }
  std::optional<uint32_t> Stored(uint32_t id, const wchar_t* name) {
    uint32_t value = 0;
    auto manager = Manager();
    auto key = Key(manager.Get(), Path(kFeedbackCounterKey, id).c_str());
    if (VelFailed(ReadDword(key.Get(), name, value))) return std::nullopt;
    return value;
  }
  static suite::Ref<qx::IKeyValueCollection> Request(uint32_t version, bool force = false) {
    auto request = suite::Ref<qx::IKeyValueCollection>::Attach(qxCreateKeyValueCollection());
    request->SetUInt32(kFeedbackRequestVersion, version);
    if (force) request->SetBool(kFeedbackRequestForce, true);
    return request;
  }
  bool Ask(uint32_t version = 1, bool force = false, uint32_t id = kId) {
    CContextualFeedback trigger;
    return trigger.OnEvent(id, nullptr, Request(version, force).Get());
  }

  LoopbackListener listener;
};

TEST_F(FeedbackTrigger, FirstRequestStartsTheCountAndCountsThePrompt) {
  EXPECT_TRUE(Ask(1));
  EXPECT_EQ(Stored(kId, L"version"), 1u);
  EXPECT_EQ(Stored(kId, L"IncrementCounter"), 1u);
  EXPECT_GE(listener.Accepted(), 1) << "the survey was probed";
  EXPECT_TRUE(Ask(1));
  EXPECT_EQ(Stored(kId, L"IncrementCounter"), 2u);
}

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

TEST_F(FeedbackTrigger, EachConditionDenies) {
  struct Case {
    const char* name;
    std::function<void(FeedbackTrigger&)> arrange;
  } cases[] = {
      {"no ShowCount", [](FeedbackTrigger& t) { t.Delete(Path(kFeedbackLimitKey, kId), L"ShowCount"); }},
      {"ShowCount reached",
       [](FeedbackTrigger& t) {
         t.Dword(Path(kFeedbackLimitKey, kId), L"ShowCount", 1);
         t.Dword(Path(kFeedbackCounterKey, kId), L"version", 1);
         t.Dword(Path(kFeedbackCounterKey, kId), L"IncrementCounter", 1);
       }},
      {"no MaxCount", [](FeedbackTrigger& t) { t.Delete(kFeedbackLimitsKey, L"MaxCount"); }},
      {"MaxCount 0", [](FeedbackTrigger& t) { t.Dword(kFeedbackLimitsKey, L"MaxCount", 0); }},
      {"three ids at MaxCount",
       [](FeedbackTrigger& t) {
         t.Dword(kFeedbackLimitsKey, L"MaxCount", 10);
         for (auto [id, count] : {std::pair{11u, 2u}, std::pair{12u, 3u}, std::pair{13u, 5u}})
           t.Dword(Path(kFeedbackCounterKey, id), L"IncrementCounter", count);
       }},
      {"counters past 2^32 would wrap under MaxCount",
       [](FeedbackTrigger& t) {
         t.Dword(kFeedbackLimitsKey, L"MaxCount", 0xFFFFFFFFu);
         t.Dword(Path(kFeedbackCounterKey, 11), L"IncrementCounter", 0xFFFFFFF0u);
         t.Dword(Path(kFeedbackCounterKey, 12), L"IncrementCounter", 0x20u);
       }},
      {"gate says 3",
       [](FeedbackTrigger&) {
         qxFeatureTestAddComponent(&GUID_FeedbackGate, L"gate", 1);
         qxFeatureTestSetU32(&GUID_FeedbackGate, QX_FEATURE_RUNTIME, 0, 3);
       }},
      {"main 42 off",
       [](FeedbackTrigger&) { qxFeatureTestSetBool(&GUID_MainComponent, QX_FEATURE_CONFIGURATION, 42, FALSE); }},
      {"main 10 unreadable",
       [](FeedbackTrigger&) { qxFeatureTestDeleteValue(&GUID_MainComponent, QX_FEATURE_CONFIGURATION, 10); }},
      {"port closed",
       [](FeedbackTrigger& t) {
         t.SetEndpoint(L"https://127.0.0.1:" + std::to_wstring(ClosedPort()) + L"/rate40.asp");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.arrange(*this);
    Dword(Path(kFeedbackCounterKey, kId), L"version", 1);
    auto before = Stored(kId, L"IncrementCounter");
    EXPECT_FALSE(Ask(1));
    EXPECT_EQ(Stored(kId, L"IncrementCounter"), before) << "a denied prompt is not counted";
  }
}

TEST_F(FeedbackTrigger, AllowedWhereTheLimitsLeaveRoom) {
  Dword(kFeedbackLimitsKey, L"MaxCount", 11);
  for (auto [id, count] : {std::pair{11u, 2u}, std::pair{12u, 3u}, std::pair{13u, 5u}})
    Dword(Path(kFeedbackCounterKey, id), L"IncrementCounter", count);
  qxFeatureTestAddComponent(&GUID_FeedbackGate, L"gate", 1);
  qxFeatureTestSetU32(&GUID_FeedbackGate, QX_FEATURE_RUNTIME, 0, 2);
  EXPECT_TRUE(Ask(1));
}

TEST_F(FeedbackTrigger, RefusedEndpointIsNeverTouched) {
  const std::wstring port = std::to_wstring(listener.Port());
  for (const std::wstring& url : {L"http://127.0.0.1:" + port + L"/rate40.asp",
                                  L"https://127.0.0.1:" + port + L"/other.asp",
                                  L"https://127.0.0.1:" + port + L"/rate40.asp?x=1"}) {
    SetEndpoint(url);
    EXPECT_FALSE(Ask(1)) << url;
  }
  EXPECT_TRUE(HoldsFor([&] { return listener.Accepted() == 0; }, 200)) << "no connection was made";
}

TEST_F(FeedbackTrigger, ForcedRequestMindsOnlyTheWindow) {
  SetEndpoint(L"http://127.0.0.1:1/rate40.asp");
  Dword(kFeedbackLimitsKey, L"MaxCount", 0);
  EXPECT_TRUE(Ask(7, true));
  EXPECT_EQ(Stored(kId, L"version"), std::nullopt) << "no version written";
  EXPECT_EQ(Stored(kId, L"IncrementCounter"), std::nullopt) << "not counted";
  WindowSettings settings;
  settings.className = kFeedbackWindowClass;
  TestWindow window(settings);
  ASSERT_TRUE(window.Get());
  EXPECT_FALSE(Ask(7, true));
}

TEST_F(FeedbackTrigger, RequestWithoutVersionIsDenied) {
  CContextualFeedback trigger;
  EXPECT_FALSE(trigger.OnEvent(kId, nullptr, nullptr));
  auto empty = suite::Ref<qx::IKeyValueCollection>::Attach(qxCreateKeyValueCollection());
  EXPECT_FALSE(trigger.OnEvent(kId, nullptr, empty.Get()));
  EXPECT_EQ(listener.Accepted(), 0);
}

}  // namespace
}  // namespace ostra::test
