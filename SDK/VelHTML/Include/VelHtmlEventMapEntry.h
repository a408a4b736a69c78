// The entries of an HTML dialog's maps: DOM-event handlers by event id and element id (document-level ones under
// kDocumentElementId), script-call handlers by function name, and the dispatch interface over both.
#pragma once
#include <VelHtmlScriptValues.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

// The element id under which document-level handlers are registered; they are tried before the element's own.
inline constexpr wchar_t kDocumentElementId[] = L"_no_id_";

// Entries with this flag also take the events that the event object marks (IHtmlDomEvent::IsMarked).
inline constexpr uint32_t kDomEntryTakesMarked = 0x8000;

struct CHtmlDomEntry {
  uint32_t flags = 0;
  // Runs with the event and its two companions held by the dialog (CHtmlDialogBase::CurrentEvent).
  std::function<long()> plain;
  std::function<long(IVelUnknown* first, IVelUnknown* second, IHtmlDomEvent* event, bool& handled)> handler;
};

// Called with handled already true; a handler that leaves the call to the page sets it back to false.
using CHtmlScriptCallHandler = std::function<long(unsigned int argc, json::value* args, json::value& result,
                                                  bool& handled)>;

// Event ids are kept with bit 15 clear.
using CHtmlDomEventMap = std::map<int32_t, std::map<std::wstring, CHtmlDomEntry>>;
using CHtmlScriptCallMap = std::map<std::string, CHtmlScriptCallHandler>;

struct CHtmlEventMap {
  virtual HRESULT DispatchDomEvent(IVelUnknown* first, IVelUnknown* second, IHtmlDomEvent* event,
                                   bool* handled) = 0;  // 0
  virtual HRESULT DispatchDomEventFor(uint32_t eventId, const wchar_t* elementId, IVelUnknown* first,
                                      IVelUnknown* second, IHtmlDomEvent* event, bool* handled) = 0;  // 1
  virtual HRESULT DispatchScriptCall(IVelUnknown* context, IHtmlScriptCall* call, bool* handled) = 0;  // 2
  virtual CHtmlDomEventMap& GetDomEventMap() = 0;                    // 3: operation 4 without filling
  virtual CHtmlDomEventMap& GetDomEventMap(bool fill) = 0;           // 4: a derived dialog adds its entries
  virtual CHtmlScriptCallMap& GetScriptCallMap() = 0;                // 5
  virtual CHtmlScriptCallMap& GetScriptCallMap(bool fill) = 0;       // 6

 protected:
  ~CHtmlEventMap() = default;
};
