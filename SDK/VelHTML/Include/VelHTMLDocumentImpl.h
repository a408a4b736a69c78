// The base of the module's HTML dialogs: the object that the HTML framework drives while it shows a page. It
// answers the page URL, fills its DOM-event and script-call maps, keeps the document and the script-value
// service the framework hands it, dispatches DOM events and script calls, finds the module's resources and lets a
// derived dialog adjust the frame window.
//
// A derived dialog supplies GetUrl, its map entries (GetDomEventMap(true), GetScriptCallMap(true)),
// OnDocumentComplete, and where it wants them the message hook, the timer host's and the frame host's operations
// and further interface ids (QueryInterface, handing the rest to the base).
//
// Threads: the maps and the current event are used only from the framework's calls for this one dialog; the
// reference count is shared by the dialog's owner and the framework, on different threads.
#pragma once
#include <ComponentObject.h>
#include <VelHtmlEventMapEntry.h>
#include <VelHtmlScriptValues.h>

#include <memory>

namespace ostra::detail {

// The primary table: the component part, then OnDocumentComplete at slot 6. Kept in a class of its own so that
// overriders of the interfaces' operations, declared by the dialog, come after it.
class CHtmlDialogComponentPart : public CHostedComponentObject {
 public:
  [[nodiscard]] virtual HRESULT OnDocumentComplete() { return 0; }

 protected:
  CHtmlDialogComponentPart() = default;
  ~CHtmlDialogComponentPart() = default;
};

// The page host's operations that belong to the framework's own purposes. Apart from the timer host's, whose
// slot 10 has the same name and another answer.
class CHtmlPageHostPart : public IHtmlPageHost {
 public:
  HRESULT Reserved10() override { return S_FALSE; }
  HRESULT Reserved11() override { return S_FALSE; }
  HRESULT Reserved12() override { return S_FALSE; }
  HRESULT Reserved14() override { return S_FALSE; }
  HRESULT Reserved15() override { return S_FALSE; }
  HRESULT Reserved16() override { return S_FALSE; }
  HRESULT Reserved18() override { return S_FALSE; }
  HRESULT Reserved19() override { return S_FALSE; }
  HRESULT Reserved20() override { return S_FALSE; }

 protected:
  CHtmlPageHostPart() = default;
  ~CHtmlPageHostPart() = default;
};

class CHtmlTimerHostPart : public IHtmlTimerHost {
 public:
  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT OnTimer(UINT_PTR) override { return E_NOTIMPL; }
  HRESULT Reserved6() override { return E_NOTIMPL; }
  HRESULT Reserved7() override { return E_NOTIMPL; }
  HRESULT Reserved8() override { return E_NOTIMPL; }
  HRESULT Reserved9() override { return E_NOTIMPL; }
  HRESULT Reserved10() override { return E_NOTIMPL; }

 protected:
  CHtmlTimerHostPart() = default;
  ~CHtmlTimerHostPart() = default;
};

}  // namespace ostra::detail

class CHtmlDialogBase : public ostra::detail::CHtmlDialogComponentPart,
                        public CHtmlEventMap,
                        public IHtmlResourceFinder,
                        public ostra::detail::CHtmlPageHostPart,
                        public IHtmlMessageHook,
                        public ostra::detail::CHtmlTimerHostPart,
                        public IHtmlFrameHost {
 public:
  CHtmlDialogBase(const CHtmlDialogBase&) = delete;
  CHtmlDialogBase& operator=(const CHtmlDialogBase&) = delete;

  // Primary table. Init fills both maps: 0x00010000, or 0x80010304 when that failed.
  [[nodiscard]] VELRESULT Init() override;
  // Empties both maps and lets the document go.
  void Uninit() override;
  IComponentHost* GetHost() override { return m_host.Get(); }
  [[nodiscard]] VELRESULT SetHost(IComponentHost* host) override;
  [[nodiscard]] VELRESULT AttachHost(IComponentHost* host) override { return m_host.Attach(host); }

  // CHtmlEventMap
  HRESULT DispatchDomEvent(IVelUnknown* first, IVelUnknown* second, IHtmlDomEvent* event, bool* handled) override;
  HRESULT DispatchDomEventFor(uint32_t eventId, const wchar_t* elementId, IVelUnknown* first, IVelUnknown* second,
                              IHtmlDomEvent* event, bool* handled) override;
  HRESULT DispatchScriptCall(IVelUnknown* context, IHtmlScriptCall* call, bool* handled) override;
  CHtmlDomEventMap& GetDomEventMap() override { return GetDomEventMap(false); }
  CHtmlDomEventMap& GetDomEventMap(bool) override { return m_domEvents; }
  CHtmlScriptCallMap& GetScriptCallMap() override { return GetScriptCallMap(false); }
  CHtmlScriptCallMap& GetScriptCallMap(bool) override { return m_scriptCalls; }

  // IVelUnknown of the page host, the timer host and the frame host: one identity, one count. A null out answers
  // 0x80010203.
  [[nodiscard]] VELRESULT QueryInterface(const _VELGUID& iid, void** out) override;
  uint64_t AddRef() override { return IncrementReference(); }
  uint64_t Release() override;

  // IHtmlPageHost
  const wchar_t* GetUrl() override { return nullptr; }
  HRESULT Detach() override;
  HRESULT BuildEventMaps() override;
  HRESULT SetDocument(IHtmlDocument* document) override;
  HRESULT GetDocument(IHtmlDocument** out) override;
  HRESULT CreateAndRegister(IHtmlResourceSource* source, IHtmlResourceRegistry** out, const wchar_t* key) override;
  HRESULT RegisterResourceFinder(const wchar_t* key, IHtmlResourceRegistry* target) override;
  HRESULT OnDomEvent(IVelUnknown* first, IVelUnknown* second, IHtmlDomEvent* event, bool* handled) override;
  HRESULT OnScriptCall(IVelUnknown* context, IHtmlScriptCall* call, bool* handled) override;
  HRESULT SetScriptValues(IVelUnknown* values) override;
  // Also IHtmlResourceFinder's: the module's resource instances in their order, then its default one.
  bool FindResource(const wchar_t* name, const wchar_t* type, WORD language, VelHtmlResourceLocation* out) override;

  // IHtmlMessageHook
  BOOL ProcessWindowMessage(HWND, UINT, WPARAM, LPARAM, LRESULT&, DWORD) override { return FALSE; }

  // IHtmlFrameHost
  HRESULT SetSite(IHtmlFrameSite* site) override;
  HRESULT AdjustWindowStyles(DWORD*, DWORD*) override { return E_NOTIMPL; }
  HRESULT PositionWindow(HWND) override { return E_NOTIMPL; }

  IHtmlPageHost* GetPageHost() { return this; }

 protected:
  CHtmlDialogBase() = default;
  ~CHtmlDialogBase() = default;

  // For a derived dialog's map entries; a name or id already present gets the new handler.
  void AddDomEvent(uint32_t eventId, const wchar_t* elementId, CHtmlDomEntry entry);
  void AddScriptCall(const char* name, CHtmlScriptCallHandler handler);
  template <class Dialog>
  void AddScriptCall(const char* name, long (Dialog::*handler)(unsigned int, json::value*, json::value&, bool&)) {
    auto* dialog = static_cast<Dialog*>(this);
    AddScriptCall(name, [dialog, handler](unsigned int argc, json::value* args, json::value& result, bool& handled) {
      return (dialog->*handler)(argc, args, result, handled);
    });
  }

  // While a plain DOM handler runs: the event and its companions; clearing the handled mark leaves the event to
  // the page.
  IHtmlDomEvent* CurrentEvent() const { return m_currentEvent.Get(); }
  IVelUnknown* CurrentFirst() const { return m_currentFirst.Get(); }
  IVelUnknown* CurrentSecond() const { return m_currentSecond.Get(); }
  void SetHandled(bool handled) { m_inCall = handled; }

  IHtmlDocument* Document() const { return m_document.Get(); }
  IHtmlFrameSite* Site() const { return m_site.Get(); }
  CScriptValueService* ScriptValues() const { return m_scriptValues.get(); }

 private:
  void DropDocumentAndMaps();

  bool m_inCall = false;
  CVelPtr<IHtmlDomEvent> m_currentEvent;
  CVelPtr<IVelUnknown> m_currentSecond;
  CVelPtr<IVelUnknown> m_currentFirst;
  CHtmlDomEventMap m_domEvents;
  CHtmlScriptCallMap m_scriptCalls;
  ostra::detail::CHostField m_host;
  CVelPtr<IHtmlDocument> m_document;
  std::shared_ptr<CScriptValueService> m_scriptValues;
  CVelPtr<IHtmlFrameSite> m_site;
};

// A dialog class made concrete: the deleting destructor runs the most derived destructor.
template <class Derived>
class CHtmlDialogImpl : public CHtmlDialogBase {
 public:
  void* Destroy(unsigned flags) override { return ostra::detail::DestroyDerived(static_cast<Derived*>(this), flags); }

 protected:
  CHtmlDialogImpl() = default;
  ~CHtmlDialogImpl() = default;
};
