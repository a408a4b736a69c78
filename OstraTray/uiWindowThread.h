// One thread per target whose window the main-UI host window cannot take: it hosts the target's document in a
// window container of its own and lives for as long as that window does. A later request for the same target is
// handed to the running thread, or starts the same object again once its thread has ended.
#pragma once
#include <ComponentObject.h>

#include <Ostra/UI/WindowContainer.h>
#include <com/ScopedComApartment.h>
#include <qxLib/qxCollection.h>
#include <qxLib/qxSync.h>
#include <qxLib/qxThread.h>
#include <zulLib/ZUL_VelPtr.h>

#include <cstdint>

class CUIWindowThread : public ostra::CSingleTableObjectT<CUIWindowThread>, public qx::CWorkerThread {
 public:
  // How long Stop waits after its quit message before it closes the thread's windows, and how long in all before
  // it leaves a thread that will not end to itself.
  static constexpr DWORD kExitWait = 1000;
  static constexpr DWORD kCloseNudgeInterval = 500;
  static constexpr DWORD kFinalWait = 5000;

  CUIWindowThread();
  ~CUIWindowThread() override;

  void Uninit() override;

  // The request of the next start, each value replacing the previous one.
  void SetRequest(const _VELGUID& target, uint32_t showCommand, int64_t owner, qx::IKeyValueCollection* request);
  // Starts the thread afresh: a thread that ended once starts with a clear stop signal.
  [[nodiscard]] BOOL StartThread();
  // Hands a new request to the running thread's window: S_FALSE when the thread is ending, E_UNEXPECTED when it has
  // no container.
  [[nodiscard]] HRESULT ForwardRequest(uint32_t showCommand, qx::IKeyValueCollection* request);
  // Asks the window to close, then waits: 1000 ms, the loop's quit message, then up to `timeout` (at most
  // kFinalWait) closing the thread's windows; non-zero once the thread has ended.
  [[nodiscard]] BOOL Stop(DWORD timeout);
  void RequestExit() override;
  // Whether the thread has ended or is ending.
  bool IsStopping() const { return m_stopSignal.IsSignalled(); }

  DWORD Run() override;
  BOOL OnThreadStart() override;
  void OnThreadEnd() override;

 private:
  friend struct TestUiWindowThreadAccess;

  DWORD Body();
  CVelPtr<CWindowContainer> Container();
  // The owner window of the request, when it is a window of this process; none otherwise.
  HWND Owner() const;

  qx::CLockObject m_lock;  // the container and the request fields
  CVelPtr<CWindowContainer> m_container;
  CVelPtr<qx::IKeyValueCollection> m_request;
  uint32_t m_showCommand = 1;
  _VELGUID m_target = {};
  int64_t m_owner = 0;
  qx::CResultSignal m_stopSignal;  // set by the body as it ends; cleared by each start
  ostra::CScopedComApartment m_apartment;
};
