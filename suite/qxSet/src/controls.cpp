/*
 * Holds one shared, lock-guarded set of switches that the exported test functions write and the
 * library's operations read, next to a separate log of the calls made. An operation asks
 * InjectedFailure before doing its work and returns through Logged, so a forced failure lands in
 * the log just as a real result does. ResetControls empties the log and puts the switches back to
 * their initial values.
 */
#include "controls.h"

#include "store.h"

#include <suite/CallLog.h>
#include <suite/Exports.h>
#include <suite/Singleton.h>

#include <cwchar>
#include <map>
#include <mutex>
#include <utility>

namespace qxset {

std::atomic<uint32_t> g_liveObjects{0};

namespace {

struct CControls {
  std::mutex lock;
  uint32_t interfaces = QX_SET_HAS_ALL;
  // By operation and folded path; an empty path matches every path.
  std::map<std::pair<uint32_t, std::wstring>, VELRESULT> failures;
  bool crashPending = false;
  uint32_t crashBytes = 0;
};

CControls& Controls() {
  return suite::LeakySingleton<CControls>();
}

suite::CCallLog<qxSetLogRecord>& CallLog() {
  return suite::LeakySingleton<suite::CCallLog<qxSetLogRecord>>();
}

}  // namespace

uint32_t Interfaces() {
  std::lock_guard<std::mutex> guard(Controls().lock);
  return Controls().interfaces;
}

bool Offers(uint32_t bit) { return (Interfaces() & bit) != 0; }

// The entry with the empty path is looked up first and wins: with 5 set for every path and 7 for
// this one, the answer is 5.
VELRESULT InjectedFailure(uint32_t operation, const std::wstring& path) {
  CControls& c = Controls();
  std::lock_guard<std::mutex> guard(c.lock);
  if (c.failures.empty()) return 0;
  auto any = c.failures.find({operation, std::wstring()});
  if (any != c.failures.end()) return any->second;
  auto exact = c.failures.find({operation, Fold(path)});
  return exact == c.failures.end() ? 0 : exact->second;
}

// Hands the result back unchanged, so that a caller can log and return in one expression.
VELRESULT Logged(uint32_t operation, VELRESULT result, const std::wstring& path, const wchar_t* name) {
  qxSetLogRecord record = {};
  record.operation = operation;
  record.result = result;
  swprintf(record.path, sizeof record.path / sizeof(wchar_t), L"%ls", path.c_str());
  swprintf(record.name, sizeof record.name / sizeof(wchar_t), L"%ls", name ? name : L"");
  CallLog().Add(record);
  return result;
}

// Disarms the crash while reading it, so one setting hits one write; bytes is left alone when
// nothing is pending.
bool TakeWriteCrash(uint32_t& bytes) {
  CControls& c = Controls();
  std::lock_guard<std::mutex> guard(c.lock);
  if (!c.crashPending) return false;
  c.crashPending = false;
  bytes = c.crashBytes;
  return true;
}

// The live object count stays as it is, since callers may still hold objects.
void ResetControls() {
  CallLog().Clear();
  CControls& c = Controls();
  std::lock_guard<std::mutex> guard(c.lock);
  c.interfaces = QX_SET_HAS_ALL;
  c.failures.clear();
  c.crashPending = false;
  c.crashBytes = 0;
}

}  // namespace qxset

using namespace qxset;

extern "C" void qxSetTestSetInterfaces(uint32_t mask) {
  std::lock_guard<std::mutex> guard(Controls().lock);
  Controls().interfaces = mask & QX_SET_HAS_ALL;
}

// Code 0 removes the entry, because InjectedFailure uses 0 for "none". Clearing with a null path
// leaves entries for single paths in place.
extern "C" void qxSetTestSetFailure(uint32_t operation, const wchar_t* path, VELRESULT code) {
  std::pair<uint32_t, std::wstring> key(operation, path ? Fold(path) : std::wstring());
  std::lock_guard<std::mutex> guard(Controls().lock);
  if (code == 0)
    Controls().failures.erase(key);
  else
    Controls().failures[key] = code;
}

extern "C" void qxSetTestSetWriteCrash(uint32_t bytes) {
  std::lock_guard<std::mutex> guard(Controls().lock);
  Controls().crashPending = true;
  Controls().crashBytes = bytes;
}

SUITE_EXPORT_CALL_LOG(qxSetTestLog, qxSetLogRecord, CallLog())
