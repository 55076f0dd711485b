// The window's scale between monitors of different scales.
#include "window/scale_follower.h"

#include <cmath>

namespace quillmoor::shell {

std::optional<ScalePlacement> ScaleFollower::window_moved(const ScreenRect& window, float display_scale) {
  const bool reported_before = !awaiting_report_;
  awaiting_report_ = false;
  if (placed_ && window == *placed_) {
    return std::nullopt;  // where the follower put it
  }
  if (placed_ && !reported_before && window.width == placed_->width && window.height == placed_->height) {
    // The system shifted the new size to keep it on the screen: still the
    // follower's doing, whatever display the shift reaches.
    placed_ = window;
    return std::nullopt;
  }
  placed_.reset();
  return follow(window, display_scale);
}

std::optional<ScalePlacement> ScaleFollower::display_scale_changed(const ScreenRect& window, float display_scale) {
  awaiting_report_ = false;
  placed_.reset();
  return follow(window, display_scale);
}

std::optional<ScalePlacement> ScaleFollower::follow(const ScreenRect& window, float display_scale) {
  if (display_scale == scale_) {
    return std::nullopt;
  }
  scale_ = display_scale;
  ScreenRect placed;
  placed.width = static_cast<int>(std::lround(static_cast<float>(width_points_) * display_scale));
  placed.height = static_cast<int>(std::lround(static_cast<float>(height_points_) * display_scale));
  const int centre_x = window.x + window.width / 2;
  const int centre_y = window.y + window.height / 2;
  placed.x = centre_x - placed.width / 2;
  placed.y = centre_y - placed.height / 2;
  placed_ = placed;
  awaiting_report_ = true;
  return ScalePlacement{display_scale, placed};
}

}  // namespace quillmoor::shell
