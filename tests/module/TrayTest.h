// The suite a tray test plays, over the stand-ins: the settings service under a silo of this process, the IPC
// library, the report component and the application-identity object through the broker. Other processes are
// OstraSend.exe, the same program a user drives `ostra.sh run` with.
#pragma once
#include "PluginHost.h"

#include <Ostra/TrayIpc.h>
#include <ChildProcess.h>
#include <TestFiles.h>
#include <qxAppId/qxAppId.h>
#include <qxIPC/qxIPC.h>
#include <qxLib/qxLib.h>
#include <qxReport/qxReport.h>
#include <qxSet/qxSettings.h>
#include <suite/Handle.h>
#include <suite/Ref.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace traytest {

using ostra::test::BinFolder;

inline HWND TrayWindow() { return FindWindowW(kTrayWindowClass, nullptr); }

// Polls until `done` or the time is up.
inline bool WaitFor(const std::function<bool()>& done, DWORD milliseconds = 10000) {
  ULONGLONG until = GetTickCount64() + milliseconds;
  for (;;) {
    if (done()) return true;
    if (GetTickCount64() >= until) return false;
    Sleep(10);
  }
}

// The exit code of a program of this test's folder, or 0xFFFFFFFF when it did not run or end within a minute.
inline DWORD RunProgram(const wchar_t* program, const std::wstring& arguments) {
  ostra::test::CChildProcess child(L"\"" + BinFolder() + L"\\" + program + L"\" " + arguments);
  return child.Wait();
}

// OstraSend.exe with these arguments: its exit code is the result it printed.
inline HRESULT Send(const std::wstring& arguments) {
  return static_cast<HRESULT>(RunProgram(L"OstraSend.exe", arguments));
}

// Whether a client of another process gets through to the tray's channel: any answer but "no server".
inline bool ChannelServed() { return Send(L"raw switcher") != QXIPC_E_NO_SERVER; }

// Messages posted to the tray window, seen on its thread as it takes them from its queue.
class CPostedMessages {
 public:
  struct Posted {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    bool operator==(const Posted&) const = default;
  };

  CPostedMessages(HWND window) : m_window(window) {
    s_self = this;
    m_hook = SetWindowsHookExW(WH_GETMESSAGE, &Hook, nullptr, GetWindowThreadProcessId(window, nullptr));
    EXPECT_NE(m_hook, nullptr);
  }
  CPostedMessages(const CPostedMessages&) = delete;
  CPostedMessages& operator=(const CPostedMessages&) = delete;
  ~CPostedMessages() {
    if (m_hook) UnhookWindowsHookEx(m_hook);
    s_self = nullptr;
  }

  // Everything posted before this call, once the window has taken it; the record starts again empty.
  std::vector<Posted> Take() {
    const WPARAM mark = ++m_marks;
    PostMessageW(m_window, WM_NULL, mark, kSentinel);
    EXPECT_TRUE(WaitFor([&] {
      std::lock_guard<std::mutex> guard(m_lock);
      return m_lastMark == mark;
    })) << "the window took no message";
    std::lock_guard<std::mutex> guard(m_lock);
    return std::exchange(m_seen, {});
  }

 private:
  static constexpr LPARAM kSentinel = 0x5E471E1;

  static LRESULT CALLBACK Hook(int code, WPARAM removal, LPARAM lParam) {
    const MSG* msg = reinterpret_cast<const MSG*>(lParam);
    if (code == HC_ACTION && removal == PM_REMOVE && s_self && msg->hwnd == s_self->m_window) {
      std::lock_guard<std::mutex> guard(s_self->m_lock);
      if (msg->message == WM_NULL && msg->lParam == kSentinel)
        s_self->m_lastMark = msg->wParam;
      else if (msg->message != WM_TIMER)
        s_self->m_seen.push_back({msg->message, msg->wParam, msg->lParam});
    }
    return CallNextHookEx(nullptr, code, removal, lParam);
  }

  static inline CPostedMessages* s_self = nullptr;
  HWND m_window;
  HHOOK m_hook = nullptr;
  std::mutex m_lock;
  std::vector<Posted> m_seen;
  WPARAM m_lastMark = 0;
  WPARAM m_marks = 0;
};

// Every record of a stand-in's call log since it was last cleared.
template <class Record>
std::vector<Record> LogRecords(DWORD (*count)(), BOOL (*get)(DWORD, Record*)) {
  std::vector<Record> all;
  for (DWORD i = 0; i < count(); ++i) {
    Record r;
    if (get(i, &r)) all.push_back(r);
  }
  return all;
}
inline std::vector<qxReportLogRecord> Reports() { return LogRecords(&qxReportTestLogCount, &qxReportTestLogGet); }
inline std::vector<qxAppIdLogRecord> AppIdCalls() { return LogRecords(&qxAppIdTestLogCount, &qxAppIdTestLogGet); }


// The key of the installation's options in the settings store.
inline constexpr wchar_t kOptions[] = L"Ostra\\Install\\Options";

// The service's settings manager, straight from the settings library.
inline suite::Ref<ISettingsManager> Settings() {
  auto getFactory = reinterpret_cast<VelGetFactoryFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"qxSet.dll"), "GetFactory")));
  suite::Ref<IComponentFactory> factory;
  suite::Ref<ISettingsManager> manager;
  if (getFactory && VelSucceeded(getFactory(CLSID_SettingsManager, factory.Out())))
    (void)factory->CreateInstance(IID_ISettingsManager, manager.Out());
  return manager;
}

// A saved value of the options key; -1 when there is none.
inline long long Stored(const wchar_t* name) {
  suite::Ref<ISettingsManager> manager = Settings();
  suite::Ref<ISettingsKey> key;
  uint32_t value = 0;
  if (!manager || VelFailed(manager->GetKey(kOptions, key.Out())) || VelFailed(key->GetDword(name, &value)))
    return -1;
  return value;
}

inline void Store(const wchar_t* name, uint32_t value) {
  suite::Ref<ISettingsManager> manager = Settings();
  suite::Ref<ISettingsKey> key;
  ASSERT_TRUE(manager);
  ASSERT_EQ(manager->CreateKey(kOptions, key.Out()), VELRESULT_OK);
  ASSERT_EQ(key->SetDword(name, value), VELRESULT_OK);
  ASSERT_EQ(manager->SaveKey(key.Get()), VELRESULT_OK);
}

// The suite this test process plays: the settings service under a silo of its own with a fresh store, and the
// broker's mappings to the IPC library, the report component and the application-identity object.
class CSuite {
 public:
  CSuite() : m_store(L"tray") {
    wchar_t silo[64];
    swprintf(silo, 64, L"{7E5D3C1B-0000-4000-8000-%012lX}", GetCurrentProcessId());
    qx::SetIsolationSilo(silo);
    qxTestBrokerSetMapping(&IID_IIpcRoot, L"qxIPC.dll");
    qxTestBrokerSetMapping(&CLSID_ReportComponent, L"qxReport.dll");
    qxTestBrokerSetMapping(&CLSID_ApplicationIdentity, L"qxAppId.dll");
    qxReportTestReset();
    qxAppIdTestReset();
    qxTestErrorReportClear();
    UseFreshStore();
    EXPECT_EQ(qxSetTestStartService(nullptr), VELRESULT_OK);
  }
  CSuite(const CSuite&) = delete;
  CSuite& operator=(const CSuite&) = delete;
  ~CSuite() {
    qxSetTestStopService();
    qxSetTestSetStoreFile(nullptr);
    qxTestBrokerSetMapping(&IID_IIpcRoot, nullptr);
    qxTestBrokerSetMapping(&CLSID_ReportComponent, nullptr);
    qxTestBrokerSetMapping(&CLSID_ApplicationIdentity, nullptr);
  }

  void UseFreshStore() {
    std::wstring file = m_store.Root() + L"\\Settings" + std::to_wstring(++m_stores) + L".dat";
    EXPECT_EQ(qxSetTestSetStoreFile(file.c_str()), VELRESULT_OK);
  }

 private:
  ostra::test::TempTree m_store;
  int m_stores = 0;
};

}  // namespace traytest
