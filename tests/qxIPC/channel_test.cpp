// Servers and clients of one process over real pipes: names, results and replies, handlers unregistered and
// servers stopped while calls are in flight, hostile messages, clients of another session, time-outs.
#include "IpcTests.h"

#include <TestIds.h>

#include <tlhelp32.h>

#include <vector>

using namespace ipctest;

namespace {

// Each test plays both ends of a channel in one process, so handler lambdas can record what they
// saw in locals of the test, next to the HRESULT that Send returns. Serve registers the handlers
// and starts the server, Connect opens a client, and Send brings back the handler's result and,
// where asked for, its reply. Tests about waiting park a handler in a Gate and run the blocking
// call in a Background. Whatever a test opens must be released by its end, because the fixture's
// TearDown expects the library's counts to be zero.
constexpr _VELGUID kCommandA = {0xA0000001, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44}};
// Differs from kCommandA in the first field alone, so the two are told apart only if that field is
// compared.
constexpr _VELGUID kCommandB = {0xB0000002, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44}};

using IpcChannelTest = IpcTest;
using ostra::test::kUnknownId;
using ostra::test::WaitFor;

// The refusal comes from the open itself, before any Send, and leaves the output reference empty.
TEST_F(IpcChannelTest, AClientOfAChannelWithoutServerIsRefused) {
  Ref<IIpcClient> client;
  Ref<IIpcClientEx> clientEx;
  EXPECT_EQ(root->OpenClient(channel.c_str(), client.Out()), QXIPC_E_NO_SERVER);
  EXPECT_EQ(root->OpenClientEx(channel.c_str(), clientEx.Out()), QXIPC_E_NO_SERVER);
  EXPECT_FALSE(client);
  EXPECT_FALSE(clientEx);

  // A server that exists but has not started serves nobody yet, and one that has stopped no longer does.
  Ref<IIpcServer> server;
  ASSERT_EQ(root->OpenServer(channel.c_str(), server.Out()), S_OK);
  EXPECT_EQ(root->OpenClient(channel.c_str(), client.Out()), QXIPC_E_NO_SERVER);
  ASSERT_EQ(server->Start(), S_OK);
  EXPECT_EQ(root->OpenClient(channel.c_str(), client.Out()), S_OK);
  // Releasing the client first means that Stop has no client of this test to disconnect, and that
  // the next open starts from an empty reference.
  client.Reset();
  ASSERT_EQ(server->Stop(), S_OK);
  EXPECT_EQ(root->OpenClient(channel.c_str(), client.Out()), QXIPC_E_NO_SERVER);
}

TEST_F(IpcChannelTest, ChannelNamesAreCheckedByEveryOpen) {
  // Pads the unique name to exactly QXIPC_MAX_CHANNEL characters: a name of 60 under a limit of
  // 100 would get 40 more. The unique name must not exceed the limit itself, or the unsigned
  // subtraction wraps.
  std::wstring longest = channel + std::wstring(QXIPC_MAX_CHANNEL - channel.size(), L'x');
  std::wstring tooLong = longest + L"x";
  struct Case {
    const char* what;
    const wchar_t* name;
    HRESULT expected;
  } cases[] = {
      {"one character too long", tooLong.c_str(), HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE)},
      {"empty", L"", E_INVALIDARG},
      {"null", nullptr, E_INVALIDARG},
      {"a backslash", L"a\\b", E_INVALIDARG},
      {"a control character", L"a\tb", E_INVALIDARG},
  };
  // All four opens must agree on each name, and a failed open must leave its reference empty.
  for (const Case& c : cases) {
    Ref<IIpcServer> server;
    Ref<IIpcServerEx> serverEx;
    Ref<IIpcClient> client;
    Ref<IIpcClientEx> clientEx;
    EXPECT_EQ(root->OpenServer(c.name, server.Out()), c.expected) << c.what;
    EXPECT_EQ(root->OpenServerEx(c.name, serverEx.Out()), c.expected) << c.what;
    EXPECT_EQ(root->OpenClient(c.name, client.Out()), c.expected) << c.what;
    EXPECT_EQ(root->OpenClientEx(c.name, clientEx.Out()), c.expected) << c.what;
    EXPECT_FALSE(server || serverEx || client || clientEx) << c.what;
  }
  // The name is valid here, so only the null output pointer can be the cause of the error.
  EXPECT_EQ(root->OpenServer(channel.c_str(), nullptr), E_POINTER);

  // The longest name serves.
  TestHandler handler;
  // Together with the case one character longer, this pins the limit from both sides, and a call
  // shows that the name works end to end. The handler is declared before the server, so it is
  // destroyed after the server has let go of it.
  Ref<IIpcServer> server = Serve(longest, {{kCommandA, &handler}});
  Ref<IIpcClient> client = Connect(longest);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Send(kCommandA, nullptr, nullptr), S_OK);
  EXPECT_EQ(handler.Calls(), 1u);
}

TEST_F(IpcChannelTest, TheHandlersAnswerAndReplyComeBack) {
  std::wstring seenText;
  bool requestWasNull = false;
  TestHandler a([&](const wchar_t* text, IVelUnknown* request, IVelUnknown* reply) -> HRESULT {
    seenText = text ? text : L"";
    requestWasNull = request == nullptr;
    auto in = KeyValues::Query(request, qx::IID_IKeyValueCollection);
    auto out = KeyValues::Query(reply, qx::IID_IKeyValueCollection);
    if (!out) return E_NOINTERFACE;
    uint32_t value = 0;
    // A request holding 41 under key 1 is answered with 42. Without a request the reply stays
    // empty, but the call still succeeds.
    if (in && in->GetUInt32(1, &value)) out->SetUInt32(1, value + 1);
    // The top bit is clear, so this is a success code other than S_OK. It shows that the handler's
    // value comes back unchanged and that the reply is sent for any success, not just for S_OK.
    return static_cast<HRESULT>(0x00040123);
  });
  TestHandler b([&](const wchar_t*, IVelUnknown*, IVelUnknown* reply) -> HRESULT {
    KeyValues::Query(reply, qx::IID_IKeyValueCollection)->SetUInt32(9, 9);  // written, but a failure sends none
    return E_INVALIDARG;
  });
  Ref<IIpcServer> server = Serve(channel, {{kCommandA, &a}, {kCommandB, &b}});
  Ref<IIpcClient> client = Connect(channel);
  ASSERT_TRUE(client);

  KeyValues request = NewCollection();
  request->SetUInt32(1, 41);
  Ref<IVelUnknown> reply;
  EXPECT_EQ(client->Send(kCommandA, request.Get(), reply.Out()), static_cast<HRESULT>(0x00040123));
  auto values = KeyValues::Query(reply.Get(), qx::IID_IKeyValueCollection);
  ASSERT_TRUE(values);
  uint32_t answer = 0;
  EXPECT_TRUE(values->GetUInt32(1, &answer));
  EXPECT_EQ(answer, 42u);
  EXPECT_FALSE(requestWasNull);
  // The text handed to the handler contains the channel name; the test does not depend on the rest
  // of it.
  EXPECT_NE(seenText.find(channel), std::wstring::npos);
  // The context is the process id of the caller, which in this test is the process itself.
  EXPECT_EQ(a.LastContext(), GetCurrentProcessId());

  // No request arrives as null; a reply nobody asked for is dropped.
  EXPECT_EQ(client->Send(kCommandA, nullptr, nullptr), static_cast<HRESULT>(0x00040123));
  EXPECT_TRUE(requestWasNull);

  // The variable still holds the reply of the first call, so the check that follows shows that a
  // failed call leaves it empty instead of stale.
  EXPECT_EQ(client->Send(kCommandB, nullptr, reply.Out()), E_INVALIDARG);
  EXPECT_FALSE(reply);
  EXPECT_EQ(client->Send(kUnknownId, request.Get(), reply.Out()), QXIPC_E_UNKNOWN_COMMAND);
  EXPECT_FALSE(reply);
  ASSERT_EQ(Logged(QXIPC_LOG_UNKNOWN_COMMAND).size(), 1u);
  EXPECT_TRUE(IsSameVelGuid(Logged(QXIPC_LOG_UNKNOWN_COMMAND)[0].command, kUnknownId));
  // Two calls of kCommandA and the failing one of kCommandB: a handler that returns an error still
  // counts as handled, while the unknown command does not.
  EXPECT_EQ(Logged(QXIPC_LOG_HANDLED).size(), 3u);

  // A request that is no collection never leaves the client.
  TestHandler notACollection;
  // The handler object merely serves as something that is not a collection. The call count staying
  // at 2 shows that the request was turned down before it reached the server's handler.
  EXPECT_EQ(client->Send(kCommandA, &notACollection, nullptr), E_NOINTERFACE);
  EXPECT_EQ(a.Calls(), 2u);

  EXPECT_EQ(client->Close(), S_OK);
  EXPECT_EQ(client->Send(kCommandA, nullptr, nullptr), E_HANDLE);
}

TEST_F(IpcChannelTest, AnObjectThatCannotTravelFailsTheCall) {
  TestHandler foreign;  // answers no interface of the library's objects
  TestHandler replyWithForeign([&](const wchar_t*, IVelUnknown*, IVelUnknown* reply) -> HRESULT {
    // Storing the object in the reply succeeds as far as the handler can tell; the failure comes
    // later, when the reply has to be sent.
    KeyValues::Query(reply, qx::IID_IKeyValueCollection)->SetObjectValue(1, &foreign);
    return S_OK;
  });
  Ref<IIpcServer> server = Serve(channel, {{kCommandA, &replyWithForeign}});
  Ref<IIpcClient> client = Connect(channel);
  ASSERT_TRUE(client);
  KeyValues request = NewCollection();
  request->SetObjectValue(1, &foreign);
  Ref<IVelUnknown> reply;
  // The request fails before the handler runs, hence zero calls.
  EXPECT_EQ(client->Send(kCommandA, request.Get(), reply.Out()), QXIPC_E_UNSUPPORTED_VALUE);
  EXPECT_EQ(replyWithForeign.Calls(), 0u);
  // Drops the request's reference to the foreign object, which the final check of its count relies
  // on.
  request.Reset();
  // This time the handler did run and returned S_OK, but the caller gets the error because the
  // reply could not be carried.
  EXPECT_EQ(client->Send(kCommandA, nullptr, reply.Out()), QXIPC_E_UNSUPPORTED_VALUE);
  EXPECT_EQ(replyWithForeign.Calls(), 1u);
  EXPECT_FALSE(reply);
  // Neither failed direction may keep a reference to the object.
  EXPECT_EQ(foreign.Refs(), 0u);
}

TEST_F(IpcChannelTest, AHandlerMayStopItsOwnServer) {
  Ref<IIpcServer> server;
  // Stop normally waits for the calls in flight, and this one is made from inside such a call. It
  // must leave its own call out of the wait, or it would wait for itself forever. The lambda
  // captures the variable by reference because Serve fills it only afterwards.
  TestHandler stopper([&](const wchar_t*, IVelUnknown*, IVelUnknown*) { return server->Stop(); });
  server = Serve(channel, {{kCommandA, &stopper}});
  Ref<IIpcClient> client = Connect(channel);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Send(kCommandA, nullptr, nullptr), S_OK);
  // The connection of that call may still take the next request (answered "no server") or be gone by then.
  HRESULT next = client->Send(kCommandA, nullptr, nullptr);
  EXPECT_TRUE(next == QXIPC_E_NO_SERVER || next == HRESULT_FROM_WIN32(ERROR_BROKEN_PIPE)) << std::hex << next;
  // By now the old connection is gone in either case, so the client has to look for a server again
  // and finds none.
  EXPECT_EQ(client->Send(kCommandA, nullptr, nullptr), QXIPC_E_NO_SERVER);
  EXPECT_EQ(stopper.Calls(), 1u);
  // Stop could not wait for the thread it was running on, so the count is polled here instead of
  // being checked at once.
  EXPECT_TRUE(WaitFor([] { return Counts().threads == 0; })) << "the call's own thread ends after its reply, on its own";
}

TEST_F(IpcChannelTest, RegistrationsAndTheServersInterfaces) {
  TestHandler handler;
  Ref<IIpcServer> server;
  ASSERT_EQ(root->OpenServer(channel.c_str(), server.Out()), S_OK);
  EXPECT_EQ(server->RegisterHandler(kCommandA, nullptr), E_POINTER);
  EXPECT_EQ(server->RegisterHandler(kCommandA, &handler), S_OK);
  // A second registration of the same command is refused even for the same handler, and the
  // refused attempt takes no reference: the count stays at 1.
  EXPECT_EQ(server->RegisterHandler(kCommandA, &handler), HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(handler.Refs(), 1u);
  EXPECT_EQ(server->UnregisterHandler(kCommandB), QXIPC_E_UNKNOWN_COMMAND);

  // Two more interfaces of the same server object. Each holds a reference of its own, and all of
  // them act on one running state, as the mixed calls below show.
  auto ex = Ref<IIpcServerEx>::Query(server.Get(), IID_IIpcServerEx);
  auto stop = Ref<IIpcServerStop>::Query(server.Get(), IID_IIpcServerStop);
  ASSERT_TRUE(ex && stop);
  EXPECT_EQ(ex->IsRunning(), S_FALSE);
  EXPECT_EQ(ex->Start(), S_OK);
  // Already started through the other interface: a repeated Start is a success that changes
  // nothing, and a repeated Stop below behaves the same way.
  EXPECT_EQ(server->Start(), S_FALSE);
  EXPECT_EQ(ex->IsRunning(), S_OK);
  EXPECT_EQ(stop->Stop(), S_OK);  // position 9
  EXPECT_EQ(ex->IsRunning(), S_FALSE);
  EXPECT_EQ(server->Stop(), S_FALSE);

  // Registrations outlive a stop; the last release of the server releases them.
  EXPECT_EQ(server->Start(), S_OK);
  Ref<IIpcClient> client = Connect(channel);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Send(kCommandA, nullptr, nullptr), S_OK);
  client.Reset();
  server.Reset();
  EXPECT_EQ(handler.Refs(), 1u);  // ex and stop still hold the server
  ex.Reset();
  stop.Reset();
  // The server was started again and not stopped since, so this last release has to end it as well
  // as let go of the handler.
  EXPECT_EQ(handler.Refs(), 0u);
}

TEST_F(IpcChannelTest, UnregisterWaitsForTheCallInFlightAndNoCallFollows) {
  Gate gate;
  TestHandler slow([&](const wchar_t*, IVelUnknown*, IVelUnknown*) { return gate.Pass(); });
  TestHandler other;
  Ref<IIpcServer> server = Serve(channel, {{kCommandA, &slow}, {kCommandB, &other}});
  Ref<IIpcClient> caller = Connect(channel);
  // A second client is needed because the first one is occupied by the blocked call.
  Ref<IIpcClient> second = Connect(channel);
  ASSERT_TRUE(caller && second);

  Background call([&] { return caller->Send(kCommandA, nullptr, nullptr); });
  // Without this wait Unregister could win the race, and the call would find no handler instead of
  // being in flight.
  ASSERT_TRUE(gate.Entered());
  Background unregister([&] { return server->UnregisterHandler(kCommandA); });
  // While the call runs, the handler stays registered as far as the caller of Unregister knows...
  EXPECT_FALSE(unregister.Done(300));
  EXPECT_EQ(slow.Refs(), 1u);
  // ...but no new call of it starts, and other handlers go on serving.
  EXPECT_EQ(second->Send(kCommandA, nullptr, nullptr), QXIPC_E_UNKNOWN_COMMAND);
  EXPECT_EQ(second->Send(kCommandB, nullptr, nullptr), S_OK);
  // Only the call held at the gate counts; the two calls of the second client are over.
  EXPECT_EQ(Counts().callsInFlight, 1u);

  gate.Open();
  EXPECT_EQ(unregister.Result(), S_OK);
  // Unregister has returned, so no thread may still be inside the handler's body. This is what
  // lets an owner destroy what the handler uses.
  EXPECT_EQ(gate.Inside(), 0);
  EXPECT_EQ(slow.Refs(), 0u);  // released before Unregister returned
  // Unregistering does not spoil the call that was already running: its result still reaches the
  // caller.
  EXPECT_EQ(call.Result(), S_OK);
  EXPECT_EQ(second->Send(kCommandA, nullptr, nullptr), QXIPC_E_UNKNOWN_COMMAND);
  EXPECT_EQ(slow.Calls(), 1u);
}

TEST_F(IpcChannelTest, AHandlerMayUnregisterItselfFromItsOwnCall) {
  Ref<IIpcServer> server;
  // Unregister also waits for running calls of the command, so it has to leave out the one it is
  // called from. The current call still completes with S_OK, and only the next one finds the
  // command unknown.
  TestHandler self([&](const wchar_t*, IVelUnknown*, IVelUnknown*) { return server->UnregisterHandler(kCommandA); });
  server = Serve(channel, {{kCommandA, &self}});
  Ref<IIpcClient> client = Connect(channel);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Send(kCommandA, nullptr, nullptr), S_OK);
  EXPECT_EQ(client->Send(kCommandA, nullptr, nullptr), QXIPC_E_UNKNOWN_COMMAND);
  EXPECT_EQ(self.Refs(), 0u);
}

TEST_F(IpcChannelTest, StopWaitsForEveryCallInFlightAndFreesTheName) {
  Gate gate;
  TestHandler slow([&](const wchar_t*, IVelUnknown*, IVelUnknown*) { return gate.Pass(); });
  Ref<IIpcServer> server = Serve(channel, {{kCommandA, &slow}});
  std::vector<Ref<IIpcClient>> clients;
  std::vector<std::unique_ptr<Background>> calls;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(Connect(channel));
    ASSERT_TRUE(clients.back());
    // The raw pointer stays valid although the vector may move its references as it grows, since
    // the client object itself does not move. The clients are declared before the calls, so they
    // outlive the threads that use them.
    IIpcClient* client = clients.back().Get();
    calls.push_back(std::make_unique<Background>([client] { return client->Send(kCommandA, nullptr, nullptr); }));
  }
  // The gate's event is already set by the first arrival, so Entered() could not tell that all
  // three are inside; the counter can.
  ASSERT_TRUE(WaitFor([&] { return gate.Inside() == 3; })) << "every call is in its handler";

  Background stop([&] { return server->Stop(); });
  EXPECT_FALSE(stop.Done(300));
  EXPECT_EQ(Counts().callsInFlight, 3u);
  gate.Open();
  EXPECT_EQ(stop.Result(), S_OK);
  EXPECT_EQ(gate.Inside(), 0);
  // These counts are read right after Stop returned, without polling: by then every call,
  // connection and thread must already be gone.
  EXPECT_EQ(Counts().callsInFlight, 0u);
  EXPECT_EQ(Counts().connections, 0u);
  EXPECT_EQ(Counts().threads, 0u);
  for (auto& call : calls) {
    HRESULT hr = call->Result();
    // Each call either got its reply out before the pipe closed, or saw it break.
    EXPECT_TRUE(hr == S_OK || hr == HRESULT_FROM_WIN32(ERROR_BROKEN_PIPE)) << std::hex << hr;
  }
  EXPECT_EQ(slow.Calls(), 3u);

  // No call after Stop; and the name is free for a server of its own.
  EXPECT_EQ(clients[0]->Send(kCommandA, nullptr, nullptr), QXIPC_E_NO_SERVER);
  TestHandler next;
  // The stopped server object still exists at this point, so it is Stop and not the release that
  // frees the name.
  Ref<IIpcServer> successor = Serve(channel, {{kCommandA, &next}});
  EXPECT_EQ(clients[1]->Send(kCommandA, nullptr, nullptr), S_OK);  // reconnects to the successor
  EXPECT_EQ(slow.Calls(), 3u);
  EXPECT_EQ(next.Calls(), 1u);
}

TEST_F(IpcChannelTest, ARestartedServerServesAClientThatKeptItsConnection) {
  TestHandler handler;
  Ref<IIpcServer> server = Serve(channel, {{kCommandA, &handler}});
  Ref<IIpcClient> client = Connect(channel);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Send(kCommandA, nullptr, nullptr), S_OK);
  ASSERT_EQ(server->Stop(), S_OK);
  ASSERT_EQ(server->Start(), S_OK);
  // The connection was opened before the stop. Send has to reconnect by itself, without the caller
  // seeing a broken pipe, and the count of 2 shows that the request ran just once.
  EXPECT_EQ(client->Send(kCommandA, nullptr, nullptr), S_OK);
  EXPECT_EQ(handler.Calls(), 2u);
}

TEST_F(IpcChannelTest, HostileMessagesNeverReachAHandlerAndOthersAreStillServed) {
  TestHandler handler;
  Ref<IIpcServer> server = Serve(channel, {{kCommandA, &handler}});
  Bytes sound;
  // A complete, valid request, from which the damaged variants are derived so that each differs in
  // one respect only.
  ASSERT_EQ(qxipc::EncodeRequest(1, kCommandA, FillAllTypes(kRequestSeed).Get(), sound), S_OK);
  Bytes badMagic = sound;
  badMagic[1] ^= 0xFF;
  Bytes truncated(sound.begin(), sound.end() - 1);
  Bytes reply;
  // Well formed in itself, but of the wrong kind for this direction.
  qxipc::EncodeReply(1, S_OK, nullptr, reply);
  Bytes overLimit(QXIPC_MAX_FRAME + 100, 0x5A);
  Bytes empty;
  struct Case {
    const char* what;
    const Bytes& message;
  } cases[] = {
      {"a wrong magic", badMagic},
      {"a truncated frame", truncated},
      {"a reply sent as a request", reply},
      {"a message above the size limit", overLimit},
      {"an empty message", empty},
  };
  for (const Case& c : cases) {
    HRESULT answer = S_OK;
    // Two results are kept apart: the return value says that the exchange took place, and the
    // answer carries what the server replied.
    ASSERT_EQ(RawExchange(channel, c.message, answer), S_OK) << c.what;
    EXPECT_EQ(answer, QXIPC_E_BAD_MESSAGE) << c.what;
  }
  EXPECT_EQ(handler.Calls(), 0u);
  // One record for each of the five messages, including the empty one.
  EXPECT_EQ(Logged(QXIPC_LOG_BAD_MESSAGE).size(), std::size(cases));

  // Starts as a failure, so that S_OK can only come from the server. The unchanged request being
  // accepted shows that it was the damage that got the others refused.
  HRESULT answer = E_FAIL;
  ASSERT_EQ(RawExchange(channel, sound, answer), S_OK);
  EXPECT_EQ(answer, S_OK);
  Ref<IIpcClient> client = Connect(channel);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Send(kCommandA, nullptr, nullptr), S_OK);
  // One call from the raw request and one from the ordinary client.
  EXPECT_EQ(handler.Calls(), 2u);
}

TEST_F(IpcChannelTest, ClientsOfAnotherSessionAreRefused) {
  TestHandler handler;
  Ref<IIpcServer> server = Serve(channel, {{kCommandA, &handler}});
  DWORD session = 0;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
  // Wine runs every process in one session: the server is told it belongs to another.
  qxIPCTestSetOwnSession(session + 1);
  // Opening still succeeds; the refusal shows only when a command is sent.
  Ref<IIpcClient> client = Connect(channel);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Send(kCommandA, nullptr, nullptr), E_ACCESSDENIED);
  EXPECT_EQ(handler.Calls(), 0u);
  auto refused = Logged(QXIPC_LOG_REFUSED_CLIENT);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].clientProcessId, GetCurrentProcessId());

  // Takes effect on the running server: the same server now accepts a client from the same
  // process.
  qxIPCTestSetOwnSession(session);
  Ref<IIpcClient> sameSession = Connect(channel);
  ASSERT_TRUE(sameSession);
  EXPECT_EQ(sameSession->Send(kCommandA, nullptr, nullptr), S_OK);
}

TEST_F(IpcChannelTest, ASendThatGetsNoReplyTimesOutAndTheNextCallGetsItsOwnReply) {
  Gate gate;
  int call = 0;
  TestHandler handler([&](const wchar_t*, IVelUnknown*, IVelUnknown* reply) -> HRESULT {
    // Each call keeps its own number. The first one waits at the gate and could otherwise read 2
    // from the shared counter once the second call has begun.
    int mine = ++call;
    if (mine == 1) gate.Pass();
    KeyValues::Query(reply, qx::IID_IKeyValueCollection)->SetUInt32(1, mine);
    return S_OK;
  });
  Ref<IIpcServer> server = Serve(channel, {{kCommandA, &handler}});
  Ref<IIpcClientEx> client;
  ASSERT_EQ(root->OpenClientEx(channel.c_str(), client.Out()), S_OK);
  EXPECT_EQ(client->SetTimeout(0), E_INVALIDARG);
  ASSERT_EQ(client->SetTimeout(300), S_OK);
  EXPECT_EQ(client->IsConnected(), S_OK);

  ULONGLONG start = GetTickCount64();
  Ref<IVelUnknown> reply;
  EXPECT_EQ(client->Send(kCommandA, nullptr, reply.Out()), HRESULT_FROM_WIN32(ERROR_TIMEOUT));
  ULONGLONG took = GetTickCount64() - start;
  // The lower bound lies a little under the 300 ms because the tick count is coarse. The upper one
  // is far below the 30 seconds after which the gate gives up, so it must have been the time-out
  // that ended the call.
  EXPECT_GE(took, 250u);
  EXPECT_LT(took, 5000u);
  EXPECT_FALSE(reply);
  // The connection is given up with the time-out, so the late reply to the first call cannot be
  // taken for the reply to the next one.
  EXPECT_EQ(client->IsConnected(), S_FALSE);

  // Lets the first handler finish; otherwise the server would have to wait for it when it is
  // released.
  gate.Open();
  ASSERT_EQ(client->SetTimeout(10000), S_OK);
  EXPECT_EQ(client->Send(kCommandA, nullptr, reply.Out()), S_OK);
  uint32_t which = 0;
  auto values = KeyValues::Query(reply.Get(), qx::IID_IKeyValueCollection);
  ASSERT_TRUE(values && values->GetUInt32(1, &which));
  // A reply left over from the first call would carry 1.
  EXPECT_EQ(which, 2u);
  EXPECT_EQ(client->Close(), S_OK);
}

TEST_F(IpcChannelTest, ManyClientsAtOnceEachGetTheirOwnReplies) {
  TestHandler echo([](const wchar_t*, IVelUnknown* request, IVelUnknown* reply) -> HRESULT {
    uint32_t value = 0;
    KeyValues::Query(request, qx::IID_IKeyValueCollection)->GetUInt32(1, &value);
    KeyValues::Query(reply, qx::IID_IKeyValueCollection)->SetUInt32(1, value * 2);
    return S_OK;
  });
  Ref<IIpcServer> server = Serve(channel, {{kCommandA, &echo}});
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      Ref<IIpcClient> client;
      if (FAILED(root->OpenClient(channel.c_str(), client.Out()))) {
        ++wrong;
        return;
      }
      for (uint32_t i = 0; i < 25; ++i) {
        KeyValues request = NewCollection();
        // Values never repeat across threads, since i stays below 1000: thread 3 at step 7 sends
        // 3007 and must get 6014. A reply delivered to the wrong client is therefore noticed.
        request->SetUInt32(1, t * 1000 + i);
        Ref<IVelUnknown> reply;
        uint32_t value = 0;
        // A failed call yields an empty collection, so the single check below covers failures,
        // missing values and wrong values alike.
        auto values = SUCCEEDED(client->Send(kCommandA, request.Get(), reply.Out()))
                          ? KeyValues::Query(reply.Get(), qx::IID_IKeyValueCollection)
                          : KeyValues();
        if (!values || !values->GetUInt32(1, &value) || value != (t * 1000 + i) * 2) ++wrong;
      }
    });
  }
  // The threads use locals of this test by reference, so they must end before the results are read
  // and the locals go away.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  // Eight threads with 25 calls each: none was lost and none ran twice.
  EXPECT_EQ(echo.Calls(), 200u);
}

DWORD OwnThreads() {
  // A thread snapshot covers the whole system whatever process id is passed, which is why the loop
  // filters by owner.
  suite::Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  THREADENTRY32 entry = {};
  // Thread32First fails unless the size is set beforehand.
  entry.dwSize = sizeof entry;
  DWORD count = 0;
  for (BOOL more = Thread32First(snapshot.Get(), &entry); more; more = Thread32Next(snapshot.Get(), &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  }
  return count;
}

TEST_F(IpcChannelTest, NoThreadOutlivesStopAndRelease) {
  // Counted by the system, not by the library, so a thread that the library's own counter missed
  // would show up too.
  DWORD before = OwnThreads();
  {
    TestHandler handler;
    Ref<IIpcServer> server = Serve(channel, {{kCommandA, &handler}});
    std::vector<Ref<IIpcClient>> clients;
    for (int i = 0; i < 5; ++i) {
      clients.push_back(Connect(channel));
      ASSERT_TRUE(clients.back());
      EXPECT_EQ(clients.back()->Send(kCommandA, nullptr, nullptr), S_OK);
    }
    EXPECT_EQ(Counts().connections, 5u);
    EXPECT_EQ(Counts().threads, 6u);  // the listener and one per connection
    EXPECT_GT(OwnThreads(), before);
    // The clients go while the server is still running, so the server's release is left to end
    // whatever remains.
    clients.clear();
    server.Reset();  // the last release stops the server
  }
  EXPECT_EQ(Counts().threads, 0u);
  EXPECT_EQ(OwnThreads(), before);
}

}  // namespace
