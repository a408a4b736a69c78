/*
 * Opens the suite's help, online or local as a job-manager option says, and shows an error box
 * when that fails. Launch reads the option, then either asks the online-help component to show
 * itself or has OpenLocalHelp find the PDF and pass it to the shell. The box takes its strings
 * from a localized module that is loaded on the first error and kept in the launcher. Failures are
 * logged and Launch answers S_OK in every case, so its caller cannot tell whether help appeared.
 */
#include "VelHelpLauncher.h"

#include <Ostra/SuiteMessageBox.h>
#include <ModuleLoader.h>
#include <atl/atlbase.h>
#include <failure/Failure.h>
#include <qxHelp/qxHelp.h>
#include <qxJobMgr/qxJobMgr.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_ProductUtils.h>
#include <zulLib/ZUL_VelPtr.h>

#include <shlwapi.h>

#include <cwchar>
#include <string>

OSTRA_TRACE_FILE(0x0879e720, 0x772e, 0x48d1, 0x83, 0x8b, 0x41, 0x78, 0x5f, 0x2a, 0x78, 0x08)

namespace {

constexpr uint32_t kCaptionId = 8200;
constexpr uint32_t kLocalHelpFailedId = 8201;
constexpr uint32_t kOnlineHelpFailedId = 8203;
constexpr uint32_t kIconId = 5020;

BOOL RealShellExecute(SHELLEXECUTEINFOW* info) { return ShellExecuteExW(info); }

// A string of the module itself, not of the resource instances.
bool LoadModuleString(HMODULE module, uint32_t id, std::wstring& out) {
  const wchar_t* text = nullptr;
  // With a buffer size of 0 the call stores a pointer to the string inside the module instead of
  // copying it. That text has no terminator of its own, so the returned length bounds the copy. An
  // empty string gives 0 and counts as missing.
  int chars = LoadStringW(module, id, reinterpret_cast<LPWSTR>(&text), 0);
  if (chars <= 0 || !text) return false;
  out.assign(text, static_cast<size_t>(chars));
  return true;
}

}  // namespace

CVelHelpLauncher::ShellExecuteFn CVelHelpLauncher::s_shellExecute = &RealShellExecute;
CVelHelpLauncher::OpenFolderFn CVelHelpLauncher::s_openFolderAndSelect = &SHOpenFolderAndSelectItems;

HRESULT CVelHelpLauncher::Launch() {
  try {
    bool online = true;
    // A failed read leaves the variable untouched, so the default of online help stands.
    if (!ReadHelpOption(&online)) TRACE_WARNING(L"the help option cannot be read: online help");
    if (online) {
      CVelPtr<IOnlineHelp> help;
      HRESULT hr = CreateObjectById(CLSID_OnlineHelp, CLSID_OnlineHelp, help.ReceiveVoid());
      if (FAILED(hr) || !help) {
        TRACE_ERROR(L"no online-help component (0x%08lX)", static_cast<unsigned long>(FAILED(hr) ? hr : E_POINTER));
        // A missing component is only traced; the error box is kept for a component that exists
        // but fails to show. Neither case falls back to the local file.
        return S_OK;
      }
      hr = help->Show(0);
      if (FAILED(hr)) {
        TRACE_ERROR(L"online help failed (0x%08lX)", static_cast<unsigned long>(hr));
        LOG_IF_FAILED(ShowOnlineHelpError());
      } else {
        TRACE_INFO(L"online help shown (0x%08lX)", static_cast<unsigned long>(hr));
      }
      return S_OK;
    }
    HRESULT hr = OpenLocalHelp();
    if (FAILED(hr)) {
      TRACE_ERROR(L"the local help did not open (0x%08lX)", static_cast<unsigned long>(hr));
      LOG_IF_FAILED(ShowLocalHelpError());
    }
  }
  CATCH_LOG()
  return S_OK;
}

// Writes the output only when it returns true: with the stored value, or with true when the option
// was never set. Any other failure returns false.
bool CVelHelpLauncher::ReadHelpOption(bool* online) {
  if (!online) return false;
  // The runtime folder's library, as the module's other runtime objects are made.
  CVelPtr<IJobManager> manager;
  VELRESULT code = CreateRuntimeObject(L"qxJobMgr.dll", CLSID_JobManager, CLSID_JobManager, manager.ReceiveVoid());
  if (VelFailed(code) || !manager) {
    TRACE_ERROR(L"no job manager (0x%08X)", VelFailed(code) ? code : VELRESULT_FAIL);
    return false;
  }
  CVelPtr<qx::IKeyValueCollection> options;
  HRESULT hr = manager->GetOptions(options.Receive());
  if (FAILED(hr) || !options) {
    TRACE_ERROR(L"no job-manager options (0x%08lX)", static_cast<unsigned long>(FAILED(hr) ? hr : E_POINTER));
    return false;
  }
  bool value = true;
  hr = GetCollectionBool(options.Get(), QX_JOBMGR_OPTION_ONLINE_HELP, &value);
  if (hr == HRESULT_FROM_WIN32(ERROR_NOT_FOUND)) {
    value = true;  // an option never set is the default
  } else if (FAILED(hr)) {
    TRACE_ERROR(L"the help option cannot be read (0x%08lX)", static_cast<unsigned long>(hr));
    return false;
  }
  *online = value;
  return true;
}

HRESULT CVelHelpLauncher::GetHelpFilePath(qx::IStringObject** out) {
  if (!out) return E_POINTER;
  // The output is read as well as written: it must hold null or a reference, which is released
  // here. From this point every failure leaves it null.
  CVelPtr<qx::IStringObject>::Adopt(std::exchange(*out, nullptr)).Reset();
  try {
    std::wstring folder;
    if (!qx::ExpandPathMacros(L"%BRANDINGDIR%", folder)) {
      TRACE_ERROR(L"%%BRANDINGDIR%% cannot be expanded (%lu)", GetLastError());
      return E_FAIL;
    }
    std::wstring found;
    LANGID language = 0;
    // Finding no file is not an error at this stage: the string object is made either way, and
    // OpenLocalHelp checks that the file exists.
    if (qx::FindLocalizedFile(folder.c_str(), L"Help.pdf", found, &language))
      TRACE_INFO(L"help file %ls (language %u)", found.c_str(), language);
    *out = qxCreateStringObject(found.c_str());
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  CATCH_RETURN_COMMON(E_OUTOFMEMORY)
}

HRESULT CVelHelpLauncher::OpenLocalHelp() {
  CVelPtr<qx::IStringObject> path;
  HRESULT hr = GetHelpFilePath(path.Receive());
  if (FAILED(hr)) return hr;
  const wchar_t* file = path->GetText();
  if (!file || !PathFileExistsW(file)) {
    hr = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    TRACE_ERROR(L"no help file \"%ls\" (0x%08lX)", file ? file : L"", static_cast<unsigned long>(hr));
    return hr;
  }
  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof info;
  // Keeps the shell from showing an error box of its own, since Launch shows one.
  info.fMask = SEE_MASK_FLAG_NO_UI;
  info.hwnd = GetDesktopWindow();
  info.lpVerb = L"open";
  info.lpFile = file;
  info.nShow = SW_SHOWNORMAL;
  if (s_shellExecute(&info)) {
    hr = S_OK;
  } else {
    // Read before the trace, which could change the last error.
    DWORD error = GetLastError();
    TRACE_WARNING(L"%ls did not open (%lu)", file, error);
    if (error == ERROR_NO_ASSOCIATION) {
      // No program for it: Explorer shows it selected in its folder.
      PIDLIST_ABSOLUTE list = ILCreateFromPathW(file);
      if (!list) {
        hr = E_FAIL;
      } else {
        // With no child items given, the list itself names the item to select, and its parent
        // folder is opened.
        hr = s_openFolderAndSelect(list, 0, nullptr, 0);
        if (FAILED(hr)) TRACE_ERROR(L"Explorer did not show %ls (0x%08lX)", file, static_cast<unsigned long>(hr));
        ILFree(list);
      }
    } else {
      hr = HRESULT_FROM_WIN32(error);
    }
  }
  TRACE_INFO(L"local help %ls: 0x%08lX", file, static_cast<unsigned long>(hr));
  return hr;
}

bool CVelHelpLauncher::LoadResourceModule() {
  // Loaded once per launcher; after a failure the next error tries again.
  if (m_resources.Get()) return true;
  qx::CCaughtException caught;
  try {
    std::wstring folder;
    if (!qx::ExpandPathMacros(L"%MUIDIR%", folder)) {
      TRACE_ERROR(L"%%MUIDIR%% cannot be expanded (%lu)", GetLastError());
      return false;
    }
    std::wstring found;
    LANGID language = 0;
    if (!qx::FindLocalizedFile(folder.c_str(), L"cvRes.loc", found, &language)) {
      TRACE_ERROR(L"no cvRes.loc in %ls", folder.c_str());
      return false;
    }
    if (!m_resources.Load(found.c_str(), qx::CLoadedModule::kLoadAsData)) {
      TRACE_ERROR(L"cannot load %ls (%lu)", found.c_str(), GetLastError());
      return false;
    }
    return true;
  }
  OSTRA_CATCH_COMMON(caught)
  return false;
}

HRESULT CVelHelpLauncher::ShowMessage(const wchar_t* text, const wchar_t* caption, uint32_t flags, HWND owner) {
  // The icon comes from ATL's resource-instance list, unlike the strings, which come from the
  // module loaded above.
  HMODULE icons = ATL::AtlFindResourceInstance(MAKEINTRESOURCEW(kIconId), RT_GROUP_ICON);
  int answer = ShowSuiteMessageBox(owner, text, caption, L"", flags, icons, kIconId);
  return answer == IDOK ? S_OK : E_FAIL;
}

// Needs both the message and the caption before it shows a box; without either, the result is
// E_FAIL for online help too. Once the box has been shown, online help gives S_OK, while local
// help gives S_OK only for the OK button.
HRESULT CVelHelpLauncher::ShowError(uint32_t messageId, bool online) {
  qx::CCaughtException caught;
  HRESULT hr = E_FAIL;
  try {
    if (!LoadResourceModule()) {
      TRACE_ERROR(L"no string module for help error %u", messageId);
      return E_FAIL;
    }
    std::wstring message, caption;
    if (!LoadModuleString(m_resources.Get(), messageId, message) ||
        !LoadModuleString(m_resources.Get(), kCaptionId, caption)) {
      TRACE_ERROR(L"strings %u or %u missing", messageId, kCaptionId);
      return E_FAIL;
    }
    hr = ShowMessage(message.c_str(), caption.c_str(), MB_ICONERROR, nullptr);
  }
  OSTRA_CATCH_COMMON(caught)
  if (caught.IsSet()) return E_OUTOFMEMORY;
  // The user has seen why online help failed, whichever button closed the box.
  return online ? S_OK : hr;
}

HRESULT CVelHelpLauncher::ShowOnlineHelpError() { return ShowError(kOnlineHelpFailedId, true); }

HRESULT CVelHelpLauncher::ShowLocalHelpError() { return ShowError(kLocalHelpFailedId, false); }
