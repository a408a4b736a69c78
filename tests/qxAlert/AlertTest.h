// Helpers of the alert component's tests: alerts created through the object broker as the suite's modules create
// them, a callback that records its calls, the call log, and what is known of an alert.
#pragma once
#include <qxAlert/qxAlert.h>
#include <qxLib/qxLib.h>
#include <suite/Ref.h>

#include <gtest/gtest.h>

#include <ProcessCounts.h>
#include <TestFiles.h>
#include <Waits.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qxalert_test {

using suite::Ref;

// The callback a caller hands to AddAction. It lives on the test's stack: its count says what the component holds.
class TestCallback final : public IAlertActionCallback {
 public:
  struct Call {
    uint64_t value;
    uint32_t code;
    IAlert* alert;
    DWORD threadId;
  };

  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    if (!out) return VELRESULT_INVALIDARG;
    bool known = IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_IAlertActionCallback);
    *out = known ? static_cast<IAlertActionCallback*>(this) : nullptr;
    if (known) AddRef();
    return known ? VELRESULT_OK : VELRESULT_NOINTERFACE;
  }
  uint64_t AddRef() override { return ++m_refs; }
  uint64_t Release() override { return --m_refs; }
  bool OnAction(uint64_t value, uint32_t code, IAlert* alert) override {
    std::function<bool(IAlert*, uint32_t)> act;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_calls.push_back({value, code, alert, GetCurrentThreadId()});
      act = m_act;
    }
    return act ? act(alert, code) : m_answer.load();
  }

  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_calls;
  }
  uint64_t Refs() const { return m_refs.load(); }
  void Answer(bool answer) { m_answer = answer; }
  // Runs on the component's thread in place of the plain answer.
  void OnCall(std::function<bool(IAlert*, uint32_t)> act) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_act = std::move(act);
  }

 private:
  mutable std::mutex m_lock;
  std::vector<Call> m_calls;
  std::function<bool(IAlert*, uint32_t)> m_act;
  std::atomic<uint64_t> m_refs{0};
  std::atomic<bool> m_answer{true};
};

struct NewAlert {
  Ref<IAlert> alert;
  uint32_t serial = 0;
};

inline std::vector<qxAlertLogRecord> LogOf(uint32_t alert) {
  std::vector<qxAlertLogRecord> records;
  for (DWORD i = 0, n = qxAlertTestLogCount(); i < n; ++i) {
    qxAlertLogRecord r;
    if (qxAlertTestLogGet(i, &r) && (alert == 0 || r.alert == alert)) records.push_back(r);
  }
  return records;
}

// An alert as the suite's modules make one: through the object broker, object id and interface id alike.
inline NewAlert CreateAlert(VELRESULT* code = nullptr) {
  NewAlert made;
  VELRESULT r = qx::GetObjectBroker()->CreateObject(CLSID_Alert, IID_IAlert, made.alert.Out());
  if (code) *code = r;
  // The creation is logged on the creating thread; other threads may create alerts meanwhile.
  for (const auto& r : LogOf(0))
    if (made.alert && r.operation == QX_ALERT_EVENT_CREATED && r.threadId == GetCurrentThreadId()) made.serial = r.alert;
  return made;
}

inline std::unique_ptr<qxAlertInfo> InfoOf(uint32_t alert) {
  auto info = std::make_unique<qxAlertInfo>();
  if (!qxAlertTestGetInfo(alert, info.get())) return nullptr;
  return info;
}

inline uint32_t StageOf(uint32_t alert) {
  auto info = InfoOf(alert);
  return info ? info->stage : 0xFFFFFFFF;
}

inline bool IsShown(uint32_t alert) { return StageOf(alert) == QX_ALERT_STAGE_SHOWN; }
inline bool IsClosed(uint32_t alert) { return StageOf(alert) == QX_ALERT_STAGE_CLOSED; }

// The operations (slots and events) of an alert's records, in order.
inline std::vector<uint32_t> OperationsOf(uint32_t alert) {
  std::vector<uint32_t> operations;
  for (const auto& r : LogOf(alert)) operations.push_back(r.operation);
  return operations;
}

// Configures an alert as a popup alert with a button is configured.
inline void ConfigureWithButton(IAlert* alert, const wchar_t* text, const wchar_t* button, IAlertActionCallback* callback,
                                uint32_t timeout) {
  alert->SetOption(QX_ALERT_OPTION_POPUP, true);
  alert->SetOption(QX_ALERT_OPTION_NOTIFICATION_AREA, true);
  alert->SetOption(QX_ALERT_OPTION_TOPMOST, true);
  alert->SetText(text);
  alert->SetOption(QX_ALERT_OPTION_ACTION, true);
  alert->SetOption(QX_ALERT_OPTION_DEFAULT_ACTION, true);
  alert->AddAction(QX_ALERT_CODE_ACTION, button, callback);
  alert->SetTimeout(timeout);
}

// The window thread and every window gone, with what they held.
inline bool NothingOnScreen(DWORD threadsBefore) {
  return ostra::test::WaitFor([&] {
    return qxAlertTestShownCount() == 0 && ostra::test::ForeignThreadCount() == threadsBefore;
  });
}

class AlertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qxAlertTestReset();
    qxTestBrokerSetMapping(&CLSID_Alert, (ostra::test::BinFolder() + L"\\qxAlert.dll").c_str());
    threadsBefore = ostra::test::ForeignThreadCount();
  }
  void TearDown() override {
    qxAlertTestCloseAll(5000);
    EXPECT_TRUE(NothingOnScreen(threadsBefore)) << "no window thread is left";
    EXPECT_EQ(callback.Refs(), 0u) << "the component released the callback";
    qxAlertTestReset();
    qxTestBrokerSetMapping(&CLSID_Alert, nullptr);
  }

  TestCallback callback;
  DWORD threadsBefore = 0;
};

}  // namespace qxalert_test
