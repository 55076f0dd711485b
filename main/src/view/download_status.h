#pragma once
// The status line's figures while the build arrives and installs:
// "Downloading 123.4 MB of 561.2 MB · 45.6 MB/s · 12 s left", "Installing 45 %".
// Decimal units, as players' download tools show them.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace quillmoor::shell {

// "79 B", "12.3 kB", "561.2 MB", "1.5 GB": one decimal from kB on.
std::string decimal_size_text(std::uint64_t bytes);

// "12 s left" up to 90 s, then whole minutes, rounded up: "2 min left".
std::string time_left_text(std::chrono::seconds left);

// "Downloading 123.4 MB of 561.2 MB · 45.6 MB/s · 12 s left"; each part
// after the first only when it is known.
std::string download_status_text(std::uint64_t done, std::optional<std::uint64_t> total,
                                 std::optional<double> bytes_per_second, std::optional<std::chrono::seconds> left);

// "Installing 45 %" (rounded down, so 100 % only when all is done).
std::string install_status_text(float fraction);

// The download's rate over its last few seconds, so that a burst or a pause
// of a moment does not make the figures jump.
class DownloadMeter {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr auto kWindow = std::chrono::seconds(3);
  // The rate needs this much of the window, the time left this much of data.
  static constexpr auto kLeastForRate = std::chrono::milliseconds(500);
  static constexpr auto kLeastForTimeLeft = std::chrono::seconds(2);

  void restart();
  void add(Clock::time_point when, std::uint64_t done);
  std::optional<double> bytes_per_second() const;
  std::optional<std::chrono::seconds> time_left(std::optional<std::uint64_t> total) const;

 private:
  struct Sample {
    Clock::time_point when;
    std::uint64_t done;
  };
  std::deque<Sample> samples_;
  std::optional<Clock::time_point> first_;
};

}  // namespace quillmoor::shell
