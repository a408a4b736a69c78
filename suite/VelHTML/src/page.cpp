#include "page.h"

#include "values.h"

#include <qxLib/qxPath.h>

#include <chrono>
#include <map>
#include <vector>

namespace velhtml {

// ---- loading -----------------------------------------------------------------------------------------------------

namespace {

constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND);
constexpr HRESULT kNoModule = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
// What an address that is no "res://" one answers: the framework loads nothing from elsewhere.
constexpr HRESULT kNotLoadable = static_cast<HRESULT>(0x800C0005);  // INET_E_RESOURCE_NOT_FOUND

// A folder, or a path whose attributes cannot be read, counts as no file.
bool IsFile(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// The page's text: UTF-16 with its byte-order mark, else UTF-8.
std::wstring Decode(const void* bytes, DWORD size) {
  const auto* b = static_cast<const unsigned char*>(bytes);
  // The size is in bytes: 8 bytes with the mark give (8 - 2) / 2 = 3 characters, and an odd last
  // byte is dropped.
  if (size >= 2 && b[0] == 0xFF && b[1] == 0xFE)
    return std::wstring(reinterpret_cast<const wchar_t*>(b + 2), (size - 2) / sizeof(wchar_t));
  if (size >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
    b += 3;
    size -= 3;
  }
  return Widen(std::string_view(reinterpret_cast<const char*>(b), size));
}

// Ordinal comparison keeps the result independent of the user's language. Adding on the left of
// the test, rather than subtracting, avoids unsigned wrap-around when part is longer than text,
// and a from past the end gives npos.
size_t FindNoCase(const std::wstring& text, std::wstring_view part, size_t from = 0) {
  for (size_t i = from; i + part.size() <= text.size(); ++i)
    if (CompareStringOrdinal(text.data() + i, static_cast<int>(part.size()), part.data(),
                             static_cast<int>(part.size()), TRUE) == CSTR_EQUAL)
      return i;
  return std::wstring::npos;
}

std::wstring Trim(std::wstring s) {
  size_t a = s.find_first_not_of(L" \t\r\n");
  if (a == std::wstring::npos) return L"";
  size_t b = s.find_last_not_of(L" \t\r\n");
  return s.substr(a, b - a + 1);
}

// <title>, and the names of <meta name="functions" content="...">.
void ReadPage(const std::wstring& text, PageContent& page) {
  // A plain text search, not an HTML parser: the first match counts, and a missing piece leaves
  // its field empty without failing the load.
  size_t t = FindNoCase(text, L"<title>");
  if (t != std::wstring::npos) {
    size_t end = FindNoCase(text, L"</title>", t);
    // "<title>" has 7 characters. For "<title> Hi </title>", t is 0 and end is 11, so 4 characters
    // are taken and trimmed to "Hi".
    if (end != std::wstring::npos) page.title = Trim(text.substr(t + 7, end - t - 7));
  }
  size_t meta = FindNoCase(text, L"name=\"functions\"");
  if (meta == std::wstring::npos) return;
  size_t content = FindNoCase(text, L"content=\"", meta);
  size_t close = text.find(L'>', meta);
  // The content attribute must follow the name within the same tag; one found beyond the closing
  // bracket belongs to another element.
  if (content == std::wstring::npos || (close != std::wstring::npos && content > close)) return;
  // Skips the 9 characters of content=" to reach the first one of the value.
  content += 9;
  size_t end = text.find(L'"', content);
  if (end == std::wstring::npos) return;
  std::wstring names = text.substr(content, end - content);
  size_t at = 0;
  // Splits at white space. "Init Save" gives Init from 0 to 4, then Save from 5 to the end, where
  // the missing separator is replaced by the length 9. Repeated names collapse in the set.
  while (at < names.size()) {
    size_t start = names.find_first_not_of(L" \t\r\n", at);
    if (start == std::wstring::npos) break;
    size_t stop = names.find_first_of(L" \t\r\n", start);
    if (stop == std::wstring::npos) stop = names.size();
    // Stored as UTF-8 because CallFunction receives its names as char strings; the case is kept
    // and matters there.
    page.functions.insert(Narrow(names.substr(start, stop - start)));
    at = stop;
  }
}

bool ReadResource(HMODULE module, HRSRC resource, std::wstring& text) {
  // Takes the null of a failed FindResourceW too, so callers need no check of their own.
  if (!module || !resource) return false;
  DWORD size = SizeofResource(module, resource);
  HGLOBAL loaded = LoadResource(module, resource);
  const void* bytes = loaded ? LockResource(loaded) : nullptr;
  if (!bytes) return false;
  // Decode copies the text, so nothing points into the module once this returns.
  text = Decode(bytes, size);
  return true;
}

// The file of the module part: as it is, else in the user-interface language's folder beside it.
bool FindModule(const std::wstring& module, std::wstring& path) {
  if (IsFile(module)) {
    path = module;
    return true;
  }
  size_t slash = module.find_last_of(L'\\');
  if (slash == std::wstring::npos) return false;
  return qx::FindLocalizedFile(module.substr(0, slash).c_str(), module.substr(slash + 1).c_str(), path, nullptr);
}

}  // namespace

PageContent LoadPage(const std::wstring& url, IHtmlPageHost* host, uint32_t page) {
  PageContent out;
  out.url = url;
  // The length is capped at 6 to compare the prefix alone; a shorter address is compared whole and
  // cannot match.
  if (CompareStringOrdinal(url.c_str(), static_cast<int>(std::min<size_t>(url.size(), 6)), L"res://", 6, TRUE) !=
      CSTR_EQUAL) {
    out.found = CompareStringOrdinal(url.c_str(), -1, L"about:blank", -1, TRUE) == CSTR_EQUAL;
    out.result = out.found ? S_OK : kNotLoadable;
    return out;
  }
  std::wstring rest = url.substr(6);
  size_t slash = rest.find_last_of(L'/');
  // Also rejects an address ending in a slash, which would leave an empty resource name.
  if (slash == std::wstring::npos || slash + 1 >= rest.size()) {
    out.result = kNotFound;
    return out;
  }
  std::wstring name = rest.substr(slash + 1), module;
  if (!qx::ExpandPathMacros(rest.substr(0, slash).c_str(), module)) {
    out.result = HRESULT_FROM_WIN32(ERROR_ENVVAR_NOT_FOUND);
    return out;
  }
  // Must run before the bare test below, which looks for backslashes only.
  for (auto& c : module)
    if (c == L'/') c = L'\\';
  std::wstring text, path;
  // A module part without a folder names none of the files here: it is one of the page host's own.
  bool bare = module.find(L'\\') == std::wstring::npos;
  if (!bare && FindModule(module, path)) {
    // Mapped as data, so no code of the module runs just to read a page.
    HMODULE m = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!m) {
      out.result = HRESULT_FROM_WIN32(GetLastError());
      return out;
    }
    bool read = ReadResource(m, FindResourceW(m, name.c_str(), MAKEINTRESOURCEW(23)), text);
    // The text is already copied and read holds the outcome, so the module can go before the
    // result is examined.
    FreeLibrary(m);
    if (!read) {
      out.result = kNotFound;
      return out;
    }
  } else if (bare && host) {
    // A module of the page host's own, such as its resource modules.
    VelHtmlResourceLocation where = {};
    bool found = false;
    // The host's code runs inside Guarded; if the call does not complete, found stays false and
    // the page is reported as not found.
    HRESULT hr = Guarded([&] {
      found = host->FindResource(name.c_str(), MAKEINTRESOURCEW(23), 0, &where);
      return S_OK;
    });
    Log(VELHTML_OBJECT_PAGE_HOST, 22, page, found ? S_OK : S_FALSE, 0, nullptr, name);
    // The module stays loaded here, unlike the file branch, because this function did not load it.
    if (FAILED(hr) || !found || !ReadResource(where.module, where.resource, text)) {
      out.result = kNotFound;
      return out;
    }
  } else {
    // Reached when a full path leads to no file, or when a bare name comes without a host to ask.
    out.result = kNoModule;
    return out;
  }
  ReadPage(text, out);
  out.found = true;
  return out;
}

// ---- registry ------------------------------------------------------------------------------------------------

namespace {

// Guards g_pages and the pages' info fields, and is the mutex g_pagesChanged waits with. It is not
// recursive.
std::mutex g_pagesLock;
std::condition_variable g_pagesChanged;
std::map<uint32_t, std::shared_ptr<CPage>> g_pages;
std::atomic<uint32_t> g_lastPage{0};

}  // namespace

std::mutex& PagesLock() { return g_pagesLock; }

// Ids start at 1, which leaves 0 free to mean "no page" in the log and in WaitForPage.
uint32_t NewPageId() { return ++g_lastPage; }

void RegisterPage(std::shared_ptr<CPage> page) {
  {
    std::lock_guard<std::mutex> guard(g_pagesLock);
    uint32_t id = page->id;
    g_pages[id] = std::move(page);
  }
  // Notified after unlocking, so woken threads do not run straight into a held mutex.
  g_pagesChanged.notify_all();
}

void UnregisterPage(uint32_t id) {
  // The page holds references to host interfaces, and releasing those under the lock could run
  // code that needs the registry.
  std::shared_ptr<CPage> gone;  // freed after the lock
  {
    std::lock_guard<std::mutex> guard(g_pagesLock);
    auto it = g_pages.find(id);
    if (it == g_pages.end()) return;
    gone = std::move(it->second);
    g_pages.erase(it);
  }
  g_pagesChanged.notify_all();
}

// The shared pointer keeps the page object alive after the lock is gone, but not its registration.
std::shared_ptr<CPage> FindPage(uint32_t id) {
  std::lock_guard<std::mutex> guard(g_pagesLock);
  auto it = g_pages.find(id);
  return it == g_pages.end() ? nullptr : it->second;
}

// change runs with the lock held, so it must not call a registry function that takes the lock.
// Waiters are woken even if nothing they look for changed.
void ChangePage(CPage& page, const std::function<void(CPage&)>& change) {
  {
    std::lock_guard<std::mutex> guard(g_pagesLock);
    change(page);
  }
  g_pagesChanged.notify_all();
}

// The same restriction applies to visit: no locking registry calls from inside it.
void ForEachPage(const std::function<void(CPage&)>& visit) {
  std::lock_guard<std::mutex> guard(g_pagesLock);
  for (auto& [id, page] : g_pages) visit(*page);
}

// Returns the lowest matching id, as the map is ordered, or 0 when time runs out. state is a
// minimum, so a page already further on matches too; a null url accepts any page.
uint32_t WaitForPage(const std::wstring* url, uint32_t state, DWORD milliseconds) {
  std::unique_lock<std::mutex> guard(g_pagesLock);
  uint32_t found = 0;
  // The condition is tested before the first wait, so a page that already matches is returned
  // without delay. A page without content counts as having an empty address.
  g_pagesChanged.wait_for(guard, std::chrono::milliseconds(milliseconds), [&] {
    for (auto& [id, page] : g_pages)
      if (page->state >= state && (!url || ContainsNoCase(page->content ? page->content->url : L"", *url))) {
        found = id;
        return true;
      }
    return false;
  });
  return found;
}

// True as soon as the id is not registered, which includes an id that never was; false means it
// was still there at the timeout.
bool WaitPageGone(uint32_t id, DWORD milliseconds) {
  std::unique_lock<std::mutex> guard(g_pagesLock);
  return g_pagesChanged.wait_for(guard, std::chrono::milliseconds(milliseconds), [&] { return !g_pages.count(id); });
}

// ---- the document --------------------------------------------------------------------------------------------

namespace {

#define VELHTML_DOCUMENT_UNUSED(n) \
  HRESULT Reserved##n() override { return Unused(n); }

// Keeps the content and the page's number, not the page itself, so it can outlive the window
// without keeping the page alive.
class CDocument final : public suite::CCounted<IHtmlDocument> {
 public:
  CDocument(std::shared_ptr<const PageContent> content, uint32_t page)
      : CCounted(g_liveObjects), m_content(std::move(content)), m_page(page) {}

  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_IHtmlDocument), this, out);
  }
  VELHTML_DOCUMENT_RESERVED(VELHTML_DOCUMENT_UNUSED)

  HRESULT CallFunction(const char* name) override { return Call(96, name, nullptr, 0); }
  HRESULT CallFunctionWithArguments(const char* name, const VelScriptValue* arguments, uint32_t count) override {
    return Call(97, name, arguments, count);
  }

 private:
  HRESULT Unused(uint32_t slot) {
    Log(VELHTML_OBJECT_DOCUMENT, slot, m_page, E_NOTIMPL);
    return E_NOTIMPL;
  }

  // Runs no script: it writes the call out as text for the log, then decides the result from the
  // settings and the page's function names.
  HRESULT Call(uint32_t slot, const char* name, const VelScriptValue* arguments, uint32_t count) noexcept {
    std::wstring text;
    HRESULT hr = Guarded([&]() -> HRESULT {
      if (!name || (count && !arguments)) return E_POINTER;
      text = Widen(name) + L"(";
      // Two arguments a and b give the text name(a,b). An unreadable value stops the loop, and the
      // log then keeps the part written so far.
      for (uint32_t i = 0; i < count; ++i) {
        Data d;
        HRESULT read = ReadValue(&arguments[i], d);
        if (FAILED(read)) return read;
        if (i) text += L",";
        text += ToJson(d);
      }
      text += L")";
      // The settings come after the arguments are read, so a bad argument is reported even when a
      // failure is set.
      if (uint32_t code = State().Failure(VELHTML_OP_CALL_FUNCTION)) return static_cast<HRESULT>(code);
      // S_OK is zero and means nothing is forced; any other value, success codes such as S_FALSE
      // included, is returned whether or not the page has the function.
      if (HRESULT forced = State().FunctionResult(name)) return forced;
      return m_content->functions.count(name) ? S_OK : DISP_E_UNKNOWNNAME;
    });
    Log(VELHTML_OBJECT_DOCUMENT, slot, m_page, hr, count, nullptr, text);
    return hr;
  }

  // Const content behind a shared pointer can be read here without PagesLock().
  const std::shared_ptr<const PageContent> m_content;
  const uint32_t m_page;
};

}  // namespace

Ref<IHtmlDocument> NewDocument(std::shared_ptr<const PageContent> content, uint32_t page) {
  return Ref<IHtmlDocument>::Share(new CDocument(std::move(content), page));
}

}  // namespace velhtml
