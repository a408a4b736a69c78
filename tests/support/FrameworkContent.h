// Contents of the HTML framework stand-in, which the object broker creates from VELHTML.DLL, and the wait for their
// pages. The includer links the stand-in (VelHTML) and the suite library.
#pragma once
#include <VelHTML/VelHtmlContent.h>
#include <qxLib/qxLib.h>

#include <gtest/gtest.h>

#include <TestFiles.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ostra::test {

inline std::wstring FrameworkPath() { return BinFolder() + L"\\VELHTML.DLL"; }

// Pages of the suite's shared page module.
inline constexpr wchar_t kFramePage[] = L"res://%MUIDIR%/cssbase.loc/Sample.ui";
inline constexpr wchar_t kPlainPage[] = L"res://%MUIDIR%/cssbase.loc/SamplePage.ui";
inline constexpr wchar_t kSearchPage[] = L"res://%MUIDIR%/cssbase.loc/Search.ui";
inline constexpr wchar_t kSplashPage[] = L"res://%MUIDIR%/cssbase.loc/Splash.ui";

// A content of the framework stand-in under an id of its own, which the broker creates from VELHTML.DLL, for the
// life of this object.
class FrameworkContent {
 public:
  explicit FrameworkContent(const wchar_t* url = kPlainPage, uint32_t flags = VELHTML_CONTENT_CLIENTS) {
    static LONG next = 0;
    id = {0x05715C0D, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
    id.Data2 = static_cast<unsigned short>(InterlockedIncrement(&next));
    id.Data3 = static_cast<unsigned short>(GetCurrentProcessId());
    EXPECT_TRUE(VelHtmlTestDefineContent(&id, url, flags));
    EXPECT_TRUE(qxTestBrokerSetMapping(&id, FrameworkPath().c_str()));
  }
  FrameworkContent(const FrameworkContent&) = delete;
  FrameworkContent& operator=(const FrameworkContent&) = delete;
  ~FrameworkContent() {
    qxTestBrokerSetMapping(&id, nullptr);
    VelHtmlTestForgetContent(&id);
  }

  void Answer(uint32_t operation, uint32_t code) const {
    EXPECT_TRUE(VelHtmlTestSetContentAnswer(&id, operation, code));
  }
  // The live contents of this definition, oldest first.
  std::vector<VelHtmlContentInfo> Live() const {
    std::vector<VelHtmlContentInfo> found;
    for (DWORD i = 0, n = VelHtmlTestContentCount(); i < n; ++i) {
      VelHtmlContentInfo info;
      if (VelHtmlTestContentAt(i, &info) && IsSameVelGuid(info.id, id)) found.push_back(info);
    }
    return found;
  }
  VelHtmlContentInfo Last() const {
    std::vector<VelHtmlContentInfo> live = Live();
    return live.empty() ? VelHtmlContentInfo{} : live.back();
  }

  _VELGUID id;
};

// The first live page whose address contains `url` (null: any page) once it is complete; 0 when none is in time.
inline uint32_t CompletePage(const wchar_t* url = nullptr, DWORD ms = 5000) {
  return VelHtmlTestWaitForPage(url, VELHTML_PAGE_COMPLETE, ms);
}

}  // namespace ostra::test
