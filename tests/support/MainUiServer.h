// The main-UI channel served by the test itself, as the main-UI application thread serves it: every show request
// is recorded with its keys and answered with what the test chose. It takes the session's channel name: a test that
// uses it takes the ctest lock "main-ui-session".
#pragma once
#include <Ostra/MainUiIpc.h>
#include <TestFiles.h>
#include <Waits.h>
#include <qxIPC/qxIPC.h>
#include <suite/Ref.h>
#include <suite/Session.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace ostra::test {

using suite::SessionName;

class MainUiServer {
 public:
  struct ShowRequest {
    _VELGUID target = {};
    bool hasTarget = false;
    _VELGUID subTarget = {};
    bool hasSubTarget = false;
    uint32_t keyCount = 0;
    uint32_t launchType = qx::kTypeNone;  // of key 5
    uint32_t launchCode = 0;              // key 5 as a u32
    bool launchFlag = false;              // key 5 as a bool
    ULONGLONG tick = 0;                   // when it arrived
  };

  MainUiServer() : m_library(BinFolder() + L"\\qxIPC.dll") {
    auto getFactory = m_library.ByName<VelGetFactoryFn>("GetFactory");
    suite::Ref<IComponentFactory> factory;
    if (getFactory && VelSucceeded(getFactory(IID_IIpcRoot, factory.Out())))
      factory->CreateInstance(IID_IIpcRoot, m_root.Out());
  }
  MainUiServer(const MainUiServer&) = delete;
  MainUiServer& operator=(const MainUiServer&) = delete;
  ~MainUiServer() { Stop(); }

  // Serves the session's main-UI channel; the server's answer.
  HRESULT Start() {
    if (!m_root) return E_NOINTERFACE;
    if (m_server) return S_OK;
    HRESULT hr = m_root->OpenServerEx(SessionName(kMainUiChannelFormat).c_str(), m_server.Out());
    if (SUCCEEDED(hr)) hr = m_server->RegisterHandler(IPC_REQ_UI_SHOW, &m_handler);
    if (SUCCEEDED(hr)) hr = m_server->Start();
    if (FAILED(hr)) m_server = {};
    return hr;
  }
  void Stop() {
    if (!m_server) return;
    m_server->Stop();
    m_server = {};
  }
  bool IsServing() const { return static_cast<bool>(m_server); }

  // What the show requests are answered from now on.
  void SetAnswer(HRESULT hr) { m_handler.answer = hr; }

  std::vector<ShowRequest> Requests() {
    std::lock_guard<std::mutex> guard(m_handler.lock);
    return m_handler.requests;
  }
  size_t RequestCount() { return Requests().size(); }
  bool WaitForRequests(size_t count, DWORD milliseconds = 10000) {
    return WaitFor([&] { return RequestCount() >= count; }, milliseconds);
  }

 private:
  struct Handler final : IIpcCommandHandler {
    VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
      if (!out) return VELRESULT_INVALIDARG;
      bool known = IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_IIpcCommandHandler);
      *out = known ? static_cast<IIpcCommandHandler*>(this) : nullptr;
      if (known) AddRef();
      return known ? VELRESULT_OK : VELRESULT_NOINTERFACE;
    }
    // The server owns the handler; the library's references only keep count.
    uint64_t AddRef() override { return ++refs; }
    uint64_t Release() override { return --refs; }
    HRESULT Invoke(uint32_t, const wchar_t*, IVelUnknown* request, IVelUnknown* reply) override {
      (void)reply;
      ShowRequest r;
      r.tick = GetTickCount64();
      auto values = suite::Ref<qx::IKeyValueCollection>::Query(request, qx::IID_IKeyValueCollection);
      if (values) {
        r.keyCount = values->GetCount();
        r.hasTarget = values->GetGuid(kShowKeyTarget, &r.target);
        r.hasSubTarget = values->GetGuid(kShowKeySubTarget, &r.subTarget);
        r.launchType = values->GetValueType(kShowKeyLaunch);
        values->GetUInt32(kShowKeyLaunch, &r.launchCode);
        values->GetBool(kShowKeyLaunch, &r.launchFlag);
      }
      {
        std::lock_guard<std::mutex> guard(lock);
        requests.push_back(r);
      }
      return answer.load();
    }

    std::atomic<uint64_t> refs{0};
    std::atomic<HRESULT> answer{S_OK};
    std::mutex lock;
    std::vector<ShowRequest> requests;
  };

  // Destroyed from the last up: the server, the root, the handler the server held, the library.
  LoadedCopy m_library;
  Handler m_handler;
  suite::Ref<IIpcRoot> m_root;
  suite::Ref<IIpcServerEx> m_server;
};

}  // namespace ostra::test
