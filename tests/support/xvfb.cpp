// An X server session for the window tests; there is none on Windows.
#ifndef _WIN32  // whole file

#include "xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <thread>

#include "paths.h"
#include "spawn_support.h"
#include "stb_image.h"  // implemented by libstb, linked through the launcher

namespace quillmoor::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto poll_interval = 20ms;

// Clamped at zero because poll() takes a negative timeout as "wait forever".
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Owns one descriptor and closes it on scope exit, so early returns leak nothing; release() hands
// it on and leaves -1 behind.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Puts a backslash before each regex metacharacter, so "v1.0 (beta)" becomes "v1\.0 \(beta\)" and
// matches only itself.
std::string regex_escaped(const std::string& text) {
  std::string result;
  for (char c : text) {
    if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) {
      result += '\\';
    }
    result += c;
  }
  return result;
}

// The process id keeps parallel test processes apart, and the atomic counter keeps calls within
// one process apart.
std::filesystem::path unique_temp_path(const std::string& suffix) {
  static std::atomic<int> counter{0};
  return std::filesystem::temp_directory_path() /
         ("quillmoor-xvfb-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + suffix);
}

struct StbiFree {
  void operator()(unsigned char* pixels) const { stbi_image_free(pixels); }
};

}  // namespace

std::ostream& operator<<(std::ostream& out, const Rgba& colour) {
  return out << "(" << int(colour.r) << ", " << int(colour.g) << ", " << int(colour.b) << ", " << int(colour.a) << ")";
}

bool near(const Rgba& actual, const Rgba& expected, int tolerance) {
  // The channels are promoted to int before the subtraction, so 0 - 255 is -255 and does not wrap.
  return std::abs(actual.r - expected.r) <= tolerance && std::abs(actual.g - expected.g) <= tolerance &&
         std::abs(actual.b - expected.b) <= tolerance;
}

Screenshot::Screenshot(int width, int height, std::vector<Rgba> pixels)
    : width_(width), height_(height), pixels_(std::move(pixels)) {}

Rgba Screenshot::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) {
    return {};
  }
  // Pixels are stored row by row: at width 1280, (5, 2) is index 2 * 1280 + 5 = 2565.
  return pixels_[static_cast<std::size_t>(y) * width_ + x];
}

// --- RunningProgram ---------------------------------------------------------

Expected<RunningProgram, std::string> RunningProgram::start(const std::vector<std::string>& argv,
                                                            const std::vector<std::string>& extra_environment) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return unexpected(std::string("pipe: ") + std::strerror(errno));
  }
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);
  harness::SpawnActions actions;
  posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO);

  std::vector<std::string> arguments = argv;
  std::vector<std::string> environment = harness::environment_with(extra_environment);
  auto c_arguments = harness::c_strings(arguments);
  auto c_environment = harness::c_strings(environment);
  pid_t pid = -1;
  const int error =
      posix_spawnp(&pid, c_arguments[0], actions.get(), nullptr, c_arguments.data(), c_environment.data());
  if (error != 0) {
    return unexpected("starting " + argv[0] + ": " + std::strerror(error));
  }
  return RunningProgram(pid, read_end.release());
}

RunningProgram::RunningProgram(pid_t pid, int output) : pid_(pid), output_(output) {}

// The source is left with pid and descriptor -1, so its destructor neither signals the process nor
// closes the pipe.
RunningProgram::RunningProgram(RunningProgram&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      output_(std::exchange(other.output_, -1)),
      buffer_(std::move(other.buffer_)),
      status_(other.status_) {}

RunningProgram& RunningProgram::operator=(RunningProgram&& other) noexcept {
  if (this != &other) {
    // The program held so far must be stopped and reaped before its pid and descriptor are
    // overwritten.
    stop();
    pid_ = std::exchange(other.pid_, -1);
    output_ = std::exchange(other.output_, -1);
    buffer_ = std::move(other.buffer_);
    status_ = other.status_;
  }
  return *this;
}

RunningProgram::~RunningProgram() { stop(); }

// Signals only while no exit status is known, because a reaped pid may already belong to another
// process. wait() allows three seconds after SIGTERM; after SIGKILL the blocking waitpid reaps the
// child. Resetting both fields makes a second call harmless.
void RunningProgram::stop() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGTERM);
    if (!wait(3s)) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  if (output_ >= 0) {
    close(output_);
    output_ = -1;
  }
  pid_ = -1;
}

// Serves lines from `buffer_` first and reads the pipe only when no full line is there. With
// "ab\ncd" buffered it returns "ab" and keeps "cd" for the next call. A partial line also stays
// buffered on timeout.
std::optional<std::string> RunningProgram::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (const auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    if (output_ < 0) {
      return std::nullopt;
    }
    pollfd waiting{output_, POLLIN, 0};
    const int ready = poll(&waiting, 1, remaining_ms(deadline));
    // An interrupted poll starts over with the time that is left, so signals do not extend the
    // deadline.
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      return std::nullopt;
    }
    char chunk[4096];
    const ssize_t got = read(output_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // At end of output or on a read error the pipe is closed, and a last line without a line end
    // is still delivered. Later calls then find `output_` at -1 and return nothing at once.
    if (got <= 0) {
      close(output_);
      output_ = -1;
      if (buffer_.empty()) {
        return std::nullopt;
      }
      return std::exchange(buffer_, {});
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

bool RunningProgram::wait_for_line(const std::string& line, std::chrono::milliseconds timeout,
                                   std::vector<std::string>* skipped) {
  // One deadline covers all the lines: if the first takes 2 s of a 5 s timeout, the rest share 3
  // s.
  const auto deadline = Clock::now() + timeout;
  while (auto next = read_line(std::chrono::milliseconds(remaining_ms(deadline)))) {
    if (*next == line) {
      return true;
    }
    if (skipped != nullptr) {
      skipped->push_back(*next);
    }
  }
  return false;
}

// Polls with WNOHANG, since waitpid has no timeout of its own. The status is kept in `status_`,
// because a child can be reaped only once; later calls return the stored value. A program killed
// by SIGKILL (9) gives 137.
std::optional<int> RunningProgram::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!status_ && pid_ > 0) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // Errors other than an interruption, such as ECHILD, will not go away by retrying, so the
    // result stays empty.
    if (done < 0 && errno != EINTR) {
      break;
    }
    // Checked after waitpid, so a zero timeout still looks once.
    if (Clock::now() >= deadline) {
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  return status_;
}

// --- Xvfb -------------------------------------------------------------------

Expected<std::unique_ptr<Xvfb>, std::string> Xvfb::start(const std::string& screen) {
  // -displayfd makes the server pick a free display and write its number to
  // our pipe once it accepts connections.
  auto server =
      RunningProgram::start({"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"});
  if (!server) {
    return unexpected(std::move(server).error());
  }
  auto number = server->read_line(15s);
  if (!number || number->empty()) {
    return unexpected(std::string("Xvfb did not report a display"));
  }
  std::unique_ptr<Xvfb> display(new Xvfb(std::move(*server), ":" + trim(*number)));
  if (auto managed = display->start_window_manager(); !managed) {
    return unexpected(std::move(managed).error());
  }
  return display;
}

Xvfb::Xvfb(RunningProgram server, std::string display) : server_(std::move(server)), display_(std::move(display)) {}

Xvfb::~Xvfb() {
  window_manager_.reset();  // before the server it talks to
}

// Starts openbox and polls the root window for _NET_SUPPORTING_WM_CHECK, the property by which a
// window manager announces itself. Returning earlier would let tests open windows that nothing
// manages yet.
Expected<void, std::string> Xvfb::start_window_manager() {
  auto manager = launch({"openbox", "--sm-disable"});
  if (!manager) {
    return unexpected(std::move(manager).error());
  }
  window_manager_.emplace(std::move(*manager));
  const auto deadline = Clock::now() + 15s;
  while (Clock::now() < deadline) {
    const auto check = run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
    if (check && check->find("window id") != std::string::npos) {
      return {};
    }
    // A zero wait only checks whether openbox has already exited, which ends the polling early.
    if (window_manager_->wait(0ms)) {
      return unexpected(std::string("openbox stopped at start"));
    }
    std::this_thread::sleep_for(poll_interval);
  }
  return unexpected(std::string("openbox did not take over the screen"));
}

Expected<RunningProgram, std::string> Xvfb::launch(const std::vector<std::string>& argv,
                                                   const std::vector<std::string>& extra_environment) const {
  std::vector<std::string> environment{display_variable()};
  environment.insert(environment.end(), extra_environment.begin(), extra_environment.end());
  return RunningProgram::start(argv, environment);
}

// Reads all output before waiting for the exit, since a program blocked on a full pipe would never
// end. Both steps share one deadline. When it passes, the result is empty and the destructor of
// `program` stops the process. Each line gets "\n" back, even a last one that had none.
std::optional<std::string> Xvfb::run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) const {
  auto program = launch(argv);
  if (!program) {
    return std::nullopt;
  }
  const auto deadline = Clock::now() + timeout;
  std::string output;
  while (auto line = program->read_line(std::chrono::milliseconds(remaining_ms(deadline)))) {
    output += *line + "\n";
  }
  const auto status = program->wait(std::chrono::milliseconds(remaining_ms(deadline)));
  if (!status || *status != 0) {
    return std::nullopt;
  }
  return output;
}

std::optional<Screenshot> Xvfb::screenshot() const {
  const auto path = unique_temp_path(".png");
  const bool taken = run({"import", "-window", "root", "-depth", "8", path.string()}).has_value();
  std::optional<Screenshot> result;
  if (taken) {
    int width = 0;
    int height = 0;
    int channels = 0;
    // The final 4 makes stb_image deliver four channels whatever the PNG holds, matching the four
    // bytes of Rgba that the memcpy below relies on.
    std::unique_ptr<unsigned char, StbiFree> data(stbi_load(path.c_str(), &width, &height, &channels, 4));
    if (data) {
      std::vector<Rgba> pixels(static_cast<std::size_t>(width) * height);
      std::memcpy(pixels.data(), data.get(), pixels.size() * 4);
      result.emplace(width, height, std::move(pixels));
    }
  }
  // The file is removed whether or not the capture or decoding worked, and the error_code overload
  // keeps a missing file from throwing.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  return result;
}

std::optional<std::string> Xvfb::find_window_of_class(const std::string& class_name,
                                                      std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  do {
    const auto found = run({"xdotool", "search", "--classname", "^" + regex_escaped(class_name) + "$"});
    if (found && !trim(*found).empty()) {
      return first_line(*found);
    }
    std::this_thread::sleep_for(poll_interval);
  } while (Clock::now() < deadline);
  return std::nullopt;
}

std::optional<std::string> Xvfb::window_title(const std::string& window) const {
  const auto name = run({"xdotool", "getwindowname", window});
  if (!name) {
    return std::nullopt;
  }
  return trim(*name);
}

// Tries at least once, even with a zero timeout; the deadline is checked only between searches.
std::optional<std::string> Xvfb::find_window(const std::string& title, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  do {
    // xdotool takes the name as a regular expression, so the title is escaped and anchored to
    // match in full.
    const auto found = run({"xdotool", "search", "--name", "^" + regex_escaped(title) + "$"});
    if (found && !trim(*found).empty()) {
      return first_line(*found);
    }
    std::this_thread::sleep_for(poll_interval);
  } while (Clock::now() < deadline);
  return std::nullopt;
}

bool Xvfb::window_is_viewable(const std::string& window) const {
  const auto info = run({"xwininfo", "-id", window});
  // A failed xwininfo, as for a window that no longer exists, counts as not viewable.
  return info && info->find("Map State: IsViewable") != std::string::npos;
}

std::optional<WindowGeometry> Xvfb::window_geometry(const std::string& window) const {
  const auto shell = run({"xdotool", "getwindowgeometry", "--shell", window});
  if (!shell) {
    return std::nullopt;
  }
  WindowGeometry geometry;
  int found = 0;
  std::istringstream lines(*shell);
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) {
      continue;
    }
    const std::string key = line.substr(0, equals);
    const int value = std::atoi(line.c_str() + equals + 1);
    int* field = key == "X"        ? &geometry.x
                 : key == "Y"      ? &geometry.y
                 : key == "WIDTH"  ? &geometry.width
                 : key == "HEIGHT" ? &geometry.height
                                   : nullptr;
    if (field != nullptr) {
      *field = value;
      ++found;
    }
  }
  if (found != 4) {
    return std::nullopt;
  }
  return geometry;
}

void Xvfb::move_pointer(int x, int y) const { run({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}); }

void Xvfb::press(int button) const { run({"xdotool", "mousedown", std::to_string(button)}); }

void Xvfb::release(int button) const { run({"xdotool", "mouseup", std::to_string(button)}); }

void Xvfb::click(int button) const { run({"xdotool", "click", std::to_string(button)}); }

// Passes the whole list to a single xdotool call, which sends the keys in the given order.
void Xvfb::type_keys(const std::vector<std::string>& keys) const {
  std::vector<std::string> argv{"xdotool", "key"};
  argv.insert(argv.end(), keys.begin(), keys.end());
  run(argv);
}

std::optional<std::string> Xvfb::cursor() const {
  const auto identity = run({tool_path("cursor_probe"), "current"});
  if (!identity) {
    return std::nullopt;
  }
  return trim(*identity);
}

std::optional<std::string> Xvfb::font_cursor(const std::string& shape) const {
  const auto identity = run({tool_path("cursor_probe"), "font", shape});
  if (!identity) {
    return std::nullopt;
  }
  return trim(*identity);
}

bool Xvfb::wait_for_cursor(const std::string& identity, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  do {
    // An empty optional never equals a string, so a failed probe counts as "not yet" and is
    // retried until the deadline.
    if (cursor() == identity) {
      return true;
    }
    std::this_thread::sleep_for(poll_interval);
  } while (Clock::now() < deadline);
  return false;
}

std::string tool_path(const std::string& name) { return (binary_dir() / "bin" / name).string(); }

}  // namespace quillmoor::test

#endif  // _WIN32
