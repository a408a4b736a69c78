// The two windows that host the HTML framework's view for the overlapped and popup window wrappers.
//   CHtmlFrameWindow: a top-level window of the module's own class; the view fills its client area, takes its
//   focus and may refuse its close; F1 (command 40002) opens the product's help.
//   CHtmlSubclassWindow: the view's own popup window, subclassed for closing, destruction and the end of the
//   session.
// Destroyed without an owner window, both end their wrapper's message loop (WM_QUIT, exit code 1).
#pragma once
#include <VelHTML/VelHTML.h>
#include <atl/atlwin.h>
#include <zulLib/ZUL_VelPtr.h>

#include <cstring>

// The help command of the HTML windows' accelerators (F1).
inline constexpr WORD kHelpCommand = 40002;

class CHtmlFrameWindow : public ATL::CWindowImpl<CHtmlFrameWindow, ATL::CWindow, ATL::CNullTraits> {
 public:
  // The class of an ATL window without a name of its own ("ATL:<address>").
  DECLARE_WND_CLASS(nullptr)

  CHtmlFrameWindow() { std::memset(&m_limits, 0, sizeof m_limits); }

  // Set by the wrapper before the window is created: a creation that fails must not end a loop when the window
  // has an owner.
  void SetOwner(HWND owner) { m_owner = owner; }
  HWND GetOwner() const { return m_owner; }
  void SetLimits(const MINMAXINFO& limits) { m_limits = limits; }
  IHtmlView* View() const { return m_view.Get(); }

  BEGIN_MSG_MAP(CHtmlFrameWindow)
    MESSAGE_HANDLER(WM_CREATE, OnCreate)
    MESSAGE_HANDLER(WM_SIZE, OnSize)
    MESSAGE_HANDLER(WM_SETFOCUS, OnSetFocus)
    MESSAGE_HANDLER(WM_GETMINMAXINFO, OnGetMinMaxInfo)
    MESSAGE_HANDLER(WM_CLOSE, OnClose)
    MESSAGE_HANDLER(WM_DESTROY, OnDestroy)
    COMMAND_ID_HANDLER(kHelpCommand, OnHelp)
  END_MSG_MAP()

 private:
  LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL& handled);
  LRESULT OnSize(UINT, WPARAM, LPARAM, BOOL& handled);
  LRESULT OnSetFocus(UINT, WPARAM, LPARAM, BOOL& handled);
  LRESULT OnGetMinMaxInfo(UINT, WPARAM, LPARAM, BOOL& handled);
  LRESULT OnClose(UINT, WPARAM, LPARAM, BOOL& handled);
  LRESULT OnDestroy(UINT, WPARAM, LPARAM, BOOL& handled);
  LRESULT OnHelp(WORD, WORD, HWND, BOOL& handled);

  HWND m_owner = nullptr;
  MINMAXINFO m_limits;
  CVelPtr<IHtmlView> m_view;
};

class CHtmlSubclassWindow : public ATL::CWindowImplBaseT<ATL::CWindow, ATL::CNullTraits> {
 public:
  CHtmlSubclassWindow() = default;
  ~CHtmlSubclassWindow() = default;

  // The view's own window with these styles, owned by `parent`, then subclassed; null when the view or its window
  // cannot be made. A window that could not be subclassed is answered all the same, and this object then holds
  // none.
  HWND Create(HWND parent, const RECT* rect, const wchar_t* title, DWORD style, DWORD exStyle);

  void SetOwner(HWND owner) { m_owner = owner; }
  HWND GetOwner() const { return m_owner; }
  IHtmlView* View() const { return m_view.Get(); }

  BEGIN_MSG_MAP(CHtmlSubclassWindow)
    MESSAGE_HANDLER(WM_CLOSE, OnClose)
    MESSAGE_HANDLER(WM_DESTROY, OnDestroy)
    MESSAGE_HANDLER(WM_QUERYENDSESSION, OnEndSession)
    MESSAGE_HANDLER(WM_ENDSESSION, OnEndSession)
  END_MSG_MAP()

 private:
  LRESULT OnClose(UINT, WPARAM, LPARAM, BOOL& handled);
  LRESULT OnDestroy(UINT, WPARAM, LPARAM, BOOL& handled);
  LRESULT OnEndSession(UINT, WPARAM, LPARAM, BOOL& handled);

  HWND m_owner = nullptr;
  CVelPtr<IHtmlView> m_view;
};
