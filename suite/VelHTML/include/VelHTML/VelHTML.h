// The suite's HTML user-interface framework VELHTML.DLL, installed in "%INSTALLDIR64%": a component library
// (GetFactory, GetObjectCount) whose objects show pages from "res://" addresses in real windows, drive the page
// hosts that callers hand them, deliver DOM events and script calls, and hold the script values that cross between
// page script and native code.
//
// Slots in the comments count QueryInterface as 0, so that slot 3 is the first operation after Release. Results
// are HRESULTs, except QueryInterface, which answers component-model codes. A slot marked "reserved" answers
// E_NOTIMPL; nothing calls it.
//
// Pages. "res://<module>/<name>" names the RT_HTML (23) resource <name> of the resource module <module>; folder
// tokens ("%MUIDIR%", "%INSTALLDIR%", ...) in <module> are expanded by the common-client library, and a module that
// is not a file of its own is looked for in the user-interface language's folder beside it ("1033\cssbase.loc").
// A module part without a folder ("res://OstraTray.LOC/x.ui") is one of the page host's own: the framework asks
// the page host's FindResource (slot 22). A page declares its title in <title> and the page functions its script
// defines in <meta name="functions" content="a b.c ...">. An address that cannot be loaded (as "about:blank", the
// only address of another kind that loads) still shows a page: one without a title or functions.
//
// The page-host protocol. Whenever a page host is shown (IHtmlFramework slots 5 and 8, IHtmlView slot 27), the
// framework calls, in this order and on the caller's thread:
//   1. IHtmlPageHost QueryInterface for IHtmlFrameHost, then for IHtmlTimerHost (both optional);
//   2. slot 5 BuildEventMaps;
//   3. slot 21 SetScriptValues, with a script-value object of the framework;
//   4. slot 3 GetUrl, after which the page is loaded;
//   5. a frame host's slot 3 SetSite, with the frame's IHtmlFrameWindow;
//   6. for a new frame: the frame host's slot 4 AdjustWindowStyles, then the frame window is created, hidden;
//   7. once the page has loaded, from the window's message loop: slot 6 SetDocument (the document complete), then
//      for a new frame the frame host's slot 5 PositionWindow, and the frame is shown.
// A failure at steps 1 to 6 (other than E_NOTIMPL at slot 4, or an id that QueryInterface does not answer) ends
// the show with that code: the page host is detached (slot 4) once its maps were built, no window is left and
// nothing is posted to the caller's thread. A failure of PositionWindow ends the frame likewise (ShowModal answers
// it); the answer of SetDocument is only logged, and the frame stays.
// From then on every message of the page's window goes first to the message hook that the page host set through
// the site (IHtmlFrameWindow slot 3); WM_TIMER that the hook leaves goes to the timer host's slot 5. When the page
// goes (its window is destroyed, or another document replaces it) the page host is detached (slot 4) and released.
//
// Frames close on WM_CLOSE unless the hook takes it or a test refuses the close; a frame's result is 0 unless the
// page closed it with another (a test control). Modal frames (slots 7 and 8) run their own message loop on the
// caller's thread and meanwhile disable their owner when it is a window of that thread; a WM_QUIT that arrives
// there ends the frame and is posted again for the loop outside. Frame windows have the class "VelHTMLDialog",
// views' windows "VelHTMLView"; each shows the page's title and address.
#pragma once
#include <windows.h>

#include <qxLib/qxCollection.h>

#include <cstdint>

// {93D4A927-DCC3-4595-BE57-D9B31F01EEC3}: the root, IHtmlFramework; it also answers IHtmlFrameWindow and IHtmlView,
// which act on the frame it showed last.
constexpr _VELGUID CLSID_VelHtmlFramework = {0x93D4A927, 0xDCC3, 0x4595, {0xBE, 0x57, 0xD9, 0xB3, 0x1F, 0x01, 0xEE, 0xC3}};
// {2F781D88-5A61-4C56-A44F-8C7E7BE6AA4F}: the application object, IHtmlApplication and IHtmlDocumentPreloader.
constexpr _VELGUID CLSID_VelHtmlApplication = {0x2F781D88, 0x5A61, 0x4C56, {0xA4, 0x4F, 0x8C, 0x7E, 0x7B, 0xE6, 0xAA, 0x4F}};
// {5D5DE66C-4AD2-46A1-8FF9-96F0CD191469}: a view, IHtmlView; it also answers IHtmlFrameWindow (its site).
constexpr _VELGUID CLSID_VelHtmlView = {0x5D5DE66C, 0x4AD2, 0x46A1, {0x8F, 0xF9, 0x96, 0xF0, 0xCD, 0x19, 0x14, 0x69}};
// {3C269E6E-90E1-42F9-A35E-AB5DC47F2B7A}: a script-value object, IHtmlScriptValues.
constexpr _VELGUID CLSID_VelHtmlScriptValues = {0x3C269E6E, 0x90E1, 0x42F9, {0xA3, 0x5E, 0xAB, 0x5D, 0xC4, 0x7F, 0x2B, 0x7A}};

// {8B47A7FD-B8E2-49DD-8B1A-E8C40B697160}
constexpr _VELGUID IID_IHtmlFramework = {0x8B47A7FD, 0xB8E2, 0x49DD, {0x8B, 0x1A, 0xE8, 0xC4, 0x0B, 0x69, 0x71, 0x60}};
// {8B5C98AC-3BD2-46D5-BC0C-1809D403E16F}
constexpr _VELGUID IID_IHtmlApplication = {0x8B5C98AC, 0x3BD2, 0x46D5, {0xBC, 0x0C, 0x18, 0x09, 0xD4, 0x03, 0xE1, 0x6F}};
// {D06D23EE-6200-4C11-B11F-033AD04F9422}
constexpr _VELGUID IID_IHtmlDocumentPreloader = {0xD06D23EE, 0x6200, 0x4C11, {0xB1, 0x1F, 0x03, 0x3A, 0xD0, 0x4F, 0x94, 0x22}};
// {818095A7-9FC0-41C1-8AC7-162CB70FE73F}
constexpr _VELGUID IID_IHtmlView = {0x818095A7, 0x9FC0, 0x41C1, {0x8A, 0xC7, 0x16, 0x2C, 0xB7, 0x0F, 0xE7, 0x3F}};
// {430BEA36-89AC-46C2-B155-2E770BF3C682}
constexpr _VELGUID IID_IHtmlFrameWindow = {0x430BEA36, 0x89AC, 0x46C2, {0xB1, 0x55, 0x2E, 0x77, 0x0B, 0xF3, 0xC6, 0x82}};
// {02536CEC-9F0A-4BB7-8175-915A8D6E6FC4}
constexpr _VELGUID IID_IHtmlScriptValues = {0x02536CEC, 0x9F0A, 0x4BB7, {0x81, 0x75, 0x91, 0x5A, 0x8D, 0x6E, 0x6F, 0xC4}};
// {A075EF4D-D5BF-404A-A00E-5B805DBF4887}
constexpr _VELGUID IID_IHtmlDocument = {0xA075EF4D, 0xD5BF, 0x404A, {0xA0, 0x0E, 0x5B, 0x80, 0x5D, 0xBF, 0x48, 0x87}};
// {C5291F88-7B75-4690-8493-3D746E6F07C4}
constexpr _VELGUID IID_IHtmlCloseGuard = {0xC5291F88, 0x7B75, 0x4690, {0x84, 0x93, 0x3D, 0x74, 0x6E, 0x6F, 0x07, 0xC4}};
// {14C3E0F2-D8EA-4B02-B5D1-D0906A511068}
constexpr _VELGUID IID_IHtmlDomEvent = {0x14C3E0F2, 0xD8EA, 0x4B02, {0xB5, 0xD1, 0xD0, 0x90, 0x6A, 0x51, 0x10, 0x68}};
// {DE0D92D3-1F5F-4573-BA6B-60122824B89D}
constexpr _VELGUID IID_IHtmlScriptCall = {0xDE0D92D3, 0x1F5F, 0x4573, {0xBA, 0x6B, 0x60, 0x12, 0x28, 0x24, 0xB8, 0x9D}};

// Interfaces of the page hosts that callers hand to the framework.
// {3FE4ECFF-6E5B-4DA5-AF79-2C47D8DCC1EF}
constexpr _VELGUID IID_IHtmlPageHost = {0x3FE4ECFF, 0x6E5B, 0x4DA5, {0xAF, 0x79, 0x2C, 0x47, 0xD8, 0xDC, 0xC1, 0xEF}};
// {8BF5DD45-CEB2-47D6-860F-6E89DA908244}
constexpr _VELGUID IID_IHtmlFrameHost = {0x8BF5DD45, 0xCEB2, 0x47D6, {0x86, 0x0F, 0x6E, 0x89, 0xDA, 0x90, 0x82, 0x44}};
// {61C4535F-DDFE-4CB1-A593-95E4E64CA10F}
constexpr _VELGUID IID_IHtmlTimerHost = {0x61C4535F, 0xDDFE, 0x4CB1, {0xA5, 0x93, 0x95, 0xE4, 0xE6, 0x4C, 0xA1, 0x0F}};

// The frame windows' and views' window classes.
constexpr wchar_t VELHTML_FRAME_CLASS[] = L"VelHTMLDialog";
constexpr wchar_t VELHTML_VIEW_CLASS[] = L"VelHTMLView";

// The one value of IHtmlFramework::EndFrame.
constexpr uint32_t VELHTML_END_FRAME = 8;

// Declares a reserved slot; the number is the slot.
#define VELHTML_RESERVED_SLOT(n) virtual HRESULT Reserved##n() = 0;

// ---- script values -------------------------------------------------------------------------------------------

// A value of page script: 16 bytes, kind first. Its storage belongs to the framework: it is initialised, copied,
// changed and cleared only through IHtmlScriptValues, and never copied byte by byte.
struct VelScriptValue {
  uint32_t kind;
  uint8_t data[12];
};
static_assert(sizeof(VelScriptValue) == 16);

enum : uint32_t {
  VELHTML_VALUE_EMPTY = 0,  // as InitValue leaves it (script's undefined)
  VELHTML_VALUE_NULL = 1,
  VELHTML_VALUE_BOOL = 2,
  VELHTML_VALUE_INT = 3,     // 32-bit signed
  VELHTML_VALUE_DOUBLE = 4,
  VELHTML_VALUE_STRING = 5,
  VELHTML_VALUE_ARRAY = 6,
  VELHTML_VALUE_OBJECT = 7,  // members in the order they were first set
};

// Operations are numbered from 1 as well: operation k is slot k + 2. Every one answers S_OK (0) on success.
// A value of the wrong kind answers DISP_E_TYPEMISMATCH, an index out of range DISP_E_BADINDEX, a missing member
// DISP_E_MEMBERNOTFOUND, a value whose storage the framework does not know E_HANDLE. Out values must have been
// initialised; what they held is cleared first.
struct IHtmlScriptValues : IVelUnknown {
  virtual HRESULT InitValue(VelScriptValue* value) = 0;                                           // 1
  virtual HRESULT ClearValue(VelScriptValue* value) = 0;                                          // 2
  virtual HRESULT GetKind(const VelScriptValue* value, uint32_t* kind) = 0;                       // 3
  virtual HRESULT CopyValue(VelScriptValue* destination, const VelScriptValue* source) = 0;       // 4
  virtual HRESULT MoveValue(VelScriptValue* destination, VelScriptValue* source) = 0;             // 5: source empty
  virtual HRESULT SetNull(VelScriptValue* value) = 0;                                             // 6
  // The text stays valid while the value is neither changed nor cleared.
  virtual HRESULT GetString(const VelScriptValue* value, const wchar_t** text, uint32_t* length) = 0;  // 7
  // `flag`: 0 for text taken from a string object, 0xFFFF for text given as pointer and length; either way
  // `length` units are taken.
  virtual HRESULT SetString(VelScriptValue* value, const wchar_t* text, uint32_t length, uint32_t flag) = 0;  // 8
  // An integer, or a double with an integral value that fits.
  virtual HRESULT GetInt(const VelScriptValue* value, int32_t* number) = 0;                       // 9
  // `kind` VELHTML_VALUE_INT (3), VELHTML_VALUE_DOUBLE or VELHTML_VALUE_BOOL; `flags` 0.
  virtual HRESULT SetNumber(VelScriptValue* value, int32_t number, uint32_t kind, uint32_t flags) = 0;  // 10
  virtual HRESULT GetBool(const VelScriptValue* value, uint32_t* flag) = 0;                       // 11
  virtual HRESULT SetBool(VelScriptValue* value, uint32_t flag) = 0;                              // 12
  // A double or an integer.
  virtual HRESULT GetDouble(const VelScriptValue* value, double* number) = 0;                     // 13
  virtual HRESULT SetDouble(VelScriptValue* value, double number) = 0;                            // 14
  virtual HRESULT MakeArray(VelScriptValue* value) = 0;                                           // 15: empty
  virtual HRESULT MakeObject(VelScriptValue* value) = 0;                                          // 16: empty
  virtual HRESULT GetLength(const VelScriptValue* value, uint32_t* length) = 0;                   // 17: arrays
  virtual HRESULT GetAt(const VelScriptValue* value, uint32_t index, VelScriptValue* element) = 0;  // 18: a copy
  // `index` up to the length; at the length the element is appended.
  virtual HRESULT SetAt(VelScriptValue* value, uint32_t index, const VelScriptValue* element) = 0;  // 19
  virtual HRESULT Append(VelScriptValue* value, const VelScriptValue* element) = 0;               // 20
  virtual HRESULT GetMemberCount(const VelScriptValue* value, uint32_t* count) = 0;               // 21: objects
  // `name` a string value; an empty value becomes an object first.
  virtual HRESULT SetMember(VelScriptValue* value, const VelScriptValue* name,
                            const VelScriptValue* member) = 0;                                    // 22
  virtual HRESULT GetMember(const VelScriptValue* value, const VelScriptValue* name,
                            VelScriptValue* member) = 0;                                          // 23: a copy
  // In place: numbers and booleans as script writes them, null "null", strings unchanged, arrays and objects as
  // JSON text; `flags` 0.
  virtual HRESULT ConvertToString(VelScriptValue* value, uint32_t flags) = 0;                     // 24
  virtual HRESULT GetMemberName(const VelScriptValue* value, uint32_t index, VelScriptValue* name) = 0;  // 25
  virtual HRESULT HasMember(const VelScriptValue* value, const VelScriptValue* name, uint32_t* has) = 0;  // 26
  virtual HRESULT RemoveMember(VelScriptValue* value, const VelScriptValue* name) = 0;            // 27
  virtual HRESULT Equals(const VelScriptValue* a, const VelScriptValue* b, uint32_t* equal) = 0;  // 28: deep
  // JSON text into a value; E_INVALIDARG when it is not JSON.
  virtual HRESULT ParseJson(VelScriptValue* value, const wchar_t* text, uint32_t length) = 0;     // 29

 protected:
  ~IHtmlScriptValues() = default;
};

// ---- what page hosts receive ---------------------------------------------------------------------------------

struct IHtmlMessageHook;

// Reserved slots of IHtmlFrameWindow and IHtmlView, listed once for the interfaces and their implementations.
#define VELHTML_FRAME_WINDOW_RESERVED_4_11(X) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11)
#define VELHTML_FRAME_WINDOW_RESERVED_13_24(X) \
  X(13) X(14) X(15) X(16) X(17) X(18) X(19) X(20) X(21) X(22) X(23) X(24)
#define VELHTML_FRAME_WINDOW_RESERVED(X) VELHTML_FRAME_WINDOW_RESERVED_4_11(X) VELHTML_FRAME_WINDOW_RESERVED_13_24(X)
#define VELHTML_VIEW_RESERVED_3_8(X) X(3) X(4) X(5) X(6) X(7) X(8)
#define VELHTML_VIEW_RESERVED_11_15(X) X(11) X(12) X(13) X(14) X(15)
#define VELHTML_VIEW_RESERVED_17_18(X) X(17) X(18)
#define VELHTML_VIEW_RESERVED_20_26(X) X(20) X(21) X(22) X(23) X(24) X(25) X(26)
#define VELHTML_VIEW_RESERVED_28(X) X(28)
#define VELHTML_VIEW_RESERVED_30_31(X) X(30) X(31)
#define VELHTML_VIEW_RESERVED(X)                                                                             \
  VELHTML_VIEW_RESERVED_3_8(X) VELHTML_VIEW_RESERVED_11_15(X) VELHTML_VIEW_RESERVED_17_18(X)                 \
  VELHTML_VIEW_RESERVED_20_26(X) VELHTML_VIEW_RESERVED_28(X) VELHTML_VIEW_RESERVED_30_31(X)

// A frame's (or view's) window as its page host sees it: the site of IHtmlFrameHost::SetSite.
struct IHtmlFrameWindow : IVelUnknown {
  // The page's window hands its messages to the hook first; null removes it. The hook must outlive the page.
  virtual HRESULT SetMessageHook(IHtmlMessageHook* hook) = 0;  // 3
  VELHTML_FRAME_WINDOW_RESERVED_4_11(VELHTML_RESERVED_SLOT)
  // S_OK with the window; S_FALSE and null once it is gone (or before it exists); E_INVALIDARG for a null out.
  virtual HRESULT GetWindow(HWND* window) = 0;  // 12
  VELHTML_FRAME_WINDOW_RESERVED_13_24(VELHTML_RESERVED_SLOT)
  // ShowWindow with the command, on the frame's top-level window; S_FALSE without a window.
  virtual HRESULT ShowWindow(int command) = 0;  // 25

 protected:
  ~IHtmlFrameWindow() = default;
};
using IHtmlFrameSite = IHtmlFrameWindow;

// The loaded page, handed to the page host by IHtmlPageHost::SetDocument.
#define VELHTML_DOCUMENT_RESERVED(X)                                                                         \
  X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11) X(12) X(13) X(14) X(15) X(16) X(17) X(18) X(19) X(20) X(21)  \
  X(22) X(23) X(24) X(25) X(26) X(27) X(28) X(29) X(30) X(31) X(32) X(33) X(34) X(35) X(36) X(37) X(38) X(39) \
  X(40) X(41) X(42) X(43) X(44) X(45) X(46) X(47) X(48) X(49) X(50) X(51) X(52) X(53) X(54) X(55) X(56) X(57) \
  X(58) X(59) X(60) X(61) X(62) X(63) X(64) X(65) X(66) X(67) X(68) X(69) X(70) X(71) X(72) X(73) X(74) X(75) \
  X(76) X(77) X(78) X(79) X(80) X(81) X(82) X(83) X(84) X(85) X(86) X(87) X(88) X(89) X(90) X(91) X(92) X(93) \
  X(94) X(95)
struct IHtmlDocument : IVelUnknown {
  VELHTML_DOCUMENT_RESERVED(VELHTML_RESERVED_SLOT)
  // Runs a function of the page's script: DISP_E_UNKNOWNNAME when the page defines none of that name.
  virtual HRESULT CallFunction(const char* name) = 0;  // 96
  virtual HRESULT CallFunctionWithArguments(const char* name, const VelScriptValue* arguments,
                                            uint32_t count) = 0;  // 97

 protected:
  ~IHtmlDocument() = default;
};

// A DOM event as OnDomEvent receives it.
struct IHtmlDomEvent : IVelUnknown {
  virtual uint32_t GetEventId() = 0;  // 3: bit 15 may be set
  VELHTML_RESERVED_SLOT(4)
  // Non-zero for an event that only handlers registered with bit 15 (0x8000) take.
  virtual uint32_t IsMarked() = 0;  // 5
  VELHTML_RESERVED_SLOT(6)
  VELHTML_RESERVED_SLOT(7)
  VELHTML_RESERVED_SLOT(8)
  virtual const wchar_t* GetElementId() = 0;  // 9: null for an element without one

 protected:
  ~IHtmlDomEvent() = default;
};

// A call from page script to native code, as OnScriptCall receives it.
struct IHtmlScriptCall : IVelUnknown {
  virtual const char* GetName() = 0;              // 3
  virtual uint32_t GetArgumentCount() = 0;        // 4
  virtual VelScriptValue* GetArguments() = 0;     // 5: GetArgumentCount() values
  virtual VelScriptValue& GetResult() = 0;        // 6: initialised, empty until the host sets it

 protected:
  ~IHtmlScriptCall() = default;
};

// What IHtmlView::GetCloseGuard hands out.
struct IHtmlCloseGuard : IVelUnknown {
  VELHTML_RESERVED_SLOT(3)
  virtual uint32_t RefusesClose() = 0;  // 4: 1 while the page refuses to close

 protected:
  ~IHtmlCloseGuard() = default;
};

// ---- page hosts ----------------------------------------------------------------------------------------------

// Where IHtmlPageHost::FindResource and IHtmlResourceFinder::FindResource put what they found.
struct VelHtmlResourceLocation {
  HMODULE module;
  HRSRC resource;
};

// No identity operations: the finder lives as long as the page host that offers it.
struct IHtmlResourceFinder {
  virtual bool FindResource(const wchar_t* name, const wchar_t* type, WORD language, VelHtmlResourceLocation* out) = 0;

 protected:
  ~IHtmlResourceFinder() = default;
};

// No identity operations; the hook lives as long as the page host that set it. TRUE takes the message with
// `result` as its answer; `mapId` is 0.
struct IHtmlMessageHook {
  virtual BOOL ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result,
                                    DWORD mapId) = 0;

 protected:
  ~IHtmlMessageHook() = default;
};

// The registry that IHtmlPageHost::RegisterResourceFinder hands a finder to, and its maker.
struct IHtmlResourceRegistry : IVelUnknown {
  VELHTML_RESERVED_SLOT(3)
  VELHTML_RESERVED_SLOT(4)
  VELHTML_RESERVED_SLOT(5)
  VELHTML_RESERVED_SLOT(6)
  VELHTML_RESERVED_SLOT(7)
  VELHTML_RESERVED_SLOT(8)
  VELHTML_RESERVED_SLOT(9)
  VELHTML_RESERVED_SLOT(10)
  virtual HRESULT RegisterResourceFinder(const wchar_t* key, uint32_t type, uint32_t flags,
                                         IHtmlResourceFinder* finder) = 0;  // 11

 protected:
  ~IHtmlResourceRegistry() = default;
};
struct IHtmlResourceSource : IVelUnknown {
  virtual HRESULT CreateRegistry(IHtmlResourceRegistry** out) = 0;  // 3

 protected:
  ~IHtmlResourceSource() = default;
};

// The object a caller shows: its page address, its maps of DOM-event and script-call handlers, its document.
// Slots 10-12, 14-16 and 18-20 belong to the framework's own purposes and answer S_FALSE in every page host.
struct IHtmlPageHost : IVelUnknown {
  virtual const wchar_t* GetUrl() = 0;                                                           // 3: null: none
  virtual HRESULT Detach() = 0;                                                                  // 4
  virtual HRESULT BuildEventMaps() = 0;                                                          // 5
  virtual HRESULT SetDocument(IHtmlDocument* document) = 0;                                      // 6: the page loaded
  virtual HRESULT GetDocument(IHtmlDocument** out) = 0;                                          // 7
  virtual HRESULT CreateAndRegister(IHtmlResourceSource* source, IHtmlResourceRegistry** out,
                                    const wchar_t* key) = 0;                                     // 8
  virtual HRESULT RegisterResourceFinder(const wchar_t* key, IHtmlResourceRegistry* target) = 0;  // 9
  virtual HRESULT Reserved10() = 0;                                                              // 10
  virtual HRESULT Reserved11() = 0;                                                              // 11
  virtual HRESULT Reserved12() = 0;                                                              // 12
  // `first` is the page's document and `second` its site; `*handled` is never null.
  virtual HRESULT OnDomEvent(IVelUnknown* first, IVelUnknown* second, IHtmlDomEvent* event, bool* handled) = 0;  // 13
  virtual HRESULT Reserved14() = 0;                                                              // 14
  virtual HRESULT Reserved15() = 0;                                                              // 15
  virtual HRESULT Reserved16() = 0;                                                              // 16
  // `context` is the page's document.
  virtual HRESULT OnScriptCall(IVelUnknown* context, IHtmlScriptCall* call, bool* handled) = 0;  // 17
  virtual HRESULT Reserved18() = 0;                                                              // 18
  virtual HRESULT Reserved19() = 0;                                                              // 19
  virtual HRESULT Reserved20() = 0;                                                              // 20
  // An IHtmlScriptValues object (its QueryInterface answers IID_IHtmlScriptValues).
  virtual HRESULT SetScriptValues(IVelUnknown* values) = 0;                                      // 21
  virtual bool FindResource(const wchar_t* name, const wchar_t* type, WORD language,
                            VelHtmlResourceLocation* out) = 0;                                   // 22

 protected:
  ~IHtmlPageHost() = default;
};

struct IHtmlTimerHost : IVelUnknown {
  VELHTML_RESERVED_SLOT(3)
  VELHTML_RESERVED_SLOT(4)
  // A timer of the page's window fired and the message hook left it.
  virtual HRESULT OnTimer(UINT_PTR id) = 0;  // 5
  VELHTML_RESERVED_SLOT(6)
  VELHTML_RESERVED_SLOT(7)
  VELHTML_RESERVED_SLOT(8)
  VELHTML_RESERVED_SLOT(9)
  VELHTML_RESERVED_SLOT(10)

 protected:
  ~IHtmlTimerHost() = default;
};

struct IHtmlFrameHost : IVelUnknown {
  virtual HRESULT SetSite(IHtmlFrameSite* site) = 0;                  // 3
  // The frame window's styles before it is created; E_NOTIMPL keeps them. WS_VISIBLE is not looked at: the
  // frame is shown once its page has loaded.
  virtual HRESULT AdjustWindowStyles(DWORD* style, DWORD* exStyle) = 0;  // 4
  // Once the page has loaded and before the frame is shown; E_NOTIMPL centres it over its owner.
  virtual HRESULT PositionWindow(HWND frame) = 0;                     // 5

 protected:
  ~IHtmlFrameHost() = default;
};

// ---- framework objects -----------------------------------------------------------------------------------------

struct IHtmlFramework : IVelUnknown {
  VELHTML_RESERVED_SLOT(3)
  VELHTML_RESERVED_SLOT(4)
  // Shows the page host in a new frame over `parent` (the desktop window counts as none) and returns once the
  // frame exists; `*result` receives the frame's window handle.
  virtual HRESULT ShowModeless(HWND parent, IHtmlPageHost* page, int64_t* result) = 0;  // 5
  VELHTML_RESERVED_SLOT(6)
  // Shows the page at `url` in a modal frame with the parameters given to SetPageParameters; returns when the
  // frame has closed, with its result.
  virtual HRESULT ShowUrl(HWND parent, const wchar_t* url, int64_t* result) = 0;  // 7
  // Shows the page host in a modal frame; returns when the frame has closed, with its result. `*result` is
  // written only on success.
  virtual HRESULT ShowModal(HWND parent, IHtmlPageHost* page, int64_t* result) = 0;  // 8
  VELHTML_RESERVED_SLOT(9)
  // VELHTML_END_FRAME (8) ends the frame shown last; anything else answers E_INVALIDARG. From another thread than
  // the frame's, the end is posted to the frame.
  virtual HRESULT EndFrame(uint32_t how) = 0;  // 10
  VELHTML_RESERVED_SLOT(11)
  VELHTML_RESERVED_SLOT(12)
  // Parameters of the next ShowUrl, which takes them over (null forgets them).
  virtual HRESULT SetPageParameters(qx::IKeyValueCollection* parameters) = 0;  // 13

 protected:
  ~IHtmlFramework() = default;
};

// A view: a window of the framework that shows one document at a time, inside a window of the caller's or as a
// window of its own. Its IHtmlFrameWindow is the site its documents receive.
struct IHtmlView : IVelUnknown {
  VELHTML_VIEW_RESERVED_3_8(VELHTML_RESERVED_SLOT)
  // The view's own window with these styles, owned by `parent`; `rect` null: the default place and size; `flags`
  // 0. E_UNEXPECTED when the view has a window already.
  virtual HRESULT CreateViewWindow(HWND parent, const RECT* rect, const wchar_t* title, DWORD style, DWORD exStyle,
                                   DWORD flags) = 0;  // 9
  // The view fills the client area of an existing window; `screenRect` is that window's rectangle.
  virtual HRESULT AttachToWindow(HWND window, const RECT* screenRect) = 0;  // 10
  VELHTML_VIEW_RESERVED_11_15(VELHTML_RESERVED_SLOT)
  // S_OK with an object whose RefusesClose tells whether the page refuses to close now.
  virtual HRESULT GetCloseGuard(IHtmlCloseGuard** out) = 0;  // 16
  VELHTML_VIEW_RESERVED_17_18(VELHTML_RESERVED_SLOT)
  virtual HRESULT GetWindow(HWND* window) = 0;  // 19: the view's own window; E_FAIL without one
  VELHTML_VIEW_RESERVED_20_26(VELHTML_RESERVED_SLOT)
  // Shows the document in the view's window (the page-host protocol without its window steps), replacing the one
  // shown before. The root's view acts on the frame it showed last.
  virtual HRESULT ShowDocument(IHtmlPageHost* document) = 0;  // 27
  VELHTML_VIEW_RESERVED_28(VELHTML_RESERVED_SLOT)
  // The focus moves to the view; `window` and `message` are the caller's (WM_SETFOCUS).
  virtual HRESULT OnFocus(HWND window, UINT message, WPARAM wParam) = 0;  // 29
  VELHTML_VIEW_RESERVED_30_31(VELHTML_RESERVED_SLOT)
  // SetWindowPos of the view's window.
  virtual HRESULT SetWindowPos(HWND insertAfter, int x, int y, int width, int height, UINT flags) = 0;  // 32

 protected:
  ~IHtmlView() = default;
};

// The application object of the suite's main window.
struct IHtmlApplication : IVelUnknown {
  // Answers at once: the framework keeps nothing of the stop event.
  virtual HRESULT Start(HANDLE stopEvent, DWORD timeout) = 0;  // 3

 protected:
  ~IHtmlApplication() = default;
};

struct IHtmlDocumentPreloader : IVelUnknown {
  VELHTML_RESERVED_SLOT(3)
  VELHTML_RESERVED_SLOT(4)
  VELHTML_RESERVED_SLOT(5)
  VELHTML_RESERVED_SLOT(6)
  VELHTML_RESERVED_SLOT(7)
  // Loads the page ahead of its first show: S_OK, or why it cannot be loaded (HRESULT_FROM_WIN32 of
  // ERROR_RESOURCE_NAME_NOT_FOUND for a page its module lacks, of ERROR_FILE_NOT_FOUND for a module that is not
  // there).
  virtual HRESULT PreloadDocument(const wchar_t* url) = 0;  // 8

 protected:
  ~IHtmlDocumentPreloader() = default;
};

// ---- control surface -------------------------------------------------------------------------------------------
// For tests and the demo host; callers of the framework never use it. A test shows a page (a modal one on a
// thread of its own), waits for it with VelHtmlTestWaitForPage and then plays the page's part: it completes the
// document, fires DOM events, makes script calls, closes the frame with a result or refuses to close, and reads
// back what the page host did from the call log. The controls run on the page's window thread, so a modeless
// frame completes and answers only while its thread runs messages. A host that serves another process relays each
// command line to VelHtmlTestCommand and sends back its reply.

// Operations whose answer a test can replace (VelHtmlTestSetFailure). The creations answer component-model codes,
// every other one HRESULTs; a replaced operation does nothing else.
enum : uint32_t {
  VELHTML_OP_CREATE_FRAMEWORK = 0,
  VELHTML_OP_CREATE_APPLICATION,
  VELHTML_OP_CREATE_VIEW,
  VELHTML_OP_CREATE_SCRIPT_VALUES,
  VELHTML_OP_SHOW_MODELESS,
  VELHTML_OP_SHOW_URL,
  VELHTML_OP_SHOW_MODAL,
  VELHTML_OP_END_FRAME,
  VELHTML_OP_SET_PAGE_PARAMETERS,
  VELHTML_OP_APPLICATION_START,
  VELHTML_OP_PRELOAD_DOCUMENT,
  VELHTML_OP_CREATE_VIEW_WINDOW,
  VELHTML_OP_ATTACH_TO_WINDOW,
  VELHTML_OP_GET_CLOSE_GUARD,
  VELHTML_OP_VIEW_GET_WINDOW,
  VELHTML_OP_SHOW_DOCUMENT,
  VELHTML_OP_ON_FOCUS,
  VELHTML_OP_SET_WINDOW_POS,
  VELHTML_OP_SET_MESSAGE_HOOK,
  VELHTML_OP_FRAME_GET_WINDOW,
  VELHTML_OP_FRAME_SHOW_WINDOW,
  VELHTML_OP_CALL_FUNCTION,  // both of IHtmlDocument's
  VELHTML_OP_COUNT
};

// Which object a call record is about.
enum : uint32_t {
  VELHTML_OBJECT_FRAMEWORK = 1,   // IHtmlFramework
  VELHTML_OBJECT_APPLICATION,     // IHtmlApplication and IHtmlDocumentPreloader
  VELHTML_OBJECT_VIEW,            // IHtmlView, of a view or of the root
  VELHTML_OBJECT_FRAME_WINDOW,    // IHtmlFrameWindow, of a frame, a view or the root
  VELHTML_OBJECT_DOCUMENT,        // IHtmlDocument
  VELHTML_OBJECT_CLOSE_GUARD,
  VELHTML_OBJECT_PAGE_HOST,       // the framework's calls of a page host
  VELHTML_OBJECT_FRAME_HOST,      // ... of its IHtmlFrameHost
  VELHTML_OBJECT_TIMER_HOST,      // ... of its IHtmlTimerHost
  VELHTML_OBJECT_MESSAGE_HOOK,    // ... of its message hook, for WM_TIMER, WM_CLOSE and messages from WM_USER up
  VELHTML_OBJECT_PAGE,            // what happened to a page: VELHTML_PAGE_EVENT_* in the slot field
  VELHTML_OBJECT_CONTENT,         // a scripted content component was called (VelHtmlContent.h)
};

enum : uint32_t {
  VELHTML_PAGE_EVENT_STARTED = 1,   // text: the address
  VELHTML_PAGE_EVENT_LOADED,        // text: the title; result: S_OK, or why it could not be loaded
  VELHTML_PAGE_EVENT_WINDOW,        // the page's window was created
  VELHTML_PAGE_EVENT_SHOWN,
  VELHTML_PAGE_EVENT_CLOSE_REFUSED,
  VELHTML_PAGE_EVENT_ENDED,         // value: the frame's result
  VELHTML_PAGE_EVENT_FAILED,        // the show ended early; result: the code
};

// One call or page event, in order. `slot` is the operation's slot (QueryInterface 0) or the page event.
struct VelHtmlCallRecord {
  uint32_t object;  // VELHTML_OBJECT_*
  uint32_t slot;
  uint32_t page;    // the page it concerns; 0 for none
  HRESULT result;   // for QueryInterface: the component-model code
  int64_t value;    // a number the call carried: a result, an event id, a show command, a message
  HWND window;
  DWORD thread;
  wchar_t text[512];  // an address, a title, an interface id, a function with its arguments as JSON
};

// One script-value operation (their own log: a page makes many).
struct VelHtmlValueRecord {
  uint32_t operation;  // 1 to 29
  HRESULT result;
  uint32_t kind;       // of the value operated on, afterwards
  DWORD thread;
};

enum : uint32_t {
  VELHTML_PAGE_LOADING = 1,   // shown, the document not complete yet
  VELHTML_PAGE_COMPLETE = 2,  // SetDocument was called
};

enum : uint32_t {
  VELHTML_SURFACE_MODELESS = 1,  // a frame of ShowModeless
  VELHTML_SURFACE_MODAL,         // a frame of ShowModal
  VELHTML_SURFACE_URL,           // a frame of ShowUrl
  VELHTML_SURFACE_VIEW,          // a view
};

struct VelHtmlPageInfo {
  uint32_t page;     // ids count from 1 and are never reused
  uint32_t surface;  // VELHTML_SURFACE_*
  uint32_t state;    // VELHTML_PAGE_*
  BOOL found;        // the address was loaded
  BOOL refusesClose;
  HWND window;       // the page's own window: the frame, or the view's window
  HWND owner;
  int64_t result;    // what the frame will answer when it closes now
  uint32_t functions;  // how many page functions the page defines
  wchar_t url[512];
  wchar_t title[256];
};

struct VelHtmlDomEventResult {
  HRESULT answer;  // what the page host answered
  BOOL handled;
};

struct VelHtmlScriptCallResult {
  HRESULT answer;
  BOOL handled;
  wchar_t result[1024];  // the call's result value as JSON ("" when empty)
};

extern "C" {
// Back to the state at load: failures, held documents, logs, defined contents. Live objects stay.
void VelHtmlTestReset(void);
// The operation answers `code` from now on; 0 gives back its own answers.
void VelHtmlTestSetFailure(uint32_t operation, uint32_t code);
// Script-value operation 1 to 29 answers `code` from now on (and does nothing); 0 gives back its own answers.
void VelHtmlTestSetValueFailure(uint32_t operation, HRESULT code);
// A page function answers `code` wherever it is called (0: the page's own answer).
void VelHtmlTestSetFunctionResult(const char* name, HRESULT code);

// While held, pages that start wait for VelHtmlTestCompleteDocument instead of completing by themselves.
void VelHtmlTestHoldDocuments(BOOL hold);

// Live pages, in the order they started.
DWORD VelHtmlTestPageCount(void);
BOOL VelHtmlTestPageAt(DWORD index, VelHtmlPageInfo* info);
BOOL VelHtmlTestPageInfo(uint32_t page, VelHtmlPageInfo* info);
// The first live page whose address contains `url` (any case; null: any page) and whose state is at least
// `state`; 0 when none appears within the time.
uint32_t VelHtmlTestWaitForPage(const wchar_t* url, uint32_t state, DWORD milliseconds);
// TRUE once the page has gone.
BOOL VelHtmlTestWaitPageGone(uint32_t page, DWORD milliseconds);

// Each of these runs on the page's window thread and answers FALSE when the page is gone or the thread does not
// answer within 10 s.
// The document completes now: what the page host's SetDocument answered.
BOOL VelHtmlTestCompleteDocument(uint32_t page, HRESULT* answer);
// A DOM event of the page, with the element's id (null: an element without one).
BOOL VelHtmlTestFireDomEvent(uint32_t page, uint32_t eventId, const wchar_t* elementId, BOOL marked,
                             VelHtmlDomEventResult* out);
// The same with the framework's handled flag set as `presetHandled` says when the page host is called, as it is
// when a handler of the framework's own saw the event first.
BOOL VelHtmlTestFireDomEventPreset(uint32_t page, uint32_t eventId, const wchar_t* elementId, BOOL marked,
                                   BOOL presetHandled, VelHtmlDomEventResult* out);
// Page script calls `function` with the values of a JSON array (null: none). FALSE also for an argument text
// that is not a JSON array.
BOOL VelHtmlTestCallScript(uint32_t page, const char* function, const wchar_t* arguments,
                           VelHtmlScriptCallResult* out);
// The page closes its frame (WM_CLOSE) with `result`; `*closed` tells whether the window went (a refused close
// keeps it and its result).
BOOL VelHtmlTestClosePage(uint32_t page, int64_t result, BOOL* closed);
// The page refuses (or again accepts) to close: WM_CLOSE of its frame, and its view's close guard.
BOOL VelHtmlTestSetRefuseClose(uint32_t page, BOOL refuse);
// The parameters a ShowUrl page received, one reference for the caller; null when it had none.
qx::IKeyValueCollection* VelHtmlTestPageParameters(uint32_t page);

// The call log and the script-value log keep their most recent records: Count answers every record since the
// last clear (or reset), Get counts from there too and answers FALSE for a record no longer kept.
DWORD VelHtmlTestCallCount(void);
BOOL VelHtmlTestCallGet(DWORD index, VelHtmlCallRecord* record);
void VelHtmlTestCallClear(void);
DWORD VelHtmlTestValueCount(void);
BOOL VelHtmlTestValueGet(DWORD index, VelHtmlValueRecord* record);
void VelHtmlTestValueClear(void);
// Script values whose storage is alive, and operations that met storage the framework did not know.
DWORD VelHtmlTestLiveValues(void);
DWORD VelHtmlTestValueMisuse(void);

// One command line, as a host relays it from another process; the reply is the text printed for it. Commands:
//   pages | hold on|off | complete PAGE | event PAGE ID [ELEMENT [marked]] | call PAGE FUNCTION [JSON-ARRAY] |
//   close PAGE [RESULT] | refuse PAGE on|off | log [COUNT]
// FALSE for an unknown or malformed command, or one whose control failed (the reply says which).
BOOL VelHtmlTestCommand(const wchar_t* line, wchar_t* reply, DWORD replyChars);
}
