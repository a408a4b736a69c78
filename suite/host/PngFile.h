// Pictures the host saves, written as PNG through Windows Imaging Component.
#pragma once
#include <windows.h>

namespace suite::host {

// A 24-bit picture in GDI's byte order (blue, green, red), rows top-down, `stride` bytes apart.
struct BgrPicture {
  UINT width = 0;
  UINT height = 0;
  UINT stride = 0;
  const BYTE* rows = nullptr;
};

// Writes `picture` to `path` as a PNG file, replacing what was there. The calling thread may be in either kind
// of COM apartment or in none.
HRESULT SavePng(const wchar_t* path, const BgrPicture& picture);

}  // namespace suite::host
