// OstraTray.dll through its two exports, loaded afresh for every case, with the stand-in trust verifier and
// common-client library underneath.
#include <Ostra/ContextualFeedback.h>
#include <Ostra/UI/IUiComponent.h>
#include <Ostra/UI/IWindowContainer.h>
#include <TestHost.h>
#include <Summalo.h>
#include <qxLib/qxAppPlugin.h>
#include <qxLib/qxLib.h>
#include <qxVrTrst/qxVrTrst.h>
#include <suite/Ref.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <TestFiles.h>
#include <TestIds.h>

namespace {

using ostra::test::BinFolder;
using ostra::test::CopyFixture;
using ostra::test::TempTree;
using ostra::test::TestHost;
using ostra::test::kUnknownId;
using ostra::test::WriteText;

// Recorded and expected paths both pass through this, so a difference in letter case does not fail
// a comparison.
std::wstring Lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(towlower(c));
  return s;
}

// Each test gets a fresh load of the module, an empty install folder in a temporary tree and a
// reset verifier. TearDown demands an object count of zero, so a test must release whatever it
// obtained before its body ends. State the module keeps for the process, such as the resource
// check done once, starts over with the next load.
class ModuleExports : public ::testing::Test {
 protected:
  void SetUp() override {
    qxVrTrstTestReset();
    // Set before the module is loaded, so its path lookups end in the temporary tree and find
    // nothing there until a test lays files out.
    for (const wchar_t* token : {L"INSTALLDIR", L"INSTALLDIR64", L"MUIDIR"}) qxTestSetPathMacro(token, install.c_str());
    ASSERT_TRUE(module.Load((BinFolder() + L"\\OstraTray.dll").c_str())) << GetLastError();
    // The step through void* avoids the compiler's warning about a cast between unlike function
    // pointer types.
    getFactory = reinterpret_cast<VelGetFactoryFn>(reinterpret_cast<void*>(module.GetProc("GetFactory")));
    getObjectCount = reinterpret_cast<VelGetObjectCountFn>(reinterpret_cast<void*>(module.GetProc("GetObjectCount")));
    ASSERT_TRUE(getFactory && getObjectCount);
    EXPECT_EQ(getObjectCount(), 0u);
  }
  void TearDown() override {
    // Empty when the load in SetUp failed; there is then no count to ask for and nothing to
    // unload.
    if (module.Get()) {
      EXPECT_EQ(getObjectCount(), 0u) << "every object released";
      // Unloading must really remove the module. A reference left over would carry its state into
      // the next test, whose SetUp would get the same image back.
      module.Unload();
      EXPECT_EQ(GetModuleHandleW(L"OstraTray.dll"), nullptr) << "the module unloads";
    }
    for (const wchar_t* token : {L"INSTALLDIR", L"INSTALLDIR64", L"MUIDIR"}) qxTestSetPathMacro(token, nullptr);
    qxVrTrstTestReset();
  }

  // The four resource modules and their files, in the language folder of the laid-out installation.
  std::vector<std::wstring> LayOutResources() {
    LANGID language = 0;
    // The language's decimal number names the folder: 1033 would give install\1033. Asking for it
    // the same way here keeps the layout right on a machine with another UI language.
    qx::GetUiLanguage(install.c_str(), &language);
    std::wstring lang = tree.Make(L"install\\" + std::to_wstring(language));
    tree.Make(L"install\\" + std::to_wstring(language) + L"\\IMAGES");
    WriteText(install + L"\\stdres.dat",
              "[MODULES]\r\nbranding.loc=%INSTALLDIR%\\branding.loc\r\nstandard.loc=%INSTALLDIR%\\standard.loc\r\n"
              "standard.dll=%INSTALLDIR%\\standard.dll\r\n");
    WriteText(install + L"\\LANGVER.MAP", "[language]\r\nIMAGES=" + std::to_string(language) + "\r\n");
    for (const wchar_t* f : {L"OstraTray.LOC", L"branding.loc", L"standard.loc"}) CopyFixture(f, lang);
    CopyFixture(L"standard.dll", lang + L"\\IMAGES");
    // The order is the one in which the module is expected to verify the files; the resource tests
    // compare against it and pick files by index.
    return {lang + L"\\OstraTray.LOC", lang + L"\\branding.loc", lang + L"\\standard.loc",
            lang + L"\\IMAGES\\standard.dll"};
  }

  // Paths the verifier object of this id was asked about, in order, lower case.
  static std::vector<std::wstring> Verified(const _VELGUID& objectId) {
    std::vector<std::wstring> paths;
    for (DWORD i = 0; i < qxVrTrstTestLogCount(); ++i) {
      qxVrTrstLogRecord r;
      if (qxVrTrstTestLogGet(i, &r) && IsSameVelGuid(r.objectId, objectId)) paths.push_back(Lower(r.path));
    }
    return paths;
  }
  // Image of the test process, which is the caller whose trust GetFactory checks.
  static std::wstring HostImage() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
  }

  // Gets a factory for the plug-in and checks the answer. The check is an EXPECT because an ASSERT
  // cannot be used in a function that returns a value. After an expected refusal the result is
  // empty.
  suite::Ref<IComponentFactory> Factory(VELRESULT expected = VELRESULT_OK) {
    suite::Ref<IComponentFactory> factory;
    EXPECT_EQ(getFactory(IID_IAppPlugin, factory.Out()), expected);
    return factory;
  }

  // Must stay ahead of install, whose initializer uses it. Members are destroyed in reverse order,
  // so the module object also goes before the tree it may have files open in.
  TempTree tree{L"exports"};
  std::wstring install = tree.Make(L"install");
  qx::CLoadedModule module;
  VelGetFactoryFn getFactory = nullptr;
  VelGetObjectCountFn getObjectCount = nullptr;
};

TEST_F(ModuleExports, UnknownIdOrNoOutPointerIsRefusedAndOutIsUntouched) {
  // A made-up address that is compared and not followed. The pointer stays raw because a Ref would
  // try to release it.
  auto* sentinel = reinterpret_cast<IComponentFactory*>(0x5A5A);
  IComponentFactory* out = sentinel;
  EXPECT_EQ(getFactory(kUnknownId, &out), VELRESULT_INVALIDARG);
  EXPECT_EQ(out, sentinel);
  EXPECT_EQ(getFactory(IID_IAppPlugin, nullptr), VELRESULT_INVALIDARG);
  EXPECT_EQ(getObjectCount(), 0u);
}

TEST_F(ModuleExports, EveryCallHandsOutADistinctCountedFactory) {
  suite::Ref<IComponentFactory> a = Factory();
  suite::Ref<IComponentFactory> b = Factory();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.Get(), b.Get());
  EXPECT_EQ(getObjectCount(), 2u);
  // The null id and both factory ids must lead to the same pointer. The reference gained in each
  // turn is released at its end, so the count is back to one for the check on the last release.
  for (const _VELGUID& iid : {VELGUID_NULL, IID_IComponentFactoryGeneric, IID_IComponentFactory}) {
    suite::Ref<IComponentFactory> same;
    ASSERT_EQ(a->QueryInterface(iid, same.Out()), VELRESULT_OK);
    EXPECT_EQ(same.Get(), a.Get());
  }
  suite::Ref<IAppPlugin> none;
  EXPECT_EQ(a->QueryInterface(IID_IAppPlugin, none.Out()), VELRESULT_NOINTERFACE);
  EXPECT_FALSE(none);
  // Detach gives up the pointer without releasing it, so the return value of the final Release can
  // be checked.
  EXPECT_EQ(a.Detach()->Release(), 0u) << "the last reference";
  EXPECT_EQ(getObjectCount(), 1u) << "lowered once per object";
}

TEST_F(ModuleExports, PluginObjectAnswersItsInterfaceAndTheNullId) {
  suite::Ref<IComponentFactory> factory = Factory();
  ASSERT_TRUE(factory);
  // Starts non-null so that the null afterwards proves a write. CreateInstance clears its out
  // pointer on refusal, whereas GetFactory leaves it alone.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->CreateInstance(kUnknownId, &out), VELRESULT_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(getObjectCount(), 1u) << "the refused object is gone";
  EXPECT_EQ(factory->CreateInstance(IID_IAppPlugin, nullptr), VELRESULT_INVALIDARG);
  suite::Ref<IAppPlugin> plugin;
  ASSERT_EQ(factory->CreateInstance(IID_IAppPlugin, plugin.Out()), VELRESULT_OK);
  {
    // The inner block releases this extra reference, without which the Release at the end would
    // not be the last one.
    suite::Ref<IAppPlugin> again;
    EXPECT_EQ(plugin->QueryInterface(VELGUID_NULL, again.Out()), VELRESULT_OK);
    EXPECT_EQ(again.Get(), plugin.Get());
  }
  suite::Ref<IComponentFactory> notAFactory;
  EXPECT_EQ(plugin->QueryInterface(IID_IComponentFactory, notAFactory.Out()), VELRESULT_NOINTERFACE);
  // The count covers the parts the plug-in creates along with itself, before Start is called: one
  // factory, one plug-in and five helpers. Adding or dropping such a part changes this number.
  EXPECT_EQ(getObjectCount(), 7u) << "the factory, the plug-in, the plug-in's two thread objects, the main-UI host "
                                     "window object, the tray window object and its icon keeper";
  EXPECT_EQ(plugin.Detach()->Release(), 0u) << "the last reference";
}

TEST_F(ModuleExports, LastReleaseTellsTheCallersHostAfterTheObjectIsGone) {
  TestHost host;
  // A value the count would not reach here, so a callback that is not called shows up as 99
  // instead of passing as 0.
  uint32_t liveAtRelease = 99;
  host.OnReleaseModuleRef([&](HMODULE) { liveAtRelease = getObjectCount(); });
  suite::Ref<IAppPlugin> plugin;
  // The temporary factory is gone at the end of this statement. The plug-in and its parts are then
  // all that is counted, which is what lets the callback see 0.
  ASSERT_EQ(Factory()->CreateInstanceWithHost(IID_IAppPlugin, plugin.Out(), &host), VELRESULT_OK);
  // The host is told of a module release at the end although no matching add was made. The object
  // does hold one reference on the host itself until then.
  EXPECT_EQ(host.AddCount(module.Get()), 0u) << "a caller's host gets no module reference";
  EXPECT_EQ(host.RefCount(), 1u);
  plugin.Reset();
  EXPECT_EQ(host.ReleaseCount(module.Get()), 1u);
  EXPECT_EQ(liveAtRelease, 0u);
  EXPECT_EQ(host.RefCount(), 0u);
}

TEST_F(ModuleExports, CallerMustBeTrustedAndAVerifierMustExist) {
  IComponentFactory* out = reinterpret_cast<IComponentFactory*>(0x77);
  qxVrTrstTestSetPathVerdict(HostImage().c_str(), QX_TRUST_VERDICT_UNTRUSTED);
  EXPECT_EQ(getFactory(IID_IAppPlugin, &out), VELRESULT_ACCESSDENIED);
  EXPECT_EQ(out, reinterpret_cast<IComponentFactory*>(0x77));
  // The caller is checked once, and its image is the only path this verifier was asked about.
  EXPECT_EQ(Verified(CLSID_qxVerifyTrustObject), std::vector<std::wstring>{Lower(HostImage())});

  // No usable verifier refuses too: nothing can vouch for the caller.
  qxVrTrstTestReset();
  // The reset has removed the untrusted verdict, so the refusal that follows comes from the failed
  // initialization alone.
  qxVrTrstTestSetInitializeResult(&CLSID_qxVerifyTrustObject, 0);
  EXPECT_EQ(getFactory(IID_IAppPlugin, &out), VELRESULT_ACCESSDENIED);

  // Only an explicit untrusted verdict refuses the caller. The reset in each turn restores the
  // verifier that was disabled above and drops the previous verdict.
  for (uint32_t verdict : {QX_TRUST_VERDICT_UNSIGNED, QX_TRUST_VERDICT_UNKNOWN}) {
    qxVrTrstTestReset();
    qxVrTrstTestSetPathVerdict(HostImage().c_str(), verdict);
    EXPECT_TRUE(Factory()) << "verdict " << verdict << " is not a refusal";
  }
}

TEST_F(ModuleExports, ResourceModulesAreVerifiedInLoadOrderOnce) {
  std::vector<std::wstring> files = LayOutResources();
  std::vector<std::wstring> expected;
  for (const auto& f : files) expected.push_back(Lower(f));

  // The resource verifier is not ready: no factory, and the next call starts over.
  qxVrTrstTestSetInitializeResult(&CLSID_qxVerifyTrustMgd, 0);
  // The caller's own check passes here; the refusal comes from the second verifier, the one for
  // resource modules.
  Factory(VELRESULT_ACCESSDENIED);
  EXPECT_TRUE(Verified(CLSID_qxVerifyTrustMgd).empty());

  qxVrTrstTestSetInitializeResult(&CLSID_qxVerifyTrustMgd, 1);
  // Clears the first attempt's records, so the comparison below covers the second attempt alone.
  qxVrTrstTestLogClear();
  ASSERT_TRUE(Factory());
  EXPECT_EQ(Verified(CLSID_qxVerifyTrustMgd), expected) << "each module once, though loaded by two attempts";

  // With the log emptied again, a repeated check by the third call would be visible.
  qxVrTrstTestLogClear();
  ASSERT_TRUE(Factory());
  EXPECT_TRUE(Verified(CLSID_qxVerifyTrustMgd).empty()) << "verified once per process";
}

TEST_F(ModuleExports, UntrustedResourceModuleStopsTheCheckButNotTheFactory) {
  std::vector<std::wstring> files = LayOutResources();
  // The third of four files is rejected, so the log must end with it and the fourth is not asked
  // about. Unlike a verifier that is not ready, a rejected resource module does not cost the
  // caller the factory.
  qxVrTrstTestSetPathVerdict(files[2].c_str(), QX_TRUST_VERDICT_UNTRUSTED);
  ASSERT_TRUE(Factory());
  EXPECT_EQ(Verified(CLSID_qxVerifyTrustMgd),
            (std::vector<std::wstring>{Lower(files[0]), Lower(files[1]), Lower(files[2])}));
}

// Without the laid-out files no resource module is found, so there is nothing to verify and the
// factory is handed out all the same.
TEST_F(ModuleExports, MissingResourceModulesStillGiveAFactory) {
  ASSERT_TRUE(Factory()) << "nothing laid out at all";
  EXPECT_TRUE(Verified(CLSID_qxVerifyTrustMgd).empty());
}

// The container through the factory, on a thread of its own with an owner window there, as a host would open it.
TEST_F(ModuleExports, TheWindowContainerOpensARealWindowWithItsStylesAndSize) {
  // Replaces the temporary folders from SetUp, since this test needs the real page library and its
  // fixtures; TearDown clears the macros again.
  ASSERT_TRUE(qxTestSetPathMacro(L"INSTALLDIR64", BinFolder().c_str()));
  ASSERT_TRUE(qxTestSetPathMacro(L"MUIDIR", (BinFolder() + L"\\fixtures").c_str()));
  ASSERT_TRUE(qxTestBrokerSetMapping(&CLSID_VelHtmlSamplePage, (BinFolder() + L"\\VELHTML.DLL").c_str()));
  suite::Ref<IComponentFactory> factory;
  // The object is chosen by the id given to GetFactory, and CreateInstance then names just the
  // interface wanted on it.
  ASSERT_EQ(getFactory(CLSID_WindowContainer, factory.Out()), VELRESULT_OK);
  suite::Ref<IWindowNavigator> navigator;
  ASSERT_EQ(factory->CreateInstance(IID_IWindowNavigator, navigator.Out()), VELRESULT_OK);
  suite::Ref<IWindowContainer> container;
  ASSERT_EQ(navigator->QueryInterface(IID_IWindowContainer, container.Out()), VELRESULT_OK);
  suite::Ref<IWindowContainer> again;
  EXPECT_EQ(container->QueryInterface(IID_IWindowContainer2, again.Out()), VELRESULT_OK);
  EXPECT_EQ(again.Get(), container.Get());
  suite::Ref<IWindowNavigator> back;
  // The null id asks for the object's identity and must give the navigator's pointer, even when
  // asked through the container interface.
  EXPECT_EQ(container->QueryInterface(VELGUID_NULL, back.Out()), VELRESULT_OK);
  EXPECT_EQ(back.Get(), navigator.Get());
  // Neither S_OK nor S_FALSE, so a call that did not take place cannot pass the checks below.
  HRESULT opened = E_PENDING, closed = E_PENDING;
  LONG style = 0, exStyle = 0;
  RECT rect = {};
  bool shown = false, gone = false;
  // A window belongs to the thread that created it, so opening, closing and the releases all
  // happen on this one. The results go into the outer variables and are checked after the join,
  // which also makes reading them free of races.
  std::thread([&] {
    HWND owner = CreateWindowExW(0, L"STATIC", L"owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 300, 200, nullptr,
                                 nullptr, nullptr, nullptr);
    opened = navigator->Open(owner, CLSID_VelHtmlSamplePage, SW_SHOWNORMAL);
    HWND window = nullptr;
    // Style, size and visibility have to be read before Close, as the window handle is no longer
    // valid afterwards.
    if (container->GetWindow(&window) == S_OK) {
      style = GetWindowLongW(window, GWL_STYLE);
      exStyle = GetWindowLongW(window, GWL_EXSTYLE);
      GetWindowRect(window, &rect);
      shown = IsWindowVisible(window) != FALSE;
    }
    closed = container->Close();
    gone = !IsWindow(window);
    // The references go while the thread and the owner window still exist; left to the end of the
    // test they would be released on the main thread.
    container.Reset();
    back.Reset();
    again.Reset();
    navigator.Reset();
    DestroyWindow(owner);
  }).join();
  EXPECT_EQ(opened, S_FALSE) << "an overlapped window keeps no result";
  // The mask drops the low word with its class-specific styles, and WS_VISIBLE is left to the
  // separate check. 0x06CA0000 is WS_CLIPCHILDREN, WS_CLIPSIBLINGS, WS_CAPTION, WS_SYSMENU and
  // WS_MINIMIZEBOX, so a sizing border or a maximize box would fail here.
  EXPECT_EQ(style & 0xFFFF0000 & ~WS_VISIBLE, 0x06CA0000);
  EXPECT_TRUE(exStyle & WS_EX_APPWINDOW);
  EXPECT_EQ(rect.right - rect.left, 800);
  EXPECT_EQ(rect.bottom - rect.top, 569);
  EXPECT_TRUE(shown);
  EXPECT_EQ(closed, S_OK);
  EXPECT_TRUE(gone);
  factory.Reset();
  // TearDown does not touch the broker's mappings, so the test removes its own.
  qxTestBrokerSetMapping(&CLSID_VelHtmlSamplePage, nullptr);
}

TEST_F(ModuleExports, TheHtmlDialogComponentComesFromTheFactory) {
  ASSERT_TRUE(qxTestSetPathMacro(L"INSTALLDIR64", BinFolder().c_str()));
  suite::Ref<IComponentFactory> factory;
  ASSERT_EQ(getFactory(CLSID_HtmlDialogComponent, factory.Out()), VELRESULT_OK);
  suite::Ref<IUiComponent> component;
  ASSERT_EQ(factory->CreateInstance(IID_IUiComponent, component.Out()), VELRESULT_OK);
  suite::Ref<IUiComponent> same;
  EXPECT_EQ(component->QueryInterface(VELGUID_NULL, same.Out()), VELRESULT_OK);
  EXPECT_EQ(same.Get(), component.Get());
  // As with CreateInstance, a refused QueryInterface must write null, which the non-null start
  // value makes visible.
  void* other = reinterpret_cast<void*>(1);
  EXPECT_EQ(component->QueryInterface(IID_IWindowContainer, &other), VELRESULT_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  // Show follows the other rule: on failure it leaves the result window as the caller set it.
  const HWND untouched = reinterpret_cast<HWND>(static_cast<INT_PTR>(0x5A));
  HWND result = untouched;
  EXPECT_EQ(component->Show(nullptr, nullptr, &result), E_POINTER) << "the root loads, the request is missing";
  EXPECT_EQ(result, untouched);
  // The component is released before the path macro it was loaded with is cleared.
  same.Reset();
  component.Reset();
  factory.Reset();
  qxTestSetPathMacro(L"INSTALLDIR64", nullptr);
}

TEST_F(ModuleExports, JobAndFeedbackObjectsComeFromTheFactoryWithTheirOwnInterfaces) {
  struct Row {
    const char* name;
    _VELGUID objectId;
    _VELGUID iid;
  } rows[] = {
      {"activity-report job", CLSID_SummaloJob, IID_IHostJob},
      {"feedback launcher", CLSID_ContextualFeedbackLauncher, IID_IFeedbackLauncher},
      {"feedback trigger", CLSID_ContextualFeedback, IID_IFeedbackTrigger},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    suite::Ref<IComponentFactory> factory;
    ASSERT_EQ(getFactory(row.objectId, factory.Out()), VELRESULT_OK);
    // The base interface is enough to hold any of the three objects, since the checks use
    // QueryInterface alone.
    suite::Ref<IVelUnknown> object;
    ASSERT_EQ(factory->CreateInstance(row.iid, object.Out()), VELRESULT_OK);
    ASSERT_TRUE(object);
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(object->QueryInterface(IID_IUiComponent, &other), VELRESULT_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    suite::Ref<IVelUnknown> same;
    EXPECT_EQ(object->QueryInterface(VELGUID_NULL, same.Out()), VELRESULT_OK);
    EXPECT_EQ(same.Get(), object.Get());
    // The object and its factory are both alive at this point. The count is left open because the
    // rows need not create the same number of inner objects.
    EXPECT_GT(getObjectCount(), 0u);
  }
  // The references of the last row ended with the loop, so a leak is reported in this test before
  // TearDown looks.
  EXPECT_EQ(getObjectCount(), 0u) << "every object released";
}

// Reads resources and calls no export, so it does without the fixture and its verifier setup.
TEST(ModuleResources, MarkerAcceleratorsAndManifest) {
  qx::CLoadedModule image;
  ASSERT_TRUE(image.Load((BinFolder() + L"\\OstraTray.dll").c_str(), qx::CLoadedModule::kLoadAsData));
  HMODULE data = image.Get();
  HRSRC marker = FindResourceW(data, MAKEINTRESOURCEW(1), L"VELPRO");
  ASSERT_NE(marker, nullptr);
  // The size is asserted first because the comparison below reads five bytes. The memory belongs
  // to the loaded image and needs no freeing.
  ASSERT_EQ(SizeofResource(data, marker), 5u);
  const auto* bytes = static_cast<const unsigned char*>(LockResource(LoadResource(data, marker)));
  EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 5), (std::vector<unsigned char>{1, 0, 0, 0, 3}));

  HACCEL accel = LoadAcceleratorsW(data, MAKEINTRESOURCEW(101));
  ASSERT_NE(accel, nullptr);
  ACCEL entries[4];
  // The call returns the number of entries copied. Room for four lets a table that has grown show
  // up as more than one.
  ASSERT_EQ(CopyAcceleratorTableW(accel, entries, 4), 1);
  EXPECT_EQ(entries[0].key, VK_F1);
  EXPECT_EQ(entries[0].cmd, 40002);
  // Without FVIRTKEY the key would be a character code, and the value of VK_F1, 0x70, would mean
  // the letter p.
  EXPECT_TRUE(entries[0].fVirt & FVIRTKEY);
  DestroyAcceleratorTable(accel);

  // Type 24 is RT_MANIFEST, and 2 is the resource id Windows uses for the manifest of a DLL.
  HRSRC manifest = FindResourceW(data, MAKEINTRESOURCEW(2), MAKEINTRESOURCEW(24));
  ASSERT_NE(manifest, nullptr);
  // Resource data has no terminating zero, so the length is passed along.
  std::string text(static_cast<const char*>(LockResource(LoadResource(data, manifest))), SizeofResource(data, manifest));
  EXPECT_NE(text.find("level=\"asInvoker\""), std::string::npos);
}

}  // namespace
