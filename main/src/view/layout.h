#pragma once
// Where everything in the launcher window goes, in points with the origin at the
// window's top left corner. Pure geometry, so it can be checked without a window.

#include "window/measures.h"

namespace quillmoor::shell::layout {

using shell::body_font_size;
using shell::link_font_size;
using shell::Rect;

inline constexpr float window_width = 909.0f;
inline constexpr float window_height = 451.0f;
inline constexpr float margin_x = 24.0f;    // left and right inner margin of the panel
inline constexpr float margin_y = 16.0f;    // top and bottom inner margin of the panel
inline constexpr float row_height = 18.0f;  // least height of a row of widgets
inline constexpr float item_gap_y = 3.0f;   // vertical gap between stacked items
inline constexpr float close_button_size = 16.0f;
inline constexpr float progress_height = 8.0f;
inline constexpr float progress_min_width = 96.0f;
inline constexpr float log_folder_link_gap = 1.5f;  // between the bar and the link under it

// `rect` with every coordinate times `scale`: points to window pixels.
Rect scaled(const Rect& rect, float scale);

Rect window_rect();
// The panel's content area: the window less its margins.
Rect content_rect();
// The top row; an item taller than a row grows it downwards.
Rect top_row_rect(float tallest_item_height);
// Left end of the row, centred vertically.
Rect link_rect(const Rect& top_row, float text_width, float text_height);
// Right end of the row, aligned to its top.
Rect close_button_rect(const Rect& top_row);
Rect progress_track_rect();
// Width of the fill for `progress`, clamped to 0..1; not a number fills nothing.
float progress_fill_width(float progress, float track_width);
Rect progress_fill_rect(float progress);
// The row right above the progress bar.
Rect status_row_rect();
// Under the status line and its bar, at the left margin: the failed state's
// "Open log folder" link, in the window's bottom margin.
Rect log_folder_link_rect(float text_width, float text_height);
// Top of an item of `item_height` centred vertically in `row`.
float centred_top(const Rect& row, float item_height);

}  // namespace quillmoor::shell::layout
