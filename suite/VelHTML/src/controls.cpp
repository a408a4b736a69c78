// The control surface: failures, held documents, live pages and what the page does in them, the logs, and one
// command line for a host that relays another process's commands.
#include "content.h"
#include "surface.h"
#include "values.h"

#include <suite/Exports.h>

#include <cwchar>
#include <sstream>
#include <vector>

namespace velhtml {
namespace {

// Under PagesLock().
void Fill(const CPage& page, VelHtmlPageInfo& info) {
  // Clearing first makes each field a defined zero when the page has no surface or no content, so
  // a caller may pass an uninitialised struct and PageLine prints such a page as not-found with an
  // empty url and title.
  info = {};
  info.page = page.id;
  info.surface = page.surfaceKind;
  info.state = page.state;
  info.refusesClose = page.refusesClose ? TRUE : FALSE;
  info.window = page.window;
  info.owner = page.owner;
  info.result = page.surface ? page.surface->Result() : 0;
  if (page.content) {
    info.found = page.content->found ? TRUE : FALSE;
    info.functions = static_cast<uint32_t>(page.content->functions.size());
    CopyText(info.url, page.content->url);
    CopyText(info.title, page.content->title);
  }
}

// The page's DOM event, as the framework raises it.
class CDomEvent final : public suite::CCounted<IHtmlDomEvent> {
 public:
  // A null element and an empty one are different things to the host, so m_hasElement keeps the
  // distinction that m_element alone would lose. The text is copied, so the event does not depend
  // on the caller's string once it is built.
  CDomEvent(uint32_t id, const wchar_t* element, bool marked)
      : CCounted(g_liveObjects), m_id(id), m_hasElement(element != nullptr), m_element(element ? element : L""),
        m_marked(marked) {}
  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_IHtmlDomEvent), this, out);
  }
  uint32_t GetEventId() override { return m_id; }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  uint32_t IsMarked() override { return m_marked ? 1 : 0; }
  HRESULT Reserved6() override { return E_NOTIMPL; }
  HRESULT Reserved7() override { return E_NOTIMPL; }
  HRESULT Reserved8() override { return E_NOTIMPL; }
  // The pointer leads into m_element and is good only as long as the event lives; a host that
  // wants the id for longer has to copy it or hold a reference to the event.
  const wchar_t* GetElementId() override { return m_hasElement ? m_element.c_str() : nullptr; }

 private:
  const uint32_t m_id;
  const bool m_hasElement;
  const std::wstring m_element;
  const bool m_marked;
};

// A call of page script into the page host.
class CScriptCall final : public suite::CCounted<IHtmlScriptCall> {
 public:
  CScriptCall(std::string name, const std::vector<Data>& arguments)
      : CCounted(g_liveObjects), m_name(std::move(name)), m_arguments(arguments) {
    // The host may return without touching the result, and both CallScript and the destructor read
    // it afterwards, so it has to be a valid value from the start.
    InitValue(&m_result);
  }
  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_IHtmlScriptCall), this,
                              out);
  }
  const char* GetName() override { return m_name.c_str(); }
  uint32_t GetArgumentCount() override { return m_arguments.Count(); }
  VelScriptValue* GetArguments() override { return m_arguments.Get(); }
  // Handed out by reference: the host writes its answer in place, and CallScript reads it back
  // from the same object after OnScriptCall returns.
  VelScriptValue& GetResult() override { return m_result; }

 private:
  // Whatever the host left in the result is released here, together with the last reference to the
  // call.
  ~CScriptCall() override { ClearValue(&m_result); }
  const std::string m_name;
  CValueArray m_arguments;
  VelScriptValue m_result;
};

// Two characters of prefix, eight digits and the terminator need 11 of the 16 places. S_FALSE
// becomes 0x00000001, and E_NOTIMPL becomes 0x80004001.
std::wstring Hex(HRESULT hr) {
  wchar_t text[16];
  swprintf(text, std::size(text), L"0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

// Two outcomes are kept apart: the return value says whether the work ran on the page, and answer
// holds what the surface said. The lambda writes to a local by reference, so this relies on
// RunOnPage finishing the work before it returns; the other helpers here do too. When nothing ran,
// answer is left as it was.
bool CompleteDocument(uint32_t page, HRESULT* answer) {
  HRESULT hr = S_FALSE;
  bool ran = CSurface::RunOnPage(page, [&](CSurface& surface, CPage&) { hr = surface.CompletePage(page); });
  if (ran && answer) *answer = hr;
  return ran;
}

bool FireDomEvent(uint32_t page, uint32_t eventId, const wchar_t* element, bool marked, bool presetHandled,
                  VelHtmlDomEventResult& out) {
  return CSurface::RunOnPage(page, [&](CSurface& surface, CPage& p) {
    // This reference keeps the event alive through the host's call and the log entry; the object
    // is counted, so a host can hold on to it beyond that.
    auto event = Ref<CDomEvent>::Share(new CDomEvent(eventId, element, marked));
    // The flag starts from the caller's preset, so a host that never writes to it leaves the
    // preset in out.handled. Without a host the answer is S_FALSE and the preset comes back
    // unchanged.
    bool handled = presetHandled;
    out.answer = p.host ? p.host->OnDomEvent(p.document.Get(), &surface, event.Get(), &handled) : S_FALSE;
    out.handled = handled ? TRUE : FALSE;
    Log(VELHTML_OBJECT_PAGE_HOST, 13, page, out.answer, eventId, p.window, element ? element : L"");
  });
}

bool CallScript(uint32_t page, const char* function, const wchar_t* arguments, VelHtmlScriptCallResult& out) {
  // The arguments are parsed before the page is looked for, so bad text never reaches the host and
  // leaves no log entry. Null means no arguments and leaves the list without items; text such as 5
  // or {"a":1} parses but is refused because it is no array. False therefore stands for bad
  // arguments as well as for a page that was not reached.
  Data list;
  if (arguments && !ParseJson(arguments, list)) return false;
  if (arguments && list.kind != VELHTML_VALUE_ARRAY) return false;
  return CSurface::RunOnPage(page, [&](CSurface&, CPage& p) {
    auto call = Ref<CScriptCall>::Share(new CScriptCall(function, list.items));
    bool handled = false;
    // With no host the answer is S_OK, unlike the S_FALSE of a DOM event.
    out.answer = p.host ? p.host->OnScriptCall(p.document.Get(), call.Get(), &handled) : S_OK;
    out.handled = handled ? TRUE : FALSE;
    Data result;
    std::wstring text;
    // A result that is empty or cannot be read becomes empty text, which Command takes as the sign
    // to leave out the result part of its reply.
    if (SUCCEEDED(ReadValue(&call->GetResult(), result)) && result.kind != VELHTML_VALUE_EMPTY) text = ToJson(result);
    CopyText(out.result, text);
    // A call of f without arguments and without a result is logged as "f([]) -> ".
    Log(VELHTML_OBJECT_PAGE_HOST, 17, page, out.answer, out.handled, p.window,
        Widen(function) + L"(" + (arguments ? ToJson(list) : L"[]") + L") -> " + text);
  });
}

// A refused close still returns true, because the page was reached; only closed tells whether the
// surface gave way. It is left alone when there was no such page.
bool ClosePage(uint32_t page, int64_t result, BOOL* closed) {
  bool went = false;
  bool ran = CSurface::RunOnPage(page, [&](CSurface& surface, CPage&) { went = surface.ClosePage(result); });
  if (ran && closed) *closed = went ? TRUE : FALSE;
  return ran;
}

bool SetRefuseClose(uint32_t page, bool refuse) {
  // The shared pointer keeps the page object alive until ChangePage is done, even if the page goes
  // away in the meantime.
  std::shared_ptr<CPage> p = FindPage(page);
  if (!p) return false;
  ChangePage(*p, [&](CPage& q) { q.refusesClose = refuse; });
  return true;
}

// ---- the command line ----------------------------------------------------------------------------------------

std::vector<std::wstring> Words(const std::wstring& line, size_t count, std::wstring& rest) {
  // Takes up to count words off the front and puts what follows into rest, without its leading
  // blanks. For "event 3 7 btn" and a count of 1 the word is "event" and rest is "3 7 btn". Fewer
  // words than asked for is no error; callers check the size of the list.
  std::vector<std::wstring> words;
  size_t at = 0;
  while (words.size() < count) {
    size_t start = line.find_first_not_of(L" \t", at);
    if (start == std::wstring::npos) {
      at = line.size();
      break;
    }
    size_t stop = line.find_first_of(L" \t", start);
    if (stop == std::wstring::npos) stop = line.size();
    words.push_back(line.substr(start, stop - start));
    at = stop;
  }
  size_t start = line.find_first_not_of(L" \t", at);
  // Command passes the same string as line and as rest, so this assignment must stay the last use
  // of line. The substring is a separate temporary before rest is overwritten, and the words are
  // copies already.
  rest = start == std::wstring::npos ? L"" : line.substr(start);
  return words;
}

bool Number(const std::wstring& text, int64_t& out) {
  // wcstoll stops at the terminator of an empty text, which would pass the test below as a valid
  // 0.
  if (text.empty()) return false;
  wchar_t* end = nullptr;
  // Base 0 reads the prefix: "0x10" is 16, "010" is 8 and "10" is 10. The whole text has to be
  // used up, so "12a" fails, though out has been written by then.
  out = wcstoll(text.c_str(), &end, 0);
  return end && *end == L'\0';
}

bool Switch(const std::wstring& word, bool& out) {
  // The comma expression sets out and yields true in one statement. Words are matched in lower
  // case only, and out stays untouched for anything else.
  if (word == L"on") return (out = true), true;
  if (word == L"off") return (out = false), true;
  return false;
}

std::wstring PageLine(const VelHtmlPageInfo& info) {
  static const wchar_t* const kinds[] = {L"?", L"modeless", L"modal", L"url", L"view"};
  std::wostringstream s;
  // A surface kind above 4 falls back to the question mark instead of reading past the table. A
  // line looks like: page 3 modal complete window 0x1a2b home.htm "Home".
  s << L"page " << info.page << L" " << kinds[info.surface <= 4 ? info.surface : 0] << L" "
    << (info.state == VELHTML_PAGE_COMPLETE ? L"complete" : L"loading") << (info.found ? L"" : L" not-found")
    << (info.refusesClose ? L" refuses-close" : L"") << L" window 0x" << std::hex
    << reinterpret_cast<uintptr_t>(info.window) << std::dec << L" " << info.url << L" \"" << info.title << L"\"";
  return s.str();
}

// Returns whether the command was carried out and fills reply on every path, with a usage line or
// a reason on failure. Verbs that need no page come first; the rest share the parsing of PAGE
// below them.
bool Command(const std::wstring& line, std::wstring& reply) {
  std::wstring rest;
  std::vector<std::wstring> w = Words(line, 1, rest);
  if (w.empty()) {
    reply = L"no command";
    return false;
  }
  const std::wstring& verb = w[0];
  int64_t page = 0;
  if (verb == L"pages") {
    std::wostringstream s;
    DWORD n = 0;
    ForEachPage([&](CPage& p) {
      VelHtmlPageInfo info;
      // Fill needs PagesLock(), and nothing here takes it, so the callback counts on ForEachPage
      // for that.
      Fill(p, info);
      s << (n++ ? L"\n" : L"") << PageLine(info);
    });
    reply = n ? s.str() : L"no pages";
    return true;
  }
  if (verb == L"hold") {
    bool hold = false;
    if (!Switch(rest, hold)) return (reply = L"usage: hold on|off"), false;
    State().SetHold(hold);
    reply = hold ? L"documents held" : L"documents complete by themselves";
    return true;
  }
  if (verb == L"log") {
    int64_t count = 20;
    if (!rest.empty() && !Number(rest, count)) return (reply = L"usage: log [COUNT]"), false;
    DWORD total = suite::LogCount(State().calls);
    std::wostringstream s;
    // Shows the last count records, oldest first. With 50 in the log and a count of 20 it starts
    // at 30; with 5 in the log it starts at 0. The number printed is the position in the whole
    // log.
    for (DWORD i = total > count ? static_cast<DWORD>(total - count) : 0; i < total; ++i) {
      VelHtmlCallRecord r;
      // The total was read before the loop, so a record that can't be fetched is skipped and the
      // listing goes on.
      if (!suite::LogGet(State().calls, i, &r)) continue;
      s << i << L": object " << r.object << L" slot " << r.slot << L" page " << r.page << L" " << Hex(r.result)
        << L" " << r.value << L" " << r.text << L"\n";
    }
    reply = s.str();
    return true;
  }
  std::vector<std::wstring> args = Words(rest, 1, rest);
  // This runs before the verb is known: "foo" alone gets the usage line, and only "foo 1" gets as
  // far as "unknown command".
  if (args.empty() || !Number(args[0], page) || page <= 0) {
    reply = L"usage: " + verb + L" PAGE ...";
    return false;
  }
  uint32_t id = static_cast<uint32_t>(page);
  if (verb == L"complete") {
    HRESULT answer = S_OK;
    if (!CompleteDocument(id, &answer)) return (reply = L"no such page"), false;
    reply = L"document complete: " + Hex(answer);
    return true;
  }
  if (verb == L"event") {
    // The words count by position, so "marked" needs an ELEMENT before it. "event 3 7 btn marked"
    // gives event 7 on btn, marked; "event 3 7" passes a null element, and any other third word
    // leaves the event unmarked.
    std::vector<std::wstring> e = Words(rest, 3, rest);
    int64_t eventId = 0;
    if (e.empty() || !Number(e[0], eventId)) return (reply = L"usage: event PAGE ID [ELEMENT [marked]]"), false;
    bool marked = e.size() > 2 && e[2] == L"marked";
    VelHtmlDomEventResult out = {};
    if (!FireDomEvent(id, static_cast<uint32_t>(eventId), e.size() > 1 ? e[1].c_str() : nullptr, marked, false, out))
      return (reply = L"no such page"), false;
    reply = L"event: " + Hex(out.answer) + (out.handled ? L" handled" : L" not handled");
    return true;
  }
  if (verb == L"call") {
    // Only the function name is split off, so the JSON may contain blanks: "call 3 add [1, 2]"
    // passes "[1, 2]" whole. No text at all goes on as null, not as an empty string, which would
    // have to parse as JSON.
    std::vector<std::wstring> c = Words(rest, 1, rest);
    if (c.empty()) return (reply = L"usage: call PAGE FUNCTION [JSON-ARRAY]"), false;
    VelHtmlScriptCallResult out = {};
    std::string function = Narrow(c[0]);
    if (!CallScript(id, function.c_str(), rest.empty() ? nullptr : rest.c_str(), out))
      return (reply = L"no such page, or the arguments are no JSON array"), false;
    reply = L"call: " + Hex(out.answer) + (out.handled ? L" handled" : L" not handled") +
            (out.result[0] ? std::wstring(L" result ") + out.result : L"");
    return true;
  }
  if (verb == L"close") {
    int64_t result = 0;
    if (!rest.empty() && !Number(rest, result)) return (reply = L"usage: close PAGE [RESULT]"), false;
    BOOL closed = FALSE;
    if (!ClosePage(id, result, &closed)) return (reply = L"no such page"), false;
    // A refusal by the page is a valid outcome of the command, so the return value is true either
    // way and only the reply differs.
    reply = closed ? L"closed" : L"close refused";
    return true;
  }
  if (verb == L"refuse") {
    bool refuse = false;
    if (!Switch(rest, refuse)) return (reply = L"usage: refuse PAGE on|off"), false;
    if (!SetRefuseClose(id, refuse)) return (reply = L"no such page"), false;
    reply = refuse ? L"refuses to close" : L"closes";
    return true;
  }
  reply = L"unknown command: " + verb;
  return false;
}

}  // namespace
}  // namespace velhtml

using namespace velhtml;

extern "C" void VelHtmlTestReset(void) {
  // The lambda returns a value only because CatchAll wants one; this function has nowhere to
  // report it.
  suite::CatchAll<BOOL>(FALSE, FALSE, [] {
    State().Reset();
    ResetContents();
    return TRUE;
  });
}

extern "C" void VelHtmlTestSetFailure(uint32_t operation, uint32_t code) { State().SetFailure(operation, code); }

extern "C" void VelHtmlTestSetValueFailure(uint32_t operation, HRESULT code) {
  State().SetValueFailure(operation, code);
}

extern "C" void VelHtmlTestSetFunctionResult(const char* name, HRESULT code) {
  if (!name) return;
  suite::CatchAll<BOOL>(FALSE, FALSE, [&] {
    State().SetFunctionResult(name, code);
    return TRUE;
  });
}

extern "C" void VelHtmlTestHoldDocuments(BOOL hold) { State().SetHold(hold != FALSE); }

extern "C" DWORD VelHtmlTestPageCount(void) {
  DWORD n = 0;
  ForEachPage([&](CPage&) { ++n; });
  return n;
}

// The index is a position in the current walk, so it can mean another page once pages come or go
// between two calls. Use the page id with VelHtmlTestPageInfo to follow one page. Without a match
// info is not written.
extern "C" BOOL VelHtmlTestPageAt(DWORD index, VelHtmlPageInfo* info) {
  if (!info) return FALSE;
  DWORD i = 0;
  BOOL found = FALSE;
  ForEachPage([&](CPage& p) {
    if (i++ == index) {
      Fill(p, *info);
      found = TRUE;
    }
  });
  return found;
}

extern "C" BOOL VelHtmlTestPageInfo(uint32_t page, VelHtmlPageInfo* info) {
  if (!info) return FALSE;
  BOOL found = FALSE;
  ForEachPage([&](CPage& p) {
    if (p.id == page) {
      Fill(p, *info);
      found = TRUE;
    }
  });
  return found;
}

extern "C" uint32_t VelHtmlTestWaitForPage(const wchar_t* url, uint32_t state, DWORD milliseconds) {
  return suite::CatchAll<uint32_t>(0, 0, [&] {
    // A null url is passed on as null, so WaitForPage can tell it from an empty string.
    std::wstring part = url ? url : L"";
    return WaitForPage(url ? &part : nullptr, state, milliseconds);
  });
}

extern "C" BOOL VelHtmlTestWaitPageGone(uint32_t page, DWORD milliseconds) {
  return suite::CatchAll<BOOL>(FALSE, FALSE, [&] { return WaitPageGone(page, milliseconds) ? TRUE : FALSE; });
}

extern "C" BOOL VelHtmlTestCompleteDocument(uint32_t page, HRESULT* answer) {
  return suite::CatchAll<BOOL>(FALSE, FALSE, [&] { return CompleteDocument(page, answer) ? TRUE : FALSE; });
}

extern "C" BOOL VelHtmlTestFireDomEvent(uint32_t page, uint32_t eventId, const wchar_t* elementId, BOOL marked,
                                        VelHtmlDomEventResult* out) {
  if (!out) return FALSE;
  return suite::CatchAll<BOOL>(FALSE, FALSE, [&] {
    return FireDomEvent(page, eventId, elementId, marked != FALSE, false, *out) ? TRUE : FALSE;
  });
}

// The preset shows whether the host writes the flag at all: preset TRUE and a handled of FALSE
// afterwards means that it did.
extern "C" BOOL VelHtmlTestFireDomEventPreset(uint32_t page, uint32_t eventId, const wchar_t* elementId, BOOL marked,
                                              BOOL presetHandled, VelHtmlDomEventResult* out) {
  if (!out) return FALSE;
  return suite::CatchAll<BOOL>(FALSE, FALSE, [&] {
    return FireDomEvent(page, eventId, elementId, marked != FALSE, presetHandled != FALSE, *out) ? TRUE : FALSE;
  });
}

extern "C" BOOL VelHtmlTestCallScript(uint32_t page, const char* function, const wchar_t* arguments,
                                      VelHtmlScriptCallResult* out) {
  // The name is turned into strings further down and the result is written through out, so neither
  // may be null; arguments may.
  if (!function || !out) return FALSE;
  return suite::CatchAll<BOOL>(FALSE, FALSE,
                               [&] { return CallScript(page, function, arguments, *out) ? TRUE : FALSE; });
}

extern "C" BOOL VelHtmlTestClosePage(uint32_t page, int64_t result, BOOL* closed) {
  return suite::CatchAll<BOOL>(FALSE, FALSE, [&] { return ClosePage(page, result, closed) ? TRUE : FALSE; });
}

extern "C" BOOL VelHtmlTestSetRefuseClose(uint32_t page, BOOL refuse) {
  return suite::CatchAll<BOOL>(FALSE, FALSE, [&] { return SetRefuseClose(page, refuse != FALSE) ? TRUE : FALSE; });
}

// The caller receives a reference of its own, taken on the page while the parameters are at hand,
// and has to release it. Null comes back if the page was not reached.
extern "C" qx::IKeyValueCollection* VelHtmlTestPageParameters(uint32_t page) {
  qx::IKeyValueCollection* parameters = nullptr;
  CSurface::RunOnPage(page, [&](CSurface&, CPage& p) { parameters = p.parameters.NewReference(); });
  return parameters;
}

// These are the logs that the page functions above write to through Log; the log verb of Command
// reads the same calls.
SUITE_EXPORT_CALL_LOG(VelHtmlTestCall, VelHtmlCallRecord, State().calls)
SUITE_EXPORT_CALL_LOG(VelHtmlTestValue, VelHtmlValueRecord, State().values)

extern "C" DWORD VelHtmlTestLiveValues(void) { return LiveValues(); }
extern "C" DWORD VelHtmlTestValueMisuse(void) { return ValueMisuses(); }

extern "C" BOOL VelHtmlTestCommand(const wchar_t* line, wchar_t* reply, DWORD replyChars) {
  if (!line) return FALSE;
  return suite::CatchAll<BOOL>(FALSE, FALSE, [&] {
    std::wstring text;
    bool ok = Command(line, text);
    // The text is copied whether or not the command worked, so the caller also sees usage lines
    // and reasons when the return value is FALSE.
    CopyText(reply, replyChars, text);
    return ok ? TRUE : FALSE;
  });
}
