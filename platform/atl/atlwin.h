// The window layer of our ATL subset: CWindow, window classes registered on first use with the image's own instance
// (and unregistered once their last window and its object are gone, so that a DLL can be unloaded and loaded
// again), CWindowImpl with the start window procedure, and message maps with chained and alternate maps.
//
//   class CMyWindow : public ATL::CWindowImpl<CMyWindow> {
//    public:
//     DECLARE_WND_CLASS(L"My.Class")
//     BEGIN_MSG_MAP(CMyWindow)
//       MESSAGE_HANDLER(WM_TIMER, OnTimer)          // LRESULT OnTimer(UINT, WPARAM, LPARAM, BOOL& handled)
//       COMMAND_ID_HANDLER(100, OnCommand100)       // LRESULT OnCommand100(WORD code, WORD id, HWND, BOOL&)
//       CHAIN_MSG_MAP_MEMBER(m_part)                // then a member's map 0
//     ALT_MSG_MAP(1)
//       MESSAGE_HANDLER(WM_USER, OnUserInAlternate)
//     END_MSG_MAP()
//   };
//
// Every message of every window reaches one window procedure, whose catch frame keeps exceptions in: a handler
// that throws is traced once and the message gets the default procedure's answer.
#pragma once
#include <atl/atlbase.h>

#include <windows.h>

#include <utility>

namespace ATL {

class CWindow {
 public:
  // Position and size chosen by the system.
  static const RECT rcDefault;

  CWindow(HWND window = nullptr) noexcept : m_hWnd(window) {}
  CWindow& operator=(HWND window) noexcept {
    m_hWnd = window;
    return *this;
  }
  operator HWND() const noexcept { return m_hWnd; }

  void Attach(HWND window) noexcept { m_hWnd = window; }
  HWND Detach() noexcept { return std::exchange(m_hWnd, nullptr); }

  BOOL IsWindow() const noexcept { return ::IsWindow(m_hWnd); }
  BOOL DestroyWindow() noexcept {
    if (!::DestroyWindow(m_hWnd)) return FALSE;
    m_hWnd = nullptr;
    return TRUE;
  }
  LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const noexcept {
    return ::SendMessageW(m_hWnd, message, wParam, lParam);
  }
  BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const noexcept {
    return ::PostMessageW(m_hWnd, message, wParam, lParam);
  }
  UINT_PTR SetTimer(UINT_PTR id, UINT elapse, TIMERPROC proc = nullptr) const noexcept {
    return ::SetTimer(m_hWnd, id, elapse, proc);
  }
  BOOL KillTimer(UINT_PTR id) const noexcept { return ::KillTimer(m_hWnd, id); }
  BOOL IsChild(HWND window) const noexcept { return ::IsChild(m_hWnd, window); }
  BOOL ShowWindow(int command) const noexcept { return ::ShowWindow(m_hWnd, command); }
  HICON SetIcon(HICON icon, BOOL big = TRUE) const noexcept {
    return reinterpret_cast<HICON>(
        ::SendMessageW(m_hWnd, WM_SETICON, big ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon)));
  }
  BOOL SetWindowText(LPCWSTR text) const noexcept { return ::SetWindowTextW(m_hWnd, text); }
  int GetWindowText(LPWSTR buffer, int chars) const noexcept { return ::GetWindowTextW(m_hWnd, buffer, chars); }
  HWND GetParent() const noexcept { return ::GetParent(m_hWnd); }
  DWORD GetStyle() const noexcept { return static_cast<DWORD>(::GetWindowLongPtrW(m_hWnd, GWL_STYLE)); }
  DWORD GetExStyle() const noexcept { return static_cast<DWORD>(::GetWindowLongPtrW(m_hWnd, GWL_EXSTYLE)); }
  // A child over its parent's client area; any other window over its visible, not minimised owner, else over the
  // work area of the nearest monitor, kept inside that work area. Neither the size nor the z-order changes, and
  // the window is not activated. FALSE (nothing moved) when the monitor cannot be had.
  BOOL CenterWindow() const noexcept;

  HWND m_hWnd;
};

// The information of one window class: what RegisterClassExW gets, and the class's live windows. Its objects are
// constant-initialised statics (DECLARE_WND_CLASS...), so that no guard of a function-local static is involved.
class CWndClassInfo {
 public:
  constexpr CWndClassInfo(const wchar_t* name, UINT style, int background, UINT commonResourceId = 0)
      : m_name(name), m_style(style), m_background(background), m_uCommonResourceID(commonResourceId) {}
  CWndClassInfo(const CWndClassInfo&) = delete;
  CWndClassInfo& operator=(const CWndClassInfo&) = delete;

  // Registers the class on first use, with the start window procedure and the image's own instance, and counts a
  // window of it; 0 with the last error when the class cannot be registered.
  ATOM AddWindow(WNDPROC startProc);
  // A window counted by AddWindow is gone (or was never made).
  void RemoveWindow();
  // Unregisters the class when no window of it is left; a class whose last window is still being destroyed stays
  // registered until a later call.
  void ReleaseIfUnused();

  // The class name; for a class declared without one, "ATL:<address>" once registered.
  const wchar_t* GetName() const { return m_name ? m_name : m_autoName; }
  ATOM GetAtom() const;
  // Windows of the class that exist now (counted from their creation to their last message).
  LONG GetWindowCount() const;

  const wchar_t* const m_name;
  const UINT m_style;
  const int m_background;  // a system colour index + 1 (COLOR_WINDOW + 1), or 0 for none
  const UINT m_uCommonResourceID;

 private:
  friend class CAtlWinModule;
  bool UnregisterLocked();

  mutable SRWLOCK m_lock = SRWLOCK_INIT;
  ATOM m_atom = 0;
  LONG m_windows = 0;
  bool m_listed = false;
  CWndClassInfo* m_next = nullptr;  // in the list of classes to unregister when the image goes
  wchar_t m_autoName[32] = {};
};

class CWindowImplCore;

// The record a window's procedure reaches its object through; allocated for each object, as ATL's thunk is.
class CWndProcThunk {
 public:
  CWndProcThunk() = default;
  CWndProcThunk(const CWndProcThunk&) = delete;
  CWndProcThunk& operator=(const CWndProcThunk&) = delete;
  ~CWndProcThunk();

  // False when it cannot be allocated.
  BOOL Init(CWindowImplCore* object);
  void* GetRecord() const { return m_record; }

 private:
  void* m_record = nullptr;
};

// What the window procedure learns of the message it is dispatching.
struct _ATL_MSG : MSG {
  _ATL_MSG(HWND window, UINT msg, WPARAM w, LPARAM l, BOOL handled = TRUE) : MSG{}, bHandled(handled) {
    hwnd = window;
    message = msg;
    wParam = w;
    lParam = l;
  }
  BOOL bHandled;
};

class CMessageMap {
 public:
  virtual BOOL ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,
                                    DWORD dwMsgMapID) = 0;

 protected:
  ~CMessageMap() = default;
};

// Per-thread creation records for the start window procedure, and the classes to unregister when the image
// goes. One object per image.
class CAtlWinModule {
 public:
  constexpr CAtlWinModule() = default;
  CAtlWinModule(const CAtlWinModule&) = delete;
  CAtlWinModule& operator=(const CAtlWinModule&) = delete;
  // Unregisters every class of the image that is still registered.
  ~CAtlWinModule();

  struct CreateWndData {
    CWindowImplCore* object;
    DWORD threadId;
    CreateWndData* next;
  };
  void AddCreateWndData(CreateWndData* data, CWindowImplCore* object);
  // The newest record of the calling thread, taken out of the list; null when there is none.
  CWindowImplCore* ExtractCreateWndData();
  // Takes the record out if it is still listed (a creation that failed before its first message).
  void RemoveCreateWndData(CreateWndData* data);
  void ListClass(CWndClassInfo* info);

 private:
  SRWLOCK m_lock = SRWLOCK_INIT;
  CreateWndData* m_createData = nullptr;
  CWndClassInfo* m_classes = nullptr;
};

extern CAtlWinModule _AtlWinModule;

template <DWORD Style = 0, DWORD ExStyle = 0>
class CWinTraits {
 public:
  static DWORD GetWndStyle(DWORD style) { return style == 0 ? Style : style; }
  static DWORD GetWndExStyle(DWORD exStyle) { return exStyle == 0 ? ExStyle : exStyle; }
};

using CNullTraits = CWinTraits<0, 0>;
using CControlWinTraits = CWinTraits<WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_CLIPSIBLINGS, 0>;
using CFrameWinTraits =
    CWinTraits<WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN | WS_CLIPSIBLINGS, WS_EX_APPWINDOW | WS_EX_WINDOWEDGE>;

// What every window implementation shares with the one window procedure. Not a template, so that the procedure
// and its catch frame exist once.
class CWindowImplCore : public CMessageMap {
 public:
  CWindowImplCore(const CWindowImplCore&) = delete;
  CWindowImplCore& operator=(const CWindowImplCore&) = delete;

  // The message being dispatched now; null outside the window procedure.
  const _ATL_MSG* GetCurrentMessage() const { return m_pCurrentMsg; }
  // Runs once the window is gone, after its last message; the object may delete itself here.
  virtual void OnFinalMessage(HWND /*window*/) {}

  // Binds a window made elsewhere to this object: its messages come here first, and those the map leaves go to
  // the procedure it had. FALSE, with nothing changed, when this object has a window already, the record cannot
  // be allocated (ERROR_OUTOFMEMORY) or the procedure cannot be replaced.
  BOOL SubclassWindow(HWND window);

  static LRESULT CALLBACK StartWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  const _ATL_MSG* m_pCurrentMsg = nullptr;
  WNDPROC m_pfnSuperWindowProc = ::DefWindowProcW;

 protected:
  CWindowImplCore() = default;
  // A window that outlives its object is cut loose from it.
  ~CWindowImplCore();

  virtual HWND& WindowHandle() = 0;

  // Registers the class when needed, counts the window and creates it; null with the last error on failure.
  HWND CreateWindowOfClass(CWndClassInfo& info, HWND parent, const RECT& rect, const wchar_t* name, DWORD style,
                           DWORD exStyle, HMENU menuOrId, void* createParam);
  LRESULT CallDefaultProc(UINT message, WPARAM wParam, LPARAM lParam);

  CWndProcThunk m_thunk;

 private:
  void Bind(HWND window);
  void Finish(HWND window);

  CAtlWinModule::CreateWndData m_createData{};
  CWndClassInfo* m_classInfo = nullptr;  // the class whose count this window holds, while it exists
  HWND m_boundWindow = nullptr;          // the window whose procedure reaches this object
  bool m_destroyed = false;
  bool m_subclassed = false;             // the bound window came through SubclassWindow
};

template <class TBase = CWindow, class TWinTraits = CControlWinTraits>
class CWindowImplBaseT : public TBase, public CWindowImplCore {
 public:
  using WinTraits = TWinTraits;
  static DWORD GetWndStyle(DWORD style) { return TWinTraits::GetWndStyle(style); }
  static DWORD GetWndExStyle(DWORD exStyle) { return TWinTraits::GetWndExStyle(exStyle); }

  LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    return CallDefaultProc(message, wParam, lParam);
  }
  // The current message to the default procedure.
  LRESULT DefWindowProc() {
    const _ATL_MSG* msg = m_pCurrentMsg;
    return msg ? CallDefaultProc(msg->message, msg->wParam, msg->lParam) : 0;
  }

 protected:
  CWindowImplBaseT() = default;
  ~CWindowImplBaseT() = default;
  HWND& WindowHandle() override { return this->m_hWnd; }
};

template <class T, class TBase = CWindow, class TWinTraits = CControlWinTraits>
class CWindowImpl : public CWindowImplBaseT<TBase, TWinTraits> {
 public:
  // rect null: CWindow::rcDefault. Style and extended style 0 take the traits' ones.
  HWND Create(HWND parent, const RECT* rect = nullptr, const wchar_t* name = nullptr, DWORD style = 0,
              DWORD exStyle = 0, HMENU menuOrId = nullptr, void* createParam = nullptr) {
    return this->CreateWindowOfClass(T::GetWndClassInfo(), parent, rect ? *rect : CWindow::rcDefault, name,
                                     T::GetWndStyle(style), T::GetWndExStyle(exStyle), menuOrId, createParam);
  }
  // Destroys the window and unregisters its class when that was its last window.
  BOOL DestroyWindow() {
    if (!::DestroyWindow(this->m_hWnd)) return FALSE;
    this->m_hWnd = nullptr;
    T::GetWndClassInfo().ReleaseIfUnused();
    return TRUE;
  }

 protected:
  CWindowImpl() = default;
  ~CWindowImpl() { T::GetWndClassInfo().ReleaseIfUnused(); }
};

}  // namespace ATL

// --- window classes ----------------------------------------------------------------------------------------------

// The class information of an ATL window: style CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS, cursor IDC_ARROW, background
// COLOR_WINDOW + 1, no icon, no menu, no extra bytes. A null name gets one of the form "ATL:<address>".
#define DECLARE_WND_CLASS(WndClassName) \
  DECLARE_WND_CLASS_EX(WndClassName, CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS, COLOR_WINDOW)

#define DECLARE_WND_CLASS_EX(WndClassName, style, bkgnd)                            \
  static ::ATL::CWndClassInfo& GetWndClassInfo() {                                  \
    static constinit ::ATL::CWndClassInfo wc(WndClassName, style, (bkgnd) + 1);     \
    return wc;                                                                      \
  }

// --- message maps ------------------------------------------------------------------------------------------------

// The opening of a map's body, after its function's head; the entries of map 0 follow.
#define OSTRA_MSG_MAP_OPEN() \
  BOOL bHandled = TRUE;      \
  (void)hWnd;                \
  (void)uMsg;                \
  (void)wParam;              \
  (void)lParam;              \
  (void)lResult;             \
  (void)bHandled;            \
  switch (dwMsgMapID) {      \
    case 0:

#define BEGIN_MSG_MAP(theClass)                                                                          \
 public:                                                                                                 \
  BOOL ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,        \
                            DWORD dwMsgMapID = 0) {                                                      \
    OSTRA_MSG_MAP_OPEN()

#define ALT_MSG_MAP(msgMapID) \
  break;                      \
  case msgMapID:

#define END_MSG_MAP() \
  break;              \
  default:            \
    break;            \
    }                 \
    return FALSE;     \
    }

// LRESULT func(UINT message, WPARAM, LPARAM, BOOL& handled): handled starts TRUE; a handler that clears it lets the
// message go on to the next entries and finally the default procedure.
#define MESSAGE_HANDLER(msg, func)                         \
  if (uMsg == (msg)) {                                     \
    bHandled = TRUE;                                       \
    lResult = func(uMsg, wParam, lParam, bHandled);        \
    if (bHandled) return TRUE;                             \
  }

#define MESSAGE_RANGE_HANDLER(msgFirst, msgLast, func)     \
  if (uMsg >= (msgFirst) && uMsg <= (msgLast)) {           \
    bHandled = TRUE;                                       \
    lResult = func(uMsg, wParam, lParam, bHandled);        \
    if (bHandled) return TRUE;                             \
  }

// LRESULT func(WORD notifyCode, WORD id, HWND control, BOOL& handled)
#define COMMAND_HANDLER(id, code, func)                                                                      \
  if (uMsg == WM_COMMAND && (id) == LOWORD(wParam) && (code) == HIWORD(wParam)) {                            \
    bHandled = TRUE;                                                                                         \
    lResult = func(HIWORD(wParam), LOWORD(wParam), reinterpret_cast<HWND>(lParam), bHandled);                \
    if (bHandled) return TRUE;                                                                               \
  }

#define COMMAND_ID_HANDLER(id, func)                                                                         \
  if (uMsg == WM_COMMAND && (id) == LOWORD(wParam)) {                                                        \
    bHandled = TRUE;                                                                                         \
    lResult = func(HIWORD(wParam), LOWORD(wParam), reinterpret_cast<HWND>(lParam), bHandled);                \
    if (bHandled) return TRUE;                                                                               \
  }

#define COMMAND_RANGE_HANDLER(idFirst, idLast, func)                                                         \
  if (uMsg == WM_COMMAND && LOWORD(wParam) >= (idFirst) && LOWORD(wParam) <= (idLast)) {                     \
    bHandled = TRUE;                                                                                         \
    lResult = func(HIWORD(wParam), LOWORD(wParam), reinterpret_cast<HWND>(lParam), bHandled);                \
    if (bHandled) return TRUE;                                                                               \
  }

#define CHAIN_MSG_MAP(theChainClass)                                                       \
  {                                                                                        \
    if (theChainClass::ProcessWindowMessage(hWnd, uMsg, wParam, lParam, lResult, 0)) return TRUE; \
  }

#define CHAIN_MSG_MAP_MEMBER(theChainMember)                                                    \
  {                                                                                             \
    if ((theChainMember).ProcessWindowMessage(hWnd, uMsg, wParam, lParam, lResult, 0)) return TRUE; \
  }

#define CHAIN_MSG_MAP_ALT(theChainClass, msgMapID)                                                        \
  {                                                                                                       \
    if (theChainClass::ProcessWindowMessage(hWnd, uMsg, wParam, lParam, lResult, msgMapID)) return TRUE; \
  }

#define CHAIN_MSG_MAP_ALT_MEMBER(theChainMember, msgMapID)                                                     \
  {                                                                                                            \
    if ((theChainMember).ProcessWindowMessage(hWnd, uMsg, wParam, lParam, lResult, msgMapID)) return TRUE;    \
  }
