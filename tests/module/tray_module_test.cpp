// The tray through the module's exports, as the suite's host drives the plug-in: Start brings up the tray window and
// its channel, Stop ends the channel while the window lives, Shutdown and the last release leave nothing running,
// and the module loads again with its window class registered anew.
#include "TrayTest.h"

#include <ProcessCounts.h>
#include <qxLib/qxAppPlugin.h>
#include <suite/Ref.h>

#include <gtest/gtest.h>

#include <atomic>

namespace {

using traytest::CPluginHost;
using traytest::CSuite;
using traytest::Send;
using traytest::TrayWindow;
using traytest::WaitFor;

// The lookup goes by module handle as well as by name, so it tells something about the plug-in's
// DLL only while that DLL is still loaded. cbSize has to be filled in before the call.
bool ClassRegistered(HMODULE module, const wchar_t* name) {
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof wc;
  return GetClassInfoExW(module, name, &wc) != FALSE;
}

TEST(TrayModule, StartStopAndShutdownOfThePlugInBringUpAndTakeDownTheTrayAndTheModuleLoadsAgain) {
  CSuite suite;
  CPluginHost host;
  // Taken once the suite and the host exist, so that threads they started are part of the baseline
  // and are not blamed on the module.
  const DWORD threadsBefore = ostra::test::ForeignThreadCount();
  DWORD handlesAfterFirst = 0;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    qx::CLoadedModule module;
    ASSERT_TRUE(module.Load((ostra::test::BinFolder() + L"\\OstraTray.dll").c_str()));
    auto getFactory = reinterpret_cast<VelGetFactoryFn>(reinterpret_cast<void*>(module.GetProc("GetFactory")));
    auto objects = reinterpret_cast<VelGetObjectCountFn>(reinterpret_cast<void*>(module.GetProc("GetObjectCount")));
    // Declared outside the block below: the factory gives back its reference at the closing brace,
    // while the plug-in lives on until its explicit release.
    suite::Ref<IAppPlugin> plugin;
    {
      suite::Ref<IComponentFactory> factory;
      ASSERT_EQ(getFactory(IID_IAppPlugin, factory.Out()), VELRESULT_OK);
      ASSERT_EQ(factory->CreateInstance(IID_IAppPlugin, plugin.Out()), VELRESULT_OK);
    }
    ASSERT_EQ(plugin->Start(&host), S_OK);
    ASSERT_TRUE(WaitFor([] { return TrayWindow() != nullptr; })) << "the tray window comes up";
    HWND window = TrayWindow();
    EXPECT_EQ(reinterpret_cast<HMODULE>(GetWindowLongPtrW(window, GWLP_HINSTANCE)), module.Get())
        << "its class is the module's own";
    EXPECT_EQ(Send(L"switcher"), S_OK) << "and its channel serves other processes";

    EXPECT_EQ(plugin->Stop(), S_OK);
    EXPECT_EQ(Send(L"switcher"), QXIPC_E_NO_SERVER);
    EXPECT_TRUE(IsWindow(window)) << "the window lives until Shutdown";
    EXPECT_EQ(plugin->Shutdown(), S_OK);
    EXPECT_FALSE(IsWindow(window));
    // Detach empties the smart pointer, so its destructor at the end of the round has nothing to
    // release. A release there would call into a DLL that is already unloaded.
    EXPECT_EQ(plugin.Detach()->Release(), 0u);
    EXPECT_EQ(objects(), 0u);
    EXPECT_FALSE(ClassRegistered(module.Get(), kTrayWindowClass)) << "unregistered before the module goes";
    EXPECT_FALSE(ClassRegistered(module.Get(), L"qev.message.window"));
    module.Unload();
    EXPECT_EQ(GetModuleHandleW(L"OstraTray.dll"), nullptr);
    EXPECT_TRUE(WaitFor([&] { return ostra::test::ForeignThreadCount() <= threadsBefore; }))
        << ostra::test::ForeignThreadCount() << " threads, " << threadsBefore << " before";
    // Round 1 sets the ceiling, which absorbs what a process opens once. A leak of one handle per
    // round would show as ceiling + 1 in round 2 and fail there.
    DWORD handles = ostra::test::HandleCount();
    if (round == 1)
      handlesAfterFirst = handles;
    else
      EXPECT_LE(handles, handlesAfterFirst) << "no handle left behind by a round";
  }
  EXPECT_EQ(host.refs, 0u);
}

}  // namespace
