// Build tool, run on the build host: draws the notification icon's groups into .ico files and writes the resource
// script that puts them into the module.
//   trayicons OUTDIR            OUTDIR/<id>.ico for every group, then OUTDIR/TrayIcons.rc
//   trayicons --sheet PREFIX    PREFIX-1.png ...: every group at every size, light and dark, 16 px magnified
#include "TrayIconArt.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

namespace trayicons {
namespace {

using Bytes = std::vector<uint8_t>;

// Low byte first, as the ICO and DIB fields need. Bits above the low 16 are dropped, so 0x1234
// becomes 34 12.
void Put16(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(Bytes& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}
void Put32Big(Bytes& out, uint32_t v) {
  // High byte first, for the PNG chunk fields and the zlib checksum; the icon files use Put32
  // instead.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

bool WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing before the test flushes the buffered bytes, so a failure while writing them out counts
  // too. A file that could not be opened leaves the stream failed and ends in the same message.
  out.close();
  if (!out) std::cerr << "trayicons: cannot write " << path << "\n";
  return static_cast<bool>(out);
}

// One icon image as the resource holds it: a 32-bit bottom-up DIB (height doubled) with straight alpha, then the
// 1-bit mask that painters without alpha fall back to.
Bytes IconImage(const Canvas& canvas) {
  const uint32_t n = static_cast<uint32_t>(canvas.Size());
  // One bit per pixel, rounded up to whole 32-bit words: 16 pixels take 4 bytes a row, 48 pixels
  // take 8.
  const uint32_t maskStride = ((n + 31) / 32) * 4;
  const Bytes px = canvas.Pixels();
  Bytes out;
  Put32(out, 40);
  Put32(out, n);
  Put32(out, n * 2);
  Put16(out, 1);
  Put16(out, 32);
  Put32(out, 0);
  // The size covers the colour rows and the mask together: for n = 16 that is 1024 + 64 = 1088
  // bytes.
  Put32(out, n * n * 4 + maskStride * n);
  for (int i = 0; i < 4; ++i) Put32(out, 0);
  // The test lowers y before the body runs, so the rows go from n - 1 down to 0 without the
  // unsigned counter being used after it wraps.
  for (uint32_t y = n; y-- > 0;)
    for (uint32_t x = 0; x < n; ++x) {
      const uint8_t* p = &px[(y * n + x) * 4];
      // The canvas holds red, green, blue, alpha; the DIB wants blue first, so the outer two
      // colours change places.
      out.insert(out.end(), {p[2], p[1], p[0], p[3]});
    }
  for (uint32_t y = n; y-- > 0;) {
    Bytes row(maskStride, 0);
    // A set bit means transparent, here alpha below 128. The leftmost pixel is the top bit of its
    // byte: x = 10 sets 0x20 in byte 1.
    for (uint32_t x = 0; x < n; ++x)
      if (px[(y * n + x) * 4 + 3] < 128) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

Bytes IconFile(const IconRow& row) {
  const std::vector<int> sizes = SizesOf(row.sizes);
  std::vector<Bytes> images;
  for (int n : sizes) images.push_back(IconImage(DrawIcon(row, n)));
  Bytes out;
  Put16(out, 0);
  Put16(out, 1);
  Put16(out, static_cast<uint32_t>(images.size()));
  // Image data starts after the 6-byte header and one 16-byte entry per image, so with three
  // images the first lies at 54. Each entry then moves the offset on by its image's length.
  uint32_t offset = 6 + 16 * static_cast<uint32_t>(images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    const uint8_t dim = sizes[i] >= 256 ? 0 : static_cast<uint8_t>(sizes[i]);  // 0 stands for 256
    out.insert(out.end(), {dim, dim, 0, 0});
    Put16(out, 1);
    Put16(out, 32);
    Put32(out, static_cast<uint32_t>(images[i].size()));
    Put32(out, offset);
    offset += static_cast<uint32_t>(images[i].size());
  }
  // The images must follow in the order of their entries, because the offsets above were added up
  // in that order.
  for (const Bytes& image : images) out.insert(out.end(), image.begin(), image.end());
  return out;
}

int WriteIcons(const std::string& dir) {
  std::string rc =
      "// Written by the build's tray-icon generator from TrayIconTable.h.\n"
      "LANGUAGE 0x09, 0x01  // English (United States), 1033\n";
  for (const IconRow& row : IconRows()) {
    const std::string file = dir + "/" + std::to_string(row.id) + ".ico";
    // The first icon that cannot be written ends the run with 1, before the script is written.
    if (!WriteFile(file, IconFile(row))) return 1;
    rc += std::to_string(row.id) + " ICON \"" + file + "\"  // " + row.name + "\n";
  }
  // Last: the build takes the script as the mark that every icon is in place.
  return WriteFile(dir + "/TrayIcons.rc", Bytes(rc.begin(), rc.end())) ? 0 : 1;
}

// --- contact sheets -------------------------------------------------------------------------------------------------

class Sheet {
 public:
  // Three bytes per pixel, red first, rows from the top without padding. Every byte starts at
  // 0xFF, so the page is white.
  Sheet(int w, int h) : m_w(w), m_h(h), m_px(static_cast<size_t>(w) * h * 3, 0xFF) {}

  void Rect(int x0, int y0, int w, int h, uint32_t rgb) {
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x) Set(x, y, rgb);
  }

  // The icon over whatever is under it, each pixel drawn as a zoom x zoom block.
  void Icon(const Canvas& canvas, int x0, int y0, int zoom) {
    const Bytes px = canvas.Pixels();
    const int n = canvas.Size();
    for (int y = 0; y < n * zoom; ++y)
      for (int x = 0; x < n * zoom; ++x) {
        // Dividing by zoom maps a block of target pixels back to one source pixel: at zoom 5, x
        // from 0 to 4 all read column 0.
        const uint8_t* p = &px[(static_cast<size_t>(y / zoom) * n + x / zoom) * 4];
        uint8_t* d = At(x0 + x, y0 + y);
        if (!d) continue;
        // Straight-alpha blend, with 127 added to round to nearest: 200 at alpha 128 over 100
        // gives 38427 / 255 = 150.
        for (int c = 0; c < 3; ++c) d[c] = static_cast<uint8_t>((p[c] * p[3] + d[c] * (255 - p[3]) + 127) / 255);
      }
  }

  // Characters advance by four cells, three for the glyph and one as a gap, so at k = 2 they stand
  // 8 pixels apart and 10 high.
  void Text(const std::string& text, int x0, int y0, int k, uint32_t rgb) {
    for (size_t i = 0; i < text.size(); ++i)
      for (int gy = 0; gy < 5; ++gy)
        for (int gx = 0; gx < 3; ++gx)
          if (GlyphCell(text[i], gx, gy)) Rect(x0 + (static_cast<int>(i) * 4 + gx) * k, y0 + gy * k, k, k, rgb);
  }

  // PNG with stored (uncompressed) deflate blocks: no compression library needed for a picture only people look at.
  Bytes Png() const {
    Bytes raw;
    for (int y = 0; y < m_h; ++y) {
      // Each scanline starts with its filter type; 0 means the bytes follow unfiltered.
      raw.push_back(0);
      raw.insert(raw.end(), m_px.begin() + static_cast<long>(y) * m_w * 3, m_px.begin() + static_cast<long>(y + 1) * m_w * 3);
    }
    Bytes z = {0x78, 0x01};
    // A stored block holds at most 65535 bytes, so 70000 bytes become blocks of 65535 and 4465,
    // with only the second flagged as final. The tests for pos == 0 and len == 0 give empty input
    // a single final block.
    for (size_t pos = 0; pos < raw.size() || pos == 0;) {
      const size_t len = std::min<size_t>(65535, raw.size() - pos);
      z.push_back(pos + len >= raw.size() ? 1 : 0);
      Put16(z, static_cast<uint32_t>(len));
      Put16(z, static_cast<uint32_t>(~len & 0xFFFF));
      z.insert(z.end(), raw.begin() + static_cast<long>(pos), raw.begin() + static_cast<long>(pos + len));
      pos += len;
      if (len == 0) break;
    }
    // Adler-32 over the uncompressed bytes, which zlib expects after the last block.
    uint32_t a = 1, b = 0;
    for (uint8_t v : raw) {
      a = (a + v) % 65521;
      b = (b + a) % 65521;
    }
    Put32Big(z, (b << 16) | a);

    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes header;
    Put32Big(header, static_cast<uint32_t>(m_w));
    Put32Big(header, static_cast<uint32_t>(m_h));
    // Eight bits per channel, colour type 2 (RGB without alpha), then the standard compression and
    // filter methods and no interlacing.
    header.insert(header.end(), {8, 2, 0, 0, 0});
    Chunk(png, "IHDR", header);
    Chunk(png, "IDAT", z);
    Chunk(png, "IEND", {});
    return png;
  }

 private:
  // All drawing goes through this bounds test, so shapes that reach over the edge are clipped.
  // Outside the sheet it returns null, which callers must check.
  uint8_t* At(int x, int y) {
    if (x < 0 || y < 0 || x >= m_w || y >= m_h) return nullptr;
    return &m_px[(static_cast<size_t>(y) * m_w + x) * 3];
  }
  void Set(int x, int y, uint32_t rgb) {
    if (uint8_t* d = At(x, y)) {
      d[0] = static_cast<uint8_t>(rgb >> 16);
      d[1] = static_cast<uint8_t>(rgb >> 8);
      d[2] = static_cast<uint8_t>(rgb);
    }
  }
  static void Chunk(Bytes& png, const char* type, const Bytes& data) {
    // The length counts the data alone, while the CRC below covers the type and the data.
    Put32Big(png, static_cast<uint32_t>(data.size()));
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    uint32_t crc = 0xFFFFFFFF;
    for (uint8_t v : body) {
      crc ^= v;
      // The subtraction gives all ones when the low bit is set and zero otherwise, so the
      // polynomial is applied only for a set bit.
      for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    png.insert(png.end(), body.begin(), body.end());
    Put32Big(png, ~crc);
  }

  int m_w, m_h;
  Bytes m_px;
};

int WriteSheets(const std::string& prefix) {
  constexpr std::array<int, 5> kSizes = {16, 20, 24, 32, 48};
  // A cell is 212 pixels high: 16 for the label, two 48-pixel bands, a gap of 8, the 80-pixel
  // magnified row and 12 below.
  constexpr int kColumns = 4, kRows = 6, kZoom = 5, kCellW = 300, kCellH = 16 + 48 * 2 + 8 + 16 * kZoom + 12;
  const std::vector<IconRow>& rows = IconRows();
  int page = 0;
  // A page takes 24 groups, so 30 groups give two pages, the second with six cells filled.
  for (size_t first = 0; first < rows.size(); first += kColumns * kRows) {
    Sheet sheet(kColumns * kCellW, kRows * kCellH);
    for (size_t i = first; i < rows.size() && i < first + kColumns * kRows; ++i) {
      const int x0 = static_cast<int>((i - first) % kColumns) * kCellW;
      const int y0 = static_cast<int>((i - first) / kColumns) * kCellH;
      sheet.Text(std::to_string(rows[i].id), x0 + 4, y0 + 3, 2, 0x000000);
      for (int band = 0; band < 2; ++band) {
        const uint32_t bg = band == 0 ? 0xF2F2F2 : 0x1F2430;
        const int y = y0 + 16 + band * 48;
        sheet.Rect(x0, y, kCellW - 8, 48, bg);
        int x = x0 + 4;
        for (int n : kSizes) {
          sheet.Icon(DrawIcon(rows[i], n), x, y + (48 - n) / 2, 1);
          x += n + 6;
        }
      }
      const int yz = y0 + 16 + 96 + 8;
      // The light field spans both magnified icons, 172 pixels; the dark one then covers its right
      // 80.
      sheet.Rect(x0, yz, 16 * kZoom * 2 + 12, 16 * kZoom, 0xF2F2F2);
      sheet.Rect(x0 + 16 * kZoom + 12, yz, 16 * kZoom, 16 * kZoom, 0x1F2430);
      sheet.Icon(DrawIcon(rows[i], 16), x0, yz, kZoom);
      sheet.Icon(DrawIcon(rows[i], 16), x0 + 16 * kZoom + 12, yz, kZoom);
      sheet.Icon(DrawIcon(rows[i], 24), x0 + 16 * kZoom * 2 + 24, yz, 3);
    }
    const Bytes png = sheet.Png();
    if (!WriteFile(prefix + "-" + std::to_string(++page) + ".png", png)) return 1;
  }
  return 0;
}

}  // namespace
}  // namespace trayicons

int main(int argc, char** argv) {
  if (argc == 2) return trayicons::WriteIcons(argv[1]);
  if (argc == 3 && std::string(argv[1]) == "--sheet") return trayicons::WriteSheets(argv[2]);
  std::cerr << "usage: trayicons OUTDIR | trayicons --sheet PREFIX\n";
  return 2;
}
