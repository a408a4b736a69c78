// The service's device name: it opens, in this process and in others, exactly while the service runs.
#include "Processes.h"
#include <SettingsTest.h>

#include <qxLib/qxLib.h>

namespace ostra::test {
namespace {

// Opened as the tray's readiness check opens it.
bool DeviceOpens(const std::wstring& silo, DWORD* error = nullptr) {
  std::wstring name = L"\\\\.\\qxSet_" + silo;
  suite::Handle device(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr));
  // GetLastError is read straight after the open, before the handle's destructor or any other call
  // can replace the code. A successful open stores 0, so a caller that reuses its variable does
  // not see the previous failure.
  if (error) *error = device ? 0 : GetLastError();
  return static_cast<bool>(device);
}

// Only exit code 0 counts as open. The probe's 1 and the 0xFFFFFFFF that RunProcess gives for a
// probe that did not start both come back as false.
bool DeviceOpensElsewhere(const std::wstring& silo) { return RunProbe(L"device " + silo) == 0; }

class DeviceTest : public SettingsStoreTest {
 protected:
  void TearDown() override {
    // The library's silo is process-wide state, so it is cleared before the base class resets the
    // rest. The device check has to come last, because it tests what that reset did.
    qx::SetIsolationSilo(L"");
    SettingsStoreTest::TearDown();
    EXPECT_FALSE(DeviceOpens(m_silo)) << "the reset withdraws what this process published";
  }
  // The isolation silo's form, unique to this process.
  const std::wstring m_silo = L"{5E7A11C0-0000-4000-8000-" + std::wstring(12 - ProcessTag().size(), L'0') +
                              ProcessTag() + L"}";
};

TEST_F(DeviceTest, TheDeviceNameOpensOnlyWhileTheServiceRuns) {
  DWORD error = 0;
  EXPECT_FALSE(DeviceOpens(m_silo, &error));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), error);

  ASSERT_EQ(VELRESULT_OK, qxSetTestStartService(m_silo.c_str()));
  EXPECT_TRUE(DeviceOpens(m_silo));
  EXPECT_TRUE(DeviceOpensElsewhere(m_silo));
  // One extra character makes a name that has the running silo as its prefix, so this fails if
  // names are matched by prefix instead of whole.
  EXPECT_FALSE(DeviceOpens(m_silo + L"0")) << "another silo's service is not running";

  ASSERT_EQ(VELRESULT_OK, qxSetTestStopService());
  EXPECT_FALSE(DeviceOpens(m_silo, &error));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), error);
  EXPECT_FALSE(DeviceOpensElsewhere(m_silo));

  ASSERT_EQ(VELRESULT_OK, qxSetTestStartService(m_silo.c_str()));
  EXPECT_TRUE(DeviceOpens(m_silo)) << "a restart publishes it again";
}

TEST_F(DeviceTest, WithoutASiloGivenTheLibrarysSiloNamesTheDevice) {
  qx::SetIsolationSilo(m_silo.c_str());
  ASSERT_EQ(VELRESULT_OK, qxSetTestStartService(nullptr));
  EXPECT_TRUE(DeviceOpens(m_silo));
  ASSERT_EQ(VELRESULT_OK, qxSetTestStopService());
  EXPECT_FALSE(DeviceOpens(m_silo));

  qx::SetIsolationSilo(L"");
  EXPECT_EQ(VELRESULT_FALSE, qxSetTestStartService(nullptr)) << "running, but no device name to publish";
  EXPECT_TRUE(qxSetTestIsServiceRunning());
  EXPECT_FALSE(DeviceOpens(m_silo));
}

TEST_F(DeviceTest, ASiloThatCannotNameAFileIsRefused) {
  const std::wstring refused[] = {L"a\\b", L"a/b", L"a b", L"a:b", L"a*b", L"..\\x", std::wstring(65, L's'),
                                  L"silo\x00e9"};
  for (const auto& silo : refused) {
    EXPECT_EQ(VELRESULT_INVALIDARG, qxSetTestStartService(silo.c_str())) << silo;
    EXPECT_FALSE(DeviceOpens(silo)) << silo;
  }
}

TEST_F(DeviceTest, AServiceStartedByAnotherProcessStaysUpUntilStopped) {
  // RunProcess returns only after rundll32 has ended, so the device opened on the next line must
  // be held by some other process.
  ASSERT_EQ(0u, RunServiceControl(L"start " + m_silo));
  EXPECT_TRUE(DeviceOpens(m_silo)) << "the process that started it has ended";
  ASSERT_EQ(0u, RunServiceControl(L"stop " + m_silo));
  EXPECT_FALSE(DeviceOpens(m_silo));

  ASSERT_EQ(0u, RunServiceControl(L"start " + m_silo));
  // The stop takes no silo argument. The library's silo is set first so that the call reaches the
  // service rundll32 started under that name.
  qx::SetIsolationSilo(m_silo.c_str());
  ASSERT_EQ(VELRESULT_OK, qxSetTestStopService()) << "a stop here stops the silo's service";
  EXPECT_FALSE(DeviceOpens(m_silo));
}

}  // namespace
}  // namespace ostra::test
