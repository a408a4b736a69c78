// The contextual-feedback prompt: the trigger with its per-id counters in the settings store and the reachability
// of the survey, and the launcher that shows the survey page through the HTML framework.
#pragma once
#include <ComponentObject.h>
#include <Ostra/ContextualFeedback.h>
#include <VelHTML/VelHTML.h>
#include <zulLib/ZUL_FeatureManager.h>
#include <zulLib/ZUL_VelPtr.h>

#include <string>

inline constexpr wchar_t kFeedbackCounterKey[] = L"Dynamic\\Corvenna\\Settings\\Ostra\\ContextualFeedback\\%lu";
inline constexpr wchar_t kFeedbackLimitKey[] = L"KWR\\Ostra\\ContextualFeedback\\%lu";
inline constexpr wchar_t kFeedbackLimitsKey[] = L"KWR\\Ostra\\ContextualFeedback";
// Where the survey lives, when set: an https address whose path is the survey's.
inline constexpr wchar_t kFeedbackEndpointValue[] = L"SurveyEndpoint";
inline constexpr wchar_t kFeedbackDefaultEndpoint[] = L"https://survey.ostra-suite.com/rate40.asp";
inline constexpr wchar_t kFeedbackWindowClass[] = L"CF_7EB04307-666D-41E3-A2DA-391B7DB6C9A4";
inline constexpr wchar_t kFeedbackPage[] = L"res://%MUIDIR%/cssbase.loc/contextual_feedback.UI";
// {4A24041D-3487-4C73-99FF-997130DF6815}
constexpr _VELGUID GUID_FeedbackGate = {0x4A24041D, 0x3487, 0x4C73, {0x99, 0xFF, 0x99, 0x71, 0x30, 0xDF, 0x68, 0x15}};

// An address the probe may touch: https with the survey's path and nothing after it.
[[nodiscard]] bool IsSurveyEndpointAccepted(const wchar_t* url);
// Counters never wrap: a sum at the top stays there.
[[nodiscard]] inline uint32_t AddSaturating(uint32_t sum, uint32_t value) {
  return sum > UINT32_MAX - value ? UINT32_MAX : sum + value;
}

class CContextualFeedback final : public ostra::CInterfaceObject<CContextualFeedback, IFeedbackTrigger> {
 public:
  explicit CContextualFeedback(uint32_t feedbackId = kDefaultFeedbackId) : m_feedbackId(feedbackId) {}

  bool AnswersInterface(const _VELGUID& iid) const { return IsSameVelGuid(iid, IID_IFeedbackTrigger); }
  bool OnEvent(uint32_t feedbackId, HWND parent, qx::IKeyValueCollection* request) override;

 private:
  friend struct TestFeedbackAccess;
  [[nodiscard]] HRESULT UpdateVersion();
  [[nodiscard]] bool ShouldShow();
  [[nodiscard]] HRESULT CountPrompt();
  [[nodiscard]] bool IsSurveyReachable();
  [[nodiscard]] bool IsStateAllowed();
  [[nodiscard]] bool IsGateAllowed();
  [[nodiscard]] bool CheckMainSetting(uint32_t key);
  [[nodiscard]] bool AreCountsAllowed();
  [[nodiscard]] bool IsUnderShowCount();
  [[nodiscard]] bool IsUnderMaxCount();
  [[nodiscard]] static bool IsFeedbackWindowAbsent();
  [[nodiscard]] std::wstring SurveyEndpoint();

  uint32_t m_feedbackId;
  uint32_t m_version = 0;
  CFeatureManager m_features;
};

struct CContextualFeedbackConstruct {
  static CContextualFeedback* New() { return new (std::nothrow) CContextualFeedback(kDefaultFeedbackId); }
};

class CContextualFeedbackLauncher final
    : public ostra::CInterfaceObject<CContextualFeedbackLauncher, IFeedbackLauncher> {
 public:
  bool AnswersInterface(const _VELGUID& iid) const { return IsSameVelGuid(iid, IID_IFeedbackLauncher); }
  // The component's own Init stays reachable next to the request's.
  using ostra::CComponentObject::Init;
  HRESULT Init(uint32_t feedbackId, HWND parent, qx::IKeyValueCollection* request) override;
  HRESULT Show() override;

 private:
  [[nodiscard]] HRESULT CreateTrigger();
  [[nodiscard]] HRESULT FillPageParameters(qx::IKeyValueCollection* parameters);

  uint32_t m_feedbackId = kDefaultFeedbackId;
  HWND m_parent = nullptr;
  CVelPtr<qx::IKeyValueCollection> m_request;
  CVelPtr<IHtmlFramework> m_root;
  CVelPtr<IFeedbackTrigger> m_trigger;
};
