/*
 * Routes the HTML framework's calls on one dialog to handlers held in two maps, one for DOM events
 * and one for script calls. BuildEventMaps, called directly or through Init, lets the derived
 * dialog fill them; Uninit and Detach empty them again. A DOM event is tried against the
 * document-level entry first and then the element's, and the handled flag decides whether the
 * second step happens. Plain handlers take no arguments, so the event reaches them through members
 * set for the length of the call. The remaining operations answer interface queries, keep the
 * document and the site, and find resources in the module's instances.
 */
#include "VelHTMLDocumentImpl.h"

#include <atl/atlbase.h>
#include <failure/Failure.h>
#include <trace/OstraTrace.h>

OSTRA_TRACE_FILE(0xf1a8b6bf, 0x2ac5, 0x4b44, 0x98, 0x04, 0x9b, 0xc3, 0xab, 0xb8, 0xe5, 0xea)

namespace {

constexpr uint16_t kHtmlResourceType = 23;  // RT_HTML

// Drops the references of the current event when a plain handler returns or throws.
class CCurrentEventScope {
 public:
  // Holds references to the dialog's own members, not copies, so the dialog must outlive the
  // scope.
  CCurrentEventScope(bool& inCall, CVelPtr<IHtmlDomEvent>& event, CVelPtr<IVelUnknown>& second,
                     CVelPtr<IVelUnknown>& first)
      : m_inCall(inCall), m_event(event), m_second(second), m_first(first) {}
  CCurrentEventScope(const CCurrentEventScope&) = delete;
  CCurrentEventScope& operator=(const CCurrentEventScope&) = delete;
  ~CCurrentEventScope() {
    m_event.Reset();
    m_second.Reset();
    m_first.Reset();
    m_inCall = false;
  }

 private:
  // Doubles as the handled mark: SetHandled changes it during the call, and the dispatcher reads
  // it before this scope clears it.
  bool& m_inCall;
  CVelPtr<IHtmlDomEvent>& m_event;
  CVelPtr<IVelUnknown>& m_second;
  CVelPtr<IVelUnknown>& m_first;
};

}  // namespace

VELRESULT CHtmlDialogBase::Init() {
  HRESULT hr = BuildEventMaps();
  if (FAILED(hr)) {
    // The cause is traced here because the caller gets one fixed code for every failure.
    TRACE_ERROR(L"the dialog's event maps were not filled (0x%08lX)", static_cast<unsigned long>(hr));
    return VELRESULT_THREADSTART;
  }
  return VELRESULT_OK;
}

void CHtmlDialogBase::Uninit() { DropDocumentAndMaps(); }

VELRESULT CHtmlDialogBase::SetHost(IComponentHost* host) {
  m_host.Set(host);
  return VELRESULT_OK;
}

// The host, the site and the script values stay. A repeated call finds everything empty and does
// nothing.
void CHtmlDialogBase::DropDocumentAndMaps() {
  m_domEvents.clear();
  m_scriptCalls.clear();
  m_document.Reset();
}

// ---- dispatch -----------------------------------------------------------------------------------------------

HRESULT CHtmlDialogBase::DispatchDomEvent(IVelUnknown* first, IVelUnknown* second, IHtmlDomEvent* event,
                                          bool* handled) {
  try {
    if (!event) return S_FALSE;
    bool unused = false;
    bool& caller = handled ? *handled : unused;
    // Document-level handlers first, with a flag of their own: one that the caller preset must not pass for
    // theirs and skip the element's handlers.
    bool documentHandled = false;
    // A null element id of the event is harmless: the lookup answers S_FALSE for it.
    HRESULT hr = DispatchDomEventFor(event->GetEventId(), kDocumentElementId, first, second, event, &documentHandled);
    if (documentHandled) {
      caller = true;
      return hr;
    }
    // Reached also when a document-level handler ran but cleared its flag; that handler's result
    // is then dropped in favour of this one.
    return DispatchDomEventFor(event->GetEventId(), event->GetElementId(), first, second, event, &caller);
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

HRESULT CHtmlDialogBase::DispatchDomEventFor(uint32_t eventId, const wchar_t* elementId, IVelUnknown* first,
                                             IVelUnknown* second, IHtmlDomEvent* event, bool* handled) {
  try {
    if (!elementId || m_domEvents.empty()) return S_FALSE;
    // AddDomEvent masks the same bit out of its key, so an id finds its entry whether or not the
    // bit is set.
    auto byId = m_domEvents.find(static_cast<int32_t>(eventId & ~kDomEntryTakesMarked));
    if (byId == m_domEvents.end()) return S_FALSE;
    auto byElement = byId->second.find(elementId);
    if (byElement == byId->second.end()) return S_FALSE;
    // A marked event reaches only entries that carry the flag; for the others it counts as not
    // found, and the caller's flag stays as it was.
    if (event && event->IsMarked() && !(byElement->second.flags & kDomEntryTakesMarked)) return S_FALSE;
    bool unused = false;
    bool& caller = handled ? *handled : unused;
    // A copy: a handler may change the maps it was found in.
    CHtmlDomEntry entry = byElement->second;
    // An entry with both kinds of handler uses this one; the plain handler is then not called.
    if (entry.handler) {
      // Handled is the default, set before the call so that the handler can clear it through the
      // reference.
      caller = true;
      return entry.handler(first, second, event, caller);
    }
    if (!entry.plain) return S_FALSE;
    caller = true;
    m_currentEvent = CVelPtr<IHtmlDomEvent>(event);
    m_currentSecond = CVelPtr<IVelUnknown>(second);
    m_currentFirst = CVelPtr<IVelUnknown>(first);
    // Starts as handled. A plain handler that calls SetHandled(false) makes the caller's flag
    // false below.
    m_inCall = true;
    CCurrentEventScope scope(m_inCall, m_currentEvent, m_currentSecond, m_currentFirst);
    long result = entry.plain();
    // Must be read while the scope is alive, since its destructor sets the mark to false.
    caller = m_inCall;
    return result;
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

// Answers 0 for an unknown name as well as for a missing call, so the caller tells "no handler"
// only by its flag, which is left untouched in those cases.
HRESULT CHtmlDialogBase::DispatchScriptCall(IVelUnknown*, IHtmlScriptCall* call, bool* handled) {
  try {
    if (m_scriptCalls.empty() || !call) return 0;
    const char* name = call->GetName();
    if (!name) return 0;
    auto found = m_scriptCalls.find(name);
    if (found == m_scriptCalls.end()) return 0;
    bool unused = false;
    bool& caller = handled ? *handled : unused;
    // Copied for the same reason as a DOM entry: the handler may change the map while it runs.
    CHtmlScriptCallHandler handler = found->second;
    caller = true;
    // The call's values are the framework's, laid out as json::value is.
    json::value& result = reinterpret_cast<json::value&>(call->GetResult());
    auto* args = reinterpret_cast<json::value*>(call->GetArguments());
    // The handler writes its result straight into the call object, so nothing is copied back
    // afterwards.
    return handler(call->GetArgumentCount(), args, result, caller);
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

// A null element id files the entry under the document-level key, which DispatchDomEvent tries
// first.
void CHtmlDialogBase::AddDomEvent(uint32_t eventId, const wchar_t* elementId, CHtmlDomEntry entry) {
  m_domEvents[static_cast<int32_t>(eventId & ~kDomEntryTakesMarked)][elementId ? elementId : kDocumentElementId] =
      std::move(entry);
}

void CHtmlDialogBase::AddScriptCall(const char* name, CHtmlScriptCallHandler handler) {
  if (name) m_scriptCalls[name] = std::move(handler);
}

// ---- identity ---------------------------------------------------------------------------------------------------

VELRESULT CHtmlDialogBase::QueryInterface(const _VELGUID& iid, void** out) {
  if (!out) return VELRESULT_INVALIDARG;
  IVelUnknown* answer = nullptr;
  if (IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_IHtmlPageHost))
    answer = static_cast<IHtmlPageHost*>(this);
  else if (IsSameVelGuid(iid, IID_IHtmlFrameHost))
    answer = static_cast<IHtmlFrameHost*>(this);
  else if (IsSameVelGuid(iid, IID_IHtmlTimerHost))
    answer = static_cast<IHtmlTimerHost*>(this);
  *out = answer;
  // The out value is already null here, and no reference has been added.
  if (!answer) return VELRESULT_NOINTERFACE;
  AddRef();
  return VELRESULT_OK;
}

uint64_t CHtmlDialogBase::Release() {
  uint64_t count = DecrementReference();
  // At zero the object is handed to FinalRelease, so no member may be touched after this line.
  return count ? count : ostra::detail::FinalRelease(this);
}

// ---- page host ------------------------------------------------------------------------------------------------

HRESULT CHtmlDialogBase::Detach() {
  DropDocumentAndMaps();
  return S_OK;
}

HRESULT CHtmlDialogBase::BuildEventMaps() {
  try {
    // Called for the filling that an override does when passed true; the returned map is not
    // needed. The base versions add nothing.
    GetDomEventMap(true);
    GetScriptCallMap(true);
    return S_OK;
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

HRESULT CHtmlDialogBase::SetDocument(IHtmlDocument* document) {
  try {
    // The document is stored before the notification so that OnDocumentComplete can use
    // Document(). The notification also runs for an unchanged or a null document.
    if (document != m_document.Get()) m_document = CVelPtr<IHtmlDocument>(document);
    return OnDocumentComplete();
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

HRESULT CHtmlDialogBase::GetDocument(IHtmlDocument** out) {
  // A non-null *out is refused because CopyTo would overwrite that pointer without releasing it.
  if (!out || *out) return E_INVALIDARG;
  if (!m_document) return E_FAIL;
  m_document.CopyTo(out);
  return S_OK;
}

HRESULT CHtmlDialogBase::CreateAndRegister(IHtmlResourceSource* source, IHtmlResourceRegistry** out,
                                           const wchar_t* key) {
  if (!out || *out || !source) return E_INVALIDARG;
  HRESULT hr = source->CreateRegistry(out);
  if (FAILED(hr)) return hr;
  // If registration fails, its code is returned while *out keeps the registry just created.
  return RegisterResourceFinder(key, *out);
}

HRESULT CHtmlDialogBase::RegisterResourceFinder(const wchar_t* key, IHtmlResourceRegistry* target) {
  if (!target) return E_INVALIDARG;
  return target->RegisterResourceFinder(key, kHtmlResourceType, 0, static_cast<IHtmlResourceFinder*>(this));
}

HRESULT CHtmlDialogBase::OnDomEvent(IVelUnknown* first, IVelUnknown* second, IHtmlDomEvent* event, bool* handled) {
  return DispatchDomEvent(first, second, event, handled);
}

HRESULT CHtmlDialogBase::OnScriptCall(IVelUnknown* context, IHtmlScriptCall* call, bool* handled) {
  return DispatchScriptCall(context, call, handled);
}

HRESULT CHtmlDialogBase::SetScriptValues(IVelUnknown* values) {
  try {
    m_scriptValues = CScriptValueService::Instance(values);
    return S_OK;
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

bool CHtmlDialogBase::FindResource(const wchar_t* name, const wchar_t* type, WORD language,
                                   VelHtmlResourceLocation* out) {
  if (!out) return false;
  try {
    for (int i = 0;; ++i) {
      // The index one past the added instances gives the default one, and the next gives null,
      // which ends the loop. With two added instances, 0 and 1 are those, 2 is the default and 3
      // is null.
      HINSTANCE module = ATL::_AtlBaseModule.GetHInstanceAt(i);
      if (!module) return false;
      // The API takes the type before the name, the reverse of this method's parameters. The out
      // value is written only on a hit.
      if (HRSRC resource = FindResourceExW(module, type, name, language)) {
        out->module = module;
        out->resource = resource;
        return true;
      }
    }
  }
  CATCH_RETURN(false)
}

// ---- frame host -----------------------------------------------------------------------------------------------

HRESULT CHtmlDialogBase::SetSite(IHtmlFrameSite* site) {
  // The hook is set even when the site is unchanged, and its result does not affect the answer. A
  // null site only releases the held one.
  if (site) static_cast<void>(site->SetMessageHook(static_cast<IHtmlMessageHook*>(this)));
  if (site != m_site.Get()) m_site = CVelPtr<IHtmlFrameSite>(site);
  return S_OK;
}
