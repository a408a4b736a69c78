// The tray menu's three documents in the built module: UTF-16LE with the mark and their comment first, and every
// item with the keys the menu and the jump list read.
#include <TestFiles.h>
#include <json/reader.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// These are compared with the documents' text character by character, so the case of the hex
// digits counts: kSafeWeb has to keep its lower-case 4a9c.
constexpr wchar_t kMain[] = L"{FEE14933-F06C-4CEF-95DA-12B8882CB587}";
constexpr wchar_t kInboxMode[] = L"{306643AC-87C2-4C97-AA3E-748A25A062DC}";
constexpr wchar_t kSafeWeb[] = L"{A56E85B7-93E4-4a9c-868C-D3F0867B686C}";
constexpr wchar_t kUpdater[] = L"{4209E82B-926E-4F30-9672-52FCDA1FDB78}";
constexpr wchar_t kBackup[] = L"{F81FFC77-1F58-4402-B91E-3BB17F004CE2}";
constexpr wchar_t kSilent[] = L"{1DA67085-FCEA-4266-8426-B0F348894399}";
constexpr wchar_t kFirewall[] = L"{37E1A3D5-8DD5-4C35-80F1-976B4EBA2C22}";
constexpr wchar_t kVigilor[] = L"{DEC73DD1-A864-484B-8EC2-C322D6156831}";
constexpr wchar_t kFex[] = L"{FD018F24-AF76-4292-A01C-FC3F2ADA3012}";
constexpr wchar_t kFexItem[] = L"{21D0C0EC-77B1-46F0-B542-8F13A31945A0}";

// One item as the tables give it; -2 for a key the item does not have. Separators have no component.
struct Item {
  // An item carries either one label or an enable and disable pair. A label of -2 is what sends
  // the test to the pair, so a toggle must leave it unset.
  int label, enable, disable;
  const wchar_t* component;
  int ui, config, runtime, lockcheck;
  bool launch, changes, prepend, hide;
  // Null demands that the item has no "feature_enabled_key" at all, not merely an empty one.
  const wchar_t* enabledBy = nullptr;
  int feature = -2;
  int value = -2;  // the one entry of "runtimedata_values"
};
constexpr int N = -2;
// The null component is what marks a separator. The test then expects the plain string "-" in
// place of an object and skips the remaining fields.
const Item kSeparator = {N, N, N, nullptr, N, N, N, N, false, false, false, false};
Item Page(int label, const wchar_t* component, int ui, int config) {
  return {label, N, N, component, ui, config, N, N, true, false, false, false};
}
Item Enabled(Item item, const wchar_t* component, int feature) {
  item.enabledBy = component;
  item.feature = feature;
  return item;
}
// The ui key is 0 here and not absent, and launch stays false while changes is true, the reverse
// of what Page gives.
Item Toggle(int enable, int disable, const wchar_t* component, int config, int lockcheck = N) {
  return {N, enable, disable, component, 0, config, N, lockcheck, false, true, false, false};
}

// Documents 163 and 164 differ in their items only by the backup item's ui value, 3 in the first
// and 0 in the second.
std::vector<Item> Default(int backupPage) {
  return {Page(911, kMain, 0, -1), kSeparator, Enabled(Page(915, kMain, 36, 0), kInboxMode, 0),
          Page(941, kSafeWeb, 0, 0), Enabled(Page(981, kMain, 0, 0), kMain, 39),
          Enabled(Page(982, kMain, 0, 0), kMain, 40), Page(925, kUpdater, 0, 0), Page(931, kBackup, backupPage, 0),
          Page(951, kMain, 2, -1), Page(932, kMain, 13, -1), kSeparator, Toggle(961, 962, kSilent, 1, 0),
          Toggle(923, 924, kFirewall, 0), Toggle(921, 922, kVigilor, 0),
          {991, N, N, kMain, 14, -1, 16, N, true, false, true, true}};
}
std::vector<Item> Fex() {
  // The one item built with a value list: its ui key must be missing, and its runtime key 1 comes
  // with the single value 2.
  Item fexEvent = {903, N, N, kFexItem, N, 0, 1, N, false, false, false, true};
  fexEvent.value = 2;
  return {Page(901, kFex, 0, 0), kSeparator, Page(911, kMain, 0, -1), Enabled(Page(915, kMain, 36, 0), kInboxMode, 0),
          Toggle(921, 922, kVigilor, 0), Toggle(923, 924, kFirewall, 0), Page(925, kUpdater, 0, 0),
          Page(941, kSafeWeb, 0, 0), Toggle(961, 962, kSilent, 1, 0), Page(951, kMain, 2, -1),
          Page(932, kMain, 13, -1), kSeparator, fexEvent, Page(902, kFex, 0, 0)};
}

// A missing key reads as -2, which keeps it apart from a config key of -1 that the documents
// really hold.
int Int(Json::Value& item, const wchar_t* key) {
  const Json::Value* member = item.find(key, key + wcslen(key));
  return member ? member->asInt() : N;
}
// A missing key and one written as false give the same answer, so the flags' checks accept either
// spelling.
bool Bool(Json::Value& item, const wchar_t* key) {
  const Json::Value* member = item.find(key, key + wcslen(key));
  return member && member->asBool();
}

TEST(TrayMenuDocuments, EachDocumentHoldsItsItemsAsUtf16WithTheMarkAndItsComment) {
  // Mapped as a data file the module runs none of its code, yet its resources can still be found
  // and read.
  ostra::test::UniqueModule module(LoadLibraryExW((ostra::test::BinFolder() + L"\\OstraTray.dll").c_str(), nullptr,
                                                  LOAD_LIBRARY_AS_DATAFILE));
  ASSERT_NE(module, nullptr);
  struct Document {
    UINT id;
    const wchar_t* comment;
    std::vector<Item> items;
  } documents[] = {{163, L"/*saving in unicode*/", Default(3)},
                   {164, L"/*comment: saving unicode*/", Default(0)},
                   {165, L"/*comment: saving unicode*/", Fex()}};
  for (Document& d : documents) {
    SCOPED_TRACE(d.id);
    HRSRC found = FindResourceW(module.get(), MAKEINTRESOURCEW(d.id), RT_RCDATA);
    ASSERT_NE(found, nullptr);
    const DWORD bytes = SizeofResource(module.get(), found);
    // An odd size must stop the test here: 5 bytes would make a string of 2 units, and the copy
    // below would write one byte past them.
    ASSERT_EQ(bytes % 2, 0u);
    std::wstring text(bytes / 2, L'\0');
    std::memcpy(text.data(), LockResource(LoadResource(module.get(), found)), bytes);
    ASSERT_EQ(text[0], L'\xFEFF');
    EXPECT_EQ(text.compare(1, wcslen(d.comment), d.comment), 0);
    // The module's own loader ends the text at its first NUL unit, so one inside a document would
    // cut off the items after it.
    EXPECT_EQ(text.find(L'\0'), std::wstring::npos);
    Json::Value root;
    Json::Reader reader;
    // Only the mark is dropped. The leading comment goes to the reader, so a reader that refused
    // comments would fail here.
    ASSERT_TRUE(reader.parse(text.substr(1), root));
    Json::Value& items = root[L"context_menu"];
    ASSERT_EQ(root.memberNames(), std::vector<std::wstring>{L"context_menu"});
    // Must stop the test on a mismatch, since the loop uses the same index for both lists.
    ASSERT_EQ(items.size(), d.items.size());
    for (Json::ArrayIndex i = 0; i < items.size(); ++i) {
      SCOPED_TRACE(i + 1);
      const Item& e = d.items[i];
      Json::Value& item = items[i];
      if (!e.component) {
        EXPECT_EQ(item.asString(), L"-");
        continue;
      }
      Json::Value& label = item[L"label"];
      if (e.label != N) {
        EXPECT_EQ(label.asInt(), e.label);
      } else {
        EXPECT_EQ(Int(label, L"enable"), e.enable);
        EXPECT_EQ(Int(label, L"disable"), e.disable);
      }
      EXPECT_EQ(item[L"velguid"].asString(), e.component);
      EXPECT_EQ(Int(item, L"ui"), e.ui);
      EXPECT_EQ(Int(item, L"config_key"), e.config);
      EXPECT_EQ(Int(item, L"runtimedata_key"), e.runtime);
      EXPECT_EQ(Int(item, L"lockcheck_key"), e.lockcheck);
      EXPECT_EQ(Bool(item, L"launch_ui"), e.launch);
      EXPECT_EQ(Bool(item, L"changes_data"), e.changes);
      EXPECT_EQ(Bool(item, L"prepend_separator"), e.prepend);
      EXPECT_EQ(Bool(item, L"hide_when_disabled"), e.hide);
      if (e.enabledBy) {
        Json::Value& key = item[L"feature_enabled_key"];
        EXPECT_EQ(key[L"component"].asString(), e.enabledBy);
        EXPECT_EQ(Int(key, L"feature"), e.feature);
      } else {
        // 19 is the key's length, as find takes a begin and an end pointer. It returns null for a
        // missing key, so absence itself is tested.
        EXPECT_EQ(item.find(L"feature_enabled_key", L"feature_enabled_key" + 19), nullptr);
      }
      if (e.value != N) {
        Json::Value& values = item[L"runtimedata_values"];
        // Exactly one entry, checked before entry 0 is read.
        ASSERT_EQ(values.size(), 1u);
        EXPECT_EQ(values[0u].asInt(), e.value);
      } else {
        EXPECT_EQ(item.find(L"runtimedata_values", L"runtimedata_values" + 18), nullptr);
      }
    }
  }
}

}  // namespace
