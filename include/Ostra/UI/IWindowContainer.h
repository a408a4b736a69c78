// The window container's interfaces as its callers see them: the host through GetFactory, the UI window threads,
// and the documents it hosts. Slots count QueryInterface as 0.
#pragma once
// What the container asks of its documents (IContainerClient, IWindowClient, IZOrderClient) is declared with the
// framework's documents.
#include <VelHTML/VelHTML.h>
#include <VelHTML/VelHtmlContent.h>
#include <qxLib/qxCollection.h>

#include <cstdint>

// {EE7BA9F1-2445-42C6-BD54-ECFB2AA2CF69}: the object id GetFactory serves.
inline constexpr _VELGUID CLSID_WindowContainer = {0xEE7BA9F1, 0x2445, 0x42C6, {0xBD, 0x54, 0xEC, 0xFB, 0x2A, 0xA2, 0xCF, 0x69}};
// {5788EC63-5B43-4D03-B5A2-96F9DF3864F9}: IWindowNavigator (the null id answers it too).
inline constexpr _VELGUID IID_IWindowNavigator = {0x5788EC63, 0x5B43, 0x4D03, {0xB5, 0xA2, 0x96, 0xF9, 0xDF, 0x38, 0x64, 0xF9}};
// {BCEFAA92-924E-4775-A75E-501E3BC706F6} and {27A7FA75-B3A3-4110-A734-1357D85A5D42}: IWindowContainer.
inline constexpr _VELGUID IID_IWindowContainer = {0xBCEFAA92, 0x924E, 0x4775, {0xA7, 0x5E, 0x50, 0x1E, 0x3B, 0xC7, 0x06, 0xF6}};
inline constexpr _VELGUID IID_IWindowContainer2 = {0x27A7FA75, 0xB3A3, 0x4110, {0xA7, 0x34, 0x13, 0x57, 0xD8, 0x5A, 0x5D, 0x42}};

// Keys of the container's request collection.
inline constexpr uint32_t kContainerRequestTarget = 0;       // GUID: the component shown (the window thread's)
inline constexpr uint32_t kContainerRequestKind = 1;         // u32: the window kind below
inline constexpr uint32_t kContainerRequestShowCommand = 2;  // u32 (the window thread's)
inline constexpr uint32_t kContainerRequestOwner = 3;        // i32: the owner window of a child
inline constexpr uint32_t kContainerRequestZOrder = 4;       // u32: 1 to the back, 2 to the front

// The thread message that ends the message loop of a container's window (the window stays).
inline constexpr UINT WM_QUITWINDOWLOOP = 0x5ECE;

// Window kinds.
inline constexpr int32_t kWindowKindNone = -1;
inline constexpr int32_t kWindowKindOverlapped = 0;    // a top-level window of the module with the framework's view
inline constexpr int32_t kWindowKindPopup = 1;         // the view's own popup window
inline constexpr int32_t kWindowKindModalFrame = 2;    // the framework's frame, shown until it closes
inline constexpr int32_t kWindowKindModelessFrame = 3; // the framework's frame, shown and left open

// The client size of a new container's window, before any size is set.
inline constexpr int kContainerDefaultWidth = 800;
inline constexpr int kContainerDefaultHeight = 569;

struct IWindowNavigator : IVelUnknown {
  // Creates the component `id` through the object broker as the document and shows it; a window with a loop of
  // its own (no owner, or a modal frame) is closed when this returns.
  virtual HRESULT Open(HWND owner, const _VELGUID& id, uint32_t showCommand) = 0;                // 3
  virtual HRESULT OpenDocument(HWND owner, IHtmlPageHost* document, uint32_t showCommand) = 0;  // 4

 protected:
  ~IWindowNavigator() = default;
};

struct IWindowContainer : IVelUnknown {
  virtual HRESULT GetWindow(HWND* window) = 0;                                 // 3: S_FALSE and null when gone
  virtual HRESULT GetRequestBag(qx::IKeyValueCollection** out) = 0;            // 4: made empty on first use
  virtual bool CanGoBack() = 0;                                                // 5
  virtual HRESULT Back() = 0;                                                  // 6: S_FALSE at the first entry
  virtual bool CanGoForward() = 0;                                             // 7
  virtual HRESULT Forward() = 0;                                               // 8: S_FALSE at the last entry
  virtual HRESULT Navigate(const _VELGUID& id) = 0;                            // 9
  virtual HRESULT SetTitle(const wchar_t* title) = 0;                          // 10
  virtual HRESULT Close() = 0;                                                 // 11
  virtual HRESULT OpenChild(const _VELGUID& id, qx::IKeyValueCollection* request) = 0;  // 12
  virtual HRESULT CloseChild() = 0;                                            // 13
  virtual HRESULT NavigateTo(const _VELGUID& id) = 0;                          // 14
  virtual HRESULT GetCurrentDocument(IHtmlPageHost** out) = 0;                 // 15
  virtual HRESULT ResetSize() = 0;                                             // 16
  virtual HRESULT SetRect(int minWidth, int minHeight, int maxWidth, int maxHeight) = 0;  // 17
  virtual HRESULT SetSize(int width, int height) = 0;                          // 18
  virtual bool IsOverlapped() = 0;                                             // 19
  virtual bool IsPopup() = 0;                                                  // 20
  virtual bool IsModalFrame() = 0;                                             // 21
  virtual bool IsModelessFrame() = 0;                                          // 22
  virtual HRESULT AttachContent(IVelUnknown* content) = 0;                     // 23

 protected:
  ~IWindowContainer() = default;
};
