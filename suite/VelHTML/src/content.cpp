/*
 * Builds page host objects whose answers come from definitions kept in a process-wide table keyed
 * by object id. The VelHtmlTest setters change that table by copy and replace; a new CContent
 * takes a shared pointer to the definition current at that moment and keeps it for life. Scripted
 * calls run through CContent::Operation, which looks up the answer, applies the state change under
 * the object's lock and then logs the call. The small interface objects inside CContent work on
 * its state. A second table lists the live objects, which VelHtmlTestContentAt reads back.
 */
#include "content.h"

#include "values.h"

#include <suite/Singleton.h>

#include <array>
#include <map>
#include <memory>
#include <vector>

namespace velhtml {
namespace {

// A resource module a content's FindResource looks in, loaded while a definition names it.
class CResourceModule {
 public:
  // Loads the file for its resources only, so none of its code runs. A failed load leaves m_module
  // null instead of throwing, which is why VelHtmlTestSetContentResources tests Get() before it
  // stores the module.
  explicit CResourceModule(const wchar_t* path)
      : m_module(LoadLibraryExW(path, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
  // A copy would free the same handle twice; definitions share one object through shared_ptr
  // instead.
  CResourceModule(const CResourceModule&) = delete;
  CResourceModule& operator=(const CResourceModule&) = delete;
  ~CResourceModule() {
    if (m_module) FreeLibrary(m_module);
  }
  HMODULE Get() const { return m_module; }

 private:
  HMODULE m_module;
};

// One scripted function. While hasResult is false, OnScriptCall leaves the call's result
// untouched; the call still counts as handled.
struct Script {
  HRESULT answer = S_OK;
  bool hasResult = false;
  Data result;
};

// Everything a content answers with. Once in the table a Definition is no longer modified, since
// ChangeDefinition edits a copy, so a content can read its own without a lock.
struct Definition {
  bool hasUrl = false;
  std::wstring url;
  uint32_t flags = 0;
  // The flag stands beside the code because 0 is itself a real answer; answers[i] counts only
  // while answered[i] is true.
  std::array<bool, VELHTML_CONTENT_OP_COUNT> answered = {};
  std::array<uint32_t, VELHTML_CONTENT_OP_COUNT> answers = {};
  bool hasStyles = false;
  DWORD style = 0, exStyle = 0;
  bool hasPosition = false;
  int x = 0, y = 0;
  std::map<std::string, Script> scripts;
  std::map<UINT, LRESULT> messages;
  // Shared by the successive copies of a definition, and so by the contents holding them. The
  // module is unloaded when the last of these goes.
  std::shared_ptr<CResourceModule> resources;

  // Indexes the arrays unchecked, so `operation` must be below VELHTML_CONTENT_OP_COUNT. Example:
  // with code 0 set for VELHTML_CONTENT_OP_POSITION the flag is on and 0 comes back; setting
  // 0xFFFFFFFF turns the flag off, and the switch gives E_NOTIMPL again.
  uint32_t Answer(uint32_t operation) const {
    if (answered[operation]) return answers[operation];
    switch (operation) {
      case VELHTML_CONTENT_OP_CREATE:
      case VELHTML_CONTENT_OP_QUERY: return VELRESULT_OK;
      case VELHTML_CONTENT_OP_DOM_EVENT: return static_cast<uint32_t>(S_FALSE);
      case VELHTML_CONTENT_OP_ADJUST_STYLES:
      case VELHTML_CONTENT_OP_POSITION: return static_cast<uint32_t>(E_NOTIMPL);
      default: return static_cast<uint32_t>(S_OK);
    }
  }
};

using DefinitionPtr = std::shared_ptr<const Definition>;

// The lock covers the map and the pointers in it. The definitions they point to are read without
// it.
struct Definitions {
  std::mutex lock;
  std::map<_VELGUID, DefinitionPtr, suite::GuidLess> byId;
};
Definitions& Defined() { return suite::LeakySingleton<Definitions>(); }

// The returned pointer keeps the definition alive after the lock is released, even if the id is
// redefined or forgotten meanwhile. Null for an id that is not in the table.
DefinitionPtr FindDefinition(const _VELGUID& id) {
  Definitions& d = Defined();
  std::lock_guard<std::mutex> guard(d.lock);
  auto it = d.byId.find(id);
  return it == d.byId.end() ? nullptr : it->second;
}

// Copies the definition, lets `change` work on the copy and puts it in place; false for an id nothing defines.
template <class Change>
bool ChangeDefinition(const _VELGUID* id, Change change) {
  if (!id) return false;
  Definitions& d = Defined();
  // Held from lookup to replacement, so that two changes at the same time cannot lose one another.
  // If `change` returns false or throws, the old definition is still in place.
  std::lock_guard<std::mutex> guard(d.lock);
  auto it = d.byId.find(*id);
  if (it == d.byId.end()) return false;
  auto copy = std::make_shared<Definition>(*it->second);
  if (!change(*copy)) return false;
  it->second = std::move(copy);
  return true;
}

// ChangeDefinition as a control answers it.
template <class Change>
BOOL Changed(const _VELGUID* id, Change change) noexcept {
  return suite::CatchAll<BOOL>(FALSE, FALSE, [&] { return ChangeDefinition(id, change) ? TRUE : FALSE; });
}

void DefineSamples() {
  Definitions& d = Defined();
  std::lock_guard<std::mutex> guard(d.lock);
  // Drops the definitions that tests added as well as their edits to the samples. Contents already
  // alive hold their own pointer and go on with the old definition.
  d.byId.clear();
  auto content = std::make_shared<Definition>();
  content->hasUrl = true;
  content->url = L"res://%MUIDIR%/cssbase.loc/Sample.ui";
  content->flags = VELHTML_CONTENT_FRAME_HOST | VELHTML_CONTENT_CLIENTS;
  d.byId[CLSID_VelHtmlSampleContent] = content;
  auto page = std::make_shared<Definition>();
  page->hasUrl = true;
  page->url = L"res://%MUIDIR%/cssbase.loc/SamplePage.ui";
  page->flags = VELHTML_CONTENT_CLIENTS;
  d.byId[CLSID_VelHtmlSamplePage] = page;
}

class CContent;

// The pointers are not counted references; the constructor adds an object and the destructor
// removes it. An entry may therefore have no reference left while its destructor waits for the
// lock, so a reader must go through TryAddRef.
struct LiveContents {
  std::mutex lock;
  std::vector<CContent*> objects;  // in creation order
  // Left alone by ResetContents, so the numbering runs on across resets.
  uint32_t lastInstance = 0;
};
LiveContents& Live() { return suite::LeakySingleton<LiveContents>(); }

// Its own reference count rather than suite::CCounted's: the list of live contents must be able to take a
// reference only from an object that still has one.
class CContent final : public IHtmlPageHost {
 public:
  // The object starts with a reference count of 0, and whoever creates it must take the first
  // reference. Until then it is already in the live list, but TryAddRef refuses it.
  CContent(std::atomic<uint32_t>& live, const _VELGUID& objectId, IComponentHost* host)
      : m_live(live),
        m_host(Ref<IComponentHost>::Share(host)),
        m_id(objectId),
        m_hasHost(host != nullptr),
        m_definition(FindDefinition(objectId)),
        m_frameHost(this),
        m_timerHost(this),
        m_containerClient(this),
        m_windowClient(this),
        m_zOrderClient(this),
        m_requestTarget(this),
        m_hook(this),
        m_finder(this) {
    // The id may have been forgotten since the creator looked it up. An empty definition then
    // stands in: no URL, no flags, default answers. The other methods can so use m_definition
    // without a null test.
    if (!m_definition) m_definition = std::make_shared<Definition>();
    ++m_live;
    LiveContents& l = Live();
    std::lock_guard<std::mutex> guard(l.lock);
    m_instance = ++l.lastInstance;
    l.objects.push_back(this);
  }

  // The null id and IHtmlPageHost are answered first and cannot be scripted to fail. For the
  // others, support is checked before the scripted answer, so an id the flags exclude gives
  // VELRESULT_NOINTERFACE whatever code was set, and is not logged.
  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    if (!out) return VELRESULT_INVALIDARG;
    *out = nullptr;
    if (IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_IHtmlPageHost))
      return suite::AnswerQuery(true, this, out);
    IVelUnknown* itf = nullptr;
    uint32_t flags = m_definition->flags;
    if (IsSameVelGuid(iid, IID_IHtmlTimerHost))
      itf = &m_timerHost;
    else if ((flags & VELHTML_CONTENT_FRAME_HOST) && IsSameVelGuid(iid, IID_IHtmlFrameHost))
      itf = &m_frameHost;
    else if (flags & VELHTML_CONTENT_CLIENTS) {
      if (IsSameVelGuid(iid, IID_IContainerClient)) itf = &m_containerClient;
      if (IsSameVelGuid(iid, IID_IWindowClient)) itf = &m_windowClient;
      if (IsSameVelGuid(iid, IID_IZOrderClient)) itf = &m_zOrderClient;
      if (IsSameVelGuid(iid, IID_IRequestTarget)) itf = &m_requestTarget;
    }
    if (!itf) return VELRESULT_NOINTERFACE;
    uint32_t answer = m_definition->Answer(VELHTML_CONTENT_OP_QUERY);
    if (VelFailed(answer)) {
      Note(0, static_cast<HRESULT>(answer), L"QueryInterface " + GuidText(iid));
      return answer;
    }
    return suite::AnswerQuery(true, itf, out);
  }

  uint64_t AddRef() override { return ++m_refs; }
  // The last release runs the destructor, which takes the lock of the live list. Do not drop a
  // reference that may be the last while holding that lock, as std::mutex is not recursive.
  uint64_t Release() override {
    uint64_t n = --m_refs;
    if (n == 0) delete this;
    return n;
  }
  // A reference, unless the last one has gone already.
  bool TryAddRef() {
    uint64_t n = m_refs.load();
    // A failed exchange reloads n, so the loop tests for 0 again before each try. A plain
    // increment could take the count from 0 to 1 on an object whose deletion has already begun.
    while (n != 0)
      if (m_refs.compare_exchange_weak(n, n + 1)) return true;
    return false;
  }
  uint64_t References() const { return m_refs.load(); }

  // IHtmlPageHost
  const wchar_t* GetUrl() override {
    Note(3, S_OK, L"GetUrl");
    // The string belongs to the definition this content holds, so the pointer is valid as long as
    // the content is.
    return m_definition->hasUrl ? m_definition->url.c_str() : nullptr;
  }
  HRESULT Detach() override {
    // With a failing answer the lambda does not run: the document is kept and the call is not
    // counted, only logged.
    return Operation(4, VELHTML_CONTENT_OP_DETACH, L"Detach", [&](HRESULT answer) {
      ++m_detaches;
      m_document.Reset();
      return answer;
    });
  }
  HRESULT BuildEventMaps() override {
    return Operation(5, VELHTML_CONTENT_OP_BUILD_EVENT_MAPS, L"BuildEventMaps", [](HRESULT answer) { return answer; });
  }
  HRESULT SetDocument(IHtmlDocument* document) override {
    return Operation(6, VELHTML_CONTENT_OP_SET_DOCUMENT, L"SetDocument", [&](HRESULT answer) {
      m_document = Ref<IHtmlDocument>::Share(document);
      return answer;
    });
  }
  HRESULT GetDocument(IHtmlDocument** out) override {
    HRESULT hr = Guarded([&]() -> HRESULT {
      // The caller must pass a pointer that is already null; a filled one is refused rather than
      // overwritten, which would lose the reference in it.
      if (!out || *out) return E_INVALIDARG;
      std::lock_guard<std::mutex> guard(m_lock);
      if (!m_document) return E_FAIL;
      *out = m_document.NewReference();
      return S_OK;
    });
    Note(7, hr, L"GetDocument");
    return hr;
  }
  HRESULT CreateAndRegister(IHtmlResourceSource* source, IHtmlResourceRegistry** out, const wchar_t* key) override {
    HRESULT hr = Guarded([&]() -> HRESULT {
      if (!out || *out || !source) return E_INVALIDARG;
      HRESULT created = source->CreateRegistry(out);
      if (FAILED(created)) return created;
      // This call logs itself under slot 9 before the line for slot 8 below, so one successful
      // CreateAndRegister leaves two log entries.
      return RegisterResourceFinder(key, *out);
    });
    Note(8, hr, L"CreateAndRegister");
    return hr;
  }
  HRESULT RegisterResourceFinder(const wchar_t* key, IHtmlResourceRegistry* target) override {
    HRESULT hr = Guarded([&]() -> HRESULT {
      if (!target) return E_INVALIDARG;
      // Passes the address of a member, so the finder is valid only while this content lives.
      return target->RegisterResourceFinder(key, 23, 0, &m_finder);
    });
    Note(9, hr, L"RegisterResourceFinder");
    return hr;
  }
  HRESULT Reserved10() override { return Framework(10); }
  HRESULT Reserved11() override { return Framework(11); }
  HRESULT Reserved12() override { return Framework(12); }
  HRESULT OnDomEvent(IVelUnknown*, IVelUnknown*, IHtmlDomEvent* event, bool* handled) override {
    uint32_t id = event ? event->GetEventId() : 0;
    return Operation(13, VELHTML_CONTENT_OP_DOM_EVENT, L"OnDomEvent " + std::to_wstring(id), [&](HRESULT answer) {
      // Nothing here writes false, so the caller must preset the flag. Example: an answer of S_OK
      // sets it to true, while the default S_FALSE leaves it as it was.
      if (answer != S_FALSE && handled) *handled = true;
      return answer;
    });
  }
  HRESULT Reserved14() override { return Framework(14); }
  HRESULT Reserved15() override { return Framework(15); }
  HRESULT Reserved16() override { return Framework(16); }
  HRESULT OnScriptCall(IVelUnknown*, IHtmlScriptCall* call, bool* handled) override {
    std::wstring name = call && call->GetName() ? Widen(call->GetName()) : L"";
    HRESULT hr = Guarded([&]() -> HRESULT {
      if (!call || !call->GetName()) return S_OK;
      // No lock is needed because the definition does not change. An unknown function returns S_OK
      // with `handled` untouched; a known one sets it even when its scripted answer is a failure
      // code.
      auto it = m_definition->scripts.find(call->GetName());
      if (it == m_definition->scripts.end()) return S_OK;
      if (handled) *handled = true;
      if (it->second.hasResult) WriteValue(&call->GetResult(), it->second.result);
      return it->second.answer;
    });
    Note(17, hr, L"OnScriptCall " + name);
    return hr;
  }
  HRESULT Reserved18() override { return Framework(18); }
  HRESULT Reserved19() override { return Framework(19); }
  HRESULT Reserved20() override { return Framework(20); }
  HRESULT SetScriptValues(IVelUnknown* values) override {
    return Operation(21, VELHTML_CONTENT_OP_SET_SCRIPT_VALUES, L"SetScriptValues", [&](HRESULT answer) {
      m_values = Ref<IVelUnknown>::Share(values);
      return answer;
    });
  }
  bool FindResource(const wchar_t* name, const wchar_t* type, WORD language, VelHtmlResourceLocation* out) override {
    bool found = false;
    Guarded([&]() -> HRESULT {
      if (!out || !name || !type) return E_POINTER;
      // Compares with S_OK exactly, so another success code such as S_FALSE also means not found.
      if (static_cast<HRESULT>(m_definition->Answer(VELHTML_CONTENT_OP_FIND_RESOURCE)) != S_OK) return S_FALSE;
      HMODULE module = m_definition->resources ? m_definition->resources->Get() : nullptr;
      // FindResourceExW takes the type before the name, the reverse of this method's parameters.
      // The module handle passed back stays loaded as long as this content holds its definition.
      HRSRC resource = module ? FindResourceExW(module, type, name, language) : nullptr;
      if (!resource) return S_FALSE;
      *out = {module, resource};
      found = true;
      return S_OK;
    });
    // A name may be an integer resource id packed into the pointer. Reading that as text would
    // fault, so such names are logged as empty.
    Note(22, found ? S_OK : S_FALSE, std::wstring(L"FindResource ") + (name && !IS_INTRESOURCE(name) ? name : L""));
    return found;
  }

  // Copies the state under m_lock, so the fields belong to one moment. `references` stays 0 here;
  // VelHtmlTestContentAt fills it in, because it must discount its own reference.
  void Info(VelHtmlContentInfo& info) {
    std::lock_guard<std::mutex> guard(m_lock);
    info = {};
    info.id = m_id;
    info.instance = m_instance;
    info.hasDocument = m_document ? TRUE : FALSE;
    info.hasSite = m_site ? TRUE : FALSE;
    info.hasScriptValues = m_values ? TRUE : FALSE;
    info.hasContainer = m_container ? TRUE : FALSE;
    info.hasHost = m_hasHost ? TRUE : FALSE;
    info.window = m_window;
    info.requestKeys = m_requestKeys;
    info.detaches = m_detaches;
    info.toBack = m_toBack;
    info.toFront = m_toFront;
    info.timers = m_timers;
    info.lastTimer = m_lastTimer;
    CopyText(info.url, m_definition->url);
  }

 private:
  // Private, so that deletion goes through Release. The inner block frees the list's lock before
  // the members are destroyed, since releasing the document, site or host may run other code.
  // Erasing keeps the rest in creation order.
  ~CContent() {
    {
      LiveContents& l = Live();
      std::lock_guard<std::mutex> guard(l.lock);
      std::erase(l.objects, this);
    }
    --m_live;
  }

  // Puts the instance number before the text, so the GetUrl call of the third content logs "#3
  // GetUrl".
  void Note(uint32_t slot, HRESULT hr, const std::wstring& what, int64_t value = 0, HWND window = nullptr) {
    Log(VELHTML_OBJECT_CONTENT, slot, 0, hr, value, window, L"#" + std::to_wstring(m_instance) + L" " + what);
  }
  HRESULT Framework(uint32_t slot) {
    Note(slot, S_FALSE, L"IHtmlPageHost");
    return S_FALSE;
  }
  // A scripted operation: `apply` receives the answer set for it and answers for the call (a failure changes
  // nothing, whatever `apply` would do).
  template <class Apply>
  HRESULT Operation(uint32_t slot, uint32_t operation, const std::wstring& what, Apply apply, int64_t value = 0,
                    HWND window = nullptr) {
    HRESULT hr = Guarded([&]() -> HRESULT {
      HRESULT answer = static_cast<HRESULT>(m_definition->Answer(operation));
      if (FAILED(answer)) return answer;
      // `apply` runs with m_lock held and must not call Operation, GetDocument or Info on the same
      // content, which would lock it a second time. The log entry is written after the lock is
      // released.
      std::lock_guard<std::mutex> guard(m_lock);
      return apply(answer);
    });
    Note(slot, hr, what, value, window);
    return hr;
  }

  class CFrameHost final : public suite::CTable<IHtmlFrameHost, CContent> {
   public:
    explicit CFrameHost(CContent* owner) : CTable(owner) {}
    HRESULT SetSite(IHtmlFrameSite* site) override {
      // As a dialog does: the site hands the window's messages to the content's hook.
      if (site && SUCCEEDED(static_cast<HRESULT>(m_owner->m_definition->Answer(VELHTML_CONTENT_OP_SET_SITE))))
        site->SetMessageHook(&m_owner->m_hook);
      // The hook above is set before this call, and so outside m_lock. A failing answer skips both
      // steps: no hook is set and the former site is kept. A null site only clears the stored one.
      return m_owner->Operation(3, VELHTML_CONTENT_OP_SET_SITE, L"IHtmlFrameHost SetSite", [&](HRESULT answer) {
        m_owner->m_site = Ref<IHtmlFrameSite>::Share(site);
        return answer;
      });
    }
    HRESULT AdjustWindowStyles(DWORD* style, DWORD* exStyle) override {
      const Definition& d = *m_owner->m_definition;
      return m_owner->Operation(4, VELHTML_CONTENT_OP_ADJUST_STYLES, L"IHtmlFrameHost AdjustWindowStyles",
                                [&](HRESULT answer) {
                                  // Writing needs two settings from the test: the answer S_OK, as
                                  // the default is E_NOTIMPL, and the styles themselves. With only
                                  // the first, the call returns S_OK and the caller's values stay.
                                  if (answer == S_OK && d.hasStyles && style && exStyle) {
                                    *style = d.style;
                                    *exStyle = d.exStyle;
                                  }
                                  return answer;
                                });
    }
    HRESULT PositionWindow(HWND frame) override {
      const Definition& d = *m_owner->m_definition;
      return m_owner->Operation(
          5, VELHTML_CONTENT_OP_POSITION, L"IHtmlFrameHost PositionWindow",
          [&](HRESULT answer) {
            // The flags make Windows ignore the null insert-after window and the size of 0 by 0.
            // Example: with position 40, 60 a frame of 300 by 200 moves to 40, 60 and stays 300 by
            // 200.
            if (answer == S_OK && d.hasPosition)
              ::SetWindowPos(frame, nullptr, d.x, d.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
            return answer;
          },
          0, frame);
    }
  };

  class CTimerHost final : public suite::CTable<IHtmlTimerHost, CContent> {
   public:
    explicit CTimerHost(CContent* owner) : CTable(owner) {}
    HRESULT Reserved3() override { return Unused(3); }
    HRESULT Reserved4() override { return Unused(4); }
    HRESULT OnTimer(UINT_PTR id) override {
      return m_owner->Operation(
          5, VELHTML_CONTENT_OP_TIMER, L"IHtmlTimerHost OnTimer",
          [&](HRESULT answer) {
            ++m_owner->m_timers;
            // The id is also passed to Operation as the logged value, so the log shows the timer
            // of a call that was answered with a failure and left no trace here.
            m_owner->m_lastTimer = id;
            return answer;
          },
          static_cast<int64_t>(id));
    }
    HRESULT Reserved6() override { return Unused(6); }
    HRESULT Reserved7() override { return Unused(7); }
    HRESULT Reserved8() override { return Unused(8); }
    HRESULT Reserved9() override { return Unused(9); }
    HRESULT Reserved10() override { return Unused(10); }

   private:
    // The unused timer slots still leave a log entry, so a test can see that a host called one.
    HRESULT Unused(uint32_t slot) {
      m_owner->Note(slot, E_NOTIMPL, L"IHtmlTimerHost");
      return E_NOTIMPL;
    }
  };

  class CContainerClient final : public suite::CTable<IContainerClient, CContent> {
   public:
    explicit CContainerClient(CContent* owner) : CTable(owner) {}
    // Only whether there is one: a counted reference would keep the container that keeps this content.
    HRESULT SetContainer(IVelUnknown* container) override {
      return m_owner->Operation(3, VELHTML_CONTENT_OP_SET_CONTAINER, L"IContainerClient SetContainer",
                                [&](HRESULT answer) {
                                  m_owner->m_container = container != nullptr;
                                  return answer;
                                });
    }
  };

  class CWindowClient final : public suite::CTable<IWindowClient, CContent> {
   public:
    explicit CWindowClient(CContent* owner) : CTable(owner) {}
    HRESULT SetWindow(HWND window) override {
      return m_owner->Operation(
          3, VELHTML_CONTENT_OP_SET_WINDOW, L"IWindowClient SetWindow",
          [&](HRESULT answer) {
            m_owner->m_window = window;
            return answer;
          },
          0, window);
    }
  };

  class CZOrderClient final : public suite::CTable<IZOrderClient, CContent> {
   public:
    explicit CZOrderClient(CContent* owner) : CTable(owner) {}
    HRESULT SendToBack() override {
      return m_owner->Operation(3, VELHTML_CONTENT_OP_SEND_TO_BACK, L"IZOrderClient SendToBack", [&](HRESULT answer) {
        ++m_owner->m_toBack;
        return answer;
      });
    }
    HRESULT BringToFront() override {
      return m_owner->Operation(4, VELHTML_CONTENT_OP_BRING_TO_FRONT, L"IZOrderClient BringToFront",
                                [&](HRESULT answer) {
                                  ++m_owner->m_toFront;
                                  return answer;
                                });
    }
  };

  class CRequestTarget final : public suite::CTable<IRequestTarget, CContent> {
   public:
    explicit CRequestTarget(CContent* owner) : CTable(owner) {}
    HRESULT SetRequest(qx::IKeyValueCollection* request) override {
      return m_owner->Operation(3, VELHTML_CONTENT_OP_SET_REQUEST, L"IRequestTarget SetRequest", [&](HRESULT answer) {
        // Only the number of keys is kept, not a reference to the request, so its contents cannot
        // be read back later.
        m_owner->m_requestKeys = request ? request->GetCount() : 0;
        return answer;
      });
    }
  };

  // Lives inside the content and points back without counting, because a counted reference to its
  // own owner would keep the content alive for ever.
  class CHook final : public IHtmlMessageHook {
   public:
    explicit CHook(CContent* owner) : m_owner(owner) {}
    BOOL ProcessWindowMessage(HWND window, UINT message, WPARAM, LPARAM, LRESULT& result, DWORD) override {
      // Must stay free of m_lock: PositionWindow calls SetWindowPos with that lock held, and the
      // window messages this sends can arrive here on the same thread. A message not in the map
      // returns FALSE and leaves `result` untouched.
      auto it = m_owner->m_definition->messages.find(message);
      if (it == m_owner->m_definition->messages.end()) return FALSE;
      result = it->second;
      m_owner->Note(0, S_OK, L"hook", message, window);
      return TRUE;
    }

   private:
    CContent* const m_owner;
  };

  // Gives a registry the content's own lookup as a separate interface, so a search through it is
  // logged under slot 22 like a direct call.
  class CFinder final : public IHtmlResourceFinder {
   public:
    explicit CFinder(CContent* owner) : m_owner(owner) {}
    bool FindResource(const wchar_t* name, const wchar_t* type, WORD language, VelHtmlResourceLocation* out) override {
      return m_owner->FindResource(name, type, language, out);
    }

   private:
    CContent* const m_owner;
  };

  std::atomic<uint32_t>& m_live;
  std::atomic<uint64_t> m_refs{0};
  const Ref<IComponentHost> m_host;
  const _VELGUID m_id;
  const bool m_hasHost;
  // Assigned only in the constructor. The reads without a lock and the string returned by GetUrl
  // rely on that.
  DefinitionPtr m_definition;
  uint32_t m_instance = 0;
  std::mutex m_lock;  // what Info reads
  Ref<IHtmlDocument> m_document;
  // Detach releases only m_document. The site and the script values are held until they are set
  // again or the content is destroyed.
  Ref<IHtmlFrameSite> m_site;
  Ref<IVelUnknown> m_values;
  bool m_container = false;
  HWND m_window = nullptr;
  uint32_t m_requestKeys = 0;
  uint32_t m_detaches = 0;
  uint32_t m_toBack = 0;
  uint32_t m_toFront = 0;
  uint32_t m_timers = 0;
  UINT_PTR m_lastTimer = 0;
  CFrameHost m_frameHost;
  CTimerHost m_timerHost;
  CContainerClient m_containerClient;
  CWindowClient m_windowClient;
  CZOrderClient m_zOrderClient;
  CRequestTarget m_requestTarget;
  CHook m_hook;
  CFinder m_finder;
};

// The samples exist from the start.
struct SampleDefinitions {
  SampleDefinitions() { DefineSamples(); }
} g_samples;

}  // namespace

VELRESULT ServeContent(const _VELGUID& objectId, IComponentFactory** out) {
  DefinitionPtr definition = FindDefinition(objectId);
  if (!definition) return VELRESULT_NOTFOUND;
  // Asked when the factory is requested; the CContent constructor does not look at this answer. A
  // failure set later therefore does not go through this check for a factory already handed out.
  uint32_t answer = definition->Answer(VELHTML_CONTENT_OP_CREATE);
  if (VelFailed(answer)) return answer;
  return suite::ServeFactory<CContent>(g_liveObjects, objectId, out);
}

void ResetContents() { DefineSamples(); }

}  // namespace velhtml

using namespace velhtml;

// Replaces the whole definition, so answers, scripts, messages, styles, position and resources set
// earlier for this id are lost. Define first, then set the details.
extern "C" BOOL VelHtmlTestDefineContent(const _VELGUID* id, const wchar_t* url, uint32_t flags) {
  if (!id) return FALSE;
  return suite::CatchAll<BOOL>(FALSE, FALSE, [&] {
    auto definition = std::make_shared<Definition>();
    definition->hasUrl = url != nullptr;
    definition->url = url ? url : L"";
    definition->flags = flags;
    Definitions& d = Defined();
    std::lock_guard<std::mutex> guard(d.lock);
    d.byId[*id] = std::move(definition);
    return TRUE;
  });
}

// Live contents keep their definition. A forgotten sample comes back with the next ResetContents.
extern "C" void VelHtmlTestForgetContent(const _VELGUID* id) {
  if (!id) return;
  suite::CatchAll<BOOL>(FALSE, FALSE, [&] {
    Definitions& d = Defined();
    std::lock_guard<std::mutex> guard(d.lock);
    d.byId.erase(*id);
    return TRUE;
  });
}

extern "C" BOOL VelHtmlTestSetContentAnswer(const _VELGUID* id, uint32_t operation, uint32_t code) {
  // The arrays have VELHTML_CONTENT_OP_COUNT entries, so a larger number would write past their
  // end.
  if (operation >= VELHTML_CONTENT_OP_COUNT) return FALSE;
  return Changed(id, [&](Definition& d) {
    d.answered[operation] = code != 0xFFFFFFFF;
    d.answers[operation] = code;
    return true;
  });
}

extern "C" BOOL VelHtmlTestSetContentStyles(const _VELGUID* id, DWORD style, DWORD exStyle) {
  return Changed(id, [&](Definition& d) {
    d.hasStyles = true;
    d.style = style;
    d.exStyle = exStyle;
    return true;
  });
}

extern "C" BOOL VelHtmlTestSetContentPosition(const _VELGUID* id, int x, int y) {
  return Changed(id, [&](Definition& d) {
    d.hasPosition = true;
    d.x = x;
    d.y = y;
    return true;
  });
}

extern "C" BOOL VelHtmlTestSetContentScript(const _VELGUID* id, const char* function, HRESULT answer,
                                            const wchar_t* result) {
  if (!function) return FALSE;
  Script script;
  script.answer = answer;
  script.hasResult = result != nullptr;
  // Parsed before the table is touched, so bad JSON leaves the definition as it was. A null
  // pointer skips this and keeps hasResult false, unlike the text "null", which is a JSON value.
  if (result && !suite::CatchAll<bool>(false, false, [&] { return ParseJson(result, script.result); })) return FALSE;
  return Changed(id, [&](Definition& d) {
    d.scripts[function] = script;
    return true;
  });
}

extern "C" BOOL VelHtmlTestSetContentMessage(const _VELGUID* id, UINT message, LRESULT result) {
  return Changed(id, [&](Definition& d) {
    d.messages[message] = result;
    return true;
  });
}

extern "C" BOOL VelHtmlTestSetContentResources(const _VELGUID* id, const wchar_t* modulePath) {
  std::shared_ptr<CResourceModule> module;
  if (modulePath) {
    module = suite::CatchAll<std::shared_ptr<CResourceModule>>(nullptr, nullptr, [&] {
      return std::make_shared<CResourceModule>(modulePath);
    });
    // Loading comes before the change, so a path that cannot be loaded keeps the previous module
    // in use. For an undefined id the new module is released again on return.
    if (!module || !module->Get()) return FALSE;
  }
  return Changed(id, [&](Definition& d) {
    d.resources = module;
    return true;
  });
}

extern "C" VELRESULT VelHtmlTestCreateContent(const _VELGUID* id, const _VELGUID* iid, void** out) {
  if (!id || !iid || !out) return VELRESULT_INVALIDARG;
  *out = nullptr;
  return suite::CatchAll<VELRESULT>(VELRESULT_OUTOFMEMORY, VELRESULT_FAIL, [&]() -> VELRESULT {
    // Checks only that the id is defined. The VELHTML_CONTENT_OP_CREATE answer is not consulted,
    // so a content whose factory is scripted to fail can still be created here.
    if (!FindDefinition(*id)) return VELRESULT_NOTFOUND;
    // `content` holds the first reference for the length of this call. If the query fails, leaving
    // the scope drops it and deletes the object.
    auto content = Ref<CContent>::Share(new CContent(g_liveObjects, *id, nullptr));
    return content->QueryInterface(*iid, out);
  });
}

// The lock ends with the call, so the count may be out of date by the time VelHtmlTestContentAt is
// called with an index; that call can return FALSE for an index below the count.
extern "C" DWORD VelHtmlTestContentCount(void) {
  LiveContents& l = Live();
  std::lock_guard<std::mutex> guard(l.lock);
  return static_cast<DWORD>(l.objects.size());
}

extern "C" BOOL VelHtmlTestContentAt(DWORD index, VelHtmlContentInfo* info) {
  if (!info) return FALSE;
  return suite::CatchAll<BOOL>(FALSE, FALSE, [&] {
    // Declared outside the locked block so that it is released after the lock. If this turns out
    // to be the last reference, the destructor needs the same lock and would otherwise block on
    // it.
    Ref<CContent> content;
    {
      LiveContents& l = Live();
      std::lock_guard<std::mutex> guard(l.lock);
      if (index >= l.objects.size() || !l.objects[index]->TryAddRef()) return FALSE;
      // Attach takes over the reference that TryAddRef has just added, without counting it again.
      content = Ref<CContent>::Attach(l.objects[index]);
    }
    content->Info(*info);
    // Example: a content held by two others shows a count of 3 during this call and is reported as
    // 2.
    info->references = static_cast<uint32_t>(content->References() - 1);  // without this call's own
    return TRUE;
  });
}
