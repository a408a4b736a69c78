// The message-only window of the main-UI application thread: show requests are queued here from any thread and
// drained on the window's own, where each names a suite user-interface component that is created through the
// object broker and shown. A component lives for as long as its window; a thread-local CBT hook sees the windows go.
#pragma once
#include <ComponentObject.h>
#include <MainUI/MainUI.h>
#include <Ostra/MainUiIpc.h>
// WM_SHOW_MAIN_UI: sent or posted by other processes, answered at once with its own value.
#include <Ostra/TrayIpc.h>
#include <atl/atlwin.h>
#include <qxLib/qxCollection.h>
#include <qxLib/qxSync.h>
#include <zulLib/ZUL_VelPtr.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <set>

// Drains the queue; answers 1 when the sender's request (wParam: its ticket, 0 for any) could not be shown.
inline constexpr UINT WM_UIHOST_DRAIN_QUEUE = 0x0500;
// wParam: a window, which is posted the same message with the count in wParam.
inline constexpr UINT WM_UIHOST_QUERY_QUEUED = 0x0502;
inline constexpr UINT WM_UIHOST_QUERY_CLOSING = 0x0503;

class CUIHostWindow : public ostra::CSingleTableObjectT<CUIHostWindow>,
                      public ATL::CWindowImpl<CUIHostWindow, ATL::CWindow, ATL::CNullTraits> {
 public:
  DECLARE_WND_CLASS_EX(kMainUiHostWindowClass, CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS, COLOR_WINDOW)

  BEGIN_MSG_MAP(CUIHostWindow)
    MESSAGE_HANDLER(WM_CREATE, OnCreate)
    MESSAGE_HANDLER(WM_DESTROY, OnDestroy)
    MESSAGE_HANDLER(WM_TIMER, OnTimer)
    MESSAGE_HANDLER(WM_UIHOST_DRAIN_QUEUE, OnDrainQueue)
    MESSAGE_HANDLER(WM_UIHOST_QUERY_QUEUED, OnQueryCount)
    MESSAGE_HANDLER(WM_UIHOST_QUERY_CLOSING, OnQueryCount)
    MESSAGE_HANDLER(WM_SHOW_MAIN_UI, OnShowMainUi)
  END_MSG_MAP()

  CUIHostWindow();
  ~CUIHostWindow();

  // Takes the broker; 0x80010201 without one.
  [[nodiscard]] VELRESULT Init() override;

  // The message-only window on the calling thread, which then owns it; null with the last error.
  HWND CreateHostWindow();
  // A copy of the request is queued and drained on the window's thread. From another thread: S_OK once it is
  // queued (also when the window is too busy to answer within 200 ms), E_FAIL when it could not be shown; without
  // a window nothing is queued and the answer is E_FAIL.
  [[nodiscard]] HRESULT Enqueue(qx::IKeyValueCollection* request);
  // Window thread only: shows every queued request, oldest first; 0x8007065F when a component could not be made
  // (the others are still shown).
  [[nodiscard]] HRESULT DrainQueue();
  void PurgeClosedWindows();

 private:
  friend struct TestUiHostAccess;
  using ComponentMap = std::map<HWND, CVelPtr<IUiComponent>>;
  struct Queued {
    CVelPtr<qx::IKeyValueCollection> request;
    uint64_t ticket;
  };

  LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnDestroy(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnTimer(UINT, WPARAM id, LPARAM, BOOL&);
  LRESULT OnDrainQueue(UINT, WPARAM ticket, LPARAM, BOOL&);
  LRESULT OnQueryCount(UINT message, WPARAM target, LPARAM, BOOL&);
  LRESULT OnShowMainUi(UINT, WPARAM, LPARAM, BOOL&);

  static LRESULT CALLBACK CbtHookProc(int code, WPARAM wParam, LPARAM lParam);
  void OnWindowDestroyed(HWND window);
  HRESULT ShowRequest(qx::IKeyValueCollection* request);
  void AllowShowMessage();
  void CreateMainComponent();

  qx::CLockObject m_lock;  // the queue, both maps, the failed tickets and the main component
  CVelPtr<IObjectBroker> m_broker;
  ComponentMap m_tracked;
  ComponentMap m_closing;
  std::deque<Queued> m_queue;
  std::set<uint64_t> m_failedTickets;
  uint64_t m_nextTicket = 1;
  std::atomic<DWORD> m_windowThreadId{0};
  std::atomic<HWND> m_window{nullptr};  // while the window exists, for other threads
  HHOOK m_hook = nullptr;
  CVelPtr<IUiComponent> m_mainComponent;
  _VELGUID m_mainComponentId = CLSID_MainUI;
};
