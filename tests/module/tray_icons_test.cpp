// The notification icon's groups in OstraTray.dll, read as a data file: which groups exist, their language and sizes,
// that each loads at exactly the size asked for, and that the pictures tell the states apart at 16 px.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include <TestFiles.h>
#include <TrayIcons.h>

namespace {

using ostra::test::UniqueModule;

constexpr WORD kEnglishUs = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
const std::vector<int> kTraySizes = {16, 20, 24, 32, 48};

struct Group {
  uint32_t id;
  std::vector<int> sizes;
};

// Every group with the image sizes it must hold: the tray's five everywhere, plus the larger views' sizes where the
// module also serves those.
std::vector<Group> ExpectedGroups() {
  std::vector<Group> groups;
  for (auto [first, last] : {std::pair{102u, 110u}, {170u, 174u}, {180u, 194u}, {201u, 210u}, {221u, 230u},
                             {301u, 310u}, {321u, 330u}})
    for (uint32_t id = first; id <= last; ++id) groups.push_back({id, kTraySizes});
  for (Group& g : groups) {
    if (g.id == 181) g.sizes = {16, 20, 24, 32, 40, 48, 64, 72, 96, 128, 180, 256};
    if (g.id == 209 || g.id == 229 || g.id == 309 || g.id == 329) g.sizes = {16, 20, 24, 32, 40, 48};
  }
  return groups;
}

#pragma pack(push, 2)
struct GroupEntry {
  BYTE width, height, colors, reserved;
  WORD planes, bitCount;
  DWORD bytes;
  WORD iconId;
};
struct GroupHeader {
  WORD reserved, type, count;
};
#pragma pack(pop)

// 32-bit BGRA, top row first.
using Pixels = std::vector<std::array<BYTE, 4>>;

struct IconFree {
  void operator()(HICON icon) const { DestroyIcon(icon); }
};
using UniqueIcon = std::unique_ptr<std::remove_pointer_t<HICON>, IconFree>;
struct BitmapFree {
  void operator()(HBITMAP bitmap) const { DeleteObject(bitmap); }
};
using UniqueBitmap = std::unique_ptr<std::remove_pointer_t<HBITMAP>, BitmapFree>;

// The two bitmaps GetIconInfo hands over, owned.
struct IconBitmaps {
  explicit IconBitmaps(HICON icon) {
    ICONINFO info{};
    if (!GetIconInfo(icon, &info)) return;
    color.reset(info.hbmColor);
    mask.reset(info.hbmMask);
  }
  UniqueBitmap color, mask;
};

class TrayIcons : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_data.reset(LoadLibraryExW((ostra::test::BinFolder() + L"\\OstraTray.dll").c_str(), nullptr,
                                LOAD_LIBRARY_AS_DATAFILE));
    s_module = s_data.get();
  }
  static void TearDownTestSuite() {
    s_pictures.clear();
    s_module = nullptr;
    s_data.reset();
  }
  void SetUp() override { ASSERT_NE(s_module, nullptr) << "OstraTray.dll as a data file"; }

  // The icon at n x n as LoadImageW gives it (no LR_SHARED, which ignores the size); null when it cannot load.
  static UniqueIcon Load(uint32_t id, int n) {
    return UniqueIcon(static_cast<HICON>(LoadImageW(s_module, MAKEINTRESOURCEW(id), IMAGE_ICON, n, n, 0)));
  }

  // The colour image of the group's icon at 16 px, alpha included; empty when any step fails.
  static const Pixels& Picture16(uint32_t id) {
    auto found = s_pictures.find(id);
    if (found != s_pictures.end()) return found->second;
    Pixels px;
    if (UniqueIcon icon = Load(id, 16)) {
      IconBitmaps bitmaps(icon.get());
      BITMAPINFO bi{};
      bi.bmiHeader = {sizeof(BITMAPINFOHEADER), 16, -16, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
      px.resize(256);
      HDC screen = GetDC(nullptr);
      if (!bitmaps.color || GetDIBits(screen, bitmaps.color.get(), 0, 16, px.data(), &bi, DIB_RGB_COLORS) != 16)
        px.clear();
      ReleaseDC(nullptr, screen);
    }
    return s_pictures.emplace(id, std::move(px)).first->second;
  }

  static inline UniqueModule s_data;
  static inline HMODULE s_module = nullptr;
  static inline std::map<uint32_t, Pixels> s_pictures;
};

TEST_F(TrayIcons, TheModuleHoldsExactlyTheExpectedGroups) {
  std::vector<uint32_t> found;
  EnumResourceNamesW(
      s_module, RT_GROUP_ICON,
      [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param) -> BOOL {
        auto* ids = reinterpret_cast<std::vector<uint32_t>*>(param);
        ids->push_back(IS_INTRESOURCE(name) ? static_cast<uint32_t>(reinterpret_cast<ULONG_PTR>(name)) : 0u);
        return TRUE;
      },
      reinterpret_cast<LONG_PTR>(&found));
  std::sort(found.begin(), found.end());
  std::vector<uint32_t> expected;
  for (const Group& g : ExpectedGroups()) expected.push_back(g.id);
  EXPECT_EQ(expected.size(), 69u);
  EXPECT_EQ(found, expected);
}

TEST_F(TrayIcons, EachGroupIsEnglishUsAndHoldsItsSizesAt32Bits) {
  for (const Group& g : ExpectedGroups()) {
    SCOPED_TRACE("group " + std::to_string(g.id));
    std::vector<WORD> languages;
    EnumResourceLanguagesW(
        s_module, RT_GROUP_ICON, MAKEINTRESOURCEW(g.id),
        [](HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR param) -> BOOL {
          reinterpret_cast<std::vector<WORD>*>(param)->push_back(language);
          return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&languages));
    EXPECT_EQ(languages, std::vector<WORD>{kEnglishUs});
    // The module looks its groups up language-neutrally.
    EXPECT_NE(FindResourceExW(s_module, RT_GROUP_ICON, MAKEINTRESOURCEW(g.id), LANG_NEUTRAL), nullptr);

    HRSRC group = FindResourceExW(s_module, RT_GROUP_ICON, MAKEINTRESOURCEW(g.id), kEnglishUs);
    ASSERT_NE(group, nullptr);
    const auto* bytes = static_cast<const BYTE*>(LockResource(LoadResource(s_module, group)));
    ASSERT_NE(bytes, nullptr);
    const auto* dir = reinterpret_cast<const GroupHeader*>(bytes);
    const auto* entries = reinterpret_cast<const GroupEntry*>(bytes + sizeof(GroupHeader));
    ASSERT_EQ(SizeofResource(s_module, group), sizeof(GroupHeader) + sizeof(GroupEntry) * dir->count);
    std::vector<int> sizes;
    for (WORD i = 0; i < dir->count; ++i) {
      const GroupEntry& e = entries[i];
      const int n = e.width == 0 ? 256 : e.width;
      sizes.push_back(n);
      EXPECT_EQ(e.height, e.width);
      EXPECT_EQ(e.bitCount, 32);
      HRSRC image = FindResourceExW(s_module, RT_ICON, MAKEINTRESOURCEW(e.iconId), kEnglishUs);
      ASSERT_NE(image, nullptr) << "image " << e.iconId;
      const auto* header = static_cast<const BITMAPINFOHEADER*>(LockResource(LoadResource(s_module, image)));
      ASSERT_NE(header, nullptr);
      EXPECT_EQ(header->biBitCount, 32);
      EXPECT_EQ(header->biWidth, n);
      EXPECT_EQ(header->biHeight, 2 * n);
    }
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, g.sizes);
  }
}

TEST_F(TrayIcons, EachGroupLoadsAtExactlyTheSizeAskedFor) {
  for (const Group& g : ExpectedGroups())
    for (int n : g.sizes) {
      SCOPED_TRACE("group " + std::to_string(g.id) + " at " + std::to_string(n));
      UniqueIcon icon = Load(g.id, n);
      ASSERT_NE(icon, nullptr) << GetLastError();
      IconBitmaps bitmaps(icon.get());
      ASSERT_NE(bitmaps.color, nullptr);
      BITMAP bm{};
      GetObjectW(bitmaps.color.get(), sizeof(bm), &bm);
      EXPECT_EQ(bm.bmWidth, n);
      EXPECT_EQ(bm.bmHeight, n);
    }
}

TEST_F(TrayIcons, EveryPictureAt16PixelsIsItsOwnWithSmoothEdges) {
  const std::vector<Group> groups = ExpectedGroups();
  for (size_t i = 0; i < groups.size(); ++i) {
    SCOPED_TRACE("group " + std::to_string(groups[i].id));
    const Pixels& a = Picture16(groups[i].id);
    ASSERT_EQ(a.size(), 256u);
    const auto alpha = [&](auto pred) { return std::count_if(a.begin(), a.end(), [&](auto& p) { return pred(p[3]); }); };
    EXPECT_GT(alpha([](BYTE v) { return v == 0; }), 20) << "transparent around the picture";
    EXPECT_GT(alpha([](BYTE v) { return v == 255; }), 100) << "an opaque picture";
    EXPECT_GT(alpha([](BYTE v) { return v > 0 && v < 255; }), 8) << "anti-aliased edges";
    for (size_t j = 0; j < i; ++j) EXPECT_FALSE(a == Picture16(groups[j].id)) << "same picture as group " << groups[j].id;
  }
}

enum class Family { Grey, Green, Amber, Red, Blue };

void PrintTo(Family f, std::ostream* os) {
  static const char* const kNames[] = {"grey", "green", "amber", "red", "blue"};
  *os << kNames[static_cast<int>(f)];
}

// The family of a status picture by the mean colour of its opaque pixels.
Family FamilyOf(const Pixels& px) {
  long r = 0, g = 0, b = 0, n = 0;
  for (const auto& p : px) {
    if (p[3] != 255) continue;
    r += p[2];
    g += p[1];
    b += p[0];
    ++n;
  }
  if (n == 0) return Family::Grey;
  r /= n;
  g /= n;
  b /= n;
  if (std::max({r, g, b}) - std::min({r, g, b}) < 30) return Family::Grey;
  if (b > r + 60) return Family::Blue;
  if (g > r + 50 && g > b + 50) return Family::Green;
  if (r > g + 70 && r > b + 70) return Family::Red;
  if (r > b + 100 && g > b + 70) return Family::Amber;
  return Family::Grey;
}

TEST_F(TrayIcons, StatusPicturesWearTheirStatusColour) {
  struct Case {
    uint32_t id;
    Family family;
  };
  // Not known yet grey, protected green, warning amber, at risk red, attention blue; in every set and Silent Mode.
  const Case cases[] = {
      {IDI_TRAY_UNKNOWN, Family::Grey},          {IDI_TRAY_PROTECTED, Family::Green},
      {IDI_TRAY_WARNING, Family::Amber},         {IDI_TRAY_AT_RISK, Family::Red},
      {IDI_TRAY_ATTENTION, Family::Blue},        {IDI_TRAY_SILENT_PROTECTED, Family::Green},
      {IDI_TRAY_SILENT_WARNING, Family::Amber},  {IDI_TRAY_SILENT_AT_RISK, Family::Red},
      {IDI_TRAY_SILENT_ATTENTION, Family::Blue}, {IDI_TRAY_FEX_UNKNOWN, Family::Grey},
      {IDI_TRAY_FEX_PROTECTED, Family::Green},   {IDI_TRAY_FEX_WARNING, Family::Amber},
      {IDI_TRAY_FEX_AT_RISK, Family::Red},       {IDI_TRAY_FEX_ATTENTION, Family::Blue},
      {IDI_TRAY_FEX_SILENT_UNKNOWN, Family::Grey}, {IDI_TRAY_FEX_SILENT_PROTECTED, Family::Green},
      {IDI_TRAY_FEX_SILENT_WARNING, Family::Amber}, {IDI_TRAY_FEX_SILENT_AT_RISK, Family::Red},
      {IDI_TRAY_FEX_SILENT_ATTENTION, Family::Blue}, {IDI_TRAY_FEX2_UNKNOWN, Family::Grey},
      {IDI_TRAY_FEX2_PROTECTED, Family::Green},  {IDI_TRAY_FEX2_WARNING, Family::Amber},
      {IDI_TRAY_FEX2_AT_RISK, Family::Red},      {IDI_TRAY_FEX2_ATTENTION, Family::Blue},
      {IDI_TRAY_FEX2_SILENT_UNKNOWN, Family::Grey}, {IDI_TRAY_FEX2_SILENT_PROTECTED, Family::Green},
      {IDI_TRAY_FEX2_SILENT_WARNING, Family::Amber}, {IDI_TRAY_FEX2_SILENT_AT_RISK, Family::Red},
      {IDI_TRAY_FEX2_SILENT_ATTENTION, Family::Blue},
  };
  for (const Case& c : cases) {
    const Pixels& px = Picture16(c.id);
    ASSERT_EQ(px.size(), 256u) << "group " << c.id;
    EXPECT_EQ(FamilyOf(px), c.family) << "group " << c.id;
  }
}

// Pixels of a quadrant (x, y from 8 when the flag is set) that match a colour test.
template <class Test>
int CountIn(const Pixels& px, bool right, bool bottom, Test test) {
  int n = 0;
  for (int y = bottom ? 8 : 0; y < (bottom ? 16 : 8); ++y)
    for (int x = right ? 8 : 0; x < (right ? 16 : 8); ++x) {
      const auto& p = px[y * 16 + x];
      if (p[3] == 255 && test(p[2], p[1], p[0])) ++n;
    }
  return n;
}

TEST_F(TrayIcons, SilentModeShowsTheMoonAndUnreadMessagesTheCount) {
  const auto moon = [](int r, int g, int b) { return r < 60 && g < 75 && b > 85 && b < 125; };
  const auto badge = [](int r, int g, int b) { return r > 190 && g < 80 && b < 80; };
  for (const Group& g : ExpectedGroups()) {
    SCOPED_TRACE("group " + std::to_string(g.id));
    const Pixels& px = Picture16(g.id);
    ASSERT_EQ(px.size(), 256u);
    const auto in = [&](uint32_t first, uint32_t last) { return g.id >= first && g.id <= last; };
    const bool unread = in(201, 230) || in(301, 330);
    const bool silent = in(107, 110) || in(180, 184) || in(190, 194) || in(221, 230) || in(321, 330);
    if (silent) {
      EXPECT_GE(CountIn(px, true, true, moon), 6) << "the moon, bottom right";
    } else {
      EXPECT_EQ(CountIn(px, true, true, moon), 0);
    }
    if (unread) {
      EXPECT_GE(CountIn(px, true, false, badge), 25) << "the count badge, top right";
    } else {
      EXPECT_LT(CountIn(px, true, false, badge), 25);
    }
  }
}

}  // namespace
