#pragma once
// An X server session for the window tests; there is none on Windows.
#ifndef _WIN32  // whole file

// A private X display for window tests: Xvfb with openbox as window manager
// (SDL's native move-drag needs one), plus the probes the tests need: screen
// pixels, windows by name, their geometry, the pointer and the cursor shape.
//
//   auto display = quillmoor::test::Xvfb::start();
//   ASSERT_TRUE(display) << display.error();
//   auto program = (*display)->launch({"/path/to/program"});
//   auto window = (*display)->find_window("Quill Moor launcher");
//
// Everything started here is stopped and reaped by the destructors.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillmoor/expected.h"

namespace quillmoor::test {

using namespace std::chrono_literals;

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Rgba& colour);
// Whether every channel of `actual` is within `tolerance` of `expected` (alpha ignored).
bool near(const Rgba& actual, const Rgba& expected, int tolerance);

// The whole screen at one moment, decoded.
class Screenshot {
 public:
  Screenshot(int width, int height, std::vector<Rgba> pixels);
  int width() const { return width_; }
  int height() const { return height_; }
  Rgba pixel(int x, int y) const;  // outside the screen: all zero

 private:
  int width_;
  int height_;
  std::vector<Rgba> pixels_;
};

struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;  // the client area, in screen pixels
};

// A program with its standard output piped to the test (standard error is
// passed through). The destructor stops it (SIGTERM, then SIGKILL) and reaps it.
class RunningProgram {
 public:
  static Expected<RunningProgram, std::string> start(const std::vector<std::string>& argv,
                                                     const std::vector<std::string>& extra_environment = {});
  RunningProgram(RunningProgram&& other) noexcept;
  RunningProgram& operator=(RunningProgram&& other) noexcept;
  ~RunningProgram();

  pid_t pid() const { return pid_; }
  // The next line of standard output without its line end; nothing on timeout or end of output.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = 5s);
  // Reads lines until one equals `line`; the lines read before it are appended to `skipped`.
  bool wait_for_line(const std::string& line, std::chrono::milliseconds timeout = 5s,
                     std::vector<std::string>* skipped = nullptr);
  // The exit status (128 + signal when killed); nothing on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = 5s);

 private:
  RunningProgram(pid_t pid, int output);
  void stop();

  pid_t pid_ = -1;
  int output_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

class Xvfb {
 public:
  // A screen of `screen` (WIDTHxHEIGHTxDEPTH) on a free display, with openbox managing it.
  static Expected<std::unique_ptr<Xvfb>, std::string> start(const std::string& screen = "1280x800x24");
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }  // ":N"
  std::string display_variable() const { return "DISPLAY=" + display_; }

  // Starts a program on this display, with `extra_environment` ("NAME=value") added.
  Expected<RunningProgram, std::string> launch(const std::vector<std::string>& argv,
                                               const std::vector<std::string>& extra_environment = {}) const;
  // Runs a program on this display to its end; its standard output, or nothing when it failed.
  std::optional<std::string> run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 10s) const;

  std::optional<Screenshot> screenshot() const;
  // The id of the first window whose title is exactly `title`, polled until `timeout`.
  std::optional<std::string> find_window(const std::string& title, std::chrono::milliseconds timeout = 10s) const;
  // The id of the first window of the program whose X class name is `class_name`
  // (SDL names it after the executable), whatever its title; polled like find_window.
  std::optional<std::string> find_window_of_class(const std::string& class_name,
                                                  std::chrono::milliseconds timeout = 10s) const;
  // The window's title as UTF-8 (_NET_WM_NAME); nothing when it has none.
  std::optional<std::string> window_title(const std::string& window) const;
  std::optional<WindowGeometry> window_geometry(const std::string& window) const;
  // Whether the window is on the screen (mapped and viewable); a hidden or
  // destroyed window is not.
  bool window_is_viewable(const std::string& window) const;

  void move_pointer(int x, int y) const;
  void press(int button = 1) const;
  void release(int button = 1) const;
  void click(int button = 1) const;
  // Types keys by their X names, e.g. {"Down", "Right", "space"}, to the focused window.
  void type_keys(const std::vector<std::string>& keys) const;

  // An identity of the cursor shape shown now (size, hot spot and a hash of
  // its pixels); equal identities mean the same shape.
  std::optional<std::string> cursor() const;
  // The identity of an X font cursor (e.g. "hand2", "left_ptr") as this display
  // shows it. Moves the pointer to the screen's bottom right corner.
  std::optional<std::string> font_cursor(const std::string& shape) const;
  // Polls cursor() until it equals `identity`.
  bool wait_for_cursor(const std::string& identity, std::chrono::milliseconds timeout = 3s) const;

 private:
  Xvfb(RunningProgram server, std::string display);
  Expected<void, std::string> start_window_manager();

  RunningProgram server_;
  std::optional<RunningProgram> window_manager_;
  std::string display_;
};

// The path of a helper program built from tests/tools.
std::string tool_path(const std::string& name);

}  // namespace quillmoor::test

#endif  // _WIN32
