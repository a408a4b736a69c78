// The ATL subset of the module: critical sections, the base module with its resource-instance list, the
// module with its termination functions, and resource lookups that search the list.
#pragma once
#include <windows.h>

#include <vector>

namespace ATL {

class CComCriticalSection {
 public:
  CComCriticalSection() { InitializeCriticalSection(&m_sec); }
  CComCriticalSection(const CComCriticalSection&) = delete;
  CComCriticalSection& operator=(const CComCriticalSection&) = delete;
  ~CComCriticalSection() { DeleteCriticalSection(&m_sec); }
  void Lock() { EnterCriticalSection(&m_sec); }
  void Unlock() { LeaveCriticalSection(&m_sec); }

 private:
  CRITICAL_SECTION m_sec;
};

class CComCritSecLock {
 public:
  explicit CComCritSecLock(CComCriticalSection& cs) : m_cs(cs) { m_cs.Lock(); }
  CComCritSecLock(const CComCritSecLock&) = delete;
  CComCritSecLock& operator=(const CComCritSecLock&) = delete;
  ~CComCritSecLock() { m_cs.Unlock(); }

 private:
  CComCriticalSection& m_cs;
};

// Resource lookups search the resource-instance list in order, then the current resource instance.
class CAtlBaseModule {
 public:
  CAtlBaseModule();
  CAtlBaseModule(const CAtlBaseModule&) = delete;
  CAtlBaseModule& operator=(const CAtlBaseModule&) = delete;

  HINSTANCE GetModuleInstance() const { return m_hInst; }
  HINSTANCE GetResourceInstance() const { return m_hInstResource; }
  HINSTANCE SetResourceInstance(HINSTANCE instance);
  [[nodiscard]] bool AddResourceInstance(HINSTANCE instance);
  bool RemoveResourceInstance(HINSTANCE instance);
  // 0..count-1: the list; count: the current resource instance; past it: null.
  HINSTANCE GetHInstanceAt(int index);
  int GetResourceInstanceCount();

  CComCriticalSection m_csResource;

 private:
  HINSTANCE m_hInst;
  HINSTANCE volatile m_hInstResource;
  std::vector<HINSTANCE> m_rgResourceInstance;
};

extern CAtlBaseModule _AtlBaseModule;

using _ATL_TERMFUNC = void (*)(DWORD_PTR data);

// The module: functions run once when it terminates, newest first. A module object is declared as
// CAtlModuleObject<its class>, whose destructor terminates it.
class CAtlModule {
 public:
  CAtlModule() = default;
  CAtlModule(const CAtlModule&) = delete;
  CAtlModule& operator=(const CAtlModule&) = delete;
  [[nodiscard]] HRESULT AddTermFunc(_ATL_TERMFUNC function, DWORD_PTR data);
  void Term();

 protected:
  // Members go most derived first: a base destructor that terminated would run the termination functions after
  // the members of the derived classes, which they use, were gone.
  virtual ~CAtlModule() = default;

 private:
  struct TermFunc {
    _ATL_TERMFUNC function;
    DWORD_PTR data;
  };
  CComCriticalSection m_csTerm;
  std::vector<TermFunc> m_termFuncs;
};

class CAtlDllModule : public CAtlModule {
 protected:
  ~CAtlDllModule() override = default;
};

// A module object: terminated (Module's own Term) before any member of Module is destroyed. The classes of a
// module declare their destructors protected, so that no module object is declared another way.
template <class Module>
class CAtlModuleObject final : public Module {
 public:
  using Module::Module;
  ~CAtlModuleObject() override { this->Term(); }
};

// The first module of the list (or the current one) that has the resource.
HINSTANCE AtlFindResourceInstance(LPCWSTR name, LPCWSTR type, WORD language = 0);
HINSTANCE AtlFindStringResourceInstance(UINT id, WORD language = 0);
// Loads a string from the first module that has it; 0 when none has.
int AtlLoadString(UINT id, LPWSTR buffer, int bufferChars);

}  // namespace ATL
