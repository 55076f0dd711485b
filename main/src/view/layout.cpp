// The window's geometry: the rectangles of the panel, the top row, the status line and the progress bar.
#include "view/layout.h"

#include <algorithm>
#include <cmath>

namespace quillmoor::shell::layout {

Rect scaled(const Rect& rect, float scale) {
  return {rect.x0 * scale, rect.y0 * scale, rect.x1 * scale, rect.y1 * scale};
}

Rect window_rect() { return {0.0f, 0.0f, window_width, window_height}; }

Rect content_rect() { return {margin_x, margin_y, window_width - margin_x, window_height - margin_y}; }

// An item taller than row_height makes the row grow downwards; its top stays at the margin.
Rect top_row_rect(float tallest_item_height) {
  const Rect content = content_rect();
  const float height = std::max(row_height, tallest_item_height);
  return {content.x0, content.y0, content.x1, content.y0 + height};
}

float centred_top(const Rect& row, float item_height) { return row.y0 + (row.height() - item_height) * 0.5f; }

Rect link_rect(const Rect& top_row, float text_width, float text_height) {
  const float top = centred_top(top_row, text_height);
  return {top_row.x0, top, top_row.x0 + text_width, top + text_height};
}

Rect close_button_rect(const Rect& top_row) {
  return {top_row.x1 - close_button_size, top_row.y0, top_row.x1, top_row.y0 + close_button_size};
}

// Anchored to the bottom margin; progress_min_width wins over a narrower content area, and the bar
// then runs past the right margin.
Rect progress_track_rect() {
  const Rect content = content_rect();
  const float width = std::max(content.width(), progress_min_width);
  return {content.x0, content.y1 - progress_height, content.x0 + width, content.y1};
}

float progress_fill_width(float progress, float track_width) {
  // clamp would pass NaN through, as its comparisons are all false. Other values are limited: on a
  // 400 wide track, 0.25 gives 100 and 1.5 gives 400.
  if (std::isnan(progress)) {
    return 0.0f;
  }
  return track_width * std::clamp(progress, 0.0f, 1.0f);
}

Rect progress_fill_rect(float progress) {
  Rect fill = progress_track_rect();
  fill.x1 = fill.x0 + progress_fill_width(progress, fill.width());
  return fill;
}

// Stacked upwards from the bar, so moving the track moves this row too.
Rect status_row_rect() {
  const Rect track = progress_track_rect();
  const float bottom = track.y0 - item_gap_y;
  return {track.x0, bottom - row_height, content_rect().x1, bottom};
}

Rect log_folder_link_rect(float text_width, float text_height) {
  const Rect track = progress_track_rect();
  const float top = track.y1 + log_folder_link_gap;
  return {track.x0, top, track.x0 + text_width, top + text_height};
}

}  // namespace quillmoor::shell::layout
