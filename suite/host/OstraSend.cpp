// Drives a running stand-in host from another process: sends the tray's IPC commands over the tray's own channel,
// posts or sends messages to the tray window, and relays every other command to the host's control channel.
// Prints one line per result and exits with the result (an HRESULT, or a message's answer).
//
//   OstraSend.exe alert <id> <0|1>      show a popup alert (keys 0 = id, 1 = show)
//   OstraSend.exe appid                 hand the application id to the suite
//   OstraSend.exe search [source]       show the search window (key 0 = source, 1 by default)
//   OstraSend.exe peek [value]          peek (key 0 = value, 0 by default)
//   OstraSend.exe switcher              open the window switcher
//   OstraSend.exe raw <command> [none | KEY=TYPE:VALUE ...]   a tray request as given; TYPE is u32, u64, bool or text
//   OstraSend.exe ui-show <target> [KEY=TYPE:VALUE ...]       a show request to the main-UI channel
//   OstraSend.exe ui-close <target> [KEY=TYPE:VALUE ...]      close the target's window thread
//   OstraSend.exe ui-close-all                                close every window thread
//   OstraSend.exe post <message> [wParam] [lParam]            post to the tray window
//   OstraSend.exe send-message <message> [wParam] [lParam]    send to the tray window; its answer is printed
//   OstraSend.exe keys <combination> [hold ms]                press keys as the user does ("ctrl+f", "win+n")
//   OstraSend.exe <control> [arguments]                       any other command: a control of the host ("help")
// <message> is a registered message's name or a number (0x8064, 1672, ...). <target> is main, fex, sample (the HTML
// framework's sample frame), page (its sample page), none (no key 0) or a GUID; TYPE is u32, i32, u64, bool, guid or
// text.
#include "HostControl.h"

#include <Ostra/MainUiIpc.h>
#include <Ostra/TrayIpc.h>
#include <VelHTML/VelHtmlContent.h>
#include <qxIPC/qxIPC.h>
#include <qxLib/qxCollection.h>
#include <suite/Keys.h>
#include <suite/Ref.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

extern "C" VELRESULT GetFactory(const _VELGUID& objectId, IComponentFactory** out);

namespace {

using suite::Ref;
using KeyValues = Ref<qx::IKeyValueCollection>;

constexpr int kUsage = 2;

struct TrayCommand {
  const wchar_t* name;
  _VELGUID id;
};

const TrayCommand kTrayCommands[] = {
    {L"alert", IPC_CMD_TRAY_SHOW_ALERT},   {L"appid", IPC_CMD_TRAY_APPID},
    {L"search", IPC_CMD_TRAY_SHOW_SEARCH}, {L"switcher", IPC_CMD_TRAY_WINDOW_SWITCHER},
    {L"peek", IPC_CMD_TRAY_SHOW_PEEK},
};

int Usage() {
  fwprintf(stderr,
           L"usage: OstraSend.exe alert <id> <0|1> | appid | search [source] | peek [value] | switcher\n"
           L"       OstraSend.exe raw <alert|appid|search|switcher|peek> [none | KEY=u32|u64|bool|text:VALUE ...]\n"
           L"       OstraSend.exe ui-show <main|fex|sample|page|none|GUID> [KEY=TYPE:VALUE ...]\n"
           L"       OstraSend.exe ui-close <main|fex|sample|page|none|GUID> [KEY=TYPE:VALUE ...] | ui-close-all\n"
           L"       OstraSend.exe post|send-message <message> [wParam] [lParam]\n"
           L"       OstraSend.exe keys <key>[+<key>...] [hold ms]   keys: a-z, 0-9, f1-f24, ctrl, rctrl, alt, ralt,\n"
           L"                     shift, rshift, win, rwin, space, enter, esc, tab\n"
           L"       OstraSend.exe <host control> [arguments]   (OstraSend.exe help lists them)\n");
  return kUsage;
}

const TrayCommand* FindTrayCommand(const std::wstring& name) {
  for (const auto& c : kTrayCommands)
    if (name == c.name) return &c;
  return nullptr;
}

Ref<IIpcRoot> OpenRoot() {
  Ref<IComponentFactory> factory;
  Ref<IIpcRoot> root;
  if (VelSucceeded(GetFactory(IID_IIpcRoot, factory.Out()))) factory->CreateInstance(IID_IIpcRoot, root.Out());
  return root;
}

// Sends one request; the reply, when asked for, in `reply`.
HRESULT Exchange(const std::wstring& channel, const _VELGUID& command, IVelUnknown* request, KeyValues* reply) {
  Ref<IIpcRoot> root = OpenRoot();
  if (!root) return E_NOINTERFACE;
  Ref<IIpcClient> client;
  HRESULT hr = root->OpenClient(channel.c_str(), client.Out());
  if (FAILED(hr)) return hr;
  Ref<IVelUnknown> answer;
  hr = reply ? client->Send(command, request, answer.Out()) : client->Send(command, request, nullptr);
  if (reply) *reply = KeyValues::Query(answer.Get(), qx::IID_IKeyValueCollection);
  client->Close();
  return hr;
}

int Report(const std::wstring& what, HRESULT hr) {
  wprintf(L"%ls: 0x%08lX%ls\n", what.c_str(), static_cast<unsigned long>(hr),
          hr == QXIPC_E_NO_SERVER ? L" (not served: is `ostra.sh run` going?)" : L"");
  fflush(stdout);
  return static_cast<int>(hr);
}

int SendTray(const TrayCommand& command, const std::vector<std::wstring>& entries, bool raw, bool noRequest) {
  KeyValues request = KeyValues::Attach(qx::CreateKeyValueCollection());
  if (!request) return Report(L"tray request", E_OUTOFMEMORY);
  for (const auto& entry : entries)
    if (!hostcontrol::AddValue(request.Get(), entry)) {
      fwprintf(stderr, L"not a value: %ls\n", entry.c_str());
      return kUsage;
    }
  HRESULT hr = Exchange(hostcontrol::SessionName(kTrayIpcChannelFormat), command.id,
                        noRequest ? nullptr : request.Get(), nullptr);
  return Report(std::wstring(L"tray ") + (raw ? L"raw " : L"") + command.name, hr);
}

// A request to the main-UI channel: ui-show, ui-close or ui-close-all.
int SendMainUi(const std::wstring& command, const std::vector<std::wstring>& args) {
  const bool all = command == L"ui-close-all";
  if (all ? !args.empty() : args.empty()) return Usage();
  KeyValues request = KeyValues::Attach(qx::CreateKeyValueCollection());
  if (!request) return Report(command, E_OUTOFMEMORY);
  if (!all && args[0] != L"none") {
    const struct {
      const wchar_t* name;
      _VELGUID id;
    } kTargets[] = {{L"main", CLSID_MainUI}, {L"fex", CLSID_FexMainUI}, {L"sample", CLSID_VelHtmlSampleContent},
                    {L"page", CLSID_VelHtmlSamplePage}};
    _VELGUID target = {};
    bool known = hostcontrol::ParseGuid(args[0], target);
    for (const auto& t : kTargets)
      if (args[0] == t.name) {
        target = t.id;
        known = true;
      }
    if (!known || !request->SetGuid(kShowKeyTarget, target)) return Usage();
  }
  for (size_t i = 1; i < args.size(); ++i)
    if (!hostcontrol::AddValue(request.Get(), args[i])) {
      fwprintf(stderr, L"not a value: %ls\n", args[i].c_str());
      return kUsage;
    }
  const _VELGUID& id = all ? IPC_REQ_UI_CLOSE_ALL : command == L"ui-close" ? IPC_REQ_UI_CLOSE : IPC_REQ_UI_SHOW;
  return Report(L"main-UI " + command.substr(3), Exchange(hostcontrol::SessionName(kMainUiChannelFormat), id,
                                                            request.Get(), nullptr));
}

UINT MessageId(const std::wstring& name) {
  unsigned long long number = 0;
  if (hostcontrol::ParseNumber(name, number)) return static_cast<UINT>(number);
  return RegisterWindowMessageW(name.c_str());
}

int MessageToTray(bool post, const std::vector<std::wstring>& args) {
  if (args.empty()) return Usage();
  unsigned long long wParam = 0, lParam = 0;
  if ((args.size() > 1 && !hostcontrol::ParseNumber(args[1], wParam)) ||
      (args.size() > 2 && !hostcontrol::ParseNumber(args[2], lParam)))
    return Usage();
  UINT message = MessageId(args[0]);
  HWND window = FindWindowW(kTrayWindowClass, nullptr);
  if (!window) {
    wprintf(L"no \"%ls\" window\n", kTrayWindowClass);
    return static_cast<int>(E_HANDLE);
  }
  if (post) {
    BOOL posted = PostMessageW(window, message, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam));
    wprintf(L"message 0x%04X %ls the tray window\n", message, posted ? L"posted to" : L"not posted to");
    return posted ? 0 : static_cast<int>(HRESULT_FROM_WIN32(GetLastError()));
  }
  DWORD_PTR answer = 0;
  if (!SendMessageTimeoutW(window, message, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam),
                           SMTO_ABORTIFHUNG | SMTO_BLOCK, 10000, &answer)) {
    wprintf(L"message 0x%04X not answered (%lu)\n", message, GetLastError());
    return static_cast<int>(HRESULT_FROM_WIN32(ERROR_TIMEOUT));
  }
  wprintf(L"message 0x%04X answered %llu\n", message, static_cast<unsigned long long>(answer));
  return static_cast<int>(answer);
}

// The keys go down in the order given, are held, and come up in reverse order, every one that went down.
int PressKeys(const std::vector<std::wstring>& args) {
  std::vector<suite::KeyStroke> keys;
  unsigned long long hold = 150;
  if (args.empty() || args.size() > 2 || !suite::ParseKeyCombination(args[0], keys) ||
      (args.size() == 2 && (!hostcontrol::ParseNumber(args[1], hold) || hold > 10000)))
    return Usage();
  HRESULT hr = S_OK;
  if (!suite::PressKeys(keys, static_cast<DWORD>(hold))) {
    const DWORD error = GetLastError();
    hr = error ? HRESULT_FROM_WIN32(error) : E_FAIL;
  }
  return Report(L"keys " + args[0], hr);
}

int ControlHost(const std::vector<std::wstring>& words) {
  KeyValues request = KeyValues::Attach(qx::CreateKeyValueCollection());
  if (!request) return Report(L"host control", E_OUTOFMEMORY);
  for (size_t i = 0; i < words.size(); ++i)
    if (!request->SetWideText(hostcontrol::kNameKey + static_cast<uint32_t>(i), words[i].c_str()))
      return Report(L"host control", E_OUTOFMEMORY);
  KeyValues reply;
  HRESULT hr = Exchange(hostcontrol::SessionName(hostcontrol::kChannelFormat), hostcontrol::kControlCommand,
                        request.Get(), &reply);
  std::wstring answer;
  if (reply && qx::GetCollectionString(reply.Get(), hostcontrol::kAnswerKey, answer)) {
    wprintf(L"%ls", answer.c_str());
    if (!answer.empty() && answer.back() != L'\n') wprintf(L"\n");
  }
  return Report(L"host " + words[0], hr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return Usage();
  std::wstring command = argv[1];
  std::vector<std::wstring> args(argv + 2, argv + argc);
  if (const TrayCommand* tray = FindTrayCommand(command)) {
    std::vector<std::wstring> entries;
    if (command == L"alert") {
      if (args.size() != 2) return Usage();
      entries = {L"0=u32:" + args[0], L"1=bool:" + args[1]};
    } else if (command == L"search" || command == L"peek") {
      entries = {L"0=u32:" + (args.empty() ? std::wstring(command == L"search" ? L"1" : L"0") : args[0])};
    } else if (!args.empty()) {
      return Usage();
    }
    return SendTray(*tray, entries, false, false);
  }
  if (command == L"raw") {
    if (args.empty()) return Usage();
    const TrayCommand* tray = FindTrayCommand(args[0]);
    if (!tray) return Usage();
    bool none = args.size() == 2 && args[1] == L"none";
    return SendTray(*tray, none ? std::vector<std::wstring>() : std::vector<std::wstring>(args.begin() + 1, args.end()),
                    true, none);
  }
  if (command == L"post" || command == L"send-message") return MessageToTray(command == L"post", args);
  if (command == L"keys") return PressKeys(args);
  if (command == L"ui-show" || command == L"ui-close" || command == L"ui-close-all") return SendMainUi(command, args);
  std::vector<std::wstring> words(argv + 1, argv + argc);
  return ControlHost(words);
}
