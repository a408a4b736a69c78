/*
 * Carries an id and up to two object references to a window's thread by posting the address of a
 * heap package as the lParam. The sender owns the package until the post succeeds. After
 * PostCallbackToWindow only the queued message knows it, so TakeCallbackPackage or
 * DrainCallbackPackages has to free it. CCallbackPackageSet instead keeps it in a map under its
 * own address, so that an lParam is looked up before it is used as a package.
 */
#include "ZUL_CallbackUtils.h"

#include <failure/Failure.h>
#include <trace/OstraTrace.h>

#include <memory>

OSTRA_TRACE_FILE(0xd2b74e06, 0x8f31, 0x4a5c, 0xb0, 0x9e, 0x14, 0x6a, 0xc3, 0x7d, 0x58, 0xf2)

const UINT WM_CALLBACK_PACKAGE = RegisterWindowMessageW(L"{B681F495-2A1C-4670-86D0-C2D1444995A0}");

HRESULT PostCallbackToWindow(HWND window, UINT message, const _VELGUID& id, IVelUnknown* x, IVelUnknown* y) {
  if (!window) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  try {
    auto package =
        std::make_unique<CCallbackPackage>(CCallbackPackage{CVelPtr<IVelUnknown>(y), CVelPtr<IVelUnknown>(x), id, 0});
    if (PostMessageW(window, message, 0, reinterpret_cast<LPARAM>(package.get()))) {
      // The package travels with the message now.
      (void)package.release();
      return S_OK;
    }
    HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
    // A last error of 0 would turn into S_OK, and the caller would believe the package was on its
    // way; E_UNEXPECTED prevents that.
    return FAILED(hr) ? hr : E_UNEXPECTED;
  }
  CATCH_RETURN_COMMON(E_OUTOFMEMORY)
}

HRESULT TakeCallbackPackage(CCallbackPackage* package, _VELGUID* id, IVelUnknown** x, IVelUnknown** y) {
  if (!package) return E_POINTER;
  // Owns the package from here on, so a reference for which the caller passed no pointer is
  // released on return.
  std::unique_ptr<CCallbackPackage> taken(package);
  if (id) *id = taken->id;
  if (x) taken->first.MoveTo(x);
  if (y) taken->last.MoveTo(y);
  return S_OK;
}

void DrainCallbackPackages(HWND window, UINT message) {
  MSG msg;
  unsigned drained = 0;
  while (PeekMessageW(&msg, window, message, message, PM_REMOVE | PM_NOYIELD)) {
    std::unique_ptr<CCallbackPackage> package(reinterpret_cast<CCallbackPackage*>(msg.lParam));
    if (package) ++drained;
  }
  if (drained) TRACE_INFO(L"freed %u callback packages of a window that went away", drained);
}

HRESULT CCallbackPackageSet::Post(HWND window, UINT message, const _VELGUID& id, IVelUnknown* x, IVelUnknown* y,
                                  uint32_t code) {
  if (!window) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  try {
    auto package = std::make_unique<CCallbackPackage>(
        CCallbackPackage{CVelPtr<IVelUnknown>(y), CVelPtr<IVelUnknown>(x), id, code});
    // Taken before the move below empties the local pointer; the same number serves as map key and
    // as lParam.
    const LPARAM key = reinterpret_cast<LPARAM>(package.get());
    {
      // In the set before it is posted: the window may take it the moment the post returns.
      qx::CScopedLock lock(m_lock, INFINITE, 0);
      m_inFlight.emplace(key, std::move(package));
    }
    if (PostMessageW(window, message, 0, key)) return S_OK;
    // Read before Take, whose locking could change the thread's last error.
    HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
    std::unique_ptr<CCallbackPackage> unposted = Take(key);
    return FAILED(hr) ? hr : E_UNEXPECTED;
  }
  CATCH_RETURN_COMMON(E_OUTOFMEMORY)
}

std::unique_ptr<CCallbackPackage> CCallbackPackageSet::Take(LPARAM lParam) {
  qx::CScopedLock lock(m_lock, INFINITE, 0);
  auto it = m_inFlight.find(lParam);
  if (it == m_inFlight.end()) return nullptr;
  std::unique_ptr<CCallbackPackage> package = std::move(it->second);
  // With the entry gone, a second message with the same lParam gets null instead of the package.
  m_inFlight.erase(it);
  return package;
}

size_t CCallbackPackageSet::Drain() {
  std::map<LPARAM, std::unique_ptr<CCallbackPackage>> drained;
  {
    qx::CScopedLock lock(m_lock, INFINITE, 0);
    drained.swap(m_inFlight);
  }
  // The references go outside the lock: a last Release may run anything.
  if (!drained.empty())
    TRACE_INFO(L"freed %u callback packages still in flight", static_cast<unsigned>(drained.size()));
  return drained.size();
}

size_t CCallbackPackageSet::Count() {
  qx::CScopedLock lock(m_lock, INFINITE, 0);
  return m_inFlight.size();
}

HRESULT WindowEventForwarder::operator()(const _VELGUID& eventId, const qx::IKeyValueCollection* first,
                                         const qx::IKeyValueCollection* second) const {
  // Handlers receive the collections read-only; the package holds references of its own to them.
  CVelPtr<qx::IKeyValueCollection> a(const_cast<qx::IKeyValueCollection*>(first));
  CVelPtr<qx::IKeyValueCollection> b(const_cast<qx::IKeyValueCollection*>(second));
  // The first collection travels as X and the second as Y, the order in which TakeCallbackPackage
  // hands them out. These packages are in no CCallbackPackageSet, so its Take answers null for
  // them.
  return PostCallbackToWindow(m_window, WM_CALLBACK_PACKAGE, eventId, a.Get(), b.Get());
}
