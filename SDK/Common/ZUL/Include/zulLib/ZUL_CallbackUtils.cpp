#include "ZUL_CallbackUtils.h"

#include <failure/Failure.h>
#include <trace/OstraTrace.h>

OSTRA_TRACE_FILE(0xd2b74e06, 0x8f31, 0x4a5c, 0xb0, 0x9e, 0x14, 0x6a, 0xc3, 0x7d, 0x58, 0xf2)

const UINT WM_CALLBACK_PACKAGE = RegisterWindowMessageW(L"{B681F495-2A1C-4670-86D0-C2D1444995A0}");

namespace {

void ReleaseContents(CCallbackPackage* package) {
  if (package->last) package->last->Release();
  if (package->first) package->first->Release();
  package->last = package->first = nullptr;
}

void Store(IVelUnknown** out, IVelUnknown* value) {
  if (!out) return;
  if (value) value->AddRef();
  if (*out) (*out)->Release();
  *out = value;
}

}  // namespace

HRESULT PostCallbackToWindow(HWND window, UINT message, const _VELGUID& id, IVelUnknown* x, IVelUnknown* y) {
  if (!window) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  qx::CCaughtException caught;
  try {
    auto* package = new CCallbackPackage{y, x, id};
    if (x) x->AddRef();
    if (y) y->AddRef();
    if (PostMessageW(window, message, 0, reinterpret_cast<LPARAM>(package))) return S_OK;
    HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
    ReleaseContents(package);
    delete package;
    return FAILED(hr) ? hr : E_UNEXPECTED;
  }
  OSTRA_CATCH_COMMON(caught)
  return E_OUTOFMEMORY;
}

HRESULT TakeCallbackPackage(CCallbackPackage* package, _VELGUID* id, IVelUnknown** x, IVelUnknown** y) {
  if (!package) return E_POINTER;
  if (id) *id = package->id;
  Store(x, package->first);
  Store(y, package->last);
  ReleaseContents(package);
  delete package;
  return S_OK;
}

void DrainCallbackPackages(HWND window, UINT message) {
  MSG msg;
  unsigned drained = 0;
  while (PeekMessageW(&msg, window, message, message, PM_REMOVE | PM_NOYIELD)) {
    auto* package = reinterpret_cast<CCallbackPackage*>(msg.lParam);
    if (!package) continue;
    ReleaseContents(package);
    delete package;
    ++drained;
  }
  if (drained) TRACE_INFO(L"freed %u callback packages of a window that went away", drained);
}

HRESULT WindowEventForwarder::operator()(const _VELGUID& eventId, const qx::IKeyValueCollection* first,
                                         const qx::IKeyValueCollection* second) const {
  auto* a = const_cast<qx::IKeyValueCollection*>(first);
  auto* b = const_cast<qx::IKeyValueCollection*>(second);
  if (a) a->AddRef();
  if (b) b->AddRef();
  HRESULT hr = PostCallbackToWindow(m_window, WM_CALLBACK_PACKAGE, eventId, a, b);
  if (a) a->Release();
  if (b) b->Release();
  return hr;
}
