// The notification icon's groups: one row per RT_GROUP_ICON resource of the module (language 1033). The build's
// icon generator draws every row and TrayIcons.h names them; this table is the only place a group is described.
// Included several times on purpose: define OSTRA_TRAY_ICON(name, id, shape, status, count, silent, sizes) first.
//
//   shape   Shield (normal display), Round (FEX display), Tile (the second FEX set), Envelope (unread messages)
//   status  Unknown (status 3, not known yet), Protected (0), Warning (2), AtRisk (1, 4 and any other),
//           Attention (a component asks for the user's attention), Mail (the envelope's own colours)
//   count   unread messages shown in the corner badge: 0 none, 1..9, 10 for ten or more ("9+")
//   silent  1: Silent Mode's moon badge
//   sizes   Standard 16, 20, 24, 32, 48; Medium adds 40; Full 16 to 256 (the group that also serves large views)

// Normal display; in Silent Mode status 3 keeps IDI_TRAY_UNKNOWN.
OSTRA_TRAY_ICON(IDI_TRAY_UNKNOWN,           102, Shield, Unknown,   0, 0, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_ATTENTION,         103, Shield, Attention, 0, 0, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_PROTECTED,         104, Shield, Protected, 0, 0, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_WARNING,           105, Shield, Warning,   0, 0, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_AT_RISK,           106, Shield, AtRisk,    0, 0, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_SILENT_ATTENTION,  107, Shield, Attention, 0, 1, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_SILENT_PROTECTED,  108, Shield, Protected, 0, 1, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_SILENT_WARNING,    109, Shield, Warning,   0, 1, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_SILENT_AT_RISK,    110, Shield, AtRisk,    0, 1, Standard)

// FEX display, second set (chosen by the OS version test).
OSTRA_TRAY_ICON(IDI_TRAY_FEX2_PROTECTED,        170, Tile, Protected, 0, 0, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_FEX2_UNKNOWN,          171, Tile, Unknown,   0, 0, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_FEX2_ATTENTION,        172, Tile, Attention, 0, 0, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_FEX2_WARNING,          173, Tile, Warning,   0, 0, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_FEX2_AT_RISK,          174, Tile, AtRisk,    0, 0, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_FEX2_SILENT_PROTECTED, 180, Tile, Protected, 0, 1, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_FEX2_SILENT_ATTENTION, 181, Tile, Attention, 0, 1, Full)
OSTRA_TRAY_ICON(IDI_TRAY_FEX2_SILENT_WARNING,   182, Tile, Warning,   0, 1, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_FEX2_SILENT_AT_RISK,   183, Tile, AtRisk,    0, 1, Standard)
// Held in the resources but chosen by no state: Silent Mode with status 3 shows IDI_TRAY_FEX2_UNKNOWN.
OSTRA_TRAY_ICON(IDI_TRAY_FEX2_SILENT_UNKNOWN,   184, Tile, Unknown,   0, 1, Standard)

// FEX display, first set.
OSTRA_TRAY_ICON(IDI_TRAY_FEX_PROTECTED,         185, Round, Protected, 0, 0, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_FEX_UNKNOWN,           186, Round, Unknown,   0, 0, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_FEX_ATTENTION,         187, Round, Attention, 0, 0, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_FEX_WARNING,           188, Round, Warning,   0, 0, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_FEX_AT_RISK,           189, Round, AtRisk,    0, 0, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_FEX_SILENT_PROTECTED,  190, Round, Protected, 0, 1, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_FEX_SILENT_ATTENTION,  191, Round, Attention, 0, 1, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_FEX_SILENT_WARNING,    192, Round, Warning,   0, 1, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_FEX_SILENT_AT_RISK,    193, Round, AtRisk,    0, 1, Standard)
// Held but chosen by no state, as 184.
OSTRA_TRAY_ICON(IDI_TRAY_FEX_SILENT_UNKNOWN,    194, Round, Unknown,   0, 1, Standard)

// Unread messages, inbox mode other than 2: the envelope with the count.
OSTRA_TRAY_ICON(IDI_TRAY_UNREAD_1,    201, Envelope, Mail, 1,  0, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_UNREAD_2,    202, Envelope, Mail, 2,  0, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_UNREAD_3,    203, Envelope, Mail, 3,  0, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_UNREAD_4,    204, Envelope, Mail, 4,  0, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_UNREAD_5,    205, Envelope, Mail, 5,  0, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_UNREAD_6,    206, Envelope, Mail, 6,  0, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_UNREAD_7,    207, Envelope, Mail, 7,  0, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_UNREAD_8,    208, Envelope, Mail, 8,  0, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_UNREAD_9,    209, Envelope, Mail, 9,  0, Medium)
OSTRA_TRAY_ICON(IDI_TRAY_UNREAD_MANY, 210, Envelope, Mail, 10, 0, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_UNREAD_SILENT_1,    221, Envelope, Mail, 1,  1, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_UNREAD_SILENT_2,    222, Envelope, Mail, 2,  1, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_UNREAD_SILENT_3,    223, Envelope, Mail, 3,  1, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_UNREAD_SILENT_4,    224, Envelope, Mail, 4,  1, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_UNREAD_SILENT_5,    225, Envelope, Mail, 5,  1, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_UNREAD_SILENT_6,    226, Envelope, Mail, 6,  1, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_UNREAD_SILENT_7,    227, Envelope, Mail, 7,  1, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_UNREAD_SILENT_8,    228, Envelope, Mail, 8,  1, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_UNREAD_SILENT_9,    229, Envelope, Mail, 9,  1, Medium)
OSTRA_TRAY_ICON(IDI_TRAY_UNREAD_SILENT_MANY, 230, Envelope, Mail, 10, 1, Standard)

// Unread messages, inbox mode 2: the protected shield with the count.
OSTRA_TRAY_ICON(IDI_TRAY_UNREAD2_1,    301, Shield, Protected, 1,  0, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_UNREAD2_2,    302, Shield, Protected, 2,  0, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_UNREAD2_3,    303, Shield, Protected, 3,  0, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_UNREAD2_4,    304, Shield, Protected, 4,  0, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_UNREAD2_5,    305, Shield, Protected, 5,  0, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_UNREAD2_6,    306, Shield, Protected, 6,  0, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_UNREAD2_7,    307, Shield, Protected, 7,  0, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_UNREAD2_8,    308, Shield, Protected, 8,  0, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_UNREAD2_9,    309, Shield, Protected, 9,  0, Medium)
OSTRA_TRAY_ICON(IDI_TRAY_UNREAD2_MANY, 310, Shield, Protected, 10, 0, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_UNREAD2_SILENT_1,    321, Shield, Protected, 1,  1, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_UNREAD2_SILENT_2,    322, Shield, Protected, 2,  1, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_UNREAD2_SILENT_3,    323, Shield, Protected, 3,  1, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_UNREAD2_SILENT_4,    324, Shield, Protected, 4,  1, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_UNREAD2_SILENT_5,    325, Shield, Protected, 5,  1, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_UNREAD2_SILENT_6,    326, Shield, Protected, 6,  1, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_UNREAD2_SILENT_7,    327, Shield, Protected, 7,  1, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_UNREAD2_SILENT_8,    328, Shield, Protected, 8,  1, Standard)
OSTRA_TRAY_ICON(IDI_TRAY_UNREAD2_SILENT_9,    329, Shield, Protected, 9,  1, Medium)
OSTRA_TRAY_ICON(IDI_TRAY_UNREAD2_SILENT_MANY, 330, Shield, Protected, 10, 1, Standard)
