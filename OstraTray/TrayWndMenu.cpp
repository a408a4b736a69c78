// The tray's context menu: the items of one of the module's three menu documents, each tested as the menu opens
// against its component's state, configuration, runtime data and the policy, and shown, grayed or left out.
#include "TrayMenu.h"
#include "TrayIconState.h"
#include "TrayWnd.h"

#include <CVVersion.h>
#include <Ostra/GuidText.h>
#include <Ostra/SafeStringLoader.h>
#include <failure/Failure.h>
#include <json/reader.h>
#include <qxLib/qxPath.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_Components.h>
#include <zulLib/ZUL_ProductUtils.h>

#include <cstring>
#include <cwchar>
#include <utility>

// Turns a JSON menu document into menu items and shows them as a popup at the cursor.
// LoadMenuDocument chooses the resource and parses it into m_menuDocument; BuildMenu then tests
// each entry and passes the survivors to an IMenuItemSink, which here fills a popup and in the
// jump list makes tasks. GetPolicies supplies the two policies behind the locks, creating the
// manager if need be. BuildMenu does not load the document itself, so LoadMenuDocument has to run
// first. ShowContextMenu does all this on every opening, so the items follow the current state.
OSTRA_TRACE_FILE(0x8494df98, 0x5ea2, 0x43d6, 0xa4, 0x7f, 0x76, 0xc8, 0x38, 0x1b, 0xb3, 0x31)

UINT CTrayWnd::s_menuDocumentId = 0;

namespace {

constexpr UINT kDefaultDocument = 163;
constexpr UINT kProductTypeDocument = 164;
constexpr UINT kFexDocument = 165;

constexpr uint32_t kStateUnavailable = 4;
constexpr uint32_t kStateStarting = 2;
constexpr uint32_t kStateChangesRefused = 3;
constexpr uint32_t kMainPageWithName = 0;  // the main component's page whose text takes the product name
constexpr uint32_t kMainPageInbox = 36;    // ... and whose text takes the unread count
constexpr uint32_t kPolicyLockFlagKey = 3;
constexpr uint32_t kBackupPresentKey = 0;  // product state, runtime bool
constexpr uint32_t kBackupCountKey = 2;    // product state, runtime u32
constexpr uint32_t kMainNoRenewalKey = 23;  // main component, runtime bool: no renewal item, other jump-list icon

// An item is recognised by its label's string id, which is also the command id it gets in the
// menu.
constexpr uint32_t kBackupItem = 931;
constexpr uint32_t kFixItem = 971;
constexpr uint32_t kScanItem = 982;
constexpr uint32_t kRenewalItem = 932;

// Owns a menu until Release is called, so that each early return in ShowContextMenu destroys what
// was made so far.
class CMenuHandle {
 public:
  explicit CMenuHandle(HMENU menu) : m_menu(menu) {}
  CMenuHandle(const CMenuHandle&) = delete;
  CMenuHandle& operator=(const CMenuHandle&) = delete;
  ~CMenuHandle() {
    if (m_menu) DestroyMenu(m_menu);
  }
  HMENU Get() const { return m_menu; }
  // Another menu owns it from now on.
  HMENU Release() { return std::exchange(m_menu, nullptr); }

 private:
  HMENU m_menu;
};

// A missing member and an explicit JSON null are treated alike: both give nullptr, and the readers
// below fall back to their defaults.
const Json::Value* Member(const Json::Value& item, const wchar_t* key) {
  const Json::Value* member = item.find(key, key + wcslen(key));
  return member && member->type() != Json::nullValue ? member : nullptr;
}

std::wstring Wide(const char* text) {
  std::wstring wide;
  // The step through unsigned char prevents sign extension: the byte 0xE9 becomes 0x00E9 and not
  // 0xFFE9.
  for (; text && *text; ++text) wide += static_cast<wchar_t>(static_cast<unsigned char>(*text));
  return wide;
}

}  // namespace

// A flag that is missing or cannot be read counts as not locked.
bool IsPolicyLockFlagSet(const CPolicyWrapper& change) {
  bool locked = false;
  return SUCCEEDED(GetCollectionBool(change.GetProperties(), kPolicyLockFlagKey, &locked)) && locked;
}

// Shared by BuildMenu, which drops the renewal item on true, and BuildJumpList, which picks
// another icon. Both callers set their own default on failure.
HRESULT IsMainRuntimeBool23(bool& value) {
  CFeatureWrapper main;
  HRESULT hr = GetFeatureWrapper(GUID_MainComponent, main);
  if (SUCCEEDED(hr)) hr = ReadFeatureRuntimeBool(main, kMainNoRenewalKey, &value);
  return hr;
}

// A missing member reads as false. A value that cannot be converted throws, and the item loop in
// BuildMenu catches that and leaves out the one item.
bool ReadMenuBool(const Json::Value& item, const wchar_t* key) {
  const Json::Value* member = Member(item, key);
  return member && member->asBool();
}

// Because -1 stands for a missing number, a -1 written in the document means the same as no entry.
int32_t ReadMenuInt(const Json::Value& item, const wchar_t* key) {
  const Json::Value* member = Member(item, key);
  return member ? member->asInt() : -1;
}

// A member of another type gives an empty text instead of an exception.
std::wstring ReadMenuString(const Json::Value& item, const wchar_t* key) {
  const Json::Value* member = Member(item, key);
  return member && member->type() == Json::stringValue ? member->asString() : std::wstring();
}

Json::Value ReadRuntimeDataValues(const Json::Value& item) {
  const Json::Value* member = Member(item, L"runtimedata_values");
  return member ? *member : Json::Value();
}

HRESULT CMenuItemSink::Append(uint32_t flags, uint32_t id, const wchar_t* text) {
  // The separator flag 2 shifted left by 10 is 0x800, the value of MF_SEPARATOR; the gray flag
  // already equals MF_GRAYED and needs no shift.
  const UINT menuFlags = ((flags & kSeparator) << 10) | (flags & kGrayed);  // MF_SEPARATOR, MF_GRAYED
  return AppendMenuW(m_popup, menuFlags, id, (flags & kSeparator) ? nullptr : text) ? S_OK : E_FAIL;
}

// A point on any monitor is returned as it is, even outside the work area. Otherwise x is moved to
// the nearest edge: with a work area from 0 to 1920, an x of 2500 becomes 1920. The y value is
// kept.
POINT ClampToNearestWorkArea(POINT point) {
  if (MonitorFromPoint(point, MONITOR_DEFAULTTONULL)) return point;
  MONITORINFO info = {};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoW(MonitorFromPoint(point, MONITOR_DEFAULTTONEAREST), &info)) return point;
  if (point.x < info.rcWork.left) point.x = info.rcWork.left;
  if (point.x > info.rcWork.right) point.x = info.rcWork.right;
  return point;
}

// --- the documents -------------------------------------------------------------------------------------------------

void CTrayWnd::LoadMenuResource(UINT id, std::wstring& text) {
  // Every failure below returns with the text untouched, so LoadMenuDocument recognises it by its
  // still empty string.
  HINSTANCE instance = ostra::ModuleInstance();
  HRSRC found = FindResourceW(instance, MAKEINTRESOURCEW(id), RT_RCDATA);
  if (!found) {
    TRACE_ERROR(L"no menu document %u (%lu)", id, GetLastError());
    return;
  }
  HGLOBAL loaded = LoadResource(instance, found);
  if (!loaded) {
    TRACE_ERROR(L"menu document %u not loaded (%lu)", id, GetLastError());
    return;
  }
  const auto* bytes = static_cast<const unsigned char*>(LockResource(loaded));
  if (!bytes) {
    TRACE_ERROR(L"menu document %u not locked", id);
    return;
  }
  // Whole units only: a resource shorter than one unit is an empty text, never read beyond its end.
  size_t units = SizeofResource(instance, found) / sizeof(wchar_t);
  // Copied bytewise, so the resource data needs no particular alignment.
  wchar_t first = 0;
  if (units > 0) std::memcpy(&first, bytes, sizeof first);
  // Skips a byte order mark, which the parser should not see. The value can match only when at
  // least one unit was read, so the count cannot fall below zero.
  if (first == 0xFEFF) {
    bytes += sizeof(wchar_t);
    --units;
  }
  std::wstring copy(units, L'\0');
  if (units > 0) std::memcpy(copy.data(), bytes, units * sizeof(wchar_t));
  // Cuts the text at the first zero unit, so padding at the end of the resource does not reach the
  // parser.
  copy.resize(wcsnlen(copy.c_str(), units));
  text = std::move(copy);
}

void CTrayWnd::LoadMenuDocument() {
  try {
    // A nonzero s_menuDocumentId overrides the choice made below.
    UINT id = s_menuDocumentId;
    if (id == 0) {
      // Before the window exists (the plug-in's Init) the suite's services are not asked: the feature service is
      // not up yet and the product information is gathered by the window. The menu and the jump list read the
      // document again on the tray thread.
      const bool early = !m_hWnd;
      const uint32_t productType = CVVersion::ProductType.load();
      // FEX mode goes before the product type. Outside it, type 5 gives document 164 and type 4
      // gives 163.
      id = !early && s_fexMode()                                         ? kFexDocument
           : productType == 3 || productType == 5 || productType == 8 ? kProductTypeDocument
                                                                         : kDefaultDocument;
    }
    std::wstring text;
    LoadMenuResource(id, text);
    // Returning before the parse is what keeps the former document, since the parser writes
    // straight into m_menuDocument.
    if (text.empty()) {
      TRACE_ERROR(L"menu document %u is empty: the menu keeps the document it had", id);
      return;
    }
    Json::Reader reader;
    if (!reader.parse(text, m_menuDocument))
      TRACE_ERROR(L"menu document %u not read whole: %ls", id,
                  reader.errors().empty() ? L"" : reader.errors().front().message.c_str());
    else
      TRACE_VERBOSE(L"menu document %u read (%zu units)", id, text.size());
  }
  CATCH_LOG()
}

// --- the policies --------------------------------------------------------------------------------------------------

HRESULT CTrayWnd::EnsurePolicy() {
  // The worker makes the manager as it starts; until it does, the first menu makes it.
  CVelPtr<IPolicyManager> manager;
  if (FAILED(m_policyManager.GetManager(manager.Receive())))
    RETURN_IF_FAILED_MSG(m_policyManager.Initialize(), L"no policy manager for the tray");
  // The flag is cleared only after the policy was opened, so a failed attempt is repeated the next
  // time a menu is built.
  if (m_reopenPolicy.load()) {
    RETURN_IF_FAILED_MSG(m_policyManager.OpenPolicyForChange(m_changePolicy), L"no policy opened for change");
    m_reopenPolicy.exchange(0);
  }
  // The policy in force is kept between menus and fetched again only when one of its three parts
  // is missing.
  if (m_currentPolicy.GetPolicy() && m_currentPolicy.GetProperties() && m_currentPolicy.GetStringObject())
    return S_OK;
  RETURN_IF_FAILED_MSG(m_policyManager.GetPolicy(m_currentPolicy), L"no policy in force");
  return S_OK;
}

// Hands out both policies: the one opened for change supplies the general lock flag, the one in
// force the lock of a single setting.
HRESULT CTrayWnd::GetPolicies(CPolicyWrapper& change, CPolicyWrapper& current) {
  // Only waited for: whoever holds it elsewhere finishes with the policies first.
  { qx::CScopedLock lock(m_policyLock, INFINITE, 0); }
  RETURN_IF_FAILED(EnsurePolicy());
  change = m_changePolicy;
  current = m_currentPolicy;
  return S_OK;
}

// --- the items -----------------------------------------------------------------------------------------------------

bool CTrayWnd::IsBackupLaunchable() {
  // State 4 is ruled out before any read. The item then needs both the present flag and a nonzero
  // count, and a failed read counts as false or 0. When this answers false, BuildMenu grays the
  // item but does not drop it.
  CFeatureWrapper& product = GetFeature(GUID_ProductState);
  if (!product.IsValid() || product.GetState() == kStateUnavailable) {
    const HRESULT hr = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    TRACE_ERROR(L"no product state for the backup item (0x%08lX)", static_cast<unsigned long>(hr));
    OSTRA_REPORT_ERROR(nullptr, 0, hr);
    return false;
  }
  bool present = false;
  uint32_t count = 0;
  if (FAILED(ReadFeatureRuntimeBool(product, kBackupPresentKey, &present))) present = false;
  if (FAILED(ReadFeatureRuntimeU32(product, kBackupCountKey, &count))) count = 0;
  return present && count != 0;
}

// Runs each document entry through its checks in order: component state, enabling setting, on or
// off value, hiding, label, locks, launchability. The early returns leave sink.empty untouched, so
// a caller that reads it must set it to true beforehand.
void CTrayWnd::BuildMenu(IMenuItemSink& sink) {
  bool noRenewal = false;
  if (HRESULT hr = IsMainRuntimeBool23(noRenewal); FAILED(hr)) {
    TRACE_ERROR(L"the main component's runtime bool %u is not read (0x%08lX)", kMainNoRenewalKey,
                static_cast<unsigned long>(hr));
    noRenewal = false;
  }
  // Tested before the lookup, because a lookup by key on a value that is no object throws.
  if (m_menuDocument.type() != Json::objectValue) {
    TRACE_ERROR(L"the menu document holds no object: no items");
    return;
  }
  // The build's own copy: the inserting lookups below change nothing the next build sees.
  Json::Value items = m_menuDocument[L"context_menu"];
  if (items.type() != Json::arrayValue) {
    TRACE_ERROR(L"the menu document lists no items");
    return;
  }
  CPolicyWrapper change, current;
  if (HRESULT hr = GetPolicies(change, current); FAILED(hr)) {
    TRACE_ERROR(L"no policies for the menu (0x%08lX): no items", static_cast<unsigned long>(hr));
    return;
  }
  // Read once, as the flag applies to the whole menu; the lock of a single setting is asked for
  // each item further down.
  const bool lockFlag = IsPolicyLockFlagSet(change);
  uint32_t unread = 0, inbox1 = 0, inbox2 = 0;
  {
    // The three counters are taken together under the lock, and the lock is gone before the
    // components are asked.
    qx::CScopedLock lock(m_inboxLock, INFINITE, 0);
    unread = m_unreadCount;
    inbox1 = m_inboxCount1;
    inbox2 = m_inboxCount2;
  }

  auto append = [&sink](uint32_t flags, uint32_t id, const wchar_t* text) {
    if (HRESULT hr = sink.Append(flags, id, text); FAILED(hr))
      TRACE_ERROR(L"menu item %u not appended (0x%08lX)", id, static_cast<unsigned long>(hr));
  };
  // True when the item was appended; false when it is left out.
  auto appendItem = [&](Json::Value& item, Json::ArrayIndex index) -> bool {
    // Only the string "-" draws a separator; other strings are passed over. Returning false keeps
    // separators out of the count behind sink.empty, so a menu of separators alone counts as
    // empty.
    if (item.type() == Json::stringValue) {
      if (item.asString() == L"-") append(IMenuItemSink::kSeparator, 0, nullptr);
      return false;
    }
    if (item.type() != Json::objectValue) {
      TRACE_ERROR(L"menu item %u is no object: left out", index);
      return false;
    }
    _VELGUID component = VELGUID_NULL;
    const std::wstring componentText = ReadMenuString(item, L"velguid");
    if (FAILED(StringToGuid(componentText.c_str(), &component))) {
      TRACE_ERROR(L"menu item %u names no component (\"%ls\"): left out", index, componentText.c_str());
      return false;
    }
    CFeatureWrapper& feature = GetFeature(component);
    const uint32_t state = feature.IsValid() ? feature.GetState() : kStateUnavailable;
    // A component that is still starting is treated like a missing one. Its item appears in a
    // later build, once the state has changed.
    if (state == kStateUnavailable || state == kStateStarting) {
      TRACE_INFO(L"menu item %u: %ls is in state %u, left out", index, componentText.c_str(), state);
      return false;
    }

    // This value picks the enable or disable label and decides on hiding. It comes from the
    // configuration key first, and a runtime key below replaces it.
    bool on = false;
    const int32_t configKey = ReadMenuInt(item, L"config_key");
    if (configKey != -1 && FAILED(ReadFeatureConfigBool(feature, static_cast<uint32_t>(configKey), &on))) on = false;

    // Makes the item depend on a setting that may belong to another component. A missing number, a
    // failed read and the value 0 all leave the item out.
    Json::Value& enabledBy = item[L"feature_enabled_key"];
    if (enabledBy.type() == Json::objectValue) {
      _VELGUID other = VELGUID_NULL;
      const std::wstring otherText = ReadMenuString(enabledBy, L"component");
      if (!ParseGuidText(otherText.c_str(), &other)) other = VELGUID_NULL;
      const int32_t number = ReadMenuInt(enabledBy, L"feature");
      uint32_t value = 0;
      if (number == -1 || FAILED(GetFeatureConfigU32(other, static_cast<uint32_t>(number), &value)) || value == 0) {
        TRACE_INFO(L"menu item %u: setting %d of %ls is off, left out", index, number, otherText.c_str());
        return false;
      }
    }

    const int32_t runtimeKey = ReadMenuInt(item, L"runtimedata_key");
    if (runtimeKey != -1) {
      // With a list, the item is on when the runtime number equals one of the entries: for [1, 3]
      // the value 3 means on and 2 means off. Without a list the key is read as a bool.
      Json::Value values = ReadRuntimeDataValues(item);
      if (values.type() == Json::arrayValue) {
        uint32_t value = 0;
        on = false;
        // A value that cannot be read matches no entry, whatever the list holds.
        if (SUCCEEDED(ReadFeatureRuntimeU32(feature, static_cast<uint32_t>(runtimeKey), &value))) {
          for (Json::ArrayIndex k = 0; k < values.size() && !on; ++k)
            on = static_cast<uint32_t>(values[k].asInt()) == value;
        } else {
          TRACE_INFO(L"menu item %u: runtime value %d not read: off", index, runtimeKey);
        }
      } else if (FAILED(ReadFeatureRuntimeBool(feature, static_cast<uint32_t>(runtimeKey), &on))) {
        on = false;
      }
    }

    // Hiding needs at least one key, so an item that has no on or off value is not hidden by this.
    // The test stands before the separator below, so a hidden item leaves no line behind.
    if (ReadMenuBool(item, L"hide_when_disabled") && (configKey != -1 || runtimeKey != -1) && !on) return false;
    if (ReadMenuBool(item, L"prepend_separator")) append(IMenuItemSink::kSeparator, 0, nullptr);

    int32_t id = 0;
    Json::Value& label = item[L"label"];
    if (label.type() == Json::objectValue) {
      // The label names the action on offer, not the present state: an item that is on shows its
      // "disable" text. A missing or negative id becomes 0, which the range test below rejects.
      const int32_t chosen = ReadMenuInt(label, on ? L"disable" : L"enable");
      id = chosen > 0 ? chosen : 0;
    } else if (label.isInt()) {
      id = label.asInt();
    }
    // Only the menu's own command range: any other id would run as some other command of the window.
    if (id < kFirstMenuCommand || id > kLastMenuCommand) {
      TRACE_ERROR(L"menu item %u has no label in %d-%d (%d): left out", index, kFirstMenuCommand, kLastMenuCommand,
                  id);
      return false;
    }
    std::wstring text;
    if (!LoadStringSafe(text, static_cast<uint32_t>(id)) || text.empty()) {
      TRACE_ERROR(L"menu item %u: no text %d, left out", index, id);
      return false;
    }
    const int32_t ui = ReadMenuInt(item, L"ui");
    if (IsSameVelGuid(component, GUID_MainComponent)) {
      if (ui == static_cast<int32_t>(kMainPageWithName)) {
        text = FormatOneValue(text, L"s", m_productName);
      } else if (ui == static_cast<int32_t>(kMainPageInbox)) {
        // The item stays if one of the three counters is nonzero, but its text takes the unread
        // count alone.
        if (unread == 0 && inbox1 == 0 && inbox2 == 0) return false;
        text = FormatCountText(text, unread);
      }
    }

    bool grayed = false;
    if (ReadMenuBool(item, L"changes_data")) {
      // Without a lock key of its own the item is locked by the setting it switches. It is grayed
      // if the policy in force locks that setting, if the component refuses changes, or if the
      // general flag is set. Silent mode is exempt from the general flag only.
      int32_t lockKey = ReadMenuInt(item, L"lockcheck_key");
      if (lockKey == -1) lockKey = configKey;
      grayed = current.IsLocked(component, static_cast<uint32_t>(lockKey)) || state == kStateChangesRefused ||
               (lockFlag && !IsSameVelGuid(component, GUID_SilentMode));
    }
    if (ReadMenuBool(item, L"launch_ui")) {
      bool launchable = false;
      // Three items have fixed rules and do not ask their component: backup goes by the product
      // state, fix by health 1 or 2, and scan can always be launched.
      if (id == static_cast<int32_t>(kBackupItem))
        launchable = IsBackupLaunchable();
      else if (id == static_cast<int32_t>(kFixItem))
        launchable = m_healthState == 1 || m_healthState == 2;
      else if (id == static_cast<int32_t>(kScanItem))
        launchable = true;
      else if (FAILED(feature.CanLaunchUi(static_cast<uint32_t>(ui), &launchable)))
        launchable = false;
      // Combined with the earlier result, so a launchable page does not undo the graying by a
      // lock.
      grayed = grayed || !launchable;
    }
    if (noRenewal && id == static_cast<int32_t>(kRenewalItem)) return false;
    append(grayed ? uint32_t{IMenuItemSink::kGrayed} : 0u, static_cast<uint32_t>(id), text.c_str());
    // A grayed item counts too, so a menu holding nothing but grayed items is not empty.
    return true;
  };

  uint32_t counted = 0;
  for (Json::ArrayIndex index = 0; index < items.size(); ++index) {
    // The handler sits inside the loop, so the items before and after a malformed one are still
    // built.
    try {
      if (appendItem(items[index], index)) ++counted;
    } catch (const Json::Exception& fault) {
      // A malformed item costs only itself.
      TRACE_ERROR(L"menu item %u is malformed, left out: %ls", index, Wide(fault.what()).c_str());
    }
  }
  sink.empty = counted == 0;
}

// --- the menu ------------------------------------------------------------------------------------------------------

void CTrayWnd::ShowContextMenu() {
  try {
    LoadMenuDocument();
    // The popup hangs in this outer menu, which owns it once attached and stays alive until the
    // function ends.
    CMenuHandle outer(CreateMenu());
    m_menuRightToLeft = false;
    if (!outer.Get()) {
      TRACE_ERROR(L"no menu (%lu)", GetLastError());
      return;
    }
    std::wstring folder;
    LANGID language = 0;
    // The language decides the reading direction, and without one no menu is shown.
    if (!qx::ExpandPathMacros(L"%MUIDIR%", folder) || !qx::GetUiLanguage(folder.c_str(), &language)) {
      TRACE_ERROR(L"no user-interface language under \"%ls\": no menu", folder.c_str());
      return;
    }
    m_menuRightToLeft = language == 0x401 || language == 0x40D;  // Arabic, Hebrew
    CMenuHandle popup(CreatePopupMenu());
    if (!popup.Get() ||
        !AppendMenuW(outer.Get(), MF_POPUP, reinterpret_cast<UINT_PTR>(popup.Get()), L"Ostra Tray Menu")) {
      TRACE_ERROR(L"no popup menu (%lu)", GetLastError());
      return;
    }
    // Once attached, the popup is destroyed together with the outer menu, because DestroyMenu
    // includes submenus. Without the release it would be destroyed twice.
    HMENU items = popup.Release();
    CMenuItemSink sink(items);
    // Set before the build, since BuildMenu leaves it alone when the document or the policies are
    // missing; the retry timer then starts as well.
    sink.empty = true;
    BuildMenu(sink);
    // Nothing to show yet: the components may still be coming, look again shortly.
    if (sink.empty) SetTimer(IDT_ICON_REFRESH, 500);
    // Chosen by position, so the first entry becomes the default one whatever its id is.
    SetMenuDefaultItem(items, 0, TRUE);
    MENUINFO info = {};
    info.cbSize = sizeof info;
    // Only the style is applied; the other fields of the structure are ignored.
    info.fMask = MIM_STYLE;
    info.dwStyle = MNS_CHECKORBMP;
    SetMenuInfo(items, &info);
    POINT cursor = {};
    GetCursorPos(&cursor);
    // The menu closes on a click elsewhere only while its owner is the foreground window.
    if (!SetForegroundWindow(m_hWnd)) TRACE_WARNING(L"not brought to the foreground (%lu)", GetLastError());
    cursor = ClampToNearestWorkArea(cursor);
    TRACE_INFO(L"menu opens at %ld,%ld%ls", cursor.x, cursor.y, m_menuRightToLeft ? L", right to left" : L"");
    // Returns when the menu closes. No return-command flag is passed, so the choice reaches m_hWnd
    // as WM_COMMAND with the item's id.
    TrackPopupMenu(items, m_menuRightToLeft ? UINT{TPM_LAYOUTRTL} : 0u, cursor.x, cursor.y, 0, m_hWnd, nullptr);
    // Without a message after the menu the next one may not close, or may not open at all.
    ::PostMessageW(m_hWnd, WM_NULL, 0, 0);
  }
  CATCH_LOG()
}
