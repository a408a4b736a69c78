/*
 * Reacts to the outcome of a popup alert: a press of its button asks the updater feature to open
 * its page, and a message box is the fallback when that page cannot be shown. OnAction first
 * obtains the feature, then asks whether the page can show, and only then launches it. Exceptions
 * become false, so none reaches the alert that called.
 */
#include "RevantoLinkCallback.h"

#include <CVVersion.h>
#include <Ostra/SafeStringLoader.h>
#include <Ostra/SuiteMessageBox.h>
#include <failure/Failure.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_Components.h>
#include <zulLib/ZUL_FeatureManager.h>

OSTRA_TRACE_FILE(0x3f6a81c2, 0x9d47, 0x4e10, 0xb3, 0x5c, 0x72, 0x0e, 0xa9, 0x14, 0xd6, 0x8b)

namespace {

constexpr uint32_t kUpdaterPage = 0;
constexpr uint32_t kUnavailableText = 191;
constexpr uint32_t kUnavailableSecondText = 190;
constexpr uint32_t kBrandingIcon = 5020;
constexpr unsigned kUpdaterNotStarted = 0xBC00AAAA;

}  // namespace

bool CRevantoLinkCallback::OnAction(uint64_t, uint32_t code, IAlert*) {
  try {
    if (code != kAlertActionCode) {
      TRACE_INFO(L"updater link: code %u opens nothing", code);
      return true;
    }
    CFeatureWrapper updater;
    HRESULT hr = GetFeatureWrapper(GUID_UpdaterComponent, updater);
    if (FAILED(hr) || !updater.IsValid() || updater.GetState() == kFeatureStateUnavailable) {
      TRACE_ERROR(L"no updater component to open (0x%08lX)", static_cast<unsigned long>(hr));
      return false;
    }
    bool canShow = false;
    hr = updater.CanLaunchUi(kUpdaterPage, &canShow);
    if (FAILED(hr)) {
      TRACE_ERROR(L"%ls cannot tell whether its page shows (0x%08lX)", updater.GetName().c_str(),
                  static_cast<unsigned long>(hr));
      // A failed question counts as "no", whatever the call left in the flag, so the user gets the
      // fallback instead of a launch.
      canShow = false;
    }
    if (canShow) {
      hr = updater.LaunchUi(kUpdaterPage, nullptr);
      if (FAILED(hr)) {
        TRACE_ERROR(L"%ls did not open its page (0x%08lX)", updater.GetName().c_str(), static_cast<unsigned long>(hr));
        OSTRA_REPORT_ERROR(nullptr, kUpdaterNotStarted, hr);
      }
      return true;
    }
    if (qx::CStatusQuery().Query()) {
      TRACE_INFO(L"the updater's page cannot be shown; the suite tells the user itself");
      return false;
    }
    qx::CCaughtException caught;
    try {
      std::wstring text, secondText;
      // A string that fails to load is shown empty; the user still gets the box.
      if (!LoadStringSafe(text, kUnavailableText)) text.clear();
      if (!LoadStringSafe(secondText, kUnavailableSecondText)) secondText.clear();
      // Has to run before the product name and the branding module are read for the box below.
      CVVersion::EnsureInitialized();
      (void)ShowSuiteMessageBox(nullptr, text.c_str(), CVVersion::ProductName.c_str(), secondText.c_str(), 0,
                                CVVersion::BrandingModule.Get(), kBrandingIcon);
    }
    OSTRA_CATCH_COMMON(caught)
    return false;
  }
  CATCH_RETURN(false)
}
