// Channels between this process and the peer process: every value type both ways, a squatter on the pipe name,
// and a hostile message from another process.
#include "IpcTests.h"

using namespace ipctest;

namespace {

using IpcCrossProcessTest = IpcTest;

// One end of each channel lives in a child process, and the child reports its findings through its
// exit code. A peer that serves or squats gets events, and the test waits for Ready before it uses
// the name; a peer that calls or sends raw bytes ends by itself, so the test must be serving
// before it starts. Collections are compared as dumps against what the seeds produce.
TEST_F(IpcCrossProcessTest, EveryValueTypeTravelsToAPeerServerAndBack) {
  Peer peer(L"serve " + channel, true);
  ASSERT_TRUE(peer.Ready());
  Ref<IIpcClient> client = Connect(channel);
  ASSERT_TRUE(client);
  Ref<IVelUnknown> reply;
  EXPECT_EQ(client->Send(kEchoCommand, FillAllTypes(kRequestSeed).Get(), reply.Out()), kEchoResult);
  auto values = KeyValues::Query(reply.Get(), qx::IID_IKeyValueCollection);
  ASSERT_TRUE(values);
  EXPECT_EQ(Dump(values.Get()), Dump(FillAllTypes(kReplySeed).Get()));
  // This side lets go of everything before the peer is asked to stop.
  reply.Reset();
  values.Reset();
  client.Reset();
  EXPECT_EQ(peer.Finish(), 0u) << "2: the request arrived changed; 3: the peer kept objects or threads";
}

TEST_F(IpcCrossProcessTest, EveryValueTypeTravelsFromAPeerClientAndBack) {
  std::string request;
  TestHandler echo([&](const wchar_t*, IVelUnknown* in, IVelUnknown* out) -> HRESULT {
    request = Dump(KeyValues::Query(in, qx::IID_IKeyValueCollection).Get());
    FillAllTypes(KeyValues::Query(out, qx::IID_IKeyValueCollection).Get(), kReplySeed);
    return kEchoResult;
  });
  Ref<IIpcServer> server = Serve(channel, {{kEchoCommand, &echo}});
  Peer peer(L"call " + channel);
  ASSERT_TRUE(peer.Started());
  // This peer was given no stop event, so Finish simply waits for it to end. After that the dump
  // taken in the handler can be read.
  EXPECT_EQ(peer.Finish(), 0u) << "2: the reply arrived changed";
  EXPECT_EQ(request, Dump(FillAllTypes(kRequestSeed).Get()));
  EXPECT_NE(echo.LastContext(), GetCurrentProcessId());  // the context names the calling process
}

TEST_F(IpcCrossProcessTest, ASquatterOnThePipeNameMakesStartFail) {
  Peer squatter(L"squat " + channel, true);
  ASSERT_TRUE(squatter.Ready());
  TestHandler handler;
  Ref<IIpcServerEx> server;
  ASSERT_EQ(root->OpenServerEx(channel.c_str(), server.Out()), S_OK);
  ASSERT_EQ(server->RegisterHandler(ipctest::kEchoCommand, &handler), S_OK);
  EXPECT_EQ(server->Start(), QXIPC_E_NAME_IN_USE);
  EXPECT_EQ(server->IsRunning(), S_FALSE);
  auto logged = Logged(QXIPC_LOG_NAME_IN_USE);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(std::wstring(logged[0].channel), channel);
  EXPECT_EQ(Counts().threads, 0u);

  // Once the stranger is gone the name can be served.
  EXPECT_EQ(squatter.Finish(), 0u);
  // The same object is started again: a failed Start leaves the server usable.
  EXPECT_EQ(server->Start(), S_OK);
  EXPECT_EQ(server->IsRunning(), S_OK);
}

TEST_F(IpcCrossProcessTest, AHostileMessageFromAnotherProcessGetsAnErrorAndTheServerGoesOn) {
  TestHandler handler;
  Ref<IIpcServer> server = Serve(channel, {{kEchoCommand, &handler}});
  Bytes sound;
  ASSERT_EQ(qxipc::EncodeRequest(1, kEchoCommand, FillAllTypes(kRequestSeed).Get(), sound), S_OK);
  // Only the first 300 bytes are passed on, so the encoded request must be longer than that for
  // the message to be cut short.
  std::string truncated = Hex(sound.data(), 300);
  Peer hostile(L"raw " + channel + L" " + std::wstring(truncated.begin(), truncated.end()));
  ASSERT_TRUE(hostile.Started());
  // The peer hands back the server's answer as its exit code, hence the cast to DWORD.
  EXPECT_EQ(hostile.Finish(), static_cast<DWORD>(QXIPC_E_BAD_MESSAGE));
  EXPECT_EQ(handler.Calls(), 0u);

  Ref<IIpcClient> client = Connect(channel);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Send(kEchoCommand, nullptr, nullptr), S_OK);
  EXPECT_EQ(handler.Calls(), 1u);
}

}  // namespace
