// The four kinds of top-level window a window container shows its document in, behind one interface: an
// overlapped window and a popup window hosting the HTML framework's view, and the framework's own frame shown
// modally or left open. CWindowWrapperHolder makes the wrapper of the container's kind and forwards to it under
// its lock. An ownerless overlapped or popup window runs its own message loop (CModalMessageLoop) until it is
// destroyed or the thread message WM_QUITWINDOWLOOP arrives.
#pragma once
#include <Ostra/UI/IWindowContainer.h>
#include <VelHTML/VelHTML.h>
#include <qxLib/qxSync.h>
#include <wtl/atlapp.h>
#include <zulLib/ZUL_VelPtr.h>

#include <cstdint>

// {CB81074B-1B2D-4D10-9997-EB78E7B0BF12}
inline constexpr _VELGUID IID_IWindowWrapper = {0xCB81074B, 0x1B2D, 0x4D10, {0x99, 0x97, 0xEB, 0x78, 0xE7, 0xB0, 0xBF, 0x12}};

// Slots count QueryInterface as 0.
struct IWindowWrapper : IVelUnknown {
  virtual HRESULT Destroy() = 0;  // 3
  // `rect` null: the system's place and size. The frame kinds make no window here, only their framework root.
  virtual HRESULT Create(HWND owner, const RECT* rect, const wchar_t* title, bool resizable,
                         const MINMAXINFO& limits) = 0;  // 4
  virtual HRESULT GetHwnd(HWND* window) = 0;  // 5: S_FALSE and null without a window; E_INVALIDARG for a null out
  virtual HRESULT GetResult(int64_t* result) = 0;  // 6: S_OK with a frame's result; S_FALSE, unwritten, otherwise
  virtual HRESULT IsGone() = 0;  // 7: 1 when the window no longer exists (or its handle cannot be had), 0 if it does
  virtual HRESULT Attach(IHtmlPageHost* document) = 0;  // 8
  virtual HRESULT Show(int command) = 0;                // 9: runs the wrapper's loop when it has one
  virtual HRESULT SetForeground() = 0;                  // 10
  virtual HRESULT ShowWindow(int command) = 0;          // 11
  // The object's deleting destructor, as its table lists it; nothing calls it through the interface.
  virtual void* DeleteWrapper(unsigned flags) = 0;  // 12

 protected:
  ~IWindowWrapper() = default;
};

// The wrapper of a kind (0 to 3), with one reference for the caller: 0x80010203 when `out` is null or holds
// something, 0x80010201 without memory, else Init's code.
[[nodiscard]] VELRESULT CreateWindowWrapper(int32_t kind, IWindowWrapper** out);

// Ends a wrapper's loop on WM_QUITWINDOWLOOP.
class CQuitLoopFilter final : public WTL::CMessageFilter {
 public:
  BOOL PreTranslateMessage(MSG* msg) override;
};

// A message loop of the application module, the calling thread's loop while it exists (the loop it had comes back
// afterwards), with one filter of its own.
class CModalMessageLoop final : public WTL::CMessageLoop {
 public:
  explicit CModalMessageLoop(WTL::CMessageFilter* filter);
  ~CModalMessageLoop() override;

 private:
  WTL::CMessageFilter* const m_filter;
  WTL::CMessageLoop* m_previous = nullptr;
  bool m_registered = false;
};

// Brings the window to the foreground, attaching this thread's input to the window's thread when that is another
// thread or process: S_OK, or HRESULT_FROM_WIN32 of the refusal's error (E_FAIL when it left none).
[[nodiscard]] HRESULT BringWindowToForeground(HWND window);

// One wrapper of a container, made once for the kind the container chooses and forwarded to under the holder's
// lock. The calls that may block (or run on another thread while a window is open) take a counted reference and
// leave the lock first.
class CWindowWrapperHolder {
 public:
  CWindowWrapperHolder() = default;
  CWindowWrapperHolder(const CWindowWrapperHolder&) = delete;
  CWindowWrapperHolder& operator=(const CWindowWrapperHolder&) = delete;
  ~CWindowWrapperHolder() = default;

  // S_OK with a new wrapper, S_FALSE when one exists (nothing changes), E_FAIL for a kind that cannot be made.
  [[nodiscard]] HRESULT Create(int32_t kind);
  // The wrapper's window (its Create); named apart from the system's CreateWindow macro.
  [[nodiscard]] HRESULT CreateWrapperWindow(HWND owner, const RECT* rect, const wchar_t* title, bool resizable,
                                            const MINMAXINFO& limits);
  // The wrapper's Destroy. A wrapper whose window is gone (or whose window is the framework's) is dropped, so that
  // the next Create makes a fresh one; the ready signal goes false and the kind -1. A window that survived keeps
  // its wrapper and kind.
  [[nodiscard]] HRESULT Destroy();
  [[nodiscard]] HRESULT Attach(IHtmlPageHost* document);
  [[nodiscard]] HRESULT GetHwnd(HWND* window);
  [[nodiscard]] HRESULT SetForeground();
  [[nodiscard]] HRESULT IsGone();
  [[nodiscard]] HRESULT Show(int command);
  [[nodiscard]] HRESULT GetResult(int64_t* result);
  [[nodiscard]] HRESULT ShowWindow(int command);

  int32_t Kind();
  // True from a successful Create until Destroy.
  qx::CResultSignal& ReadySignal() { return m_ready; }
  qx::CLockObject& Lock() { return m_lock; }

 private:
  CVelPtr<IWindowWrapper> Wrapper();

  int32_t m_kind = kWindowKindNone;
  qx::CResultSignal m_ready;
  qx::CLockObject m_lock;
  CVelPtr<IWindowWrapper> m_wrapper;
};
