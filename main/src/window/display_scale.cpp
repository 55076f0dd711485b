// The window's scale factor, from QUILLMOOR_SCALE or the system's DPI.
#include "window/display_scale.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/display_dpi.h"

namespace quillmoor::shell {
namespace {

// Windows' and X11's DPI at 100 %.
constexpr float base_dpi = 96.0f;

}  // namespace

float scale_from_dpi(float dpi) {
  // NaN would pass through std::clamp unchanged, since its comparisons are all false, so it is
  // caught here.
  if (!std::isfinite(dpi) || dpi <= 0.0f) {
    return 1.0f;
  }
  // 144 DPI gives 1.5; 72 gives 0.75, raised to 1; 480 gives 5, cut to 4.
  return std::clamp(dpi / base_dpi, 1.0f, max_display_scale);
}

std::optional<float> parse_scale(std::string_view text) {
  float scale = 0.0f;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), scale);
  // from_chars stops at the first character it cannot use: "1.5x" yields 1.5 without an error, and
  // only the end pointer shows the leftover.
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  // Negated so that NaN, which from_chars accepts as "nan", is rejected too.
  if (!(scale >= 1.0f && scale <= max_display_scale)) {
    return std::nullopt;
  }
  return scale;
}

float display_scale_of(SDL_Window* window) {
  if (const char* wanted = std::getenv("QUILLMOOR_SCALE"); wanted != nullptr) {
    // A value such as "0.5" or "150%" is no error; it falls through to the system's DPI.
    if (auto scale = parse_scale(wanted)) {
      return *scale;
    }
  }
  return scale_from_dpi(system_display_dpi(window).value_or(base_dpi));
}

}  // namespace quillmoor::shell
