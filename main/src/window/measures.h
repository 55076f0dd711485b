#pragma once
// Measures the window shares with the view drawn in it, in points: rectangles,
// and the sizes the fonts are rasterised at.

namespace quillmoor::shell {

struct Rect {
  float x0 = 0.0f;
  float y0 = 0.0f;
  float x1 = 0.0f;
  float y1 = 0.0f;

  float width() const { return x1 - x0; }
  float height() const { return y1 - y0; }
  bool empty() const { return !(x1 > x0 && y1 > y0); }
  bool contains(float x, float y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
  bool operator==(const Rect&) const = default;
};

inline constexpr float link_font_size = 18.0f;
inline constexpr float body_font_size = 12.5f;

}  // namespace quillmoor::shell
