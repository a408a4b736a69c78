// Resource modules located through laid-out install folders. This test executable stands in for the module: its
// own image is the module instance, it keeps the list of loaded paths, and it carries none of the strings the
// resource modules hold.
#include <ComponentObject.h>
#include <Ostra/VelResourceModule.h>
#include <atl/atlbase.h>
#include <qxLib/qxLib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <new>
#include <string>
#include <vector>

#include <AllocationFaults.h>
#include <RuntimeOverflows.h>
#include <TestFiles.h>

// The module these sources are linked into keeps the paths of its resource modules; here that is the executable.
namespace {
// Lays out install folders in a temporary tree, loads resource modules from them and checks what
// became reachable. The fixture builds the folders and points the path macros at them; a test then
// changes the layout, calls the loaders and compares two records that must stay in step: ATL's
// list of resource instances and the list of loaded paths kept here. Both are shared by the whole
// process, so the fixture releases modules before and after each test.
std::deque<std::wstring> g_loadedResourcePaths;
}  // namespace
// Handed out by reference, so whoever registers a module and LoadedPaths below work on the same
// list.
std::deque<std::wstring>& LoadedResourcePaths() { return g_loadedResourcePaths; }

namespace {

using ostra::test::BinFolder;
using ostra::test::CopyFixture;
using ostra::test::TempTree;
using ostra::test::UniqueModule;
using ostra::test::WriteText;

// The install folder holds stdres.dat and LANGVER.MAP, and its subfolder, named by the decimal
// language id, holds the modules. With language 1033, for example, lang is install\1033.
class ResourceModules : public ::testing::Test {
 protected:
  void SetUp() override {
    FreeResourceModules();
    install = tree.Make(L"install");
    // The language is asked for rather than fixed, so the layout fits whatever machine runs the
    // tests. A fatal failure here keeps the test body from running with an unusable lang.
    ASSERT_TRUE(qx::GetUiLanguage(install.c_str(), &language));
    lang = install + L"\\" + std::to_wstring(language);
    CreateDirectoryW(lang.c_str(), nullptr);
    // CreateDirectoryW makes only the last folder of a path, so lang has to exist before IMAGES.
    CreateDirectoryW((lang + L"\\IMAGES").c_str(), nullptr);
    for (const wchar_t* token : {L"INSTALLDIR", L"INSTALLDIR64", L"MUIDIR"}) qxTestSetPathMacro(token, install.c_str());
  }
  void TearDown() override {
    // Windows does not delete the file of a loaded module, so modules are released before anything
    // removes their folders.
    FreeResourceModules();
    for (const wchar_t* token : {L"INSTALLDIR", L"INSTALLDIR64", L"MUIDIR"}) qxTestSetPathMacro(token, nullptr);
  }

  // The whole installation: stdres.dat, LANGVER.MAP and the four modules in their language folder.
  void LayOutAll() {
    // These paths name the install folder itself, while the copies below go into the language
    // folder. A module that loads therefore shows that the lookup was redirected to the localized
    // copy.
    WriteText(install + L"\\stdres.dat",
              "[MODULES]\r\nbranding.loc=%INSTALLDIR%\\branding.loc\r\nstandard.loc=%INSTALLDIR%\\standard.loc\r\n"
              "standard.dll=%INSTALLDIR%\\standard.dll\r\n");
    WriteText(install + L"\\LANGVER.MAP", "[language]\r\nIMAGES=" + std::to_string(language) + "\r\n");
    // This module has no line in stdres.dat; it is found by its own name, which is why it still
    // loads when that file is missing.
    CopyFixture(L"OstraTray.LOC", lang);
    CopyFixture(L"branding.loc", lang);
    CopyFixture(L"standard.loc", lang);
    CopyFixture(L"standard.dll", lang + L"\\IMAGES");
  }

  // The order matters: it fixes each module's index in ATL's list and makes standard.dll the
  // current instance. The returned records are dropped, so a module that fails to load shows only
  // in the lists and lookups.
  void LoadAll() {
    LoadOwnLocModule(L"OstraTray");
    LoadNamedResourceModule(L"branding.loc");
    LoadNamedResourceModule(L"standard.loc");
    LoadStandardImageModule();
  }

  static std::wstring String(UINT id) {
    wchar_t text[128];
    int n = ATL::AtlLoadString(id, text, 128);
    // A lookup that finds nothing returns 0 and yields an empty string, which the tests read as
    // "no loaded module has this id".
    return std::wstring(text, n > 0 ? n : 0);
  }
  static std::vector<std::wstring> LoadedPaths() {
    // The copy is taken under the lock that guards ATL's own instance list, and the result is
    // built before the lock is released.
    ATL::CComCritSecLock lock(ATL::_AtlBaseModule.m_csResource);
    return {LoadedResourcePaths().begin(), LoadedResourcePaths().end()};
  }

  TempTree tree{L"res"};
  std::wstring install, lang;
  LANGID language = 0;
};

TEST_F(ResourceModules, FourModulesLoadInOrderAndLookupsSearchThemFirst) {
  LayOutAll();
  LoadAll();
  std::vector<std::wstring> expected = {lang + L"\\OstraTray.LOC", lang + L"\\branding.loc", lang + L"\\standard.loc",
                                        lang + L"\\IMAGES\\standard.dll"};
  EXPECT_EQ(LoadedPaths(), expected);
  EXPECT_EQ(ATL::_AtlBaseModule.GetResourceInstanceCount(), 4);
  EXPECT_EQ(ATL::_AtlBaseModule.GetResourceInstance(), ATL::_AtlBaseModule.GetHInstanceAt(3))
      << "the last module loaded is the current resource instance";
  EXPECT_EQ(String(1000), L"OstraTray.LOC");
  EXPECT_EQ(String(1001), L"branding.loc");
  EXPECT_EQ(String(1002), L"standard.loc");
  EXPECT_EQ(String(1003), L"standard.dll");
  EXPECT_EQ(String(9000), L"OstraTray.LOC") << "the first module of the list answers first";

  FreeResourceModules();
  EXPECT_EQ(ATL::_AtlBaseModule.GetResourceInstanceCount(), 0);
  EXPECT_TRUE(LoadedPaths().empty());
  // The current instance has to fall back to the module itself, as the handle it held belongs to a
  // module that was just freed.
  EXPECT_EQ(ATL::_AtlBaseModule.GetResourceInstance(), ostra::ModuleInstance());
  EXPECT_EQ(String(1002), L"") << "the module itself carries none of the strings";
}

TEST_F(ResourceModules, MissingPiecesLeaveTheOthersLoaded) {
  // In each case found and missing together cover the ids 1000 to 1003, one per module, so the
  // size of found is also the number of paths that must be listed.
  struct Case {
    const char* what;
    void (*breakIt)(const std::wstring& install, const std::wstring& lang);
    std::vector<UINT> found;
    std::vector<UINT> missing;
  } cases[] = {
      {"no LANGVER.MAP", [](const std::wstring& i, const std::wstring&) { DeleteFileW((i + L"\\LANGVER.MAP").c_str()); },
       {1000, 1001, 1002}, {1003}},
      {"branding.loc fails to load",
       [](const std::wstring&, const std::wstring& l) { DeleteFileW((l + L"\\branding.loc").c_str()); },
       {1000, 1002, 1003}, {1001}},
      {"stdres.dat has no standard.loc",
       [](const std::wstring& i, const std::wstring&) {
         // The file standard.loc stays in the language folder; only its entry goes, so being on
         // disk is not enough to be loaded.
         WriteText(i + L"\\stdres.dat",
                   "[MODULES]\r\nbranding.loc=%INSTALLDIR%\\branding.loc\r\nstandard.dll=%INSTALLDIR%\\standard.dll\r\n");
       },
       {1000, 1001, 1003}, {1002}},
      {"no stdres.dat at all", [](const std::wstring& i, const std::wstring&) { DeleteFileW((i + L"\\stdres.dat").c_str()); },
       {1000}, {1001, 1002, 1003}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Modules of the previous case are released first, because their files could not be replaced
    // while loaded. Laying everything out again then restores what that case removed.
    FreeResourceModules();
    LayOutAll();
    c.breakIt(install, lang);
    LoadAll();
    for (UINT id : c.found) EXPECT_FALSE(String(id).empty()) << id;
    for (UINT id : c.missing) EXPECT_TRUE(String(id).empty()) << id;
    EXPECT_EQ(LoadedPaths().size(), c.found.size());
  }
}

TEST_F(ResourceModules, BrandingMissingStillMakesStandardLocTheCurrentInstance) {
  LayOutAll();
  DeleteFileW((lang + L"\\branding.loc").c_str());
  LoadOwnLocModule(L"OstraTray");
  LoadNamedResourceModule(L"branding.loc");
  ResourceModuleRecord standard = LoadNamedResourceModule(L"standard.loc");
  ASSERT_NE(standard.module, nullptr);
  EXPECT_EQ(ATL::_AtlBaseModule.GetResourceInstance(), standard.module);
}

TEST_F(ResourceModules, LocInCapitalsIsLookedUpInTheLanguageFolder) {
  LayOutAll();
  CopyFixture(L"other.loc", install);  // an unlocalized copy beside stdres.dat
  CopyFixture(L"other.loc", lang);
  WriteText(install + L"\\stdres.dat", "[MODULES]\r\nother=%INSTALLDIR%\\OTHER.LOC\r\n");
  // The caller owns the module found here, so it goes straight into a UniqueModule.
  ResourceModuleRecord r = FindModuleByToken(L"other");
  UniqueModule found(r.module);
  ASSERT_NE(r.module, nullptr);
  EXPECT_EQ(_wcsicmp(r.path.c_str(), (lang + L"\\other.loc").c_str()), 0) << r.path;
  // The module must be unloaded before its file is deleted; otherwise the delete fails and the
  // second lookup finds the localized copy again.
  found.reset();

  // Without a localized copy the path from stdres.dat is loaded as it stands.
  DeleteFileW((lang + L"\\other.loc").c_str());
  r = FindModuleByToken(L"other");
  found.reset(r.module);
  ASSERT_NE(r.module, nullptr);
  EXPECT_EQ(r.path, install + L"\\OTHER.LOC");
}

// Whichever allocation of a load fails, a module that lookups reach is one whose path the verifier will check.
TEST_F(ResourceModules, MemoryRunningOutMidRegistrationLeavesNoUnverifiedModule) {
  LayOutAll();
  bool completed = false;
  // Each pass moves the failure one allocation further, until a pass finishes without meeting it.
  // The limit of 500 keeps the loop finite, and the check after it fails if no pass got through.
  for (unsigned failing = 0; failing < 500 && !completed; ++failing) {
    SCOPED_TRACE(failing);
    FreeResourceModules();
    ResourceModuleRecord record;
    ostra::test::FailAllocationAfter(failing);
    try {
      record = LoadNamedResourceModule(L"branding.loc");
    } catch (const std::bad_alloc&) {
      // Locating the module may run out of memory too; then nothing was loaded.
    }
    // Failing is switched off before the checks, which allocate memory themselves. The result
    // tells whether an allocation was made to fail in this pass.
    completed = !ostra::test::StopFailingAllocations();
    int listed = ATL::_AtlBaseModule.GetResourceInstanceCount();
    EXPECT_EQ(static_cast<size_t>(listed), LoadedPaths().size()) << "every module in the list has its path recorded";
    HINSTANCE current = ATL::_AtlBaseModule.GetResourceInstance();
    EXPECT_TRUE(current == ostra::ModuleInstance() || (listed > 0 && current == ATL::_AtlBaseModule.GetHInstanceAt(listed - 1)))
        << "the current resource instance is the module itself or a listed module";
    // Each pass starts with empty lists and loads one module, so the count can only be 0 or 1.
    EXPECT_EQ(record.module != nullptr, listed == 1) << "a module answered as loaded is registered";
    if (completed) {
      EXPECT_EQ(String(1001), L"branding.loc");
    }
  }
  EXPECT_TRUE(completed);
}

TEST_F(ResourceModules, PathsTooLongForTheirBuffersLoadNothing) {
  WriteText(install + L"\\stdres.dat", "[MODULES]\r\nstandard.dll=%INSTALLDIR%\\standard.dll\r\n");
  ostra::test::ClearRuntimeOverflows();
  // stdres.dat is found under %INSTALLDIR64%; the folder of the "standard.dll" it names is too long for a path.
  qxTestSetPathMacro(L"INSTALLDIR", (L"C:\\" + std::wstring(270, L'd')).c_str());
  ResourceModuleRecord image = FindStandardImageModule();
  EXPECT_EQ(image.module, nullptr);
  EXPECT_TRUE(image.path.empty());
  // The folder alone has 3 + 250 = 253 characters and fits into MAX_PATH (260); a backslash and
  // the 12 characters of the file name bring it to 266.
  qxTestSetRuntimeFolder((L"C:\\" + std::wstring(250, L'q')).c_str());
  EXPECT_EQ(CreateResourceTrustVerifier(), VELRESULT_UNTRUSTED) << "qxVrTrst.dll does not fit after the folder";
  // TearDown does not reset the runtime folder, so it is put back here.
  qxTestSetRuntimeFolder(nullptr);
  EXPECT_EQ(ostra::test::RuntimeOverflowCount(), 0u) << "the length is checked before anything is copied";
}

TEST_F(ResourceModules, OwnLocOutsideTheMuiFolderIsTakenFromBesideTheModule) {
  std::wstring beside = BinFolder() + L"\\ui_shared_tests_beside.LOC";
  ASSERT_TRUE(CopyFileW((BinFolder() + L"\\fixtures\\OstraTray.LOC").c_str(), beside.c_str(), FALSE));
  // The name is given with .dll but the file ends in .LOC, so the extension is replaced; LoadAll
  // passes a name without one.
  ResourceModuleRecord r = LoadOwnLocModule(L"ui_shared_tests_beside.dll");
  EXPECT_EQ(r.path, beside);
  ASSERT_NE(r.module, nullptr);
  EXPECT_EQ(String(1000), L"OstraTray.LOC");
  // This file lies in the executable's folder, outside the temporary tree, so the test unloads and
  // deletes it itself.
  FreeResourceModules();
  DeleteFileW(beside.c_str());

  ResourceModuleRecord none = LoadOwnLocModule(L"no_such_module");
  EXPECT_EQ(none.module, nullptr);
  EXPECT_TRUE(LoadedPaths().empty()) << "a module that did not load is not registered";
}

}  // namespace
