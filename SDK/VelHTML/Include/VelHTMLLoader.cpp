/*
 * Finds the HTML framework's DLL in the install folder and creates its objects from it. The three
 * typed loaders differ only in the class and interface ids they pass to one shared routine, which
 * gets the path from GetVelHTMLPath. LoadVelHTMLOnce adds a holder that keeps the framework object
 * for later calls.
 */
#include "VelHTMLLoader.h"

#include <ModuleLoader.h>
#include <failure/Failure.h>
#include <qxLib/qxPath.h>
#include <trace/OstraTrace.h>

#include <string>
#include <utility>

OSTRA_TRACE_FILE(0x19d44111, 0x7a78, 0x4627, 0x99, 0x6e, 0x87, 0x84, 0xf6, 0xd1, 0x27, 0xed)

namespace {

constexpr DWORD kPathChars = 260;

// *out must be null or a valid reference on entry, because it is released. It is null again before
// the path is sought, so a missing path leaves it null.
VELRESULT LoadFrameworkObject(IComponentHost* instance, const _VELGUID& objectId, const _VELGUID& iid, void** out) {
  if (!out) return VELRESULT_INVALIDARG;
  // What the caller held goes first, whatever follows.
  CVelPtr<IVelUnknown>::Adopt(static_cast<IVelUnknown*>(std::exchange(*out, nullptr))).Reset();
  try {
    wchar_t path[kPathChars] = {};
    DWORD size = kPathChars;
    if (!GetVelHTMLPath(path, &size)) {
      TRACE_ERROR(L"no path of the HTML framework (0x%08X)", VELRESULT_NOTFOUND);
      return VELRESULT_NOTFOUND;
    }
    return CreateObjectFromDll(path, objectId, iid, instance, out);
  }
  CATCH_RETURN_COMMON(VELRESULT_OUTOFMEMORY)
}

}  // namespace

bool GetVelHTMLPath(wchar_t* buffer, DWORD* size) {
  if (!buffer || !size) return false;
  qx::CCaughtException caught;
  try {
    std::wstring folder;
    if (!qx::ExpandPathMacros(L"%INSTALLDIR64%", folder)) {
      TRACE_ERROR(L"%%INSTALLDIR64%% cannot be expanded (%lu)", GetLastError());
      return false;
    }
    // One character longer than the size offered below, and zeroed, so a terminator remains after
    // 260 characters.
    wchar_t scratch[kPathChars + 1] = {};
    DWORD chars = kPathChars;
    if (!qx::CopyToBuffer(folder.c_str(), scratch, &chars)) {
      TRACE_ERROR(L"the install folder does not fit: %ls", folder.c_str());
      return false;
    }
    std::wstring path(scratch);
    // Adds a separator only where one is missing: "C:\App" and "C:\App\" both give
    // "C:\App\VELHTML.DLL".
    if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
    path += L"VELHTML.DLL";
    return qx::CopyToBuffer(path.c_str(), buffer, size);
  }
  OSTRA_CATCH_COMMON(caught)
  return false;
}

VELRESULT LoadVelHTML(IComponentHost* instance, IHtmlFramework** out) {
  return LoadFrameworkObject(instance, CLSID_VelHtmlFramework, IID_IHtmlFramework, reinterpret_cast<void**>(out));
}

VELRESULT LoadVelHTMLApplication(IComponentHost* instance, IHtmlApplication** out) {
  return LoadFrameworkObject(instance, CLSID_VelHtmlApplication, IID_IHtmlApplication, reinterpret_cast<void**>(out));
}

VELRESULT LoadVelHTMLView(IComponentHost* instance, IHtmlView** out) {
  return LoadFrameworkObject(instance, CLSID_VelHtmlView, IID_IHtmlView, reinterpret_cast<void**>(out));
}

VELRESULT LoadVelHTMLOnce(IComponentHost* instance, CVelPtr<IHtmlFramework>& root) {
  // A held object is reused without looking at the instance passed this time.
  if (root) return VELRESULT_OK;
  // Has to start as null, since the loader releases whatever it finds there.
  IHtmlFramework* loaded = nullptr;
  VELRESULT code = LoadVelHTML(instance, &loaded);
  // Adopt takes over the reference the loader handed out; the constructor would add a second. If
  // nothing was loaded, root stays empty and a later call tries again.
  root = CVelPtr<IHtmlFramework>::Adopt(loaded);
  // Success without an object becomes a failure, so VELRESULT_OK guarantees a filled root.
  if (VelSucceeded(code) && !root) code = VELRESULT_FAIL;
  return code;
}
