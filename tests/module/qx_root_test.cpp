// The "QXRootX64" folder from the data a registry read wrote. Windows hands a REG_SZ value stored without its
// terminator over as it is; Wine appends one or answers ERROR_MORE_DATA, so the cases are given as data here.
#include "QxLibIsolation.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(QxRoot, AFolderThatFillsTheValueIsTooLongEvenWithoutItsTerminator) {
  const std::wstring folder259 = L"C:\\" + std::wstring(256, L'r');
  struct Case {
    const char* what;
    std::wstring data;  // what the read wrote, terminator included when it was stored
    bool taken;
    std::wstring folder;
  } cases[] = {
      {"259 characters and the terminator", folder259 + L'\0', true, folder259},
      {"259 characters stored without a terminator", folder259, true, folder259},
      {"260 characters stored without a terminator", folder259 + L"x", false, L""},
      {"a terminator inside the data", std::wstring(L"C:\\silo\0rest", 12), true, L"C:\\silo"},
      {"nothing", L"", true, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    wchar_t out[260];
    wmemset(out, L'#', 260);
    ASSERT_EQ(TakeQxRootFolder(c.data.data(), static_cast<DWORD>(c.data.size() * sizeof(wchar_t)), out), c.taken);
    if (c.taken) {
      EXPECT_EQ(std::wstring(out), c.folder) << "taken whole, never cut";
    }
  }
}

}  // namespace
