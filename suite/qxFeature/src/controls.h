// What the control surface reads back of the feature objects' calls.
#pragma once
#include <qxFeature/qxFeature.h>
#include <suite/CallLog.h>
#include <suite/Ref.h>

namespace qxfeature {

struct LogEntry {
  qxFeatureLogRecord record;
  suite::Ref<qx::IKeyValueCollection> arguments;  // of SendEvent and Show
};

suite::CCallLog<LogEntry>& CallLog();

// One record of a call on this thread.
void LogCall(qxFeatureLogRecord record, qx::IKeyValueCollection* arguments);

}  // namespace qxfeature
