// The product's help for one F1 press in an HTML window: online help through the suite's online-help component,
// or the localized "Help.pdf" of the branding folder opened with its program (selected in Explorer when it has
// none), as the job manager's option 19 says. Failures are explained with the suite's message box.
#pragma once
#include <windows.h>

#include <qxLib/qxCollection.h>
#include <qxLib/qxPath.h>

#include <shellapi.h>
#include <shlobj.h>

#include <cstdint>

class CVelHelpLauncher {
 public:
  CVelHelpLauncher() = default;
  CVelHelpLauncher(const CVelHelpLauncher&) = delete;
  CVelHelpLauncher& operator=(const CVelHelpLauncher&) = delete;
  virtual ~CVelHelpLauncher() = default;

  // The localized string module "cvRes.loc" of "%MUIDIR%", loaded as data on first need.
  [[nodiscard]] virtual bool LoadResourceModule();
  // The suite's message box with the branding icon: S_OK when it was closed with OK, else E_FAIL.
  [[nodiscard]] virtual HRESULT ShowMessage(const wchar_t* text, const wchar_t* caption, uint32_t flags, HWND owner);

  // Always S_OK: every outcome is traced, and the failures the user must know of are shown.
  HRESULT Launch();

  // Whether help is online, from the job manager; false when the option cannot be read.
  [[nodiscard]] bool ReadHelpOption(bool* online);
  [[nodiscard]] HRESULT OpenLocalHelp();
  // The localized "Help.pdf" of "%BRANDINGDIR%" as a string object (empty when there is none).
  [[nodiscard]] HRESULT GetHelpFilePath(qx::IStringObject** out);
  [[nodiscard]] HRESULT ShowOnlineHelpError();
  [[nodiscard]] HRESULT ShowLocalHelpError();

 private:
  friend struct TestVelHelpLauncherAccess;
  using ShellExecuteFn = BOOL (*)(SHELLEXECUTEINFOW* info);
  using OpenFolderFn = HRESULT (*)(PCIDLIST_ABSOLUTE folder, UINT count, PCUITEMID_CHILD_ARRAY items, DWORD flags);
  // The shell's calls; tests put their own in.
  static ShellExecuteFn s_shellExecute;
  static OpenFolderFn s_openFolderAndSelect;

  HRESULT ShowError(uint32_t messageId, bool online);

  qx::CLoadedModule m_resources;
};
