// What the icon shows for a protection state, as tables: the group by display mode, Silent Mode, the product state
// and the status with the attention flags; the unread-message groups and tips; the icon size by DPI and screen; the
// icon's GUID by product type.
#include <TrayIconState.h>
#include <TrayIcons.h>

#include <TestFiles.h>
#include <atl/atlbase.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using ostra::test::BinFolder;
using ostra::test::UniqueModule;

enum Display { Normal, Fex, Fex2 };
enum Case { SilentOff, SilentOn, Unavailable };

TrayIconInputs Inputs(Display display, Case c, uint32_t health) {
  TrayIconInputs in;
  in.fexMode = display != Normal;
  in.fexSecondSet = display == Fex2;
  in.silentMode = c == SilentOn;
  in.productStateAvailable = c != Unavailable;
  in.health = health;
  return in;
}

TEST(TrayIconState, TheGroupFollowsDisplayModeSilentModeProductStateAndStatus) {
  struct Row {
    Display display;
    Case c;
    uint32_t byStatus0, byStatus2, byStatus3, byOther, byAttention;
  } rows[] = {
      {Normal, SilentOff, 104, 105, 102, 106, 103},   {Normal, SilentOn, 108, 109, 102, 110, 107},
      {Normal, Unavailable, 104, 104, 104, 104, 104}, {Fex, SilentOff, 185, 188, 186, 189, 187},
      {Fex2, SilentOff, 170, 173, 171, 174, 172},     {Fex, SilentOn, 190, 192, 186, 193, 191},
      {Fex2, SilentOn, 180, 182, 171, 183, 181},      {Fex, Unavailable, 186, 186, 186, 186, 186},
      {Fex2, Unavailable, 171, 171, 171, 171, 171},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "display " << row.display << ", case " << row.c);
    EXPECT_EQ(SelectTrayIconId(Inputs(row.display, row.c, 0)), row.byStatus0);
    EXPECT_EQ(SelectTrayIconId(Inputs(row.display, row.c, 2)), row.byStatus2);
    EXPECT_EQ(SelectTrayIconId(Inputs(row.display, row.c, 3)), row.byStatus3);
    for (uint32_t other : {1u, 4u, 5u, 0xFFFFFFFFu}) EXPECT_EQ(SelectTrayIconId(Inputs(row.display, row.c, other)), row.byOther);
    for (uint32_t health : {0u, 1u, 2u, 3u, 4u}) {
      TrayIconInputs in = Inputs(row.display, row.c, health);
      in.attentionMain = true;
      EXPECT_EQ(SelectTrayIconId(in), row.byAttention) << "the main component's flag wins over status " << health;
    }
  }
}

TEST(TrayIconState, TheProductStatesAttentionCountsOnlyWhileTheStatusIsNotProtected) {
  TrayIconInputs in = Inputs(Normal, SilentOff, 2);
  in.attentionProduct = true;
  EXPECT_EQ(SelectTrayIconId(in), IDI_TRAY_ATTENTION);
  in.health = 0;
  EXPECT_EQ(SelectTrayIconId(in), IDI_TRAY_PROTECTED);
  in.health = 3;
  EXPECT_EQ(SelectTrayIconId(in), IDI_TRAY_ATTENTION);
}

TEST(TrayIconState, UnreadMessagesPickTheirGroupByCountModeAndSilentMode) {
  struct Row {
    uint32_t count, mode;
    bool silent;
    uint32_t id;
  } rows[] = {
      {1, 1, false, 201},  {9, 1, false, 209},  {10, 1, false, 210}, {12, 1, false, 210}, {3, 1, true, 223},
      {12, 2, false, 310}, {1, 2, true, 321},   {10, 2, true, 330},  {5, 7, false, 205},  {0xFFFFFFFF, 2, false, 310},
  };
  for (const Row& row : rows) {
    uint32_t id = 0;
    EXPECT_EQ(ComputeInboxIconId(row.count, row.mode, row.silent, &id), S_OK);
    EXPECT_EQ(id, row.id) << row.count << " messages, mode " << row.mode << ", silent " << row.silent;
  }
  uint32_t id = 0;
  EXPECT_EQ(ComputeInboxIconId(0, 1, false, &id), E_INVALIDARG);
  EXPECT_EQ(ComputeInboxIconId(1, 1, false, nullptr), E_POINTER);
}

TEST(TrayIconState, ALocalizedCountTextIsFilledOnlyWhereItAsksForOneCount) {
  struct Row {
    const wchar_t* format;
    const wchar_t* text;
  } rows[] = {
      {L"%d unread messages", L"12 unread messages"}, {L"Messages: %u", L"Messages: 12"},
      {L"100%% read, %d left", L"100% read, 12 left"}, {L"no count at all", L"no count at all"},
      {L"%s unread", L"%s unread"},                     {L"%d of %d", L"%d of %d"},
      {L"%n written", L"%n written"},                   {L"trailing %", L"trailing %"},
  };
  for (const Row& row : rows) EXPECT_EQ(FormatCountText(row.format, 12), row.text) << row.format;
}

TEST(TrayIconState, TheUnreadTipComesFromTheResourceModules) {
  std::wstring tip = L"kept";
  EXPECT_EQ(FormatUnreadTip(1, tip), HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND)) << "no module holds it";
  EXPECT_EQ(tip, L"kept");
  UniqueModule loc(LoadLibraryExW((BinFolder() + L"\\fixtures\\OstraTray.LOC").c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE));
  ASSERT_NE(loc, nullptr);
  ASSERT_TRUE(ATL::_AtlBaseModule.AddResourceInstance(loc.get()));
  EXPECT_EQ(FormatUnreadTip(1, tip), S_OK);
  EXPECT_EQ(tip, L"1 unread message");
  EXPECT_EQ(FormatUnreadTip(3, tip), S_OK);
  EXPECT_EQ(tip, L"3 unread messages");
  EXPECT_EQ(FormatUnreadTip(12, tip), S_OK);
  EXPECT_EQ(tip, L"12 unread messages");
  ATL::_AtlBaseModule.RemoveResourceInstance(loc.get());
}

TEST(TrayIconState, TheIconSizeFollowsTheDpiCappedByTheScreen) {
  struct Row {
    UINT dpiX, dpiY;
    int width, height;
    int size;
  } rows[] = {
      {96, 96, 1920, 1080, 16},   {120, 120, 1920, 1080, 20}, {144, 144, 1920, 1080, 24},
      {192, 192, 1920, 1080, 32}, {168, 168, 1920, 1080, 16}, {240, 240, 1920, 1080, 32},
      {192, 192, 1024, 768, 20},  {96, 96, 640, 480, 16},     {96, 120, 1920, 1080, 16},
      {144, 96, 1920, 1080, 24},  {480, 480, 3840, 2160, 64}, {480, 480, 1024, 768, 20},
  };
  for (const Row& row : rows)
    EXPECT_EQ(TrayIconPixels(row.dpiX, row.dpiY, row.width, row.height), row.size)
        << row.dpiX << "x" << row.dpiY << " dpi on " << row.width << "x" << row.height;
}

TEST(TrayIconState, TheIconGuidFollowsTheProductType) {
  const GUID a = {0x3B3005DC, 0x604E, 0x4986, {0x8E, 0x5B, 0x94, 0x8A, 0x8D, 0x48, 0xA8, 0x72}};
  const GUID b = {0x91AFD4FA, 0x7CDA, 0x4E51, {0xAE, 0xB3, 0x22, 0x90, 0x5E, 0x3E, 0x13, 0x85}};
  const GUID c = {0x1D43F878, 0xD02A, 0x4FBC, {0xA9, 0x32, 0xEF, 0xF3, 0xB5, 0x41, 0x51, 0xEC}};
  const GUID d = {0xD582722B, 0xFB3B, 0x492F, {0x87, 0x88, 0xAE, 0x65, 0xF7, 0x87, 0x6D, 0xAC}};
  struct Row {
    uint32_t type;
    const GUID* guid;
  } rows[] = {{1, &a},    {6, &a},    {7, &a},    {2, &b},    {4, &b},       {3, &c},       {5, &c},
              {8, &c},    {1701, &d}, {1702, &d}, {1703, &d}, {0, nullptr},  {9, nullptr},  {1700, nullptr},
              {1704, nullptr}};
  for (const Row& row : rows) {
    const GUID* guid = TrayIconGuid(row.type);
    if (!row.guid) {
      EXPECT_EQ(guid, nullptr) << "type " << row.type;
    } else {
      ASSERT_NE(guid, nullptr) << "type " << row.type;
      EXPECT_EQ(memcmp(guid, row.guid, sizeof(GUID)), 0) << "type " << row.type;
    }
  }
}

}  // namespace
