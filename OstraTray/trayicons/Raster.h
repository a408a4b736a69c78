// A small anti-aliased rasterizer for the tray icons: shapes are signed distances in pixels (negative inside),
// covered by the distance at each pixel centre, which keeps edges on the pixel grid crisp at 16 px.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace trayicons {

struct Vec {
  float x = 0;
  float y = 0;
};

struct Rgba {
  float r = 0, g = 0, b = 0, a = 0;  // straight (not premultiplied), 0..1
};

constexpr Rgba Hex(uint32_t rgb, float alpha = 1) {
  return {static_cast<float>((rgb >> 16) & 0xFF) / 255.0f, static_cast<float>((rgb >> 8) & 0xFF) / 255.0f,
          static_cast<float>(rgb & 0xFF) / 255.0f, alpha};
}

inline Rgba Mix(const Rgba& a, const Rgba& b, float t) {
  t = std::clamp(t, 0.0f, 1.0f);
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, a.a + (b.a - a.a) * t};
}

using Shape = std::function<float(Vec)>;
using Paint = std::function<Rgba(Vec)>;

inline Paint Solid(Rgba c) {
  return [c](Vec) { return c; };
}
// Top colour at y0, bottom colour at y1.
inline Paint VerticalGradient(Rgba top, Rgba bottom, float y0, float y1) {
  return [=](Vec p) { return Mix(top, bottom, (p.y - y0) / std::max(1.0f, y1 - y0)); };
}

inline Shape Circle(Vec c, float r) {
  return [=](Vec p) { return std::hypot(p.x - c.x, p.y - c.y) - r; };
}

// Axis-aligned box from (x0, y0) to (x1, y1) with rounded corners of radius r.
inline Shape Box(float x0, float y0, float x1, float y1, float r = 0) {
  const float cx = (x0 + x1) / 2, cy = (y0 + y1) / 2, hx = (x1 - x0) / 2 - r, hy = (y1 - y0) / 2 - r;
  return [=](Vec p) {
    const float qx = std::fabs(p.x - cx) - hx, qy = std::fabs(p.y - cy) - hy;
    return std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f)) + std::min(std::max(qx, qy), 0.0f) - r;
  };
}

// A stroke of width w along an open polyline, with round caps and joins.
inline Shape Stroke(std::vector<Vec> points, float w) {
  return [points = std::move(points), h = w / 2](Vec p) {
    float best = 1e9f;
    for (size_t i = 0; i + 1 < points.size(); ++i) {
      const Vec a = points[i], b = points[i + 1];
      const float ex = b.x - a.x, ey = b.y - a.y, wx = p.x - a.x, wy = p.y - a.y;
      const float len2 = ex * ex + ey * ey;
      const float t = len2 > 0 ? std::clamp((wx * ex + wy * ey) / len2, 0.0f, 1.0f) : 0.0f;
      best = std::min(best, std::hypot(wx - ex * t, wy - ey * t));
    }
    return best - h;
  };
}

// A closed polygon (exact distance; even-odd inside test).
inline Shape Polygon(std::vector<Vec> v) {
  return [v = std::move(v)](Vec p) {
    float d2 = 1e18f;
    bool inside = false;
    for (size_t i = 0, j = v.size() - 1; i < v.size(); j = i++) {
      const float ex = v[j].x - v[i].x, ey = v[j].y - v[i].y, wx = p.x - v[i].x, wy = p.y - v[i].y;
      const float t = std::clamp((wx * ex + wy * ey) / (ex * ex + ey * ey), 0.0f, 1.0f);
      const float bx = wx - ex * t, by = wy - ey * t;
      d2 = std::min(d2, bx * bx + by * by);
      if ((v[i].y > p.y) != (v[j].y > p.y) && p.x < v[i].x + (p.y - v[i].y) * ex / ey) inside = !inside;
    }
    return (inside ? -1.0f : 1.0f) * std::sqrt(d2);
  };
}

inline Shape Union(Shape a, Shape b) {
  return [=](Vec p) { return std::min(a(p), b(p)); };
}
inline Shape Subtract(Shape a, Shape b) {
  return [=](Vec p) { return std::max(a(p), -b(p)); };
}
// Grows (d > 0) or shrinks (d < 0) a shape by d pixels.
inline Shape Offset(Shape a, float d) {
  return [=](Vec p) { return a(p) - d; };
}

// Appends a quadratic Bezier curve (without its start point) as short segments.
inline void AddQuadratic(std::vector<Vec>& out, Vec a, Vec c, Vec b, int steps = 24) {
  for (int i = 1; i <= steps; ++i) {
    const float t = static_cast<float>(i) / static_cast<float>(steps), s = 1 - t;
    out.push_back({s * s * a.x + 2 * s * t * c.x + t * t * b.x, s * s * a.y + 2 * s * t * c.y + t * t * b.y});
  }
}

// A square picture, premultiplied RGBA floats.
class Canvas {
 public:
  explicit Canvas(int size) : m_size(size), m_px(static_cast<size_t>(size) * size * 4, 0.0f) {}

  int Size() const { return m_size; }

  void Fill(const Shape& shape, const Paint& paint) {
    Each([&](float* px, Vec p) {
      const float cover = Coverage(shape, p);
      if (cover <= 0) return;
      const Rgba c = paint(p);
      const float a = c.a * cover;
      px[0] = c.r * a + px[0] * (1 - a);
      px[1] = c.g * a + px[1] * (1 - a);
      px[2] = c.b * a + px[2] * (1 - a);
      px[3] = a + px[3] * (1 - a);
    });
  }

  // Clears what the shape covers: the transparent gap that sets a badge off from the picture under it.
  void Erase(const Shape& shape) {
    Each([&](float* px, Vec p) {
      const float keep = 1 - Coverage(shape, p);
      for (int i = 0; i < 4; ++i) px[i] *= keep;
    });
  }

  // Straight RGBA, 8 bits a channel, top row first.
  std::vector<uint8_t> Pixels() const {
    std::vector<uint8_t> out(m_px.size());
    for (size_t i = 0; i < m_px.size(); i += 4) {
      const float a = m_px[i + 3];
      for (int c = 0; c < 3; ++c) out[i + c] = ToByte(a > 0 ? m_px[i + c] / a : 0.0f);
      out[i + 3] = ToByte(a);
    }
    return out;
  }

 private:
  static float Coverage(const Shape& shape, Vec p) { return std::clamp(0.5f - shape(p), 0.0f, 1.0f); }
  static uint8_t ToByte(float v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

  template <class F>
  void Each(F&& f) {
    for (int y = 0; y < m_size; ++y)
      for (int x = 0; x < m_size; ++x)
        f(&m_px[(static_cast<size_t>(y) * m_size + x) * 4], Vec{static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f});
  }

  int m_size;
  std::vector<float> m_px;
};

}  // namespace trayicons
