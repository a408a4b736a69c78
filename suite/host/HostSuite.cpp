#include "HostSuite.h"

#include "HostControl.h"
#include "IconWatch.h"

#include <MainUI/MainUI.h>
#include <Ostra/MainUiIpc.h>
#include <Ostra/TrayIpc.h>
#include <Ostra/UI/IUiComponent.h>
#include <Ostra/UI/IWindowContainer.h>
#include <VelHTML/VelHTML.h>
#include <cvDataPr/cvDataPr.h>
#include <dorvui/dorvui.h>
#include <qxAlert/qxAlert.h>
#include <qxAppId/qxAppId.h>
#include <qxFeature/qxFeature.h>
#include <qxJobMgr/qxJobMgr.h>
#include <qxMsgBox/qxMsgBox.h>
#include <qxPolicy/qxPolicy.h>
#include <qxReport/qxReport.h>
#include <qxRmtTask/qxRmtTask.h>
#include <qxLib/qxPath.h>
#include <qxSet/qxSettings.h>
#include <suite/Ref.h>

#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <thread>
#include <utility>

namespace hostsuite {

namespace {

// Taken when isolate.ini names no reghive. SetUpIsolation appends the silo's name and the Quillon
// subkey to it.
constexpr wchar_t kDefaultHive[] = L"Software\\Veltorin\\Isolation";

// The components of the suite the tray reads, by the names the controls take: the feature service counts as up once
// the probe is there, the main component tells the protection status and carries the tray's own settings, and the
// product state, Silent Mode and the FEX display mode shape the icon.
struct SeededComponent {
  // The word that controls take for the component; FindComponent compares it exactly, case
  // included.
  const wchar_t* control;
  _VELGUID id;
  const wchar_t* name;
  // False keeps the component out of SeedFeatureService, although the controls and the policy
  // check still know its id. The inbox rows start that way.
  bool seeded;
};
// PollPolicies keys its remembered values by the row number in this table, and ComponentNames
// lists the rows in this order.
const SeededComponent kComponents[] = {
    {L"probe", {0x68D209E3, 0x17EC, 0x4CE6, {0xAA, 0xDD, 0xEF, 0x54, 0x97, 0xB3, 0xC4, 0x5A}}, L"service probe", true},
    {L"main", {0xFEE14933, 0xF06C, 0x4CEF, {0x95, 0xDA, 0x12, 0xB8, 0x88, 0x2C, 0xB5, 0x87}}, L"main component", true},
    {L"product-state", {0x48203A20, 0x2E0B, 0x40DC, {0xBF, 0x3E, 0x2B, 0xB4, 0x55, 0x12, 0x21, 0x5F}},
     L"product state", true},
    {L"silent-mode", {0x1DA67085, 0xFCEA, 0x4266, {0x84, 0x26, 0xB0, 0xF3, 0x48, 0x89, 0x43, 0x99}}, L"Silent Mode",
     true},
    {L"fex-mode", {0xFD018F24, 0xAF76, 0x4292, {0xA0, 0x1C, 0xFC, 0x3F, 0x2A, 0xDA, 0x30, 0x12}},
     L"FEX display mode", true},
    {L"inbox-mode", {0x306643AC, 0x87C2, 0x4C97, {0xAA, 0x3E, 0x74, 0x8A, 0x25, 0xA0, 0x62, 0xDC}}, L"inbox mode",
     false},
    {L"inbox", {0x9A6F6174, 0xCFBE, 0x4254, {0xBC, 0x2E, 0x8B, 0x25, 0x34, 0xA7, 0x72, 0xA1}}, L"message inbox",
     false},
    // What the popup alerts are about, the updater their link opens, and what the tray menu offers besides the main
    // component's pages.
    {L"vigilor", {0xDEC73DD1, 0xA864, 0x484B, {0x8E, 0xC2, 0xC3, 0x22, 0xD6, 0x15, 0x68, 0x31}},
     L"real-time file protection", true},
    {L"firewall", {0x37E1A3D5, 0x8DD5, 0x4C35, {0x80, 0xF1, 0x97, 0x6B, 0x4E, 0xBA, 0x2C, 0x22}}, L"firewall", true},
    {L"alert-feature", {0x1B386203, 0xD81F, 0x4B31, {0x8A, 0x5A, 0x72, 0xCD, 0xE7, 0xBB, 0x1C, 0x4D}},
     L"alert feature", true},
    {L"updater", {0x4209E82B, 0x926E, 0x4F30, {0x96, 0x72, 0x52, 0xFC, 0xDA, 0x1F, 0xDB, 0x78}}, L"updater", true},
    {L"backup", {0xF81FFC77, 0x1F58, 0x4402, {0xB9, 0x1E, 0x3B, 0xB1, 0x7F, 0x00, 0x4C, 0xE2}}, L"backup", true},
    {L"menu-page", {0xA56E85B7, 0x93E4, 0x4A9C, {0x86, 0x8C, 0xD3, 0xF0, 0x86, 0x7B, 0x68, 0x6C}},
     L"page component of the menu (safe web)", true},
    {L"state-text", {0x37483C6B, 0x9F17, 0x422A, {0xBA, 0x03, 0x2E, 0x5D, 0x96, 0xE9, 0x73, 0xC5}},
     L"product-state text component", true},
};

// The pages the tray menu opens, shown by their components.
struct SeededPage {
  const wchar_t* component;
  DWORD page;
};
// Each name must match a `control` of kComponents exactly, because SeedFeatureService dereferences
// the row that FindComponent returns. The same holds for kSeededValues below.
const SeededPage kSeededPages[] = {
    {L"main", 0}, {L"main", 2}, {L"main", 13}, {L"main", 14}, {L"main", 31}, {L"main", 36}, {L"updater", 0}, {L"menu-page", 0},
    {L"vigilor", 0}, {L"firewall", 0}, {L"silent-mode", 0}, {L"fex-mode", 0},
};

// Values the seeded components start with, so that each one's first change is a change.
struct SeededValue {
  const wchar_t* component;
  DWORD section;
  DWORD key;
  bool value;
};
// SeedFeatureService sets these through setBool alone, without the version bump and the change
// event that SetFeatureValue adds to later changes.
const SeededValue kSeededValues[] = {
    {L"main", QX_FEATURE_RUNTIME, 18, false},          // attention
    {L"product-state", QX_FEATURE_RUNTIME, 21, false}, // attention
    {L"silent-mode", QX_FEATURE_RUNTIME, 0, false},    // on
    {L"fex-mode", QX_FEATURE_CONFIGURATION, 0, false}, // on
    // Off, so that the popup alerts about them carry the button that switches them on.
    {L"vigilor", QX_FEATURE_CONFIGURATION, 0, false},
    {L"firewall", QX_FEATURE_CONFIGURATION, 0, false},
    {L"alert-feature", QX_FEATURE_CONFIGURATION, 0, false},
    // The activity report is switched on and not held back, so that `job` shows it.
    {L"main", QX_FEATURE_CONFIGURATION, 14, true},
    {L"main", QX_FEATURE_RUNTIME, 23, false},
};

// The pointer leads into the constant table, so it stays valid for the whole run. Null means an
// unknown name, which callers that pass on a user's word must check.
const SeededComponent* FindComponent(const std::wstring& name) {
  for (const auto& component : kComponents)
    if (name == component.control) return &component;
  return nullptr;
}

std::wstring IniValue(const std::wstring& file, const wchar_t* key, const wchar_t* fallback) {
  // Room for 511 characters and the terminator; a longer value is cut. The fallback comes back
  // when the file, the section or the key is missing, so a missing isolate.ini looks like an empty
  // silo to SetUpIsolation.
  wchar_t value[512] = {};
  GetPrivateProfileStringW(L"isolation", key, fallback, value, 512, file.c_str());
  return value;
}

// "name=text\n..." as "name=text name=text".
std::wstring OneLine(const wchar_t* values) {
  // Trailing line ends go first so that they do not turn into spaces: "a=1\nb=2\n" becomes "a=1
  // b=2". An empty text stays empty.
  std::wstring line = values;
  while (!line.empty() && line.back() == L'\n') line.pop_back();
  for (auto& c : line)
    if (c == L'\n') c = L' ';
  return line;
}

// Widened to the type that %llX takes from a variable argument list, so a handle prints the same
// way whatever the pointer size.
unsigned long long Handle(HWND window) { return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(window)); }

// Uses `args` up, so a caller needs a fresh va_start for a second pass. Text that does not fit is
// ended at the last element, which leaves 1199 characters at most.
std::wstring FormatV(const wchar_t* format, va_list args) {
  wchar_t text[1200];
  if (vswprintf(text, 1200, format, args) < 0) text[1199] = 0;
  return text;
}

// Arguments for %ls must be C strings, as a std::wstring cannot go through variable arguments. A
// nested Format(...).c_str() works because the temporary lives until the whole enclosing
// expression is done.
std::wstring Format(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::wstring text = FormatV(format, args);
  va_end(args);
  return text;
}

}  // namespace

void Step(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::wstring text = FormatV(format, args);
  va_end(args);
  // The finished text is an argument of %ls and not the format itself, so a percent sign in a tip
  // or a message prints as it stands.
  fwprintf(stdout, L"host: %ls\n", text.c_str());
  // When stdout is a pipe or a file, the C library would otherwise hold the lines back in its
  // buffer.
  fflush(stdout);
}

// --- stand-ins -----------------------------------------------------------------------------------------------------

CStandIn::~CStandIn() {
  // Drops this object's reference to the library. Once it is unloaded, function pointers obtained
  // with Get lead nowhere, so nothing may call them after this.
  if (m_module) FreeLibrary(m_module);
}

bool CStandIn::Load(const std::wstring& path) {
  // With this flag and a full path, the loader looks for the library's own dependencies in the
  // library's folder instead of the host's.
  m_module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!m_module) Step(L"%ls did not load (error %lu)", path.c_str(), GetLastError());
  return m_module != nullptr;
}

// --- services ------------------------------------------------------------------------------------------------------

CSuiteServices::CSuiteServices(std::wstring installFolder) : m_folder(std::move(installFolder)) {}

// The destructor's body runs before the members go, so the settings library is still loaded when
// its service is withdrawn.
CSuiteServices::~CSuiteServices() { TakeDown(); }

// The order matters: exports can be found only in loaded libraries, and the service is published
// under the silo that SetUpIsolation reads. The first failure ends the start with false, and what
// was loaded by then stays until this object goes.
bool CSuiteServices::BringUp() {
  const std::pair<CStandIn*, const wchar_t*> libraries[] = {
      {&m_standIns.ipc, L"qxIPC.dll"},       {&m_standIns.settings, L"qxSet.dll"}, {&m_standIns.feature, L"qxFeature.dll"},
      {&m_standIns.report, L"qxReport.dll"}, {&m_standIns.appId, L"qxAppId.dll"},
      {&m_standIns.msgBox, L"qxMsgBox.dll"}, {&m_standIns.alert, L"qxAlert.dll"},
      {&m_standIns.remoteTask, L"qxRmtTask.dll"}, {&m_standIns.policy, L"qxPolicy.dll"},
      {&m_standIns.mainUi, L"MainUI.dll"}, {&m_standIns.dataProtection, L"cvDataPr.dll"},
      {&m_standIns.sibling, L"dorvui.dll"}};
  // All of the libraries are required. Load has already printed which one failed and why.
  for (auto [standIn, name] : libraries)
    if (!standIn->Load(m_folder + L"\\" + name)) return false;
  if (!SetUpIsolation()) return false;
  if (VelFailed(SetSettingsService(true))) return false;
  return SeedSettings() && SeedFeatureService();
}

// The keys the suite's installer makes: the activity report's, which the suite writes its last sighting into.
bool CSuiteServices::SeedSettings() {
  auto getFactory = m_standIns.settings.Get<VelGetFactoryFn>("GetFactory");
  suite::Ref<IComponentFactory> factory;
  suite::Ref<ISettingsManager> manager;
  suite::Ref<ISettingsKey> key;
  // `code` carries the first failure down the chain: later steps are skipped and one message
  // covers them all. A library without GetFactory counts as VELRESULT_NOTIMPL.
  VELRESULT code = getFactory ? getFactory(CLSID_SettingsManager, factory.Out()) : VELRESULT_NOTIMPL;
  if (VelSucceeded(code) && factory) code = factory->CreateInstance(IID_ISettingsManager, manager.Out());
  if (VelSucceeded(code) && manager) code = manager->CreateKey(L"Dynamic\\Corvenna\\Settings\\Summalo", key.Out());
  // A success that brings no object would pass the check below, so it is turned into a failure.
  if (VelSucceeded(code) && !key) code = VELRESULT_FAIL;
  if (VelFailed(code)) {
    Step(L"the settings service's installed keys could not be made (0x%08X)", code);
    return false;
  }
  return true;
}

bool CSuiteServices::SetUpIsolation() {
  const std::wstring ini = m_folder + L"\\isolate.ini";
  // Both the registry path and the name of the settings service are built from the silo, so an
  // empty one stops the start.
  m_silo = IniValue(ini, L"silo", L"");
  if (m_silo.empty()) {
    Step(L"no isolation silo in %ls", ini.c_str());
    return false;
  }
  const std::wstring hive = IniValue(ini, L"reghive", kDefaultHive);
  // Without Native64=1 the key below is made in the 32-bit view of the registry. Under Software
  // the two views are separate, so a reader must open the same one to find the value.
  const bool native = IniValue(ini, L"Native64", L"0") == L"1";
  // What the suite's installer writes: where the silo's common-client library lives.
  const std::wstring key = hive + L"\\" + m_silo + L"\\Quillon";
  HKEY opened = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0,
                                   KEY_SET_VALUE | (native ? 0 : KEY_WOW64_32KEY), nullptr, &opened, nullptr);
  if (status == ERROR_SUCCESS) {
    // The size is in bytes and includes the terminator: a folder of 10 characters gives (10 + 1) *
    // 2 = 22.
    status = RegSetValueExW(opened, L"QXRootX64", 0, REG_SZ, reinterpret_cast<const BYTE*>(m_folder.c_str()),
                            static_cast<DWORD>((m_folder.size() + 1) * sizeof(wchar_t)));
    // Closed whether or not the value was written; `status` keeps the result of the write for the
    // check below.
    RegCloseKey(opened);
  }
  if (status != ERROR_SUCCESS) {
    Step(L"the isolation silo %ls could not be recorded (error %ld)", m_silo.c_str(), status);
    return false;
  }
  Step(L"isolation silo %ls: the common-client library of %ls", m_silo.c_str(), m_folder.c_str());
  return true;
}

// Both exports are looked up for either direction, so a library that lacks one answers
// VELRESULT_NOTIMPL before anything changes. Starting needs m_silo, which SetUpIsolation fills.
VELRESULT CSuiteServices::SetSettingsService(bool on) {
  auto start = m_standIns.settings.Get<VELRESULT (*)(const wchar_t*)>("qxSetTestStartService");
  auto stop = m_standIns.settings.Get<VELRESULT (*)()>("qxSetTestStopService");
  if (!start || !stop) return VELRESULT_NOTIMPL;
  if (on) {
    VELRESULT code = start(m_silo.c_str());
    m_settingsPublished = VelSucceeded(code);
    if (code == VELRESULT_OK)
      Step(L"settings service published as \\\\.\\qxSet_%ls", m_silo.c_str());
    else
      Step(L"the settings service did not start (0x%08X)", code);
    return code;
  }
  // Cleared before the stop and whatever the stop answers, so that TakeDown does not try to
  // withdraw the service again.
  m_settingsPublished = false;
  VELRESULT code = stop();
  Step(L"settings service withdrawn (0x%08X)", code);
  return code;
}

bool CSuiteServices::IsSettingsServiceRunning() const {
  auto running = m_standIns.settings.Get<BOOL (*)()>("qxSetTestIsServiceRunning");
  // Both must agree: the library says that a service runs, and the flag says that this object
  // published it and has not withdrawn it since.
  return running && running() && m_settingsPublished;
}

void CSuiteServices::TakeDown() {
  // The flag makes a repeated call do nothing, so an explicit TakeDown and the destructor's can
  // follow each other.
  if (m_settingsPublished) SetSettingsService(false);
}

void CSuiteServices::CloseAlerts() {
  if (auto closeAll = m_standIns.alert.Get<DWORD (*)(DWORD)>("qxAlertTestCloseAll")) {
    DWORD closed = closeAll(5000);
    if (closed) Step(L"alerts taken down: %lu", closed);
  }
}

// Components are added before the values and pages that refer to them by id. Any refusal ends the
// seeding with false, and BringUp fails with it.
bool CSuiteServices::SeedFeatureService() {
  auto add = m_standIns.feature.Get<BOOL (*)(const _VELGUID*, const wchar_t*, DWORD)>("qxFeatureTestAddComponent");
  auto setBool = m_standIns.feature.Get<BOOL (*)(const _VELGUID*, DWORD, DWORD, BOOL)>("qxFeatureTestSetBool");
  auto setPage = m_standIns.feature.Get<BOOL (*)(const _VELGUID*, DWORD, BOOL)>("qxFeatureTestSetPage");
  if (!add || !setBool || !setPage) return false;
  for (const auto& component : kComponents) {
    if (!component.seeded) continue;
    if (!add(&component.id, component.name, 1)) return false;
    Step(L"feature service: %ls present", component.name);
  }
  for (const auto& value : kSeededValues)
    if (!setBool(&FindComponent(value.component)->id, value.section, value.key, value.value)) return false;
  for (const auto& page : kSeededPages)
    if (!setPage(&FindComponent(page.component)->id, page.page, TRUE)) return false;
  // Both hotkeys on, so that the tray has a hotkey watcher that the second terminal's keys reach: search on Win+N
  // over any window (mode 1, global, the default key), peek on Win+Alt+N (mode 1, the default key).
  auto setU32 = m_standIns.feature.Get<BOOL (*)(const _VELGUID*, DWORD, DWORD, DWORD)>("qxFeatureTestSetU32");
  if (!setU32) return false;
  // These four pairs go to the configuration section of the main component as u32 values;
  // kSeededValues holds only bools.
  const struct {
    DWORD key, value;
  } kHotkeys[] = {{39, 1}, {31, 0x5000}, {40, 1}, {38, 0x1000}};
  for (const auto& h : kHotkeys)
    if (!setU32(&FindComponent(L"main")->id, QX_FEATURE_CONFIGURATION, h.key, h.value)) return false;
  return true;
}

namespace {

// A value of a component, its version moved and its subscribers told.
HRESULT SetFeatureValue(CStandIn& feature, const _VELGUID& id, DWORD section, DWORD key, bool isBool, DWORD value) {
  auto setBool = feature.Get<BOOL (*)(const _VELGUID*, DWORD, DWORD, BOOL)>("qxFeatureTestSetBool");
  auto setU32 = feature.Get<BOOL (*)(const _VELGUID*, DWORD, DWORD, DWORD)>("qxFeatureTestSetU32");
  auto bump = feature.Get<BOOL (*)(const _VELGUID*)>("qxFeatureTestBumpVersion");
  auto fire = feature.Get<BOOL (*)(const _VELGUID*, DWORD, const DWORD*, DWORD)>("qxFeatureTestFireChange");
  // All four exports are checked before the first call, so a library that lacks one is left
  // unchanged.
  if (!setBool || !setU32 || !bump || !fire) return E_NOINTERFACE;
  // The value is written first, so that a client who reads on the event gets the new one. The &&
  // below stops at the first refusal, and no event follows a value that was not set. For a bool,
  // any non-zero number counts as true.
  bool set = isBool ? setBool(&id, section, key, value != 0) : setU32(&id, section, key, value);
  // Clients read a component's values again once its version has moved; the event tells them to look.
  if (!set || !bump(&id) || !fire(&id, section, &key, 1)) return E_FAIL;
  return S_OK;
}

}  // namespace

HRESULT CSuiteServices::ChangeFeature(const std::wstring& component, DWORD section, DWORD key, bool isBool,
                                      DWORD value) {
  const SeededComponent* found = FindComponent(component);
  // E_INVALIDARG from here means an unknown component and nothing else. ChangeStatus keeps the
  // same rule, and the controls Status and Feature rely on it to answer with the list of names.
  if (!found) return E_INVALIDARG;
  return SetFeatureValue(m_standIns.feature, found->id, section, key, isBool, value);
}

HRESULT CSuiteServices::ChangeStatus(const std::wstring& component, DWORD status) {
  const SeededComponent* found = FindComponent(component);
  if (!found) return E_INVALIDARG;
  CStandIn& feature = m_standIns.feature;
  auto setStatus = feature.Get<BOOL (*)(const _VELGUID*, DWORD)>("qxFeatureTestSetStatus");
  auto fire = feature.Get<BOOL (*)(const _VELGUID*, DWORD, const DWORD*, DWORD)>("qxFeatureTestFireChange");
  if (!setStatus || !fire) return E_NOINTERFACE;
  // A status change comes as a change of the component's runtime data that names no key.
  return setStatus(&found->id, status) && fire(&found->id, QX_FEATURE_RUNTIME, nullptr, 0) ? S_OK : E_FAIL;
}

// --- watching ------------------------------------------------------------------------------------------------------

namespace {

// The messages of the tray window that other threads and processes post to it, by what they ask for.
struct TrayMessage {
  UINT id;
  const wchar_t* meaning;
};

// Built at run time because RegisterWindowMessageW picks the ids. The same text gives the same id
// throughout a session, which is how the host recognises messages that the tray registered for
// itself.
std::vector<TrayMessage> TrayMessages() {
  std::vector<TrayMessage> messages = {
      {WM_APP + 1, L"application id request"}, {WM_APP + 2, L"popup alert (wParam: alert id, lParam: shown)"},
      {WM_APP + 3, L"search (wParam: launch source)"}, {WM_APP + 4, L"peek"}, {WM_APP + 5, L"window switcher"},
      {WM_SHOW_MAIN_UI, L"show the main window"}, {WM_TRAY_SEND_MAIN_EVENT, L"event to the main component"},
      {WM_USER + 333, L"component event"}, {WM_USER + 343, L"policy change"}, {WM_USER + 353, L"inbox change"},
      {WM_APP + 6, L"the worker has its components"}, {WM_DISPLAYCHANGE, L"display change"}};
  const wchar_t* registered[][2] = {{L"TaskbarCreated", L"taskbar created"},
                                    {L"UpdateTrayIcon", L"icon update"},
                                    {L"{14918834-B104-4c50-AFCE-9C73E8E6D8EB}", L"icon notification"},
                                    {L"{2578F42A-9499-4169-8029-04B3BD71A5B3}", L"open the updater"},
                                    {L"{36D28891-4DDF-4F1F-AAED-199FC1272CA9}", L"menu command"},
                                    {L"{ECECF7E4-D888-46BB-AEC8-2328AE9622D4}", L"component request"},
                                    {L"{314B1EFA-400B-496B-BB92-52B50EFE1FC4}", L"snooze result"}};
  for (const auto& r : registered) messages.push_back({RegisterWindowMessageW(r[0]), r[1]});
  return messages;
}

// What the hooks saw on the tray thread, for the host's main thread to print.
struct CTakenMessage {
  MSG msg;
  bool sent;  // sent by another thread or process, not posted
};
// The hooks write here on the tray's thread while the main thread takes from it, and `lock` guards
// messages and window. `known` is filled once and only read afterwards, so MeaningOf reads it
// without the lock.
struct CTaken {
  std::mutex lock;
  std::deque<CTakenMessage> messages;
  // Null until PollWindow finds the tray window. Take compares against it, so messages for other
  // windows of the hooked thread are dropped.
  HWND window = nullptr;
  std::vector<TrayMessage> known = TrayMessages();
};
CTaken g_taken;

// Null marks a message that is not reported. If two rows had the same id, the first would win.
const wchar_t* MeaningOf(UINT message) {
  for (const auto& known : g_taken.known)
    if (known.id == message) return known.meaning;
  return nullptr;
}

void Take(const MSG& msg, bool sent) {
  // Unlisted messages leave before the lock is taken: these hooks run inside the tray thread's own
  // message handling, and a wait here would stall the tray.
  if (!MeaningOf(msg.message)) return;
  std::lock_guard<std::mutex> guard(g_taken.lock);
  // With 1000 messages still unprinted, new ones are dropped and the older ones kept, so the queue
  // cannot grow without limit between two polls.
  if (msg.hwnd == g_taken.window && g_taken.messages.size() < 1000) g_taken.messages.push_back({msg, sent});
}

LRESULT CALLBACK PostedMessageHook(int code, WPARAM removal, LPARAM lParam) {
  // A message peeked with PM_NOREMOVE and fetched later passes this hook twice. Counting only the
  // removal prints it once.
  if (code == HC_ACTION && removal == PM_REMOVE) Take(*reinterpret_cast<const MSG*>(lParam), false);
  return CallNextHookEx(nullptr, code, removal, lParam);
}

// wParam is non-zero for a message the window's own thread sent.
LRESULT CALLBACK SentMessageHook(int code, WPARAM fromThisThread, LPARAM lParam) {
  // Sent messages do not pass through the queue and so miss the other hook. What the tray thread
  // sends to itself is left out, as only calls from outside are of interest here.
  if (code == HC_ACTION && !fromThisThread) {
    const auto* sent = reinterpret_cast<const CWPSTRUCT*>(lParam);
    // CWPSTRUCT carries no time or cursor position, so those fields stay zero; PollTakenMessages
    // prints neither.
    MSG msg = {};
    msg.hwnd = sent->hwnd;
    msg.message = sent->message;
    msg.wParam = sent->wParam;
    msg.lParam = sent->lParam;
    Take(msg, true);
  }
  return CallNextHookEx(nullptr, code, fromThisThread, lParam);
}

}  // namespace

// Gets the IPC root that PollChannel opens its test clients with. If a step fails, m_root stays
// null and only the channel goes unwatched.
CWatcher::CWatcher(CStandIns& standIns)
    : m_standIns(standIns), m_trayChannel(hostcontrol::SessionName(kTrayIpcChannelFormat)) {
  auto getFactory = m_standIns.ipc.Get<VelGetFactoryFn>("GetFactory");
  suite::Ref<IComponentFactory> factory;
  if (getFactory && VelSucceeded(getFactory(IID_IIpcRoot, factory.Out())))
    factory->CreateInstance(IID_IIpcRoot, m_root.Out());
}

CWatcher::~CWatcher() { Unhook(); }

// Also used between two tray windows. std::exchange clears each handle as the hook is removed, so
// a second call finds nothing left to unhook.
void CWatcher::Unhook() {
  for (HHOOK& hook : m_hooks)
    if (hook) UnhookWindowsHookEx(std::exchange(hook, nullptr));
  std::lock_guard<std::mutex> guard(m_menusLock);
  m_menus.reset();
  // Counts the closings already printed for the current recorder, so it starts again along with
  // the next one.
  m_menusClosed = 0;
}

// Returns a shared pointer copied under the lock. A control that is still using the recorder when
// Unhook drops it keeps it alive through its own copy.
std::shared_ptr<suite::host::CMenuRecorder> CWatcher::Menus() {
  std::lock_guard<std::mutex> guard(m_menusLock);
  return m_menus;
}

void CWatcher::PollMenus() {
  std::shared_ptr<suite::host::CMenuRecorder> menus = Menus();
  if (!menus) return;
  for (const auto& menu : menus->Take()) {
    std::wstring lines = suite::host::DescribeMenu(menu);
    // Cuts the description at its line ends, so that each line gets its own prefix. "a\nb\n" gives
    // start 0 with end 1, then start 2 with end 3; start 4 equals the size and ends the loop.
    for (size_t start = 0, end; start < lines.size(); start = end + 1) {
      end = lines.find(L'\n', start);
      Step(L"%ls", lines.substr(start, end - start).c_str());
    }
    if (menu.shown) Step(L"pick an item with `./ostra.sh send menu pick <id>`, or `./ostra.sh send menu close`");
  }
  // Closings come as a running count and not as records: with 1 printed and 3 counted, the line
  // below comes twice.
  const size_t closed = menus->Closed();
  for (; m_menusClosed < closed; ++m_menusClosed) Step(L"the menu closed");
}

// The totals read in this pass are the upper bounds of the log polls. An entry logged while the
// pass runs waits for the next one, and by then the message that caused it has been taken and is
// printed first.
void CWatcher::Poll() {
  PollWindow();
  // What the stand-ins logged so far, before the messages taken so far: a message the window took comes before
  // what its handler did.
  auto reports = m_standIns.report.Get<DWORD (*)()>("qxReportTestLogCount");
  auto appIds = m_standIns.appId.Get<DWORD (*)()>("qxAppIdTestLogCount");
  auto boxes = m_standIns.msgBox.Get<DWORD (*)()>("qxMsgBoxTestLogCount");
  auto alerts = m_standIns.alert.Get<DWORD (*)()>("qxAlertTestLogCount");
  auto remoteTasks = m_standIns.remoteTask.Get<DWORD (*)()>("qxRmtTaskTestLogCount");
  auto policies = m_standIns.policy.Get<DWORD (*)()>("qxPolicyTestApplyCount");
  auto featureCalls = m_standIns.feature.Get<DWORD (*)()>("qxFeatureTestLogCount");
  // A library without the export counts as an empty log, so its poll prints nothing.
  DWORD policyCount = policies ? policies() : 0, featureCallCount = featureCalls ? featureCalls() : 0;
  auto mainWindows = m_standIns.mainUi.Get<DWORD (*)()>("MainUITestLogCount");
  DWORD reportCount = reports ? reports() : 0, appIdCount = appIds ? appIds() : 0, boxCount = boxes ? boxes() : 0;
  DWORD alertCount = alerts ? alerts() : 0, remoteTaskCount = remoteTasks ? remoteTasks() : 0;
  DWORD mainWindowCount = mainWindows ? mainWindows() : 0;
  // A helper's library call comes before the result the window takes.
  PollProtectionChanges();
  PollTakenMessages();
  PollIcon();
  PollMenus();
  PollChannel();
  PollReports(reportCount);
  PollAppIds(appIdCount);
  PollMessageBoxes(boxCount);
  PollRemoteTasks(remoteTaskCount);
  PollAlerts(alertCount);
  PollPolicies(policyCount);
  PollPages(featureCallCount);
  PollMainWindows(mainWindowCount);
  PollFrameworkPages();
}

void CWatcher::PollIcon() {
  // A call that has no description is taken off the list all the same, just without a line.
  for (const ShellIconCall& call : TakeShellIconCalls()) {
    std::wstring line = DescribeShellIconCall(call);
    if (!line.empty()) Step(L"%ls", line.c_str());
  }
}

void CWatcher::PollWindow() {
  HWND window = FindWindowW(kTrayWindowClass, nullptr);
  // Stores the new handle and gets the last one in one step. Only a change goes further: the
  // window came up, went away, or was replaced by another between two passes.
  HWND seen = m_window.exchange(window);
  if (window == seen) return;
  // Messages of the old window are printed before its hooks go and the change is announced.
  // Further down, g_taken gets the new window before the new hooks are set; otherwise Take would
  // drop the first messages as belonging to another window.
  PollTakenMessages();
  Unhook();
  {
    std::lock_guard<std::mutex> guard(g_taken.lock);
    g_taken.window = window;
  }
  if (window) {
    Step(L"tray window \"%ls\" is up (0x%llX)", kTrayWindowClass, Handle(window));
    DWORD thread = GetWindowThreadProcessId(window, nullptr);
    // The hook procedures are given without a module, which Windows allows only for a thread of
    // the same process. The tray window must therefore live in the host.
    m_hooks[0] = SetWindowsHookExW(WH_GETMESSAGE, &PostedMessageHook, nullptr, thread);
    m_hooks[1] = SetWindowsHookExW(WH_CALLWNDPROC, &SentMessageHook, nullptr, thread);
    std::lock_guard<std::mutex> guard(m_menusLock);
    m_menus = std::make_shared<suite::host::CMenuRecorder>(thread);
  } else {
    Step(L"tray window is gone");
  }
}

void CWatcher::PollTakenMessages() {
  std::deque<CTakenMessage> taken;
  {
    std::lock_guard<std::mutex> guard(g_taken.lock);
    // Swapping keeps the lock for a moment only. Printing can block on stdout, and under the lock
    // that would hold up the hooks and with them the tray.
    taken.swap(g_taken.messages);
  }
  // MeaningOf cannot answer null here, because Take kept only messages that it knows.
  for (const auto& [msg, sent] : taken)
    Step(L"tray window took %ls message 0x%04X, %ls: wParam %lld, lParam 0x%llX", sent ? L"sent" : L"posted",
         msg.message, MeaningOf(msg.message), static_cast<long long>(msg.wParam),
         static_cast<unsigned long long>(msg.lParam));
}

void CWatcher::PollChannel() {
  if (!m_root) return;
  suite::Ref<IIpcClient> client;
  // Being able to open a client is the test for a served channel. The client is closed again at
  // once and sends nothing.
  bool served = SUCCEEDED(m_root->OpenClient(m_trayChannel.c_str(), client.Out()));
  if (client) client->Close();
  bool seen = m_served.exchange(served);
  // Until the channel has been served once, m_seenChannel is false and the passes stay quiet about
  // its absence. From then on a line comes only when the state differs from the last pass.
  if (served == seen && m_seenChannel) return;
  if (served)
    Step(L"tray channel %ls is served: send it commands with `./ostra.sh send ...`", m_trayChannel.c_str());
  else if (m_seenChannel)
    Step(L"tray channel %ls is no longer served", m_trayChannel.c_str());
  m_seenChannel = m_seenChannel || served;
}

void CWatcher::PollReports(DWORD total) {
  auto get = m_standIns.report.Get<BOOL (*)(DWORD, qxReportLogRecord*)>("qxReportTestLogGet");
  if (!get) return;
  for (; m_reportsSeen < total; ++m_reportsSeen) {
    qxReportLogRecord r;
    // A record that cannot be read is skipped while the counter still moves on, so one lost entry
    // does not hold up those behind it. The other log polls work the same way.
    if (!get(m_reportsSeen, &r)) continue;
    Step(L"report %u code %u filed: %ls (0x%08lX)", r.eventId, r.code,
         r.count ? OneLine(r.values).c_str() : L"no values", static_cast<unsigned long>(r.result));
  }
}

void CWatcher::PollAppIds(DWORD total) {
  auto get = m_standIns.appId.Get<BOOL (*)(DWORD, qxAppIdLogRecord*)>("qxAppIdTestLogGet");
  if (!get) return;
  for (; m_appIdsSeen < total; ++m_appIdsSeen) {
    qxAppIdLogRecord r;
    if (!get(m_appIdsSeen, &r)) continue;
    // Only the handing over of an id is told apart here; any other operation is printed as the
    // window one.
    if (r.operation == QX_APPID_OP_SET_APPLICATION_ID)
      Step(L"application id %u \"%ls\" handed to the suite (0x%08lX)", r.kind, r.id,
           static_cast<unsigned long>(r.result));
    else
      Step(L"application-identity window 0x%llX (0x%08lX)", Handle(r.window), static_cast<unsigned long>(r.result));
  }
}

namespace {

std::wstring MessageBoxLine(const qxMsgBoxLogRecord& r) {
  std::wstring line = Format(L"\"%ls\": \"%ls\"", r.title, r.text);
  if (*r.secondText) line += Format(L" / \"%ls\"", r.secondText);
  // An insertAfter of -1 is the numeric value of HWND_TOPMOST. The icon is named only when the box
  // came with an icon module, and the inner Format results live until this call is done.
  line += Format(L" (kind %u, buttons %u, default %u, owner 0x%llX%ls%ls) answered %u%ls", r.kind, r.buttonSet,
                 r.defaultButton, static_cast<unsigned long long>(r.owner),
                 r.insertAfter == -1 ? L", topmost" : L"", r.iconModule ? Format(L", icon %u", r.iconId).c_str() : L"",
                 r.answer, r.shownAsWindow ? L" on screen" : L"");
  return line;
}

const wchar_t* ClosedBecause(uint32_t reason) {
  switch (reason) {
    case QX_ALERT_CLOSED_DISMISSED: return L"dismissed";
    case QX_ALERT_CLOSED_TIMED_OUT: return L"its display time is over";
    case QX_ALERT_CLOSED_ACTION: return L"its action was taken";
    case QX_ALERT_CLOSED_BY_CALLER: return L"closed by its caller";
    case QX_ALERT_CLOSED_BY_SUITE: return L"taken down by the suite";
    case QX_ALERT_CLOSED_NO_WINDOW: return L"no window could be made";
    default: return L"?";
  }
}

// An alert as the user sees it: its text, its button and how long it stays.
std::wstring AlertLine(const qxAlertInfo& info) {
  std::wstring line = Format(L"alert %u \"%ls\"", info.alert, info.shownText);
  if (info.hasAction) line += Format(L" [button \"%ls\", code %u]", info.buttonText, info.actionCode);
  if (info.hasProgress) line += Format(L" %u %%", info.progress);
  // A timeout of 0 is treated like none at all: both read "until closed".
  line += info.hasTimeout && info.timeout ? Format(L", %u ms", info.timeout) : std::wstring(L", until closed");
  return line;
}

}  // namespace

void CWatcher::PollMessageBoxes(DWORD total) {
  auto get = m_standIns.msgBox.Get<BOOL (*)(DWORD, qxMsgBoxLogRecord*)>("qxMsgBoxTestLogGet");
  if (!get) return;
  for (; m_boxesSeen < total; ++m_boxesSeen) {
    qxMsgBoxLogRecord r;
    if (get(m_boxesSeen, &r)) Step(L"message box %ls", MessageBoxLine(r).c_str());
  }
}

void CWatcher::PollMainWindows(DWORD total) {
  auto get = m_standIns.mainUi.Get<BOOL (*)(DWORD, MainUILogRecord*)>("MainUITestLogGet");
  auto page = m_standIns.mainUi.Get<BOOL (*)(const _VELGUID*, wchar_t*, DWORD)>("MainUITestPage");
  if (!get || !page) return;
  for (; m_mainWindowsSeen < total; ++m_mainWindowsSeen) {
    MainUILogRecord r;
    if (!get(m_mainWindowsSeen, &r) || r.operation != MAINUI_OP_SHOW) continue;
    // The result of the page call is not looked at; if it writes nothing, the line shows this
    // question mark.
    wchar_t shown[64] = L"?";
    page(&r.id, shown, 64);
    if (r.result == S_OK)
      Step(L"main window %ls, page %ls (`./ostra.sh send ui-close-all` closes the other windows)",
           r.reused ? L"brought back" : L"opened", shown);
    else
      Step(L"main window not shown: 0x%08lX", static_cast<unsigned long>(r.result));
  }
}

void CWatcher::PollAlerts(DWORD total) {
  auto get = m_standIns.alert.Get<BOOL (*)(DWORD, qxAlertLogRecord*)>("qxAlertTestLogGet");
  auto info = m_standIns.alert.Get<BOOL (*)(uint32_t, qxAlertInfo*)>("qxAlertTestGetInfo");
  if (!get || !info) return;
  // One buffer serves the whole loop. Its content counts only when `info` has just answered TRUE
  // for the alert in question.
  auto shown = std::make_unique<qxAlertInfo>();
  for (; m_alertsSeen < total; ++m_alertsSeen) {
    qxAlertLogRecord r;
    if (!get(m_alertsSeen, &r)) continue;
    // An alert that failed to show, or whose details can no longer be had, gets no line here. Its
    // action and its closing are still printed, as they need only the log record.
    if (r.operation == QX_ALERT_EVENT_SHOWN && r.result == 0 && info(r.alert, shown.get()))
      Step(L"%ls shown at %d,%d (`./ostra.sh send alert-press %u`)", AlertLine(*shown).c_str(),
           static_cast<int>(r.arguments[0]), static_cast<int>(r.arguments[1]), r.alert);
    else if (r.operation == QX_ALERT_EVENT_ACTION)
      Step(L"alert %u called its callback with code %u: answered %u", r.alert, r.arguments[0], r.result);
    else if (r.operation == QX_ALERT_EVENT_CLOSED)
      Step(L"alert %u closed: %ls", r.alert, ClosedBecause(r.arguments[0]));
  }
}

void CWatcher::PollRemoteTasks(DWORD total) {
  auto get = m_standIns.remoteTask.Get<BOOL (*)(DWORD, qxRmtTaskLogRecord*)>("qxRmtTaskTestLogGet");
  if (!get) return;
  for (; m_remoteTasksSeen < total; ++m_remoteTasksSeen) {
    qxRmtTaskLogRecord r;
    if (!get(m_remoteTasksSeen, &r)) continue;
    // Null means that the record is not one of the three connection calls. It is then either an
    // event, printed further down, or an operation that gets no line.
    const wchar_t* call = r.operation == QX_RMT_OP_REGISTER_SINK     ? L"registered its sink"
                          : r.operation == QX_RMT_OP_UNREGISTER_SINK ? L"unregistered its sink"
                          : r.operation == QX_RMT_OP_SHUTDOWN        ? L"shut its connection down"
                                                                     : nullptr;
    if (call)
      Step(L"remote-task service: connection %u %ls (0x%08lX)", r.connection, call,
           static_cast<unsigned long>(r.result));
    else if (r.operation == QX_RMT_OP_EVENT)
      Step(L"remote-task event %u (%ls) to connection %u: 0x%08lX%ls", r.delivery.event, r.event, r.connection,
           static_cast<unsigned long>(r.result),
           r.delivery.replyHasValue ? Format(L", reply key 17 = %u", r.delivery.replyValue).c_str()
           : r.delivery.replied     ? L", a reply without key 17"
                                    : L"");
  }
}

void CWatcher::PollPolicies(DWORD total) {
  auto get = m_standIns.policy.Get<BOOL (*)(DWORD, qxPolicyApplyRecord*)>("qxPolicyTestApplyGet");
  auto values = m_standIns.policy.Get<qx::IKeyValueCollection* (*)(const _VELGUID*)>("qxPolicyTestGetFeatureValues");
  if (!get || !values) return;
  for (; m_policiesSeen < total; ++m_policiesSeen) {
    qxPolicyApplyRecord r;
    if (!get(m_policiesSeen, &r)) continue;
    Step(L"policy applied (0x%08lX), revision %u", static_cast<unsigned long>(r.result), r.revision);
    // A refused policy is reported, but it changes no component.
    if (FAILED(r.result)) continue;
    for (size_t row = 0; row < std::size(kComponents); ++row) {
      // The line below stores the returned pointer straight into the Ref, which releases it at the
      // end of the row. Null means that there are no values for this component.
      suite::Ref<qx::IKeyValueCollection> inForce;
      *static_cast<qx::IKeyValueCollection**>(inForce.Out()) = values(&kComponents[row].id);
      if (!inForce) continue;
      for (uint32_t i = 0, n = inForce->GetCount(); i < n; ++i) {
        uint32_t key = 0;
        bool on = false;
        // Only values that can be read as a bool are carried over to the feature service.
        if (!inForce->GetKeyAt(i, &key) || !inForce->GetBool(key, &on)) continue;
        // Only a value that differs from the last applied one goes on. If key 0 is on in two
        // policies in a row, the second changes nothing, and off in a third switches it. A value
        // that a later policy no longer holds keeps its last setting.
        auto known = m_appliedValues.find({row, key});
        if (known != m_appliedValues.end() && known->second == on) continue;
        // Stored before the change is tried, so a change that fails is reported once and not
        // repeated by the next policy with the same value.
        m_appliedValues[{row, key}] = on;
        HRESULT hr = SetFeatureValue(m_standIns.feature, kComponents[row].id, QX_FEATURE_CONFIGURATION, key, true, on);
        Step(L"%ls switched %ls by the policy: configuration %u = %d (0x%08lX)", kComponents[row].name,
             on ? L"on" : L"off", key, on ? 1 : 0, static_cast<unsigned long>(hr));
      }
    }
  }
}

void CWatcher::PollPages(DWORD total) {
  auto get = m_standIns.feature.Get<BOOL (*)(DWORD, qxFeatureLogRecord*)>("qxFeatureTestLogGet");
  if (!get) return;
  for (; m_featureCallsSeen < total; ++m_featureCallsSeen) {
    qxFeatureLogRecord r;
    if (!get(m_featureCallsSeen, &r) || r.operation != QX_FEATURE_OP_SHOW) continue;
    // This wording stays when the id is not in kComponents.
    const wchar_t* name = L"a component";
    for (const auto& component : kComponents)
      if (IsSameVelGuid(component.id, r.componentId)) name = component.name;
    Step(L"%ls opened its page %u (0x%08X)", name, r.page, r.result);
  }
}

// The module's HTML windows (the search window, the hint, the survey, dialogs) as the framework opens and closes
// their pages; the framework is loaded only once the module first asks for it.
void CWatcher::PollFrameworkPages() {
  HMODULE framework = GetModuleHandleW(L"VELHTML.DLL");
  if (!framework) return;
  auto count =
      reinterpret_cast<DWORD (*)()>(reinterpret_cast<void*>(GetProcAddress(framework, "VelHtmlTestPageCount")));
  auto at = reinterpret_cast<BOOL (*)(DWORD, VelHtmlPageInfo*)>(
      reinterpret_cast<void*>(GetProcAddress(framework, "VelHtmlTestPageAt")));
  if (!count || !at) return;
  // The pages open now are compared with those of the last pass. If {1, 2} has become {2, 3}, page
  // 3 was opened and page 1 closed. A page that opens and closes between two passes is not seen,
  // and a closed page's address comes from the old map.
  std::map<uint32_t, std::wstring> open;
  for (DWORD i = 0, n = count(); i < n; ++i) {
    VelHtmlPageInfo info = {};
    if (at(i, &info)) open.emplace(info.page, info.url);
  }
  for (const auto& [page, url] : open)
    if (!m_frameworkPages.count(page))
      Step(L"HTML page %u opened: %ls (`./ostra.sh send page pages` lists the open pages)", page, url.c_str());
  for (const auto& [page, url] : m_frameworkPages)
    if (!open.count(page)) Step(L"HTML page %u closed: %ls", page, url.c_str());
  m_frameworkPages = std::move(open);
}

void CWatcher::PollProtectionChanges() {
  auto count = m_standIns.dataProtection.Get<DWORD (*)()>("cvDataPrTestCallCount");
  auto get = m_standIns.dataProtection.Get<BOOL (*)(DWORD, cvDataPrCallRecord*)>("cvDataPrTestCallGet");
  // A condition and not an early return, so that the sibling window's log below is still read when
  // this library lacks an export.
  if (count && get) {
    for (const DWORD total = count(); m_protectionChangesSeen < total; ++m_protectionChangesSeen) {
      cvDataPrCallRecord r;
      if (!get(m_protectionChangesSeen, &r)) continue;
      const wchar_t* name = L"a component";
      for (const auto& component : kComponents)
        if (IsSameVelGuid(component.id, r.component)) name = component.name;
      Step(L"data protection asked to switch %ls (configuration %llu): answered 0x%08lX", name,
           static_cast<unsigned long long>(r.configurationKey), static_cast<unsigned long>(r.answer));
    }
  }
  auto shows = m_standIns.sibling.Get<DWORD (*)()>("dorvuiTestShowCount");
  auto show = m_standIns.sibling.Get<BOOL (*)(DWORD, dorvuiShowRecord*)>("dorvuiTestShowGet");
  if (!shows || !show) return;
  for (const DWORD total = shows(); m_siblingShowsSeen < total; ++m_siblingShowsSeen) {
    dorvuiShowRecord r;
    if (show(m_siblingShowsSeen, &r))
      Step(L"the sibling window was asked for (0x%08lX)", static_cast<unsigned long>(r.answer));
  }
}

// --- the control channel -------------------------------------------------------------------------------------------

namespace {

using Words = std::vector<std::wstring>;

// Holds references only and is built by Run for a single call. A control must not hand it to a
// thread that outlives the call.
struct ControlContext {
  CSuiteServices& services;
  CWatcher& watcher;
  const RequestDelivery& deliverRequest;
};

// One control of the host. To add one: a function of this form and a row in kControls.
using ControlFn = HRESULT (*)(ControlContext& context, const Words& arguments, std::wstring& answer);

// The usage and help texts are only for Help to print. Nothing checks arguments against them, so
// each control function tests its own.
struct Control {
  const wchar_t* name;
  const wchar_t* usage;
  const wchar_t* help;
  ControlFn run;
};

// Declared ahead because kControls names both functions before they are defined; Help in turn
// reads that table.
HRESULT Help(ControlContext&, const Words&, std::wstring& answer);
HRESULT Page(ControlContext&, const Words& arguments, std::wstring& answer);

HRESULT State(ControlContext& context, const Words&, std::wstring& answer) {
  HWND window = context.watcher.TrayWindow();
  answer = Format(L"tray window: %ls\ntray channel: %ls\nsettings service: %ls\n",
                  window ? Format(L"up (0x%llX)", Handle(window)).c_str() : L"none",
                  context.watcher.ChannelServed() ? L"served" : L"not served",
                  context.services.IsSettingsServiceRunning() ? L"published" : L"withdrawn");
  return S_OK;
}

// Starts at index 0 on each call and leaves the watcher's counter alone, so nothing is lost to
// Poll. The total may exceed the lines that follow, since unreadable records are skipped.
HRESULT Reports(ControlContext& context, const Words&, std::wstring& answer) {
  CStandIn& report = context.services.StandIns().report;
  auto count = report.Get<DWORD (*)()>("qxReportTestLogCount");
  auto get = report.Get<BOOL (*)(DWORD, qxReportLogRecord*)>("qxReportTestLogGet");
  if (!count || !get) return E_NOINTERFACE;
  DWORD total = count();
  answer = Format(L"%lu reports\n", total);
  for (DWORD i = 0; i < total; ++i) {
    qxReportLogRecord r;
    if (get(i, &r))
      answer += Format(L"report %u code %u: %ls (0x%08lX)\n", r.eventId, r.code,
                       r.count ? OneLine(r.values).c_str() : L"no values", static_cast<unsigned long>(r.result));
  }
  return S_OK;
}

HRESULT AppIds(ControlContext& context, const Words&, std::wstring& answer) {
  CStandIn& appId = context.services.StandIns().appId;
  auto getId = appId.Get<BOOL (*)(wchar_t*, DWORD*)>("qxAppIdTestGetApplicationId");
  if (!getId) return E_NOINTERFACE;
  wchar_t id[260];
  // Tells the export how many characters the buffer holds, not how many bytes.
  DWORD chars = 260;
  answer = getId(id, &chars) ? Format(L"application id: \"%ls\"\n", id)
                             : std::wstring(L"no application id handed over\n");
  return S_OK;
}

HRESULT Settings(ControlContext& context, const Words& arguments, std::wstring& answer) {
  if (arguments.size() != 1 || (arguments[0] != L"on" && arguments[0] != L"off")) return E_INVALIDARG;
  VELRESULT code = context.services.SetSettingsService(arguments[0] == L"on");
  // The word repeats what was asked for; whether it happened is told by the code behind it.
  answer = Format(L"settings service %ls (0x%08X)\n", arguments[0] == L"on" ? L"published" : L"withdrawn", code);
  return VelSucceeded(code) ? S_OK : E_FAIL;
}

// The message boxes shown so far; `show on|off` puts them on screen (they wait for a button) or answers them at
// once; `answer <code>` queues the answer of the next box answered at once; `press <code>` presses a button of the
// box on screen.
HRESULT MessageBoxes(ControlContext& context, const Words& arguments, std::wstring& answer) {
  CStandIn& msgBox = context.services.StandIns().msgBox;
  auto count = msgBox.Get<DWORD (*)()>("qxMsgBoxTestLogCount");
  auto get = msgBox.Get<BOOL (*)(DWORD, qxMsgBoxLogRecord*)>("qxMsgBoxTestLogGet");
  auto show = msgBox.Get<void (*)(BOOL)>("qxMsgBoxTestShowWindows");
  auto showing = msgBox.Get<BOOL (*)()>("qxMsgBoxTestIsShowingWindows");
  auto queue = msgBox.Get<void (*)(uint32_t)>("qxMsgBoxTestQueueAnswer");
  auto press = msgBox.Get<BOOL (*)(uint32_t)>("qxMsgBoxTestPress");
  // All six exports are required for any of the verbs, so the control either works in full or
  // answers E_NOINTERFACE.
  if (!count || !get || !show || !showing || !queue || !press) return E_NOINTERFACE;
  if (arguments.empty()) {
    DWORD total = count();
    answer = Format(L"%lu message boxes; boxes are %ls\n", total, showing() ? L"shown on screen" : L"answered at once");
    for (DWORD i = 0; i < total; ++i) {
      qxMsgBoxLogRecord r;
      if (get(i, &r)) answer += MessageBoxLine(r) + L"\n";
    }
    return S_OK;
  }
  if (arguments.size() != 2) return E_INVALIDARG;
  const std::wstring& verb = arguments[0];
  if (verb == L"show" && (arguments[1] == L"on" || arguments[1] == L"off")) {
    show(arguments[1] == L"on");
    answer = Format(L"message boxes are %ls\n", arguments[1] == L"on" ? L"shown on screen" : L"answered at once");
    return S_OK;
  }
  // From here the second word must be a number, read in base 10, so 010 means ten. The end check
  // refuses "2x", and the test for an empty word is needed because there the end is reached at
  // once.
  wchar_t* end = nullptr;
  unsigned long code = wcstoul(arguments[1].c_str(), &end, 10);
  if (!end || *end || arguments[1].empty()) return E_INVALIDARG;
  if (verb == L"answer") {
    queue(static_cast<uint32_t>(code));
    answer = Format(L"the next box answered at once answers %lu\n", code);
    return S_OK;
  }
  if (verb == L"press") {
    if (!press(static_cast<uint32_t>(code))) return E_FAIL;
    answer = Format(L"button %lu pressed\n", code);
    return S_OK;
  }
  return E_INVALIDARG;
}

// Base 0 follows C notation: 16 and 0x10 are both sixteen, 010 is eight. "12x" stops at the x and
// is refused. `value` is written even then, so it counts only after true. The empty text has its
// own test because the end check alone would accept it.
bool ParseWord(const std::wstring& text, DWORD& value) {
  if (text.empty()) return false;
  wchar_t* end = nullptr;
  unsigned long number = wcstoul(text.c_str(), &end, 0);
  value = static_cast<DWORD>(number);
  return end && *end == 0;
}

bool ParseSwitch(const std::wstring& text, bool& on) {
  // `on` is false for "off" and for an unknown word alike; only the return value tells them apart.
  on = text == L"on" || text == L"1";
  return on || text == L"off" || text == L"0";
}

std::wstring ComponentNames() {
  std::wstring names;
  for (const auto& component : kComponents) names += (names.empty() ? L"" : L", ") + std::wstring(component.control);
  return names;
}

HRESULT Status(ControlContext& context, const Words& arguments, std::wstring& answer) {
  DWORD status = 0;
  if (arguments.size() != 2 || !ParseWord(arguments[1], status)) return E_INVALIDARG;
  HRESULT hr = context.services.ChangeStatus(arguments[0], status);
  // An unknown component is answered with the names that exist. Wrong arguments have already
  // returned the same code above, but without a text.
  answer = hr == E_INVALIDARG ? L"components: " + ComponentNames() + L"\n"
                              : Format(L"%ls status %lu (0x%08lX)\n", arguments[0].c_str(), status,
                                       static_cast<unsigned long>(hr));
  return hr;
}

HRESULT Feature(ControlContext& context, const Words& arguments, std::wstring& answer) {
  DWORD key = 0, value = 0;
  // The size is tested before each index, so a short list does not reach arguments[1] or
  // arguments[3]. As an example, `main config 14 bool 1` sets configuration key 14 of the main
  // component to true.
  bool config = arguments.size() == 5 && arguments[1] == L"config";
  bool isBool = arguments.size() == 5 && arguments[3] == L"bool";
  if (arguments.size() != 5 || (!config && arguments[1] != L"runtime") || (!isBool && arguments[3] != L"u32") ||
      !ParseWord(arguments[2], key) || !ParseWord(arguments[4], value))
    return E_INVALIDARG;
  HRESULT hr = context.services.ChangeFeature(arguments[0], config ? QX_FEATURE_CONFIGURATION : QX_FEATURE_RUNTIME,
                                              key, isBool, value);
  answer = hr == E_INVALIDARG ? L"components: " + ComponentNames() + L"\n"
                              : Format(L"%ls %ls %lu = %lu (0x%08lX)\n", arguments[0].c_str(), arguments[1].c_str(),
                                       key, value, static_cast<unsigned long>(hr));
  return hr;
}

HRESULT Silent(ControlContext& context, const Words& arguments, std::wstring& answer) {
  bool on = false;
  if (arguments.size() != 1 || !ParseSwitch(arguments[0], on)) return E_INVALIDARG;
  // The same change as `feature silent-mode runtime 0 bool 1`, so the version moves and
  // subscribers are told here as well.
  HRESULT hr = context.services.ChangeFeature(L"silent-mode", QX_FEATURE_RUNTIME, 0, true, on);
  answer = Format(L"Silent Mode %ls (0x%08lX)\n", on ? L"on" : L"off", static_cast<unsigned long>(hr));
  return hr;
}

HRESULT Attention(ControlContext& context, const Words& arguments, std::wstring& answer) {
  bool on = false;
  if (arguments.size() != 2 || (arguments[0] != L"main" && arguments[0] != L"product-state") ||
      !ParseSwitch(arguments[1], on))
    return E_INVALIDARG;
  // The flag has a different key in each component, and these numbers must match the attention
  // rows of kSeededValues.
  const DWORD key = arguments[0] == L"main" ? 18 : 21;
  HRESULT hr = context.services.ChangeFeature(arguments[0], QX_FEATURE_RUNTIME, key, true, on);
  answer = Format(L"attention of %ls %ls (0x%08lX)\n", arguments[0].c_str(), on ? L"on" : L"off",
                  static_cast<unsigned long>(hr));
  return hr;
}

HRESULT Icon(ControlContext&, const Words&, std::wstring& answer) {
  std::vector<ShownIcon> icons = ShownIcons();
  answer = icons.empty() ? std::wstring(L"no icon in the notification area\n") : std::wstring();
  for (const auto& icon : icons)
    answer += Format(L"icon %u: group %d at %d px, tip \"%ls\"\n", icon.uid, icon.group, icon.size, icon.tip.c_str());
  return S_OK;
}

// What the shell posts to the icon's window for the user's mouse and keyboard: the old form, lParam the message.
HRESULT Click(ControlContext& context, const Words& arguments, std::wstring& answer) {
  // Without an argument the click is a left click.
  const std::wstring kind = arguments.empty() ? L"left" : arguments[0];
  std::vector<UINT> messages;
  // The lists hold a gesture's messages in order: a double click is down, up, double click, up. An
  // unknown word leaves the list empty, which the check below refuses.
  if (kind == L"left") messages = {WM_LBUTTONDOWN, WM_LBUTTONUP};
  else if (kind == L"double") messages = {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP};
  else if (kind == L"right") messages = {WM_RBUTTONDOWN, WM_RBUTTONUP, WM_CONTEXTMENU};
  else if (kind == L"key") messages = {NIN_KEYSELECT};
  if (arguments.size() > 1 || messages.empty()) return E_INVALIDARG;
  HWND window = context.watcher.TrayWindow();
  std::vector<ShownIcon> icons = ShownIcons();
  if (!window || icons.empty()) {
    answer = L"no icon to click\n";
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  }
  // The same text as in TrayMessages, so it gives the same id and the watcher reports these clicks
  // as icon notifications.
  static const UINT callback = RegisterWindowMessageW(L"{14918834-B104-4c50-AFCE-9C73E8E6D8EB}");
  // Messages posted by one thread to one window keep their order. If a post fails, those before it
  // are already in the queue and stay there. The click goes to the first icon in the list.
  for (UINT message : messages)
    if (!PostMessageW(window, callback, icons.front().uid, message)) return HRESULT_FROM_WIN32(GetLastError());
  answer = Format(L"%ls click on icon %u\n", kind.c_str(), icons.front().uid);
  return S_OK;
}

HRESULT Alerts(ControlContext& context, const Words&, std::wstring& answer) {
  CStandIn& alert = context.services.StandIns().alert;
  auto count = alert.Get<DWORD (*)()>("qxAlertTestShownCount");
  auto at = alert.Get<uint32_t (*)(DWORD)>("qxAlertTestShownAlert");
  auto info = alert.Get<BOOL (*)(uint32_t, qxAlertInfo*)>("qxAlertTestGetInfo");
  if (!count || !at || !info) return E_NOINTERFACE;
  DWORD n = count();
  answer = Format(L"%lu alerts on screen\n", n);
  auto shown = std::make_unique<qxAlertInfo>();
  // An alert that closes between the two calls is left out, so there can be fewer lines than the
  // count says.
  for (DWORD i = 0; i < n; ++i)
    if (info(at(i), shown.get()))
      answer += AlertLine(*shown) + Format(L" at %ld,%ld\n", shown->rect.left, shown->rect.top);
  return S_OK;
}

// What the user does to an alert on screen (the last one to appear unless one is named), through `control`.
HRESULT ActOnAlert(ControlContext& context, const Words& arguments, std::wstring& answer, const char* control,
                   const wchar_t* done) {
  // Stays 0 when no alert is named, and the library gets that 0 in place of an alert's number.
  unsigned long long alert = 0;
  if (arguments.size() > 1 || (arguments.size() == 1 && !hostcontrol::ParseNumber(arguments[0], alert)))
    return E_INVALIDARG;
  auto act = context.services.StandIns().alert.Get<HRESULT (*)(uint32_t, DWORD)>(control);
  if (!act) return E_NOINTERFACE;
  HRESULT hr = act(static_cast<uint32_t>(alert), 10000);
  // Two expected errors get a text of their own and other failures show their code; the result
  // itself goes back unchanged in all cases.
  answer = SUCCEEDED(hr) ? Format(L"alert %ls\n", done)
           : hr == HRESULT_FROM_WIN32(ERROR_NOT_FOUND) ? std::wstring(L"no such alert on screen\n")
           : hr == HRESULT_FROM_WIN32(ERROR_INVALID_OPERATION) ? std::wstring(L"that alert has no button\n")
                                                              : Format(L"not done (0x%08lX)\n", static_cast<unsigned long>(hr));
  return hr;
}

HRESULT AlertPress(ControlContext& context, const Words& arguments, std::wstring& answer) {
  return ActOnAlert(context, arguments, answer, "qxAlertTestPress", L"button pressed");
}

HRESULT AlertDismiss(ControlContext& context, const Words& arguments, std::wstring& answer) {
  return ActOnAlert(context, arguments, answer, "qxAlertTestDismiss", L"dismissed");
}

// The entries of a remote-task event the service sends: a progress, the owner asked, or as given.
bool RemoteTaskEvent(const Words& arguments, Words& entries) {
  // Counts across calls and is atomic, so two controls running at once get different numbers. It
  // moves before the verb is known, which means that a refused command leaves a gap.
  static std::atomic<uint32_t> number{0};
  const std::wstring verb = arguments[0];
  const std::wstring head = L"0=u32:" + std::to_wstring(++number);
  unsigned long long value = 0;
  if (verb == L"progress" && arguments.size() == 3 && hostcontrol::ParseNumber(arguments[1], value) &&
      hostcontrol::ParseNumber(arguments[2], value)) {
    // `progress 7 40` gives 3=u32:7 and 12=u64:40 beside the fixed 11=u64:100. The arguments were
    // only tested above and stay text; AddValue parses them again by the type in front.
    entries = {head, L"2=u32:0", L"3=u32:" + arguments[1], L"9=u32:2", L"11=u64:100", L"12=u64:" + arguments[2]};
    return true;
  }
  if (verb == L"owner" && (arguments.size() == 2 || arguments.size() == 3) &&
      hostcontrol::ParseNumber(arguments[1], value)) {
    entries = {head, L"2=u32:0", L"3=u32:" + arguments[1], L"9=u32:3"};
    // Not tested here: a word that is no number is refused later by AddValue, and the answer then
    // names the entry.
    if (arguments.size() == 3) entries.push_back(L"17=u32:" + arguments[2]);
    return true;
  }
  if (verb == L"send") {
    // Taken as given and without `head`, so key 0 is present only if the sender writes it. `send`
    // alone makes an event with no entries.
    entries.assign(arguments.begin() + 1, arguments.end());
    return true;
  }
  return false;
}

HRESULT RemoteTask(ControlContext& context, const Words& arguments, std::wstring& answer) {
  // Both this function and RemoteTaskEvent read arguments[0] without a test of their own.
  if (arguments.empty()) return E_INVALIDARG;
  // Attach takes over the reference that comes with the new collection, so it is released on each
  // way out.
  auto collection = suite::Ref<qx::IKeyValueCollection>::Attach(qx::CreateKeyValueCollection());
  if (!collection) return E_OUTOFMEMORY;
  if (arguments[0] == L"alerts-off") {
    if (arguments.size() != 2 || (arguments[1] != L"0" && arguments[1] != L"1")) return E_INVALIDARG;
    collection->SetBool(QX_RMT_REQUEST_KEY_ALERTS_OFF, arguments[1] == L"1");
    // This one is not an event: the collection goes out as a request through the function given to
    // CControlChannel, which also receives the answer text to fill.
    return context.deliverRequest(kRmtRequestAlertsOffText, collection.Get(), answer);
  }
  Words entries;
  if (!RemoteTaskEvent(arguments, entries)) return E_INVALIDARG;
  for (const auto& entry : entries)
    if (!hostcontrol::AddValue(collection.Get(), entry)) {
      answer = L"not a value: " + entry + L"\n";
      return E_INVALIDARG;
    }
  auto send = context.services.StandIns().remoteTask.Get<HRESULT (*)(qx::IKeyValueCollection*, DWORD, DWORD,
                                                                      qxRmtTaskDelivery*)>("qxRmtTaskTestSendEvent");
  if (!send) return E_NOINTERFACE;
  qxRmtTaskDelivery delivery = {};
  HRESULT hr = send(collection.Get(), 0, 10000, &delivery);
  if (hr == QX_RMT_E_NO_SINK)
    answer = L"no sink is registered with the remote-task service\n";
  else if (SUCCEEDED(hr))
    answer = Format(L"event %u: the sink of connection %u answered 0x%08lX%ls\n", delivery.event,
                    delivery.connection, static_cast<unsigned long>(delivery.result),
                    delivery.replyHasValue ? Format(L", reply key 17 = %u", delivery.replyValue).c_str()
                    : delivery.replied     ? L", a reply without key 17"
                                           : L", no reply");
  else
    answer = Format(L"event %u is still on its way (0x%08lX)\n", delivery.event, static_cast<unsigned long>(hr));
  return hr;
}

// The threads of the containers that the control "container" opened, with their ids.
struct ContainerThreads {
  // Held from before a thread is created until it is listed, so CloseContainers cannot miss one
  // that is just starting. Dialog keeps its threads here as well.
  std::mutex lock;
  std::vector<std::pair<DWORD, std::thread>> threads;
};
ContainerThreads g_containers;

// An object of the loaded module, made through its factory as the suite's host makes them.
HRESULT CreateModuleObject(const _VELGUID& objectId, const _VELGUID& iid, void** out) {
  auto getFactory = reinterpret_cast<VelGetFactoryFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"OstraTray.dll"), "GetFactory")));
  if (!getFactory) return E_NOINTERFACE;
  suite::Ref<IComponentFactory> factory;
  VELRESULT code = getFactory(objectId, factory.Out());
  if (VelFailed(code)) return static_cast<HRESULT>(code);
  *out = nullptr;
  code = factory->CreateInstance(iid, out);
  // `out` was cleared before the call, so a factory that reports success without an object is
  // noticed here and gives E_POINTER. On S_OK the caller owns the reference and puts it into a Ref
  // with Attach.
  if (VelFailed(code) || !*out) return VelFailed(code) ? static_cast<HRESULT>(code) : E_POINTER;
  return S_OK;
}

// A window container of the module, made through its factory and opened on a thread of the host's own, as a UI
// window thread would: the window has no owner, so the thread runs its loop until the window is closed.
HRESULT Container(ControlContext&, const Words& arguments, std::wstring& answer) {
  bool frame = arguments.size() == 1 && arguments[0] == L"frame";
  if (arguments.size() > 1 || (arguments.size() == 1 && !frame && arguments[0] != L"page")) return E_INVALIDARG;
  IWindowNavigator* navigator = nullptr;
  HRESULT created =
      CreateModuleObject(CLSID_WindowContainer, IID_IWindowNavigator, reinterpret_cast<void**>(&navigator));
  if (FAILED(created)) return created;
  // From here on the object is released on an early return too.
  auto owned = suite::Ref<IWindowNavigator>::Attach(navigator);
  _VELGUID content = frame ? CLSID_VelHtmlSampleContent : CLSID_VelHtmlSamplePage;
  // The thread signals this once its id is written. Until then this function must not return, as
  // the id is a local variable that the thread reaches by reference.
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!ready) return HRESULT_FROM_WIN32(GetLastError());
  std::lock_guard<std::mutex> guard(g_containers.lock);
  DWORD threadId = 0;
  // The container moves into the thread, which becomes its only owner. `threadId` is written
  // before the event is set and not touched after, so it does not matter that the thread outlives
  // this call.
  std::thread thread([container = std::move(owned), content, frame, ready, &threadId]() mutable {
    MSG msg;
    // The queue exists before the thread is known, so that CloseContainers can always reach it.
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    threadId = GetCurrentThreadId();
    SetEvent(ready);
    Step(L"window container: opening the sample %ls", frame ? L"frame" : L"page");
    // Returns only when the window is closed. That is why `ready` is set before it, and why the
    // control answers without knowing this result, which goes to the Step line alone.
    HRESULT hr = container->Open(nullptr, content, SW_SHOWNORMAL);
    // Released on the thread that opened it, and before the line that reports the end.
    container.Reset();
    Step(L"window container: closed (0x%08lX)", static_cast<unsigned long>(hr));
  });
  WaitForSingleObject(ready, INFINITE);
  CloseHandle(ready);
  g_containers.threads.emplace_back(threadId, std::move(thread));
  answer = Format(L"a window container opens the sample %ls on a thread of its own\n", frame ? L"frame" : L"page");
  return S_OK;
}

// The tray menu as the user meets it: opened by a right click on the icon (the icon's callback message, as the
// shell sends it), its items, an item picked by keyboard, or closed.
HRESULT Menu(ControlContext& context, const Words& arguments, std::wstring& answer) {
  HWND window = context.watcher.TrayWindow();
  std::shared_ptr<suite::host::CMenuRecorder> menus = context.watcher.Menus();
  // Both are needed for all verbs: the window to post the click to, the recorder to see the menu.
  // PollWindow makes the recorder, so just after the tray starts it may not be there yet.
  if (!window || !menus) {
    answer = L"no tray window\n";
    return HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE);
  }
  const std::wstring verb = arguments.empty() ? L"open" : arguments[0];
  if (verb == L"open" && arguments.size() <= 1) {
    static const UINT notify = RegisterWindowMessageW(L"{14918834-B104-4c50-AFCE-9C73E8E6D8EB}");
    // Posted and not sent, so the control returns before the menu is up. A `pick` that follows at
    // once may come too early and find no open menu.
    if (!PostMessageW(window, notify, 0, WM_RBUTTONUP)) return HRESULT_FROM_WIN32(GetLastError());
    answer = L"right click on the icon sent\n";
    return S_OK;
  }
  if (verb == L"items" && arguments.size() == 1) {
    suite::host::MenuRecord last;
    last.owner = window;
    last.items = menus->LastItems();
    // Taken from whether a menu window is open at this moment, independently of the items listed.
    last.shown = menus->OpenMenuWindow() != nullptr;
    answer = last.items.empty() ? std::wstring(L"no menu shown yet\n") : suite::host::DescribeMenu(last);
    return S_OK;
  }
  unsigned long long id = 0;
  // A missing id or one that is not a number matches no branch and ends in E_INVALIDARG at the
  // bottom.
  if (verb == L"pick" && arguments.size() == 2 && hostcontrol::ParseNumber(arguments[1], id)) {
    if (!suite::host::PickMenuItem(*menus, static_cast<UINT>(id))) {
      answer = L"no open menu with that item\n";
      return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }
    answer = Format(L"item %llu picked\n", id);
    return S_OK;
  }
  if (verb == L"close" && arguments.size() == 1) {
    if (!suite::host::CloseMenu(*menus)) {
      answer = L"no menu is open\n";
      return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }
    answer = L"menu closed\n";
    return S_OK;
  }
  return E_INVALIDARG;
}

// The module's HTML dialog component, made through its factory and shown on a thread of the host's own with the
// framework's sample content: its frame stays over the desktop until it is closed, and the thread with it.
HRESULT Dialog(ControlContext&, const Words& arguments, std::wstring& answer) {
  if (!arguments.empty()) return E_INVALIDARG;
  IUiComponent* created = nullptr;
  HRESULT made = CreateModuleObject(CLSID_HtmlDialogComponent, IID_IUiComponent, reinterpret_cast<void**>(&created));
  if (FAILED(made)) return made;
  auto component = suite::Ref<IUiComponent>::Attach(created);
  HANDLE shown = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!shown) return HRESULT_FROM_WIN32(GetLastError());
  // The thread writes this before it sets the event, and it is read here only after the wait, so
  // the two cannot overlap. Later the thread leaves it alone, as this local is gone by then.
  HRESULT result = E_PENDING;
  std::lock_guard<std::mutex> guard(g_containers.lock);
  DWORD threadId = 0;
  std::thread thread([component = std::move(component), shown, &result, &threadId]() mutable {
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    threadId = GetCurrentThreadId();
    auto request = suite::Ref<qx::IKeyValueCollection>::Attach(qx::CreateKeyValueCollection());
    // If the request cannot be made, Show is skipped and the failure still travels through
    // `result` to the answer.
    HRESULT hr = request && request->SetGuid(kHtmlDialogRequestContent, CLSID_VelHtmlSampleContent) ? S_OK
                                                                                                 : E_OUTOFMEMORY;
    HWND frame = nullptr;
    Step(L"HTML dialog: showing the sample content over the desktop");
    if (SUCCEEDED(hr)) hr = component->Show(nullptr, request.Get(), &frame);
    Step(L"HTML dialog: Show answered 0x%08lX", static_cast<unsigned long>(hr));
    result = hr;
    // Set after Show and not before it as in Container: this Show returns while the frame is still
    // open, so the control can wait for its result and report it.
    SetEvent(shown);
    // Only S_OK with a frame leads into the loop. Otherwise the thread ends right away, but it
    // stays listed until CloseContainers joins it.
    HWND window = hr == S_OK ? frame : nullptr;
    // The frame is the framework's window on this thread: its messages run here until it is closed.
    while (window && IsWindow(window)) {
      // The wait gives up after 100 ms, so IsWindow is asked again even if the frame was destroyed
      // and no further message arrives to wake the thread.
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
    component.Reset();
    if (window) Step(L"HTML dialog: closed");
  });
  WaitForSingleObject(shown, INFINITE);
  CloseHandle(shown);
  g_containers.threads.emplace_back(threadId, std::move(thread));
  answer = SUCCEEDED(result) ? Format(L"the HTML dialog component shows the sample content (0x%08lX)\n",
                                      static_cast<unsigned long>(result))
                             : Format(L"the HTML dialog component did not show (0x%08lX)\n",
                                      static_cast<unsigned long>(result));
  return result;
}

// The module's activity-report job, run by the job manager of the runtime folder as the suite runs it: made
// through the module's factory, observed and started on a thread of the manager's own. The answer waits for the
// run and tells the statuses the job sent.
HRESULT Job(ControlContext&, const Words& arguments, std::wstring& answer) {
  if (!arguments.empty()) return E_INVALIDARG;
  wchar_t folder[MAX_PATH] = {};
  // The size is in bytes here, 260 * 2 = 520, unlike the count of characters that AppIds passes.
  DWORD bytes = sizeof folder;
  if (!qx::GetRuntimeFolder(folder, &bytes)) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  std::wstring managerPath = std::wstring(folder) + L"\\qxJobMgr.dll";
  // Stays loaded: the manager's runs outlive this control.
  HMODULE manager = LoadLibraryW(managerPath.c_str());
  if (!manager) return HRESULT_FROM_WIN32(GetLastError());
  auto find = [manager](const char* name) { return reinterpret_cast<void*>(GetProcAddress(manager, name)); };
  auto runJob = reinterpret_cast<BOOL (*)(const wchar_t*, const _VELGUID*, DWORD)>(find("qxJobMgrTestRunJob"));
  auto waitRuns = reinterpret_cast<BOOL (*)(DWORD)>(find("qxJobMgrTestWaitRuns"));
  auto logCount = reinterpret_cast<DWORD (*)()>(find("qxJobMgrTestLogCount"));
  auto logGet = reinterpret_cast<BOOL (*)(DWORD, qxJobMgrLogRecord*)>(find("qxJobMgrTestLogGet"));
  auto setProvider =
      reinterpret_cast<void (*)(HRESULT, HRESULT, BOOL, const wchar_t*)>(find("qxJobMgrTestSetProvider"));
  wchar_t module[MAX_PATH] = {};
  HMODULE tray = GetModuleHandleW(L"OstraTray.dll");
  // Exports, tray module and path are all checked before the provider is set, so a failure here
  // leaves the manager's state as it was.
  if (!runJob || !waitRuns || !logCount || !logGet || !setProvider || !tray ||
      !GetModuleFileNameW(tray, module, MAX_PATH))
    return E_NOINTERFACE;
  // The suite's provider has a week to report, which the job shows in the main window while it is due.
  setProvider(S_OK, S_OK, TRUE, L"This week: 3 scans, 1 threat blocked, 12 updates");
  // {5DC66795-3364-4AE8-80DA-E69F54428D9A}
  const _VELGUID job = {0x5DC66795, 0x3364, 0x4AE8, {0x80, 0xDA, 0xE6, 0x9F, 0x54, 0x42, 0x8D, 0x9A}};
  // Runs started before stay out of the answer.
  if (!waitRuns(30000)) return HRESULT_FROM_WIN32(ERROR_BUSY);
  // The first record of this run. It must be read after the wait, or the last records of an
  // earlier run would be counted in, and before runJob, or the first ones of this run could be
  // missed.
  const DWORD from = logCount();
  if (!runJob(module, &job, 0)) return E_FAIL;
  Step(L"activity report: the job manager runs the module's job");
  // A job that takes too long is not stopped. It goes on under the manager, and the next `job`
  // waits for it before starting another.
  if (!waitRuns(60000)) {
    answer = L"the activity-report job runs and has not ended yet\n";
    return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  }
  std::wstring statuses;
  // Stays like this if the log holds no record of the job's run, so a missing result is not taken
  // for success.
  HRESULT run = E_UNEXPECTED;
  for (DWORD i = from, n = logCount(); i < n; ++i) {
    qxJobMgrLogRecord r = {};
    if (!logGet(i, &r)) continue;
    const uint32_t status = static_cast<uint32_t>(r.result);
    // Statuses are added in log order, each with a space in front: running and then done reads "
    // running done". One that is neither appears as its number.
    if (r.operation == QX_JOBMGR_OP_JOB_STATUS)
      statuses += status == QX_JOB_STATUS_RUNNING ? L" running"
                  : status == QX_JOB_STATUS_DONE  ? L" done"
                                                  : Format(L" %lu", static_cast<unsigned long>(status));
    else if (r.operation == QX_JOBMGR_OP_JOB_RUN)
      run = r.result;
  }
  Step(L"activity report: the job's run ended (0x%08lX), statuses:%ls", static_cast<unsigned long>(run),
       statuses.c_str());
  answer = Format(L"the activity-report job ran (0x%08lX); its statuses:%ls\n", static_cast<unsigned long>(run),
                  statuses.c_str());
  // The job's own result becomes the result of the control, so a failed job shows as a failed
  // command.
  return run;
}

// Run takes the row whose name matches exactly, and Help prints the rows in this order, so a new
// row is found and listed without any other change.
const Control kControls[] = {
    {L"help", L"", L"what the host and OstraSend.exe can do", &Help},
    {L"state", L"", L"the tray window, its channel and the settings service", &State},
    {L"reports", L"", L"every report the report component took or refused", &Reports},
    {L"identity", L"", L"the application id the suite was handed", &AppIds},
    {L"settings", L"on|off", L"publish or withdraw the settings service (the tray checks it as it starts)",
     &Settings},
    {L"msgbox", L"[show on|off | answer <code> | press <code>]",
     L"the suite's message boxes: list them, put them on screen, queue an answer (1 OK, 2 Cancel, 3 Try Again, "
     L"4 Continue, 5 Retry, 6 Yes, 7 No), press a button of the one on screen",
     &MessageBoxes},
    {L"status", L"<component> <0..4>", L"a component's protection status, told to its subscribers (main: the icon)",
     &Status},
    {L"silent", L"on|off", L"Silent Mode", &Silent},
    {L"attention", L"main|product-state on|off", L"a component asks for the user's attention", &Attention},
    {L"feature", L"<component> runtime|config <key> bool|u32 <value>", L"any value of a component, told to its subscribers",
     &Feature},
    {L"icon", L"", L"the icons the shell holds for the module", &Icon},
    {L"click", L"[left|double|right|key]", L"the user clicks the icon (left: the main window opens)", &Click},
    {L"menu", L"[open | items | pick <id> | close]",
     L"the tray menu: open it as a right click on the icon does, list its items, pick one by keyboard, close it",
     &Menu},
    {L"alerts", L"", L"the alerts on screen", &Alerts},
    {L"alert-press", L"[alert]", L"press the action button of an alert (the last one shown)", &AlertPress},
    {L"alert-dismiss", L"[alert]", L"dismiss an alert with its close box (the last one shown)", &AlertDismiss},
    {L"rmt", L"progress <task> <percent> | owner <task> [seconds] | send KEY=TYPE:VALUE ... | alerts-off <1|0>",
     L"a remote-task event to the module's sink, or the request that turns its alerts off or on", &RemoteTask},
    {L"container", L"[page | frame]",
     L"open a window container of the module with the framework's sample page (an overlapped window) or frame (a "
     L"modal frame); it stays until its window is closed",
     &Container},
    {L"dialog", L"",
     L"show the module's HTML dialog component with the framework's sample content in a frame over the desktop; it "
     L"stays until its window is closed",
     &Dialog},
    {L"page", L"pages | complete <page> | call <page> <function> [JSON array] | close <page> | log [count]",
     L"play a part of the framework's pages (the search window's page: call <page> observe|fileRequest [...])", &Page},
    {L"job", L"", L"the job manager runs the module's activity-report job now and tells its statuses", &Job},
};

// The framework stand-in's text commands, once the module has loaded it: a page's part played from the terminal.
HRESULT Page(ControlContext&, const Words& arguments, std::wstring& answer) {
  if (arguments.empty()) return E_INVALIDARG;
  HMODULE framework = GetModuleHandleW(L"VELHTML.DLL");
  // Null both when the framework is not loaded and when it lacks the export; the answer below is
  // the same for the two.
  auto command = framework ? reinterpret_cast<BOOL (*)(const wchar_t*, wchar_t*, DWORD)>(
                                 reinterpret_cast<void*>(GetProcAddress(framework, "VelHtmlTestCommand")))
                           : nullptr;
  if (!command) {
    answer = L"no HTML framework in the host yet\n";
    return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
  }
  std::wstring line;
  // The words become one line with single spaces between them: `close` and `3` arrive as "close
  // 3".
  for (const auto& word : arguments) line += (line.empty() ? L"" : L" ") + word;
  // Zeros fill the whole buffer, whose size is passed along. Reading it back through c_str() stops
  // at the first zero, so the unused rest is dropped.
  std::wstring reply(8192, L'\0');
  BOOL done = command(line.c_str(), reply.data(), static_cast<DWORD>(reply.size()));
  answer = reply.c_str();
  answer += L"\n";
  return done ? S_OK : E_INVALIDARG;
}

HRESULT Help(ControlContext&, const Words&, std::wstring& answer) {
  answer =
      L"sent from the other process over the tray's channel:\n"
      L"  alert <id> <0|1>, appid, search [source], peek [value], switcher, raw <command> [none | KEY=TYPE:VALUE ...]\n"
      L"messages to the tray window:\n"
      L"  post <message> [wParam] [lParam], send-message <message> [wParam] [lParam]\n"
      L"controls of the host:\n";
  // The space before the usage is left out when there is none, so a plain control reads "  icon:
  // ..." without a gap.
  for (const auto& control : kControls)
    answer += Format(L"  %ls%ls%ls: %ls\n", control.name, *control.usage ? L" " : L"", control.usage, control.help);
  return S_OK;
}

}  // namespace

// The IPC server calls this object through a plain pointer, so the server has to be stopped before
// the handler is destroyed.
class CControlChannel::CHandler final : public IIpcCommandHandler {
 public:
  explicit CHandler(CControlChannel& owner) : m_owner(owner) {}
  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    // An unknown id clears `out`, and a reference is counted only when an interface is really
    // handed out.
    if (!out) return VELRESULT_INVALIDARG;
    bool known = IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_IIpcCommandHandler);
    *out = known ? static_cast<IIpcCommandHandler*>(this) : nullptr;
    if (known) AddRef();
    return known ? VELRESULT_OK : VELRESULT_NOINTERFACE;
  }
  // The host owns the handler; the server's references only keep count.
  uint64_t AddRef() override { return ++m_refs; }
  uint64_t Release() override { return --m_refs; }
  HRESULT Invoke(uint32_t client, const wchar_t*, IVelUnknown* request, IVelUnknown* reply) override {
    // No exception may leave through this interface, whose caller understands only result codes.
    // Anything thrown inside a control, even if it has nothing to do with memory, is answered as
    // E_OUTOFMEMORY.
    try {
      auto in = suite::Ref<qx::IKeyValueCollection>::Query(request, qx::IID_IKeyValueCollection);
      auto out = suite::Ref<qx::IKeyValueCollection>::Query(reply, qx::IID_IKeyValueCollection);
      if (!in || !out) return E_INVALIDARG;
      Words words;
      std::wstring word;
      // Reads keys 0, 1, 2 and so on until one is missing. With texts under 0, 1 and 3 only the
      // first two become words, so a sender must number its arguments without gaps.
      for (uint32_t key = hostcontrol::kNameKey; qx::GetCollectionString(in.Get(), key, word); ++key)
        words.push_back(word);
      // Run and the line printed below both read words[0], so a request without a name ends here.
      if (words.empty()) return E_INVALIDARG;
      std::wstring answer;
      HRESULT hr = m_owner.Run(words, answer);
      Step(L"control \"%ls\" from process %u answered 0x%08lX", words[0].c_str(), client,
           static_cast<unsigned long>(hr));
      // Written for failed controls too, since the text is what explains the failure to the
      // sender.
      if (!answer.empty()) qx::SetCollectionString(out.Get(), hostcontrol::kAnswerKey, answer);
      return hr;
    } catch (...) {
      return E_OUTOFMEMORY;
    }
  }

 private:
  CControlChannel& m_owner;
  std::atomic<uint64_t> m_refs{0};
};

CControlChannel::CControlChannel(CSuiteServices& services, CWatcher& watcher, RequestDelivery deliverRequest)
    : m_services(services),
      m_watcher(watcher),
      m_deliverRequest(std::move(deliverRequest)),
      m_handler(std::make_unique<CHandler>(*this)) {}

// Runs before the members are destroyed, so the server has stopped calling the handler by the time
// m_handler goes.
CControlChannel::~CControlChannel() { Stop(); }

bool CControlChannel::Start() {
  auto getFactory = m_services.StandIns().ipc.Get<VelGetFactoryFn>("GetFactory");
  suite::Ref<IComponentFactory> factory;
  suite::Ref<IIpcRoot> root;
  if (!getFactory || VelFailed(getFactory(IID_IIpcRoot, factory.Out())) ||
      VelFailed(factory->CreateInstance(IID_IIpcRoot, root.Out())))
    return false;
  const std::wstring channel = hostcontrol::SessionName(hostcontrol::kChannelFormat);
  HRESULT hr = root->OpenServer(channel.c_str(), m_server.Out());
  // The handler is registered before the server starts, so that the first command already finds
  // it. A failure in one step skips the next, and `hr` keeps it for the message.
  if (SUCCEEDED(hr)) hr = m_server->RegisterHandler(hostcontrol::kControlCommand, m_handler.get());
  if (SUCCEEDED(hr)) hr = m_server->Start();
  if (FAILED(hr)) {
    Step(L"no control channel %ls (0x%08lX)", channel.c_str(), static_cast<unsigned long>(hr));
    // Without a server, a later Stop has nothing to do, and Start can be tried again.
    m_server.Reset();
    return false;
  }
  Step(L"control channel %ls is served (`./ostra.sh send help`)", channel.c_str());
  return true;
}

// Stops the server before letting go of it. A second call finds no server and does nothing, so an
// explicit Stop and the destructor's can follow each other.
void CControlChannel::Stop() {
  if (m_server) {
    m_server->Stop();
    m_server.Reset();
  }
}

// Needs at least one word, which Invoke makes sure of. The name is cut off before the call, so
// arguments[0] in a control is the first word after it.
HRESULT CControlChannel::Run(const Words& words, std::wstring& answer) {
  ControlContext context{m_services, m_watcher, m_deliverRequest};
  for (const auto& control : kControls)
    if (words[0] == control.name) return control.run(context, Words(words.begin() + 1, words.end()), answer);
  answer = L"no control \"" + words[0] + L"\": `./ostra.sh send help` lists them\n";
  return hostcontrol::kUnknownControl;
}

void CloseContainers() {
  std::vector<std::pair<DWORD, std::thread>> threads;
  {
    std::lock_guard<std::mutex> guard(g_containers.lock);
    // Taken out under the lock so that the joins below run without it; a control that wants the
    // lock is then not kept waiting for a window to close.
    threads.swap(g_containers.threads);
  }
  for (auto& [id, thread] : threads) {
    // Closed as the user closes them: the window's loop (or the modal frame) ends, and the container goes with its
    // thread.
    EnumThreadWindows(
        id,
        [](HWND window, LPARAM) -> BOOL {
          // Hidden windows of the thread are passed over, so only what the user could have closed
          // gets WM_CLOSE. It is posted, and enumeration goes on without waiting for the window to
          // react.
          if (IsWindowVisible(window)) PostMessageW(window, WM_CLOSE, 0, 0);
          return TRUE;
        },
        0);
    // Waits for the thread itself and not just for its window, so its container or dialog
    // component has been released when this returns. It also must be joined because destroying a
    // joinable std::thread ends the process.
    if (thread.joinable()) thread.join();
  }
}

}  // namespace hostsuite
