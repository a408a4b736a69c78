/*
 * Decides whether a feedback survey may be shown, counts the prompt and opens the survey page. The
 * launcher's Init stores the request and obtains the HTML root and the trigger; its Show asks the
 * trigger's OnEvent and opens the page only on a yes. OnEvent brings the stored version up to
 * date, runs the checks on network, settings and counters, and saves the raised count before it
 * agrees. The counters live in the settings store under the feedback id, so the limits hold across
 * objects, and checks that cannot read what they need mostly refuse.
 */
#include "ContextualFeedback.h"

#include <ModuleLoader.h>
#include <VelHTMLLoader.h>
#include <failure/Failure.h>
#include <qxSet/qxSettings.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_Components.h>
#include <zulLib/ZUL_FeatureWrapper.h>
#include <zulLib/ZUL_ProductUtils.h>
#include <zulLib/ZUL_SettingsHelper.h>

#include <wininet.h>

#include <cwchar>

OSTRA_TRACE_FILE(0x6f6f8375, 0xe1ad, 0x4f68, 0xa3, 0x31, 0xe6, 0x70, 0x61, 0xf5, 0xf7, 0x5a)

namespace {

const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

// Puts the id into the pattern: id 7 with the limit pattern gives a path ending in
// ContextualFeedback\7. A path that does not fit the buffer makes swprintf answer a negative
// number and comes back empty, which both callers turn into E_INVALIDARG.
std::wstring KeyPath(const wchar_t* pattern, uint32_t id) {
  wchar_t path[160];
  int n = swprintf(path, sizeof path / sizeof path[0], pattern, static_cast<unsigned long>(id));
  return n > 0 ? std::wstring(path, static_cast<size_t>(n)) : std::wstring();
}

// An absent key or value answers not-found without a word; anything else is an error worth a report.
HRESULT ReadCounter(CSettingsHelper& settings, const wchar_t* pattern, uint32_t id, const wchar_t* name,
                    uint32_t* value) {
  std::wstring path = KeyPath(pattern, id);
  RETURN_HR_IF_MSG(E_INVALIDARG, path.empty(), L"no key path for feedback %u", id);
  HRESULT hr = settings.Open(path.c_str(), false);
  if (SUCCEEDED(hr)) hr = settings.GetDword(name, value);
  // Not-found still goes back to the caller, because its meaning differs: ReadOwnCount takes it as
  // 0, while IsUnderShowCount takes a missing limit as a refusal.
  if (FAILED(hr) && hr != kNotFound) {
    TRACE_ERROR(L"cannot read %ls of %ls (0x%08lX)", name, path.c_str(), static_cast<unsigned long>(hr));
    OSTRA_REPORT_ERROR(nullptr, 0, hr);
  }
  return hr;
}

// Unlike the read, this reports not-found as well. The callers finish with Save on the same
// settings object, so several writes can share one save.
HRESULT WriteCounter(CSettingsHelper& settings, const wchar_t* pattern, uint32_t id, const wchar_t* name,
                     uint32_t value) {
  std::wstring path = KeyPath(pattern, id);
  RETURN_HR_IF_MSG(E_INVALIDARG, path.empty(), L"no key path for feedback %u", id);
  HRESULT hr = settings.Open(path.c_str(), true);
  if (SUCCEEDED(hr)) hr = settings.SetDword(name, value);
  if (FAILED(hr)) {
    TRACE_ERROR(L"cannot write %ls of %ls (0x%08lX)", name, path.c_str(), static_cast<unsigned long>(hr));
    OSTRA_REPORT_ERROR(nullptr, 0, hr);
  }
  return hr;
}

// The id's own counters start at 0 when the store has none yet.
HRESULT ReadOwnCount(CSettingsHelper& settings, uint32_t id, const wchar_t* name, uint32_t* value) {
  *value = 0;
  HRESULT hr = ReadCounter(settings, kFeedbackCounterKey, id, name, value);
  if (hr != kNotFound) return hr;
  *value = 0;
  return S_OK;
}

}  // namespace

// Accepts https with a host and exactly the survey's path, compared with case. A tail such as
// ?id=1 lands in the extra part and a name before the host in the user part; either one refuses
// the address.
bool IsSurveyEndpointAccepted(const wchar_t* url) {
  if (!url || !*url || wcslen(url) >= INTERNET_MAX_URL_LENGTH) return false;
  wchar_t host[INTERNET_MAX_HOST_NAME_LENGTH] = {};
  wchar_t path[INTERNET_MAX_PATH_LENGTH] = {};
  wchar_t extra[INTERNET_MAX_PATH_LENGTH] = {};
  wchar_t user[INTERNET_MAX_USER_NAME_LENGTH] = {};
  URL_COMPONENTSW parts = {};
  // Each buffer given with its length makes InternetCrackUrlW copy that part out as a terminated
  // string. A part too long for its buffer fails the call, and the address is refused.
  parts.dwStructSize = sizeof parts;
  parts.lpszHostName = host;
  parts.dwHostNameLength = INTERNET_MAX_HOST_NAME_LENGTH;
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = INTERNET_MAX_PATH_LENGTH;
  parts.lpszExtraInfo = extra;
  parts.dwExtraInfoLength = INTERNET_MAX_PATH_LENGTH;
  parts.lpszUserName = user;
  parts.dwUserNameLength = INTERNET_MAX_USER_NAME_LENGTH;
  if (!InternetCrackUrlW(url, 0, 0, &parts)) return false;
  // Credentials or a query would carry something of ours to wherever the setting points.
  return parts.nScheme == INTERNET_SCHEME_HTTPS && host[0] && !user[0] && !extra[0] &&
         wcscmp(path, L"/rate40.asp") == 0;
}

// True tells the launcher to show the survey. Exceptions, a missing request and a missing version
// all answer false.
bool CContextualFeedback::OnEvent(uint32_t feedbackId, HWND, qx::IKeyValueCollection* request) {
  try {
    m_feedbackId = feedbackId;
    if (!request) {
      TRACE_ERROR(L"feedback %u asked without a request", feedbackId);
      return false;
    }
    uint32_t version = 0;
    if (!request->GetUInt32(kFeedbackRequestVersion, &version)) {
      TRACE_ERROR(L"feedback %u asked without a version", feedbackId);
      return false;
    }
    m_version = version;
    bool force = false;
    // A forced request passes over the version, the settings, the network and the limits, and it
    // is not counted; only a feedback window that is already open stops it.
    if (request->GetBool(kFeedbackRequestForce, &force) && force) return IsFeedbackWindowAbsent();
    // This must precede ShouldShow: a newer version sets the count to 0, and the limits have to be
    // compared with that new count.
    if (FAILED(UpdateVersion())) return false;
    if (!ShouldShow()) return false;
    return SUCCEEDED(CountPrompt());
  }
  CATCH_RETURN(false)
}

// A newer request starts the id's count again. Both values go to the store in one save, so a failure can never
// leave the new version with the old count; the decision goes on only once they are there.
HRESULT CContextualFeedback::UpdateVersion() {
  CSettingsHelper settings;
  uint32_t stored = 0;
  RETURN_IF_FAILED(ReadOwnCount(settings, m_feedbackId, L"version", &stored));
  // With 2 stored, a request of version 3 resets the count and stores 3; a request of version 2 or
  // 1 leaves both values alone.
  if (stored >= m_version) return S_OK;
  RETURN_IF_FAILED(WriteCounter(settings, kFeedbackCounterKey, m_feedbackId, L"IncrementCounter", 0));
  RETURN_IF_FAILED(WriteCounter(settings, kFeedbackCounterKey, m_feedbackId, L"version", m_version));
  return settings.Save();
}

bool CContextualFeedback::ShouldShow() {
  // The chain stops at the first refusal, so the counters are not read when the network or a
  // setting already says no.
  return IsSurveyReachable() && CheckMainSetting(42) && IsStateAllowed() && AreCountsAllowed() &&
         IsFeedbackWindowAbsent();
}

HRESULT CContextualFeedback::CountPrompt() {
  CSettingsHelper settings;
  uint32_t count = 0;
  RETURN_IF_FAILED(ReadOwnCount(settings, m_feedbackId, L"IncrementCounter", &count));
  RETURN_IF_FAILED(
      WriteCounter(settings, kFeedbackCounterKey, m_feedbackId, L"IncrementCounter", AddSaturating(count, 1)));
  // A prompt that is not counted in the store would come back on every request.
  return settings.Save();
}

std::wstring CContextualFeedback::SurveyEndpoint() {
  CVelPtr<ISettingsManager> manager;
  CVelPtr<ISettingsKey> key;
  if (FAILED(CreateObjectById(CLSID_SettingsManager, IID_ISettingsManager, manager.ReceiveVoid())) || !manager ||
      VelFailed(manager->GetKey(kFeedbackLimitsKey, key.Receive())) || !key)
    return kFeedbackDefaultEndpoint;
  uint32_t chars = 0;
  // The first call passes no buffer and asks for the size alone, so too-small is the expected
  // answer when a value exists.
  VELRESULT code = key->GetString(kFeedbackEndpointValue, nullptr, &chars);
  // An absent value falls back to the built-in address. Other failures give an empty string, which
  // IsSurveyEndpointAccepted refuses, so an unreadable setting is not mistaken for an unset one.
  if (code != QX_SET_E_BUFFER_TOO_SMALL || chars == 0 || chars > INTERNET_MAX_URL_LENGTH)
    return VelSucceeded(code) || code == VELRESULT_ITEMNOTFOUND ? kFeedbackDefaultEndpoint : std::wstring();
  std::wstring text(chars, L'\0');
  if (VelFailed(key->GetString(kFeedbackEndpointValue, text.data(), &chars))) return {};
  // Cuts the string at the first null character, since the buffer's length may include the
  // terminator.
  text.resize(wcsnlen(text.c_str(), text.size()));
  return text;
}

bool CContextualFeedback::IsSurveyReachable() {
  DWORD flags = 0;
  // This asks the system for its connection state before the settings are read or the survey's
  // host is contacted.
  if (!InternetGetConnectedState(&flags, 0)) {
    TRACE_ERROR(L"not connected (flags 0x%08lX)", flags);
    return false;
  }
  std::wstring endpoint = SurveyEndpoint();
  // A setting that names anything else is never touched, nor replaced by the built-in address.
  if (!IsSurveyEndpointAccepted(endpoint.c_str())) {
    TRACE_ERROR(L"the survey endpoint \"%ls\" is refused", endpoint.c_str());
    return false;
  }
  // The flag forces a real connection attempt, so the calling thread waits for the network here.
  if (!InternetCheckConnectionW(endpoint.c_str(), FLAG_ICC_FORCE_CONNECTION, 0)) {
    TRACE_ERROR(L"the survey at %ls is not reachable (%lu)", endpoint.c_str(), GetLastError());
    return false;
  }
  return true;
}

// True needs both a readable setting and a true value; a missing component or a failed read counts
// as a refusal.
bool CContextualFeedback::CheckMainSetting(uint32_t key) {
  CFeatureWrapper main;
  bool value = false;
  HRESULT hr = m_features.GetFeature(GUID_MainComponent, main);
  if (SUCCEEDED(hr)) hr = ReadFeatureConfigBool(main, key, &value);
  if (FAILED(hr)) TRACE_ERROR(L"main setting %u unreadable (0x%08lX)", key, static_cast<unsigned long>(hr));
  return SUCCEEDED(hr) && value;
}

bool CContextualFeedback::IsGateAllowed() {
  CFeatureWrapper gate;
  HRESULT hr = m_features.GetFeature(GUID_FeedbackGate, gate);
  // The feature service answers a component it does not have with its own not-found code.
  if (hr == kNotFound || hr == MapResultToHResult(VELRESULT_NOTFOUND)) return true;
  uint32_t state = 0;
  if (SUCCEEDED(hr)) hr = ReadFeatureRuntimeU32(gate, 0, &state);
  if (FAILED(hr)) {
    TRACE_ERROR(L"the feedback gate is unreadable (0x%08lX)", static_cast<unsigned long>(hr));
    return false;
  }
  return state != 3;
}

bool CContextualFeedback::IsStateAllowed() { return IsGateAllowed() && CheckMainSetting(10); }

bool CContextualFeedback::AreCountsAllowed() { return IsUnderShowCount() && IsUnderMaxCount(); }

// With a ShowCount of 3, counts 0, 1 and 2 pass and a count of 3 is refused, so three prompts fit
// one version. A missing limit refuses, while a missing count is 0.
bool CContextualFeedback::IsUnderShowCount() {
  CSettingsHelper settings;
  uint32_t limit = 0;
  if (FAILED(ReadCounter(settings, kFeedbackLimitKey, m_feedbackId, L"ShowCount", &limit))) return false;
  uint32_t count = 0;
  return SUCCEEDED(ReadOwnCount(settings, m_feedbackId, L"IncrementCounter", &count)) && count < limit;
}

// Adds up the counts of all listed ids and compares the sum with one shared limit. With a limit of
// 10, counts of 4 and 5 give 9 and pass; the next counted prompt makes it 10, and then every id is
// refused.
bool CContextualFeedback::IsUnderMaxCount() {
  CSettingsHelper settings;
  uint32_t limit = 0;
  if (FAILED(settings.Open(kFeedbackLimitsKey, false)) || FAILED(settings.GetDword(L"MaxCount", &limit))) return false;
  CSettingsKeyItems ids;
  HRESULT hr = settings.GetContextualFeedbackIds(ids);
  // No list at all means nothing was counted yet: the sum stays 0 and passes unless the limit is 0
  // as well.
  if (FAILED(hr) && hr != kNotFound) {
    TRACE_ERROR(L"cannot list the feedback ids (0x%08lX)", static_cast<unsigned long>(hr));
    return false;
  }
  uint32_t sum = 0;
  for (const auto& item : ids) {
    const wchar_t* name = item ? item->GetText() : nullptr;
    wchar_t* end = nullptr;
    unsigned long id = name ? wcstoul(name, &end, 10) : 0;
    // The order matters: the null test comes first because the end pointer is set only when there
    // was a name to parse. A name such as 12a stops at the letter and is skipped, as is an empty
    // one.
    if (!name || !*name || *end || id > UINT32_MAX) {
      TRACE_ERROR(L"a feedback id that is not a number is left out");
      continue;
    }
    uint32_t count = 0;
    if (FAILED(ReadCounter(settings, kFeedbackCounterKey, static_cast<uint32_t>(id), L"IncrementCounter", &count)))
      continue;
    // Saturation keeps large counts from wrapping round to a small sum that would pass the limit.
    sum = AddSaturating(sum, count);
  }
  return sum < limit;
}

bool CContextualFeedback::IsFeedbackWindowAbsent() {
  if (!FindWindowW(kFeedbackWindowClass, nullptr)) return true;
  TRACE_VERBOSE(L"a feedback window is open already");
  return false;
}

HRESULT CContextualFeedbackLauncher::Init(uint32_t feedbackId, HWND parent, qx::IKeyValueCollection* request) {
  try {
    m_feedbackId = feedbackId;
    m_parent = parent;
    m_request = CVelPtr<qx::IKeyValueCollection>(request);
    // The old root goes first, so a failed load cannot leave an earlier request's root behind for
    // Show to use.
    m_root.Reset();
    VELRESULT code = LoadVelHTML(GetQxLibInstance(), m_root.Receive());
    if (VelFailed(code)) {
      TRACE_ERROR(L"no HTML framework root (0x%08X)", code);
      return MapResultToHResult(code);
    }
    // A trigger from an earlier Init is kept; the request, the parent and the id are handed to it
    // anew at each Show.
    if (m_trigger) return S_OK;
    HRESULT hr = CreateTrigger();
    if (FAILED(hr) || !m_trigger) TRACE_ERROR(L"no feedback trigger (0x%08lX)", static_cast<unsigned long>(hr));
    return hr;
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

HRESULT CContextualFeedbackLauncher::CreateTrigger() {
  IObjectBroker* broker = qx::GetObjectBroker();
  RETURN_HR_IF_MSG(E_FAIL, !broker, L"no object broker");
  // The trigger is requested from the broker by id and used through its interface alone, so the
  // launcher does not depend on the implementing class.
  VELRESULT code = broker->CreateObject(CLSID_ContextualFeedback, IID_IFeedbackTrigger, m_trigger.ReceiveVoid());
  if (VelFailed(code)) TRACE_ERROR(L"the feedback trigger was not created (0x%08X)", code);
  return MapResultToHResult(code);
}

// Root, id and version are required, and a failure on one of them ends the call. The first and
// second values are optional: an absent one is passed over, and one the collection refuses is only
// traced.
HRESULT CContextualFeedbackLauncher::FillPageParameters(qx::IKeyValueCollection* parameters) {
  RETURN_HR_IF(E_POINTER, !parameters);
  uint32_t version = 0;
  RETURN_HR_IF_MSG(E_OUTOFMEMORY, !parameters->SetObjectValue(kFeedbackPageRoot, m_root.Get()), L"no root");
  RETURN_HR_IF_MSG(E_OUTOFMEMORY, !parameters->SetUInt32(kFeedbackPageId, m_feedbackId), L"no id");
  RETURN_HR_IF_MSG(E_INVALIDARG, !m_request || !m_request->GetUInt32(kFeedbackRequestVersion, &version),
                   L"the request has no version");
  RETURN_HR_IF_MSG(E_OUTOFMEMORY, !parameters->SetUInt32(kFeedbackPageVersion, version), L"no version");
  for (auto [from, to] : {std::pair{kFeedbackRequestFirst, kFeedbackPageFirst},
                          std::pair{kFeedbackRequestSecond, kFeedbackPageSecond}}) {
    CVelPtr<IVelUnknown> value;
    if (m_request->GetObjectValue(from, value.Receive()) && value && !parameters->SetObjectValue(to, value.Get()))
      TRACE_VERBOSE(L"page parameter %u left out", to);
  }
  return S_OK;
}

HRESULT CContextualFeedbackLauncher::Show() {
  try {
    // Without a successful Init there is nothing to show, and that counts as success.
    if (!m_root || !m_trigger) return S_OK;
    // A refusal is a normal outcome and answers S_OK. After a yes, an unforced prompt has already
    // been counted, before the page is opened.
    if (!m_trigger->OnEvent(m_feedbackId, m_parent, m_request.Get())) return S_OK;
    CVelPtr<qx::IKeyValueCollection> parameters;
    RETURN_IF_FAILED_MSG(NewKeyValueCollection(parameters.Receive()), L"no page parameters");
    RETURN_IF_FAILED_MSG(FillPageParameters(parameters.Get()), L"the page parameters are incomplete");
    RETURN_IF_FAILED_MSG(m_root->SetPageParameters(parameters.Get()), L"the framework refused the parameters");
    int64_t result = 0;
    HRESULT hr = m_root->ShowUrl(m_parent, kFeedbackPage, &result);
    // E_NOTIMPL is not treated as an error; the page's result then decides the answer.
    if (FAILED(hr) && hr != E_NOTIMPL) {
      TRACE_ERROR(L"the feedback page was not shown (0x%08lX)", static_cast<unsigned long>(hr));
      return hr;
    }
    // S_FALSE stands for a non-zero page result and is still a success code, so SUCCEEDED alone
    // cannot tell the two apart.
    return result ? S_FALSE : S_OK;
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}
