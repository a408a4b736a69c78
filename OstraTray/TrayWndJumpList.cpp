// The taskbar's jump list: one task per item the tray menu shows enabled, each starting the suite's stub with the
// item's command, and the menu's separators. Built on the tray thread in an apartment of its own, from the same
// item builder as the menu.
#include "TrayMenu.h"
#include "TrayWnd.h"

#include <com/ScopedComApartment.h>
#include <failure/Failure.h>
#include <qxLib/qxPath.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_ProductUtils.h>

#include <objbase.h>
#include <propidl.h>
#include <shlwapi.h>
#include <shobjidl.h>

#include <cwchar>

// Builds the taskbar's task list by running the menu's item builder into a sink that makes shell
// links instead of menu entries. UpdateJumpList may be called from any thread: off the window's
// thread it only posts a message, whose handler then calls BuildJumpList. BuildJumpList opens the
// list, lets BuildMenu fill a collection through CJumpListItemSink, hands that collection over as
// tasks and commits. Returning before the commit publishes nothing. The document in m_menuDocument
// is shared with the context menu and is loaded again before each build.
OSTRA_TRACE_FILE(0x8170ebfd, 0xf992, 0x4fd6, 0xbd, 0xcb, 0x9c, 0x29, 0x69, 0xe3, 0xb1, 0x59)

namespace {

constexpr CLSID kClsidDestinationList = {0x77F10CF0, 0x3DB5, 0x4966, {0xB5, 0x20, 0xB7, 0xC5, 0x4F, 0xD3, 0x5E, 0xD6}};
constexpr CLSID kClsidObjectCollection = {0x2D3468C1, 0x36A7, 0x43B6, {0xAC, 0x24, 0xD3, 0xF0, 0x2F, 0xD9, 0x60, 0x7A}};
constexpr CLSID kClsidShellLink = {0x00021401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID kIidDestinationList = {0x6332DEBF, 0x87B5, 0x4670, {0x90, 0xC0, 0x5E, 0x57, 0xB4, 0x08, 0xA4, 0x9E}};
constexpr IID kIidObjectArray = {0x92CA9DCD, 0x5622, 0x4BBA, {0xA8, 0x05, 0x5E, 0x9F, 0x54, 0x1B, 0xD8, 0xC9}};
constexpr IID kIidObjectCollection = {0x5632B1A4, 0xE38A, 0x400A, {0x92, 0x8A, 0xD4, 0xCD, 0x63, 0x23, 0x02, 0x95}};
constexpr IID kIidShellLink = {0x000214F9, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID kIidPropertyStore = {0x886D8EEB, 0x8CF2, 0x4446, {0x8D, 0x02, 0xCD, 0xBA, 0x1D, 0xBD, 0xCF, 0x99}};
constexpr PROPERTYKEY kTitle = {{0xF29F85E0, 0x4FF9, 0x1068, {0xAB, 0x91, 0x08, 0x00, 0x2B, 0x27, 0xB3, 0xD9}}, 2};
constexpr PROPERTYKEY kIsSeparator = {{0x9F4C2855, 0x9F79, 0x4B39, {0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}}, 6};

// The same four flags that CLSCTX_ALL combines.
constexpr DWORD kContext = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
// Icon index used in Settings.dll when the main component's runtime bool 23 is true; otherwise the
// tasks take index 0.
constexpr int kAlternateIcon = 3;

HRESULT CreateShellObject(const CLSID& clsid, const IID& iid, void** out) {
  return CoCreateInstance(clsid, nullptr, kContext, iid, out);
}

}  // namespace

// Every shell object of the list is made through this pointer. The sink gets the same one, so
// replacing it redirects the links too.
CTrayWnd::ShellObjectFactory CTrayWnd::s_shellObjects = &CreateShellObject;

// Turns one item into a shell link and adds it to the collection. A grayed item is skipped with
// S_OK, so BuildMenu logs no failure for it. An error costs only this item, because BuildMenu logs
// it and goes on.
HRESULT CJumpListItemSink::Append(uint32_t flags, uint32_t id, const wchar_t* text) {
  if (!m_collection) return E_POINTER;
  if (flags & kGrayed) return S_OK;
  CVelPtr<IShellLinkW> link;
  HRESULT hr = m_factory(kClsidShellLink, kIidShellLink, link.ReceiveVoid());
  // A factory that reports success but hands out nothing is turned into a failure before the link
  // is used.
  if (SUCCEEDED(hr) && !link) hr = E_POINTER;
  RETURN_IF_FAILED_MSG(hr, L"no shell link for jump-list item %u", id);
  CVelPtr<IPropertyStore> store;
  if (flags & kSeparator) {
    RETURN_IF_FAILED_MSG(link->QueryInterface(kIidPropertyStore, store.ReceiveVoid()), L"a separator link has no properties");
    PROPVARIANT separator;
    PropVariantInit(&separator);
    // A VT_BOOL variant takes VARIANT_TRUE, which is -1 and not 1. It owns no memory, so nothing
    // has to be cleared afterwards.
    separator.vt = VT_BOOL;
    separator.boolVal = VARIANT_TRUE;
    LOG_IF_FAILED_MSG(store->SetValue(kIsSeparator, separator), L"the separator property was not set");
    LOG_IF_FAILED_MSG(store->Commit(), L"the separator link's properties were not committed");
  } else {
    std::wstring stub;
    // A task without a target would start nothing: this item is missing from the list, the others are not.
    if (!qx::ExpandPathMacros(qx::IsOs64Bit() ? L"%INSTALLDIR64%\\uiStub.exe" : L"%INSTALLDIR%\\uiStub.exe", stub)) {
      hr = HRESULT_FROM_WIN32(ERROR_ENVVAR_NOT_FOUND);
      TRACE_ERROR(L"no path of the stub for jump-list item %u (0x%08lX)", id, static_cast<unsigned long>(hr));
      return hr;
    }
    RETURN_IF_FAILED_MSG(link->SetPath(stub.c_str()), L"no path for jump-list item %u", id);
    // The longest text, "/TBArg 4294967295", has 17 characters and a terminator, so 32 are enough.
    // Item 982 gives "/TBArg 982".
    wchar_t arguments[32];
    swprintf(arguments, 32, L"/TBArg %lu", static_cast<unsigned long>(id));
    RETURN_IF_FAILED_MSG(link->SetArguments(arguments), L"no arguments for jump-list item %u", id);
    std::wstring icon;
    if (qx::ExpandPathMacros(L"%INSTALLDIR%\\Settings.dll", icon))
      RETURN_IF_FAILED_MSG(link->SetIconLocation(icon.c_str(), m_iconIndex), L"no icon for jump-list item %u", id);
    else
      TRACE_ERROR(L"no icon path for jump-list item %u: it keeps none", id);
    RETURN_IF_FAILED_MSG(link->QueryInterface(kIidPropertyStore, store.ReceiveVoid()),
                         L"jump-list item %u has no properties", id);
    // The shell shows a task under its title property, so the text is stored there. SHStrDupW
    // allocates with the COM task allocator, which is what PropVariantClear frees.
    PWSTR copy = nullptr;
    if (SUCCEEDED(SHStrDupW(text ? text : L"", &copy))) {
      PROPVARIANT title;
      PropVariantInit(&title);
      title.vt = VT_LPWSTR;
      title.pwszVal = copy;
      hr = store->SetValue(kTitle, title);
      if (SUCCEEDED(hr)) hr = store->Commit();
      // Cleared before the result is tested, so the copied title is also freed when setting or
      // committing it failed.
      PropVariantClear(&title);
      RETURN_IF_FAILED_MSG(hr, L"no title for jump-list item %u", id);
    }
  }
  hr = m_collection->AddObject(link.Get());
  LOG_IF_FAILED_MSG(hr, L"jump-list item %u not added", id);
  return hr;
}

// S_FALSE means there is no window yet and nothing was queued. S_OK from another thread means only
// that the message was posted; the outcome of that build is seen in the log alone.
HRESULT CTrayWnd::UpdateJumpList() {
  HWND window = m_hWnd;
  if (!window || !::IsWindow(window)) {
    TRACE_INFO(L"no tray window for the jump list yet");
    return S_FALSE;
  }
  if (GetWindowThreadProcessId(window, nullptr) != GetCurrentThreadId()) {
    // Other threads only ask: the items are read and the shell's objects made on the tray thread.
    if (!::PostMessageW(window, WM_TRAY_UPDATE_JUMP_LIST, 0, 0)) return HRESULT_FROM_WIN32(GetLastError());
    return S_OK;
  }
  return BuildJumpList();
}

LRESULT CTrayWnd::OnUpdateJumpListMessage(UINT, WPARAM, LPARAM, BOOL&) {
  // The caller that posted the message has long returned, so a failure can only be logged here.
  LOG_IF_FAILED_MSG(BuildJumpList(), L"the jump list was not built");
  return 0;
}

HRESULT CTrayWnd::BuildJumpList() {
  try {
    // The tray thread has no apartment of its own; one for the length of the build, whatever it held before.
    ostra::CScopedComApartment apartment;
    HRESULT hr = apartment.Initialize();
    // RPC_E_CHANGED_MODE says the thread already has an apartment of another kind. COM is usable
    // then, so the build goes on. The apartment object is declared before the interface pointers
    // and therefore ends after they are released.
    if (FAILED(hr) && hr != RPC_E_CHANGED_MODE) {
      TRACE_ERROR(L"no COM apartment for the jump list (0x%08lX)", static_cast<unsigned long>(hr));
      return hr;
    }
    CVelPtr<ICustomDestinationList> list;
    hr = s_shellObjects(kClsidDestinationList, kIidDestinationList, list.ReceiveVoid());
    if (SUCCEEDED(hr) && !list) hr = E_POINTER;
    RETURN_IF_FAILED_MSG(hr, L"no destination list");
    std::wstring appId;
    // The id has to be set before BeginList. Without one the list goes on under the identity the
    // shell gives the process.
    if (SUCCEEDED(GetAppId(appId))) LOG_IF_FAILED_MSG(list->SetAppID(appId.c_str()), L"the jump list has no app id");
    UINT slots = 0;
    {
      // BeginList insists on handing out the removed items. They concern custom categories, and
      // this list has only tasks, so the array is released at once.
      CVelPtr<IObjectArray> removed;
      RETURN_IF_FAILED_MSG(list->BeginList(&slots, kIidObjectArray, removed.ReceiveVoid()), L"no jump list begun");
    }
    CVelPtr<IObjectCollection> collection;
    hr = s_shellObjects(kClsidObjectCollection, kIidObjectCollection, collection.ReceiveVoid());
    if (SUCCEEDED(hr) && !collection) hr = E_POINTER;
    RETURN_IF_FAILED_MSG(hr, L"no collection for the jump list's tasks");
    bool alternateIcon = false;
    if (FAILED(IsMainRuntimeBool23(alternateIcon))) alternateIcon = false;
    CJumpListItemSink sink(collection.Get(), s_shellObjects, alternateIcon ? kAlternateIcon : 0);
    sink.empty = true;
    // Must come before BuildMenu, which reads only the document already held in m_menuDocument.
    LoadMenuDocument();
    BuildMenu(sink);
    RETURN_IF_FAILED_MSG(list->AddUserTasks(collection.Get()), L"the jump list took no tasks");
    // Only the commit makes the new list visible; until then the taskbar keeps the former one.
    hr = list->CommitList();
    LOG_IF_FAILED_MSG(hr, L"the jump list was not committed");
    return hr;
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}
