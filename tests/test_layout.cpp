// Geometry of the launcher window, checked without a window.

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <limits>

#include "view/layout.h"

namespace {

using quillmoor::shell::layout::Rect;
namespace layout = quillmoor::shell::layout;

// The margins are 24 at each side and 16 at top and bottom, so the 909 by 451 window leaves 909 -
// 24 = 885 and 451 - 16 = 435 as the far edges.
TEST(Layout, ContentAreaIsTheWindowLessItsMargins) {
  EXPECT_EQ(layout::window_rect(), (Rect{0, 0, 909, 451}));
  EXPECT_EQ(layout::content_rect(), (Rect{24, 16, 885, 435}));
}

// Heights of 16 and 18 both give a bottom edge of 34, so the row is never less than 18 tall; 21
// moves only the bottom edge, to 16 + 21 = 37.
TEST(Layout, TopRowIsAtLeastOneRowTallAndGrowsDownwards) {
  EXPECT_EQ(layout::top_row_rect(16), (Rect{24, 16, 885, 34}));
  EXPECT_EQ(layout::top_row_rect(18), (Rect{24, 16, 885, 34}));
  EXPECT_EQ(layout::top_row_rect(21), (Rect{24, 16, 885, 37}));
}

TEST(Layout, LinkSitsAtTheLeftEndCentredVertically) {
  const Rect row = layout::top_row_rect(21);
  EXPECT_EQ(layout::link_rect(row, 150, 21), (Rect{24, 16, 174, 37}));
  // The 14 tall link in an 18 tall row has 4 to spare, half of it above: 16 + 2 = 18.
  EXPECT_EQ(layout::link_rect(layout::top_row_rect(18), 150, 14), (Rect{24, 18, 174, 32}));
}

// The button is a 16 by 16 square ending at the row's right edge, 885 - 16 = 869. A taller row
// must not move it, unlike the link, which is centred.
TEST(Layout, CloseButtonSitsAtTheRightEndOnTheRowsTop) {
  EXPECT_EQ(layout::close_button_rect(layout::top_row_rect(18)), (Rect{869, 16, 885, 32}));
  EXPECT_EQ(layout::close_button_rect(layout::top_row_rect(24)), (Rect{869, 16, 885, 32}));
}

// The stack is built up from the content's bottom edge: a track 8 tall, a gap of 3, then a status
// row 18 tall. Text 12.5 tall centred in that row starts at 406 + (18 - 12.5) / 2 = 408.75.
TEST(Layout, BottomStackHasTheProgressBarBelowTheStatusRow) {
  EXPECT_EQ(layout::progress_track_rect(), (Rect{24, 427, 885, 435}));
  EXPECT_EQ(layout::status_row_rect(), (Rect{24, 406, 885, 424}));
  EXPECT_FLOAT_EQ(layout::centred_top(layout::status_row_rect(), 12.5f), 408.75f);
}

struct FillCase {
  const char* name;
  float progress;
  float fill_right_edge;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const FillCase& test_case, std::ostream* out) { *out << test_case.name; }

class ProgressFill : public testing::TestWithParam<FillCase> {};

TEST_P(ProgressFill, FillsTheTrackByTheClampedFraction) {
  const Rect fill = layout::progress_fill_rect(GetParam().progress);
  EXPECT_FLOAT_EQ(fill.x0, 24.0f);
  EXPECT_FLOAT_EQ(fill.x1, GetParam().fill_right_edge);
  EXPECT_FLOAT_EQ(fill.y0, 427.0f);
  EXPECT_FLOAT_EQ(fill.y1, 435.0f);
  // The fill counts as empty exactly when its right edge is still at the track's left edge, 24.
  EXPECT_EQ(fill.empty(), GetParam().fill_right_edge == 24.0f);
}

constexpr float infinity = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(Values, ProgressFill,
                         testing::Values(FillCase{"below_zero", -0.25f, 24.0f}, FillCase{"zero", 0.0f, 24.0f},
                                         FillCase{"half", 0.5f, 454.5f}, FillCase{"one", 1.0f, 885.0f},
                                         FillCase{"above_one", 1.75f, 885.0f},
                                         FillCase{"plus_infinity", infinity, 885.0f},
                                         FillCase{"minus_infinity", -infinity, 24.0f},
                                         FillCase{"not_a_number", std::numeric_limits<float>::quiet_NaN(), 24.0f}),
                         [](const testing::TestParamInfo<FillCase>& info) { return std::string(info.param.name); });

TEST(Layout, FillWidthNeverExceedsTheTrack) {
  EXPECT_FLOAT_EQ(layout::progress_fill_width(0.5f, 861.0f), 430.5f);
  EXPECT_FLOAT_EQ(layout::progress_fill_width(std::nanf(""), 861.0f), 0.0f);
  EXPECT_FLOAT_EQ(layout::progress_fill_width(2.0f, 96.0f), 96.0f);
}

// Left and top edges are inside, right and bottom edges outside, so two rectangles that share an
// edge never both contain a point on it.
TEST(Layout, RectContainsItsTopLeftButNotItsBottomRightEdge) {
  const Rect rect{10, 20, 30, 40};
  EXPECT_TRUE(rect.contains(10, 20));
  EXPECT_TRUE(rect.contains(29.9f, 39.9f));
  EXPECT_FALSE(rect.contains(30, 25));
  EXPECT_FALSE(rect.contains(15, 40));
  EXPECT_TRUE((Rect{}).empty());
  EXPECT_FALSE(rect.empty());
}

}  // namespace
