// What Wine's virtual desktop shows in its taskbar's notification area, read back from the screen: whether one of
// the module's icon groups is painted there (the group drawn as the taskbar draws it, over the taskbar's own
// background), or no icon at all.
#pragma once
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

namespace taskbartest {

constexpr int kIcon = 16;

struct Picture {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;  // 0x00RRGGBB, top row first
  uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// The screen's pixels in a rectangle.
inline Picture Capture(const RECT& r) {
  Picture p;
  p.width = r.right - r.left;
  p.height = r.bottom - r.top;
  if (p.width <= 0 || p.height <= 0) return {};
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO bi = {};
  bi.bmiHeader = {sizeof(BITMAPINFOHEADER), p.width, -p.height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap) {
    HGDIOBJ old = SelectObject(memory, bitmap);
    if (BitBlt(memory, 0, 0, p.width, p.height, screen, r.left, r.top, SRCCOPY)) {
      GdiFlush();
      const auto* px = static_cast<const uint32_t*>(bits);
      p.pixels.assign(px, px + static_cast<size_t>(p.width) * p.height);
      for (auto& v : p.pixels) v &= 0xFFFFFF;
    }
    SelectObject(memory, old);
    DeleteObject(bitmap);
  }
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  if (p.pixels.empty()) return {};
  return p;
}

// The notification area: the right end of the visible taskbar.
inline RECT NotificationArea() {
  RECT r = {};
  HWND taskbar = FindWindowW(L"Shell_TrayWnd", nullptr);
  if (!taskbar || !GetWindowRect(taskbar, &r)) return {};
  r.left = r.right - 120;
  return r;
}

// The taskbar's own colour: its most common pixel there.
inline uint32_t Background(const Picture& area) {
  uint32_t best = 0;
  size_t bestCount = 0;
  std::vector<std::pair<uint32_t, size_t>> counts;
  for (uint32_t v : area.pixels) {
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == v; });
    if (it == counts.end()) counts.push_back({v, 1}); else ++it->second;
  }
  for (const auto& [v, n] : counts)
    if (n > bestCount) best = v, bestCount = n;
  return best;
}

inline bool Near(uint32_t a, uint32_t b, int tolerance) {
  for (int shift : {0, 8, 16})
    if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > tolerance) return false;
  return true;
}

// The group's 16-pixel picture drawn over that colour, as the taskbar draws an icon.
inline Picture Drawn(HMODULE module, int group, uint32_t background) {
  Picture p;
  HICON icon = static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(group), IMAGE_ICON, kIcon, kIcon, 0));
  if (!icon) return p;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO bi = {};
  bi.bmiHeader = {sizeof(BITMAPINFOHEADER), kIcon, -kIcon, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap) {
    auto* px = static_cast<uint32_t*>(bits);
    std::fill(px, px + kIcon * kIcon, background);
    HGDIOBJ old = SelectObject(memory, bitmap);
    DrawIconEx(memory, 0, 0, icon, kIcon, kIcon, 0, nullptr, DI_NORMAL);
    GdiFlush();
    p.width = p.height = kIcon;
    p.pixels.assign(px, px + kIcon * kIcon);
    for (auto& v : p.pixels) v &= 0xFFFFFF;
    SelectObject(memory, old);
    DeleteObject(bitmap);
  }
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  DestroyIcon(icon);
  return p;
}

// Whether the group's picture is painted anywhere in the notification area.
inline bool Shows(HMODULE module, int group) {
  Picture area = Capture(NotificationArea());
  if (area.pixels.empty()) return false;
  Picture icon = Drawn(module, group, Background(area));
  if (icon.pixels.empty()) return false;
  for (int y = 0; y + kIcon <= area.height; ++y)
    for (int x = 0; x + kIcon <= area.width; ++x) {
      int misses = 0;
      for (int j = 0; j < kIcon && misses <= 8; ++j)
        for (int i = 0; i < kIcon && misses <= 8; ++i) misses += !Near(area.At(x + i, y + j), icon.At(i, j), 24);
      if (misses <= 8) return true;
    }
  return false;
}

// Whether the notification area holds nothing but the taskbar's colour.
inline bool ShowsNoIcon() {
  Picture area = Capture(NotificationArea());
  if (area.pixels.empty()) return false;
  const uint32_t background = Background(area);
  for (uint32_t v : area.pixels)
    if (!Near(v, background, 24)) return false;
  return true;
}

}  // namespace taskbartest
