// Stand-in for the suite's remote-task notification service: connections that register a client's event sink,
// events that tests and the demo host send through the service's own thread, and the sinks' replies, logged.
#include "state.h"

#include <suite/Exports.h>
#include <suite/VelObject.h>

#include <utility>

namespace qxrmt {
namespace {

// Each object owns one numbered entry in State().connections from construction to destruction.
// RegisterSink, UnregisterSink and Shutdown all run through Operation, which decides whether the
// call's own body runs at all and logs the result.
class CService final : public suite::CHosted<IRemoteTaskService> {
 public:
  CService(std::atomic<uint32_t>& live, const _VELGUID&, IComponentHost* host)
      : CHosted(live, host), m_connection([] {
          // Numbers start at 1 because the counter is raised before use, which leaves 0 free to
          // mean no connection in the log and in `delivering`.
          std::lock_guard<std::mutex> guard(State().lock);
          uint32_t number = ++State().lastConnection;
          State().connections[number] = Connection();
          return number;
        }()) {
    Log(QX_RMT_OP_CREATED, m_connection, S_OK);
  }

  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_IRemoteTaskService),
                              static_cast<IRemoteTaskService*>(this), out);
  }

  HRESULT RegisterSink(IVelUnknown* sink) override {
    // The client's sink is queried before the lock is taken, since that call runs foreign code.
    // `events` is declared before `guard`, so when a sink is already registered the lock is
    // released first and the refused reference goes after it.
    return Operation(QX_RMT_OP_REGISTER_SINK, [&] {
      if (!sink) return E_POINTER;
      auto events = suite::Ref<IRemoteTaskEventSink>::Query(sink, IID_IRemoteTaskEventSink);
      if (!events) return E_NOINTERFACE;
      std::lock_guard<std::mutex> guard(State().lock);
      Connection& connection = State().connections[m_connection];
      if (connection.sink) return QX_RMT_E_SINK_REGISTERED;
      connection.sink = std::move(events);
      return S_OK;
    });
  }

  HRESULT UnregisterSink() override {
    return Operation(QX_RMT_OP_UNREGISTER_SINK, [&] { return DropSink(m_connection, false); });
  }

  HRESULT Shutdown() override {
    return Operation(QX_RMT_OP_SHUTDOWN, [&] {
      // A first Shutdown on a connection without a sink is still a success, so DropSink's S_FALSE
      // becomes S_OK. The caller sees S_FALSE only from a repeated Shutdown, which Operation
      // answers without running this body.
      HRESULT hr = DropSink(m_connection, true);
      return hr == S_FALSE ? S_OK : hr;
    });
  }

 private:
  ~CService() override {
    // DropSink comes before the erase so that a sink call running on the service's thread can end,
    // and so that the sink is released outside the lock. Erasing the entry with its sink still
    // inside would release it under the lock.
    DropSink(m_connection, true);
    {
      std::lock_guard<std::mutex> guard(State().lock);
      State().connections.erase(m_connection);
    }
    Log(QX_RMT_OP_RELEASED, m_connection, S_OK);
  }

  // An operation's frame: the failure tests asked for, a connection shut down, the log.
  template <class Body>
  HRESULT Operation(uint32_t operation, Body body) {
    return suite::CatchAll<HRESULT>(E_OUTOFMEMORY, E_UNEXPECTED, [&] {
      HRESULT hr = S_OK;
      bool shutDown = false;
      {
        // The lock covers only these reads: the bodies take the same non-recursive mutex, so
        // holding it across body() would deadlock. An injected failure wins over the shut-down
        // state. After Shutdown, UnregisterSink gives QX_RMT_E_DISCONNECTED and Shutdown gives
        // S_FALSE.
        std::lock_guard<std::mutex> guard(State().lock);
        hr = Failure(operation);
        shutDown = State().connections[m_connection].shutDown;
      }
      if (SUCCEEDED(hr) && shutDown) hr = operation == QX_RMT_OP_SHUTDOWN ? S_FALSE : QX_RMT_E_DISCONNECTED;
      else if (SUCCEEDED(hr)) hr = body();
      Log(operation, m_connection, hr);
      return hr;
    });
  }

  const uint32_t m_connection;
};

VELRESULT MakeFactory(const _VELGUID& objectId, IComponentFactory** out) {
  if (!IsSameVelGuid(objectId, CLSID_RemoteTaskService)) return VELRESULT_INVALIDARG;
  // A creation failure is decided before any object exists, hence connection 0 in its log record.
  // The injected code appears only in that record; the caller gets VELRESULT_FAIL.
  HRESULT hr = Failure(QX_RMT_OP_CREATED);
  if (FAILED(hr)) {
    Log(QX_RMT_OP_CREATED, 0, hr);
    return VELRESULT_FAIL;
  }
  return suite::ServeFactory<CService>(g_liveObjects, objectId, out);
}

}  // namespace
}  // namespace qxrmt

using namespace qxrmt;

SUITE_EXPORT_COMPONENT_LIBRARY(g_liveObjects, MakeFactory)
SUITE_EXPORT_CALL_LOG(qxRmtTaskTestLog, qxRmtTaskLogRecord, State().log)

extern "C" HRESULT qxRmtTaskTestSendEvent(qx::IKeyValueCollection* event, DWORD flags, DWORD milliseconds,
                                          qxRmtTaskDelivery* delivery) {
  return suite::CatchAll<HRESULT>(E_OUTOFMEMORY, E_UNEXPECTED, [&]() -> HRESULT {
    Pending pending;
    // A null event is sent as an empty collection. A sink receives a null pointer only when
    // QX_RMT_SEND_NO_EVENT is set.
    pending.event = event ? suite::Ref<qx::IKeyValueCollection>::Share(event)
                          : suite::Ref<qx::IKeyValueCollection>::Attach(qx::CreateKeyValueCollection());
    if (!pending.event) return E_OUTOFMEMORY;
    pending.flags = flags;
    // The text is made on the sender's thread before queueing, so each sink's log record shows the
    // event as it was sent, even if an earlier sink changed it.
    pending.text = Describe(flags & QX_RMT_SEND_NO_EVENT ? nullptr : pending.event.Get());
    HRESULT hr = S_OK;
    uint32_t serial = Queue(std::move(pending), hr);
    if (!serial) return hr;
    qxRmtTaskDelivery outcome = {};
    // The serial is filled in before the wait, so a sender that times out still learns which event
    // it queued. That event stays queued and is delivered later.
    outcome.event = serial;
    bool done = WaitForDelivery(serial, milliseconds, outcome);
    if (delivery) *delivery = outcome;
    // S_OK says only that the delivery ended in time; what the sink answered is in the outcome's
    // `result`.
    return done ? S_OK : HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  });
}

extern "C" DWORD qxRmtTaskTestSinkCount(void) {
  std::lock_guard<std::mutex> guard(State().lock);
  DWORD count = 0;
  // Connections stay in the map after losing their sink, until their service object goes, so the
  // map's size would count too many.
  for (const auto& entry : State().connections)
    if (entry.second.sink) ++count;
  return count;
}

extern "C" void qxRmtTaskTestSetFailure(uint32_t operation, HRESULT hr) {
  try {
    State().failures.Set(operation, static_cast<uint32_t>(hr));
  } catch (...) {
  }
}

extern "C" void qxRmtTaskTestReset(void) {
  // Connections, queued events, uncollected outcomes and both number counters survive a reset.
  State().failures.Clear();
  qxRmtTaskTestLogClear();
}
