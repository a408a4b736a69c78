// The pictures of the notification icon's groups, described by TrayIconTable.h.
#pragma once
#include "Raster.h"

#include <vector>

namespace trayicons {

enum class IconShape { Shield, Round, Tile, Envelope };
enum class IconStatus { Unknown, Protected, Warning, AtRisk, Attention, Mail };
enum class IconSizes { Standard, Medium, Full };

struct IconRow {
  const char* name;
  int id;
  IconShape shape;
  IconStatus status;
  int count;  // unread messages in the badge; 10 stands for ten or more
  bool silent;
  IconSizes sizes;
};

const std::vector<IconRow>& IconRows();
std::vector<int> SizesOf(IconSizes sizes);

// The group's picture drawn for one size.
Canvas DrawIcon(const IconRow& row, int size);

// Five-row bitmap digits for labels and badges: the cells of character c ('0'..'9', '+'), 3 wide.
bool GlyphCell(char c, int x, int y);

}  // namespace trayicons
