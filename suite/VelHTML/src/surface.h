// Surfaces: the framework's windows that show pages. A frame is a top-level window of its own (ShowModeless,
// ShowModal, ShowUrl); a view is a window inside a caller's window, or a popup the caller asked for. Each surface
// is the site (IHtmlFrameWindow) of the page hosts it shows, and answers IHtmlView.
#pragma once
#include "page.h"

#include <functional>
#include <memory>

namespace velhtml {

// Unregisters the window classes that no window uses any more; also at unload.
void SweepWindowClasses();

class CSurface final : public suite::CCounted<IHtmlFrameWindow> {
 public:
  explicit CSurface(uint32_t kind);
  // A view, as the factory of CLSID_VelHtmlView makes it.
  CSurface(std::atomic<uint32_t>& live, const _VELGUID& objectId, IComponentHost* host);

  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override;

  // IHtmlFrameWindow
  HRESULT SetMessageHook(IHtmlMessageHook* hook) override;
  HRESULT GetWindow(HWND* window) override;
  HRESULT ShowWindow(int command) override;
#define VELHTML_SURFACE_UNUSED(n) \
  HRESULT Reserved##n() override { return Unused(VELHTML_OBJECT_FRAME_WINDOW, n); }
  VELHTML_FRAME_WINDOW_RESERVED(VELHTML_SURFACE_UNUSED)
#undef VELHTML_SURFACE_UNUSED

  // IHtmlView, of this surface and of a root that forwards to it.
  HRESULT CreateViewWindow(HWND parent, const RECT* rect, const wchar_t* title, DWORD style, DWORD exStyle,
                           DWORD flags);
  HRESULT AttachToWindow(HWND window, const RECT* screenRect);
  HRESULT GetCloseGuard(IHtmlCloseGuard** out);
  HRESULT GetViewWindow(HWND* window);
  HRESULT ShowDocument(IHtmlPageHost* document);
  HRESULT OnFocus(HWND window, UINT message, WPARAM wParam);
  HRESULT SetViewPos(HWND insertAfter, int x, int y, int width, int height, UINT flags);
  IHtmlView* View();

  // A new frame showing the page host (or, without one, `url`): the protocol up to the hidden window. On failure
  // no window is left.
  HRESULT OpenFrame(HWND owner, IHtmlPageHost* host, const wchar_t* url, Ref<qx::IKeyValueCollection> parameters);
  // The modal loop on the caller's thread until the frame's window is gone: S_OK, or why the frame ended early.
  HRESULT RunModal();
  // Destroys the frame's window, on its thread (posted from another).
  HRESULT End();

  HWND Window() const;
  int64_t Result() const { return m_result.load(); }
  uint32_t PageId() const;
  bool RefusesClose() const;

  // Runs `work` on the page's window thread while the page is still current; false when it is gone or its thread
  // does not answer in time.
  static bool RunOnPage(uint32_t page, const std::function<void(CSurface&, CPage&)>& work);
  // Inside RunOnPage's work: the page closes its frame with a result; true when the window went.
  bool ClosePage(int64_t result);
  HRESULT CompletePage(uint32_t page);

  uint32_t Kind() const { return m_kind; }
  HWND Owner() const { return m_owner; }

 private:
  ~CSurface() override;

  class CViewTable;
  struct ControlRequest;
  struct WorkRequest;
  // Runs `work` on the window's thread (here when this is it); false without a window or an answer in time.
  bool RunOnWindowThread(const std::function<void()>& work);
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) noexcept;
  bool Handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);
  void OnControl(WPARAM wParam, LPARAM lParam);
  void OnClose();
  void OnDestroy();
  void OnFinalMessage();

  HRESULT Unused(uint32_t object, uint32_t slot);
  HRESULT CreateSurfaceWindow(const wchar_t* windowClass, DWORD exStyle, const wchar_t* title, DWORD style, int x,
                              int y, int width, int height, HWND parent);
  HRESULT StartPage(IHtmlPageHost* host, const wchar_t* url, Ref<qx::IKeyValueCollection> parameters,
                    bool newFrame);
  HRESULT RunProtocol(CPage& page, IHtmlPageHost* host, const wchar_t* url, bool newFrame);
  void EndPage();
  static void ReleasePage(CPage& page);
  void UpdateText();
  void Centre();
  HWND TopWindow() const;

  const uint32_t m_kind;
  const std::unique_ptr<CViewTable> m_view;
  mutable std::mutex m_lock;  // the window handle, for other threads
  HWND m_window = nullptr;
  HWND m_text = nullptr;
  HWND m_owner = nullptr;
  const wchar_t* m_class = nullptr;
  std::shared_ptr<CPage> m_page;  // the window thread's
  std::atomic<IHtmlMessageHook*> m_hook{nullptr};
  std::atomic<int64_t> m_result{0};
  HRESULT m_failure = S_OK;
  bool m_modal = false;
  bool m_shown = false;
  bool m_ownerDisabled = false;
  bool m_reachedWindow = false;  // WM_NCCREATE came
  Ref<CSurface> m_self;  // the window's reference, from WM_NCCREATE to WM_NCDESTROY
};

}  // namespace velhtml
