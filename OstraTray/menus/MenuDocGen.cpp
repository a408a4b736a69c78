// Build tool: turns the tray menu's UTF-8 document sources into the UTF-16LE texts the module carries as RCDATA,
// each with the byte-order mark first, and writes the resource script that names them.
//   menudocgen <output folder> <id>=<source.json> ...
// A source must be well-formed UTF-8 without a byte-order mark of its own and begin with its comment: the module
// reads the resources exactly as they are, so a fault here would only show as a missing menu at run time.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

bool Fail(const std::string& source, const std::string& why) {
  std::fprintf(stderr, "menudocgen: %s: %s\n", source.c_str(), why.c_str());
  return false;
}

// UTF-8 to UTF-16 units; overlong forms, surrogates and values beyond U+10FFFF are refused.
bool ToUtf16(const std::string& bytes, std::vector<uint16_t>& units, std::string& why) {
  for (size_t i = 0; i < bytes.size();) {
    const unsigned char lead = static_cast<unsigned char>(bytes[i]);
    size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    if (length == 0 || i + length > bytes.size()) {
      why = "not UTF-8 at byte " + std::to_string(i);
      return false;
    }
    uint32_t point = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) {
        why = "not UTF-8 at byte " + std::to_string(i + k);
        return false;
      }
      point = (point << 6) | (next & 0x3F);
    }
    static const uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kSmallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
      why = "no character at byte " + std::to_string(i);
      return false;
    }
    if (point == 0) {
      why = "a NUL at byte " + std::to_string(i) + " would end the document there";
      return false;
    }
    if (point >= 0x10000) {
      point -= 0x10000;
      units.push_back(static_cast<uint16_t>(0xD800 + (point >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + (point & 0x3FF)));
    } else {
      units.push_back(static_cast<uint16_t>(point));
    }
    i += length;
  }
  return true;
}

bool Convert(const std::string& source, const std::string& target) {
  std::ifstream in(source, std::ios::binary);
  if (!in) return Fail(source, "cannot be read");
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return Fail(source, "has a byte-order mark; the build adds its own");
  if (bytes.compare(0, 2, "/*") != 0) return Fail(source, "does not begin with its comment");
  std::vector<uint16_t> units{0xFEFF};
  std::string why;
  if (!ToUtf16(bytes, units, why)) return Fail(source, why);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  for (uint16_t unit : units) {
    const char pair[2] = {static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
    out.write(pair, 2);
  }
  out.close();
  return out ? true : Fail(target, "cannot be written");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: menudocgen <output folder> <id>=<source.json> ...\n");
    return 2;
  }
  const std::string folder = argv[1];
  std::string script = "// Written by the build's menu-document generator from OstraTray/menus.\n";
  for (int i = 2; i < argc; ++i) {
    const std::string argument = argv[i];
    const size_t eq = argument.find('=');
    if (eq == std::string::npos || eq == 0) {
      Fail(argument, "is not <id>=<source>");
      return 2;
    }
    const std::string id = argument.substr(0, eq), target = folder + "/TrayMenu" + id + ".u16";
    if (!Convert(argument.substr(eq + 1), target)) return 1;
    script += id + " RCDATA \"" + target + "\"\n";
  }
  // The script comes last, once every text it names exists.
  std::ofstream rc(folder + "/TrayMenus.rc", std::ios::trunc);
  rc << script;
  rc.close();
  return rc ? 0 : 1;
}
