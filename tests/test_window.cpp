// Drives the window under Xvfb.
#ifndef _WIN32  // whole file

// The real launcher window under Xvfb with openbox: what it shows at each
// position, the cursor, the move-drag and the close button.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "paths.h"
#include "stb_image.h"
#include "xvfb.h"

namespace quillmoor::test {
namespace {

constexpr Rgba track_colour{10, 10, 10, 255};
constexpr Rgba fill_colour{243, 116, 41, 255};
constexpr Rgba cross_grey{197, 197, 197, 255};
constexpr Rgba link_colour{115, 87, 73, 255};
constexpr const char* site = "https://quillmoor.example/news?from=launcher";

// A free spot of the top row: right of the link, left of the close button.
constexpr int free_row_x = 450;
constexpr int free_row_y = 25;
constexpr int link_x = 60;
constexpr int link_y = 25;
constexpr int close_x = 877;
constexpr int close_y = 24;
constexpr int artwork_x = 450;
constexpr int artwork_y = 200;

// The source artwork, to compare the screen with.
class Artwork {
 public:
  Artwork() {
    const auto path = source_dir() / "assets" / "bkg.png";
    int channels = 0;
    pixels_ = stbi_load(path.c_str(), &width_, &height_, &channels, 4);
  }
  ~Artwork() { stbi_image_free(pixels_); }
  Artwork(const Artwork&) = delete;
  Artwork& operator=(const Artwork&) = delete;

  bool loaded() const { return pixels_ != nullptr && width_ == 909 && height_ == 451; }
  Rgba pixel(int x, int y) const {
    const unsigned char* p = pixels_ + (static_cast<std::size_t>(y) * width_ + x) * 4;
    return {p[0], p[1], p[2], p[3]};
  }

 private:
  unsigned char* pixels_ = nullptr;
  int width_ = 0;
  int height_ = 0;
};

// The window shows the artwork over its clear colour (12, 12, 12) at alpha
// 180, premultiplied, as a 24-bit screen shows the blend.
Rgba over_clear_colour(const Rgba& art) {
  const double alpha = art.a / 255.0;
  const double clear = 12.0 * 180.0 / 255.0;
  auto blend = [&](std::uint8_t c) { return static_cast<std::uint8_t>(c * alpha + clear * (1.0 - alpha) + 0.5); };
  return {blend(art.r), blend(art.g), blend(art.b), 255};
}

class WindowTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = Xvfb::start();
    ASSERT_TRUE(started) << started.error();
    display_ = std::move(*started).release();
    hand_ = display_->font_cursor("hand2").value_or("");
    arrow_ = display_->font_cursor("left_ptr").value_or("");
  }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(display_, nullptr);
    ASSERT_FALSE(hand_.empty());
    ASSERT_FALSE(arrow_.empty());
    ASSERT_NE(hand_, arrow_);
  }

  // Opens the window through the driver and waits until it has drawn.
  void open(const std::vector<std::string>& arguments = {}) {
    std::vector<std::string> argv{tool_path("window_driver")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto program = display_->launch(argv);
    ASSERT_TRUE(program) << program.error();
    driver_.emplace(std::move(*program));
    ASSERT_TRUE(driver_->wait_for_line("ready", 10s));
    auto window = display_->find_window("Quill Moor launcher");
    ASSERT_TRUE(window);
    window_ = *window;
    auto geometry = display_->window_geometry(window_);
    ASSERT_TRUE(geometry);
    geometry_ = *geometry;
  }

  std::optional<WindowGeometry> current_geometry() const { return display_->window_geometry(window_); }

  // Positions are window points; the screen has one pixel per point.
  void move_to(int x, int y) const { display_->move_pointer(geometry_.x + x, geometry_.y + y); }

  Screenshot screenshot() const {
    auto shot = display_->screenshot();
    EXPECT_TRUE(shot);
    return shot ? std::move(*shot) : Screenshot(0, 0, {});
  }

  Rgba window_pixel(const Screenshot& shot, int x, int y) const {
    return shot.pixel(geometry_.x + x, geometry_.y + y);
  }

  bool any_pixel_in(const Screenshot& shot, int x0, int y0, int x1, int y1,
                    const std::function<bool(const Rgba&)>& wanted) const {
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        if (wanted(window_pixel(shot, x, y))) {
          return true;
        }
      }
    }
    return false;
  }

  // Presses at one window point, moves the pointer by (dx, dy) in steps and releases.
  void drag(int x, int y, int dx, int dy) const {
    move_to(x, y);
    display_->press();
    constexpr int steps = 4;
    for (int step = 1; step <= steps; ++step) {
      move_to(x + dx * step / steps, y + dy * step / steps);
    }
    display_->release();
  }

  bool wait_for_geometry(const std::function<bool(const WindowGeometry&)>& wanted) const {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    do {
      if (auto geometry = current_geometry(); geometry && wanted(*geometry)) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  static Xvfb* display_;
  static std::string hand_;
  static std::string arrow_;
  std::optional<RunningProgram> driver_;
  std::string window_;
  WindowGeometry geometry_;
};

Xvfb* WindowTest::display_ = nullptr;
std::string WindowTest::hand_;
std::string WindowTest::arrow_;

bool is_white(const Rgba& c) { return c.r >= 235 && c.g >= 235 && c.b >= 235; }
bool is_red(const Rgba& c) { return c.r >= 220 && c.g <= 40 && c.b <= 40; }

TEST_F(WindowTest, OpensBorderlessAt909By451) {
  open();
  EXPECT_EQ(geometry_.width, 909);
  EXPECT_EQ(geometry_.height, 451);
  // Motif hints: decorations flag set, no decorations; the manager adds no frame.
  const auto hints = display_->run({"xprop", "-id", window_, "_MOTIF_WM_HINTS", "_NET_FRAME_EXTENTS"});
  ASSERT_TRUE(hints);
  EXPECT_NE(hints->find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0"), std::string::npos) << *hints;
  EXPECT_NE(hints->find("_NET_FRAME_EXTENTS(CARDINAL) = 0, 0, 0, 0"), std::string::npos) << *hints;
}

TEST_F(WindowTest, ShowsTheArtworkStretchedOverTheWholeWindow) {
  const Artwork artwork;
  ASSERT_TRUE(artwork.loaded());
  open();
  const Screenshot shot = screenshot();
  // Away from every widget, including both bottom corners and a spot inside
  // the close button's square that the cross leaves free.
  const std::vector<std::pair<int, int>> points{{artwork_x, artwork_y}, {100, 300}, {800, 100}, {5, 445},
                                                {903, 445}, {300, 380},           {870, 24}};
  for (const auto& [x, y] : points) {
    EXPECT_PRED3(near, window_pixel(shot, x, y), artwork.pixel(x, y), 3) << "at " << x << ", " << y;
  }
}

TEST_F(WindowTest, ClearColourShowsThroughThePartlyTransparentEdge) {
  const Artwork artwork;
  ASSERT_TRUE(artwork.loaded());
  open();
  const Screenshot shot = screenshot();
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{450, 0}, {0, 200}, {908, 300}}) {
    const Rgba art = artwork.pixel(x, y);
    ASSERT_LT(art.a, 255) << "the artwork's edge should be partly transparent";
    EXPECT_PRED3(near, window_pixel(shot, x, y), over_clear_colour(art), 3) << "at " << x << ", " << y;
  }
}

TEST_F(WindowTest, DrawsTheCloseCrossAtTheRightEndOfTheTopRow) {
  open();
  const Screenshot shot = screenshot();
  // The cross's centre, and a point on each arm.
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{close_x, close_y}, {873, 20}, {881, 28}, {880, 20}}) {
    EXPECT_PRED3(near, window_pixel(shot, x, y), cross_grey, 8) << "at " << x << ", " << y;
  }
}

TEST_F(WindowTest, DrawsTheLinkInItsColour) {
  open();
  const Screenshot shot = screenshot();
  EXPECT_TRUE(any_pixel_in(shot, 24, 16, 200, 37, [](const Rgba& c) { return near(c, link_colour, 4); }));
}

TEST_F(WindowTest, ProgressBarFillsHalfTheTrackAtOneHalf) {
  open({"--progress", "0.5"});
  const Screenshot shot = screenshot();
  for (int y : {427, 431, 434}) {
    EXPECT_EQ(window_pixel(shot, 24, y), fill_colour) << "y " << y;
    EXPECT_EQ(window_pixel(shot, 453, y), fill_colour) << "y " << y;
    EXPECT_EQ(window_pixel(shot, 455, y), track_colour) << "y " << y;
    EXPECT_EQ(window_pixel(shot, 884, y), track_colour) << "y " << y;
  }
  // Nothing of the bar outside x 24..885, y 427..435.
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{23, 431}, {885, 431}, {300, 426}, {300, 435}}) {
    const Rgba pixel = window_pixel(shot, x, y);
    EXPECT_NE(pixel, fill_colour) << "at " << x << ", " << y;
    EXPECT_NE(pixel, track_colour) << "at " << x << ", " << y;
  }
}

TEST_F(WindowTest, ProgressOutOfRangeShowsAnEmptyOrFullTrack) {
  struct Case {
    const char* progress;
    Rgba at_right_end;
  };
  for (const Case& c : {Case{"nan", track_colour}, Case{"-inf", track_colour}, Case{"inf", fill_colour},
                        Case{"1.5", fill_colour}}) {
    SCOPED_TRACE(c.progress);
    open({"--progress", c.progress});
    const Screenshot shot = screenshot();
    EXPECT_EQ(window_pixel(shot, 24, 431), c.at_right_end);
    EXPECT_EQ(window_pixel(shot, 884, 431), c.at_right_end);
    driver_.reset();
  }
}

TEST_F(WindowTest, StatusTextIsWhiteAboveTheProgressBar) {
  open({"--status", "Downloading"});
  const Screenshot shot = screenshot();
  EXPECT_TRUE(any_pixel_in(shot, 24, 406, 120, 424, is_white));
  EXPECT_FALSE(any_pixel_in(shot, 24, 406, 120, 424, is_red));
  // Nothing of it outside its row.
  EXPECT_FALSE(any_pixel_in(shot, 24, 395, 200, 405, is_white));
}

TEST_F(WindowTest, StatusTextIsRedWhileFailed) {
  open({"--status", "Failed: http could not connect", "--failed"});
  const Screenshot shot = screenshot();
  EXPECT_TRUE(any_pixel_in(shot, 24, 406, 200, 424, is_red));
  EXPECT_FALSE(any_pixel_in(shot, 24, 406, 200, 424, is_white));
}

TEST_F(WindowTest, LongStatusRunsPastTheMarginOnOneLine) {
  open({"--status", std::string(200, 'W')});
  const Screenshot shot = screenshot();
  EXPECT_TRUE(any_pixel_in(shot, 886, 406, 909, 424, is_white)) << "cut at the margin instead of the window edge";
  EXPECT_FALSE(any_pixel_in(shot, 24, 380, 909, 405, is_white)) << "wrapped onto a second line";
}

TEST_F(WindowTest, HandCursorOverTheLinkAndTheCloseButtonOnly) {
  open();
  move_to(link_x, link_y);
  EXPECT_TRUE(display_->wait_for_cursor(hand_)) << "over the link";
  move_to(artwork_x, artwork_y);
  EXPECT_TRUE(display_->wait_for_cursor(arrow_)) << "over the artwork";
  move_to(close_x, close_y);
  EXPECT_TRUE(display_->wait_for_cursor(hand_)) << "over the close button";
  move_to(free_row_x, free_row_y);
  EXPECT_TRUE(display_->wait_for_cursor(arrow_)) << "over the free top row";
}

TEST_F(WindowTest, ClickOnTheLinkOpensTheFullAddress) {
  open();
  move_to(link_x, link_y);
  display_->click();
  EXPECT_TRUE(driver_->wait_for_line(std::string("open_url ") + site));
}

TEST_F(WindowTest, DragOnTheFreeTopRowMovesTheWindowAndOnTheArtworkDoesNot) {
  open();
  const WindowGeometry start = geometry_;
  drag(artwork_x, artwork_y, 60, 40);
  drag(free_row_x, free_row_y, 100, 50);
  EXPECT_TRUE(wait_for_geometry([&](const WindowGeometry& g) { return g.x != start.x || g.y != start.y; }));
  const auto moved = current_geometry();
  ASSERT_TRUE(moved);
  // Only the second drag moved it, by exactly its distance.
  EXPECT_EQ(moved->x - start.x, 100);
  EXPECT_EQ(moved->y - start.y, 50);
}

TEST_F(WindowTest, CloseButtonWithoutReceiverOnlyRequestsTheClose) {
  open();
  move_to(close_x, close_y);
  display_->click();
  std::vector<std::string> before;
  ASSERT_TRUE(driver_->wait_for_line("close_requested", 5s, &before));
  EXPECT_EQ(std::count(before.begin(), before.end(), "cancel received"), 0);
  EXPECT_EQ(driver_->wait(), 0);
}

TEST_F(WindowTest, CloseButtonSendsCancelToItsReceiver) {
  open({"--cancel-receiver"});
  move_to(close_x, close_y);
  display_->click();
  std::vector<std::string> before;
  ASSERT_TRUE(driver_->wait_for_line("close_requested", 5s, &before));
  EXPECT_EQ(std::count(before.begin(), before.end(), "cancel received"), 1);
  EXPECT_EQ(driver_->wait(), 0);
}

TEST_F(WindowTest, ImagesThatCannotBeDecodedShowAMarkerAndTheButtonStillWorks) {
  open({"--no-textures"});
  const Screenshot shot = screenshot();
  const Rgba marker{255, 0, 0, 255};
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{0, 200}, {908, 200}, {450, 450}, {869, 24}, {884, 24}}) {
    EXPECT_EQ(window_pixel(shot, x, y), marker) << "at " << x << ", " << y;
  }
  // The clear colour shows where the artwork would be.
  EXPECT_PRED3(near, window_pixel(shot, artwork_x, artwork_y), over_clear_colour({0, 0, 0, 0}), 2);
  move_to(close_x, close_y);
  display_->click();
  EXPECT_TRUE(driver_->wait_for_line("close_requested"));
}

// Reads frame reports until none came for `quiet`; the number read, or
// nothing when the frames never stopped within `limit`.
std::optional<int> frames_until_quiet(RunningProgram& driver, std::chrono::milliseconds quiet,
                                      std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int frames = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto line = driver.read_line(quiet);
    if (!line) {
      return frames;
    }
    frames += line->rfind("frame ", 0) == 0 ? 1 : 0;
  }
  return std::nullopt;
}

TEST_F(WindowTest, RepaintsOnlyOnInput) {
  open({"--report-frames"});
  ASSERT_TRUE(frames_until_quiet(*driver_, 300ms, 5s)) << "an idle window keeps drawing";
  move_to(artwork_x, artwork_y);
  const auto after_move = frames_until_quiet(*driver_, 300ms, 5s);
  ASSERT_TRUE(after_move) << "the window keeps drawing after one pointer move";
  EXPECT_GE(*after_move, 1);
  EXPECT_LE(*after_move, 12);
}

TEST(Window, FailsWithoutADisplay) {
  auto driver = RunningProgram::start({tool_path("window_driver")}, {"DISPLAY=", "WAYLAND_DISPLAY="});
  ASSERT_TRUE(driver) << driver.error();
  EXPECT_EQ(driver->wait(10s), 101);
}

TEST_F(WindowTest, CloseButtonAnswersTheKeyboard) {
  open({"--cancel-receiver"});
  // The first arrow key focuses the link; the next one moves to the button.
  display_->type_keys({"Down", "Right", "space"});
  std::vector<std::string> before;
  ASSERT_TRUE(driver_->wait_for_line("close_requested", 5s, &before));
  EXPECT_EQ(std::count(before.begin(), before.end(), "cancel received"), 1);
}

}  // namespace
}  // namespace quillmoor::test

#endif  // _WIN32
