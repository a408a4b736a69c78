// The module's store of product information: edition, version, layout and build names, folders, the branding
// and resource-string modules of the suite's user interface and their language, and texts loaded from them.
//
// Gathered once per process, on first demand, under `Lock`. Readers on any thread call EnsureInitialized()
// immediately before they read a field and then read it without a lock. Every field is published once, when a
// gathering completes, and before `Initialized` is set; a gathering that fails part-way changes no field, so a
// reader sees either the empty field or its final value.
#pragma once
#include <qxLib/qxPath.h>
#include <qxLib/qxSync.h>

#include <atomic>
#include <cstdint>
#include <string>

// A text published once and read by any thread without a lock: the empty text until then, the whole text after.
class CPublishedText {
 public:
  CPublishedText() = default;
  CPublishedText(const CPublishedText&) = delete;
  CPublishedText& operator=(const CPublishedText&) = delete;
  ~CPublishedText() { delete m_text.exchange(nullptr); }

  const std::wstring& Get() const {
    const std::wstring* text = m_text.load(std::memory_order_acquire);
    return text ? *text : m_empty;
  }
  operator const std::wstring&() const { return Get(); }
  const wchar_t* c_str() const { return Get().c_str(); }
  bool empty() const { return Get().empty(); }
  size_t size() const { return Get().size(); }

  // Out of memory leaves the text empty. Replacing a published text frees the old one, so only the first
  // publication may meet readers.
  void Publish(std::wstring&& text) noexcept;
  void Clear() noexcept;

 private:
  const std::wstring m_empty;
  std::atomic<const std::wstring*> m_text{nullptr};
};

class CVVersion {
 public:
  // Gathers on first call; afterwards one unlocked read. A gathering that cannot expand the branding, install or
  // resource folder leaves the information ungathered, and the next call tries again from the start.
  static void EnsureInitialized();
  // The short code of the current `ProductType`.
  static const wchar_t* GetProductTypeCode();
  static const wchar_t* GetProductTypeCode(uint32_t productType);

  // Steps of the gathering; each fills the gathering in progress, which only EnsureInitialized publishes.
  [[nodiscard]] static bool ReadProductType();  // true when a product type was read
  [[nodiscard]] static bool ReadLayoutInfo();   // true when "BuildName" was read
  static void LoadBrandingString60100();
  static void LoadProductStrings();
  static void ReadProductVersion();

  // Whether the system started in safe mode; the system's answer (SM_CLEANBOOT) unless a test substitutes one.
  using SafeModeCheck = bool (*)();
  static void SetSafeModeCheck(SafeModeCheck check);
  // For tests: back to ungathered, every field empty and both modules freed. No reader may be running.
  static void ResetForTests();

  static qx::CLockObject Lock;
  static std::atomic<bool> Initialized;
  static std::atomic<uint32_t> ProductType;  // 0 while none could be read
  static CPublishedText LayoutType;
  static CPublishedText BuildName;
  static CPublishedText InstallDir;
  static CPublishedText UserDataDir;
  static CPublishedText BrandingModulePath;
  static qx::CLoadedModule BrandingModule;  // cvBrand.loc as data: strings 5000, 5028, 5200, 60100, icon 5020
  static CPublishedText IsoLanguageName;
  static qx::CLoadedModule ResourceModule;  // cvRes.loc as data: strings 621, 622, 623
  static std::atomic<uint16_t> UiLanguage;  // the language cvRes.loc was found in; 0 while not found
  static CPublishedText BrandingString5000;
  static CPublishedText ProductName;
  static CPublishedText BrandingString5028;
  static CPublishedText BrandingString60100;
  static CPublishedText ProductId;  // the product-type code followed by 2015
  static CPublishedText ResourceString621;
  static CPublishedText ResourceString622;
  static CPublishedText ResourceString623;
  static CPublishedText ProductVersion;
  static CPublishedText VersionField5;  // the fifth "."-separated field of ProductVersion, if any

 private:
  static bool Gather();
  static void Publish();
  static bool IsSafeMode();
};
