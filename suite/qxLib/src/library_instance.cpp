/*
 * Implements the component host that clients get from qxCreateLibraryInstance. Objects come either
 * from the process-wide broker or from a library file, which goes through the instance's own
 * library set. Each instance counts references per module, while one global lock covers those
 * counts, the list of live instances and the order of the log. The last Release removes the
 * instance from the list and then frees its unused libraries.
 */
#include "components.h"
#include "internal.h"

#include <suite/CallLog.h>
#include <suite/Exports.h>
#include <suite/VelObject.h>

#include <atomic>
#include <map>
#include <set>
#include <suite/Singleton.h>

namespace {

// The instance's first interface: only what every component object has.
struct ILibraryInstance : IVelUnknown {
 protected:
  // Protected and not virtual, so nobody can delete an instance through this interface; its life
  // ends in Release.
  ~ILibraryInstance() = default;
};

class CLibraryInstance;

// Module references of every live instance behind one lock, so that the control surface sees a consistent picture
// across instances; each call is logged under it, in the order the counts changed.
std::mutex g_lock;
std::set<CLibraryInstance*>& Instances() {
  return suite::LeakySingleton<std::set<CLibraryInstance*>>();
}
suite::CCallLog<qx::ModuleRefRecord>& Log() {
  return suite::LeakySingleton<suite::CCallLog<qx::ModuleRefRecord>>();
}

class CLibraryInstance final : public ILibraryInstance, public IComponentHost {
 public:
  CLibraryInstance() {
    std::lock_guard<std::mutex> guard(g_lock);
    Instances().insert(this);
  }

  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    // The host interface and the first interface are different base subobjects, so each identifier
    // must be answered with its own pointer.
    if (IsSameVelGuid(iid, IID_IComponentHost)) return suite::AnswerQuery(true, Host(), out);
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL), static_cast<ILibraryInstance*>(this), out);
  }
  uint64_t AddRef() override { return ++m_refs; }
  uint64_t Release() override {
    // The local copy is what makes the return valid, since the object may be gone after the
    // delete. The atomic decrement lets just one thread see 0.
    uint64_t n = --m_refs;
    if (n == 0) delete this;
    return n;
  }

  VELRESULT GetObjectBroker(IObjectBroker** out) override {
    if (!out) return VELRESULT_INVALIDARG;
    *out = qxGetObjectBroker();
    (*out)->AddRef();
    return VELRESULT_OK;
  }
  VELRESULT CreateObject(const _VELGUID& objectId, const _VELGUID& iid, void** out) override {
    return qxGetObjectBroker()->CreateObject(objectId, iid, out);
  }
  VELRESULT CreateObjectFromFile(const wchar_t* path, const _VELGUID& objectId, const _VELGUID& iid,
                                 uint32_t trustMode, void** out) override {
    return m_libraries.CreateFromFile(path, objectId, iid, trustMode, out);
  }
  VELRESULT Reserved7() override { return VELRESULT_NOTIMPL; }
  VELRESULT GetModuleRefCount(HMODULE module, uint32_t* count) override {
    if (!count) return VELRESULT_INVALIDARG;
    std::lock_guard<std::mutex> guard(g_lock);
    *count = CountLocked(module);
    return VELRESULT_OK;
  }
  VELRESULT Reserved9() override { return VELRESULT_NOTIMPL; }
  // A release without a matching add is expected (objects whose host was only set); the count stays at 0.
  VELRESULT ReleaseModuleRef(HMODULE module) override {
    std::lock_guard<std::mutex> guard(g_lock);
    VELRESULT r = VELRESULT_INVALIDARG;
    if (module) {
      auto it = m_moduleRefs.find(module);
      if (it != m_moduleRefs.end() && it->second > 0) {
        // A count that reaches 0 loses its entry. Two adds and three releases give 1, 2, 1, 0, and
        // the third release finds nothing and answers VELRESULT_FALSE.
        if (--it->second == 0) m_moduleRefs.erase(it);
        r = VELRESULT_OK;
      } else {
        r = VELRESULT_FALSE;
      }
    }
    // Logged after the change and still under the lock, so the entry carries the new count. Calls
    // with a null module are logged too.
    LogLocked(module, qx::kModuleRefRelease, r);
    return r;
  }
  VELRESULT AddModuleRef(HMODULE module) override {
    std::lock_guard<std::mutex> guard(g_lock);
    VELRESULT r = VELRESULT_INVALIDARG;
    if (module) {
      ++m_moduleRefs[module];
      r = VELRESULT_OK;
    }
    LogLocked(module, qx::kModuleRefAdd, r);
    return r;
  }

  // The caller must hold g_lock, which is not recursive. Using find avoids creating an entry for a
  // module that was only asked about.
  uint32_t CountLocked(HMODULE module) const {
    auto it = m_moduleRefs.find(module);
    return it == m_moduleRefs.end() ? 0 : it->second;
  }
  IComponentHost* Host() { return this; }

 private:
  ~CLibraryInstance() {
    {
      std::lock_guard<std::mutex> guard(g_lock);
      Instances().erase(this);
    }
    // Runs after g_lock is released: unloading a library runs its detach code, which would
    // deadlock if it called back into something that takes this lock.
    m_libraries.FreeUnused();
  }

  void LogLocked(HMODULE module, uint32_t operation, VELRESULT result) {
    Log().Add({Host(), module, operation, CountLocked(module), result});
  }

  // Starts at 0; qxCreateLibraryInstance adds the first reference, which the caller must release.
  std::atomic<uint64_t> m_refs{0};
  std::map<HMODULE, uint32_t> m_moduleRefs;
  qxlib::CLibrarySet m_libraries;
};

}  // namespace

extern "C" IComponentHost* qxCreateLibraryInstance(void) {
  auto* instance = new (std::nothrow) CLibraryInstance();
  if (!instance) return nullptr;
  instance->AddRef();
  return instance->Host();
}

SUITE_EXPORT_CALL_LOG(qxTestModuleRefLog, qx::ModuleRefRecord, Log())

extern "C" DWORD qxTestModuleRefCount(IComponentHost* instance, HMODULE module) {
  std::lock_guard<std::mutex> guard(g_lock);
  DWORD total = 0;
  // The given pointer is only compared, never dereferenced, so one to an instance already gone
  // simply adds nothing. Null sums over all live instances.
  for (CLibraryInstance* i : Instances())
    if (!instance || i->Host() == instance) total += i->CountLocked(module);
  return total;
}

extern "C" DWORD qxTestLibraryInstanceCount(void) {
  std::lock_guard<std::mutex> guard(g_lock);
  return static_cast<DWORD>(Instances().size());
}
