// The WTL subset of the module: the application module with its per-thread message loops, and the loop itself
// with message filters and idle handlers.
#pragma once
#include <atl/atlbase.h>

#include <map>
#include <vector>

namespace WTL {

class CMessageFilter {
 public:
  virtual BOOL PreTranslateMessage(MSG* msg) = 0;

 protected:
  ~CMessageFilter() = default;
};

class CIdleHandler {
 public:
  virtual BOOL OnIdle() = 0;

 protected:
  ~CIdleHandler() = default;
};

class CMessageLoop {
 public:
  CMessageLoop() = default;
  CMessageLoop(const CMessageLoop&) = delete;
  CMessageLoop& operator=(const CMessageLoop&) = delete;
  virtual ~CMessageLoop() = default;

  BOOL AddMessageFilter(CMessageFilter* filter);
  BOOL RemoveMessageFilter(CMessageFilter* filter);
  BOOL AddIdleHandler(CIdleHandler* handler);
  BOOL RemoveIdleHandler(CIdleHandler* handler);
  // Runs until WM_QUIT; answers its exit code.
  int Run();
  virtual BOOL PreTranslateMessage(MSG* msg);
  virtual BOOL OnIdle(int idleCount);

 private:
  std::vector<CMessageFilter*> m_filters;
  std::vector<CIdleHandler*> m_idleHandlers;
};

class CAppModule : public ATL::CAtlDllModule {
 public:
  CAppModule();
  [[nodiscard]] HRESULT Init(HINSTANCE instance);
  // Frees the message-loop map, then runs the termination functions.
  void Term();
  BOOL AddMessageLoop(CMessageLoop* loop);  // for the calling thread
  // Makes `loop` the calling thread's loop in place of the one it had, which `previous` receives (null: none).
  BOOL SetMessageLoop(CMessageLoop* loop, CMessageLoop** previous);
  BOOL RemoveMessageLoop();
  CMessageLoop* GetMessageLoop(DWORD threadId = ::GetCurrentThreadId());
  HINSTANCE GetModuleInstance() const { return m_hInst; }

  DWORD m_dwMainThreadID = 0;

 protected:
  ~CAppModule() override;

 private:
  ATL::CComCriticalSection m_csLoops;
  std::map<DWORD, CMessageLoop*>* m_pMsgLoopMap = nullptr;
  HINSTANCE m_hInst = nullptr;
};

// The image's application module (the first one constructed in it), for code that cannot name the module's own
// object; null while there is none.
CAppModule* GetAppModule();

}  // namespace WTL
