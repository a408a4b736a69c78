/*
 * Decides on a worker thread whether the activity report is due and, if so, opens the main window
 * on it. `Start` launches the thread, whose `Body` reports RUNNING, builds a `CSummalo`, asks it
 * for a verdict and reports DONE. `CreateProvider` has to come before `ShouldShow`, because
 * without a provider the answer is no. Errors along the way are traced and mean that nothing is
 * shown, rather than being returned to whoever started the job. The observer is the state shared
 * between threads, and `m_lock` guards it.
 */
#include "Summalo.h"

#include <ThreadBody.h>
#include <Ostra/Stubs/uiSharedStub.h>
#include <failure/Failure.h>
#include <qxSet/qxSettings.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_Components.h>
#include <zulLib/ZUL_FeatureManager.h>
#include <zulLib/ZUL_FeatureWrapper.h>
#include <zulLib/ZUL_ProductUtils.h>

#include <comdef.h>

OSTRA_TRACE_FILE(0xaba6be65, 0xec88, 0x4079, 0x9b, 0xcb, 0x40, 0x35, 0x19, 0xdc, 0x6e, 0x9b)

bool IsSummaloIntervalOver(uint64_t now, uint64_t lastSeen) {
  // The comparison is strict: with a gap of exactly 77,760,000,000,000 units the report is not yet
  // due, with one more it is.
  return now > lastSeen && now - lastSeen > kSummaloInterval;
}

HRESULT CSummalo::CreateProvider() {
  m_provider.Reset();
  // The new provider stays in this local until `Initialize` succeeds, so an early return releases
  // it and leaves `m_provider` empty.
  CVelPtr<ISummaloProvider> provider;
  qx::CCaughtException caught;
  try {
    IObjectBroker* broker = qx::GetObjectBroker();
    if (!broker) {
      TRACE_ERROR(L"no object broker for the activity report");
      return S_OK;
    }
    VELRESULT code = broker->CreateObject(CLSID_SummaloProvider, IID_ISummaloProvider, provider.ReceiveVoid());
    if (VelFailed(code) || !provider) {
      TRACE_ERROR(L"no activity-report provider (0x%08lX)", static_cast<unsigned long>(MapResultToHResult(code)));
      return S_OK;
    }
    HRESULT hr = provider->Initialize(0);
    if (FAILED(hr)) {
      TRACE_ERROR(L"the activity-report provider did not start (0x%08lX)", static_cast<unsigned long>(hr));
      return S_OK;
    }
    m_provider = std::move(provider);
    return S_OK;
  }
  OSTRA_CATCH_ALL(caught)
  // Only a provider that came up whole is kept.
  m_provider.Reset();
  return S_OK;
}

bool CSummalo::IsDue() {
  CVelPtr<ISettingsManager> manager;
  HRESULT hr = CreateObjectById(CLSID_SettingsManager, IID_ISettingsManager, manager.ReceiveVoid());
  // A success code with a null pointer is turned into a failure, so the dereferences below are
  // reached only with real objects.
  if (SUCCEEDED(hr) && !manager) hr = E_FAIL;
  CVelPtr<ISettingsKey> key;
  if (SUCCEEDED(hr)) {
    hr = MapResultToHResult(manager->GetKey(kSummaloKey, key.Receive()));
    if (SUCCEEDED(hr) && !key) hr = E_FAIL;
  }
  if (FAILED(hr)) {
    TRACE_ERROR(L"cannot open %ls (0x%08lX)", kSummaloKey, static_cast<unsigned long>(hr));
    OSTRA_REPORT_ERROR(nullptr, 0, hr);
    return false;
  }
  CVelPtr<ISettingsKey64> key64;
  VELRESULT code = key->QueryInterface(IID_ISettingsKey64, key64.ReceiveVoid());
  uint64_t lastSeen = 0;
  if (VelSucceeded(code)) code = key64 ? key64->GetQword(kSummaloLastSeen, &lastSeen) : VELRESULT_NOINTERFACE;
  hr = MapResultToHResult(code);
  // A missing value counts as never seen, so the report is due. Any other read error answers no,
  // so a broken settings store doesn't bring the window up on each run.
  if (hr == HRESULT_FROM_WIN32(ERROR_NOT_FOUND)) return true;
  if (FAILED(hr)) {
    TRACE_ERROR(L"cannot read %ls (0x%08lX)", kSummaloLastSeen, static_cast<unsigned long>(hr));
    OSTRA_REPORT_ERROR(nullptr, 0, hr);
    return false;
  }
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // High 1 and low 5 give 4294967301.
  return IsSummaloIntervalOver((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime, lastSeen);
}

// Needs a non-null `m_provider`, which `ShouldShow` checks first. An exception counts as
// unavailable.
bool CSummalo::IsProviderAvailable() {
  try {
    HRESULT hr = m_provider->Refresh();
    bool available = false;
    if (SUCCEEDED(hr)) hr = m_provider->IsAvailable(&available, true);
    if (FAILED(hr)) {
      TRACE_ERROR(L"the activity-report provider cannot tell its state (0x%08lX)", static_cast<unsigned long>(hr));
      return false;
    }
    return available;
  }
  CATCH_RETURN(false)
}

// True means the call succeeded, not that there is text: a null or zero-length string leaves
// `text` empty, and the caller tests for that.
bool CSummalo::GetProviderText(std::wstring& text) {
  text.clear();
  CVelPtr<qx::IStringObject> string;
  HRESULT hr = m_provider->GetText(string.Receive());
  if (FAILED(hr)) {
    TRACE_ERROR(L"no activity-report text (0x%08lX)", static_cast<unsigned long>(hr));
    return false;
  }
  if (string && string->GetLength()) {
    const wchar_t* chars = string->GetText();
    if (chars) text.assign(chars, string->GetLength());
  }
  return true;
}

// Every check must pass, and the first that fails ends the run of tests. The settings and the
// provider are consulted only once both feature flags allow the report.
bool CSummalo::ShouldShow() {
  CFeatureManager features;
  CFeatureWrapper main;
  if (FAILED(features.GetFeature(GUID_MainComponent, main))) return false;
  bool suppressed = true;
  if (FAILED(ReadFeatureRuntimeBool(main, 23, &suppressed)) || suppressed) return false;
  bool enabled = false;
  if (FAILED(ReadFeatureConfigBool(main, 14, &enabled)) || !enabled) return false;
  if (!IsDue()) return false;
  if (!m_provider || !IsProviderAvailable()) return false;
  std::wstring text;
  return GetProviderText(text) && !text.empty();
}

CSummaloJob::~CSummaloJob() {
  // A thread waiting for its own end would never return, so the wait is skipped when the last
  // release happens on the job's thread.
  if (GetThreadId() != GetCurrentThreadId()) WaitForEnd(INFINITE);
}

HRESULT CSummaloJob::SetObserver(IJobObserver* observer) {
  if (!observer) {
    TRACE_ERROR(L"no observer for the activity-report job");
    return E_INVALIDARG;
  }
  // Declared before the guard so that it is destroyed after it: the old observer is released once
  // the lock is free, and its destructor can't run under the lock.
  CVelPtr<IJobObserver> previous;
  qx::CScopedLock guard(m_lock);
  previous = std::move(m_observer);
  m_observer = CVelPtr<IJobObserver>(observer);
  return S_OK;
}

HRESULT CSummaloJob::ClearObserver() {
  // As in `SetObserver`, the order of these two locals puts the release outside the lock.
  CVelPtr<IJobObserver> previous;
  qx::CScopedLock guard(m_lock);
  previous = std::move(m_observer);
  return S_OK;
}

HRESULT CSummaloJob::Start() {
  try {
    if (!qx::CWorkerThread::Start())
      TRACE_ERROR(L"the activity-report job's thread did not start (%lu)", GetLastError());
  }
  CATCH_LOG()
  return S_OK;
}

DWORD CSummaloJob::Run() { return ostra::RunThreadBody<CSummaloJob, &CSummaloJob::Body>(this, 0); }

// The observer is called outside the lock with a reference of our own, so a manager that changes the observer
// from inside OnStatus, or while the run waits on the main window, is never blocked by it.
void CSummaloJob::Notify(uint32_t status) {
  CVelPtr<IJobObserver> observer;
  {
    qx::CScopedLock guard(m_lock);
    observer = m_observer;
  }
  if (!observer) {
    TRACE_ERROR(L"no observer for status %u of the activity-report job", status);
    return;
  }
  LOG_IF_FAILED_MSG(observer->OnStatus(status, 0), L"the observer refused status %u", status);
}

DWORD CSummaloJob::Body() {
  Notify(QX_JOB_STATUS_RUNNING);
  {
    // The inner block destroys the summary, and with it the provider reference, before DONE is
    // reported.
    CSummalo summary;
    LOG_IF_FAILED_MSG(summary.CreateProvider(), L"the activity report has no provider");
    if (summary.ShouldShow()) {
      CVelPtr<qx::IKeyValueCollection> request;
      HRESULT hr = NewKeyValueCollection(request.Receive());
      if (SUCCEEDED(hr) && !request->SetUInt32(5, kSummaloLaunchCode)) hr = E_OUTOFMEMORY;
      if (SUCCEEDED(hr)) {
        _VELGUID target = GUID_SummaloTarget;
        hr = ShowMainUI(&target, request.Get());
      }
      if (FAILED(hr)) {
        TRACE_ERROR(L"the activity report was not opened (0x%08lX)", static_cast<unsigned long>(hr));
        OSTRA_REPORT_ERROR(nullptr, 0, hr);
      }
    }
  }
  // DONE marks the end of the run, not a shown report: it is also sent when the report was not due
  // or could not be opened.
  Notify(QX_JOB_STATUS_DONE);
  return 0;
}
