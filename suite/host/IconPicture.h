// Icons told apart by their pictures: the colour image of an icon handle, and which of a module's icon groups has
// that picture at that size. The host names the module's icons by group; tests do the same with what they record.
#pragma once
#include <windows.h>

#include <cstdint>
#include <map>
#include <vector>

namespace suite::host {

// 32-bit BGRA, top row first.
using IconPixels = std::vector<uint32_t>;

// The icon's colour image with its size (square); empty when it cannot be read.
IconPixels PictureOf(HICON icon, int& size);

// The icon groups of a module (loaded as an image or as data), each loaded at a size on first need.
class CIconGroups {
 public:
  explicit CIconGroups(HMODULE module) : m_module(module) {}
  // The group whose picture at `size` is exactly this one; 0 when none is.
  int GroupOf(const IconPixels& picture, int size);

 private:
  HMODULE m_module;
  std::map<int, std::map<int, IconPixels>> m_bySize;
};

}  // namespace suite::host
