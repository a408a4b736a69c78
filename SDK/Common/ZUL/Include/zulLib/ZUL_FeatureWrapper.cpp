/*
 * Wraps a service feature in a shared record and keeps its cached data current. Initialize builds
 * the record; cached reads pass through Refresh, which calls Reload when the service reports a
 * newer version, while status, launcher and send calls copy the feature pointer out and run
 * without the wrapper's lock. Sinks advised with the feature leave their cookies in the record,
 * and Uninitialize unadvises them before the record is dropped. Requests with a handler wait in a
 * registry that is itself such a sink: its OnEvent takes the matching request out under the
 * registry's lock and runs the handler outside it.
 */
#include "ZUL_FeatureWrapper.h"

#include "ZUL_ProductUtils.h"

#include <failure/Failure.h>
#include <qxLib/qxLib.h>
#include <trace/OstraTrace.h>

#include <algorithm>
#include <atomic>
#include <functional>

OSTRA_TRACE_FILE(0xbcafa5a7, 0x5038, 0x43c8, 0xa5, 0x50, 0xb1, 0x94, 0x86, 0x8f, 0x10, 0x60)

namespace {

constexpr HRESULT kAlreadyInitialized = HRESULT_FROM_WIN32(ERROR_ALREADY_INITIALIZED);
// Tells a status value that is absent from the details apart from a failure to read the details at
// all.
constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

// Key 5 of the nested collection that IFeatureVersion hands out.
constexpr uint32_t kVersionKey = 5;

// A service answer with an out-reference: its failure as an HRESULT, or E_POINTER when nothing came back. The
// out-reference is read here, after the call has filled it.
template <class T>
HRESULT Answered(VELRESULT code, const CVelPtr<T>& out) {
  // The service's own failure wins over the pointer test, so E_POINTER means that the call
  // succeeded but delivered nothing.
  if (VelFailed(code)) return MapResultToHResult(code);
  return out ? S_OK : E_POINTER;
}

// The same test for a caller's raw out-parameter, which GetFeaturePart passes on without a smart
// pointer around it.
template <class T>
HRESULT Answered(VELRESULT code, T* const* out) {
  if (VelFailed(code)) return MapResultToHResult(code);
  return *out ? S_OK : E_POINTER;
}

// The status interface or the launcher of the wrapped feature.
template <class Part>
HRESULT GetFeaturePart(CFeatureWrapper& wrapper, VELRESULT (IFeature::*get)(Part**), Part** out) {
  // The out-parameter is cleared before anything can fail, so a caller whose wrapper is empty gets
  // null together with the error.
  if (!out) return E_POINTER;
  *out = nullptr;
  // The local pointer keeps the feature alive during the service call even if another thread
  // uninitialises the wrapper meanwhile; the wrapper's lock is no longer held by then.
  CVelPtr<IFeature> feature;
  HRESULT hr = wrapper.GetFeatureObject(feature.Receive());
  return SUCCEEDED(hr) ? Answered((feature.Get()->*get)(out), out) : hr;
}

// Ids are unique across all registries of the process and skip 0 on wrap-around: after
// 18446744073709551615 the increment yields 0, so a second increment returns 1.
uint64_t NextRecordId() {
  static std::atomic<uint64_t> counter{0};
  uint64_t id = ++counter;
  return id ? id : ++counter;
}

// Unadvises the cookies with the feature, in order; a failure is traced and the walk goes on.
void UnadviseCookies(IFeature* feature, const std::vector<uint32_t>& cookies, const wchar_t* name) {
  for (uint32_t cookie : cookies) {
    // Without a feature nothing is called and the trace line shows the invalid-argument code for
    // each cookie.
    VELRESULT code = feature ? feature->Unadvise(cookie) : VELRESULT_INVALIDARG;
    TRACE_INFO(L"unadvised cookie %u of %ls (0x%08X)", cookie, name, code);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// CFeatureWrapper

CFeatureWrapper::CFeatureWrapper(CFeatureWrapper&& other) noexcept {
  // Only the source needs locking, since no other thread can know an object still under
  // construction. Cookies and registry live in the record, so subscriptions move along with it and
  // the source's destructor finds nothing to unadvise.
  qx::CScopedLock lock(other.m_lock);
  m_record = std::move(other.m_record);
}

CFeatureWrapper& CFeatureWrapper::operator=(CFeatureWrapper&& other) noexcept {
  // Without this test a self-move would uninitialise the wrapper and lose the very record it is
  // meant to keep.
  if (this == &other) return *this;
  // Done before either lock is taken here, because unadvising may wait for a running handler that
  // needs this wrapper.
  Uninitialize();
  std::shared_ptr<CFeatureRecord> displaced;
  {
    // Both locks in one order for every pair: two threads moving two wrappers into each other would each hold
    // one lock and wait for the other's if the target's lock were taken first.
    bool thisFirst = std::less<CFeatureWrapper*>()(this, &other);
    // std::less gives a consistent order even for unrelated pointers, which a plain comparison
    // does not promise.
    qx::CScopedLock firstLock(thisFirst ? m_lock : other.m_lock);
    qx::CScopedLock secondLock(thisFirst ? other.m_lock : m_lock);
    displaced = std::move(m_record);
    m_record = std::move(other.m_record);
  }
  // A record that another thread put here after the uninitialisation above: nothing else holds it in a wrapper.
  if (displaced) {
    // The displaced record is unadvised after both locks are released, for the same reason as in
    // Uninitialize. Swapping the cookies out leaves the record with none, so they are not
    // unadvised a second time through it.
    std::vector<uint32_t> cookies;
    cookies.swap(displaced->cookies);
    UnadviseCookies(displaced->feature.Get(), cookies, displaced->name.c_str());
  }
  return *this;
}

CFeatureWrapper::~CFeatureWrapper() { Uninitialize(); }

const wchar_t* CFeatureWrapper::NameForTrace() const { return m_record ? m_record->name.c_str() : L"(empty)"; }

// A fixed buffer returned by value, so the text stays valid after the lock is released. It holds
// 63 characters and the terminator: a name of 80 characters keeps its first 63.
struct CFeatureWrapper::TraceNameText {
  // Longer names are cut: a trace line needs no more to tell the feature.
  explicit TraceNameText(const wchar_t* name) { text[std::wstring_view(name).copy(text, std::size(text) - 1)] = 0; }
  const wchar_t* c_str() const { return text; }
  wchar_t text[64];
};

// For trace lines written without the lock; code that already holds it can use NameForTrace
// directly and spare the copy.
CFeatureWrapper::TraceNameText CFeatureWrapper::TraceName() {
  qx::CScopedLock lock(m_lock);
  return TraceNameText(NameForTrace());
}

// Takes an empty wrapper to a fully read one, or leaves it empty on failure. A wrapper that
// already holds a record is refused and keeps it; call Uninitialize first to wrap another feature.
HRESULT CFeatureWrapper::Initialize(IFeature* feature, IFeatureManager* manager) {
  qx::CCaughtException caught;
  try {
    qx::CScopedLock lock(m_lock);
    RETURN_HR_IF_MSG(kAlreadyInitialized, m_record, L"%ls is already initialised", m_record->name.c_str());
    RETURN_HR_IF_MSG(E_INVALIDARG, !feature, L"no feature object to wrap");
    auto record = std::make_shared<CFeatureRecord>();
    record->feature = CVelPtr<IFeature>(feature);
    record->manager = CVelPtr<IFeatureManager>(manager);
    // A missing manager is tolerated here: reading and sending work without one, but Subscribe
    // will refuse.
    if (!manager) TRACE_WARNING(L"feature wrapped without its manager");
    // The record is installed before it is complete because Reload and ReadIdentity work on
    // m_record. Other threads cannot see the half-made state, as the lock is held until both have
    // succeeded or the record is dropped.
    m_record = std::move(record);
    // Reload takes the same lock again on this thread, so m_lock must be re-entrant; GetState and
    // GetCachedCollection rely on that too.
    HRESULT hr = Reload();
    if (SUCCEEDED(hr)) hr = ReadIdentity();
    if (FAILED(hr)) m_record.reset();
    RETURN_IF_FAILED_MSG(hr, L"feature cannot be read");
    return S_OK;
  }
  OSTRA_CATCH_COMMON(caught)
  // Nothing can have been advised yet: the half-made record just goes.
  qx::CScopedLock lock(m_lock);
  m_record.reset();
  return E_OUTOFMEMORY;
}

// Under the lock, right after Reload.
HRESULT CFeatureWrapper::ReadIdentity() {
  // Name and id are read once per Initialize and not by Reload, so they stay fixed while the
  // cached collections are replaced.
  CVelPtr<qx::IStringObject> name;
  RETURN_IF_FAILED_MSG(GetCollectionObject(m_record->properties.Get(), QX_FEATURE_PROPERTY_NAME, name.Receive()),
                       L"feature without a name");
  _VELGUID id = VELGUID_NULL;
  RETURN_IF_FAILED_MSG(GetCollectionId(m_record->properties.Get(), &id), L"feature without an id");
  // A name that cannot be copied ends in Initialize's frame, which answers E_OUTOFMEMORY.
  const wchar_t* text = name->GetText();
  // A name object without text counts as an empty name, not as a failure; a missing name property
  // does fail.
  m_record->name = text ? text : L"";
  m_record->id = id;
  return S_OK;
}

// Fetches the three collections anew and then notes the version they belong to. On the first call
// the record has no name yet, so failure traces show an empty one.
HRESULT CFeatureWrapper::Reload() {
  qx::CScopedLock lock(m_lock);
  if (!m_record || !m_record->feature) return E_POINTER;
  CFeatureRecord& record = *m_record;
  CVelPtr<qx::IKeyValueCollection> collection;
  RETURN_IF_FAILED_MSG(Answered(record.feature->GetProperties(collection.Receive()), collection),
                       L"properties of %ls cannot be read", record.name.c_str());
  record.properties = collection;
  RETURN_IF_FAILED_MSG(Answered(record.feature->GetConfiguration(collection.Receive()), collection),
                       L"configuration of %ls cannot be read", record.name.c_str());
  record.configuration = collection;
  RETURN_IF_FAILED_MSG(Answered(record.feature->GetRuntimeData(collection.Receive()), collection),
                       L"runtime data of %ls cannot be read", record.name.c_str());
  record.runtimeData = collection;
  uint64_t version = 0;
  RETURN_IF_FAILED_MSG(GetCollectionU64(record.properties.Get(), QX_FEATURE_PROPERTY_VERSION, &version),
                       L"properties of %ls carry no version", record.name.c_str());
  // Written last on purpose. If version 3 is cached and the configuration read for version 4
  // fails, the record may already hold new properties but still says 3, so the next Refresh finds
  // 3 below 4 and reloads everything.
  record.version = version;
  return S_OK;
}

// Asks the service for the current version on every call, under the lock, and reloads only when
// the cached one is older. A feature without the version interface fails here, so its cached
// collections cannot be read through the getters even though Initialize succeeded.
HRESULT CFeatureWrapper::Refresh() {
  qx::CScopedLock lock(m_lock);
  if (!m_record || !m_record->feature) return E_POINTER;
  CVelPtr<IFeatureVersion> versionSource;
  VELRESULT asked = m_record->feature->QueryInterface(IID_IFeatureVersion, versionSource.ReceiveVoid());
  RETURN_HR_IF_MSG(E_NOINTERFACE, VelFailed(asked) || !versionSource, L"%ls tells no version",
                   m_record->name.c_str());
  CVelPtr<qx::IKeyValueCollection> info;
  HRESULT hr = Answered(versionSource->GetVersionInfo(info.Receive()), info);
  CVelPtr<qx::IKeyValueCollection> nested;
  // The version sits one level down: the answer holds a nested collection, and the number is read
  // from that one. Each step runs only if the one before it succeeded, so a single check below
  // covers them all.
  if (SUCCEEDED(hr)) hr = GetNestedCollection(info.Get(), nested.Receive());
  uint64_t current = 0;
  if (SUCCEEDED(hr)) hr = GetCollectionU64(nested.Get(), kVersionKey, &current);
  RETURN_IF_FAILED_MSG(hr, L"version of %ls cannot be read", m_record->name.c_str());
  // Cached 7 against current 7 returns at once; cached 7 against current 8 reloads. A lower number
  // from the service also leaves the cache as it is.
  if (m_record->version >= current) return S_OK;
  TRACE_INFO(L"%ls moved to version %llu from %llu", m_record->name.c_str(),
             static_cast<unsigned long long>(current), static_cast<unsigned long long>(m_record->version));
  return Reload();
}

// Works in rounds until a look under the lock finds no cookies left. With cookies 7 and 9, the
// first round takes and unadvises both, and the second finds the list empty and drops the record.
// An empty wrapper leaves the loop at once, which makes repeated calls harmless.
HRESULT CFeatureWrapper::Uninitialize() {
  std::shared_ptr<CFeatureRecord> record;
  CVelPtr<IFeature> feature;
  std::vector<uint32_t> cookies;
  // Unadvise runs outside the lock: the service waits in it for a running call, and that call may want this
  // wrapper. Cookies that a subscription added meanwhile are taken in the next round.
  for (;;) {
    {
      qx::CScopedLock lock(m_lock);
      // Stops when another thread has emptied the wrapper or put a different record in it; that
      // newer record is not this call's to end.
      if (!m_record || (record && m_record != record)) break;
      // Dropping the record needs at least one completed round, and the emptiness test and the
      // reset share one lock, so no subscription can slip in between them.
      if (record && m_record->cookies.empty()) {
        m_record.reset();
        break;
      }
      record = m_record;
      feature = record->feature;
      cookies.clear();
      // Taking the cookies out under the lock ensures that two threads uninitialising together do
      // not both unadvise the same one.
      cookies.swap(record->cookies);
    }
    UnadviseCookies(feature.Get(), cookies, record->name.c_str());
  }
  feature.Reset();
  // The last owner of the record releases its collections and its callback registry here, outside the lock.
  record.reset();
  return S_OK;
}

bool CFeatureWrapper::IsValid() {
  qx::CScopedLock lock(m_lock);
  return m_record && m_record->feature;
}

HRESULT CFeatureWrapper::GetFeatureObject(IFeature** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  qx::CScopedLock lock(m_lock);
  if (!m_record || !m_record->feature) return E_POINTER;
  // The caller receives the pointer under the lock but uses it after release, which is how slow
  // service calls avoid blocking other users of the wrapper.
  m_record->feature.CopyTo(out);
  return S_OK;
}

_VELGUID CFeatureWrapper::GetId() {
  qx::CScopedLock lock(m_lock);
  return m_record ? m_record->id : VELGUID_NULL;
}

std::wstring CFeatureWrapper::GetName() {
  qx::CScopedLock lock(m_lock);
  return m_record ? m_record->name : std::wstring();
}

// Folds every failure into kFeatureStateUnavailable: an empty wrapper, a failed refresh or a
// missing state property. Callers cannot tell these from a feature that reports that value itself.
uint32_t CFeatureWrapper::GetState() {
  qx::CScopedLock lock(m_lock);
  uint32_t state = kFeatureStateUnavailable;
  if (SUCCEEDED(Refresh())) {
    uint32_t value = 0;
    // m_record needs no test here: Refresh succeeds only with a record, and the lock has been held
    // since.
    if (SUCCEEDED(GetCollectionU32(m_record->properties.Get(), QX_FEATURE_PROPERTY_STATE, &value))) state = value;
  }
  return state;
}

// Shared body of the two getters; the member pointer picks the cached collection. A failed refresh
// is returned as an error and does not fall back to the older cached data.
HRESULT CFeatureWrapper::GetCachedCollection(CVelPtr<qx::IKeyValueCollection> CFeatureRecord::*member,
                                             qx::IKeyValueCollection** out, const wchar_t* what) {
  if (!out) return E_POINTER;
  *out = nullptr;
  qx::CScopedLock lock(m_lock);
  RETURN_IF_FAILED_MSG(Refresh(), L"%ls of %ls not refreshed", what, NameForTrace());
  const CVelPtr<qx::IKeyValueCollection>& collection = (*m_record).*member;
  if (!collection) return E_POINTER;
  collection.CopyTo(out);
  return S_OK;
}

HRESULT CFeatureWrapper::GetRuntimeData(qx::IKeyValueCollection** out) {
  return GetCachedCollection(&CFeatureRecord::runtimeData, out, L"runtime data");
}

HRESULT CFeatureWrapper::GetConfiguration(qx::IKeyValueCollection** out) {
  return GetCachedCollection(&CFeatureRecord::configuration, out, L"configuration");
}

// The status and launcher calls hold the lock only to take the feature object: the service may take its time.
HRESULT CFeatureWrapper::GetStatusInterface(IFeatureStatus** out) {
  RETURN_IF_FAILED_MSG(GetFeaturePart(*this, &IFeature::GetStatusInterface, out), L"no status of %ls",
                       TraceName().c_str());
  return S_OK;
}

// The caller's value is written only on success, so a failed call leaves it as it was.
HRESULT CFeatureWrapper::GetStatus(uint32_t* status) {
  if (!status) return E_POINTER;
  CVelPtr<IFeatureStatus> source;
  HRESULT hr = GetStatusInterface(source.Receive());
  if (FAILED(hr)) return hr;
  uint32_t value = 0;
  RETURN_IF_FAILED_MSG(MapResultToHResult(source->GetStatus(&value)), L"status of %ls cannot be read",
                       TraceName().c_str());
  *status = value;
  return S_OK;
}

// Merges into the caller's map without clearing it: existing keys are overwritten and others stay.
// Failures before the loop leave the map untouched, but running out of memory inside it can leave
// part of the entries added.
HRESULT CFeatureWrapper::GetStatusDetails(std::map<uint32_t, uint32_t>& details) {
  CVelPtr<IFeatureStatus> source;
  HRESULT hr = GetStatusInterface(source.Receive());
  if (FAILED(hr)) return hr;
  CVelPtr<IVelUnknown> object;
  hr = Answered(source->GetDetails(object.Receive()), object);
  CVelPtr<qx::IKeyValueCollection> collection;
  if (SUCCEEDED(hr) && (VelFailed(object->QueryInterface(qx::IID_IKeyValueCollection, collection.ReceiveVoid())) ||
                        !collection))
    hr = E_NOINTERFACE;
  RETURN_IF_FAILED_MSG(hr, L"status details of %ls cannot be read", TraceName().c_str());
  try {
    uint32_t count = collection->GetCount();
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t key = 0, value = 0;
      // Entries whose key or 32-bit value cannot be read are skipped, so the map may hold fewer
      // entries than the collection counts.
      if (collection->GetKeyAt(i, &key) && SUCCEEDED(GetCollectionU32(collection.Get(), key, &value)))
        details[key] = value;
    }
    return S_OK;
  }
  CATCH_RETURN_COMMON(E_OUTOFMEMORY)
}

// Fetches the whole set of details on each call; to read several values, call GetStatusDetails
// once and look them up there.
HRESULT CFeatureWrapper::GetStatusValue(uint32_t key, uint32_t* value) {
  if (!value) return E_POINTER;
  std::map<uint32_t, uint32_t> details;
  HRESULT hr = GetStatusDetails(details);
  if (FAILED(hr)) return hr;
  auto it = details.find(key);
  RETURN_HR_IF_MSG(kNotFound, it == details.end(), L"status of %ls has no value %u", TraceName().c_str(), key);
  *value = it->second;
  return S_OK;
}

HRESULT CFeatureWrapper::GetUiLauncher(IFeatureUiLauncher** out) {
  RETURN_IF_FAILED_MSG(GetFeaturePart(*this, &IFeature::GetUiLauncher, out), L"no launcher of %ls",
                       TraceName().c_str());
  return S_OK;
}

HRESULT CFeatureWrapper::CanLaunchUi(uint32_t page, bool* canShow) {
  if (!canShow) return E_POINTER;
  *canShow = false;
  CVelPtr<IFeatureUiLauncher> launcher;
  HRESULT hr = GetUiLauncher(launcher.Receive());
  bool answer = false;
  // The answer goes to a local first, so canShow stays false whenever the question itself fails.
  if (SUCCEEDED(hr)) hr = MapResultToHResult(launcher->CanShow(page, &answer));
  RETURN_IF_FAILED_MSG(hr, L"%ls cannot say whether page %u can be shown", TraceName().c_str(), page);
  *canShow = answer;
  return S_OK;
}

// The launcher's reply object is received only because Show delivers one; it is released unread.
HRESULT CFeatureWrapper::LaunchUi(uint32_t page, qx::IKeyValueCollection* arguments) {
  CVelPtr<IFeatureUiLauncher> launcher;
  HRESULT hr = GetUiLauncher(launcher.Receive());
  if (FAILED(hr)) return hr;
  CVelPtr<IVelUnknown> reply;
  hr = MapResultToHResult(launcher->Show(page, arguments, reply.Receive()));
  RETURN_IF_FAILED_MSG(hr, L"page %u of %ls not shown", page, TraceName().c_str());
  return hr;
}

// Under the lock. Room for the cookie is made before Advise, so that an advised sink is always recorded (and
// unadvised by Uninitialize) and nothing must be unadvised here, under the lock.
HRESULT CFeatureWrapper::AdviseRecorded(IFeatureEventSink* sink, const wchar_t* what) {
  // With two cookies recorded this makes room for a third, so the push_back after Advise cannot
  // throw. If the reservation throws, nothing has been advised yet and the caller's catch answers.
  m_record->cookies.reserve(m_record->cookies.size() + 1);
  uint32_t cookie = 0;
  RETURN_IF_FAILED_MSG(MapResultToHResult(m_record->feature->Advise(sink, &cookie)), L"%ls refused the %ls",
                       m_record->name.c_str(), what);
  m_record->cookies.push_back(cookie);
  TRACE_INFO(L"%ls advised with the %ls under cookie %u", m_record->name.c_str(), what, cookie);
  return S_OK;
}

// Not inlined: the report names the return address of this function, the one into its caller.
[[gnu::noinline]] HRESULT CFeatureWrapper::Subscribe(FeatureEventHandler handler) {
  TRACE_INFO(L"subscribing to %ls", TraceName().c_str());
  try {
    qx::CScopedLock lock(m_lock);
    RETURN_HR_IF_MSG(E_POINTER, !m_record || !m_record->feature, L"no feature to subscribe to");
    // The missing manager is reported as an error of its own in addition to the returned
    // E_POINTER. GetCallbackRegistry makes no such demand, so requests with a handler also work
    // without a manager.
    if (!m_record->manager) OSTRA_REPORT_ERROR(nullptr, 0, E_POINTER);
    RETURN_HR_IF_MSG(E_POINTER, !m_record->manager, L"%ls has no manager to subscribe through",
                     m_record->name.c_str());
    CFeatureEventSink* created = nullptr;
    VELRESULT code = ostra::CreateInternalObject(&created, nullptr, nullptr, std::move(handler));
    if (VelFailed(code)) return MapResultToHResult(code);
    // The feature object keeps its own reference.
    CVelPtr<CFeatureEventSink> sink = CVelPtr<CFeatureEventSink>::Adopt(created);
    return AdviseRecorded(sink.Get(), L"subscription");
  }
  CATCH_RETURN_COMMON(E_OUTOFMEMORY)
}

// Runs the service call outside the lock, so handlers triggered by the event can use this wrapper.
// The id written to requestId is what ties a later answer to this send.
HRESULT CFeatureWrapper::SendEventWithRequestId(const _VELGUID& eventId, qx::IKeyValueCollection* arguments,
                                                _VELGUID* requestId) {
  CVelPtr<IFeature> feature;
  RETURN_IF_FAILED_MSG(GetFeatureObject(feature.Receive()), L"no feature to send event %ls to",
                       GuidText(eventId).c_str());
  RETURN_IF_FAILED_MSG(MapResultToHResult(feature->SendEvent(eventId, arguments, requestId)),
                       L"%ls refused event %ls", TraceName().c_str(), GuidText(eventId).c_str());
  TRACE_INFO(L"sent event %ls to %ls", GuidText(eventId).c_str(), TraceName().c_str());
  return S_OK;
}

HRESULT CFeatureWrapper::SendEvent(const _VELGUID& eventId, qx::IKeyValueCollection* arguments) {
  // The request id is received and dropped, so an answer to an event sent this way cannot be
  // matched by the caller.
  _VELGUID requestId = VELGUID_NULL;
  return SendEventWithRequestId(eventId, arguments, &requestId);
}

HRESULT CFeatureWrapper::GetCallbackRegistry(CFeatureCallbackRegistry** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  try {
    // The lock covers both the test and the creation, so two threads asking at once get the same
    // registry and the feature is advised with it only once.
    qx::CScopedLock lock(m_lock);
    RETURN_HR_IF_MSG(E_POINTER, !m_record || !m_record->feature, L"no feature for a callback registry");
    if (!m_record->callbackRegistry) {
      CFeatureCallbackRegistry* created = nullptr;
      VELRESULT code = ostra::CreateInternalObject(&created, nullptr, nullptr);
      if (VelFailed(code)) return MapResultToHResult(code);
      CVelPtr<CFeatureCallbackRegistry> registry = CVelPtr<CFeatureCallbackRegistry>::Adopt(created);
      // A registry whose Advise failed is not kept, so that the next request advises anew.
      HRESULT hr = AdviseRecorded(registry.Get(), L"callback registry");
      if (FAILED(hr)) return hr;
      // The last cookie is the registry's own, since AdviseRecorded has just appended it under
      // this same lock. It stays in the list too, so Uninitialize unadvises the registry like any
      // other sink.
      registry->SetCookie(m_record->cookies.back());
      m_record->callbackRegistry = registry;
    }
    m_record->callbackRegistry.CopyTo(out);
    return S_OK;
  }
  CATCH_RETURN_COMMON(E_OUTOFMEMORY)
}

// Queues the request first and sends it second, with the service writing the id straight into the
// queued record. If the send fails, the request is taken back and the handler is not left waiting
// for an answer.
HRESULT CFeatureWrapper::SendEventWithCallback(qx::IKeyValueCollection* request, FeatureEventHandler handler) {
  try {
    CVelPtr<CFeatureCallbackRegistry> registry;
    RETURN_IF_FAILED_MSG(GetCallbackRegistry(registry.Receive()), L"no callback registry for %ls",
                         TraceName().c_str());
    std::shared_ptr<CFeatureCallbackRecord> record;
    RETURN_IF_FAILED_MSG(registry->Add(std::move(handler), record), L"request to %ls not recorded",
                         TraceName().c_str());
    HRESULT hr = SendEventWithRequestId(QX_FEATURE_EVENT_REQUEST, request, &record->requestId);
    // Taking back a record that was just added cannot fail; the send's failure is the answer.
    if (FAILED(hr)) (void)registry->Remove(record);
    RETURN_IF_FAILED_MSG(hr, L"request to %ls not sent", TraceName().c_str());
    return S_OK;
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

// ---------------------------------------------------------------------------------------------------------------
// Callback records

CFeatureCallbackWaitable::~CFeatureCallbackWaitable() {
  qx::CScopedLock lock(m_lock);
  m_inFlight = 0;
  m_idleTarget = 0;
  m_idle.Close();
}

// The event starts out set, as a new record has no call running; a Remove before any answer
// therefore returns without waiting.
bool CFeatureCallbackWaitable::Create() {
  qx::CScopedLock lock(m_lock);
  return m_idle.Create(true, true);
}

void CFeatureCallbackWaitable::BeginCall() {
  qx::CScopedLock lock(m_lock);
  ++m_inFlight;
  // Remembered so that Remove can recognise a handler that takes back its own record.
  m_callingThread = GetCurrentThreadId();
  m_idle.Reset();
}

void CFeatureCallbackWaitable::EndCall() {
  qx::CScopedLock lock(m_lock);
  // The count stops at 0, so an unmatched EndCall cannot wrap it round to a huge value.
  if (m_inFlight) --m_inFlight;
  if (m_inFlight == m_idleTarget) {
    m_callingThread = 0;
    m_idle.Set();
  } else {
    m_idle.Reset();
  }
}

bool CFeatureCallbackWaitable::IsCallingThread() {
  qx::CScopedLock lock(m_lock);
  // The count is tested as well, so that a thread is recognised only while a call is in progress.
  return m_inFlight != m_idleTarget && m_callingThread == GetCurrentThreadId();
}

// ---------------------------------------------------------------------------------------------------------------
// CFeatureEventSink

HRESULT CFeatureEventSink::OnEvent(const _VELGUID& eventId, qx::IKeyValueCollection* first,
                                   qx::IKeyValueCollection* second) {
  // An empty handler is answered with a code of its own. Otherwise the handler's result goes back
  // to the service, unlike in the registry, which discards it.
  if (!m_handler) return kNoCallbackActive;
  try {
    return m_handler(eventId, first, second);
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

// ---------------------------------------------------------------------------------------------------------------
// CFeatureCallbackRegistry

HRESULT CFeatureCallbackRegistry::Add(FeatureEventHandler handler, std::shared_ptr<CFeatureCallbackRecord>& record) {
  // Cleared first, so the caller holds either a queued record or nothing, whatever fails below.
  record.reset();
  try {
    auto created = std::make_shared<CFeatureCallbackRecord>();
    created->id = NextRecordId();
    created->handler = std::move(handler);
    // The idle event is made before the record is queued; once queued, an answer may call
    // BeginCall on it at any time.
    RETURN_HR_IF_MSG(MapResultToHResult(VELRESULT_FAIL), !created->waitable.Create(), L"no idle event for request %llu",
                     static_cast<unsigned long long>(created->id));
    qx::CScopedLock lock(m_lock);
    m_records.push_back(created);
    record = std::move(created);
    return S_OK;
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

HRESULT CFeatureCallbackRegistry::Remove(const std::shared_ptr<CFeatureCallbackRecord>& record) {
  if (!record) return E_POINTER;
  // An own reference, because the caller's pointer may be reset by the handler during the wait,
  // and the waitable must outlive that wait.
  std::shared_ptr<CFeatureCallbackRecord> held = record;
  bool found = false;
  {
    qx::CScopedLock lock(m_lock);
    // Compares the local id and not the request id, which is still null if the send failed before
    // the service filled it.
    auto it = std::find_if(m_records.begin(), m_records.end(),
                           [&](const std::shared_ptr<CFeatureCallbackRecord>& r) { return r->id == held->id; });
    if (it != m_records.end()) {
      m_records.erase(it);
      found = true;
    }
  }
  if (found) TRACE_INFO(L"request %ls taken back", GuidText(held->requestId).c_str());
  else TRACE_INFO(L"request %llu is no longer queued", static_cast<unsigned long long>(held->id));
  // An answer may have taken the record out and be calling its handler right now: the caller must not go on
  // (and free what the handler uses) before that call has ended. A handler taking back its own record cannot
  // wait for itself.
  if (held->waitable.IsCallingThread()) {
    TRACE_WARNING(L"request %llu taken back from its own handler", static_cast<unsigned long long>(held->id));
    return S_OK;
  }
  // Waits without m_lock, so a running handler can still call into this registry; holding it here
  // could block both sides for good. The scoped lock only waits for idleness, as Unlock does
  // nothing.
  qx::CScopedLock idle(held->waitable, INFINITE);
  return S_OK;
}

// Every event of the feature comes here, answers or not: the answer is always S_OK, also when a handler throws.
HRESULT CFeatureCallbackRegistry::OnEvent(const _VELGUID& eventId, qx::IKeyValueCollection* first,
                                          qx::IKeyValueCollection* second) {
  try {
    std::shared_ptr<CFeatureCallbackRecord> record;
    {
      qx::CScopedLock lock(m_lock);
      // Events without pending requests or without a first collection cannot be answers and are
      // passed over, as are those that carry no request id.
      if (m_records.empty() || !first) return S_OK;
      _VELGUID requestId = VELGUID_NULL;
      if (!first->GetGuid(QX_FEATURE_EVENT_REQUEST_ID, &requestId)) return S_OK;
      auto it = std::find_if(m_records.begin(), m_records.end(), [&](const std::shared_ptr<CFeatureCallbackRecord>& r) {
        return IsSameVelGuid(r->requestId, requestId);
      });
      if (it == m_records.end()) {
        TRACE_INFO(L"no request waits for answer %ls", GuidText(requestId).c_str());
        return S_OK;
      }
      record = *it;
      // The call is marked as running before the record leaves the queue, both under m_lock.
      // Remove thus either finds the record still queued, and its handler never runs, or finds it
      // gone and waits for the call already counted.
      record->waitable.BeginCall();
      // Taken out before the handler runs, so a second event with the same request id finds
      // nothing and the handler is called at most once.
      m_records.erase(it);
    }
    // Ends the call on every way out, including a throwing handler; otherwise Remove would wait
    // forever. The record is declared earlier and so outlives this scope and its waitable.
    struct CallScope {
      CFeatureCallbackWaitable& waitable;
      ~CallScope() { waitable.EndCall(); }
    } scope{record->waitable};
    // The answer's handler has its say in the reply it was given, not in a result.
    if (record->handler) (void)record->handler(eventId, first, second);
    return S_OK;
  }
  CATCH_RETURN(S_OK)
}

void CFeatureCallbackRegistry::SetCookie(uint32_t cookie) {
  qx::CScopedLock lock(m_lock);
  m_cookie = cookie;
}

uint32_t CFeatureCallbackRegistry::GetCookie() {
  qx::CScopedLock lock(m_lock);
  return m_cookie;
}

// A request whose handler is running is no longer counted, as OnEvent takes it out before the
// call.
size_t CFeatureCallbackRegistry::GetPendingCount() {
  qx::CScopedLock lock(m_lock);
  return m_records.size();
}
