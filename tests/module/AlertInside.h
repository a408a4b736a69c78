// The alerts of the module's sources in the test process, over the real stand-ins: the alert component (its windows
// on the virtual desktop), the feature, policy, report, message-box and settings services, and the module's texts.
#pragma once
#include "TrayInside.h"

#include <PopupAlerting.h>
#include <Waits.h>
#include <atl/atlbase.h>
#include <qxAlert/qxAlert.h>
#include <qxFeature/qxFeature.h>
#include <qxMsgBox/qxMsgBox.h>
#include <qxPolicy/qxPolicy.h>
#include <zulLib/ZUL_Components.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

// Lets tests drive popup alerts and read back what the module asked of the surrounding services. A
// CAlertSuite must exist first: it routes the service identifiers to their test libraries, clears
// their logs and loads the texts. A test then calls ShowPopup, finds the new alerts with
// AlertsSince, and inspects or operates them by number through the other helpers. Most of the
// results come from the services' logs, so they describe calls the module really made. The hooks
// in this struct replace static members of CPopupAlerting, which the suite does not restore.
struct PopupAlertingTestAccess {
  static void SetTaskbarWait(DWORD poll, DWORD limit) { CPopupAlerting::s_taskbarWait = {poll, limit}; }
  // Passing null puts the real finder back. A test that installs its own should do this at the
  // end, because the hook is static and outlives the test.
  static void SetTaskbarFinder(CPopupAlerting::TaskbarFinder finder) {
    CPopupAlerting::s_findTaskbar = finder ? finder : &CPopupAlerting::FindTaskbar;
  }
  // Null restores the system's GetTickCount, in the same way as for the finder.
  static void SetTickCount(CPopupAlerting::TickCounter counter) {
    CPopupAlerting::s_tickCount = counter ? counter : &GetTickCount;
  }
};

namespace alerttest {

using ostra::test::WaitFor;

inline std::wstring Words(const wchar_t* format, ...) {
  // Room for 63 characters and the terminator. The longest word built here, "opt" with two 32-bit
  // numbers, needs at most 3 + 10 + 1 + 10 = 24.
  wchar_t text[64];
  va_list args;
  va_start(args, format);
  vswprintf(text, 64, format, args);
  va_end(args);
  return text;
}

// What one alert was told, in order, as words: "opt500=1 text timeout20000 action3 show" (events left out).
inline std::wstring ScriptOf(uint32_t alert) {
  std::wstring script;
  for (DWORD i = 0, n = qxAlertTestLogCount(); i < n; ++i) {
    qxAlertLogRecord r;
    // The log is shared by all alerts, so records of other alerts are skipped, as are records that
    // cannot be read.
    if (!qxAlertTestLogGet(i, &r) || r.alert != alert) continue;
    std::wstring word;
    switch (r.operation) {
      case QX_ALERT_OP_SET_OPTION: word = Words(L"opt%u=%u", r.arguments[0], r.arguments[1]); break;
      case QX_ALERT_OP_SET_TIMEOUT: word = Words(L"timeout%u", r.arguments[0]); break;
      case QX_ALERT_OP_SET_PROGRESS: word = Words(L"progress%u", r.arguments[0]); break;
      case QX_ALERT_OP_SET_TEXT: word = L"text"; break;
      case QX_ALERT_OP_ADD_ACTION: word = Words(L"action%u", r.arguments[0]); break;
      case QX_ALERT_OP_SHOW: word = L"show"; break;
      case QX_ALERT_OP_SHOW_EX: word = L"showex"; break;
      case QX_ALERT_OP_CLOSE: word = L"close"; break;
      // Continues the record loop, not the switch, so an event adds neither a word nor a
      // separator.
      default: continue;
    }
    script += (script.empty() ? L"" : L" ") + word;
  }
  return script;
}

// The alerts created after the log's record `mark`, in order.
inline std::vector<uint32_t> AlertsSince(DWORD mark) {
  std::vector<uint32_t> alerts;
  // The mark is a log count taken before the request, which makes it the index of the first record
  // written afterwards.
  for (DWORD i = mark, n = qxAlertTestLogCount(); i < n; ++i) {
    qxAlertLogRecord r;
    // A failed creation is logged too; only a result of 0 counts as a new alert.
    if (qxAlertTestLogGet(i, &r) && r.operation == QX_ALERT_EVENT_CREATED && r.result == 0) alerts.push_back(r.alert);
  }
  return alerts;
}

// Returns null when the service has no information on the alert. The helpers below turn that into
// false or an empty text, so they can be polled before the alert exists.
inline std::unique_ptr<qxAlertInfo> InfoOf(uint32_t alert) {
  auto info = std::make_unique<qxAlertInfo>();
  if (!qxAlertTestGetInfo(alert, info.get())) return nullptr;
  return info;
}
inline bool IsShown(uint32_t alert) {
  auto info = InfoOf(alert);
  return info && info->stage == QX_ALERT_STAGE_SHOWN;
}
inline std::wstring TextOf(uint32_t alert) {
  auto info = InfoOf(alert);
  return info ? info->text : L"";
}
// An alert without a button and an unknown alert both give an empty text.
inline std::wstring ButtonOf(uint32_t alert) {
  auto info = InfoOf(alert);
  return info && info->hasAction ? info->buttonText : L"";
}
// Presses the button once the alert's window is up, as a click would.
inline HRESULT Press(uint32_t alert) {
  // The window appears asynchronously, so pressing at once could come too early. If it never
  // shows, E_FAIL is returned and no press is attempted.
  if (!WaitFor([&] { return IsShown(alert); }, 10000)) return E_FAIL;
  return qxAlertTestPress(alert, 10000);
}
// Waits for the window just as Press does, then closes the alert without using its button.
inline HRESULT Dismiss(uint32_t alert) {
  if (!WaitFor([&] { return IsShown(alert); }, 10000)) return E_FAIL;
  return qxAlertTestDismiss(alert, 10000);
}

// A page the feature service was asked to show: the component, the page and the arguments.
struct ShownPage {
  _VELGUID component;
  uint32_t page;
  suite::Ref<qx::IKeyValueCollection> arguments;
};
// Reads the log from its start, so the result covers all pages shown since the feature service was
// last reset.
inline std::vector<ShownPage> ShownPages() {
  std::vector<ShownPage> pages;
  for (DWORD i = 0, n = qxFeatureTestLogCount(); i < n; ++i) {
    qxFeatureLogRecord r;
    if (!qxFeatureTestLogGet(i, &r) || r.operation != QX_FEATURE_OP_SHOW) continue;
    ShownPage page{r.componentId, r.page, {}};
    *static_cast<qx::IKeyValueCollection**>(page.arguments.Out()) = qxFeatureTestLogArguments(i);
    pages.push_back(std::move(page));
  }
  return pages;
}

// The value is stored before the version is raised, so a reader that reloads on a new version
// finds the new value. A failed ASSERT leaves only this helper, and the calling test goes on.
inline void SetConfigBool(const _VELGUID& component, DWORD key, bool value) {
  ASSERT_TRUE(qxFeatureTestSetBool(&component, QX_FEATURE_CONFIGURATION, key, value));
  ASSERT_TRUE(qxFeatureTestBumpVersion(&component));
}
inline void SetRuntimeBool(const _VELGUID& component, DWORD key, bool value) {
  ASSERT_TRUE(qxFeatureTestSetBool(&component, QX_FEATURE_RUNTIME, key, value));
  ASSERT_TRUE(qxFeatureTestBumpVersion(&component));
}

// The suite the alerts meet. Alerts left on screen are taken down before the next test.
class CAlertSuite : public traytest::CSuite {
 public:
  // The mappings are set before any reset or request, and the resets drop what earlier tests left
  // in the services.
  explicit CAlertSuite(const wchar_t* texts = L"OstraTray.LOC") {
    traytest::InitModule();
    const std::pair<const _VELGUID*, const wchar_t*> mappings[] = {
        {&CLSID_Alert, L"qxAlert.dll"},         {&IID_IFeatureManager, L"qxFeature.dll"},
        {&CLSID_PolicyManager, L"qxPolicy.dll"}, {&CLSID_SuiteMessageBox, L"qxMsgBox.dll"},
        {&CLSID_SettingsManager, L"qxSet.dll"}};
    for (auto [id, library] : mappings) qxTestBrokerSetMapping(id, library);
    qxAlertTestReset();
    qxFeatureTestReset();
    qxPolicyTestReset();
    qxMsgBoxTestLogClear();
    qxTestSetStatusQuery(0);
    // Loaded as a data file: only the resources are needed, and no code of the library runs.
    m_texts = LoadLibraryExW((ostra::test::BinFolder() + L"\\fixtures\\" + texts).c_str(), nullptr,
                             LOAD_LIBRARY_AS_DATAFILE);
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function, which a
    // constructor does not allow.
    EXPECT_NE(m_texts, nullptr);
    if (m_texts) {
      // Adds the library to the modules ATL searches for string resources, which is how the module
      // finds its texts.
      EXPECT_TRUE(ATL::_AtlBaseModule.AddResourceInstance(m_texts));
    }
    const std::pair<const _VELGUID*, const wchar_t*> components[] = {
        {&GUID_AlertFeature, L"Alert feature"}, {&GUID_Vigilor, L"Vigilor"}, {&GUID_Firewall, L"Firewall"},
        {&GUID_UpdaterComponent, L"Updater"}};
    // Each component has to be registered before its settings or pages can be set on it.
    for (auto [id, name] : components) {
      EXPECT_TRUE(qxFeatureTestAddComponent(id, name, 1));
      EXPECT_TRUE(qxFeatureTestSetBool(id, QX_FEATURE_CONFIGURATION, 0, true));
    }
    EXPECT_TRUE(qxFeatureTestSetPage(&GUID_UpdaterComponent, 0, TRUE));
  }
  ~CAlertSuite() {
    // Comes first, while the texts and service mappings that open alerts may still use are in
    // place.
    qxAlertTestCloseAll(10000);
    if (m_texts) {
      // Must precede FreeLibrary, or ATL would keep searching a module that is no longer loaded.
      ATL::_AtlBaseModule.RemoveResourceInstance(m_texts);
      FreeLibrary(m_texts);
    }
    qxTestSetStatusQuery(-1);
    qxPolicyTestReset();
    qxFeatureTestReset();
    // The list has to match the constructor's mappings; an identifier left out would stay mapped
    // for later tests.
    for (const _VELGUID* id : {&CLSID_Alert, &IID_IFeatureManager, &CLSID_PolicyManager, &CLSID_SuiteMessageBox,
                               &CLSID_SettingsManager})
      qxTestBrokerSetMapping(id, nullptr);
  }

 private:
  HMODULE m_texts = nullptr;
};

// One popup request as the tray window makes it: a fresh object per request.
inline HRESULT ShowPopup(uint32_t id, bool show) {
  CVelPtr<CPopupAlerting> alerting;
  // Creation counts as failed also when it reports success but delivers no object, so the call
  // below never goes through a null pointer.
  if (VelFailed(CPopupAlerting::Create(alerting.Receive())) || !alerting) return E_FAIL;
  return alerting->ShowAlert(id, show);
}

}  // namespace alerttest
