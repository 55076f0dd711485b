#pragma once
// When the window takes another scale, and where it then stands: a pure rule,
// so a window between monitors of different scales settles instead of flipping.

#include <optional>

namespace quillmoor::shell {

// A window's place on the desktop, in screen pixels.
struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// The window at its new scale: the size in points times the scale, around the
// centre of where it stood.
struct ScalePlacement {
  float scale = 1.0f;
  ScreenRect window;
  bool operator==(const ScalePlacement&) const = default;
};

// The scale comes from the display the window stands on when the player has
// dropped it, or when that display's scale setting changed. The new size is
// laid around the window's centre, so the centre stays on that display; a
// resize that kept the top left corner could carry the centre onto the other
// monitor, whose scale would size it back, for ever. The move the system
// reports for the follower's own resize (perhaps shifted to keep the window on
// the screen) decides nothing.
class ScaleFollower {
 public:
  ScaleFollower(int width_points, int height_points, float scale)
      : width_points_(width_points), height_points_(height_points), scale_(scale) {}

  float scale() const { return scale_; }

  // The window stands at `window` on a display of `display_scale`, after the
  // player dropped it there (or the system moved it). A new placement when the
  // scale changes.
  std::optional<ScalePlacement> window_moved(const ScreenRect& window, float display_scale);
  // The scale setting of the window's display changed (WM_DPICHANGED): followed
  // at once, whatever moved before.
  std::optional<ScalePlacement> display_scale_changed(const ScreenRect& window, float display_scale);

 private:
  std::optional<ScalePlacement> follow(const ScreenRect& window, float display_scale);

  int width_points_;
  int height_points_;
  float scale_;
  // Where the last placement put the window, as the system then reported it.
  std::optional<ScreenRect> placed_;
  // No move has been reported since the last placement.
  bool awaiting_report_ = false;
};

}  // namespace quillmoor::shell
