// Ids of the notification icon's groups in the module's resources (RT_GROUP_ICON, language 1033), one per row of
// TrayIconTable.h, which the build's generator draws from.
#pragma once
#include <cstdint>

#define OSTRA_TRAY_ICON(name, id, shape, status, count, silent, sizes) inline constexpr uint32_t name = id;
#include "TrayIconTable.h"
#undef OSTRA_TRAY_ICON

// The unread-message groups are reached by arithmetic: base + min(count, max), then the second set's and Silent
// Mode's offsets.
inline constexpr uint32_t IDI_TRAY_UNREAD_BASE = 200;
inline constexpr uint32_t IDI_TRAY_UNREAD_MAX_COUNT = 10;
inline constexpr uint32_t IDI_TRAY_UNREAD_SECOND_SET_OFFSET = 100;
inline constexpr uint32_t IDI_TRAY_UNREAD_SILENT_OFFSET = 20;

static_assert(IDI_TRAY_UNREAD_BASE + 1 == IDI_TRAY_UNREAD_1 &&
              IDI_TRAY_UNREAD_BASE + IDI_TRAY_UNREAD_MAX_COUNT == IDI_TRAY_UNREAD_MANY &&
              IDI_TRAY_UNREAD_1 + IDI_TRAY_UNREAD_SILENT_OFFSET == IDI_TRAY_UNREAD_SILENT_1 &&
              IDI_TRAY_UNREAD_1 + IDI_TRAY_UNREAD_SECOND_SET_OFFSET == IDI_TRAY_UNREAD2_1 &&
              IDI_TRAY_UNREAD2_MANY + IDI_TRAY_UNREAD_SILENT_OFFSET == IDI_TRAY_UNREAD2_SILENT_MANY);
