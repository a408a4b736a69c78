// The module's IPC server holder and command handlers, over the IPC stand-in reached through the broker.
#include <zulLib/ZUL_IPCClient.h>
#include <zulLib/ZUL_ProductUtils.h>

#include <TestFiles.h>
#include <TraceCapture.h>
#include <qxLib/qxLib.h>
#include <suite/Ref.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using suite::Ref;

// The two ids differ only in their first field, so a command can be told apart only by comparing
// that part of the id.
constexpr _VELGUID kCommandA = {0x11110001, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr _VELGUID kCommandB = {0x11110002, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};

// The process id keeps test processes that run side by side off each other's channel. Within one
// process the name is the same on each call, which is how the holder and Send meet.
std::wstring Channel() { return L"OstraTest.Holder." + std::to_wstring(GetCurrentProcessId()); }

// The serving object: one member function per command.
struct Serving {
  // Reads key 1 of the request and writes that value plus one to key 1 of the reply, so 41 comes
  // back as 42. A side that doesn't answer the collection interface is skipped and the result is
  // still S_OK; the direct Invoke test below relies on that when it passes null for both.
  HRESULT OnA(const wchar_t*, IVelUnknown* request, IVelUnknown* reply) {
    ++a;
    uint32_t value = 0;
    if (auto in = Ref<qx::IKeyValueCollection>::Query(request, qx::IID_IKeyValueCollection)) in->GetUInt32(1, &value);
    if (auto out = Ref<qx::IKeyValueCollection>::Query(reply, qx::IID_IKeyValueCollection)) out->SetUInt32(1, value + 1);
    return S_OK;
  }
  HRESULT OnB(const wchar_t*, IVelUnknown*, IVelUnknown*) {
    ++b;
    return E_ACCESSDENIED;
  }
  // Atomic because the handlers run on a thread of the IPC library while the test thread reads the
  // counts.
  std::atomic<int> a{0}, b{0};
};

const IpcCommandRow<Serving> kTable[] = {{kCommandA, &Serving::OnA}, {kCommandB, &Serving::OnB}};
// The third row names the first command again: its registration fails.
const IpcCommandRow<Serving> kFailingTable[] = {
    {kCommandA, &Serving::OnA}, {kCommandB, &Serving::OnB}, {kCommandA, &Serving::OnB}};

// Points the broker at the real qxIPC.dll for the IPC root, so both the holder and Send get their
// root from the same library.
class IpcHolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // TearDown compares against this baseline rather than zero, so objects that were alive before
    // the test don't matter.
    live = ostra::GetLiveObjectCount();
    qxTestBrokerSetMapping(&IID_IIpcRoot, (ostra::test::BinFolder() + L"\\qxIPC.dll").c_str());
  }
  void TearDown() override {
    // The mapping lives outside the fixture and would otherwise still be in force for the next
    // test.
    qxTestBrokerSetMapping(&IID_IIpcRoot, nullptr);
    EXPECT_EQ(ostra::GetLiveObjectCount(), live) << "every handler released";
  }
  // Makes one full client round trip: root, client, request, send, close. If the root can't be
  // created or the client can't be opened, that failure is returned and no command is sent.
  static HRESULT Send(const _VELGUID& command, uint32_t value, uint32_t* answer) {
    Ref<IIpcRoot> root;
    HRESULT hr = CreateObjectById(IID_IIpcRoot, IID_IIpcRoot, root.Out());
    if (FAILED(hr)) return hr;
    Ref<IIpcClient> client;
    hr = root->OpenClient(Channel().c_str(), client.Out());
    if (FAILED(hr)) return hr;
    // Attach takes over the reference that creation handed out, so the request is freed when this
    // scope ends.
    auto request = Ref<qx::IKeyValueCollection>::Attach(qx::CreateKeyValueCollection());
    request->SetUInt32(1, value);
    Ref<IVelUnknown> reply;
    hr = client->Send(command, request.Get(), reply.Out());
    // Runs even after a failed Send. The caller's answer is written only if a reply collection
    // came back; otherwise it keeps its initial value.
    auto replied = Ref<qx::IKeyValueCollection>::Query(reply.Get(), qx::IID_IKeyValueCollection);
    if (answer && replied) replied->GetUInt32(1, answer);
    // Close is checked on its own, so the returned code remains the one from Send.
    EXPECT_EQ(client->Close(), S_OK);
    return hr;
  }
  uint32_t live = 0;
};

// Follows the holder's state through a whole life: 1 without a server, 0 once connected, 1 again
// after the handlers are unregistered.
TEST_F(IpcHolder, ServesATableOfCommandsThenUnregistersAndDisconnects) {
  CIpcServerHolder holder;
  EXPECT_EQ(holder.GetState(), 1);
  Ref<IIpcServer> server;
  EXPECT_EQ(holder.GetServer(server.Out()), E_POINTER);
  EXPECT_EQ(holder.Disconnect(), S_OK) << "nothing to disconnect";
  EXPECT_EQ(holder.GetState(), 1) << "and the state is left as it was";

  Serving serving;
  ASSERT_EQ(holder.Connect(Channel().c_str()), S_OK);
  EXPECT_EQ(holder.GetState(), 0);
  EXPECT_EQ(holder.Connect(Channel().c_str()), S_OK) << "a holder with a server answers its state";
  // The handlers go in before Start, so the server doesn't begin serving with part of the table.
  ASSERT_EQ(RegisterIpcCommandHandlers(holder, &serving, kTable), S_OK);
  ASSERT_EQ(holder.GetServer(server.Out()), S_OK);
  ASSERT_EQ(server->Start(), S_OK);
  // Drops the test's own reference, which would otherwise keep the server object alive beyond the
  // holder's disconnect.
  server.Reset();

  uint32_t answer = 0;
  EXPECT_EQ(Send(kCommandA, 41, &answer), S_OK);
  EXPECT_EQ(answer, 42u);
  EXPECT_EQ(Send(kCommandB, 0, nullptr), E_ACCESSDENIED) << "the member function's result goes back to the sender";
  EXPECT_EQ(serving.a, 1);
  EXPECT_EQ(serving.b, 1);

  // No Disconnect call follows: unregistering the table also ends the connection, as the next two
  // checks show.
  EXPECT_EQ(UnregisterIpcCommandHandlers(holder, kTable), S_OK);
  EXPECT_EQ(holder.GetState(), 1);
  EXPECT_EQ(Send(kCommandA, 1, nullptr), static_cast<HRESULT>(0x80040300)) << "no server any more";
}

// A failed registration is not rolled back. The first two rows stay registered and the holder
// stays connected, so the caller still has to disconnect.
TEST_F(IpcHolder, AFailedRowEndsTheWalkAndKeepsTheRowsBeforeIt) {
  CIpcServerHolder holder;
  Serving serving;
  ASSERT_EQ(holder.Connect(Channel().c_str()), S_OK);
  EXPECT_TRUE(FAILED(RegisterIpcCommandHandlers(holder, &serving, kFailingTable)));
  Ref<IIpcServer> server;
  ASSERT_EQ(holder.GetServer(server.Out()), S_OK);
  ASSERT_EQ(server->Start(), S_OK);
  server.Reset();
  // Had the third row replaced the first, this would answer E_ACCESSDENIED and count in b instead
  // of a.
  EXPECT_EQ(Send(kCommandA, 1, nullptr), S_OK);
  EXPECT_EQ(Send(kCommandB, 1, nullptr), E_ACCESSDENIED);
  EXPECT_EQ(serving.a, 1) << "the first row's handler, not the failed third's";
  // The table is not unregistered here, so Disconnect alone has to let go of the two registered
  // handlers; TearDown's count would show a leak.
  EXPECT_EQ(holder.Disconnect(), S_OK);
}

TEST_F(IpcHolder, HandlerAnswersItsInterface) {
  Serving serving;
  auto handler = Ref<CIpcCommandHandler<Serving>>::Share(new CIpcCommandHandler<Serving>(&Serving::OnA, &serving));
  // Taken while the handler exists, so the count after its last release must be exactly one lower.
  const uint32_t withHandler = ostra::GetLiveObjectCount();
  // The null id is answered like the handler's own interface id, with the same pointer.
  for (const _VELGUID* iid : {&IID_IIpcCommandHandler, &VELGUID_NULL}) {
    Ref<IIpcCommandHandler> answered;
    EXPECT_EQ(handler->QueryInterface(*iid, answered.Out()), VELRESULT_OK);
    EXPECT_EQ(answered.Get(), static_cast<IIpcCommandHandler*>(handler.Get()));
  }
  // Starts out non-null so the check below can see that a refused query clears it.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(handler->QueryInterface(IID_IIpcRoot, &out), VELRESULT_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(handler->QueryInterface(IID_IIpcCommandHandler, nullptr), VELRESULT_INVALIDARG);
  EXPECT_EQ(handler->Invoke(0, L"", nullptr, nullptr), S_OK);
  EXPECT_EQ(serving.a, 1);
  handler.Reset();
  EXPECT_EQ(ostra::GetLiveObjectCount(), withHandler - 1) << "the last reference frees the handler";
}

// The IPC library calls a handler on a thread of its own and cannot take an exception: a member function that
// throws is answered with E_OUTOFMEMORY and one trace, and the server goes on serving.
struct Throwing {
  HRESULT OnA(const wchar_t*, IVelUnknown*, IVelUnknown*) { throw std::runtime_error("command handler broke"); }
  HRESULT OnB(const wchar_t*, IVelUnknown*, IVelUnknown*) { return S_OK; }
};

// The second row gives the test a command that works, to send after the first one has thrown.
const IpcCommandRow<Throwing> kThrowingTable[] = {{kCommandA, &Throwing::OnA}, {kCommandB, &Throwing::OnB}};

TEST_F(IpcHolder, AThrowingCommandIsAnsweredWithOneTrace) {
  CIpcServerHolder holder;
  Throwing serving;
  ASSERT_EQ(holder.Connect(Channel().c_str()), S_OK);
  ASSERT_EQ(RegisterIpcCommandHandlers(holder, &serving, kThrowingTable), S_OK);
  Ref<IIpcServer> server;
  ASSERT_EQ(holder.GetServer(server.Out()), S_OK);
  ASSERT_EQ(server->Start(), S_OK);
  server.Reset();
  {
    // The capture covers just the throwing call, so traces from setup or from the later command
    // can't change the count.
    ostra::test::TraceCapture capture;
    EXPECT_EQ(Send(kCommandA, 1, nullptr), E_OUTOFMEMORY);
    // Read after Send has returned, so the trace must have been written by the time the sender has
    // its answer.
    auto errors = capture.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(L"command handler broke"), std::wstring::npos) << errors[0].c_str();
  }
  EXPECT_EQ(Send(kCommandB, 1, nullptr), S_OK) << "still serving";
  EXPECT_EQ(UnregisterIpcCommandHandlers(holder, kThrowingTable), S_OK);
}

// A server that records how it was stopped: through its own Stop, or through its stop interface.
class RecordingServer : public IIpcServer {
 public:
  // Counts its stops separately from the server's own Stop, which lets the test tell the two
  // routes apart.
  struct Stopper : IIpcServerStop {
    VELRESULT QueryInterface(const _VELGUID&, void** out) override {
      *out = nullptr;
      return VELRESULT_NOINTERFACE;
    }
    // The reference counts in these recording classes are constants because the objects live on
    // the test's stack; a Release must not delete them.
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
  // One class plays both kinds of server: with answersStop false the stop interface is refused.
  // The pointer handed out is the stopper member's, not the server's own.
  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    if (IsSameVelGuid(iid, IID_IIpcServerStop) && answersStop) {
      *out = static_cast<IIpcServerStop*>(&stopper);
      return VELRESULT_OK;
    }
    *out = nullptr;
    return VELRESULT_NOINTERFACE;
  }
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
  HRESULT OpenServer(const wchar_t*, IIpcServer** out) override {
    *out = server;
    return S_OK;
  }
  // The other open calls fail, so a Connect that succeeds must have got its server from
  // OpenServer.
  HRESULT OpenServerEx(const wchar_t*, IIpcServerEx**) override { return E_NOTIMPL; }
  HRESULT OpenClient(const wchar_t*, IIpcClient**) override { return E_NOTIMPL; }
  HRESULT OpenClientEx(const wchar_t*, IIpcClientEx**) override { return E_NOTIMPL; }
  IIpcServer* server = nullptr;
};

// Exactly one route may be taken: with the interface the counts are 1 and 0, without it 0 and 1.
TEST_F(IpcHolder, AServerWithTheStopInterfaceIsStoppedThroughIt) {
  for (bool answersStop : {true, false}) {
    RecordingServer server;
    server.answersStop = answersStop;
    RecordingRoot root;
    root.server = &server;
    // Removes the mapping made in SetUp, so the broker uses the creator registered next instead of
    // qxIPC.dll.
    qxTestBrokerSetMapping(&IID_IIpcRoot, nullptr);
    qx::GetObjectBroker()->RegisterCreator(
        IID_IIpcRoot,
        [](const _VELGUID&, void** out, void* context) -> VELRESULT {
          *out = static_cast<IIpcRoot*>(static_cast<RecordingRoot*>(context));
          return VELRESULT_OK;
        },
        &root);
    {
      // The inner scope ends before the counts are read, so a second stop from the holder's
      // destructor would show up as 2.
      CIpcServerHolder holder;
      ASSERT_EQ(holder.Connect(L"any"), S_OK);
      EXPECT_EQ(holder.Disconnect(), S_OK);
    }
    // The creator holds a plain pointer to root, so it has to go before root leaves scope at the
    // end of the round.
    qx::GetObjectBroker()->UnregisterCreator(IID_IIpcRoot);
    EXPECT_EQ(server.stopper.stops, answersStop ? 1 : 0);
    EXPECT_EQ(server.ownStops, answersStop ? 0 : 1);
  }
}

}  // namespace
