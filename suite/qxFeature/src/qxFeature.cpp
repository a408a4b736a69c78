// Stand-in for the suite's feature service: the manager and the feature objects of the components, with their
// status and launcher parts. The service's state is in state.cpp, the control surface in controls.cpp.
#include "controls.h"
#include "state.h"

#include <suite/Exports.h>

#include <new>

namespace qxfeature {
namespace {

// Key of the 32-bit value that Show copies from its arguments into the log record.
constexpr uint32_t kModeKey = 0x1001;

using Record = qxFeatureLogRecord;

// One operation of a feature object under its catch-all frame: the service's check, the operation (which may add
// to its record), then the record in the call log.
template <class Operation>
VELRESULT Logged(uint32_t op, const _VELGUID& id, Operation operation, Record record = {},
                 qx::IKeyValueCollection* arguments = nullptr) noexcept {
  // The frame turns exceptions into result codes, which this function needs because it is
  // noexcept. An operation refused by Check does not run at all, so its own argument checks come
  // second: a set failure wins over a null out-parameter.
  VELRESULT r = suite::CatchAll<VELRESULT>(VELRESULT_OUTOFMEMORY, VELRESULT_FAIL, [&] {
    VELRESULT checked = State().Check(op, id);
    // The operation gets the record by reference, so a cookie or request id it fills in reaches
    // the log.
    return VelSucceeded(checked) ? operation(record) : checked;
  });
  // Filled in last, when the result is known.
  record.operation = op;
  record.componentId = id;
  record.result = r;
  try {
    LogCall(record, arguments);
  } catch (...) {
    // A call that cannot be logged still answers.
  }
  return r;
}

// A new object with one reference, for an out-parameter.
template <class Object, class Interface, class... Args>
VELRESULT Hand(Interface** out, Args&&... args) {
  // The nothrow form gives null instead of an exception. On failure the out-parameter is left as
  // it was, so callers clear it beforehand.
  auto object = Ref<Object>::Share(new (std::nothrow) Object(std::forward<Args>(args)...));
  if (!object) return VELRESULT_OUTOFMEMORY;
  *out = object.Detach();
  return VELRESULT_OK;
}

// Objects bound to one component.
template <class Interface>
class CComponentPart : public suite::CCounted<Interface> {
 public:
  CComponentPart(const _VELGUID& id, const _VELGUID& iid)
      : suite::CCounted<Interface>(g_liveObjects), m_id(id), m_iid(iid) {}
  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, m_iid), this, out);
  }

 protected:
  // The id is the only tie to the component. Calls look it up anew in State(), so an object stays
  // usable after the component is removed: its calls then fail with VELRESULT_NOTFOUND, and work
  // again if the id is added again.
  const _VELGUID m_id;
  const _VELGUID m_iid;
};

// Both methods count as read operations, so QX_FEATURE_FLAG_UNREADABLE makes them fail, while
// obtaining this object through GetStatusInterface still succeeds.
class CStatus final : public CComponentPart<IFeatureStatus> {
 public:
  explicit CStatus(const _VELGUID& id) : CComponentPart(id, IID_IFeatureStatus) {}
  VELRESULT GetStatus(uint32_t* status) override {
    return Logged(QX_FEATURE_OP_GET_STATUS, m_id, [&](Record&) { return State().Status(m_id, status); });
  }
  VELRESULT GetDetails(IVelUnknown** out) override {
    return Logged(QX_FEATURE_OP_GET_DETAILS, m_id, [&](Record&) { return State().Details(m_id, out); });
  }
};

// CanShow and Show are separate operations for Check: a failure set for one leaves the other
// working.
class CLauncher final : public CComponentPart<IFeatureUiLauncher> {
 public:
  explicit CLauncher(const _VELGUID& id) : CComponentPart(id, IID_IFeatureUiLauncher) {}
  VELRESULT CanShow(uint32_t page, bool* canShow) override {
    Record record = {};
    // Set before the check, so a refused call is logged with its page too.
    record.page = page;
    auto operation = [&](Record&) -> VELRESULT {
      if (!canShow) return VELRESULT_INVALIDARG;
      *canShow = State().CanShow(m_id, page);
      return VELRESULT_OK;
    };
    return Logged(QX_FEATURE_OP_CAN_SHOW, m_id, operation, record);
  }
  // A page that cannot be shown is refused, and logged with what was asked.
  VELRESULT Show(uint32_t page, qx::IKeyValueCollection* arguments, IVelUnknown** reply) override {
    Record record = {};
    record.page = page;
    uint32_t mode = 0;
    // hasMode tells a mode of 0 from a missing one.
    if (arguments && arguments->GetUInt32(kModeKey, &mode)) {
      record.hasMode = TRUE;
      record.mode = mode;
    }
    auto operation = [&](Record&) -> VELRESULT {
      if (!reply) return VELRESULT_INVALIDARG;
      *reply = nullptr;
      // Asked again here, so the refusal does not depend on the caller having used CanShow first.
      if (!State().CanShow(m_id, page)) return VELRESULT_NOTFOUND;
      auto answer = NewCollection();
      // The reply repeats the page under key 0: page 7 gives 7 there.
      if (!answer || !answer->SetUInt32(0, page)) return VELRESULT_OUTOFMEMORY;
      *reply = answer.Detach();
      return VELRESULT_OK;
    };
    return Logged(QX_FEATURE_OP_SHOW, m_id, operation, record, arguments);
  }
};

class CFeatureObject final : public CComponentPart<IFeature> {
 public:
  explicit CFeatureObject(const _VELGUID& id) : CComponentPart(id, IID_IFeature), m_version(this) {}

  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    // The flag is read at each query. Setting it later hides the interface from new queries, but a
    // pointer handed out before keeps working. A removed component has no flags, so the interface
    // is still answered and GetVersionInfo then reports VELRESULT_NOTFOUND.
    if (IsSameVelGuid(iid, IID_IFeatureVersion))
      return suite::AnswerQuery(!(State().Flags(m_id) & QX_FEATURE_FLAG_NO_VERSION), &m_version, out);
    return CComponentPart::QueryInterface(iid, out);
  }
  VELRESULT GetProperties(qx::IKeyValueCollection** out) override {
    return Read(QX_FEATURE_OP_GET_PROPERTIES, QX_FEATURE_PROPERTIES, out);
  }
  VELRESULT GetRuntimeData(qx::IKeyValueCollection** out) override {
    return Read(QX_FEATURE_OP_GET_RUNTIME, QX_FEATURE_RUNTIME, out);
  }
  VELRESULT GetConfiguration(qx::IKeyValueCollection** out) override {
    return Read(QX_FEATURE_OP_GET_CONFIGURATION, QX_FEATURE_CONFIGURATION, out);
  }
  // Does not pass through Logged, so it is neither checked nor recorded.
  VELRESULT Reserved7() override { return VELRESULT_NOTIMPL; }
  VELRESULT GetStatusInterface(IFeatureStatus** out) override {
    return MakePart<CStatus>(QX_FEATURE_OP_GET_STATUS_INTERFACE, out);
  }
  VELRESULT GetUiLauncher(IFeatureUiLauncher** out) override {
    return MakePart<CLauncher>(QX_FEATURE_OP_GET_UI_LAUNCHER, out);
  }
  VELRESULT Advise(IFeatureEventSink* sink, uint32_t* cookie) override {
    return Logged(QX_FEATURE_OP_ADVISE, m_id, [&](Record& record) -> VELRESULT {
      if (!sink || !cookie) return VELRESULT_INVALIDARG;
      VELRESULT r = State().Advise(m_id, sink, cookie);
      // Logging the cookie lets a reader match this call with the later Unadvise.
      record.cookie = *cookie;
      return r;
    });
  }
  // Can block while an event is running in the sink on the service thread. Check lets this
  // operation through for a removed component, so old cookies can still be given back.
  VELRESULT Unadvise(uint32_t cookie) override {
    Record record = {};
    record.cookie = cookie;
    return Logged(QX_FEATURE_OP_UNADVISE, m_id, [&](Record&) { return State().Unadvise(m_id, cookie); }, record);
  }
  VELRESULT SendEvent(const _VELGUID& eventId, qx::IKeyValueCollection* arguments, _VELGUID* requestId) override {
    Record record = {};
    record.eventId = eventId;
    // A null requestId is allowed: the state then does nothing, and the log entry is the call's
    // only effect.
    record.hasRequestId = requestId != nullptr;
    auto operation = [&](Record& logged) {
      VELRESULT r = State().SendEvent(m_id, eventId, arguments, requestId);
      // Copied only after success, since before that the caller's variable may hold nothing
      // meaningful.
      if (requestId && VelSucceeded(r)) logged.requestId = *requestId;
      return r;
    };
    return Logged(QX_FEATURE_OP_SEND_EVENT, m_id, operation, record, arguments);
  }

 private:
  class CVersion final : public suite::CTable<IFeatureVersion, CFeatureObject> {
   public:
    using CTable::CTable;
    VELRESULT GetVersionInfo(qx::IKeyValueCollection** out) override {
      // The version table has no id of its own and uses its owner's, under the separate operation
      // QX_FEATURE_OP_GET_VERSION.
      const _VELGUID& id = m_owner->m_id;
      return Logged(QX_FEATURE_OP_GET_VERSION, id, [&](Record&) { return State().VersionInfo(id, out); });
    }
  };

  VELRESULT Read(uint32_t op, uint32_t section, qx::IKeyValueCollection** out) {
    return Logged(op, m_id, [&](Record&) { return State().Snapshot(m_id, section, out); });
  }

  template <class Part, class Interface>
  VELRESULT MakePart(uint32_t op, Interface** out) {
    // The part is created only after Check passes and a null out-parameter has been refused. It
    // gets the id, not a pointer to this object.
    return Logged(op, m_id, [&](Record&) -> VELRESULT {
      if (!out) return VELRESULT_INVALIDARG;
      *out = nullptr;
      return Hand<Part>(out, m_id);
    });
  }

  CVersion m_version;
};

class CManager final : public suite::CCounted<IFeatureManager> {
 public:
  // The id and the host are accepted for the factory's sake and are not used.
  CManager(std::atomic<uint32_t>& live, const _VELGUID&, IComponentHost*) : CCounted(live) {}

  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_IFeatureManager), this, out);
  }
  VELRESULT GetFeature(const _VELGUID& componentId, IFeature** out) override {
    // Returned before Logged, so a call with a null out-parameter leaves no record.
    if (!out) return VELRESULT_INVALIDARG;
    *out = nullptr;
    auto create = [&](Record&) { return Hand<CFeatureObject>(out, componentId); };
    // Check refuses an unknown component here, so no object is created for it and the result stays
    // null.
    return Logged(QX_FEATURE_OP_GET_FEATURE, componentId, create);
  }
  // Components the service does not know are left out of the answer.
  VELRESULT GetFeatures(const _VELGUID* componentIds, uint32_t count, qx::IKeyValueCollection** out) override {
    // Null ids are accepted with a count of 0 and give an empty collection.
    if (!out || (!componentIds && count)) return VELRESULT_INVALIDARG;
    *out = nullptr;
    return suite::CatchAll<VELRESULT>(VELRESULT_OUTOFMEMORY, VELRESULT_FAIL, [&]() -> VELRESULT {
      auto answer = NewCollection();
      if (!answer) return VELRESULT_OUTOFMEMORY;
      for (uint32_t i = 0; i < count; ++i) {
        Ref<IFeature> feature;
        auto create = [&](Record&) { return Hand<CFeatureObject, IFeature>(feature.Out(), componentIds[i]); };
        // Ids pass through Logged one by one, so each leaves its own record. A set failure also
        // leaves its component out without failing the call.
        if (VelFailed(Logged(QX_FEATURE_OP_GET_FEATURE, componentIds[i], create))) continue;
        // The key is the position in the input: with ids A, unknown, B the answer has keys 0 and
        // 2. A repeated id gets a separate object for each position.
        if (!answer->SetObjectValue(i, feature.Get())) return VELRESULT_OUTOFMEMORY;
      }
      *out = answer.Detach();
      return VELRESULT_OK;
    });
  }
};

// The manager is the library's one object; feature objects come from it.
VELRESULT MakeFactory(const _VELGUID& objectId, IComponentFactory** out) {
  // Other object ids are refused before a factory is made.
  if (!IsSameVelGuid(objectId, IID_IFeatureManager)) return VELRESULT_INVALIDARG;
  return suite::ServeFactory<CManager>(g_liveObjects, objectId, out);
}

}  // namespace
}  // namespace qxfeature

SUITE_EXPORT_COMPONENT_LIBRARY(qxfeature::g_liveObjects, qxfeature::MakeFactory)
