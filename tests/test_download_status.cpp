// The status line's figures during the download and the install: the texts
// alone, the rate over its last seconds, and the view that shows them.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include "quillmoor/settings.h"
#include "quillmoor/url.h"
#include "view/download_status.h"
#include "view/view.h"
#include "view/view_frame.h"

namespace quillmoor::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

struct StatusCase {
  const char* name;
  std::uint64_t done;
  std::optional<std::uint64_t> total;
  std::optional<double> rate;
  std::optional<std::chrono::seconds> left;
  std::string text;
};
void PrintTo(const StatusCase& test_case, std::ostream* out) { *out << test_case.name; }

class DownloadStatusText : public testing::TestWithParam<StatusCase> {};

TEST_P(DownloadStatusText, ReadsAsAPlayersDownloadToolShowsIt) {
  const auto& c = GetParam();
  EXPECT_EQ(download_status_text(c.done, c.total, c.rate, c.left), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    DownloadStatus, DownloadStatusText,
    testing::Values(StatusCase{"all_figures", 123'400'000, 561'200'000, 45'600'000.0, 12s,
                               "Downloading 123.4 MB of 561.2 MB \xC2\xB7 45.6 MB/s \xC2\xB7 12 s left"},
                    StatusCase{"no_time_left_yet", 123'400'000, 561'200'000, 45'600'000.0, std::nullopt,
                               "Downloading 123.4 MB of 561.2 MB \xC2\xB7 45.6 MB/s"},
                    StatusCase{"no_rate_yet", 64'000, 561'200'000, std::nullopt, std::nullopt,
                               "Downloading 64.0 kB of 561.2 MB"},
                    StatusCase{"size_not_known", 3'000'000, std::nullopt, 1'500'000.0, std::nullopt,
                               "Downloading 3.0 MB \xC2\xB7 1.5 MB/s"},
                    StatusCase{"bytes", 79, 79, std::nullopt, std::nullopt, "Downloading 79 B of 79 B"},
                    StatusCase{"ninety_seconds_stay_seconds", 1, 2, 1.0, 90s,
                               "Downloading 1 B of 2 B \xC2\xB7 1 B/s \xC2\xB7 90 s left"},
                    StatusCase{"past_ninety_seconds_in_minutes", 1'000'000'000, 4'700'000'000, 2'000'000.0, 91s,
                               "Downloading 1.0 GB of 4.7 GB \xC2\xB7 2.0 MB/s \xC2\xB7 2 min left"},
                    StatusCase{"minutes_rounded_up", 0, 10'000'000'000, 1'000'000.0, 601s,
                               "Downloading 0 B of 10.0 GB \xC2\xB7 1.0 MB/s \xC2\xB7 11 min left"},
                    StatusCase{"never_zero_seconds", 561'200'000, 561'200'000, 45'600'000.0, 0s,
                               "Downloading 561.2 MB of 561.2 MB \xC2\xB7 45.6 MB/s \xC2\xB7 1 s left"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DownloadStatus, DecimalUnitsWithOneDecimal) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.0 kB"},
      {1049, "1.0 kB"},
      {1050, "1.1 kB"},
      {999'949, "999.9 kB"},
      {999'950, "1.0 MB"},
      {561'234'567, "561.2 MB"},
      {1'500'000'000, "1.5 GB"},
      {999'999'999'999, "1.0 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(decimal_size_text(bytes), text) << bytes;
}

TEST(DownloadStatus, InstallingInWholePercentRoundedDown) {
  EXPECT_EQ(install_status_text(0.0f), "Installing 0 %");
  EXPECT_EQ(install_status_text(0.459f), "Installing 45 %");
  EXPECT_EQ(install_status_text(0.999f), "Installing 99 %");
  EXPECT_EQ(install_status_text(1.0f), "Installing 100 %");
  EXPECT_EQ(install_status_text(1.5f), "Installing 100 %");
}

TEST(DownloadMeter, RateOverTheLastSecondsAndTimeLeftAfterTwoSecondsOfData) {
  DownloadMeter meter;
  const auto start = Clock::time_point{} + 1000s;
  meter.add(start, 0);
  EXPECT_EQ(meter.bytes_per_second(), std::nullopt);
  meter.add(start + 1s, 10'000'000);
  ASSERT_TRUE(meter.bytes_per_second());
  EXPECT_DOUBLE_EQ(*meter.bytes_per_second(), 10'000'000.0);
  EXPECT_EQ(meter.time_left(100'000'000), std::nullopt) << "only after 2 s of data";
  meter.add(start + 2s, 20'000'000);
  EXPECT_EQ(meter.time_left(100'000'000), 8s);
  EXPECT_EQ(meter.time_left(std::nullopt), std::nullopt) << "no total, no time left";
  // A burst, then the rate of the last 3 s, not of the whole download nor of the burst alone.
  meter.add(start + 3s, 30'000'000);
  meter.add(start + 4s, 70'000'000);
  ASSERT_TRUE(meter.bytes_per_second());
  EXPECT_NEAR(*meter.bytes_per_second(), 60'000'000.0 / 3.0, 1.0);  // from 1 s to 4 s
  // A download that starts over begins a new rate.
  meter.add(start + 5s, 1'000);
  EXPECT_EQ(meter.bytes_per_second(), std::nullopt);
}

LauncherView make_view() {
  auto view = LauncherView::create(*url::Url::parse("https://quillmoor.example"), default_settings());
  EXPECT_TRUE(view.has_value());
  return std::move(view).value();
}

TEST(DownloadStatus, TheViewShowsTheFiguresOfTheStageUnderWay) {
  auto view = make_view();
  const auto start = Clock::time_point{} + 1000s;
  apply_event(view, UpdateStatus{UpdateStage::Download}, start);
  EXPECT_EQ(view.status, "Downloading");
  apply_event(view, UpdateProgress{0.0f}, start);
  EXPECT_EQ(view.status, "Downloading") << "no figure, the stage's text";
  apply_event(view, UpdateProgress{0.1f, DownloadedBytes{56'120'000, 561'200'000}}, start);
  EXPECT_EQ(view.status, "Downloading 56.1 MB of 561.2 MB");
  apply_event(view, UpdateProgress{0.2f, DownloadedBytes{112'240'000, 561'200'000}}, start + 2s);
  EXPECT_EQ(view.status, "Downloading 112.2 MB of 561.2 MB \xC2\xB7 28.1 MB/s \xC2\xB7 16 s left");

  apply_event(view, UpdateStatus{UpdateStage::Unpack}, start + 20s);
  EXPECT_EQ(view.status, "Prepare");
  apply_event(view, UpdateProgress{0.0f}, start + 20s);
  EXPECT_EQ(view.status, "Prepare");
  apply_event(view, UpdateProgress{0.45f}, start + 21s);
  EXPECT_EQ(view.status, "Installing 45 %");
  apply_event(view, UpdateProgress{std::numeric_limits<float>::infinity()}, start + 21s);
  EXPECT_EQ(view.status, "Installing 45 %") << "not a number of bytes over a total";

  apply_event(view, Failed{UpdateError::custom("x")}, start + 22s);
  apply_event(view, UpdateProgress{0.5f}, start + 22s);
  EXPECT_EQ(view.status, "Failed: processing x") << "a failure stays";
}

}  // namespace
}  // namespace quillmoor::shell
