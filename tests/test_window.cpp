// Drives the window under Xvfb.
#ifndef _WIN32  // whole file

// The real launcher window under Xvfb with openbox: what it shows at each
// position, the cursor, the move-drag and the close button.

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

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
  static void SetUpTestSuite() { start_display("1280x800x24"); }
  // `resources`: the desktop's X resources (the cursors' size follows Xft.dpi too).
  static void start_display(const std::string& screen, const std::string& resources = "") {
    auto started = Xvfb::start(screen);
    ASSERT_TRUE(started) << started.error();
    display_ = std::move(*started).release();
    if (!resources.empty()) {
      ASSERT_TRUE(
          display_->run({"xprop", "-root", "-f", "RESOURCE_MANAGER", "8s", "-set", "RESOURCE_MANAGER", resources}));
    }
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
  void open(const std::vector<std::string>& arguments = {}, const std::vector<std::string>& environment = {}) {
    std::vector<std::string> argv{tool_path("window_driver")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto program = display_->launch(argv, environment);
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

  Rgba window_pixel(const Screenshot& shot, int x, int y) const { return shot.pixel(geometry_.x + x, geometry_.y + y); }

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

  // Polls screenshots until the window pixel at (x, y) is `wanted`.
  bool wait_for_pixel(int x, int y, const std::function<bool(const Rgba&)>& wanted) const {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    do {
      if (auto shot = display_->screenshot(); shot && wanted(window_pixel(*shot, x, y))) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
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
  const std::vector<std::pair<int, int>> points{
      {artwork_x, artwork_y}, {100, 300}, {800, 100}, {5, 445}, {903, 445}, {300, 380}, {870, 24}};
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
  for (const Case& c :
       {Case{"nan", track_colour}, Case{"-inf", track_colour}, Case{"inf", fill_colour}, Case{"1.5", fill_colour}}) {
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

// Older graphics (Intel HD 2000/3000 stop at 3.1; others at 2.1) get an
// older context, and the window looks the same.
TEST_F(WindowTest, DrawsTheSameOnOlderOpenGl) {
  const Artwork artwork;
  ASSERT_TRUE(artwork.loaded());
  for (const char* version : {"3.1", "3.0", "2.1"}) {
    SCOPED_TRACE(version);
    open({"--progress", "0.5"}, {std::string("MESA_GL_VERSION_OVERRIDE=") + version});
    const Screenshot shot = screenshot();
    EXPECT_PRED3(near, window_pixel(shot, artwork_x, artwork_y), artwork.pixel(artwork_x, artwork_y), 3);
    EXPECT_PRED3(near, window_pixel(shot, close_x, close_y), cross_grey, 8);
    EXPECT_EQ(window_pixel(shot, 24, 431), fill_colour);
    EXPECT_EQ(window_pixel(shot, 884, 431), track_colour);
    EXPECT_TRUE(any_pixel_in(shot, 24, 16, 200, 37, [](const Rgba& c) { return near(c, link_colour, 4); }));
    move_to(close_x, close_y);
    display_->click();
    EXPECT_TRUE(driver_->wait_for_line("close_requested"));
    EXPECT_EQ(driver_->wait(), 0);
    driver_.reset();
  }
}

// Below 2.1 no context serves, and no window shows at all.
TEST_F(WindowTest, WithoutAUsableContextNoWindowShows) {
  auto driver = display_->launch({tool_path("window_driver")}, {"MESA_GL_VERSION_OVERRIDE=2.0"});
  ASSERT_TRUE(driver) << driver.error();
  EXPECT_EQ(driver->wait(10s), 101);
  EXPECT_FALSE(display_->find_window("Quill Moor launcher", 0ms));
}

TEST(Window, FailsWithoutADisplay) {
  auto driver = RunningProgram::start({tool_path("window_driver")}, {"DISPLAY=", "WAYLAND_DISPLAY="});
  ASSERT_TRUE(driver) << driver.error();
  EXPECT_EQ(driver->wait(10s), 101);
}

TEST_F(WindowTest, TabShowsAFocusRingOnTheLinkThenOnTheCloseButton) {
  open();
  // The left side of each ring: 2 points wide, 2 points out from the widget
  // (the link starts at x 24, the close button at x 869).
  constexpr int link_ring_x = 21;
  constexpr int close_ring_x = 866;
  const Screenshot before = screenshot();
  ASSERT_FALSE(is_white(window_pixel(before, link_ring_x, link_y)));
  ASSERT_FALSE(is_white(window_pixel(before, close_ring_x, close_y)));

  display_->type_keys({"Tab"});
  EXPECT_TRUE(wait_for_pixel(link_ring_x, link_y, is_white)) << "no ring around the link";
  EXPECT_FALSE(is_white(window_pixel(screenshot(), close_ring_x, close_y)));

  display_->type_keys({"Tab"});
  EXPECT_TRUE(wait_for_pixel(close_ring_x, close_y, is_white)) << "no ring around the close button";
  EXPECT_FALSE(is_white(window_pixel(screenshot(), link_ring_x, link_y)));

  display_->type_keys({"shift+Tab"});
  EXPECT_TRUE(wait_for_pixel(link_ring_x, link_y, is_white)) << "Shift+Tab did not go back to the link";
  // Only moved, never pressed.
  EXPECT_FALSE(driver_->read_line(300ms));
}

// "Open log folder" under the bar, in the failed state only; it hands the
// folder to the system as the web link hands its address.
constexpr int log_link_x = 60;
constexpr int log_link_y = 443;
const std::string kDataHome = "/tmp/quillmoor-window-test-data";

TEST_F(WindowTest, OpenLogFolderUnderTheFailureOpensTheLogFolder) {
  open({"--status", "Failed: http could not connect", "--failed"}, {"XDG_DATA_HOME=" + kDataHome});
  const Screenshot shot = screenshot();
  EXPECT_TRUE(any_pixel_in(shot, 24, 437, 120, 451, is_white)) << "no link under the bar";
  for (int y : {427, 434}) EXPECT_EQ(window_pixel(shot, 60, y), track_colour) << "the bar stays whole at y " << y;
  move_to(log_link_x, log_link_y);
  EXPECT_TRUE(display_->wait_for_cursor(hand_));
  display_->click();
  EXPECT_TRUE(driver_->wait_for_line("open_url " + kDataHome + "/tarnwick/QLR/logs"));
}

TEST_F(WindowTest, NoLogFolderLinkUnlessFailed) {
  open({"--status", "Downloading"}, {"XDG_DATA_HOME=" + kDataHome});
  EXPECT_FALSE(any_pixel_in(screenshot(), 24, 437, 120, 451, is_white));
  move_to(log_link_x, log_link_y);
  display_->click();
  EXPECT_FALSE(driver_->read_line(300ms));
}

TEST_F(WindowTest, TabReachesTheLogFolderLinkAfterTheCloseButton) {
  open({"--status", "Failed: http could not connect", "--failed"}, {"XDG_DATA_HOME=" + kDataHome});
  constexpr int log_ring_x = 21;  // 2 points wide, 2 points out from the link at x 24
  ASSERT_FALSE(is_white(window_pixel(screenshot(), log_ring_x, log_link_y)));
  display_->type_keys({"Tab", "Tab", "Tab"});
  EXPECT_TRUE(wait_for_pixel(log_ring_x, log_link_y, is_white)) << "no ring around the log folder link";
  display_->type_keys({"space"});
  EXPECT_TRUE(driver_->wait_for_line("open_url " + kDataHome + "/tarnwick/QLR/logs"));
  // Round and round: the next Tab goes back to the web link.
  display_->type_keys({"Tab"});
  EXPECT_TRUE(wait_for_pixel(21, link_y, is_white)) << "Tab did not go round to the web link";
}

TEST_F(WindowTest, CloseButtonAnswersTheKeyboard) {
  open({"--cancel-receiver"});
  // The first arrow key focuses the link; the next one moves to the button.
  display_->type_keys({"Down", "Right", "space"});
  std::vector<std::string> before;
  ASSERT_TRUE(driver_->wait_for_line("close_requested", 5s, &before));
  EXPECT_EQ(std::count(before.begin(), before.end(), "cancel received"), 1);
}

TEST_F(WindowTest, EnterActivatesTheFocusedControlAsSpaceDoes) {
  open();
  display_->type_keys({"Tab", "Return"});
  EXPECT_TRUE(driver_->wait_for_line(std::string("open_url ") + site));
  display_->type_keys({"Tab", "KP_Enter"});
  EXPECT_TRUE(driver_->wait_for_line("close_requested"));
}

TEST_F(WindowTest, EnterBeforeAnyFocusIsShownPressesNothing) {
  open();
  display_->type_keys({"Return"});
  EXPECT_FALSE(driver_->read_line(300ms));
}

// Escape, and closing the window the system's way (Alt+F4 through the window
// manager), are the close button: the cancel goes out and the app decides when
// the window closes.
TEST_F(WindowTest, EscapeAndAltF4AreTheCloseButton) {
  for (const char* key : {"Escape", "alt+F4"}) {
    SCOPED_TRACE(key);
    open({"--cancel-receiver"});
    display_->run({"xdotool", "windowactivate", "--sync", window_});
    display_->type_keys({key});
    std::vector<std::string> before;
    ASSERT_TRUE(driver_->wait_for_line("close_requested", 5s, &before));
    EXPECT_EQ(std::count(before.begin(), before.end(), "cancel received"), 1);
    EXPECT_EQ(driver_->wait(), 0);
    driver_.reset();
  }
}

// Windows' high-contrast theme: the system's colours, no artwork.
TEST_F(WindowTest, HighContrastDrawsInTheSystemsColours) {
  constexpr Rgba black{0, 0, 0, 255};
  constexpr Rgba white{255, 255, 255, 255};
  constexpr Rgba yellow{255, 255, 0, 255};
  constexpr Rgba cyan{0, 255, 255, 255};
  open({"--high-contrast", "--progress", "0.5", "--status", "Failed: http could not connect", "--failed"});
  const Screenshot shot = screenshot();
  EXPECT_EQ(window_pixel(shot, artwork_x, artwork_y), black);
  EXPECT_EQ(window_pixel(shot, 5, 445), black);
  EXPECT_TRUE(any_pixel_in(shot, 24, 16, 200, 37, [&](const Rgba& c) { return near(c, yellow, 4); }));
  EXPECT_FALSE(any_pixel_in(shot, 24, 16, 200, 37, [](const Rgba& c) { return near(c, link_colour, 20); }));
  // A failure in the text colour, not red.
  EXPECT_TRUE(any_pixel_in(shot, 24, 406, 200, 424, is_white));
  EXPECT_FALSE(any_pixel_in(shot, 24, 406, 200, 424, is_red));
  // The fill in the highlight colour, the rest of the track bordered in the text colour.
  EXPECT_EQ(window_pixel(shot, 300, 431), cyan);
  EXPECT_EQ(window_pixel(shot, 700, 431), black);
  EXPECT_EQ(window_pixel(shot, 700, 427), white);
  display_->type_keys({"Tab"});
  EXPECT_TRUE(wait_for_pixel(21, link_y, is_white)) << "no focus ring in the text colour";
}

// The status row's pixels, to tell two texts apart.
std::vector<Rgba> status_row(const Screenshot& shot, const WindowGeometry& window) {
  std::vector<Rgba> pixels;
  for (int y = 406; y < 424; ++y) {
    for (int x = 24; x < 300; ++x) {
      pixels.push_back(shot.pixel(window.x + x, window.y + y));
    }
  }
  return pixels;
}

// Characters beyond Latin-1 are drawn, not shown as the fallback "?": Cyrillic
// and Greek from the embedded font, Thai from a system font (fontconfig's).
TEST_F(WindowTest, DrawsTheCharactersOfTheTextShownWhateverTheScript) {
  const auto status_pixels = [&](const std::string& status) {
    open({"--status", status, "--no-textures"});
    // The frame that meets new characters asks for another with them.
    std::this_thread::sleep_for(300ms);
    auto pixels = status_row(screenshot(), geometry_);
    driver_.reset();
    return pixels;
  };
  const auto unknown = status_pixels("??????");
  for (const char* text : {"ЖЖЖЖЖЖ", "ΩΩΩΩΩΩ", "ĦĦĦĦĦĦ", "ขขขขขข"}) {
    SCOPED_TRACE(text);
    const auto drawn = status_pixels(text);
    EXPECT_NE(drawn, unknown) << "drawn as the fallback character";
    EXPECT_NE(drawn, status_pixels("")) << "not drawn at all";
  }
}

// A desktop at 200 %: X11 has no per-monitor DPI, so the desktop publishes its
// scale as the Xft.dpi resource (192 = 2 x 96), which the launcher follows.
// The widest status line a download shows: it must fit between the margins.
const std::string kLongestDownloadStatus = "Downloading 999.9 GB of 999.9 GB \xC2\xB7 999.9 MB/s \xC2\xB7 999 min left";

// Where the status line's text pixels lie, on the plain clear colour, at
// `scale` pixels per point: the text's own white, and its soft edge.
struct StatusPixels {
  int solid = 0;
  int edge = 0;
  int left = INT_MAX;
  int right = -1;
  int top = INT_MAX;
  int bottom = -1;
  double edge_per_solid() const { return solid == 0 ? 1e9 : static_cast<double>(edge) / solid; }
};

// A failure's text as long as the row, so that it stands on every part of
// the artwork the status line crosses.
const std::string kRowLongFailure =
    "Failed: http the server answered with a web page instead of the game files (a network sign-in page?) "
    "WWWWWWWWWWWWWWWWWWWWWWWW";

// WCAG 2 relative luminance and contrast ratio.
double channel_luminance(int value) {
  const double c = value / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}
double luminance(const Rgba& c) {
  return 0.2126 * channel_luminance(c.r) + 0.7152 * channel_luminance(c.g) + 0.0722 * channel_luminance(c.b);
}

// The contrast of the failure's red with the lightest pixel behind it: every
// pixel in the box of its glyphs that is neither red text nor a glyph's edge.
double failure_contrast(const Screenshot& shot, const WindowGeometry& window, int scale) {
  int left = INT_MAX, right = -1, top = INT_MAX, bottom = -1;
  for (int y = 380 * scale; y < 426 * scale; ++y) {
    for (int x = 0; x < 909 * scale; ++x) {
      const Rgba c = shot.pixel(window.x + x, window.y + y);
      if (c.r >= 220 && c.g <= 40 && c.b <= 40) {
        left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
      }
    }
  }
  if (right < 0) return 0.0;
  double lightest = 0.0;
  for (int y = top; y <= bottom; ++y) {
    for (int x = left; x <= right; ++x) {
      const Rgba c = shot.pixel(window.x + x, window.y + y);
      // A glyph's edge is its red over what lies behind: redder than any backdrop.
      const bool reddish = c.r > std::max(c.g, c.b) + 15;
      if (!reddish) lightest = std::max(lightest, luminance(c));
    }
  }
  return (luminance({255, 0, 0, 255}) + 0.05) / (lightest + 0.05);
}

TEST_F(WindowTest, FailureReadsAtAALevelContrastOnTheArtwork) {
  open({"--status", kRowLongFailure, "--failed"});
  EXPECT_GE(failure_contrast(screenshot(), geometry_, 1), 4.5);
}

TEST_F(WindowTest, LongestDownloadStatusFitsBetweenTheMargins) {
  open({"--no-textures", "--status", kLongestDownloadStatus});
  const Screenshot shot = screenshot();
  EXPECT_TRUE(any_pixel_in(shot, 24, 406, 300, 424, is_white));
  EXPECT_FALSE(any_pixel_in(shot, 885, 380, 909, 451, is_white)) << "past the right margin";
  EXPECT_FALSE(any_pixel_in(shot, 0, 380, 24, 451, is_white)) << "before the left margin";
  EXPECT_FALSE(any_pixel_in(shot, 24, 380, 885, 405, is_white)) << "wrapped onto a second line";
}

class HighDpiWindowTest : public WindowTest {
 protected:
  static void SetUpTestSuite() { start_display("2048x1152x24", "Xft.dpi:\t192\n"); }

  // Pixels of the link's text on the plain clear colour (no artwork): those
  // of the text's own colour, and those of its edge, between the two colours.
  struct TextPixels {
    int solid = 0;
    int edge = 0;
    double edge_per_solid() const { return solid == 0 ? 1e9 : static_cast<double>(edge) / solid; }
  };
  // The top left of the window, inside the red frame that stands in for the
  // artwork, at `scale` pixels per point.
  TextPixels link_text_pixels(int scale) const {
    const Screenshot shot = screenshot();
    const Rgba clear = over_clear_colour({0, 0, 0, 0});
    TextPixels pixels;
    for (int y = 4 * scale; y < 45 * scale; ++y) {
      for (int x = 4 * scale; x < 400 * scale; ++x) {
        const Rgba c = window_pixel(shot, x, y);
        if (near(c, link_colour, 6)) {
          ++pixels.solid;
        } else if (!near(c, clear, 6)) {
          ++pixels.edge;
        }
      }
    }
    return pixels;
  }
};

TEST_F(HighDpiWindowTest, OpensAtTwiceTheSize) {
  open();

  EXPECT_EQ(geometry_.width, 1818);
  EXPECT_EQ(geometry_.height, 902);
}

TEST_F(HighDpiWindowTest, QuillmoorScaleOverridesTheDesktop) {
  open({}, {"QUILLMOOR_SCALE=1"});
  EXPECT_EQ(geometry_.width, 909);
  EXPECT_EQ(geometry_.height, 451);
}

TEST_F(HighDpiWindowTest, ProgressBarAtTwiceTheCoordinates) {
  open({"--progress", "0.5"});
  const Screenshot shot = screenshot();
  // At 100 %: x 24..885, y 427..435, filled to 454.5.
  for (int y : {854, 862, 869}) {
    EXPECT_EQ(window_pixel(shot, 48, y), fill_colour) << "y " << y;
    EXPECT_EQ(window_pixel(shot, 908, y), fill_colour) << "y " << y;
    EXPECT_EQ(window_pixel(shot, 909, y), track_colour) << "y " << y;
    EXPECT_EQ(window_pixel(shot, 1769, y), track_colour) << "y " << y;
  }
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{47, 862}, {1770, 862}, {600, 853}, {600, 870}}) {
    const Rgba pixel = window_pixel(shot, x, y);
    EXPECT_NE(pixel, fill_colour) << "at " << x << ", " << y;
    EXPECT_NE(pixel, track_colour) << "at " << x << ", " << y;
  }
}

TEST_F(HighDpiWindowTest, CloseButtonAtTwiceTheCoordinates) {
  open();
  const Screenshot shot = screenshot();
  EXPECT_PRED3(near, window_pixel(shot, 2 * close_x, 2 * close_y), cross_grey, 8);
  move_to(2 * close_x, 2 * close_y);
  EXPECT_TRUE(display_->wait_for_cursor(hand_));
  display_->click();
  EXPECT_TRUE(driver_->wait_for_line("close_requested"));
}

TEST_F(HighDpiWindowTest, LongestDownloadStatusFitsAndStaysSharpAtTwiceTheSize) {
  const auto status_pixels = [this](int scale) {
    const Screenshot shot = screenshot();
    const Rgba clear = over_clear_colour({0, 0, 0, 0});
    StatusPixels pixels;
    for (int y = 380 * scale; y < 426 * scale; ++y) {
      for (int x = 0; x < 909 * scale; ++x) {
        const Rgba c = window_pixel(shot, x, y);
        // The text is white over the clear colour, its edge grey between them;
        // the red frame that stands in for the artwork is neither.
        const int lowest = std::min({c.r, c.g, c.b});
        const int highest = std::max({c.r, c.g, c.b});
        if (near(c, clear, 6) || highest - lowest > 12) continue;
        (is_white(c) ? pixels.solid : pixels.edge) += 1;
        pixels.left = std::min(pixels.left, x);
        pixels.right = std::max(pixels.right, x);
        pixels.top = std::min(pixels.top, y);
        pixels.bottom = std::max(pixels.bottom, y);
      }
    }
    return pixels;
  };
  open({"--no-textures", "--status", kLongestDownloadStatus}, {"QUILLMOOR_SCALE=1"});
  const StatusPixels at_100 = status_pixels(1);
  driver_.reset();
  open({"--no-textures", "--status", kLongestDownloadStatus});
  const StatusPixels at_200 = status_pixels(2);
  ASSERT_GT(at_100.solid, 0);
  for (const auto& [pixels, scale] : {std::pair{at_100, 1}, std::pair{at_200, 2}}) {
    SCOPED_TRACE(scale);
    EXPECT_GE(pixels.left, 24 * scale);
    EXPECT_LT(pixels.right, 885 * scale) << "fits between the margins";
    EXPECT_GE(pixels.top, 406 * scale) << "in its row, above the bar";
    EXPECT_LT(pixels.bottom, 426 * scale);
  }
  // Rasterised at the scale, the text's edge stays one pixel wide (see below).
  EXPECT_GT(at_200.solid, 3 * at_100.solid);
  EXPECT_LT(at_200.edge_per_solid(), 0.75 * at_100.edge_per_solid())
      << "100 %: " << at_100.solid << " solid, " << at_100.edge << " edge; 200 %: " << at_200.solid << " solid, "
      << at_200.edge << " edge";
}

TEST_F(HighDpiWindowTest, FailureReadsAtAALevelContrastOnTheArtwork) {
  open({"--status", kRowLongFailure, "--failed"});
  EXPECT_GE(failure_contrast(screenshot(), geometry_, 2), 4.5);
}

TEST_F(HighDpiWindowTest, TextIsRasterisedAtTheScaleNotStretched) {
  // The same link at 100 % and at 200 %, on the plain clear colour.
  open({"--no-textures"}, {"QUILLMOOR_SCALE=1"});
  const TextPixels at_100 = link_text_pixels(1);
  driver_.reset();
  open({"--no-textures"});
  const TextPixels at_200 = link_text_pixels(2);
  ASSERT_GT(at_100.solid, 0);
  // Twice the size has four times the text's area; stretched, its soft edge
  // would grow as much, but drawn sharp the edge stays one pixel wide and
  // grows only with the outline's length, twice.
  EXPECT_GT(at_200.solid, 3 * at_100.solid);
  EXPECT_LT(at_200.edge_per_solid(), 0.75 * at_100.edge_per_solid())
      << "100 %: " << at_100.solid << " solid, " << at_100.edge << " edge; 200 %: " << at_200.solid << " solid, "
      << at_200.edge << " edge";
}

}  // namespace
}  // namespace quillmoor::test

#endif  // _WIN32
