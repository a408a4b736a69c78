// Stand-in for the suite's file-reputation service: each request is answered on a thread of its own with the
// collections tests set for its path, and every request and answer is logged.
#include <qxFileRep/qxFileRep.h>

#include <suite/Exports.h>
#include <suite/Ref.h>
#include <suite/VelObject.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using suite::Ref;

// Takes requests about files and plays preset collections back to the requester's sink.
// RequestFileInfo picks the path's answer under the state's lock, logs the request and starts a
// thread running Deliver, which works on references of its own and does not take that lock. The
// thread handles gather in the shared state until JoinDeliveries takes them out and joins them,
// which waiting and resetting both rely on. Answers and an injected failure must be set before the
// request they are meant for, because a request reads them when it is taken.
struct Answer {
  Ref<qx::IKeyValueCollection> info;
  Ref<qx::IKeyValueCollection> lineage;
};

struct ServiceState {
  std::mutex lock;
  std::map<std::wstring, Answer> answers;  // by lower-case path; L"" for any path
  HRESULT failure = S_OK;
  // Guarded by the lock. Each thread has to be joined before its handle is destroyed, or the
  // process terminates.
  std::vector<std::thread> deliveries;
  suite::CCallLog<qxFileRepLogRecord> log;
};

ServiceState& State() {
  static ServiceState* state = new ServiceState();  // outlives every delivery thread
  return *state;
}

std::atomic<uint32_t> g_liveObjects{0};

// Setting and looking up an answer both go through here, so "C:\A.EXE" and "c:\a.exe" share one
// key.
std::wstring Lower(std::wstring text) {
  std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) { return std::towlower(c); });
  return text;
}

// A request is logged with State().lock held, so this must not take that non-recursive mutex
// itself.
void Log(uint32_t operation, HRESULT result, const std::wstring& path) {
  qxFileRepLogRecord record = {};
  record.operation = operation;
  record.result = result;
  // Copies at most 519 units; the zeroed record keeps its last one as the terminator.
  wcsncpy(record.path, path.c_str(), std::size(record.path) - 1);
  State().log.Add(record);
}

void Deliver(Ref<IFileResultSink> sink, Answer answer, std::wstring path) {
  // An exception that left the thread's function would end the process.
  suite::CatchAll<HRESULT>(E_OUTOFMEMORY, E_UNEXPECTED, [&] {
    // The sink is called before Log runs, so the record holds its result. A failure here does not
    // hold back the lineage.
    if (answer.info) Log(QX_FILEREP_OP_FILE_INFO, sink->OnFileInfo(answer.info.Get()), path);
    if (answer.lineage) Log(QX_FILEREP_OP_LINEAGE, sink->OnLineageInfo(answer.lineage.Get()), path);
    return S_OK;
  });
}

class CService final : public suite::CHosted<IFileReputation> {
 public:
  CService(std::atomic<uint32_t>& live, const _VELGUID&, IComponentHost* host) : CHosted(live, host) {}

  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_IFileReputation),
                              static_cast<IFileReputation*>(this), out);
  }

  HRESULT RequestFileInfo(qx::IStringObject* path, IFileResultSink* sink) override {
    return suite::CatchAll<HRESULT>(E_OUTOFMEMORY, E_UNEXPECTED, [&]() -> HRESULT {
      std::wstring text = path && path->GetText() ? path->GetText() : L"";
      // A missing path or sink outranks the injected failure, and is logged as well.
      HRESULT hr = !path || !sink ? E_POINTER : S_OK;
      std::lock_guard<std::mutex> guard(State().lock);
      if (SUCCEEDED(hr)) hr = State().failure;
      // Logged before the thread exists, so a request's record precedes those of its answers.
      Log(QX_FILEREP_OP_REQUEST, hr, text);
      if (FAILED(hr)) return hr;
      auto found = State().answers.find(Lower(text));
      // With no entry under L"" either, the answer stays empty and its thread ends without calling
      // the sink.
      if (found == State().answers.end()) found = State().answers.find(L"");
      Answer answer = found == State().answers.end() ? Answer() : found->second;
      State().deliveries.emplace_back(Deliver, Ref<IFileResultSink>::Share(sink), std::move(answer), text);
      return S_OK;
    });
  }
};

VELRESULT MakeFactory(const _VELGUID& objectId, IComponentFactory** out) {
  if (!IsSameVelGuid(objectId, CLSID_FileReputation)) return VELRESULT_INVALIDARG;
  return suite::ServeFactory<CService>(g_liveObjects, objectId, out);
}

// Joins the delivery threads started so far; new ones may start meanwhile.
void JoinDeliveries() {
  std::vector<std::thread> running;
  {
    std::lock_guard<std::mutex> guard(State().lock);
    // Swapped out so that the joins run without the lock: a sink that makes another request from
    // its callback needs the lock, and joining its thread while holding it would deadlock.
    running.swap(State().deliveries);
  }
  for (std::thread& thread : running) thread.join();
}

}  // namespace

SUITE_EXPORT_COMPONENT_LIBRARY(g_liveObjects, MakeFactory)
SUITE_EXPORT_CALL_LOG(qxFileRepTestLog, qxFileRepLogRecord, State().log)

extern "C" BOOL qxFileRepTestSetAnswer(const wchar_t* path, qx::IKeyValueCollection* info,
                                       qx::IKeyValueCollection* lineage) {
  return suite::CatchAll<BOOL>(FALSE, FALSE, [&] {
    Answer answer{Ref<qx::IKeyValueCollection>::Share(info), Ref<qx::IKeyValueCollection>::Share(lineage)};
    std::lock_guard<std::mutex> guard(State().lock);
    State().answers[Lower(path ? path : L"")] = std::move(answer);
    return TRUE;
  });
}

extern "C" void qxFileRepTestSetFailure(HRESULT hr) {
  std::lock_guard<std::mutex> guard(State().lock);
  State().failure = hr;
}

extern "C" BOOL qxFileRepTestWaitIdle(DWORD milliseconds) {
  ULONGLONG end = GetTickCount64() + milliseconds;
  // A sink may have made a new request during the joins, so passes repeat until the list is found
  // empty. With 0 milliseconds there is still one pass, and TRUE if it leaves nothing behind.
  for (;;) {
    JoinDeliveries();
    {
      std::lock_guard<std::mutex> guard(State().lock);
      if (State().deliveries.empty()) return TRUE;
    }
    if (GetTickCount64() >= end) return FALSE;
  }
}

extern "C" void qxFileRepTestReset(void) {
  JoinDeliveries();
  // Declared outside the locked block, so the old collections are released after the lock is.
  std::map<std::wstring, Answer> old;
  {
    std::lock_guard<std::mutex> guard(State().lock);
    old.swap(State().answers);
    State().failure = S_OK;
  }
  qxFileRepTestLogClear();
}
