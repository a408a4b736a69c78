// The hotkey hint window: a small page of the HTML framework on a thread of its own that tells the user which key
// opens the search window.
//
// Threads: Show and Close run on the owner's thread; the page runs on the window thread. Close waits for the
// window thread, so it must not run on it.
#pragma once
#include <VelHTMLDocumentImpl.h>
#include <com/ScopedComApartment.h>
#include <qxLib/qxThread.h>

#include <atomic>
#include <cstdint>

constexpr const wchar_t* kSplashPageUrl = L"res://%MUIDIR%/cssbase.loc/Splash.ui";

class CSplashDialog final : public qx::CWorkerThread, public CHtmlDialogImpl<CSplashDialog> {
 public:
  CSplashDialog();
  ~CSplashDialog() override;

  // Starts the window thread unless it runs.
  void Show();
  void Close();
  static HWND Window() { return s_window.load(); }

  DWORD Run() override;
  BOOL OnThreadStart() override;
  void OnThreadEnd() override;

  HRESULT OnDocumentComplete() override;
  [[nodiscard]] VELRESULT QueryInterface(const _VELGUID& iid, void** out) override;
  const wchar_t* GetUrl() override { return kSplashPageUrl; }

 private:
  // The DirectInput scan code of N, with no modifiers.
  uint32_t m_characterKey = 0x31;
  uint32_t m_controlMask = 0;
  ostra::CScopedComApartment m_apartment;

  static std::atomic<HWND> s_window;
};
