// The window's scale between two monitors of different scales, on a simulated desktop.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "window/scale_follower.h"

namespace quillmoor::shell {
namespace {

struct Display {
  ScreenRect area;
  float scale;
};

// Windows' and SDL's rule: the window belongs to the display that holds its centre.
float scale_at(const std::vector<Display>& displays, const ScreenRect& window) {
  const int x = window.x + window.width / 2;
  const int y = window.y + window.height / 2;
  for (const Display& display : displays) {
    const ScreenRect& a = display.area;
    if (x >= a.x && x < a.x + a.width && y >= a.y && y < a.y + a.height) {
      return display.scale;
    }
  }
  return displays.front().scale;
}

int centre_x(const ScreenRect& r) { return r.x + r.width / 2; }
int centre_y(const ScreenRect& r) { return r.y + r.height / 2; }

// Drops the window at `dropped` and lets the system report every placement
// back, as SDL's move events do; the placements made.
std::vector<ScalePlacement> settle(ScaleFollower& follower, const std::vector<Display>& displays, ScreenRect dropped,
                                   ScreenRect& window) {
  std::vector<ScalePlacement> placements;
  window = dropped;
  for (int report = 0; report < 20; ++report) {
    const auto placement = follower.window_moved(window, scale_at(displays, window));
    if (!placement) {
      continue;
    }
    placements.push_back(*placement);
    window = placement->window;
  }
  return placements;
}

// A 200 % monitor left of (or above) a 100 % one: a window dropped with its
// centre just on the 200 % side doubles around that centre and stays there.
TEST(ScaleFollower, ADropAcrossTheBoundarySettlesAtTheScaleOfTheDisplayDroppedOn) {
  struct Layout {
    const char* name;
    std::vector<Display> displays;
    ScreenRect dropped;  // at 100 %, its centre 10 pixels onto the 200 % monitor
  };
  const std::vector<Layout> layouts{
      {"side by side", {{{0, 0, 3840, 2160}, 2.0f}, {{3840, 0, 1920, 1080}, 1.0f}}, {3840 - 454 - 10, 300, 909, 451}},
      {"one above the other",
       {{{0, 0, 3840, 2160}, 2.0f}, {{0, 2160, 1920, 1080}, 1.0f}},
       {500, 2160 - 225 - 10, 909, 451}},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    ScaleFollower follower(909, 451, 1.0f);
    ScreenRect window;
    const auto placements = settle(follower, layout.displays, layout.dropped, window);
    ASSERT_EQ(placements.size(), 1u) << "the window flips between the scales";
    EXPECT_EQ(follower.scale(), 2.0f);
    EXPECT_EQ(window.width, 1818);
    EXPECT_EQ(window.height, 902);
    EXPECT_NEAR(centre_x(window), centre_x(layout.dropped), 1);
    EXPECT_NEAR(centre_y(window), centre_y(layout.dropped), 1);
  }
}

TEST(ScaleFollower, TheSystemsShiftOfTheNewSizeDecidesNothingButTheNextDropDoes) {
  const std::vector<Display> displays{{{0, 0, 3840, 2160}, 2.0f}, {{3840, 0, 1920, 1080}, 1.0f}};
  ScaleFollower follower(909, 451, 1.0f);
  const auto placement = follower.window_moved({3840 - 464, 300, 909, 451}, 2.0f);
  ASSERT_TRUE(placement);
  // The system moves the doubled window right, its centre onto the 100 % monitor.
  const ScreenRect shifted{placement->window.x + 600, placement->window.y, 1818, 902};
  ASSERT_EQ(scale_at(displays, shifted), 1.0f);
  EXPECT_FALSE(follower.window_moved(shifted, scale_at(displays, shifted)));
  EXPECT_FALSE(follower.window_moved(shifted, scale_at(displays, shifted))) << "reported again";
  EXPECT_EQ(follower.scale(), 2.0f);
  // The player drags it further onto the 100 % monitor: that drop counts.
  const ScreenRect dragged{shifted.x + 40, shifted.y + 10, 1818, 902};
  const auto back = follower.window_moved(dragged, scale_at(displays, dragged));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->scale, 1.0f);
  EXPECT_EQ(back->window.width, 909);
  EXPECT_NEAR(centre_x(back->window), centre_x(dragged), 1);
}

TEST(ScaleFollower, MovesOnOneDisplayAndItsOwnPlacementChangeNothing) {
  ScaleFollower follower(909, 451, 1.0f);
  for (int x : {0, 100, 500}) {
    EXPECT_FALSE(follower.window_moved({x, 40, 909, 451}, 1.0f));
  }
  const auto placement = follower.window_moved({500, 40, 909, 451}, 1.5f);
  ASSERT_TRUE(placement);
  EXPECT_EQ(placement->window, (ScreenRect{500 + 454 - 682, 40 + 225 - 338, 1364, 677}));
  EXPECT_FALSE(follower.window_moved(placement->window, 1.5f));
}

// A new scale in the system's settings (WM_DPICHANGED) is followed without a
// move, around the centre, and its own placement's report is ignored too.
TEST(ScaleFollower, FollowsAScaleSettingChangedWithoutAMove) {
  ScaleFollower follower(909, 451, 1.0f);
  const ScreenRect window{200, 100, 909, 451};
  EXPECT_FALSE(follower.display_scale_changed(window, 1.0f));
  const auto placement = follower.display_scale_changed(window, 1.25f);
  ASSERT_TRUE(placement);
  EXPECT_EQ(placement->scale, 1.25f);
  EXPECT_EQ(placement->window.width, 1136);
  EXPECT_NEAR(centre_x(placement->window), centre_x(window), 1);
  const ScreenRect shifted{placement->window.x, placement->window.y + 30, 1136, 564};
  EXPECT_FALSE(follower.window_moved(shifted, 1.0f));
  EXPECT_EQ(follower.scale(), 1.25f);
}

}  // namespace
}  // namespace quillmoor::shell
