// The test-window helper: a class of a test's own lives exactly as long as a window of it, so that a later test
// can register the name again with a procedure of its own.
#include <gtest/gtest.h>

#include <TestWindow.h>

namespace {

using ostra::test::TestWindow;

constexpr wchar_t kClass[] = L"OstraTest.SupportWindow";

bool ClassRegistered() {
  WNDCLASSW info;
  return GetClassInfoW(GetModuleHandleW(nullptr), kClass, &info) != FALSE;
}

LRESULT CALLBACK Answers42(HWND h, UINT m, WPARAM w, LPARAM l) {
  return m == WM_APP ? 42 : DefWindowProcW(h, m, w, l);
}

TEST(TestWindowTest, TheClassGoesWithTheLastWindowOfItAndComesBackWithAnotherProcedure) {
  {
    TestWindow first({.className = kClass});
    TestWindow second({.className = kClass});
    ASSERT_TRUE(first && second);
    HWND gone = first.Get();
    first.Destroy();
    EXPECT_FALSE(IsWindow(gone));
    EXPECT_TRUE(ClassRegistered()) << "a window of the class is left";
  }
  EXPECT_FALSE(ClassRegistered()) << "unregistered with its last window";

  TestWindow again({.className = kClass, .procedure = Answers42});
  ASSERT_TRUE(again);
  EXPECT_EQ(SendMessageW(again.Get(), WM_APP, 0, 0), 42) << "the new procedure answers";
}

}  // namespace
