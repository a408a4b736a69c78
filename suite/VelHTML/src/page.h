// Pages: what an address loads (title, page functions), one page shown in a window with the page host behind it,
// the registry of live pages that the controls reach, and the document a page host receives.
#pragma once
#include "state.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace velhtml {

class CSurface;

// What an address loaded.
struct PageContent {
  std::wstring url;
  std::wstring title;
  std::set<std::string> functions;
  bool found = false;
  HRESULT result = S_OK;  // why it could not be loaded
};

// Loads the page at `url`. A bare module name that is no file is asked of `host` (slot 22) when there is one;
// `page` names the page in the log.
PageContent LoadPage(const std::wstring& url, IHtmlPageHost* host, uint32_t page);

// One page shown in a surface's window. The page host and its interfaces are used only on the window's thread;
// the fields under "info" are read by controls under PagesLock().
class CPage {
 public:
  CPage(uint32_t id, uint32_t surfaceKind) : id(id), surfaceKind(surfaceKind) {}
  CPage(const CPage&) = delete;
  CPage& operator=(const CPage&) = delete;

  const uint32_t id;
  const uint32_t surfaceKind;
  DWORD thread = GetCurrentThreadId();
  CSurface* surface = nullptr;  // valid while the page is registered

  Ref<IHtmlPageHost> host;
  Ref<IHtmlFrameHost> frameHost;
  Ref<IHtmlTimerHost> timerHost;
  Ref<IHtmlScriptValues> values;
  Ref<IHtmlDocument> document;
  Ref<qx::IKeyValueCollection> parameters;
  bool mapsBuilt = false;

  // info
  std::shared_ptr<const PageContent> content;
  uint32_t state = VELHTML_PAGE_LOADING;
  bool refusesClose = false;
  HWND window = nullptr;
  HWND owner = nullptr;
};

std::mutex& PagesLock();
// Registered pages are what the controls see; each change wakes the waiters.
void RegisterPage(std::shared_ptr<CPage> page);
void UnregisterPage(uint32_t id);
std::shared_ptr<CPage> FindPage(uint32_t id);
// Runs `change` under the lock and wakes the waiters.
void ChangePage(CPage& page, const std::function<void(CPage&)>& change);
// Every registered page in id order, under the lock.
void ForEachPage(const std::function<void(CPage&)>& visit);
uint32_t WaitForPage(const std::wstring* url, uint32_t state, DWORD milliseconds);
bool WaitPageGone(uint32_t id, DWORD milliseconds);
uint32_t NewPageId();

// The document of a loaded page.
Ref<IHtmlDocument> NewDocument(std::shared_ptr<const PageContent> content, uint32_t page);

}  // namespace velhtml
