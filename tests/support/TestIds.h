// Ids for tests: one that nothing of the suite or the module knows, and ids as the files tests write spell them.
#pragma once
#include <windows.h>

#include <cstdio>
#include <string>

namespace ostra::test {

constexpr GUID kUnknownId = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", as configuration files name an object or a component.
inline std::string GuidText(const GUID& id) {
  char text[40];
  snprintf(text, sizeof text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
           static_cast<unsigned long>(id.Data1), id.Data2, id.Data3, id.Data4[0], id.Data4[1], id.Data4[2],
           id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
  return text;
}

}  // namespace ostra::test
