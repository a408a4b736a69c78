// The module's IPC server holder and command handlers, over the IPC stand-in reached through the broker.
#include <zulLib/ZUL_IPCClient.h>
#include <zulLib/ZUL_ProductUtils.h>

#include <TestFiles.h>
#include <qxLib/qxLib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

// The two ids differ only in their first field, so a lookup that ignored it would confuse the
// commands.
constexpr _VELGUID kCommandA = {0x11110001, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr _VELGUID kCommandB = {0x11110002, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};

// The process id keeps test runs going on at the same time from meeting on one channel.
std::wstring Channel() { return L"OstraTest.Holder." + std::to_wstring(GetCurrentProcessId()); }

// The serving object: one member function per command.
struct Serving {
  // Answers the number under key 1 plus one, so 41 comes back as 42. Request and reply may each be
  // null and are then skipped; without a request the value stays 0. Each successful query adds a
  // reference, which is released before p is used again.
  HRESULT OnA(const wchar_t*, IVelUnknown* request, IVelUnknown* reply) {
    ++a;
    uint32_t value = 0;
    void* p = nullptr;
    if (request && VelSucceeded(request->QueryInterface(qx::IID_IKeyValueCollection, &p))) {
      static_cast<qx::IKeyValueCollection*>(p)->GetUInt32(1, &value);
      static_cast<qx::IKeyValueCollection*>(p)->Release();
    }
    if (reply && VelSucceeded(reply->QueryInterface(qx::IID_IKeyValueCollection, &p))) {
      static_cast<qx::IKeyValueCollection*>(p)->SetUInt32(1, value + 1);
      static_cast<qx::IKeyValueCollection*>(p)->Release();
    }
    return S_OK;
  }
  // Returns a failure on purpose, so that a handler's own result can be told from a delivery that
  // merely succeeded.
  HRESULT OnB(const wchar_t*, IVelUnknown*, IVelUnknown*) {
    ++b;
    return E_ACCESSDENIED;
  }
  // Atomic because a handler may run on a thread of the server while the test reads the counts.
  std::atomic<int> a{0}, b{0};
};

// Each row pairs a command id with a member function. The same table serves for registering and
// for unregistering.
const IpcCommandRow<Serving> kTable[] = {{kCommandA, &Serving::OnA}, {kCommandB, &Serving::OnB}};
// The third row names the first command again: its registration fails.
const IpcCommandRow<Serving> kFailingTable[] = {
    {kCommandA, &Serving::OnA}, {kCommandB, &Serving::OnB}, {kCommandA, &Serving::OnB}};

class IpcHolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The baseline for the leak check in TearDown. By then the test body has returned and its
    // holder is destroyed, so a handler still counted was kept by something else.
    live = ostra::GetLiveObjectCount();
    qxTestBrokerSetMapping(&IID_IIpcRoot, (ostra::test::BinFolder() + L"\\qxIPC.dll").c_str());
  }
  void TearDown() override {
    qxTestBrokerSetMapping(&IID_IIpcRoot, nullptr);
    EXPECT_EQ(ostra::GetLiveObjectCount(), live) << "every handler released";
  }
  // Plays the sender: opens a new client for each call, sends the value under key 1 and reads the
  // reply's key 1 into answer, which may be null. The first failure is what the caller gets,
  // whether it came from creating the root, opening the client or the handler itself.
  static HRESULT Send(const _VELGUID& command, uint32_t value, uint32_t* answer) {
    void* p = nullptr;
    HRESULT hr = CreateObjectById(IID_IIpcRoot, IID_IIpcRoot, &p);
    if (FAILED(hr)) return hr;
    auto* root = static_cast<IIpcRoot*>(p);
    IIpcClient* client = nullptr;
    hr = root->OpenClient(Channel().c_str(), &client);
    if (SUCCEEDED(hr)) {
      qx::IKeyValueCollection* request = qx::CreateKeyValueCollection();
      request->SetUInt32(1, value);
      IVelUnknown* reply = nullptr;
      hr = client->Send(command, request, &reply);
      // A failed send may leave no reply, so it is tested apart from hr. The cleanup below does
      // not touch hr, and the handler's result survives it.
      if (reply) {
        void* c = nullptr;
        if (answer && VelSucceeded(reply->QueryInterface(qx::IID_IKeyValueCollection, &c))) {
          static_cast<qx::IKeyValueCollection*>(c)->GetUInt32(1, answer);
          static_cast<qx::IKeyValueCollection*>(c)->Release();
        }
        reply->Release();
      }
      request->Release();
      client->Close();
      client->Release();
    }
    root->Release();
    return hr;
  }
  uint32_t live = 0;
};

TEST_F(IpcHolder, ServesATableOfCommandsThenUnregistersAndDisconnects) {
  CIpcServerHolder holder;
  // State 1 means the holder has no server; after a successful Connect it is 0.
  EXPECT_EQ(holder.GetState(), 1);
  IIpcServer* server = nullptr;
  // The out pointer is valid: E_POINTER here says that there is no server to hand out.
  EXPECT_EQ(holder.GetServer(&server), E_POINTER);
  EXPECT_EQ(holder.Disconnect(), S_OK) << "nothing to disconnect";
  EXPECT_EQ(holder.GetState(), 1) << "and the state is left as it was";

  Serving serving;
  ASSERT_EQ(holder.Connect(Channel().c_str()), S_OK);
  EXPECT_EQ(holder.GetState(), 0);
  EXPECT_EQ(holder.Connect(Channel().c_str()), S_OK) << "a holder with a server answers its state";
  // Handlers are registered before the server starts, so no command can arrive ahead of its
  // handler.
  ASSERT_EQ(RegisterIpcCommandHandlers(holder, &serving, kTable), S_OK);
  ASSERT_EQ(holder.GetServer(&server), S_OK);
  ASSERT_EQ(server->Start(), S_OK);
  // GetServer gave out a reference of its own. Releasing it leaves the server running, because the
  // holder keeps another.
  server->Release();

  uint32_t answer = 0;
  EXPECT_EQ(Send(kCommandA, 41, &answer), S_OK);
  EXPECT_EQ(answer, 42u);
  EXPECT_EQ(Send(kCommandB, 0, nullptr), E_ACCESSDENIED) << "the member function's result goes back to the sender";
  EXPECT_EQ(serving.a, 1);
  EXPECT_EQ(serving.b, 1);

  // Unregistering also disconnects: the state returns to 1 without a call to Disconnect.
  EXPECT_EQ(UnregisterIpcCommandHandlers(holder, kTable), S_OK);
  EXPECT_EQ(holder.GetState(), 1);
  EXPECT_EQ(Send(kCommandA, 1, nullptr), static_cast<HRESULT>(0x80040300)) << "no server any more";
}

TEST_F(IpcHolder, AFailedRowEndsTheWalkAndKeepsTheRowsBeforeIt) {
  CIpcServerHolder holder;
  Serving serving;
  ASSERT_EQ(holder.Connect(Channel().c_str()), S_OK);
  // Rows one and two are registered and the third fails. Nothing is rolled back, so a caller that
  // sees the failure still has two commands being served once the server starts.
  EXPECT_TRUE(FAILED(RegisterIpcCommandHandlers(holder, &serving, kFailingTable)));
  IIpcServer* server = nullptr;
  ASSERT_EQ(holder.GetServer(&server), S_OK);
  ASSERT_EQ(server->Start(), S_OK);
  server->Release();
  EXPECT_EQ(Send(kCommandA, 1, nullptr), S_OK);
  EXPECT_EQ(Send(kCommandB, 1, nullptr), E_ACCESSDENIED);
  EXPECT_EQ(serving.a, 1) << "the first row's handler, not the failed third's";
  // Disconnects without unregistering first. TearDown then checks that the two registered handlers
  // and the rejected third were all released.
  EXPECT_EQ(holder.Disconnect(), S_OK);
}

TEST_F(IpcHolder, HandlerAnswersItsInterface) {
  Serving serving;
  auto* handler = new CIpcCommandHandler<Serving>(&Serving::OnA, &serving);
  // A new handler starts with a count of 0, so this call takes the first reference. The two
  // successful queries below add one each and are each paired with a Release, which is why the
  // last Release returns 0.
  handler->AddRef();
  void* out = nullptr;
  EXPECT_EQ(handler->QueryInterface(IID_IIpcCommandHandler, &out), VELRESULT_OK);
  EXPECT_EQ(out, static_cast<IIpcCommandHandler*>(handler));
  handler->Release();
  // The null id is accepted as well and also yields a counted reference.
  EXPECT_EQ(handler->QueryInterface(VELGUID_NULL, &out), VELRESULT_OK);
  handler->Release();
  // out still holds the pointer from the query before, so the null check that follows proves that
  // a refused query clears it.
  EXPECT_EQ(handler->QueryInterface(IID_IIpcRoot, &out), VELRESULT_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(handler->QueryInterface(IID_IIpcCommandHandler, nullptr), VELRESULT_INVALIDARG);
  // Both objects are null, which OnA allows for; only its counter changes.
  EXPECT_EQ(handler->Invoke(0, L"", nullptr, nullptr), S_OK);
  EXPECT_EQ(serving.a, 1);
  EXPECT_EQ(handler->Release(), 0u);
}

// A server that records how it was stopped: through its own Stop, or through its stop interface.
class RecordingServer : public IIpcServer {
 public:
  // Lives inside the server object, so its reference counts are fixed and Release deletes nothing.
  // Only the number of Stop calls is recorded.
  struct Stopper : IIpcServerStop {
    VELRESULT QueryInterface(const _VELGUID&, void** out) override {
      *out = nullptr;
      return VELRESULT_NOINTERFACE;
    }
    uint64_t AddRef() override { return 1; }
    uint64_t Release() override { return 1; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    HRESULT Reserved8() override { return E_NOTIMPL; }
    HRESULT Stop() override {
      ++stops;
      return S_OK;
    }
    int stops = 0;
  };
  // With answersStop off even the stop interface's id is refused, which leaves the holder with the
  // server's own Stop.
  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    if (IsSameVelGuid(iid, IID_IIpcServerStop) && answersStop) {
      *out = static_cast<IIpcServerStop*>(&stopper);
      return VELRESULT_OK;
    }
    *out = nullptr;
    return VELRESULT_NOINTERFACE;
  }
  // Constant counts suit an object on the stack: no Release can destroy it, but a leaked reference
  // would not show here either.
  uint64_t AddRef() override { return 1; }
  uint64_t Release() override { return 1; }
  HRESULT RegisterHandler(const _VELGUID&, IIpcCommandHandler*) override { return S_OK; }
  HRESULT UnregisterHandler(const _VELGUID&) override { return S_OK; }
  HRESULT Start() override { return S_OK; }
  HRESULT Stop() override {
    ++ownStops;
    return S_OK;
  }
  bool answersStop = true;
  int ownStops = 0;
  Stopper stopper;
};

class RecordingRoot : public IIpcRoot {
 public:
  VELRESULT QueryInterface(const _VELGUID&, void** out) override {
    *out = nullptr;
    return VELRESULT_NOINTERFACE;
  }
  uint64_t AddRef() override { return 1; }
  uint64_t Release() override { return 1; }
  // Hands out the one server set by the test, whatever the channel name. No reference is added,
  // which works because the server's count is constant.
  HRESULT OpenServer(const wchar_t*, IIpcServer** out) override {
    *out = server;
    return S_OK;
  }
  HRESULT OpenServerEx(const wchar_t*, IIpcServerEx**) override { return E_NOTIMPL; }
  HRESULT OpenClient(const wchar_t*, IIpcClient**) override { return E_NOTIMPL; }
  HRESULT OpenClientEx(const wchar_t*, IIpcClientEx**) override { return E_NOTIMPL; }
  IIpcServer* server = nullptr;
};

TEST_F(IpcHolder, AServerWithTheStopInterfaceIsStoppedThroughIt) {
  // Each round uses fresh objects, so the counters start at zero for both kinds of server.
  for (bool answersStop : {true, false}) {
    RecordingServer server;
    server.answersStop = answersStop;
    RecordingRoot root;
    root.server = &server;
    // The fixture mapped this id to the DLL. That mapping is removed so that the root comes from
    // the creator registered next.
    qxTestBrokerSetMapping(&IID_IIpcRoot, nullptr);
    qx::GetObjectBroker()->RegisterCreator(
        IID_IIpcRoot,
        [](const _VELGUID&, void** out, void* context) -> VELRESULT {
          *out = static_cast<IIpcRoot*>(static_cast<RecordingRoot*>(context));
          return VELRESULT_OK;
        },
        &root);
    {
      // The inner scope ends the holder's life before the counts are read. A destructor that
      // stopped the server again after Disconnect would make a count 2.
      CIpcServerHolder holder;
      ASSERT_EQ(holder.Connect(L"any"), S_OK);
      EXPECT_EQ(holder.Disconnect(), S_OK);
    }
    // The creator points at a local root, so it must be gone before this round ends.
    qx::GetObjectBroker()->UnregisterCreator(IID_IIpcRoot);
    // Exactly one of the two ways may be used: stopping through both would fail one of these
    // checks in either round.
    EXPECT_EQ(server.stopper.stops, answersStop ? 1 : 0);
    EXPECT_EQ(server.ownStops, answersStop ? 0 : 1);
  }
}

}  // namespace
