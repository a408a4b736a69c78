// One suite component's document in a top-level window of one of four kinds, with back-and-forward history, sizes,
// title, show commands, z-order requests and a child container opened over its window. A component object: the
// host gets it through GetFactory ({EE7BA9F1-2445-42C6-BD54-ECFB2AA2CF69}) and the UI window threads make their
// own.
//
// Threads: Open runs on the window thread and blocks there while a window with a loop of its own is open; Close,
// ApplyShowCommand, WaitUntilReady, the history and the request collection are used from other threads meanwhile.
// Lock order: the container lock, then the holder's, then the history's.
#pragma once
#include <ComponentObject.h>
#include <Ostra/UI/DocumentList.h>
#include <Ostra/UI/IWindowContainer.h>
#include <Ostra/UI/WindowWrapperImpl.h>
#include <qxLib/qxSync.h>
#include <zulLib/ZUL_VelPtr.h>

#include <string>

class CWindowContainer final : public ostra::CInterfaceObject<CWindowContainer, IWindowNavigator>,
                               public ostra::detail::CInterfacePart<CWindowContainer, IWindowContainer> {
 public:
  CWindowContainer();
  ~CWindowContainer();

  // Both tables answer here: IID_NULL and IID_IWindowNavigator give the navigator, the container's two ids the
  // container.
  [[nodiscard]] VELRESULT QueryObjectInterface(const _VELGUID& iid, void** out);
  [[nodiscard]] VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    return QueryObjectInterface(iid, out);
  }
  uint64_t AddRef() override { return AddRefObject(); }
  uint64_t Release() override { return ReleaseObject(); }
  void Uninit() override;

  // IWindowNavigator
  HRESULT Open(HWND owner, const _VELGUID& id, uint32_t showCommand) override;
  HRESULT OpenDocument(HWND owner, IHtmlPageHost* document, uint32_t showCommand) override;

  // IWindowContainer
  HRESULT GetWindow(HWND* window) override;
  HRESULT GetRequestBag(qx::IKeyValueCollection** out) override;
  bool CanGoBack() override;
  HRESULT Back() override;
  bool CanGoForward() override;
  HRESULT Forward() override;
  HRESULT Navigate(const _VELGUID& id) override;
  HRESULT SetTitle(const wchar_t* title) override;
  HRESULT Close() override;
  HRESULT OpenChild(const _VELGUID& id, qx::IKeyValueCollection* request) override;
  HRESULT CloseChild() override;
  HRESULT NavigateTo(const _VELGUID& id) override;
  HRESULT GetCurrentDocument(IHtmlPageHost** out) override;
  HRESULT ResetSize() override;
  HRESULT SetRect(int minWidth, int minHeight, int maxWidth, int maxHeight) override;
  HRESULT SetSize(int width, int height) override;
  bool IsOverlapped() override;
  bool IsPopup() override;
  bool IsModalFrame() override;
  bool IsModelessFrame() override;
  HRESULT AttachContent(IVelUnknown* content) override;

  // For the window thread. S_OK once a window wrapper exists, S_FALSE when `stop` came first (or the wrapper
  // failed), E_FAIL when the wait failed.
  [[nodiscard]] HRESULT WaitUntilReady(HANDLE stop);
  // A show command for the existing window, then the request's z-order.
  [[nodiscard]] HRESULT ApplyShowCommand(uint32_t showCommand);

  IWindowContainer* GetContainer() { return this; }

 private:
  friend struct TestWindowContainerAccess;

  HRESULT CreateContent(const _VELGUID& id, bool keepHistory);
  HRESULT AttachDocument(IHtmlPageHost* document, const _VELGUID& id, bool keepHistory);
  HRESULT ShowContent(HWND owner, uint32_t showCommand);
  HRESULT ShowNewWindow(IHtmlPageHost* document, HWND owner, uint32_t showCommand);
  HRESULT AttachCurrent();
  HRESULT ApplyZOrder();
  // Shrinks an existing window to at most this size.
  void ShrinkWindow(int width, int height);
  // Runs this thread's messages until the child's window is gone (or the thread is asked to end).
  void WaitForChildWindow(CWindowContainer& child);
  int32_t Kind() { return m_holder.Kind(); }

  // The window's outer size when it is created, and the limits it gets.
  int m_width = kContainerDefaultWidth;
  int m_height = kContainerDefaultHeight;
  MINMAXINFO m_limits;
  bool m_explicitSize = false;
  qx::CLockObject m_lock;  // the content, the request collection, the title and the child
  CWindowWrapperHolder m_holder;
  CDocumentList m_history;
  std::wstring m_title;
  CVelPtr<qx::IKeyValueCollection> m_request;
  CVelPtr<CWindowContainer> m_child;
  bool m_closing = false;  // a parent closed this container
};
