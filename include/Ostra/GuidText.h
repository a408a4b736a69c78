// GUID text as the suite's registry values and configuration hold it.
#pragma once
#include <qxLib/qxComponent.h>

// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}": braces and dashes are optional, but a brace needs its partner
// at the end and the dashes come all four or none (38, 36, 34 or 32 characters, nothing after). Every digit is a
// hexadecimal one of either case. False, with `id` untouched, for anything else.
[[nodiscard]] bool ParseGuidText(const wchar_t* text, _VELGUID* id);
