// The in-product search window: the search page in a frame of the HTML framework on a thread of its own. The page
// names the features it shows and asks about files; the window tells it of changes, file hints and refreshes.
// One search window per process.
//
// Threads: Show and Close run on the owner's thread and touch only the owner, the thread and the window's show
// state; everything else runs on the window thread. Close waits for the window thread, so it must not run on it.
#pragma once
#include <Ostra/UI/UpdateHelper.h>
#include <VelHTMLDocumentImpl.h>
#include <com/ScopedComApartment.h>
#include <qxLib/qxSync.h>
#include <qxLib/qxThread.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

struct IFileReputation;
class CFileCallback;

// "095211AE-8498-491B-AF85-BDD0BD5D201C", "B70CC0F2-48FF-4EEC-A676-922656EB524B",
// "6D5AAC55-1242-434F-929F-4822B07D9110".
extern const UINT WM_SEARCH_UPDATE;
extern const UINT WM_SEARCH_PREFETCH;
extern const UINT WM_FILE_HINT_READY;

constexpr const wchar_t* kSearchPageUrl = L"res://%MUIDIR%/cssbase.loc/Search.ui";
constexpr UINT_PTR IDT_SEARCH_SHOW = 101;
constexpr UINT_PTR IDT_FEATURE_REFRESH = 104;
constexpr UINT kFeatureRefreshDelay = 600;

// How the window was opened.
enum : uint32_t { kSearchFromMenu = 2, kSearchFromHotkey = 3, kSearchFromGlobalHotkey = 4 };

// True for a local absolute drive path ("C:\..."), at most 32767 units: page script may name any text, and a UNC
// or device path would send the file test over the network or to a device.
[[nodiscard]] bool IsLocalDrivePath(const std::wstring& path);

class CSearchDialog final : public qx::CWorkerThread, public CUpdateHelper, public CHtmlDialogImpl<CSearchDialog> {
 public:
  CSearchDialog();
  ~CSearchDialog() override;

  // Starts the window thread, or brings the existing window to the front; a page still loading gets nothing.
  void Show(HWND owner);
  // Ends the window and its thread, also while the page still loads; afterwards nothing is watched.
  void Close();

  uint32_t SetLaunchSource(uint32_t source) { return m_launchSource.exchange(source); }
  bool SetGlobal(bool global) { return m_global.exchange(global); }
  static HWND Window() { return s_window.load(); }

  // The thread body.
  DWORD Run() override;
  BOOL OnThreadStart() override;
  void OnThreadEnd() override;

  [[nodiscard]] HRESULT OnFeatureChanged(const _VELGUID& id, IVelUnknown* first, IVelUnknown* second) override;

  HRESULT OnDocumentComplete() override;
  [[nodiscard]] VELRESULT QueryInterface(const _VELGUID& iid, void** out) override;
  const wchar_t* GetUrl() override { return kSearchPageUrl; }
  CHtmlScriptCallMap& GetScriptCallMap(bool fillNow) override;
  BOOL ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result,
                            DWORD mapId) override;
  HRESULT OnTimer(UINT_PTR id) override;
  HRESULT AdjustWindowStyles(DWORD* style, DWORD* exStyle) override;
  HRESULT PositionWindow(HWND frame) override;

 private:
  long OnObserve(unsigned int argc, json::value* args, json::value& result, bool& handled);
  long OnFileRequest(unsigned int argc, json::value* args, json::value& result, bool& handled);
  long OnFeedbackRequest(unsigned int argc, json::value* args, json::value& result, bool& handled);
  HRESULT CallPage(const char* function);
  HRESULT CallPage(const char* function, const json::value& argument);
  void ReleaseFileRequest();

  int32_t m_pendingIndex = -1;
  std::wstring m_pendingPath;
  CVelPtr<IFileReputation> m_reputation;
  CVelPtr<CFileCallback> m_fileCallback;
  std::map<_VELGUID, int32_t, VelGuidBytesLess> m_selectors;
  qx::CLockObject m_lock;
  std::atomic<HWND> m_owner{nullptr};
  std::atomic<uint32_t> m_launchSource{kSearchFromMenu};
  std::atomic<bool> m_global{false};
  // Set by Close: a page that completes after it ends at once instead of showing.
  std::atomic<bool> m_closing{false};
  ostra::CScopedComApartment m_apartment;

  static std::atomic<HWND> s_window;
};
