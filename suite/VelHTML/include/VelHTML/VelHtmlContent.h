// Scripted content components of VELHTML.DLL: suite documents that a window container or an HTML dialog hosts,
// whose answers tests and the demo set. A content is an IHtmlPageHost, optionally an IHtmlFrameHost, with an
// IHtmlTimerHost and a message hook, and answers the interfaces a container asks of the documents it hosts.
//
// A content is defined under an object id (VelHtmlTestDefineContent); GetFactory of VELHTML.DLL then serves that
// id, so the object broker creates it once the id is mapped to the library. Each object created takes the
// definition as it is at that moment. Until a test changes them, a content answers as a plain dialog does: event
// maps, script values, site and document with 0 (the site's hook is set to the content's own), window styles and
// placement with E_NOTIMPL, DOM events with S_FALSE (not handled), script calls of functions it was not given with
// 0 (not handled), timers with 0; the message hook takes only the messages it was given.
//
// Slots count QueryInterface as 0, as in VelHTML.h.
#pragma once
#include <VelHTML/VelHTML.h>

// Two contents defined at load (and again after VelHtmlTestReset): a frame host showing
// "res://%MUIDIR%/cssbase.loc/Sample.ui" and a plain page host showing "res://%MUIDIR%/cssbase.loc/SamplePage.ui".
// {2D13431E-FC65-455C-B4CA-0668B700D924}
constexpr _VELGUID CLSID_VelHtmlSampleContent = {0x2D13431E, 0xFC65, 0x455C, {0xB4, 0xCA, 0x06, 0x68, 0xB7, 0x00, 0xD9, 0x24}};
// {75373F9C-820C-44F7-9AE7-F83AB8F10C28}
constexpr _VELGUID CLSID_VelHtmlSamplePage = {0x75373F9C, 0x820C, 0x44F7, {0x9A, 0xE7, 0xF8, 0x3A, 0xB8, 0xF1, 0x0C, 0x28}};

// What a window container asks of the documents it hosts.
// {1E4473FF-0025-4250-BF4D-73102FF80D0B}
constexpr _VELGUID IID_IContainerClient = {0x1E4473FF, 0x0025, 0x4250, {0xBF, 0x4D, 0x73, 0x10, 0x2F, 0xF8, 0x0D, 0x0B}};
// {FD5B9994-2959-4726-A49A-03C3789892F6}
constexpr _VELGUID IID_IWindowClient = {0xFD5B9994, 0x2959, 0x4726, {0xA4, 0x9A, 0x03, 0xC3, 0x78, 0x98, 0x92, 0xF6}};
// {2F4DAEE2-BA0A-4A3A-BE5E-52BBCFF5C5C5}
constexpr _VELGUID IID_IZOrderClient = {0x2F4DAEE2, 0xBA0A, 0x4A3A, {0xBE, 0x5E, 0x52, 0xBB, 0xCF, 0xF5, 0xC5, 0xC5}};
// {E64B6FC3-C292-4C7A-83C3-96BE53CDFFA9}
constexpr _VELGUID IID_IRequestTarget = {0xE64B6FC3, 0xC292, 0x4C7A, {0x83, 0xC3, 0x96, 0xBE, 0x53, 0xCD, 0xFF, 0xA9}};

struct IContainerClient : IVelUnknown {
  // The container's IWindowContainer, or null when it lets the document go.
  virtual HRESULT SetContainer(IVelUnknown* container) = 0;  // 3

 protected:
  ~IContainerClient() = default;
};

struct IWindowClient : IVelUnknown {
  virtual HRESULT SetWindow(HWND window) = 0;  // 3

 protected:
  ~IWindowClient() = default;
};

struct IZOrderClient : IVelUnknown {
  virtual HRESULT SendToBack() = 0;    // 3
  virtual HRESULT BringToFront() = 0;  // 4

 protected:
  ~IZOrderClient() = default;
};

struct IRequestTarget : IVelUnknown {
  virtual HRESULT SetRequest(qx::IKeyValueCollection* request) = 0;  // 3

 protected:
  ~IRequestTarget() = default;
};

// What a content answers (VelHtmlContentDefinition::flags).
enum : uint32_t {
  VELHTML_CONTENT_FRAME_HOST = 0x1,  // IHtmlFrameHost
  VELHTML_CONTENT_CLIENTS = 0x2,     // IContainerClient, IWindowClient, IZOrderClient and IRequestTarget
};

// Operations of a content whose answer a test sets (VelHtmlTestSetContentAnswer).
enum : uint32_t {
  VELHTML_CONTENT_OP_CREATE = 0,  // the factory's creation: a component-model code
  VELHTML_CONTENT_OP_QUERY,       // QueryInterface of each id the content answers beyond IHtmlPageHost: a
                                  // component-model code
  VELHTML_CONTENT_OP_DETACH,
  VELHTML_CONTENT_OP_BUILD_EVENT_MAPS,
  VELHTML_CONTENT_OP_SET_DOCUMENT,
  VELHTML_CONTENT_OP_DOM_EVENT,   // S_FALSE leaves the event unhandled, any other answer handles it
  VELHTML_CONTENT_OP_SET_SCRIPT_VALUES,
  VELHTML_CONTENT_OP_FIND_RESOURCE,  // S_OK: look in the content's resource module (below); anything else: not found
  VELHTML_CONTENT_OP_TIMER,
  VELHTML_CONTENT_OP_SET_SITE,
  VELHTML_CONTENT_OP_ADJUST_STYLES,  // S_OK writes the content's styles (VelHtmlTestSetContentStyles)
  VELHTML_CONTENT_OP_POSITION,       // S_OK moves the frame to the content's position
  VELHTML_CONTENT_OP_SET_CONTAINER,
  VELHTML_CONTENT_OP_SET_WINDOW,
  VELHTML_CONTENT_OP_SEND_TO_BACK,
  VELHTML_CONTENT_OP_BRING_TO_FRONT,
  VELHTML_CONTENT_OP_SET_REQUEST,
  VELHTML_CONTENT_OP_COUNT
};

// What one live content object holds and received.
struct VelHtmlContentInfo {
  _VELGUID id;         // the object id it was created under
  uint32_t instance;   // counts from 1 over the process
  uint32_t references;
  BOOL hasDocument;
  BOOL hasSite;
  BOOL hasScriptValues;
  BOOL hasContainer;
  BOOL hasHost;        // a component host from the factory
  HWND window;         // from IWindowClient
  uint32_t requestKeys;  // keys of the last request, 0 without one
  uint32_t detaches;
  uint32_t toBack;
  uint32_t toFront;
  uint32_t timers;     // OnTimer calls
  UINT_PTR lastTimer;
  wchar_t url[512];
};

extern "C" {
// Defines (or redefines) the content served under `id`: GetUrl answers `url` (null: none), `flags` as above.
// The object id must then be mapped to VELHTML.DLL for the broker to create it.
BOOL VelHtmlTestDefineContent(const _VELGUID* id, const wchar_t* url, uint32_t flags);
void VelHtmlTestForgetContent(const _VELGUID* id);
// The answer of one operation of the content; a code of 0xFFFFFFFF gives back the default answer.
BOOL VelHtmlTestSetContentAnswer(const _VELGUID* id, uint32_t operation, uint32_t code);
// The styles that AdjustWindowStyles writes, and the place that PositionWindow gives the frame.
BOOL VelHtmlTestSetContentStyles(const _VELGUID* id, DWORD style, DWORD exStyle);
BOOL VelHtmlTestSetContentPosition(const _VELGUID* id, int x, int y);
// The content handles the page's call of `function`: it answers `answer`, marks the call handled and sets its
// result to the JSON value `result` (null: leaves it empty). FALSE for a result that is not JSON.
BOOL VelHtmlTestSetContentScript(const _VELGUID* id, const char* function, HRESULT answer, const wchar_t* result);
// The content's message hook takes `message`, answering `result`.
BOOL VelHtmlTestSetContentMessage(const _VELGUID* id, UINT message, LRESULT result);
// The resource module the content's FindResource looks in (null: none); the content keeps it loaded.
BOOL VelHtmlTestSetContentResources(const _VELGUID* id, const wchar_t* modulePath);

// A content of that definition, created in-process (as the factory would, without a host).
VELRESULT VelHtmlTestCreateContent(const _VELGUID* id, const _VELGUID* iid, void** out);

// Live content objects, in the order they were created.
DWORD VelHtmlTestContentCount(void);
BOOL VelHtmlTestContentAt(DWORD index, VelHtmlContentInfo* info);
}
