// The second process of the IPC tests. Modes:
//   serve <channel> <ready event> <stop event>  serve the echo command until the stop event; exit 0 when every
//                                               request held every value and nothing of the library is left
//   call <channel>                               send the echo command; exit 0 when the reply held every value
//   squat <channel> <ready event> <stop event>   hold the channel's pipe name as a stranger would
//   raw <channel> <hex bytes>                    send the bytes as one message; exit with the reply's result
#include <string>

#include "IpcTestSupport.h"

using namespace ipctest;

namespace {

constexpr int kMismatch = 2;
constexpr int kLeft = 3;
constexpr int kNoReply = 4;
constexpr int kUsage = 9;
// The longest a peer waits for its test; a test that died must not leave the peer behind.
constexpr DWORD kPatience = 60000;

struct Events {
  Events(const wchar_t* readyName, const wchar_t* stopName)
      : ready(OpenEventW(EVENT_MODIFY_STATE, FALSE, readyName)), stop(OpenEventW(SYNCHRONIZE, FALSE, stopName)) {}
  suite::Handle ready;
  suite::Handle stop;
};

bool NothingLeft() {
  qxIPCTestCounts counts = {};
  qxIPCTestGetCounts(&counts);
  return GetObjectCount() == 0 && counts.threads == 0 && counts.connections == 0 &&
         qxTestLiveCollectionObjects(qx::kLiveAll) == 0;
}

int Serve(const wchar_t* channel, Events& events) {
  int exitCode = 0;
  {
    const std::string expected = Dump(FillAllTypes(kRequestSeed).Get());
    TestHandler echo([&](const wchar_t*, IVelUnknown* request, IVelUnknown* reply) -> HRESULT {
      auto in = KeyValues::Query(request, qx::IID_IKeyValueCollection);
      auto out = KeyValues::Query(reply, qx::IID_IKeyValueCollection);
      if (!in || !out || Dump(in.Get()) != expected) {
        exitCode = kMismatch;
        return E_FAIL;
      }
      FillAllTypes(out.Get(), kReplySeed);
      return kEchoResult;
    });
    Ref<IIpcRoot> root = OpenRoot();
    Ref<IIpcServer> server;
    if (!root || FAILED(root->OpenServer(channel, server.Out())) || FAILED(server->RegisterHandler(kEchoCommand, &echo)) ||
        FAILED(server->Start()))
      return kUsage;
    SetEvent(events.ready.Get());
    WaitForSingleObject(events.stop.Get(), kPatience);
    server->Stop();
  }
  if (exitCode == 0 && !NothingLeft()) exitCode = kLeft;
  return exitCode;
}

int Call(const wchar_t* channel) {
  HRESULT hr;
  bool same = false;
  {
    Ref<IIpcRoot> root = OpenRoot();
    Ref<IIpcClient> client;
    if (!root) return kUsage;
    hr = root->OpenClient(channel, client.Out());
    if (FAILED(hr)) return static_cast<int>(hr);
    Ref<IVelUnknown> reply;
    hr = client->Send(kEchoCommand, FillAllTypes(kRequestSeed).Get(), reply.Out());
    auto values = KeyValues::Query(reply.Get(), qx::IID_IKeyValueCollection);
    same = values && Dump(values.Get()) == Dump(FillAllTypes(kReplySeed).Get());
    client->Close();
  }
  if (hr != kEchoResult) return FAILED(hr) ? static_cast<int>(hr) : kMismatch;
  if (!same) return kMismatch;
  return NothingLeft() ? 0 : kLeft;
}

int Squat(const wchar_t* channel, Events& events) {
  std::wstring name = std::wstring(qxipc::kPipePrefix) + channel;
  suite::Handle pipe(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                                      PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr));
  if (!pipe) return kUsage;
  SetEvent(events.ready.Get());
  WaitForSingleObject(events.stop.Get(), kPatience);
  return 0;
}

int Raw(const wchar_t* channel, const wchar_t* hex) {
  std::wstring wide = hex;
  HRESULT answer = S_OK;
  if (FAILED(RawExchange(channel, FromHex(std::string(wide.begin(), wide.end())), answer))) return kNoReply;
  return static_cast<int>(answer);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return kUsage;
  std::wstring mode = argv[1];
  if (mode == L"call") return Call(argv[2]);
  if (mode == L"raw" && argc == 4) return Raw(argv[2], argv[3]);
  if (argc != 5) return kUsage;
  Events events(argv[3], argv[4]);
  if (!events.ready || !events.stop) return kUsage;
  if (mode == L"serve") return Serve(argv[2], events);
  if (mode == L"squat") return Squat(argv[2], events);
  return kUsage;
}
