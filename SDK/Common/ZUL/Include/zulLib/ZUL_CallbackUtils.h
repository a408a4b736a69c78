// Hands a callback's data from a component's thread to a window's thread: a heap package posted as the lParam
// of a message, taken apart on the window's thread.
#pragma once
#include "ZUL_VelPtr.h"

#include <qxLib/qxCollection.h>
#include <qxLib/qxSync.h>

#include <functional>
#include <map>
#include <memory>

// "{B681F495-2A1C-4670-86D0-C2D1444995A0}", registered once when the module loads.
extern const UINT WM_CALLBACK_PACKAGE;

struct CCallbackPackage {
  CVelPtr<IVelUnknown> last;   // the reference given last to PostCallbackToWindow (Y)
  CVelPtr<IVelUnknown> first;  // the one given before it (X)
  _VELGUID id;
  uint32_t code = 0;  // what a policy event carries beside its object
};

// Posts {Y, X, id}; each reference gets one of the package's own. 0x80070006 without a window.
[[nodiscard]] HRESULT PostCallbackToWindow(HWND window, UINT message, const _VELGUID& id, IVelUnknown* x,
                                           IVelUnknown* y);
// On the window's thread: moves the id and both references out (each out reference releases what it held) and
// frees the package.
[[nodiscard]] HRESULT TakeCallbackPackage(CCallbackPackage* package, _VELGUID* id, IVelUnknown** x, IVelUnknown** y);
// Frees the packages of `message` still queued for a window that is going away, with their references. Call it
// from the window's WM_DESTROY, on its own thread.
void DrainCallbackPackages(HWND window, UINT message);

// The packages one window has in flight: any process can post a message with any lParam to a window, so the
// window takes as a package only an lParam it put in flight itself, and each one only once. Packages still in
// flight when the window goes are freed with their references.
class CCallbackPackageSet {
 public:
  CCallbackPackageSet() = default;
  CCallbackPackageSet(const CCallbackPackageSet&) = delete;
  CCallbackPackageSet& operator=(const CCallbackPackageSet&) = delete;
  ~CCallbackPackageSet() { Drain(); }

  // Posts {Y, X, id} as the lParam of `message`, each reference with one of the package's own; 0x80070006
  // without a window. A package whose post failed is not kept.
  [[nodiscard]] HRESULT Post(HWND window, UINT message, const _VELGUID& id, IVelUnknown* x, IVelUnknown* y,
                            uint32_t code = 0);
  // The package this lParam carries, taken out of the set; null for an lParam the set does not hold.
  std::unique_ptr<CCallbackPackage> Take(LPARAM lParam);
  // Frees every package in flight; answers how many there were.
  size_t Drain();
  size_t Count();

 private:
  qx::CLockObject m_lock;
  std::map<LPARAM, std::unique_ptr<CCallbackPackage>> m_inFlight;
};

// The form of a feature-event handler.
using FeatureEventHandler =
    std::function<HRESULT(const _VELGUID& eventId, const qx::IKeyValueCollection* first,
                          const qx::IKeyValueCollection* second)>;

// A handler bound to a window: every event is posted to it with WM_CALLBACK_PACKAGE.
class WindowEventForwarder {
 public:
  explicit WindowEventForwarder(HWND window) : m_window(window) {}
  [[nodiscard]] HRESULT operator()(const _VELGUID& eventId, const qx::IKeyValueCollection* first,
                     const qx::IKeyValueCollection* second) const;

 private:
  HWND m_window;
};
