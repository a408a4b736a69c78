// Test-side helpers of the IPC tests: unique channel names, the peer process, gates for handlers that block,
// and the fixture that checks that nothing of the library is left after each test.
#pragma once
#include <gtest/gtest.h>

#include <thread>

#include "IpcTestSupport.h"

namespace ipctest {

// Tests run in parallel processes: every channel name carries the process id and a counter.
inline std::wstring UniqueChannel(const wchar_t* what = L"") {
  static std::atomic<uint32_t> counter{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string test = info ? info->name() : "none";
  return L"qxipc.test." + std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(++counter) + L"." +
         std::wstring(test.begin(), test.end()) + what;
}

// A handler body that blocks until released; Entered() tells when the call has begun.
class Gate {
 public:
  Gate() : m_entered(CreateEventW(nullptr, TRUE, FALSE, nullptr)), m_open(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  HRESULT Pass() {
    ++m_inside;
    SetEvent(m_entered.Get());
    WaitForSingleObject(m_open.Get(), 30000);
    --m_inside;
    return S_OK;
  }
  bool Entered(DWORD ms = 10000) { return WaitForSingleObject(m_entered.Get(), ms) == WAIT_OBJECT_0; }
  void Open() { SetEvent(m_open.Get()); }
  int Inside() const { return m_inside; }

 private:
  suite::Handle m_entered;
  suite::Handle m_open;
  std::atomic<int> m_inside{0};
};

// A call running on a thread of the test, so that the test can watch whether it has returned.
class Background {
 public:
  explicit Background(std::function<HRESULT()> call)
      : m_done(CreateEventW(nullptr, TRUE, FALSE, nullptr)), m_thread([this, call] {
          m_result = call();
          SetEvent(m_done.Get());
        }) {}
  ~Background() {
    if (m_thread.joinable()) m_thread.join();
  }
  bool Done(DWORD ms = 0) { return WaitForSingleObject(m_done.Get(), ms) == WAIT_OBJECT_0; }
  HRESULT Result() {
    m_thread.join();
    return m_result;
  }

 private:
  suite::Handle m_done;
  HRESULT m_result = E_PENDING;
  std::thread m_thread;
};

// The peer process (IpcPeer.exe beside the test), with the named events that its serving modes use.
class Peer {
 public:
  explicit Peer(const std::wstring& arguments, bool withEvents = false) {
    static std::atomic<uint32_t> counter{0};
    std::wstring base = L"Local\\qxipc.peer." + std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(++counter);
    std::wstring line = L"\"" + PeerPath() + L"\" " + arguments;
    if (withEvents) {
      m_ready.Reset(CreateEventW(nullptr, TRUE, FALSE, (base + L".ready").c_str()));
      m_stop.Reset(CreateEventW(nullptr, TRUE, FALSE, (base + L".stop").c_str()));
      line += L" " + base + L".ready " + base + L".stop";
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
      m_process.Reset(info.hProcess);
      suite::Handle thread(info.hThread);
    }
  }
  ~Peer() {
    Finish();
  }
  bool Started() const { return static_cast<bool>(m_process); }
  // Until the peer has its server or squatter in place; false when it ended first.
  bool Ready() {
    HANDLE waits[2] = {m_ready.Get(), m_process.Get()};
    return m_process && WaitForMultipleObjects(2, waits, FALSE, 30000) == WAIT_OBJECT_0;
  }
  // Asks a serving peer to end, and answers its exit code.
  DWORD Finish() {
    if (!m_process) return m_exitCode;
    if (m_stop) SetEvent(m_stop.Get());
    if (WaitForSingleObject(m_process.Get(), 60000) != WAIT_OBJECT_0) TerminateProcess(m_process.Get(), 0xDEAD);
    GetExitCodeProcess(m_process.Get(), &m_exitCode);
    m_process.Reset();
    return m_exitCode;
  }

 private:
  static std::wstring PeerPath() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, n);
    return folder.substr(0, folder.find_last_of(L'\\') + 1) + L"IpcPeer.exe";
  }

  suite::Handle m_process;
  suite::Handle m_ready;
  suite::Handle m_stop;
  DWORD m_exitCode = 0xFFFFFFFF;
};

inline qxIPCTestCounts Counts() {
  qxIPCTestCounts counts = {};
  qxIPCTestGetCounts(&counts);
  return counts;
}

// Every test ends with every object released: then no object, thread, connection or collection may be left.
class IpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qxIPCTestLogClear();
    root = OpenRoot();
    ASSERT_TRUE(root);
    channel = UniqueChannel();
  }
  void TearDown() override {
    root.Reset();
    qxIPCTestCounts counts = Counts();
    EXPECT_EQ(GetObjectCount(), 0u);
    EXPECT_EQ(counts.objects, 0u);
    EXPECT_EQ(counts.servers, 0u);
    EXPECT_EQ(counts.runningServers, 0u);
    EXPECT_EQ(counts.clients, 0u);
    EXPECT_EQ(counts.connections, 0u);
    EXPECT_EQ(counts.threads, 0u);
    EXPECT_EQ(counts.callsInFlight, 0u);
    EXPECT_EQ(qxTestLiveCollectionObjects(qx::kLiveAll), 0u);
    qxIPCTestSetOwnSession(QXIPC_TEST_REAL_SESSION);
  }

  Ref<IIpcServer> Serve(const std::wstring& name, std::initializer_list<std::pair<_VELGUID, TestHandler*>> handlers) {
    Ref<IIpcServer> server;
    EXPECT_EQ(root->OpenServer(name.c_str(), server.Out()), S_OK);
    if (!server) return {};
    for (auto& [command, handler] : handlers) EXPECT_EQ(server->RegisterHandler(command, handler), S_OK);
    EXPECT_EQ(server->Start(), S_OK);
    return server;
  }
  Ref<IIpcClient> Connect(const std::wstring& name) {
    Ref<IIpcClient> client;
    EXPECT_EQ(root->OpenClient(name.c_str(), client.Out()), S_OK);
    return client;
  }
  // The log records of one kind.
  std::vector<qxIPCLogRecord> Logged(uint32_t event) {
    std::vector<qxIPCLogRecord> records;
    qxIPCLogRecord record;
    for (DWORD i = 0, n = qxIPCTestLogCount(); i < n; ++i) {
      if (qxIPCTestLogGet(i, &record) && record.event == event) records.push_back(record);
    }
    return records;
  }

  Ref<IIpcRoot> root;
  std::wstring channel;
};

}  // namespace ipctest
