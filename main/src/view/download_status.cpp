#include "view/download_status.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace quillmoor::shell {
namespace {

constexpr const char* kSeparator = " \xC2\xB7 ";  // a middle dot between spaces
constexpr auto kSecondsShownUpTo = std::chrono::seconds(90);

}  // namespace

std::string decimal_size_text(std::uint64_t bytes) {
  if (bytes < 1000) return fmt::format("{} B", bytes);
  constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes) / 1000.0;
  std::size_t unit = 0;
  // Chosen after rounding, so 999.96 kB reads "1.0 MB", never "1000.0 kB".
  while (std::round(value * 10.0) >= 10000.0 && unit + 1 < std::size(kUnits)) {
    value /= 1000.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string time_left_text(std::chrono::seconds left) {
  const auto seconds = std::max<std::int64_t>(left.count(), 1);
  if (seconds <= kSecondsShownUpTo.count()) return fmt::format("{} s left", seconds);
  return fmt::format("{} min left", (seconds + 59) / 60);
}

std::string download_status_text(std::uint64_t done, std::optional<std::uint64_t> total,
                                 std::optional<double> bytes_per_second, std::optional<std::chrono::seconds> left) {
  std::string text = "Downloading " + decimal_size_text(done);
  if (total) text += " of " + decimal_size_text(*total);
  if (bytes_per_second) {
    text += kSeparator + decimal_size_text(static_cast<std::uint64_t>(*bytes_per_second)) + "/s";
  }
  if (left) text += kSeparator + time_left_text(*left);
  return text;
}

std::string install_status_text(float fraction) {
  const double clamped = std::clamp(static_cast<double>(fraction), 0.0, 1.0);
  // A float ratio lands just under its percent (0.45f is 0.4499...): that much is forgiven.
  return fmt::format("Installing {} %", static_cast<int>(std::floor(clamped * 100.0 + 1e-4)));
}

void DownloadMeter::restart() {
  samples_.clear();
  first_.reset();
}

void DownloadMeter::add(Clock::time_point when, std::uint64_t done) {
  // A clock that went back, or a download that started over, begins afresh.
  if (!samples_.empty() && (when < samples_.back().when || done < samples_.back().done)) restart();
  if (!first_) first_ = when;
  samples_.push_back({when, done});
  // One sample at or before the window's start stays, as the base of the rate.
  while (samples_.size() > 2 && samples_[1].when <= when - kWindow) samples_.pop_front();
}

std::optional<double> DownloadMeter::bytes_per_second() const {
  if (samples_.size() < 2) return std::nullopt;
  const auto span = samples_.back().when - samples_.front().when;
  if (span < kLeastForRate) return std::nullopt;
  const double seconds = std::chrono::duration<double>(span).count();
  return static_cast<double>(samples_.back().done - samples_.front().done) / seconds;
}

std::optional<std::chrono::seconds> DownloadMeter::time_left(std::optional<std::uint64_t> total) const {
  if (!total || samples_.empty() || samples_.back().when - *first_ < kLeastForTimeLeft) return std::nullopt;
  const auto rate = bytes_per_second();
  if (!rate || *rate <= 0.0) return std::nullopt;
  const std::uint64_t done = samples_.back().done;
  const double remaining = done >= *total ? 0.0 : static_cast<double>(*total - done);
  return std::chrono::seconds(static_cast<std::int64_t>(std::ceil(remaining / *rate)));
}

}  // namespace quillmoor::shell
