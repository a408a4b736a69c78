// The HTML framework's loader: the library's path from "%INSTALLDIR64%", the objects it creates through the
// library instance, what the caller held, and the paths that do not fit.
#include <ModuleLoader.h>
#include <VelHTMLLoader.h>

#include "HostingTest.h"

#include <string>

namespace {

using hosting_test::HostingTest;
using ostra::test::BinFolder;
using ostra::test::LibraryObjectCount;

class VelHtmlLoaderTest : public HostingTest {};

TEST_F(VelHtmlLoaderTest, ThePathIsTheInstallFolderWithTheLibraryAndMustFit) {
  wchar_t path[260] = {};
  DWORD size = 260;
  ASSERT_TRUE(GetVelHTMLPath(path, &size));
  EXPECT_EQ(std::wstring(path), BinFolder() + L"\\VELHTML.DLL");
  // The path needs the folder's length plus 1 for the separator, 11 for the name and 1 for the
  // terminating null. Five units beyond the folder are eight too few.
  DWORD tooSmall = static_cast<DWORD>(BinFolder().size() + 5);
  EXPECT_FALSE(GetVelHTMLPath(path, &tooSmall));
  ASSERT_TRUE(qxTestFailPathMacro(L"INSTALLDIR64", TRUE));
  // The size is passed by pointer, so it is given its full value again; the failure below then
  // comes from the macro and not from a small buffer.
  size = 260;
  EXPECT_FALSE(GetVelHTMLPath(path, &size));
  qxTestFailPathMacro(L"INSTALLDIR64", FALSE);
}

// The folder, a separator and the 11 units of the file name must fit in 260.
TEST_F(VelHtmlLoaderTest, AnInstallFolderTooLongForTheLibraryCreatesNothing) {
  struct Case {
    size_t folderChars;
    // A folder of 248 units gives 248 + 1 + 11 = 260, which leaves no unit for the terminating
    // null. At 270 the folder alone is already too long.
    VELRESULT code;
  } const cases[] = {{260 - 1 - 11, VELRESULT_NOTFOUND}, {248, VELRESULT_NOTFOUND}, {270, VELRESULT_NOTFOUND}};
  for (const Case& c : cases) {
    std::wstring folder = L"C:\\" + std::wstring(c.folderChars - 3, L'x');
    ASSERT_TRUE(qxTestSetPathMacro(L"INSTALLDIR64", folder.c_str()));
    suite::Ref<IHtmlFramework> root;
    EXPECT_EQ(LoadVelHTML(GetQxLibInstance(), root.Out()), c.code) << c.folderChars;
    EXPECT_FALSE(root);
  }
  // Restored before the test ends, because the macro is shared state that later tests resolve too.
  ASSERT_TRUE(qxTestSetPathMacro(L"INSTALLDIR64", BinFolder().c_str()));
  EXPECT_EQ(LibraryObjectCount(L"VELHTML.DLL"), 0u);
}

TEST_F(VelHtmlLoaderTest, EachLoaderCreatesItsObjectAndReleasesWhatOutHeld) {
  suite::Ref<IHtmlFramework> root;
  ASSERT_EQ(LoadVelHTML(GetQxLibInstance(), root.Out()), VELRESULT_OK);
  ASSERT_TRUE(root);
  EXPECT_EQ(LibraryObjectCount(L"VELHTML.DLL"), 1u);
  IHtmlFramework* held = root.Get();
  // Detach gives up the reference without releasing it, so out now owns the first object and the
  // next load has something to release. The out pointer must hold null or an owned reference on
  // entry, never an uninitialized value.
  IHtmlFramework* out = root.Detach();
  ASSERT_EQ(LoadVelHTML(GetQxLibInstance(), &out), VELRESULT_OK);
  EXPECT_NE(out, nullptr);
  EXPECT_EQ(LibraryObjectCount(L"VELHTML.DLL"), 1u) << "the old root was released";
  static_cast<void>(held);
  // A failed load releases what out held all the same.
  VelHtmlTestSetFailure(VELHTML_OP_CREATE_FRAMEWORK, VELRESULT_NOTFOUND);
  EXPECT_EQ(LoadVelHTML(GetQxLibInstance(), &out), VELRESULT_NOTFOUND);
  // The pointer is cleared as well as released, so the caller is not left with a pointer to the
  // object that has gone.
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(LibraryObjectCount(L"VELHTML.DLL"), 0u);
  // Code 0 lifts the failure, which would otherwise stay in force for later loads.
  VelHtmlTestSetFailure(VELHTML_OP_CREATE_FRAMEWORK, 0);
  suite::Ref<IHtmlApplication> application;
  EXPECT_EQ(LoadVelHTMLApplication(GetQxLibInstance(), application.Out()), VELRESULT_OK);
  EXPECT_TRUE(application);
  suite::Ref<IHtmlView> view;
  EXPECT_EQ(LoadVelHTMLView(GetQxLibInstance(), view.Out()), VELRESULT_OK);
  EXPECT_TRUE(view);
  suite::Ref<IHtmlView> none;
  EXPECT_EQ(LoadVelHTMLView(nullptr, none.Out()), VELRESULT_INVALIDARG);
  EXPECT_EQ(LoadVelHTMLView(GetQxLibInstance(), nullptr), VELRESULT_INVALIDARG);
}

// The same pointer and a count of one show that the second call created nothing, not even an
// object that it dropped again.
TEST_F(VelHtmlLoaderTest, LoadOnceKeepsAHeldRoot) {
  CVelPtr<IHtmlFramework> root;
  ASSERT_EQ(LoadVelHTMLOnce(GetQxLibInstance(), root), VELRESULT_OK);
  IHtmlFramework* first = root.Get();
  ASSERT_EQ(LoadVelHTMLOnce(GetQxLibInstance(), root), VELRESULT_OK);
  EXPECT_EQ(root.Get(), first);
  EXPECT_EQ(LibraryObjectCount(L"VELHTML.DLL"), 1u);
}

}  // namespace
