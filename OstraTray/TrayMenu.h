// The items the tray's context menu and the taskbar's jump list are built from: the targets the item builder
// appends to, and the readers of a menu document's item objects.
#pragma once
#include <windows.h>

#include <json/value.h>

#include <cstdint>
#include <string>

// The item builder's target. Flags: bit 0 grayed, bit 1 separator (id 0, no text).
struct IMenuItemSink {
  enum : uint32_t { kGrayed = 1, kSeparator = 2 };
  // The caller sets `empty` before a build; a build that runs to its end leaves it true only when it appended no
  // item (separators do not count).
  bool empty = true;

  [[nodiscard]] virtual HRESULT Append(uint32_t flags, uint32_t id, const wchar_t* text) = 0;

 protected:
  ~IMenuItemSink() = default;
};

// Appends to a popup menu.
class CMenuItemSink final : public IMenuItemSink {
 public:
  explicit CMenuItemSink(HMENU popup) : m_popup(popup) {}
  [[nodiscard]] HRESULT Append(uint32_t flags, uint32_t id, const wchar_t* text) override;

 private:
  HMENU m_popup;
};

struct IObjectCollection;

// Adds one task per enabled item, starting the suite's stub with the item's command, and one separator per
// separator to a jump list's collection; grayed items add nothing. Its shell links come from `factory`.
class CJumpListItemSink final : public IMenuItemSink {
 public:
  using ShellObjectFactory = HRESULT (*)(const CLSID& clsid, const IID& iid, void** out);
  CJumpListItemSink(IObjectCollection* collection, ShellObjectFactory factory, int iconIndex)
      : m_collection(collection), m_factory(factory), m_iconIndex(iconIndex) {}
  [[nodiscard]] HRESULT Append(uint32_t flags, uint32_t id, const wchar_t* text) override;

 private:
  IObjectCollection* m_collection;  // the caller's
  ShellObjectFactory m_factory;
  int m_iconIndex;
};

// Runtime bool 23 of the main component, through a wrapper of its own: no renewal item, and the jump list's other
// icon.
[[nodiscard]] HRESULT IsMainRuntimeBool23(bool& value);

// The readers of an item's keys; a member of another type than the reader's throws Json::LogicError.
// False when the key is absent or null.
[[nodiscard]] bool ReadMenuBool(const Json::Value& item, const wchar_t* key);
// -1 when the key is absent or null.
[[nodiscard]] int32_t ReadMenuInt(const Json::Value& item, const wchar_t* key);
// Empty unless the member is a string.
[[nodiscard]] std::wstring ReadMenuString(const Json::Value& item, const wchar_t* key);
// A copy of "runtimedata_values", or a null value when it is absent or null.
[[nodiscard]] Json::Value ReadRuntimeDataValues(const Json::Value& item);

// Where a menu opens for this cursor: a point off every monitor is moved sideways into the nearest work area.
[[nodiscard]] POINT ClampToNearestWorkArea(POINT point);

// The ids the menu's items may carry: their texts' string ids, which come back as the commands.
inline constexpr int32_t kFirstMenuCommand = 900;
inline constexpr int32_t kLastMenuCommand = 999;
