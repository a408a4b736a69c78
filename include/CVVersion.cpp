/*
 * Gathers product type, layout, folder, string and version data into one private record, then
 * moves that record into static fields that readers use without a lock. EnsureInitialized drives
 * it: under Lock, Gather fills the record, Publish hands it over, and only then is Initialized
 * set. Settings come from the settings service, or in safe mode from file-backed stores. Order
 * inside Gather matters: the folders locate the two resource modules, and the product type and
 * modules feed the strings and the product id. Failing to expand a folder abandons the run, while
 * later failures leave only their own values empty.
 */
#include "CVVersion.h"

#include <ModuleLoader.h>
#include <failure/Failure.h>
#include <qxLib/qxFailure.h>
#include <qxSet/qxSettings.h>
#include <shlobj.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_VelPtr.h>

#include <cwchar>
#include <new>
#include <utility>

OSTRA_TRACE_FILE(0x9d4e27b8, 0x61a3, 0x4c0f, 0xb5, 0x2d, 0x8e, 0x13, 0x7c, 0x46, 0xa9, 0xf0)

namespace {

// The key paths here are the same for both sources: each is looked up in the settings service or
// in the file declared next to it.
constexpr wchar_t kProductTypeKey[] = L"Corvenna\\Layout\\ProductType";
constexpr wchar_t kProductTypeFile[] = L"%APPDATA%\\Product\\ProdType.dat";
constexpr wchar_t kLayoutKey[] = L"Ostra\\Support\\ProductInformation";
constexpr wchar_t kLayoutFile[] = L"%APPDATA%\\Ostra\\Support.dat";
constexpr wchar_t kUserDataGuid[] = L"{0C55C096-0F1D-4F28-AAA2-85EF591126E7}";
// Counted in characters, since it goes to GetString as the size of a wchar_t buffer.
constexpr DWORD kLayoutChars = 260;

// What a gathering has found so far; touched only under CVVersion::Lock and published whole when it completes.
struct Gathering {
  // Zero stands for a type that neither source supplied; GetProductTypeCode maps it to its
  // default, so the product id then reads VEL2015.
  uint32_t productType = 0;
  std::wstring layoutType, buildName, installDir, userDataDir, brandingModulePath, isoLanguageName;
  uint16_t uiLanguage = 0;
  std::wstring brandingString5000, productName, brandingString5028, brandingString60100, productId;
  std::wstring resourceString621, resourceString622, resourceString623, productVersion, versionField5;
};

// At namespace scope: a function-local static's guard would cost an image that is unloaded again a thread handle
// and an event of the calling thread.
Gathering g_gathering;

Gathering& Gathered() { return g_gathering; }

// Null means that IsSafeMode asks the system.
std::atomic<CVVersion::SafeModeCheck> g_safeModeCheck{nullptr};

using ostra::failure::AsHResult;

// The service's settings manager from "qxSet.dll" in the common-client folder. Its failures are the only ones of
// the gathering that are filed as error reports.
HRESULT CreateServiceManager(CVelPtr<ISettingsManager>& manager) {
  constexpr wchar_t kFileName[] = L"qxSet.dll";
  constexpr size_t kPathChars = MAX_PATH + 1;
  wchar_t path[kPathChars] = {};
  // The folder call takes its size in bytes, whereas every length below counts characters.
  DWORD bytes = sizeof path;
  HRESULT hr = S_OK;
  size_t length = 0;
  bool addSeparator = false;
  if (qx::GetRuntimeFolder(path, &bytes)) {
    // The bounded count stops at 261 when the buffer holds no terminator, and the length check
    // below then refuses the path instead of reading past the array.
    length = wcsnlen(path, kPathChars);
    addSeparator = length && path[length - 1] != L'\\';
  }
  // Zero covers both a failed folder call and an empty answer.
  if (!length) {
    // Leaves room for the terminator: the file name has 9 characters and the buffer 261. A folder
    // of 250 without a trailing backslash gives 250 + 1 + 9 = 260 and fits; one of 251 gives 261
    // and is refused.
    hr = AsHResult(VELRESULT_NOTFOUND);
  } else if (length + (addSeparator ? 1 : 0) + wcslen(kFileName) >= kPathChars) {
    hr = AsHResult(VELRESULT_UNTRUSTED);
  } else {
    if (addSeparator) path[length++] = L'\\';
    wmemcpy(path + length, kFileName, wcslen(kFileName) + 1);
    hr = AsHResult(CreateObjectFromDll(path, CLSID_SettingsManager, IID_ISettingsManager, GetQxLibInstance(),
                                       manager.ReceiveVoid()));
    // Success without an object becomes a failure, so callers may use the manager after testing
    // the HRESULT alone.
    if (SUCCEEDED(hr) && !manager) hr = AsHResult(VELRESULT_FAIL);
  }
  if (FAILED(hr)) {
    LOG_IF_FAILED_MSG(hr, L"no settings manager");
    manager.Reset();
    OSTRA_REPORT_ERROR(nullptr, 0, hr);
  }
  return hr;
}

// The file-backed store bound to the file that `fileToken` expands to, and its key. The loader must outlive
// the objects.
bool OpenFileStoreKey(CTrustedModuleLoader& loader, const wchar_t* fileToken, const wchar_t* keyPath,
                      CVelPtr<ISettingsManager>& store, CVelPtr<ISettingsKey>& key) {
  // The object is created only if the library loaded, and r keeps the first failure for the trace.
  VELRESULT r = LoadQxSetLibrary(loader);
  if (VelSucceeded(r)) r = loader.CreateObject(CLSID_SettingsFileStore, IID_ISettingsManager, store.ReceiveVoid());
  if (VelFailed(r) || !store) {
    TRACE_ERROR(L"no file-backed settings store (0x%08X)", r);
    return false;
  }
  std::wstring file;
  if (!qx::ExpandPathMacros(fileToken, file)) {
    TRACE_ERROR(L"cannot expand %ls (%lu)", fileToken, GetLastError());
    return false;
  }
  r = store->OpenFile(file.c_str(), QX_SET_OPEN_EXISTING, 0);
  if (VelFailed(r)) {
    TRACE_ERROR(L"cannot open the settings file %ls (0x%08X)", file.c_str(), r);
    return false;
  }
  r = store->GetKey(keyPath, key.Receive());
  if (VelFailed(r) || !key) {
    TRACE_ERROR(L"no key %ls in %ls (0x%08X)", keyPath, file.c_str(), r);
    return false;
  }
  return true;
}

// Writes the type only after a successful read, so a failed try at the service leaves the record
// untouched for the file-backed store. The source text serves the trace alone.
bool ReadProductTypeValue(ISettingsKey* key, const wchar_t* source) {
  uint32_t value = 0;
  VELRESULT r = key->GetDword(L"Product", &value);
  if (VelFailed(r)) {
    TRACE_ERROR(L"no product type in the %ls (0x%08X)", source, r);
    return false;
  }
  Gathered().productType = value;
  return true;
}

// Both values through one size variable, set to the buffer's size before each read: a read answers the length
// it wrote, which is no size for the next one.
bool ReadLayoutValues(ISettingsKey* key) {
  wchar_t buffer[kLayoutChars];
  uint32_t chars = kLayoutChars;
  VELRESULT r = key->GetString(L"LayoutType", buffer, &chars);
  if (VelSucceeded(r)) {
    // The length is measured within the buffer rather than taken from chars, so a value that fills
    // it without a terminator is not read beyond its end.
    Gathered().layoutType.assign(buffer, wcsnlen(buffer, kLayoutChars));
  } else {
    TRACE_ERROR(L"no LayoutType (0x%08X)", r);
  }
  chars = kLayoutChars;
  r = key->GetString(L"BuildName", buffer, &chars);
  // BuildName alone decides the result; a missing LayoutType is traced and its field stays empty.
  if (VelFailed(r)) {
    TRACE_ERROR(L"no BuildName (0x%08X)", r);
    return false;
  }
  Gathered().buildName.assign(buffer, wcsnlen(buffer, kLayoutChars));
  return true;
}

// A string resource of a loaded module; a module that did not load has none.
bool LoadModuleString(const qx::CLoadedModule& module, UINT id, std::wstring& out) {
  HMODULE handle = module.Get();
  if (!handle) return false;
  const wchar_t* text = nullptr;
  // With a buffer size of 0, LoadStringW stores a pointer to the resource text itself and returns
  // its length. That text need not be null-terminated, so it is copied by count, and the copy no
  // longer depends on the module staying loaded.
  int chars = LoadStringW(handle, id, reinterpret_cast<LPWSTR>(&text), 0);
  if (chars <= 0 || !text) {
    TRACE_WARNING(L"no string %u in the resource module", id);
    return false;
  }
  out.assign(text, static_cast<size_t>(chars));
  return true;
}

// A step after the folders are known: its failures are traced and the gathering goes on, so that a run that got
// this far always completes.
template <class Step>
void RunStep(Step step) {
  qx::CCaughtException caught;
  try {
    step();
  }
  OSTRA_CATCH_COMMON(caught)
}

}  // namespace

void CPublishedText::Publish(std::wstring&& text) noexcept {
  // If the allocation fails, null is swapped in, which Get reads as the empty text. The release
  // half of the exchange makes the finished string visible to the acquire load in Get.
  const std::wstring* published = new (std::nothrow) std::wstring(std::move(text));
  delete m_text.exchange(published, std::memory_order_acq_rel);
}

void CPublishedText::Clear() noexcept { delete m_text.exchange(nullptr, std::memory_order_acq_rel); }

// EnsureInitialized holds this lock while the steps of the gathering take it again on the same
// thread, so it must stay re-entrant.
qx::CLockObject CVVersion::Lock;
std::atomic<bool> CVVersion::Initialized{false};
std::atomic<uint32_t> CVVersion::ProductType{0};
CPublishedText CVVersion::LayoutType;
CPublishedText CVVersion::BuildName;
CPublishedText CVVersion::InstallDir;
CPublishedText CVVersion::UserDataDir;
CPublishedText CVVersion::BrandingModulePath;
qx::CLoadedModule CVVersion::BrandingModule;
CPublishedText CVVersion::IsoLanguageName;
qx::CLoadedModule CVVersion::ResourceModule;
std::atomic<uint16_t> CVVersion::UiLanguage{0};
CPublishedText CVVersion::BrandingString5000;
CPublishedText CVVersion::ProductName;
CPublishedText CVVersion::BrandingString5028;
CPublishedText CVVersion::BrandingString60100;
CPublishedText CVVersion::ProductId;
CPublishedText CVVersion::ResourceString621;
CPublishedText CVVersion::ResourceString622;
CPublishedText CVVersion::ResourceString623;
CPublishedText CVVersion::ProductVersion;
CPublishedText CVVersion::VersionField5;

void CVVersion::SetSafeModeCheck(SafeModeCheck check) { g_safeModeCheck = check; }

bool CVVersion::IsSafeMode() {
  // The pointer is loaded once, so the one tested is the one called even if another thread
  // replaces it.
  if (SafeModeCheck check = g_safeModeCheck.load()) return check();
  // SM_CLEANBOOT is 0 for a normal start, 1 for safe mode and 2 for safe mode with networking;
  // both non-zero values count.
  return GetSystemMetrics(SM_CLEANBOOT) != 0;
}

// Reads the published type, which is 0 until a gathering has been published, and the answer is
// then VEL.
const wchar_t* CVVersion::GetProductTypeCode() { return GetProductTypeCode(ProductType.load()); }

const wchar_t* CVVersion::GetProductTypeCode(uint32_t productType) {
  // Types 1 and 7 share a code, as do 3 and 8; 0 and unlisted numbers take the default. The
  // results are string literals, so callers may keep the pointers.
  switch (productType) {
    case 1:
    case 7:
      return L"LUMA";
    case 2:
      return L"LUMI";
    case 3:
    case 8:
      return L"LUMOX";
    case 4:
      return L"LUMET";
    case 5:
      return L"LUMQ";
    case 6:
      return L"LUMAR";
    default:
      return L"VEL";
  }
}

void CVVersion::EnsureInitialized() {
  // Pairs with the release that sets the flag: a thread that sees true here also sees every field
  // stored before it.
  if (Initialized.load(std::memory_order_acquire)) return;
  qx::CScopedLock lock(Lock, INFINITE, 0);
  if (!lock.IsLocked()) {
    TRACE_ERROR(L"the product information lock cannot be taken");
    return;
  }
  // Another thread may have finished while this one waited for the lock. Without this second test
  // the fields would be published again, freeing texts that readers may already hold by reference.
  if (Initialized.load(std::memory_order_acquire)) return;
  if (!Gather()) return;
  Publish();
  // Must follow Publish, since a reader that sees the flag goes on to the fields without taking
  // the lock.
  Initialized.exchange(true, std::memory_order_acq_rel);
}

bool CVVersion::Gather() {
  Gathering& g = Gathered();
  std::wstring brandingDir, muiDir;
  qx::CCaughtException caught;
  try {
    // Clears what an abandoned run left behind, such as an install folder stored before the
    // resource folder failed to expand.
    g = Gathering();
    // A value that cannot be read stays empty; the gathering goes on without it.
    static_cast<void>(ReadProductType());
    static_cast<void>(ReadLayoutInfo());
    // These three expansions and a caught exception are what make Gather fail. They come before
    // the modules are loaded because BrandingModule and ResourceModule are live static members,
    // not part of the record that a retry clears.
    if (!qx::ExpandPathMacros(L"%BRANDINGDIR%", brandingDir)) {
      TRACE_ERROR(L"cannot expand %%BRANDINGDIR%% (%lu)", GetLastError());
      return false;
    }
    if (!qx::ExpandPathMacros(L"%INSTALLDIR%", g.installDir)) {
      TRACE_ERROR(L"cannot expand %%INSTALLDIR%% (%lu)", GetLastError());
      return false;
    }
    if (!qx::ExpandPathMacros(L"%MUIDIR%", muiDir)) {
      TRACE_ERROR(L"cannot expand %%MUIDIR%% (%lu)", GetLastError());
      return false;
    }
  }
  OSTRA_CATCH_COMMON(caught)
  if (caught.IsSet()) return false;

  RunStep([&g] {
    HANDLE rawToken = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &rawToken)) {
      TRACE_ERROR(L"cannot open the process token (%lu)", GetLastError());
      return;
    }
    // Owns the handle from here on, so the early return below closes it too.
    qx::COwnedHandle token(rawToken);
    wchar_t folder[MAX_PATH] = {};
    // The process token ties the folder to the user the process runs as, whichever thread happens
    // to gather.
    if (FAILED(LOG_IF_FAILED_MSG(SHGetFolderPathW(GetDesktopWindow(), CSIDL_APPDATA, token.Get(), SHGFP_TYPE_CURRENT,
                                                  folder),
                                 L"no application-data folder")))
      return;
    if (!qx::FormatText(g.userDataDir, L"%ls\\Veltorin\\%ls\\Kovara", folder, kUserDataGuid)) {
      TRACE_ERROR(L"cannot form the user data folder");
      // Keeps a partly formed path from being published.
      g.userDataDir.clear();
    }
  });

  // Declared outside the steps because the first sets it and the second turns it into the ISO
  // name. It belongs to cvBrand.loc and may differ from uiLanguage, which comes from cvRes.loc.
  LANGID brandingLanguage = 0;
  RunStep([&] {
    if (!qx::FindLocalizedFile(brandingDir.c_str(), L"cvBrand.loc", g.brandingModulePath, &brandingLanguage)) {
      TRACE_ERROR(L"cvBrand.loc not found under %ls", brandingDir.c_str());
      return;
    }
    // The path stays in the record even if loading fails; the strings taken from this module are
    // then empty.
    if (!BrandingModule.Load(g.brandingModulePath.c_str(), qx::CLoadedModule::kLoadAsData))
      TRACE_ERROR(L"cannot load %ls (%lu)", g.brandingModulePath.c_str(), GetLastError());
  });
  RunStep([&] {
    wchar_t name[32] = {};
    // For example, language 0x0409 yields "en".
    if (GetLocaleInfoW(MAKELCID(brandingLanguage, SORT_DEFAULT), LOCALE_SISO639LANGNAME, name, 32) == 0) {
      TRACE_ERROR(L"no ISO name of language 0x%04X (%lu)", brandingLanguage, GetLastError());
      return;
    }
    qx::AssignText(g.isoLanguageName, name);
  });
  RunStep([&] {
    std::wstring resourcePath;
    LANGID language = 0;
    if (!qx::FindLocalizedFile(muiDir.c_str(), L"cvRes.loc", resourcePath, &language)) {
      TRACE_ERROR(L"cvRes.loc not found under %ls", muiDir.c_str());
      return;
    }
    // Recorded before the load, so the language is published even when the module cannot be
    // loaded.
    g.uiLanguage = language;
    if (!ResourceModule.Load(resourcePath.c_str(), qx::CLoadedModule::kLoadAsData))
      TRACE_ERROR(L"cannot load %ls (%lu)", resourcePath.c_str(), GetLastError());
  });
  // The string steps come after both loads, as they read from the modules and skip one that has no
  // handle.
  RunStep(&LoadBrandingString60100);
  RunStep(&LoadProductStrings);
  RunStep(&ReadProductVersion);
  return true;
}

// Every field but the two modules, which only a completing gathering loads.
void CVVersion::Publish() {
  Gathering& g = Gathered();
  ProductType.store(g.productType, std::memory_order_release);
  UiLanguage.store(g.uiLanguage, std::memory_order_release);
  // A text lost here to lack of memory stays empty: Publish reports nothing, Initialized is still
  // set, and later calls do not gather again.
  LayoutType.Publish(std::move(g.layoutType));
  BuildName.Publish(std::move(g.buildName));
  InstallDir.Publish(std::move(g.installDir));
  UserDataDir.Publish(std::move(g.userDataDir));
  BrandingModulePath.Publish(std::move(g.brandingModulePath));
  IsoLanguageName.Publish(std::move(g.isoLanguageName));
  BrandingString5000.Publish(std::move(g.brandingString5000));
  ProductName.Publish(std::move(g.productName));
  BrandingString5028.Publish(std::move(g.brandingString5028));
  BrandingString60100.Publish(std::move(g.brandingString60100));
  ProductId.Publish(std::move(g.productId));
  ResourceString621.Publish(std::move(g.resourceString621));
  ResourceString622.Publish(std::move(g.resourceString622));
  ResourceString623.Publish(std::move(g.resourceString623));
  ProductVersion.Publish(std::move(g.productVersion));
  VersionField5.Publish(std::move(g.versionField5));
  // Moved-from strings have unspecified contents, so the record is replaced by an empty one.
  g = Gathering();
}

bool CVVersion::ReadProductType() {
  qx::CScopedLock lock(Lock, INFINITE, 0);
  qx::CCaughtException caught;
  try {
    // Outside safe mode the service is asked first, and a missing manager, key or value falls
    // through to the file below. In safe mode the service is skipped altogether.
    if (!IsSafeMode()) {
      CVelPtr<ISettingsManager> manager;
      if (SUCCEEDED(CreateServiceManager(manager))) {
        CVelPtr<ISettingsKey> key;
        VELRESULT r = manager->GetKey(kProductTypeKey, key.Receive());
        if (VelFailed(r) || !key) {
          TRACE_ERROR(L"no key %ls in the settings service (0x%08X)", kProductTypeKey, r);
        } else if (ReadProductTypeValue(key.Get(), L"settings service")) {
          return true;
        }
      }
    }
    // Declaration order matters: locals are destroyed in reverse, so the key and the store are
    // released before the loader they depend on.
    CTrustedModuleLoader loader;
    CVelPtr<ISettingsManager> store;
    CVelPtr<ISettingsKey> key;
    return OpenFileStoreKey(loader, kProductTypeFile, kProductTypeKey, store, key) &&
           ReadProductTypeValue(key.Get(), L"file-backed store");
  }
  OSTRA_CATCH_COMMON(caught)
  return false;
}

bool CVVersion::ReadLayoutInfo() {
  qx::CScopedLock lock(Lock, INFINITE, 0);
  qx::CCaughtException caught;
  try {
    // Unlike the product type, the layout has one source per mode: the file in safe mode, the
    // service otherwise, with no fallback between them.
    if (IsSafeMode()) {
      CTrustedModuleLoader loader;
      CVelPtr<ISettingsManager> store;
      CVelPtr<ISettingsKey> key;
      return OpenFileStoreKey(loader, kLayoutFile, kLayoutKey, store, key) && ReadLayoutValues(key.Get());
    }
    CVelPtr<ISettingsManager> manager;
    if (FAILED(CreateServiceManager(manager))) return false;
    CVelPtr<ISettingsKey> key;
    VELRESULT r = manager->GetKey(kLayoutKey, key.Receive());
    if (VelFailed(r) || !key) {
      TRACE_ERROR(L"no key %ls in the settings service (0x%08X)", kLayoutKey, r);
      return false;
    }
    return ReadLayoutValues(key.Get());
  }
  OSTRA_CATCH_COMMON(caught)
  return false;
}

void CVVersion::LoadBrandingString60100() {
  qx::CScopedLock lock(Lock, INFINITE, 0);
  LoadModuleString(BrandingModule, 60100, Gathered().brandingString60100);
}

void CVVersion::LoadProductStrings() {
  qx::CScopedLock lock(Lock, INFINITE, 0);
  Gathering& g = Gathered();
  LoadModuleString(BrandingModule, 5000, g.brandingString5000);
  LoadModuleString(BrandingModule, 5200, g.productName);
  // Takes the type from the record, because the published ProductType is not stored until Publish
  // runs. Type 3, for instance, gives LUMOX2015.
  if (!qx::FormatText(g.productId, L"%ls%lu", GetProductTypeCode(g.productType), 2015ul))
    TRACE_ERROR(L"cannot form the product id");
  LoadModuleString(BrandingModule, 5028, g.brandingString5028);
  // Missing strings borrow from one another: 621 from 623, 622 from 621, and 623 from whatever 622
  // ended up with, so the last step must stay last. A module holding only 621 gives all three
  // fields that text.
  if (!LoadModuleString(ResourceModule, 621, g.resourceString621))
    LoadModuleString(ResourceModule, 623, g.resourceString621);
  if (!LoadModuleString(ResourceModule, 622, g.resourceString622))
    LoadModuleString(ResourceModule, 621, g.resourceString622);
  if (!LoadModuleString(ResourceModule, 623, g.resourceString623)) g.resourceString623 = g.resourceString622;
}

void CVVersion::ReadProductVersion() {
  qx::CScopedLock lock(Lock, INFINITE, 0);
  Gathering& g = Gathered();
  qx::CCaughtException caught;
  try {
    std::wstring root;
    if (!qx::GetRegistryRoot(root)) {
      TRACE_ERROR(L"no product key");
    } else {
      qx::CRegistryKey key;
      LSTATUS s = key.Open(root.c_str(), KEY_READ | qx::GetRegistryViewFlags());
      // The value is read only if the key opened, and s carries whichever error came first to the
      // single trace below.
      if (s == ERROR_SUCCESS) s = key.QueryString(L"PRODUCTVERSION", g.productVersion);
      if (s != ERROR_SUCCESS) TRACE_ERROR(L"no PRODUCTVERSION under %ls (%ld)", root.c_str(), static_cast<long>(s));
    }
    if (g.productVersion.empty()) return;
    // wcstok_s overwrites the separators with terminators, so it works on a copy and
    // productVersion keeps its full text.
    std::wstring copy = g.productVersion;
    wchar_t* context = nullptr;
    wchar_t* field = wcstok_s(copy.data(), L".", &context);
    // The first call yields field one and four more reach field five: "22.5.1.10.7" gives "7".
    // With only four fields the pointer becomes null, the loop ends and versionField5 stays empty.
    // Adjacent dots count as one separator.
    for (int skipped = 0; field && skipped < 4; ++skipped) field = wcstok_s(nullptr, L".", &context);
    if (field) g.versionField5 = field;
  }
  OSTRA_CATCH_COMMON(caught)
}

void CVVersion::ResetForTests() {
  qx::CScopedLock lock(Lock, INFINITE, 0);
  // Clearing the flag makes the next EnsureInitialized gather afresh. A check installed through
  // SetSafeModeCheck is not undone here.
  Initialized.store(false);
  ProductType.store(0);
  UiLanguage.store(0);
  // This list has to match the texts that Publish fills; one left out would carry its old value
  // into the next test.
  for (CPublishedText* text : {&LayoutType, &BuildName, &InstallDir, &UserDataDir, &BrandingModulePath,
                               &IsoLanguageName, &BrandingString5000, &ProductName, &BrandingString5028,
                               &BrandingString60100, &ProductId, &ResourceString621, &ResourceString622,
                               &ResourceString623, &ProductVersion, &VersionField5})
    text->Clear();
  BrandingModule.Unload();
  ResourceModule.Unload();
  Gathered() = Gathering();
}
