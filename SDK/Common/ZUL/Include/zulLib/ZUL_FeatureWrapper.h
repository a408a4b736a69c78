// One feature object of the suite's feature service behind a lock, with a cached, shared record of its
// properties, runtime data and configuration that is re-read when the feature's version moves; its event
// subscriptions, and requests whose answer goes once to a handler.
#pragma once
#include "ZUL_CallbackUtils.h"
#include "ZUL_VelPtr.h"

#include <ComponentObject.h>
#include <qxFeature/qxFeature.h>
#include <qxLib/qxSync.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The state a feature's value is read as when the component is absent or its state cannot be read.
constexpr uint32_t kFeatureStateUnavailable = 4;

class CFeatureCallbackRegistry;

struct CFeatureRecord {
  CVelPtr<IFeatureManager> manager;  // may be null
  CVelPtr<IFeature> feature;
  CVelPtr<qx::IKeyValueCollection> properties;
  CVelPtr<qx::IKeyValueCollection> runtimeData;
  CVelPtr<qx::IKeyValueCollection> configuration;
  std::wstring name;
  _VELGUID id = VELGUID_NULL;
  std::vector<uint32_t> cookies;  // every cookie Advise handed out for this feature
  uint64_t version = 0;           // of the three cached collections
  CVelPtr<CFeatureCallbackRegistry> callbackRegistry;  // created on first use
};

class CFeatureWrapper {
 public:
  CFeatureWrapper() = default;
  CFeatureWrapper(const CFeatureWrapper&) = delete;
  CFeatureWrapper& operator=(const CFeatureWrapper&) = delete;
  CFeatureWrapper(CFeatureWrapper&& other) noexcept;
  // Uninitialises this wrapper, then takes the record over and leaves the source empty.
  CFeatureWrapper& operator=(CFeatureWrapper&& other) noexcept;
  ~CFeatureWrapper();

  [[nodiscard]] HRESULT Initialize(IFeature* feature, IFeatureManager* manager);
  // Ends every subscription of the feature (outside the lock) and empties the wrapper; always S_OK.
  HRESULT Uninitialize();
  bool IsValid();
  [[nodiscard]] HRESULT GetFeatureObject(IFeature** out);
  _VELGUID GetId();
  // A copy of the name, empty when the wrapper is empty: the record may go with any Uninitialize or move.
  std::wstring GetName();

  // These three re-read the record first when the feature's version has moved.
  uint32_t GetState();
  [[nodiscard]] HRESULT GetRuntimeData(qx::IKeyValueCollection** out);
  [[nodiscard]] HRESULT GetConfiguration(qx::IKeyValueCollection** out);

  [[nodiscard]] HRESULT GetStatusInterface(IFeatureStatus** out);
  [[nodiscard]] HRESULT GetStatus(uint32_t* status);
  [[nodiscard]] HRESULT GetStatusDetails(std::map<uint32_t, uint32_t>& details);
  [[nodiscard]] HRESULT GetStatusValue(uint32_t key, uint32_t* value);
  [[nodiscard]] HRESULT GetUiLauncher(IFeatureUiLauncher** out);
  [[nodiscard]] HRESULT CanLaunchUi(uint32_t page, bool* canShow);
  [[nodiscard]] HRESULT LaunchUi(uint32_t page, qx::IKeyValueCollection* arguments);

  // The handler runs on the service's thread until Uninitialize.
  [[nodiscard]] HRESULT Subscribe(FeatureEventHandler handler);
  [[nodiscard]] HRESULT SendEvent(const _VELGUID& eventId, qx::IKeyValueCollection* arguments);
  [[nodiscard]] HRESULT SendEventWithRequestId(const _VELGUID& eventId, qx::IKeyValueCollection* arguments,
                                               _VELGUID* requestId);
  // Sends the request and calls the handler once with its answer.
  [[nodiscard]] HRESULT SendEventWithCallback(qx::IKeyValueCollection* request, FeatureEventHandler handler);
  [[nodiscard]] HRESULT GetCallbackRegistry(CFeatureCallbackRegistry** out);

 private:
  [[nodiscard]] HRESULT Refresh();
  [[nodiscard]] HRESULT Reload();
  [[nodiscard]] HRESULT ReadIdentity();
  [[nodiscard]] HRESULT AdviseRecorded(IFeatureEventSink* sink, const wchar_t* what);
  [[nodiscard]] HRESULT GetCachedCollection(CVelPtr<qx::IKeyValueCollection> CFeatureRecord::*member,
                                            qx::IKeyValueCollection** out, const wchar_t* what);
  // A copy of the name for one trace line (a placeholder for an empty wrapper), made without allocating.
  struct TraceNameText;
  TraceNameText TraceName();
  // Under the lock, which must stay held while the text is used.
  const wchar_t* NameForTrace() const;

  qx::CLockObject m_lock;
  std::shared_ptr<CFeatureRecord> m_record;
};

// The waitable part of a callback record: taking it with a scoped lock returns once no call of the record's
// handler is running.
class CFeatureCallbackWaitable : public qx::ILockable {
 public:
  CFeatureCallbackWaitable() = default;
  CFeatureCallbackWaitable(const CFeatureCallbackWaitable&) = delete;
  CFeatureCallbackWaitable& operator=(const CFeatureCallbackWaitable&) = delete;
  ~CFeatureCallbackWaitable();

  bool Create();
  void BeginCall();
  void EndCall();
  // The handler's call is running on the calling thread.
  bool IsCallingThread();
  bool Lock(DWORD milliseconds) override { return m_idle.Wait(milliseconds); }
  void Unlock() override {}

 private:
  qx::CLockObject m_lock;
  qx::CWaitEvent m_idle;  // set exactly while the in-flight count equals the idle target
  uint64_t m_inFlight = 0;
  uint64_t m_idleTarget = 0;
  DWORD m_callingThread = 0;
};

// One pending request.
struct CFeatureCallbackRecord {
  uint64_t id = 0;  // never 0
  CFeatureCallbackWaitable waitable;
  _VELGUID requestId = VELGUID_NULL;  // filled by the service during the send
  FeatureEventHandler handler;
};

// Calls a handler for every event of the feature it is advised with.
class CFeatureEventSink : public ostra::CSinkObject<CFeatureEventSink, IFeatureEventSink> {
 public:
  explicit CFeatureEventSink(FeatureEventHandler handler) : m_handler(std::move(handler)) {}
  ~CFeatureEventSink() = default;

  bool AnswersInterface(const _VELGUID& iid) const { return IsSameVelGuid(iid, IID_IFeatureEventSink); }
  HRESULT OnEvent(const _VELGUID& eventId, qx::IKeyValueCollection* first, qx::IKeyValueCollection* second) override;

 private:
  FeatureEventHandler m_handler;
};

// The pending requests of one feature; the answer carrying a request's id under key 10 of its first collection
// takes the request out and calls its handler.
class CFeatureCallbackRegistry : public ostra::CSinkObject<CFeatureCallbackRegistry, IFeatureEventSink> {
 public:
  CFeatureCallbackRegistry() = default;
  ~CFeatureCallbackRegistry() = default;

  bool AnswersInterface(const _VELGUID& iid) const { return IsSameVelGuid(iid, IID_IFeatureEventSink); }
  [[nodiscard]] HRESULT Add(FeatureEventHandler handler, std::shared_ptr<CFeatureCallbackRecord>& record);
  // Takes the record out; returns once no call of its handler is running, also when its answer had taken it out.
  [[nodiscard]] HRESULT Remove(const std::shared_ptr<CFeatureCallbackRecord>& record);
  HRESULT OnEvent(const _VELGUID& eventId, qx::IKeyValueCollection* first, qx::IKeyValueCollection* second) override;

  void SetCookie(uint32_t cookie);
  uint32_t GetCookie();
  size_t GetPendingCount();

 private:
  qx::CLockObject m_lock;
  std::deque<std::shared_ptr<CFeatureCallbackRecord>> m_records;  // in order of adding
  uint32_t m_cookie = 0;
};
