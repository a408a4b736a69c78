// The keyboard hotkey watcher: the tray asks it for the search window and for a peek through two auto-reset events
// its thread waits on.
#pragma once
#include <ComponentObject.h>
#include <zulLib/ZUL_VelPtr.h>

#include <qxLib/qxSync.h>
#include <qxLib/qxThread.h>

#include <cstdint>

class CSearchDialog;

class CInput : public ostra::CSingleTableObjectT<CInput>, public qx::CWorkerThread {
 public:
  // The show-search and peek events: auto-reset, initially clear.
  CInput();
  ~CInput() override;

  HANDLE GetShowSearchEvent() const { return m_showSearchEvent.Get(); }
  HANDLE GetPeekEvent() const { return m_peekEvent.Get(); }
  // Hands the search window the source of the next launch; false while the watcher has no search window.
  [[nodiscard]] bool SetSearchLaunchSource(uint32_t source);
  // Watches the keyboard for the window; nothing is watched until the watcher is built.
  [[nodiscard]] HRESULT Start(HINSTANCE instance, HWND window);
  // The main component's hotkey words; 0 switches that hotkey off.
  void ApplySearchHotkeyConfig(uint32_t word);
  void ApplyPeekHotkeyConfig(uint32_t word);

  // Shows the search window for each show-search request until the exit request.
  DWORD Run() override;

 private:
  CVelPtr<CSearchDialog> m_search;
  qx::COwnedHandle m_showSearchEvent;
  qx::COwnedHandle m_peekEvent;
};
