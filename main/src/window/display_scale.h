#pragma once
// The window's scale factor: how many screen pixels one point of the layout
// takes on the monitor it is on (1 at 96 DPI, 2 at 192 DPI).

#include <optional>
#include <string_view>

struct SDL_Window;

namespace quillmoor::shell {

// The largest scale followed; beyond it the window would not fit any screen.
inline constexpr float max_display_scale = 4.0f;

// The scale for a DPI: DPI / 96, never below 1 (the layout is not made for
// less) nor above max_display_scale; 1 for a DPI that is not a positive number.
float scale_from_dpi(float dpi);

// A scale given as text, e.g. "2" or "1.25"; nothing unless it is a number
// from 1 to max_display_scale with nothing after it.
std::optional<float> parse_scale(std::string_view text);

// QUILLMOOR_SCALE when it holds a scale (for a system that gives no DPI, or a
// wrong one), else the system's DPI for the window's monitor, else 1.
float display_scale_of(SDL_Window* window);

}  // namespace quillmoor::shell
