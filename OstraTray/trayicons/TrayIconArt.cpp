/*
 * Turns rows of the tray icon table into pictures at a given pixel size. A row picks the shape,
 * the palette and the symbol, plus a count badge and a moon badge; DrawIcon hands it to a Painter,
 * which layers these from back to front on a Canvas. The emblem step sets a centre and scale that
 * the badge step shifts and the symbol step then reads, so their order is fixed. Lengths derive
 * from the pixel size, many rounded to whole pixels to keep small icons crisp.
 */
#include "TrayIconArt.h"

#include <cstring>
#include <utility>

namespace trayicons {

// Built once, on the first call, by expanding each table entry through the macro; any non-zero
// silent value becomes true. The returned reference stays good until the program ends.
const std::vector<IconRow>& IconRows() {
  static const std::vector<IconRow> rows = {
#define OSTRA_TRAY_ICON(name, id, shape, status, count, silent, sizes) \
  {#name, id, IconShape::shape, IconStatus::status, count, silent != 0, IconSizes::sizes},
#include "../TrayIconTable.h"
#undef OSTRA_TRAY_ICON
  };
  return rows;
}

std::vector<int> SizesOf(IconSizes sizes) {
  switch (sizes) {
    case IconSizes::Standard:
      return {16, 20, 24, 32, 48};
    case IconSizes::Medium:
      return {16, 20, 24, 32, 40, 48};
    case IconSizes::Full:
      return {16, 20, 24, 32, 40, 48, 64, 72, 96, 128, 180, 256};
  }
  return {};
}

// Each glyph is 3 by 5 cells stored row by row, so (0, 2) of '+' is index 6, a '1'. Other
// characters and cells outside the grid read as empty.
bool GlyphCell(char c, int x, int y) {
  static const char* const kDigits[] = {"111101101101111", "010110010010111", "111001111100111", "111001111001111",
                                        "101101111001001", "111100111001111", "111100111101111", "111001001010010",
                                        "111101111101111", "111101111001111"};
  const char* cells = nullptr;
  if (c >= '0' && c <= '9') cells = kDigits[c - '0'];
  if (c == '+') cells = "000010111010000";
  return cells && x >= 0 && x < 3 && y >= 0 && y < 5 && cells[y * 3 + x] == '1';
}

namespace {

struct Palette {
  Rgba top, bottom, border, symbol;
};

// Warning and Mail have light grounds, hence their dark symbol colours.
Palette PaletteOf(IconStatus status) {
  switch (status) {
    case IconStatus::Unknown:
      return {Hex(0xB7BDC4), Hex(0x8A929B), Hex(0x59606A), Hex(0xFFFFFF)};
    case IconStatus::Protected:
      return {Hex(0x4CC459), Hex(0x279636), Hex(0x17672A), Hex(0xFFFFFF)};
    case IconStatus::Warning:
      return {Hex(0xFFD046), Hex(0xF2A20C), Hex(0x946000), Hex(0x3A2800)};
    case IconStatus::AtRisk:
      return {Hex(0xF2574C), Hex(0xC42A20), Hex(0x841811), Hex(0xFFFFFF)};
    case IconStatus::Attention:
      return {Hex(0x4D9DF2), Hex(0x2164C6), Hex(0x154892), Hex(0xFFFFFF)};
    case IconStatus::Mail:
      return {Hex(0xFFFFFF), Hex(0xDDE6F2), Hex(0x33659E), Hex(0x33659E)};
  }
  return {};
}

// A centre for a stroke of width w that puts both of its edges on pixel boundaries.
float Snap(float centre, float w) {
  // w is expected to be whole. A centre of 7.8 becomes 7.5 for width 3 (edges 6 and 9) and 8 for
  // width 2 (edges 7 and 9).
  const bool odd = static_cast<int>(std::lround(w)) % 2 != 0;
  return odd ? std::floor(centre) + 0.5f : std::round(centre);
}

class Painter {
 public:
  Painter(const IconRow& row, int size) : m_row(row), m_n(static_cast<float>(size)), m_canvas(size) {
    m_pad = std::max(1.0f, std::floor(m_n / 16));
    m_line = std::max(1.0f, std::round(m_n / 22));
    m_stroke = std::max(2.0f, std::round(m_n / 8));
    m_gap = std::max(1.0f, std::round(m_n / 24));
  }

  Canvas Draw() {
    const Palette pal = PaletteOf(m_row.status);
    if (m_row.shape == IconShape::Envelope) {
      Envelope(pal);
    } else {
      Emblem(pal);
      MakeRoomForBadges();
      Symbol(pal.symbol);
    }
    // Badges come last because they erase what lies under them. At 16 px the count disc reaches
    // down to 9 and the moon disc starts at 8, so the moon's gap cuts into the count.
    if (m_row.count > 0) CountBadge();
    if (m_row.silent) MoonBadge();
    // The canvas is moved out, so a Painter can draw once.
    return std::move(m_canvas);
  }

 private:
  // The status emblem, its border and gradient; leaves the frame the symbol is drawn in.
  void Emblem(const Palette& pal) {
    const float l = m_pad, r = m_n - m_pad, t = m_pad;
    Shape outer;
    float b = m_n - m_pad;
    switch (m_row.shape) {
      case IconShape::Shield: {
        b = m_n - m_pad / 2;
        const float w = r - l, h = b - t;
        std::vector<Vec> v = {{l, t}, {r, t}, {r, t + 0.46f * h}};
        // AddQuadratic leaves out its start point, so each curve must begin at the last point in
        // v. Repeating that point would give Polygon a zero-length edge and a division by zero.
        AddQuadratic(v, {r, t + 0.46f * h}, {r - 0.02f * w, t + 0.84f * h}, {l + 0.5f * w, b});
        AddQuadratic(v, {l + 0.5f * w, b}, {l + 0.02f * w, t + 0.84f * h}, {l, t + 0.46f * h});
        outer = Polygon(std::move(v));
        // Above the middle, since the shield narrows towards its tip.
        m_centre = {m_n / 2, t + 0.42f * h};
        m_scale = w;
        break;
      }
      case IconShape::Round:
        outer = Circle({m_n / 2, m_n / 2}, m_n / 2 - m_pad);
        m_centre = {m_n / 2, m_n / 2};
        m_scale = (m_n - 2 * m_pad) * 0.94f;
        break;
      case IconShape::Tile:
      case IconShape::Envelope:  // drawn by Envelope(); a tile if it ever came here
        outer = Box(l, t, r, b, 0.22f * (r - l));
        m_centre = {m_n / 2, m_n / 2};
        m_scale = (r - l) * 0.94f;
        break;
    }
    m_canvas.Fill(outer, Solid(pal.border));
    // Painted over the full border shape but shrunk by m_line, so a border of that width stays
    // visible.
    m_canvas.Fill(Offset(outer, -m_line), VerticalGradient(pal.top, pal.bottom, t, b));
  }

  // The symbol steps aside from the corner badges, so that it stays whole beside them.
  void MakeRoomForBadges() {
    // With badges in both right corners the symbol can only move left; with one, it also moves
    // away vertically. Shifts use the scale before it shrinks: a round 48 px icon with a count
    // goes from centre (24, 24), scale 39.48, to about (19.26, 27.95), scale 31.58.
    if (m_row.count > 0 && m_row.silent) {
      m_centre.x -= 0.16f * m_scale;
      m_scale *= 0.8f;
    } else if (m_row.count > 0) {
      m_centre.x -= 0.12f * m_scale;
      m_centre.y += 0.1f * m_scale;
      m_scale *= 0.8f;
    } else if (m_row.silent) {
      m_centre.x -= 0.1f * m_scale;
      m_centre.y -= 0.04f * m_scale;
    }
  }

  // Maps symbol coordinates, relative to the centre and in units of m_scale, to pixels; v grows
  // downwards.
  Vec At(float u, float v) const { return {m_centre.x + u * m_scale, m_centre.y + v * m_scale}; }

  void Symbol(Rgba colour) {
    const Paint paint = Solid(colour);
    const float w = m_stroke;
    const float x = Snap(m_centre.x, w);
    switch (m_row.status) {
      case IconStatus::Protected:
        m_canvas.Fill(Stroke({At(-0.22f, 0.0f), At(-0.06f, 0.16f), At(0.23f, -0.15f)}, w * 1.05f), paint);
        break;
      case IconStatus::AtRisk:
        m_canvas.Fill(Union(Stroke({At(-0.17f, -0.17f), At(0.17f, 0.17f)}, w * 1.05f),
                            Stroke({At(0.17f, -0.17f), At(-0.17f, 0.17f)}, w * 1.05f)),
                      paint);
        break;
      case IconStatus::Warning:
      case IconStatus::Attention: {
        // A stem and a dot on whole pixels: the dot below for "!", above for "i".
        const float h = std::round(0.58f * m_scale), gap = std::max(1.0f, std::round(w / 2));
        // On a plain round 16 px icon h is 8, w 2, gap 1 and top 4: "!" has its stem at 4 to 9 and
        // dot at 10 to 12, "i" its dot at 4 to 6 and stem at 7 to 12.
        const float top = std::round(m_centre.y - h / 2), r = w * 0.3f;
        const bool dotFirst = m_row.status == IconStatus::Attention;
        const float dotTop = dotFirst ? top : top + h - w, stemTop = dotFirst ? top + w + gap : top;
        m_canvas.Fill(Box(x - w / 2, dotTop, x + w / 2, dotTop + w, r), paint);
        m_canvas.Fill(Box(x - w / 2, stemTop, x + w / 2, stemTop + h - w - gap, r), paint);
        break;
      }
      case IconStatus::Unknown: {
        // A whole step keeps the three dots equally sharp across.
        const float step = std::round(0.24f * m_scale), y = std::round(m_centre.y) - w / 2;
        for (int i = -1; i <= 1; ++i)
          m_canvas.Fill(Box(x - w / 2 + i * step, y, x + w / 2 + i * step, y + w, w * 0.3f), paint);
        break;
      }
      // Mail's picture is the envelope itself, so other shapes with this status stay without a
      // symbol.
      case IconStatus::Mail:
        break;
    }
  }

  void Envelope(const Palette& pal) {
    // Low and to the left: the count badge takes the top right corner.
    const float l = m_pad, r = m_n - std::max(2.0f, std::round(m_n * 0.12f)), t = std::round(m_n * 0.36f),
                b = m_n - std::max(1.0f, std::round(m_n * 0.06f));
    const Shape body = Box(l, t, r, b, std::max(0.5f, m_n / 32));
    m_canvas.Fill(body, Solid(pal.border));
    m_canvas.Fill(Offset(body, -m_line), VerticalGradient(pal.top, pal.bottom, t, b));
    const float in = m_line * 1.5f, mid = m_n / 2, fold = t + 0.58f * (b - t);
    m_canvas.Fill(Stroke({{l + in, t + in}, {mid, fold}, {r - in, t + in}}, m_line * 1.1f), Solid(pal.symbol));
    // Smaller sizes get just the flap, without the two lower creases.
    if (m_n >= 32) {
      m_canvas.Fill(Stroke({{l + in, b - in}, {mid - 0.16f * (r - l), t + 0.5f * (b - t)}}, m_line * 0.9f),
                    Solid(pal.symbol));
      m_canvas.Fill(Stroke({{r - in, b - in}, {mid + 0.16f * (r - l), t + 0.5f * (b - t)}}, m_line * 0.9f),
                    Solid(pal.symbol));
    }
  }

  // The unread count, top right: a red disc with one digit, a pill with "9+" for ten or more.
  void CountBadge() {
    const float k = std::max(1.0f, std::floor(m_n / 16));
    // At least two pixels stay free above and below the digit, which is five cells of k pixels
    // high.
    const float d = std::max(5 * k + 4, std::round(m_n * 0.56f));
    const char* text = m_row.count >= 10 ? "9+" : nullptr;
    // Used for counts 1 to 9; Draw skips zero, and larger counts already have their text.
    char digit[2] = {static_cast<char>('0' + m_row.count), 0};
    if (!text) text = digit;
    const int chars = static_cast<int>(std::strlen(text));
    const float textWidth = static_cast<float>(chars * 3 + (chars - 1)) * k;
    // The pill widens by the extra text alone, keeping the side margins: at 16 px one digit is 3
    // wide in 9, "9+" is 7 wide in 13.
    const float width = chars == 1 ? d : d + textWidth - 3 * k;
    const Shape badge = Box(m_n - width, 0, m_n, d, d / 2);
    m_canvas.Erase(Offset(badge, m_gap));
    m_canvas.Fill(badge, Solid(Hex(0xE0312B)));
    // Whole-pixel origins and a whole k make each glyph cell fill its pixels exactly.
    const float x0 = std::round(m_n - width / 2 - textWidth / 2), y0 = std::round(d / 2 - 2.5f * k);
    for (int c = 0; c < chars; ++c)
      for (int gy = 0; gy < 5; ++gy)
        for (int gx = 0; gx < 3; ++gx)
          if (GlyphCell(text[c], gx, gy)) {
            const float x = x0 + static_cast<float>(c * 4 + gx) * k, y = y0 + static_cast<float>(gy) * k;
            m_canvas.Fill(Box(x, y, x + k, y + k), Solid(Hex(0xFFFFFF)));
          }
  }

  // Silent Mode, bottom right: a crescent moon on a night-blue disc.
  void MoonBadge() {
    const float d = std::max(8.0f, std::round(m_n * 0.47f));
    const Vec c = {m_n - d / 2, m_n - d / 2};
    const Shape disc = Circle(c, d / 2);
    m_canvas.Erase(Offset(disc, m_gap));
    m_canvas.Fill(disc, Solid(Hex(0x24386A)));
    // The cutting circle sits up and to the right, leaving the crescent at the lower left.
    const Shape moon = Subtract(Circle({c.x - 0.04f * d, c.y + 0.02f * d}, 0.35f * d),
                                Circle({c.x + 0.15f * d, c.y - 0.12f * d}, 0.29f * d));
    m_canvas.Fill(moon, Solid(Hex(0xFFE27A)));
  }

  // Held by reference, so the row must outlive the Painter.
  const IconRow& m_row;
  float m_n;
  Canvas m_canvas;
  float m_pad = 1, m_line = 1, m_stroke = 2, m_gap = 1;
  // Set by Emblem; the envelope path doesn't use the centre or scale.
  Vec m_centre;
  float m_scale = 1;
};

}  // namespace

Canvas DrawIcon(const IconRow& row, int size) { return Painter(row, size).Draw(); }

}  // namespace trayicons
