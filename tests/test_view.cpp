#include <gtest/gtest.h>

#include <ostream>

#include <spdlog/details/os.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quillmoor/event_channel.h"
#include "quillmoor/logging.h"
#include "quillmoor/settings.h"
#include "quillmoor/url.h"
#include "view/view.h"
#include "view/view_frame.h"

namespace quillmoor::shell {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

// Uses EXPECT because ASSERT returns without a value, which does not compile in a function that
// returns one.
url::Url parse_url(const char* text) {
  auto parsed = url::Url::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return std::move(parsed).value();
}

LauncherView make_view() {
  auto view = LauncherView::create(parse_url("https://quillmoor.example"), default_settings());
  EXPECT_TRUE(view.has_value());
  return std::move(view).value();
}

// Records what the frame asks of the window.
class RecordingContext : public WindowContext {
 public:
  void request_repaint() override { ++repaints; }
  void request_repaint_after(std::chrono::milliseconds delay) override { delayed_repaints.push_back(delay); }
  CloseHandle close_handle() const override { return {}; }
  void set_drag_area(float, float, float, float) override {}
  void open_url(const std::string& address) override { opened.push_back(address); }
  const WindowResources& resources() const override { return resources_; }
  void set_title(const std::string& title) override { titles.push_back(title); }
  void set_taskbar_progress(const TaskbarProgress& progress) override { taskbar = progress; }
  std::function<void()> cross_thread_repaint() const override {
    if (!wakeable) return {};
    return [this] { ++wakes; };
  }

  int repaints = 0;
  std::vector<std::chrono::milliseconds> delayed_repaints;
  std::vector<std::string> opened;
  std::vector<std::string> titles;
  TaskbarProgress taskbar;
  bool wakeable = false;
  // Mutable because the callback is made in a const method, and atomic because a wake may come
  // from the engine's thread.
  mutable std::atomic<int> wakes{0};

 private:
  WindowResources resources_;
};

// A view driven frame by frame, with the engine replaced by a channel the test feeds.
class Frames {
 public:
  // The channel exists before the first frame, so a test can send events ahead of the start. The
  // service callbacks capture this; the atomic member keeps the fixture from being copied or
  // moved, so the pointer stays valid.
  Frames() : view(make_view()) {
    auto channel = make_event_channel();
    engine.emplace(std::move(channel.sender));
    pending_receiver.emplace(std::move(channel.receiver));
    // Stands in for the engine's start. It keeps the cancel awaitable for the test to wait on and
    // gives the receiver away; there is one receiver, so a second start would hand out a
    // moved-from one, and the starts counter exposes it.
    services.start_update = [this](const Settings& settings, CancelAwaitable cancel) {
      ++starts;
      started_with = settings;
      awaitable = std::move(cancel);
      return std::move(*pending_receiver);
    };
    // Copies the status at the moment of drawing, which shows what the player would see even if
    // the view changes afterwards.
    services.draw = [this](WindowContext&, LauncherView& drawn) {
      ++draws;
      drawn_status = drawn.status;
    };
    services.close = [this] { ++closes; };
  }

  void frame() { update_frame(view, context, services); }
  void send(UpdateEvent event) { engine->send(std::move(event)); }
  // Destroys the sender, which the receiver sees as a disconnect. No send may follow, because the
  // optional is then empty.
  void engine_ends() { engine.reset(); }

  // Allows for a close that arrives on another thread after frame() has returned. The count runs
  // from the fixture's construction, so a second close is awaited with 2. The last load also
  // accepts a close that lands just at the deadline.
  bool wait_for_closes(int count) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (closes.load() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    return closes.load() >= count;
  }

  LauncherView view;
  RecordingContext context;
  FrameServices services;
  // Declared after context, so it is destroyed first and a wake caused by the channel's end still
  // finds a living context.
  std::optional<EventSender> engine;
  // Holds the receiver until the first frame takes it through start_update.
  std::optional<EventReceiver> pending_receiver;
  std::optional<Settings> started_with;
  CancelAwaitable awaitable;
  int starts = 0;
  int draws = 0;
  std::string drawn_status;
  std::atomic<int> closes{0};
};

// --- construction ---

struct HostCase {
  const char* address;
  const char* host_name;
  const char* host_url;
};

class ViewCreation : public testing::TestWithParam<HostCase> {};

// The host name is lowered and loses its port, while the address keeps port, path, query and
// fragment: "Shop.Example:8443" gives "shop.example" beside the full URL. Short IPv4 forms are
// expanded, so 127.1 becomes 127.0.0.1.
TEST_P(ViewCreation, TakesHostNameAndWholeAddress) {
  const auto& expected = GetParam();
  auto view = LauncherView::create(parse_url(expected.address), default_settings());
  ASSERT_TRUE(view.has_value()) << view.error();
  EXPECT_EQ(view->host_name, expected.host_name);
  EXPECT_EQ(view->host_url, expected.host_url);
}

INSTANTIATE_TEST_SUITE_P(View, ViewCreation,
                         testing::Values(HostCase{"https://quillmoor.example", "quillmoor.example",
                                                  "https://quillmoor.example/"},
                                         HostCase{"https://Shop.Example:8443/news/a?b=c#d", "shop.example",
                                                  "https://shop.example:8443/news/a?b=c#d"},
                                         HostCase{"http://[::1]/", "[::1]", "http://[::1]/"},
                                         HostCase{"http://127.1/x", "127.0.0.1", "http://127.0.0.1/x"}));

// These addresses all parse as URLs, so the refusal comes from the view and not from the parser.
TEST(View, RefusesAddressesWithoutAHostPart) {
  for (const char* address : {"mailto:x@y", "file:///tmp", "data:text/plain,x"}) {
    auto view = LauncherView::create(parse_url(address), default_settings());
    ASSERT_FALSE(view.has_value()) << address;
    EXPECT_EQ(view.error(), "invalid host url");
  }
}

// The cancel signal gains its receiver in the first frame, when the update starts, and not at
// creation.
TEST(View, StartsWithNothingListeningAndNothingStarted) {
  auto view = make_view();
  EXPECT_EQ(view.cancel.receiver_count(), 0u);
  EXPECT_FALSE(view.events.has_value());
  EXPECT_EQ(view.status, "");
  EXPECT_EQ(view.progress, 0.0f);
  EXPECT_FALSE(view.started || view.close_requested || view.finished || view.closing || view.failed);
}

// --- event application ---

struct EventCase {
  const char* name;
  UpdateEvent event;
  std::string status;
  bool finished;
  bool failed;
  bool close_requested;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const EventCase& test_case, std::ostream* out) { *out << test_case.name; }

class EventTexts : public testing::TestWithParam<EventCase> {};

// Progress is set to 0.25 beforehand because an event that wrongly reset it to the default 0 would
// otherwise go unnoticed. Applying an event never sets closing here, not even Complete: it merely
// requests the close, and a later step of the frame acts on it.
TEST_P(EventTexts, SetStatusAndFlags) {
  const auto& expected = GetParam();
  auto view = make_view();
  view.progress = 0.25f;
  apply_event(view, expected.event);
  EXPECT_EQ(view.status, expected.status);
  EXPECT_EQ(view.finished, expected.finished);
  EXPECT_EQ(view.failed, expected.failed);
  EXPECT_EQ(view.close_requested, expected.close_requested);
  EXPECT_EQ(view.progress, 0.25f) << "only progress events move the bar";
  EXPECT_FALSE(view.closing);
}

// Taken from the standard library at run time, because the wording differs between platforms.
const std::string kNoSuchFile = std::make_error_code(std::errc::no_such_file_or_directory).message();

INSTANTIATE_TEST_SUITE_P(
    View, EventTexts,
    testing::Values(
        EventCase{"check_version", UpdateStatus{UpdateStage::CheckVersion}, "Check version", false, false, false},
        EventCase{"download", UpdateStatus{UpdateStage::Download}, "Downloading", false, false, false},
        EventCase{"unpack_shows_prepare", UpdateStatus{UpdateStage::Unpack}, "Prepare", false, false, false},
        EventCase{"offline", UpdateStatus{UpdateStage::Offline}, "Offline: starting the installed version", false,
                  false, false},
        EventCase{"files_in_use", UpdateStatus{UpdateStage::WaitingForFiles}, "Waiting for files in use\xE2\x80\xA6",
                  false, false, false},
        EventCase{"game_running", UpdateStatus{UpdateStage::WaitingForGame}, "Waiting for Quill Moor to close", false,
                  false, false},
        EventCase{"files_held",
                  Failed{UpdateError::io(std::make_error_code(std::errc::device_or_resource_busy),
                                         "Quillmoor.exe (process 1234) is using the game's files; close it and start "
                                         "again")},
                  "Failed: io Quillmoor.exe (process 1234) is using the game's files; close it and start again", true,
                  true, false},
        EventCase{"http", Failed{UpdateError::http({7, 0, "Couldn't connect to server"})},
                  "Failed: http Couldn't connect to server", true, true, false},
        EventCase{"url", Failed{UpdateError::url_parser({url::UrlErrorKind::InvalidPort})},
                  "Failed: settings " + std::string(url::UrlError{url::UrlErrorKind::InvalidPort}.message()), true,
                  true, false},
        EventCase{"io", Failed{UpdateError::io(std::make_error_code(std::errc::no_such_file_or_directory))},
                  "Failed: io " + kNoSuchFile, true, true, false},
        EventCase{"zip", Failed{UpdateError::zip({19, 0, "Not a zip archive"})}, "Failed: unzip Not a zip archive",
                  true, true, false},
        EventCase{"custom", Failed{UpdateError::custom("version file is not text")},
                  "Failed: processing version file is not text", true, true, false},
        EventCase{"cancelled_error", Failed{UpdateError::cancelled()}, "Failed: cancelled", true, true, false},
        EventCase{"complete", Complete{}, "Complete", true, false, true},
        EventCase{"cancelled", Cancelled{}, "Cancelled", true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A file: address or a custom protocol would run something on the player's
// machine through the system's "open"; the link opens web addresses only.
TEST(View, SiteLinkOpensOnlyWebAddresses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://quillmoor.example/news", true},
      {"http://quillmoor.example", true},
      {"HTTPS://QUILLMOOR.EXAMPLE", true},
      {"file:///C:/Windows/System32/calc.exe", false},
      {"file:///etc/passwd", false},
      {"steam://run/1", false},
      {"javascript:alert(1)", false},
      {"ms-settings:privacy", false},
      {"not a url", false},
  };
  for (const auto& [address, opens] : cases) {
    SCOPED_TRACE(address);
    // A fresh context per address keeps the count at 0 or 1. The capital HTTPS row shows that the
    // scheme's case does not matter, and the last row that text which is no URL is ignored.
    RecordingContext context;
    open_site_link(context, address);
    EXPECT_EQ(context.opened.size(), opens ? 1u : 0u);
  }
}

TEST(View, ProgressIsStoredAsReceived) {
  auto view = make_view();
  view.status = "Downloading";
  // The view neither clamps nor rejects values, so code that draws the bar must cope with values
  // below 0, above 1 or infinite.
  for (float value : {0.5f, 1.5f, -0.25f, std::numeric_limits<float>::infinity()}) {
    apply_event(view, UpdateProgress{value});
    EXPECT_EQ(view.progress, value);
  }
  // NaN differs from itself, so it needs isnan instead of the comparison in the loop.
  apply_event(view, UpdateProgress{std::numeric_limits<float>::quiet_NaN()});
  EXPECT_TRUE(std::isnan(view.progress));
  EXPECT_EQ(view.status, "Downloading");
}

// Each flag is set by one event and then survives those after it: Cancelled leaves the close
// request made by Complete in place, and a late status replaces the text while failed and finished
// stay set.
TEST(View, FlagsAreNeverCleared) {
  auto view = make_view();
  apply_event(view, Failed{UpdateError::custom("x")});
  apply_event(view, Complete{});
  apply_event(view, Cancelled{});
  apply_event(view, UpdateStatus{UpdateStage::Download});
  EXPECT_EQ(view.status, "Downloading") << "later events are still applied";
  EXPECT_TRUE(view.failed);
  EXPECT_TRUE(view.finished);
  EXPECT_TRUE(view.close_requested);
}

// --- what screen readers and the taskbar see ---

TEST(ViewTitle, NamesTheStateAndThePercentOfAStageWithProgress) {
  using State = TaskbarProgress::State;
  struct Step {
    UpdateEvent event;
    const char* title;
    TaskbarProgress taskbar;
  };
  auto view = make_view();
  EXPECT_EQ(window_title(view), "") << "the window keeps its own title until a stage is named";
  const std::vector<Step> steps{
      {UpdateStatus{UpdateStage::CheckVersion}, "Quill Moor — Check version", {}},
      {UpdateStatus{UpdateStage::Download}, "Quill Moor — Downloading 0 %", {State::normal, 0.0f}},
      {UpdateProgress{0.429f}, "Quill Moor — Downloading 42 %", {State::normal, 0.429f}},
      {UpdateProgress{1.0f}, "Quill Moor — Downloading 100 %", {State::normal, 1.0f}},
      {UpdateStatus{UpdateStage::Unpack}, "Quill Moor — Prepare 100 %", {State::normal, 1.0f}},
      {UpdateProgress{0.0f}, "Quill Moor — Prepare 0 %", {State::normal, 0.0f}},
      // The bar of a NaN is the platform's to clamp; not compared.
      {UpdateProgress{std::numeric_limits<float>::quiet_NaN()}, "Quill Moor — Prepare 0 %", {}},
      {UpdateProgress{0.5f}, "Quill Moor — Prepare 50 %", {State::normal, 0.5f}},
      {Failed{UpdateError::custom("disk full")}, "Quill Moor — Failed", {State::error, 0.5f}},
  };
  for (const Step& step : steps) {
    apply_event(view, step.event);
    EXPECT_EQ(window_title(view), step.title) << debug_text(step.event);
    if (!std::isnan(view.progress)) {
      EXPECT_EQ(taskbar_progress(view), step.taskbar) << debug_text(step.event);
    }
  }
}

TEST(ViewTitle, EndsAndOfflineShowNoBar) {
  for (const UpdateEvent& end : {UpdateEvent{Cancelled{}}, UpdateEvent{Complete{}}}) {
    auto view = make_view();
    apply_event(view, UpdateStatus{UpdateStage::Download});
    apply_event(view, UpdateProgress{0.3f});
    apply_event(view, end);
    EXPECT_EQ(taskbar_progress(view), TaskbarProgress{}) << debug_text(end);
    EXPECT_EQ(window_title(view), "Quill Moor — " + view.status);
  }
  auto view = make_view();
  apply_event(view, UpdateStatus{UpdateStage::Offline});
  EXPECT_EQ(window_title(view), "Quill Moor — Offline: starting the installed version");
  EXPECT_EQ(taskbar_progress(view), TaskbarProgress{});
}

TEST(ViewFrames, EachFrameGivesTheWindowItsTitleAndTaskbarProgress) {
  Frames frames;
  frames.frame();
  EXPECT_TRUE(frames.context.titles.empty());
  frames.send(UpdateStatus{UpdateStage::Download});
  frames.send(UpdateProgress{0.25f});
  frames.frame();
  ASSERT_FALSE(frames.context.titles.empty());
  EXPECT_EQ(frames.context.titles.back(), "Quill Moor — Downloading 25 %");
  EXPECT_EQ(frames.context.taskbar, (TaskbarProgress{TaskbarProgress::State::normal, 0.25f}));
  frames.send(Failed{UpdateError::custom("x")});
  frames.frame();
  EXPECT_EQ(frames.context.titles.back(), "Quill Moor — Failed");
  EXPECT_EQ(frames.context.taskbar.state, TaskbarProgress::State::error);
}

// --- frames ---

TEST(ViewFrames, FirstFrameStartsTheEngineOnce) {
  Frames frames;
  frames.frame();
  EXPECT_EQ(frames.starts, 1);
  EXPECT_TRUE(frames.view.started);
  ASSERT_TRUE(frames.started_with.has_value());
  EXPECT_EQ(frames.started_with->host, frames.view.settings.host);
  EXPECT_EQ(frames.view.cancel.receiver_count(), 1u) << "the cancel awaitable listens";
  // With the channel disconnected the view has no engine left, which is when a restart would be
  // most likely; three more frames must not cause one.
  frames.engine_ends();
  for (int i = 0; i < 3; ++i) {
    frames.frame();
  }
  EXPECT_EQ(frames.starts, 1);
}

// The start comes before the intake within a frame, so waiting events are applied and drawn at
// once. Two events lead to one repaint request, since the request is made per frame and not per
// event.
TEST(ViewFrames, EventsSentBeforeTheFirstFrameAreTakenInIt) {
  Frames frames;
  frames.send(UpdateStatus{UpdateStage::CheckVersion});
  frames.send(UpdateProgress{0.5f});
  frames.frame();
  EXPECT_EQ(frames.view.status, "Check version");
  EXPECT_EQ(frames.view.progress, 0.5f);
  EXPECT_EQ(frames.draws, 1);
  EXPECT_EQ(frames.drawn_status, "Check version");
  EXPECT_EQ(frames.context.repaints, 1);
  EXPECT_TRUE(frames.context.delayed_repaints.empty());
}

// The context cannot be woken here, so the frame has to ask for a delayed repaint or later events
// would stay unseen.
TEST(ViewFrames, SilentOpenChannelAsksForALaterFrame) {
  Frames frames;
  frames.frame();
  EXPECT_EQ(frames.context.repaints, 0);
  EXPECT_EQ(frames.context.delayed_repaints, std::vector<std::chrono::milliseconds>{kQuietRecheckDelay});
  EXPECT_EQ(frames.draws, 1);
}

TEST(ViewFrames, AWakeableWindowSleepsUntilTheEngineSendsSomething) {
  Frames frames;
  frames.context.wakeable = true;
  frames.frame();
  EXPECT_EQ(frames.context.repaints, 0);
  EXPECT_TRUE(frames.context.delayed_repaints.empty()) << "no polling while the engine is silent";
  frames.send(UpdateStatus{UpdateStage::Download});
  // The first frame installed the wake callback, and it has run by the time send returns.
  EXPECT_EQ(frames.context.wakes, 1);
  frames.frame();
  EXPECT_EQ(frames.view.status, "Downloading");
  frames.engine_ends();
  EXPECT_EQ(frames.context.wakes, 2) << "the end of the channel wakes the window too";
}

TEST(ViewFrames, CompleteClosesWithoutDrawing) {
  Frames frames;
  frames.frame();
  frames.send(UpdateStatus{UpdateStage::Download});
  frames.send(Complete{});
  // This frame takes both events; Complete finishes the update and requests the close, so the
  // frame closes instead of drawing and the count stays at 1.
  frames.frame();
  EXPECT_TRUE(frames.view.closing);
  EXPECT_EQ(frames.draws, 1) << "only the first frame drew";
  EXPECT_TRUE(frames.wait_for_closes(1));
  frames.frame();
  EXPECT_EQ(frames.draws, 1);
  EXPECT_TRUE(frames.wait_for_closes(2)) << "a frame that still runs sends the close command again";
}

TEST(ViewFrames, FailureStaysUntilTheCloseButton) {
  Frames frames;
  frames.send(Failed{UpdateError::custom("broken")});
  // The channel ends right after the failure, yet the status keeps the engine's own message and
  // not the generic text for a silent end.
  frames.engine_ends();
  frames.frame();
  frames.frame();
  EXPECT_EQ(frames.draws, 2);
  EXPECT_EQ(frames.drawn_status, "Failed: processing broken");
  EXPECT_FALSE(frames.view.closing);
  // The update has already finished, so there is nothing to wait for and the very next frame
  // closes.
  press_close_button(frames.view);
  frames.frame();
  EXPECT_TRUE(frames.view.closing);
  EXPECT_EQ(frames.draws, 2);
  EXPECT_TRUE(frames.wait_for_closes(1));
}

// Closing needs both a finished update and a close request, and Cancelled supplies just the first.
TEST(ViewFrames, CancelledKeepsTheWindowOpenUnlessCloseWasPressed) {
  Frames frames;
  frames.send(Cancelled{});
  frames.frame();
  EXPECT_FALSE(frames.view.closing);
  EXPECT_FALSE(frames.view.failed);
  EXPECT_EQ(frames.drawn_status, "Cancelled");
}

TEST(ViewFrames, CloseButtonCancelsARunningUpdateThenClosesOnItsEnd) {
  Frames frames;
  frames.frame();
  std::atomic<int> cancels{0};
  // Takes the engine's place: it waits on the awaitable, whose callback runs when the cancel
  // signal changes.
  frames.awaitable([&] { ++cancels; });
  EXPECT_EQ(cancels.load(), 0);

  press_close_button(frames.view);
  // The callback runs within the button press itself, so no waiting is needed.
  EXPECT_EQ(cancels.load(), 1);
  EXPECT_EQ(frames.view.cancel.receiver_count(), 0u) << "the awaitable dropped its receiver";
  frames.frame();
  EXPECT_FALSE(frames.view.closing) << "the window waits for the engine's end";
  EXPECT_EQ(frames.draws, 2);

  // The close request is already set, so this final event completes the condition. The frame
  // closes without drawing, and the count stays at 2.
  frames.send(Cancelled{});
  frames.frame();
  EXPECT_TRUE(frames.view.closing);
  EXPECT_EQ(frames.draws, 2);
  EXPECT_TRUE(frames.wait_for_closes(1));
}

TEST(ViewFrames, CloseButtonWithoutListenerOnlySetsTheFlag) {
  auto view = make_view();
  press_close_button(view);
  EXPECT_TRUE(view.close_requested);
  // Subscribes after the first press, so that press must not reach it.
  auto late = view.cancel.subscribe();
  std::optional<SignalWait> woke;
  SignalReceiver::async_wait_changed(std::move(late), [&](SignalWait wait) { woke = wait; });
  EXPECT_FALSE(woke.has_value()) << "nothing was sent while nobody listened";
  // The request flag is already set, but a press still sends the signal, and this time somebody
  // listens.
  press_close_button(view);
  EXPECT_EQ(woke, SignalWait::Changed);
}

TEST(ViewFrames, DroppingTheViewEndsTheCancelWait) {
  // Declared outside the block because the callback writes to it while the fixture is being
  // destroyed.
  std::atomic<int> cancels{0};
  {
    Frames frames;
    frames.frame();
    frames.awaitable([&] { ++cancels; });
  }
  EXPECT_EQ(cancels.load(), 1);
}

TEST(ViewFrames, DisconnectWithoutFinalEventShowsAFailure) {
  Frames frames;
  frames.send(UpdateStatus{UpdateStage::Download});
  frames.engine_ends();
  frames.frame();
  EXPECT_TRUE(frames.view.finished);
  EXPECT_TRUE(frames.view.failed);
  // No event carried this text: the view makes up the failure itself when the channel ends before
  // a final event, so the player is not left with "Downloading".
  EXPECT_EQ(frames.view.status, std::string("Failed: ") + kStoppedWithoutResult);
  EXPECT_EQ(frames.drawn_status, frames.view.status);
  // The disconnect adds no request of its own, and the failure is drawn in this same frame.
  EXPECT_EQ(frames.context.repaints, 1) << "for the status event applied";

  frames.frame();
  EXPECT_EQ(frames.context.repaints, 1) << "a disconnected channel asks for no frame";
  EXPECT_TRUE(frames.context.delayed_repaints.empty());

  press_close_button(frames.view);
  frames.frame();
  EXPECT_TRUE(frames.view.closing);
  EXPECT_TRUE(frames.wait_for_closes(1));
}

// The first frame can see both the final event and the disconnect, and the second sees the dead
// channel again. Neither may replace the text, because the update is already finished.
TEST(ViewFrames, DisconnectAfterTheFinalEventKeepsItsText) {
  Frames frames;
  frames.send(Cancelled{});
  frames.engine_ends();
  frames.frame();
  frames.frame();
  EXPECT_EQ(frames.view.status, "Cancelled");
  EXPECT_FALSE(frames.view.failed);
}

// --- intake bound ---

// Hands out the given times in order, then keeps the last one.
SystemClock scripted_clock(std::vector<TimePoint> times, std::shared_ptr<int> reads) {
  // The count is shared so that copies of the clock go on from the same position and do not start
  // over. At least one time is required, since size() - 1 would wrap round for an empty list.
  return [times = std::move(times), reads]() {
    const auto index = static_cast<std::size_t>((*reads)++);
    return times[std::min(index, times.size() - 1)];
  };
}

// Fills a channel and attaches it directly, skipping the start of the engine. The value of each
// event is its index, so the view's progress tells which one was applied last. A copy of the
// sender goes to the caller, who must keep it: otherwise the channel would be disconnected once it
// is empty.
LauncherView view_with_progress_events(EventSender& sender_out, int count) {
  auto view = make_view();
  auto channel = make_event_channel();
  for (int i = 0; i < count; ++i) {
    channel.sender.send(UpdateProgress{static_cast<float>(i)});
  }
  sender_out = channel.sender;
  view.events.emplace(std::move(channel.receiver));
  view.started = true;
  return view;
}

TEST(ViewIntake, StopsOnceSixtyMillisecondsHavePassed) {
  const TimePoint start{std::chrono::hours(1000)};
  struct Case {
    std::vector<TimePoint> times;  // the intake start, then one reading after each event
    std::size_t applied;
  };
  // The clock is read after each event, so at least one is applied. In the first row 25 and 50 ms
  // pass and 75 ms stops the intake after the third event. The second row shows that exactly 60 ms
  // already stops it. In the last row time stands still, and the empty channel ends the intake
  // after ten.
  const std::vector<Case> cases{
      {{start, start + 25ms, start + 50ms, start + 75ms}, 3},
      {{start, start + 59ms, start + 60ms}, 2},
      {{start, start + 61ms}, 1},
      // A backwards jump counts as less than 60 ms, however far it goes.
      {{start, start - 1h, start - 1ms, start + 10ms, start + 60ms}, 4},
      {{start, start}, 10},
  };
  for (const auto& c : cases) {
    // Starts with the sender of a throwaway channel, which the next call replaces.
    auto sender = make_event_channel().sender;
    auto view = view_with_progress_events(sender, 10);
    RecordingContext context;
    const auto intake = take_events(view, scripted_clock(c.times, std::make_shared<int>(0)));
    request_next_frame(context, intake);
    EXPECT_EQ(intake.applied, c.applied);
    EXPECT_EQ(view.progress, static_cast<float>(c.applied - 1)) << "events are applied in order";
    // One request is made whether the intake ran out of time or out of events, because something
    // was applied in both cases.
    EXPECT_EQ(context.repaints, 1);
    EXPECT_TRUE(context.delayed_repaints.empty());
  }
}

TEST(ViewIntake, RemainingEventsWaitForTheNextFrame) {
  const TimePoint start{std::chrono::hours(1000)};
  auto sender = make_event_channel().sender;
  auto view = view_with_progress_events(sender, 5);
  auto reads = std::make_shared<int>(0);
  // 70 ms have passed after the first event, so four stay queued. The next call measures from its
  // own start and takes them in order, ending with value 4.
  const auto first = take_events(view, scripted_clock({start, start + 70ms}, reads));
  EXPECT_EQ(first.applied, 1u);
  const auto second = take_events(view, [] { return std::chrono::system_clock::now(); });
  EXPECT_EQ(second.applied, 4u);
  EXPECT_EQ(view.progress, 4.0f);
}

// --- log lines ---

TEST(ViewLog, EveryEventButProgressIsLoggedOnce) {
  logging::init();
  auto log = logging::get("main::view");
  std::ostringstream lines;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
  // Leaves out the time, so the lines can be compared exactly.
  sink->set_pattern("%n %l %v");
  log->sinks().push_back(sink);

  Frames frames;
  frames.send(UpdateStatus{UpdateStage::CheckVersion});
  frames.send(UpdateProgress{0.5f});
  frames.send(Failed{UpdateError::custom("x")});
  frames.frame();
  // The logger is shared with other tests, while the sink refers to a local stream, so it has to
  // go before this test ends. Taking the last sink is right as long as nothing was added after it.
  log->sinks().pop_back();

  // The progress event was sent between the two others, so exactly these two lines show that it
  // left no trace.
  EXPECT_EQ(lines.str(),
            "main::view info core event: " + debug_text(UpdateStatus{UpdateStage::CheckVersion}) + SPDLOG_EOL +
                "main::view info core event: " + debug_text(Failed{UpdateError::custom("x")}) + SPDLOG_EOL);
}

}  // namespace
}  // namespace quillmoor::shell
