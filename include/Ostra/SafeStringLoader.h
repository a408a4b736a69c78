// String resources of the module's resource modules, loaded without letting an exception out.
#pragma once
#include <cstdint>
#include <string>

// The string from the first resource instance of the application module (those added, in order, then its default
// one) that holds a non-empty string under the id. False when none has it (the id 0xFFFFFFFF included, which no
// table holds) or when loading it failed by an allocation or ATL exception (both traced).
[[nodiscard]] bool LoadStringSafe(std::wstring& out, uint32_t id);
