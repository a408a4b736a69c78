/*
 * Reads an icon handle into an array of 32-bit pixels and finds the module's icon group that gives
 * the same array at that size. The sought icon and the module's own icons both go through
 * PictureOf, so plain vector equality is enough to compare them. GroupOf loads the groups at a
 * size when that size is first asked for and keeps their pixels in m_bySize.
 */
#include "IconPicture.h"

#include <memory>
#include <type_traits>

namespace suite::host {

namespace {

struct BitmapFree {
  void operator()(HBITMAP bitmap) const { DeleteObject(bitmap); }
};
using UniqueBitmap = std::unique_ptr<std::remove_pointer_t<HBITMAP>, BitmapFree>;
struct IconFree {
  void operator()(HICON icon) const { DestroyIcon(icon); }
};
using UniqueIcon = std::unique_ptr<std::remove_pointer_t<HICON>, IconFree>;

BOOL CALLBACK AddGroupId(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param) {
  if (IS_INTRESOURCE(name))
    reinterpret_cast<std::vector<int>*>(param)->push_back(static_cast<int>(reinterpret_cast<ULONG_PTR>(name)));
  return TRUE;
}

}  // namespace

IconPixels PictureOf(HICON icon, int& size) {
  ICONINFO info{};
  if (!icon || !GetIconInfo(icon, &info)) return {};
  // GetIconInfo makes two new bitmaps that the caller must delete, so the mask is owned too
  // although it is not read.
  UniqueBitmap color(info.hbmColor), mask(info.hbmMask);
  BITMAP bm{};
  if (!color || !GetObjectW(color.get(), sizeof bm, &bm) || bm.bmWidth <= 0 || bm.bmWidth != bm.bmHeight) return {};
  size = bm.bmWidth;
  BITMAPINFO bi{};
  bi.bmiHeader = {sizeof(BITMAPINFOHEADER), size, -size, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  IconPixels px(static_cast<size_t>(size) * size);
  HDC screen = GetDC(nullptr);
  int rows = GetDIBits(screen, color.get(), 0, size, px.data(), &bi, DIB_RGB_COLORS);
  ReleaseDC(nullptr, screen);
  return rows == size ? px : IconPixels{};
}

int CIconGroups::GroupOf(const IconPixels& picture, int size) {
  // A group that could not be read is stored with an empty picture, so an empty query would match
  // it.
  if (picture.empty()) return 0;
  auto& groups = m_bySize[size];
  if (groups.empty()) {
    std::vector<int> ids;
    EnumResourceNamesW(m_module, RT_GROUP_ICON, &AddGroupId, reinterpret_cast<LONG_PTR>(&ids));
    for (int id : ids) {
      UniqueIcon icon(static_cast<HICON>(LoadImageW(m_module, MAKEINTRESOURCEW(id), IMAGE_ICON, size, size, 0)));
      int loaded = 0;
      if (icon) groups[id] = PictureOf(icon.get(), loaded);
    }
  }
  for (const auto& [id, pixels] : groups)
    if (pixels == picture) return id;
  return 0;
}

}  // namespace suite::host
