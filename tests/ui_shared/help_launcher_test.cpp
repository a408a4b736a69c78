// The help of an F1 press: online help or the local "Help.pdf" as the job manager's option says, the shell's
// answers for the local file, the error boxes and their strings, and the frame window's help command.
#include <Ostra/UI/HtmlFrameWindow.h>
#include <Ostra/UI/WindowWrapperImpl.h>
#include <VelHelpLauncher.h>

#include "HostingTest.h"

#include <string>
#include <vector>

struct TestVelHelpLauncherAccess {
  using ExecuteFn = CVelHelpLauncher::ShellExecuteFn;
  using OpenFn = CVelHelpLauncher::OpenFolderFn;
  static void Use(ExecuteFn execute, OpenFn open) {
    CVelHelpLauncher::s_shellExecute = execute;
    CVelHelpLauncher::s_openFolderAndSelect = open;
  }
  static ExecuteFn Execute() { return CVelHelpLauncher::s_shellExecute; }
  static OpenFn Open() { return CVelHelpLauncher::s_openFolderAndSelect; }
};

namespace {

using hosting_test::Boxes;
using hosting_test::HostingTest;
using ostra::test::TempTree;
using ostra::test::WriteText;
using suite::Ref;

// What the shell was asked, and what it answers.
struct Shell {
  DWORD executeError = 0;  // 0: the file opens
  HRESULT openFolder = S_OK;
  std::vector<std::wstring> executed;  // "verb file show mask owner-is-desktop"
  std::vector<std::wstring> selected;
};
// The hooks are plain function pointers without a context argument, so the fakes reach the running
// fixture's Shell through this. It is set before they are installed and cleared after they are
// removed.
Shell* g_shell = nullptr;

// Records the request before answering, so failed attempts are counted too. The error travels
// through SetLastError, as with ShellExecuteExW. Verb and file must not be null, since both are
// built into a string.
BOOL FakeExecute(SHELLEXECUTEINFOW* info) {
  g_shell->executed.push_back(std::wstring(info->lpVerb) + L" " + info->lpFile + L" " + std::to_wstring(info->nShow) +
                              L" " + std::to_wstring(info->fMask) +
                              (info->hwnd == GetDesktopWindow() ? L" desktop" : L" other"));
  if (!g_shell->executeError) return TRUE;
  SetLastError(g_shell->executeError);
  return FALSE;
}

// Turns the item list back into a path, so a test can compare it with the file name. The number
// after it is the count of child items passed.
HRESULT FakeOpenFolder(PCIDLIST_ABSOLUTE folder, UINT count, PCUITEMID_CHILD_ARRAY, DWORD) {
  wchar_t path[MAX_PATH] = {};
  SHGetPathFromIDListW(folder, path);
  g_shell->selected.push_back(std::wstring(path) + L" " + std::to_wstring(count));
  return g_shell->openFolder;
}

class HelpLauncherTest : public HostingTest {
 protected:
  HelpLauncherTest() {
    g_shell = &shell;
    saved = {TestVelHelpLauncherAccess::Execute(), TestVelHelpLauncherAccess::Open()};
    TestVelHelpLauncherAccess::Use(&FakeExecute, &FakeOpenFolder);
    EXPECT_TRUE(qxTestSetPathMacro(L"BRANDINGDIR", branding.c_str()));
    helpFile = branding + L"\\Help.pdf";
    WriteText(helpFile, "%PDF-1.4\n");
  }
  // The forced macro failure is switched off here because the base fixture does not clear it, and
  // it would reach later tests.
  ~HelpLauncherTest() override {
    TestVelHelpLauncherAccess::Use(saved.first, saved.second);
    qxTestSetPathMacro(L"BRANDINGDIR", nullptr);
    qxTestFailPathMacro(L"BRANDINGDIR", FALSE);
    g_shell = nullptr;
  }
  static HRESULT Launch() {
    CVelHelpLauncher launcher;
    return launcher.Launch();
  }
  // The one error box shown, by its message string.
  static std::wstring BoxShown() {
    // Any count other than one comes back as text such as "boxes: 2", so the caller's comparison
    // fails and shows the count.
    std::vector<qxMsgBoxLogRecord> boxes = Boxes();
    if (boxes.size() != 1) return L"boxes: " + std::to_wstring(boxes.size());
    EXPECT_STREQ(boxes[0].caption, L"cvRes 8200");
    return boxes[0].text;
  }

  Shell shell;
  std::pair<TestVelHelpLauncherAccess::ExecuteFn, TestVelHelpLauncherAccess::OpenFn> saved;
  // Must stay declared before branding, whose initialiser calls Make on it; members are built in
  // declaration order.
  TempTree tree{L"help"};
  std::wstring branding = tree.Make(L"branding");
  std::wstring helpFile;
};

TEST_F(HelpLauncherTest, OnlineHelpUnlessTheOptionSaysLocal) {
  // The last row sets the option to local and also makes creating the job manager fail, so online
  // is the expected fallback when the option cannot be read.
  struct Case {
    const char* what;
    int option;  // -1: absent
    bool managerFails;
    bool online;
  } const cases[] = {
      {"no option", -1, false, true},
      {"online", 1, false, true},
      {"local", 0, false, false},
      {"no job manager", 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The shown count and the shell's record add up across launches, so each row starts them
    // afresh.
    qxHelpTestReset();
    qxJobMgrTestReset();
    shell.executed.clear();
    if (c.option >= 0) qxJobMgrTestSetBoolOption(QX_JOBMGR_OPTION_ONLINE_HELP, c.option != 0);
    if (c.managerFails) qxJobMgrTestSetFailure(QX_JOBMGR_OP_CREATE, VELRESULT_NOTFOUND);
    EXPECT_EQ(Launch(), S_OK);
    EXPECT_EQ(qxHelpTestShownCount(), c.online ? 1u : 0u);
    ASSERT_EQ(shell.executed.size(), c.online ? 0u : 1u);
    if (!c.online) {
      EXPECT_EQ(shell.executed[0], L"open " + helpFile + L" 1 1024 desktop");
    }
    EXPECT_TRUE(Boxes().empty());
  }
}

// A missing component and a failing show call both leave Launch at S_OK, but only the second
// brings up a box. The queued IDCANCEL shows that the way the box is closed does not change that
// result.
TEST_F(HelpLauncherTest, OnlineFailuresShowTheirBoxOnlyWhenHelpItselfFailed) {
  qxTestBrokerSetMapping(&CLSID_OnlineHelp, nullptr);
  EXPECT_EQ(Launch(), S_OK);
  EXPECT_TRUE(Boxes().empty()) << "no component: traced only";
  qxTestBrokerSetMapping(&CLSID_OnlineHelp, (ostra::test::BinFolder() + L"\\qxHelp.dll").c_str());
  qxHelpTestSetFailure(QX_HELP_OP_SHOW, static_cast<uint32_t>(E_ACCESSDENIED));
  qxMsgBoxTestQueueAnswer(IDCANCEL);
  EXPECT_EQ(Launch(), S_OK);
  EXPECT_EQ(BoxShown(), L"cvRes 8203");
  EXPECT_EQ(Boxes()[0].owner, 0u);
}

TEST_F(HelpLauncherTest, LocalHelpOpensTheFileOrShowsItInExplorerOrExplains) {
  qxJobMgrTestSetBoolOption(QX_JOBMGR_OPTION_ONLINE_HELP, FALSE);
  // Only ERROR_NO_ASSOCIATION leads on to Explorer, and the box follows only if that fails as
  // well. Any other shell error goes straight to the box, and a missing file does so without
  // asking the shell at all.
  struct Case {
    const char* what;
    bool file;
    DWORD executeError;
    HRESULT openFolder;
    size_t selected;
    bool box;
  } const cases[] = {
      {"opened", true, 0, S_OK, 0, false},
      {"no program: Explorer", true, ERROR_NO_ASSOCIATION, S_OK, 1, false},
      {"no program, Explorer fails", true, ERROR_NO_ASSOCIATION, E_ACCESSDENIED, 1, true},
      {"another shell error", true, ERROR_ACCESS_DENIED, S_OK, 0, true},
      {"no file", false, 0, S_OK, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qxMsgBoxTestReset();
    // Assigned in place, so g_shell keeps pointing at the same object.
    shell = Shell{};
    shell.executeError = c.executeError;
    shell.openFolder = c.openFolder;
    // Each row creates or deletes the file itself, so the rows do not depend on their order.
    if (c.file)
      WriteText(helpFile, "%PDF-1.4\n");
    else
      DeleteFileW(helpFile.c_str());
    EXPECT_EQ(Launch(), S_OK);
    EXPECT_EQ(shell.executed.size(), c.file ? 1u : 0u);
    ASSERT_EQ(shell.selected.size(), c.selected);
    if (c.selected) {
      // The count is 0 because the file's own item list is passed as the folder argument, with no
      // children.
      EXPECT_EQ(shell.selected[0], helpFile + L" 0");
    }
    if (c.box)
      EXPECT_EQ(BoxShown(), L"cvRes 8201");
    else
      EXPECT_TRUE(Boxes().empty());
  }
}

TEST_F(HelpLauncherTest, AnUnexpandableBrandingFolderFailsTheLocalPathWithItsBox) {
  qxJobMgrTestSetBoolOption(QX_JOBMGR_OPTION_ONLINE_HELP, FALSE);
  ASSERT_TRUE(qxTestFailPathMacro(L"BRANDINGDIR", TRUE));
  CVelHelpLauncher launcher;
  // The direct call reports E_FAIL and shows nothing; Launch turns the same failure into a box and
  // S_OK. BoxShown accepts exactly one box, so it would notice one from the first call.
  EXPECT_EQ(launcher.OpenLocalHelp(), E_FAIL);
  EXPECT_EQ(launcher.Launch(), S_OK);
  EXPECT_EQ(BoxShown(), L"cvRes 8201");
  EXPECT_TRUE(shell.executed.empty());
}

TEST_F(HelpLauncherTest, WithoutTheStringModuleNoBoxIsShown) {
  // The folder holds no string module, so the failing show call set up below has no text to
  // display and must end without a box.
  TempTree empty{L"help_mui"};
  ASSERT_TRUE(qxTestSetPathMacro(L"MUIDIR", empty.Make(L"mui").c_str()));
  qxHelpTestSetFailure(QX_HELP_OP_SHOW, static_cast<uint32_t>(E_FAIL));
  CVelHelpLauncher launcher;
  EXPECT_FALSE(launcher.LoadResourceModule());
  EXPECT_EQ(launcher.ShowOnlineHelpError(), E_FAIL);
  EXPECT_EQ(launcher.Launch(), S_OK);
  EXPECT_TRUE(Boxes().empty());
}

// The local box passes its answer on, S_OK for IDOK and E_FAIL for IDCANCEL, whereas the online
// one ignores it.
TEST_F(HelpLauncherTest, TheLocalBoxAnswersHowItWasClosed) {
  CVelHelpLauncher launcher;
  qxMsgBoxTestQueueAnswer(IDOK);
  EXPECT_EQ(launcher.ShowLocalHelpError(), S_OK);
  qxMsgBoxTestQueueAnswer(IDCANCEL);
  EXPECT_EQ(launcher.ShowLocalHelpError(), E_FAIL);
  qxMsgBoxTestQueueAnswer(IDCANCEL);
  EXPECT_EQ(launcher.ShowOnlineHelpError(), S_OK) << "online: whatever the box answered";
}

// F1 in an overlapped HTML window opens help; other commands go to the system.
TEST_F(HelpLauncherTest, TheFrameWindowsHelpCommandLaunchesHelp) {
  Ref<IWindowWrapper> wrapper;
  ASSERT_EQ(CreateWindowWrapper(kWindowKindOverlapped, wrapper.Out()), VELRESULT_OK);
  MINMAXINFO none = {};
  ASSERT_EQ(wrapper->Create(nullptr, nullptr, L"", false, none), S_OK);
  HWND window = nullptr;
  ASSERT_EQ(wrapper->GetHwnd(&window), S_OK);
  // SendMessageW returns only after the window has handled the command, so the count can be read
  // at once. The next id, kHelpCommand + 1, must leave it at 1.
  EXPECT_EQ(SendMessageW(window, WM_COMMAND, MAKEWPARAM(kHelpCommand, 1), 0), 0);
  EXPECT_EQ(qxHelpTestShownCount(), 1u);
  EXPECT_EQ(SendMessageW(window, WM_COMMAND, MAKEWPARAM(kHelpCommand + 1, 1), 0), 0);
  EXPECT_EQ(qxHelpTestShownCount(), 1u);
  // Needed before the test ends, since the base TearDown expects no window or wrapper to be left.
  EXPECT_EQ(wrapper->Destroy(), S_OK);
}

}  // namespace
