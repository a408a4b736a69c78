/*
 * Redirects a module's import slot for Shell_NotifyIconW to ObservedShellNotify, which forwards
 * each call and then records the request and the answer. Accepted calls also update a map of shown
 * icons, so ShownIcons can tell the present state while TakeShellIconCalls drains the history.
 * Both live in g_observed, and its lock lets other threads read them while the module calls.
 * WatchShellIconCalls has to succeed first, because it stores the original function that the
 * observer calls.
 */
#include "IconWatch.h"

#include "IconPicture.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace hostsuite {

namespace {

using ShellNotifyFn = BOOL(WINAPI*)(DWORD, PNOTIFYICONDATAW);

struct CObserved {
  std::mutex lock;
  ShellNotifyFn original = nullptr;
  HMODULE module = nullptr;
  std::deque<ShellIconCall> calls;
  // Keyed by uID alone; neither the window nor the GUID of a request takes part.
  std::map<UINT, ShownIcon> shown;
  std::unique_ptr<suite::host::CIconGroups> groups;  // the module's pictures, loaded on first need
};
CObserved g_observed;

// Under the lock, on the module's own thread (the module is loaded while it calls).
int GroupOf(const suite::host::IconPixels& picture, int size) {
  if (!g_observed.groups) g_observed.groups = std::make_unique<suite::host::CIconGroups>(g_observed.module);
  return g_observed.groups->GroupOf(picture, size);
}

BOOL WINAPI ObservedShellNotify(DWORD message, PNOTIFYICONDATAW data) {
  ShellIconCall call;
  call.message = message;
  if (data) {
    call.uid = data->uID;
    call.flags = data->uFlags;
    call.guid = data->guidItem;
    call.hasTip = (data->uFlags & NIF_TIP) != 0;
    // The length is bounded by the array, so a tip that fills szTip without a terminating zero is
    // not read past its end.
    if (call.hasTip) call.tip.assign(data->szTip, wcsnlen(data->szTip, ARRAYSIZE(data->szTip)));
    call.hasIcon = (data->uFlags & NIF_ICON) && data->hIcon;
  }
  // The picture is read before the call goes out, so that no GDI work comes between the shell's
  // answer and GetLastError.
  suite::host::IconPixels picture = call.hasIcon ? suite::host::PictureOf(data->hIcon, call.size)
                                                 : suite::host::IconPixels{};
  // Called without the lock, so readers on other threads need not wait for the shell.
  BOOL result = g_observed.original(message, data);
  DWORD error = GetLastError();
  call.result = result;
  call.error = result ? 0 : error;
  call.tick = GetTickCount64();
  {
    std::lock_guard<std::mutex> guard(g_observed.lock);
    if (!picture.empty()) call.group = GroupOf(picture, call.size);
    if (result && (message == NIM_ADD || message == NIM_MODIFY)) {
      // A change carries only the fields its flags name, so the rest of the entry stays. An add
      // with group 5 and tip "A", then a change with only NIF_TIP and tip "B", leaves group 5 with
      // tip "B". A change for an id not in the map starts a new entry.
      ShownIcon& icon = g_observed.shown[call.uid];
      icon.uid = call.uid;
      if (call.hasIcon) {
        icon.group = call.group;
        icon.size = call.size;
      }
      if (call.hasTip) icon.tip = call.tip;
    } else if (result && message == NIM_DELETE) {
      g_observed.shown.erase(call.uid);
    }
    // A refused removal of an icon the shell does not hold is the module clearing the way for an add.
    bool quiet = !result && message == NIM_DELETE && !g_observed.shown.count(call.uid);
    // With 1000 calls waiting, further ones are dropped until the next take; the shown icons are
    // already updated by then, so they stay current.
    if (!quiet && g_observed.calls.size() < 1000) g_observed.calls.push_back(std::move(call));
  }
  // The recording above may have changed the last error, and the module must find the one the
  // shell left.
  SetLastError(error);
  return result;
}

// What a request asks of the shell, as a verb.
const wchar_t* Verb(DWORD message) {
  static const wchar_t* const kVerbs[] = {L"add", L"change", L"remove"};
  // Relies on NIM_ADD, NIM_MODIFY and NIM_DELETE being 0, 1 and 2; a higher message, such as
  // NIM_SETVERSION, gives "set up".
  return message <= NIM_DELETE ? kVerbs[message] : L"set up";
}

std::wstring Picture(const ShellIconCall& call) {
  wchar_t text[96];
  if (call.group)
    swprintf(text, 96, L"group %d at %d px", call.group, call.size);
  else
    swprintf(text, 96, L"a picture of no group at %d px", call.size);
  return text;
}

}  // namespace

bool WatchShellIconCalls(HMODULE module) {
  auto* base = reinterpret_cast<BYTE*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (!imports.VirtualAddress) return false;
  for (auto* desc = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); desc->Name; ++desc) {
    if (_stricmp(reinterpret_cast<const char*>(base + desc->Name), "shell32.dll") != 0) continue;
    // The two tables run in parallel: entry n of the first names the function whose address the
    // loader put in entry n of the second. Both pointers therefore have to advance together, even
    // past entries that are skipped.
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + (desc->OriginalFirstThunk ? desc->OriginalFirstThunk
                                                                                        : desc->FirstThunk));
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + desc->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++slots) {
      // An import by ordinal has no name to compare.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (strcmp(reinterpret_cast<const char*>(byName->Name), "Shell_NotifyIconW") != 0) continue;
      DWORD protection = 0;
      if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &protection)) return false;
      {
        std::lock_guard<std::mutex> guard(g_observed.lock);
        g_observed.module = module;
        // The cached pictures and shown icons belong to the module watched before; the groups are
        // built again for the new one when first needed.
        g_observed.groups.reset();
        g_observed.shown.clear();
        // On a second watch the slot may already hold the observer. Storing that as the original
        // would make the observer call itself without end.
        if (reinterpret_cast<ShellNotifyFn>(slots->u1.Function) != &ObservedShellNotify)
          g_observed.original = reinterpret_cast<ShellNotifyFn>(slots->u1.Function);
      }
      // Written only after the original is stored, so a call arriving through the new slot has
      // somewhere to go.
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(&ObservedShellNotify);
      // VirtualProtect fails without a place for the old protection, so the same variable serves
      // for both.
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
      return true;
    }
  }
  return false;
}

std::vector<ShellIconCall> TakeShellIconCalls() {
  std::lock_guard<std::mutex> guard(g_observed.lock);
  std::vector<ShellIconCall> calls(std::make_move_iterator(g_observed.calls.begin()),
                                   std::make_move_iterator(g_observed.calls.end()));
  g_observed.calls.clear();
  return calls;
}

std::vector<ShownIcon> ShownIcons() {
  std::lock_guard<std::mutex> guard(g_observed.lock);
  std::vector<ShownIcon> icons;
  for (const auto& [uid, icon] : g_observed.shown) icons.push_back(icon);
  return icons;
}

std::wstring DescribeShellIconCall(const ShellIconCall& call) {
  wchar_t text[400];
  // A refusal is told the same way for every message, for example "the shell refused to change
  // icon 7 (error 5)", so the cases below deal with accepted calls only.
  if (!call.result) {
    swprintf(text, 400, L"the shell refused to %ls icon %u (error %lu)", Verb(call.message), call.uid, call.error);
    return text;
  }
  std::wstring what = call.hasIcon ? Picture(call) : std::wstring(L"the same picture");
  std::wstring tip = call.hasTip ? L", tip \"" + call.tip + L"\"" : std::wstring();
  switch (call.message) {
    case NIM_ADD:
      swprintf(text, 400, L"icon %u added: %ls%ls%ls", call.uid, what.c_str(), tip.c_str(),
               (call.flags & NIF_GUID) ? L", with its GUID" : L"");
      return text;
    case NIM_MODIFY:
      swprintf(text, 400, L"icon %u changed: %ls%ls", call.uid, what.c_str(), tip.c_str());
      return text;
    case NIM_DELETE:
      swprintf(text, 400, L"icon %u removed", call.uid);
      return text;
    default:
      swprintf(text, 400, L"icon %u: %ls", call.uid, Verb(call.message));
      return text;
  }
}

}  // namespace hostsuite
