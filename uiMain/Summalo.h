// The activity report: a host job of the suite's job manager that, on a thread of its own, opens the main window
// on the report when it is due.
#pragma once
#include <ComponentObject.h>
#include <qxJobMgr/qxJobMgr.h>
#include <qxLib/qxSync.h>
#include <qxLib/qxThread.h>
#include <zulLib/ZUL_VelPtr.h>

#include <cstdint>
#include <string>

// {5DC66795-3364-4AE8-80DA-E69F54428D9A}
constexpr _VELGUID CLSID_SummaloJob = {0x5DC66795, 0x3364, 0x4AE8, {0x80, 0xDA, 0xE6, 0x9F, 0x54, 0x42, 0x8D, 0x9A}};
// {D86215DA-AF1E-44D7-88EC-F3A15E9BA5BD}
constexpr _VELGUID CLSID_SummaloProvider = {0xD86215DA, 0xAF1E, 0x44D7, {0x88, 0xEC, 0xF3, 0xA1, 0x5E, 0x9B, 0xA5, 0xBD}};
// {88750E40-B0BA-412A-A24B-0DFD2C49AF54}
constexpr _VELGUID IID_ISummaloProvider = {0x88750E40, 0xB0BA, 0x412A, {0xA2, 0x4B, 0x0D, 0xFD, 0x2C, 0x49, 0xAF, 0x54}};
// The main window's target for the report.
constexpr _VELGUID GUID_SummaloTarget = {0xD657B738, 0x5061, 0x433A, {0x9F, 0x52, 0xC8, 0xA2, 0xA9, 0xE8, 0x31, 0xDF}};

inline constexpr wchar_t kSummaloKey[] = L"Dynamic\\Corvenna\\Settings\\Summalo";
inline constexpr wchar_t kSummaloLastSeen[] = L"SummaloLastSeenTime";
inline constexpr uint32_t kSummaloLaunchCode = 1024;
// 90 days in FILETIME units.
inline constexpr uint64_t kSummaloInterval = 0x46B8E92D8000ull;

struct ISummaloProvider : IVelUnknown {
  virtual HRESULT Initialize(uint32_t flags) = 0;            // 3
  virtual HRESULT Refresh() = 0;                             // 4
  virtual HRESULT IsAvailable(bool* available, bool) = 0;    // 5
  virtual HRESULT GetText(qx::IStringObject** text) = 0;     // 6

 protected:
  ~ISummaloProvider() = default;
};

// Due once more than the interval has passed since `lastSeen`. A stamp in the future is never due: the subtraction
// is done only when it cannot wrap.
[[nodiscard]] bool IsSummaloIntervalOver(uint64_t now, uint64_t lastSeen);

// One run's view of the report: the provider and the checks that decide whether it is shown.
class CSummalo {
 public:
  // Failures are traced and leave no provider; the answer is 0 unless memory ran out.
  [[nodiscard]] HRESULT CreateProvider();
  [[nodiscard]] bool ShouldShow();
  [[nodiscard]] bool IsDue();

 private:
  friend struct TestSummaloAccess;
  [[nodiscard]] bool IsProviderAvailable();
  [[nodiscard]] bool GetProviderText(std::wstring& text);

  CVelPtr<ISummaloProvider> m_provider;
};

class CSummaloJob final : public ostra::CInterfaceObject<CSummaloJob, IHostJob>, public qx::CWorkerThread {
 public:
  CSummaloJob() = default;
  // The run touches the job: it must be over before the job goes.
  ~CSummaloJob() override;

  bool AnswersInterface(const _VELGUID& iid) const { return IsSameVelGuid(iid, IID_IHostJob); }

  HRESULT SetObserver(IJobObserver* observer) override;
  HRESULT ClearObserver() override;
  HRESULT Start() override;
  HRESULT Reserved6() override { return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED); }
  HRESULT Reserved7() override { return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED); }
  HRESULT Reserved8() override { return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED); }
  HRESULT Reserved9() override { return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED); }
  IComponentHost* GetHost() override { return CInterfaceObject::GetHost(); }
  [[nodiscard]] VELRESULT SetHost(IComponentHost* host) override { return CInterfaceObject::SetHost(host); }
  [[nodiscard]] VELRESULT AttachHost(IComponentHost* host) override { return CInterfaceObject::AttachHost(host); }

  DWORD Run() override;

 private:
  friend struct TestSummaloAccess;
  DWORD Body();
  void Notify(uint32_t status);

  qx::CLockObject m_lock;
  CVelPtr<IJobObserver> m_observer;
};
