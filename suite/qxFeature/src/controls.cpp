// The control surface of the feature service: components and their values, failures, events, held requests and
// the call log.
#include "controls.h"

#include "state.h"

#include <suite/Exports.h>
#include <suite/Singleton.h>

namespace qxfeature {
namespace {

// Stores one typed value in a section of a component. The callers name T outright because DWORD is
// a different type from uint32_t, and the type picks the alternative of Value that PutValue later
// turns into the matching setter.
template <class T>
BOOL SetSectionValue(const _VELGUID* id, DWORD section, DWORD key, T value) {
  // The section is an index into c.sections, so it is bounded before use. QX_FEATURE_CONFIGURATION
  // is the highest one accepted.
  if (section > QX_FEATURE_CONFIGURATION) return FALSE;
  // Id, name and version belong to the service.
  if (section == QX_FEATURE_PROPERTIES &&
      (key == QX_FEATURE_PROPERTY_ID || key == QX_FEATURE_PROPERTY_NAME || key == QX_FEATURE_PROPERTY_VERSION))
    return FALSE;
  return State().Change(id, [&](Component& c) {
    c.sections[section][key] = Value(std::move(value));
    return true;
  });
}

// A change event: bool 4 with list 9 (runtime data) or bool 5 with list 8 (configuration).
Ref<qx::IKeyValueCollection> ChangeEvent(bool runtime, const DWORD* keys, DWORD count) {
  auto event = NewCollection();
  // The flag alone makes a valid event, so null keys give a change event without a list. Keys {3,
  // 7} for runtime data give bool 4 and a list 9 of 3 and 7. A count of 0 with non-null keys gives
  // an empty list.
  if (!event || !event->SetBool(runtime ? QX_FEATURE_EVENT_RUNTIME_CHANGED : QX_FEATURE_EVENT_CONFIG_CHANGED, true))
    return {};
  if (!keys) return event;
  auto list = Ref<qx::IValueList>::Attach(qx::CreateValueList());
  if (!list) return {};
  for (DWORD i = 0; i < count; ++i)
    if (!list->AppendUInt32(keys[i])) return {};
  if (!event->SetObjectValue(runtime ? QX_FEATURE_EVENT_RUNTIME_KEYS : QX_FEATURE_EVENT_CONFIG_KEYS, list.Get()))
    return {};
  return event;
}

}  // namespace

suite::CCallLog<LogEntry>& CallLog() {
  return suite::LeakySingleton<suite::CCallLog<LogEntry>>();
}

// Runs on the thread that made the call, so the thread id taken here is the caller's. The entry
// keeps a reference to the arguments, which lets them be read after the call has returned.
void LogCall(qxFeatureLogRecord record, qx::IKeyValueCollection* arguments) {
  record.threadId = GetCurrentThreadId();
  CallLog().Add({record, Ref<qx::IKeyValueCollection>::Share(arguments)});
}

}  // namespace qxfeature

using namespace qxfeature;

extern "C" void qxFeatureTestReset(void) {
  // The state goes first: releasing its sinks may call back into the service, and what those calls
  // log is then cleared with the rest.
  State().Reset();
  CallLog().Clear();
}

extern "C" BOOL qxFeatureTestAddComponent(const _VELGUID* id, const wchar_t* name, DWORD state) {
  return id && State().AddComponent(*id, name, state);
}
extern "C" BOOL qxFeatureTestRemoveComponent(const _VELGUID* id) { return id && State().RemoveComponent(*id); }
extern "C" BOOL qxFeatureTestSetFlags(const _VELGUID* id, DWORD flags) {
  return State().Change(id, [&](Component& c) {
    c.flags = flags;
    return true;
  });
}
extern "C" BOOL qxFeatureTestSetState(const _VELGUID* id, DWORD state) {
  // The state is an ordinary value among the properties, in the slot NewComponent fills, so
  // qxFeatureTestSetU32 with the same section and key has the same effect.
  return SetSectionValue<uint32_t>(id, QX_FEATURE_PROPERTIES, QX_FEATURE_PROPERTY_STATE, state);
}
extern "C" BOOL qxFeatureTestSetBool(const _VELGUID* id, DWORD section, DWORD key, BOOL value) {
  // A BOOL may hold other values than 0 and 1; the comparison turns 2 into true.
  return SetSectionValue<bool>(id, section, key, value != FALSE);
}
extern "C" BOOL qxFeatureTestSetU32(const _VELGUID* id, DWORD section, DWORD key, DWORD value) {
  return SetSectionValue<uint32_t>(id, section, key, value);
}
extern "C" BOOL qxFeatureTestSetU64(const _VELGUID* id, DWORD section, DWORD key, ULONGLONG value) {
  return SetSectionValue<uint64_t>(id, section, key, value);
}
extern "C" BOOL qxFeatureTestSetText(const _VELGUID* id, DWORD section, DWORD key, const wchar_t* text) {
  // A std::wstring cannot be built from a null pointer, so null text is stored as an empty string.
  return SetSectionValue<std::wstring>(id, section, key, text ? text : L"");
}
extern "C" BOOL qxFeatureTestDeleteValue(const _VELGUID* id, DWORD section, DWORD key) {
  if (section > QX_FEATURE_CONFIGURATION) return FALSE;
  // The lambda reports false when the key was absent. Id, name and version are never kept in the
  // section, so asking to delete them finds nothing.
  return State().Change(id, [&](Component& c) { return c.sections[section].erase(key) != 0; });
}
extern "C" BOOL qxFeatureTestBumpVersion(const _VELGUID* id) {
  return State().Change(id, [](Component& c) {
    ++c.version;
    return true;
  });
}
extern "C" ULONGLONG qxFeatureTestGetVersion(const _VELGUID* id) {
  // Stays 0 when the lambda below does not run.
  ULONGLONG version = 0;
  State().Change(id, [&](Component& c) {
    version = c.version;
    return true;
  });
  return version;
}
extern "C" BOOL qxFeatureTestSetStatus(const _VELGUID* id, DWORD status) {
  return State().Change(id, [&](Component& c) {
    c.status = status;
    return true;
  });
}
extern "C" BOOL qxFeatureTestSetStatusDetail(const _VELGUID* id, DWORD key, DWORD value) {
  return State().Change(id, [&](Component& c) {
    c.details[key] = value;
    return true;
  });
}
extern "C" BOOL qxFeatureTestSetPage(const _VELGUID* id, DWORD page, BOOL canShow) {
  return State().Change(id, [&](Component& c) {
    if (canShow) c.pages.insert(page);
    else c.pages.erase(page);
    return true;
  });
}
extern "C" BOOL qxFeatureTestSetFailure(const _VELGUID* id, DWORD operation, VELRESULT code) {
  // Operation 0 and numbers from QX_FEATURE_OP_COUNT up are refused.
  if (operation == 0 || operation >= QX_FEATURE_OP_COUNT) return FALSE;
  return State().Change(id, [&](Component& c) {
    // VELRESULT_OK takes the failure away. Another code is returned by Check before the operation
    // runs, on each call until it is removed.
    if (code == VELRESULT_OK) c.failures.erase(operation);
    else c.failures[operation] = code;
    return true;
  });
}

// TRUE means that the event was queued, not delivered; qxFeatureTestWaitIdle waits for the
// delivery. Properties have no change event, so that section is refused.
extern "C" BOOL qxFeatureTestFireChange(const _VELGUID* id, DWORD section, const DWORD* keys, DWORD count) {
  if (!id || (section != QX_FEATURE_RUNTIME && section != QX_FEATURE_CONFIGURATION) || !State().IsKnown(*id))
    return FALSE;
  auto event = ChangeEvent(section == QX_FEATURE_RUNTIME, keys, count);
  if (!event) return FALSE;
  // A change event carries the component's own id as its event id and has no second collection.
  State().Enqueue({*id, *id, event, {}});
  return TRUE;
}
extern "C" BOOL qxFeatureTestFireEvent(const _VELGUID* id, const _VELGUID* eventId, qx::IKeyValueCollection* first,
                                       qx::IKeyValueCollection* second) {
  if (!id || !eventId || !State().IsKnown(*id)) return FALSE;
  State().Enqueue(
      {*id, *eventId, Ref<qx::IKeyValueCollection>::Share(first), Ref<qx::IKeyValueCollection>::Share(second)});
  return TRUE;
}
extern "C" BOOL qxFeatureTestAnswer(const _VELGUID* requestId, qx::IKeyValueCollection* reply) {
  return requestId && State().Answer(*requestId, reply);
}

// A second collection given here takes the place of the arguments that the held request was sent
// with.
extern "C" BOOL qxFeatureTestAnswerEx(const _VELGUID* requestId, qx::IKeyValueCollection* reply,
                                      qx::IKeyValueCollection* second) {
  return requestId && State().Answer(*requestId, reply, second);
}
extern "C" DWORD qxFeatureTestHeldRequestCount(void) { return State().HeldCount(); }
extern "C" BOOL qxFeatureTestWaitIdle(DWORD milliseconds) { return State().WaitIdle(milliseconds); }
// Gives 0 while no event has been queued yet, as the thread starts with the first one.
extern "C" DWORD qxFeatureTestServiceThreadId(void) { return State().ServiceThreadId(); }
extern "C" DWORD qxFeatureTestSubscriberCount(const _VELGUID* id) { return id ? State().SubscriberCount(*id) : 0; }
// Counts calls of sinks, not events: one event with two subscribers adds 2, and a sink that throws
// is counted too.
extern "C" DWORD qxFeatureTestDeliveredCount(void) { return State().DeliveredCount(); }

SUITE_EXPORT_CALL_LOG(qxFeatureTestLog, qxFeatureLogRecord, CallLog())

extern "C" qx::IKeyValueCollection* qxFeatureTestLogArguments(DWORD index) {
  qx::IKeyValueCollection* arguments = nullptr;
  // The new reference is taken while the entry is being read, so the collection survives a later
  // clearing of the log. The result stays null if the entry is not read.
  CallLog().Read(index, [&](const LogEntry& entry) { arguments = entry.arguments.NewReference(); });
  return arguments;
}
