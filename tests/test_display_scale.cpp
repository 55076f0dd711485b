// The window's scale factor from a DPI and from QUILLMOOR_SCALE, checked without a window.

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "window/display_scale.h"

namespace {

using quillmoor::shell::parse_scale;
using quillmoor::shell::scale_from_dpi;

TEST(DisplayScale, FollowsTheDpiFrom100To400Percent) {
  struct Case {
    float dpi;
    float scale;
  };
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  constexpr float inf = std::numeric_limits<float>::infinity();
  for (const Case& c : {Case{96, 1}, Case{120, 1.25f}, Case{144, 1.5f}, Case{192, 2}, Case{288, 3},
                        // less than 100 % is not followed: the layout is not made for it
                        Case{72, 1}, Case{95, 1},
                        // beyond 400 % the window fits no screen
                        Case{384, 4}, Case{1000, 4},
                        // no DPI at all
                        Case{0, 1}, Case{-96, 1}, Case{nan, 1}, Case{inf, 1}}) {
    EXPECT_FLOAT_EQ(scale_from_dpi(c.dpi), c.scale) << "dpi " << c.dpi;
  }
}

TEST(DisplayScale, ParsesAScaleFrom1To4AndNothingElse) {
  struct Case {
    const char* text;
    std::optional<float> scale;
  };
  for (const Case& c :
       {Case{"1", 1.0f}, Case{"2", 2.0f}, Case{"1.25", 1.25f}, Case{"4", 4.0f}, Case{"", std::nullopt},
        Case{"0.5", std::nullopt}, Case{"4.5", std::nullopt}, Case{"2x", std::nullopt}, Case{" 2", std::nullopt},
        Case{"200%", std::nullopt}, Case{"nan", std::nullopt}, Case{"abc", std::nullopt}}) {
    EXPECT_EQ(parse_scale(c.text), c.scale) << '"' << c.text << '"';
  }
}

}  // namespace
