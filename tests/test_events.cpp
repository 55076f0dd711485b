#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "quillmoor/event_channel.h"
#include "quillmoor/events.h"

namespace quillmoor {
namespace {

// The table below spells out the numbers 2 and 13 for these two codes but takes their wording from
// message(), since that text comes from the platform.
const std::error_code kNotFound(ENOENT, std::generic_category());
const std::error_code kDenied(EACCES, std::generic_category());

// debug and message own their text because some rows join it at run time, while name and display
// are literals.
struct ErrorCase {
  const char* name;
  UpdateError error;
  const char* display;
  std::string debug;
  std::string message;
};

std::vector<ErrorCase> error_cases() {
  const url::UrlError port{url::UrlErrorKind::InvalidPort};
  return {
      {"cancelled", UpdateError::cancelled(), "cancelled", "Cancelled", ""},
      {"http_transfer", UpdateError::http({28, 0, "Timeout was reached"}), "http error",
       R"(HttpFailed(HttpError { curl_code: 28, status: 0, message: "Timeout was reached" }))", "Timeout was reached"},
      {"http_status", UpdateError::http({0, 404, "HTTP status 404 Not Found"}), "http error",
       R"(HttpFailed(HttpError { curl_code: 0, status: 404, message: "HTTP status 404 Not Found" }))",
       "HTTP status 404 Not Found"},
      {"url", UpdateError::url_parser(port), "parser error", "UrlParserFailed(" + std::string(port.name()) + ")",
       std::string(port.message())},
      {"io_not_found", UpdateError::io(kNotFound), "io error",
       R"(IoError(Os { code: 2, category: generic, message: ")" + kNotFound.message() + R"(" }))", kNotFound.message()},
      {"io_denied", UpdateError::io(kDenied), "io error",
       R"(IoError(Os { code: 13, category: generic, message: ")" + kDenied.message() + R"(" }))", kDenied.message()},
      {"zip", UpdateError::zip({19, 0, "Not a zip archive"}), "zip error",
       R"(ZipError(ZipError { zip_code: 19, system_code: 0, message: "Not a zip archive" }))", "Not a zip archive"},
      {"custom", UpdateError::custom("all full entry paths should have parent paths"), "custom error",
       R"(CustomError("all full entry paths should have parent paths"))",
       "all full entry paths should have parent paths"},
      {"custom_quotes", UpdateError::custom(R"(say "hi" \ bye)"), "custom error", R"(CustomError("say \"hi\" \\ bye"))",
       R"(say "hi" \ bye)"},
  };
}

TEST(UpdateErrorTexts, DisplayDebugAndMessageOfEveryKind) {
  for (const auto& c : error_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.message(), c.message);
  }
}

// The temporary errors live until the comparison is done, so the pointers their accessors return
// can be followed inside each check. An accessor for another kind returns null, so callers must
// check the kind or the pointer first.
TEST(UpdateErrorTexts, PayloadTravelsWhole) {
  EXPECT_EQ(*UpdateError::io(kDenied).io_error(), kDenied);
  EXPECT_EQ(UpdateError::http({0, 503, "x"}).http_error()->status, 503);
  EXPECT_EQ(UpdateError::zip({21, 5, "y"}).zip_error()->system_code, 5);
  EXPECT_EQ(UpdateError::url_parser({url::UrlErrorKind::EmptyHost}).url_error()->kind, url::UrlErrorKind::EmptyHost);
  EXPECT_EQ(UpdateError::custom("z").io_error(), nullptr);
  EXPECT_EQ(UpdateError::custom("z").kind(), UpdateError::Kind::CustomError);
}

// Floats print with the fewest digits that still identify them: 0.1f gives 0.1, one third gives
// 0.33333334, and whole values have no decimal point. The non-finite values have fixed spellings
// of their own.
TEST(UpdateEventTexts, DebugTextOfEveryVariant) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    UpdateEvent event;
    std::string debug;
  } cases[] = {
      {UpdateStatus{UpdateStage::CheckVersion}, "UpdateStatus(CheckVersion)"},
      {UpdateStatus{UpdateStage::Download}, "UpdateStatus(Download)"},
      {UpdateStatus{UpdateStage::Unpack}, "UpdateStatus(Unpack)"},
      {UpdateProgress{0.0f}, "UpdateProgress(0)"},
      {UpdateProgress{0.5f}, "UpdateProgress(0.5)"},
      {UpdateProgress{1.0f}, "UpdateProgress(1)"},
      {UpdateProgress{0.1f}, "UpdateProgress(0.1)"},
      {UpdateProgress{1.0f / 3.0f}, "UpdateProgress(0.33333334)"},
      {UpdateProgress{inf}, "UpdateProgress(inf)"},
      {UpdateProgress{-inf}, "UpdateProgress(-inf)"},
      {UpdateProgress{std::nanf("")}, "UpdateProgress(NaN)"},
      {Failed{UpdateError::custom("m")}, R"(Failed(CustomError("m")))"},
      {Failed{UpdateError::http({0, 404, "HTTP status 404 Not Found"})},
       R"(Failed(HttpFailed(HttpError { curl_code: 0, status: 404, message: "HTTP status 404 Not Found" })))"},
      {Complete{}, "Complete"},
      {Cancelled{}, "Cancelled"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.event), c.debug);
}

TEST(ProgressRatio, DividesInDoubleAndNarrows) {
  EXPECT_EQ(progress_ratio(1, 2), 0.5f);
  EXPECT_EQ(progress_ratio(3, 3), 1.0f);
  EXPECT_EQ(progress_ratio(1, 3), static_cast<float>(1.0 / 3.0));
  EXPECT_EQ(progress_ratio(UINT64_MAX, UINT64_MAX), 1.0f);
  // A zero total is not an error: 5 of 0 gives infinity and 0 of 0 gives NaN, so code that shows
  // the ratio has to expect both.
  EXPECT_EQ(progress_ratio(5, 0), std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(progress_ratio(0, 0)));
}

std::string next_debug(EventReceiver& receiver) {
  UpdateEvent event;
  if (receiver.try_receive(event) != ReceiveStatus::Received) return "<none>";
  return debug_text(event);
}

TEST(EventChannel, DeliversInSendingOrderFromManySenders) {
  auto [sender, receiver] = make_event_channel();
  EventSender second = sender;
  sender.send(UpdateStatus{UpdateStage::CheckVersion});
  second.send(UpdateProgress{0.0f});
  sender.send(UpdateProgress{0.5f});
  second.send(Complete{});
  EXPECT_EQ(next_debug(receiver), "UpdateStatus(CheckVersion)");
  EXPECT_EQ(next_debug(receiver), "UpdateProgress(0)");
  EXPECT_EQ(next_debug(receiver), "UpdateProgress(0.5)");
  EXPECT_EQ(next_debug(receiver), "Complete");
  UpdateEvent event;
  // Empty rather than Disconnected, because both senders are still alive here.
  EXPECT_EQ(receiver.try_receive(event), ReceiveStatus::Empty);
}

TEST(EventChannel, DisconnectedOnlyWhenEverySenderIsGoneAndTheQueueIsEmpty) {
  auto channel = make_event_channel();
  UpdateEvent event;
  {
    EventSender copy = channel.sender;
    // The moved-from channel.sender no longer counts as a sender, so copy and moved are the two
    // that keep the channel open until the block ends.
    EventSender moved = std::move(channel.sender);
    copy.send(Cancelled{});
    EXPECT_EQ(channel.receiver.try_receive(event), ReceiveStatus::Received);
    EXPECT_EQ(channel.receiver.try_receive(event), ReceiveStatus::Empty);
    moved.send(Complete{});
  }
  // Both senders are gone by now, but the event queued before that still comes out first.
  EXPECT_EQ(channel.receiver.try_receive(event), ReceiveStatus::Received);
  EXPECT_EQ(debug_text(event), "Complete");
  EXPECT_EQ(channel.receiver.try_receive(event), ReceiveStatus::Disconnected);
  EXPECT_EQ(channel.receiver.receive_for(event, std::chrono::milliseconds(1000)), ReceiveStatus::Disconnected);
}

TEST(EventChannel, SendAfterTheReceiverIsGoneIsDroppedSilently) {
  auto channel = make_event_channel();
  EventSender sender = channel.sender;
  channel.sender.send(UpdateProgress{0.25f});
  { EventReceiver gone = std::move(channel.receiver); }
  // The original channel.sender is alive as well, so it is the missing receiver, not a lack of
  // senders, that is tested. The test passes if no send throws or crashes.
  for (int i = 0; i < 3; ++i) sender.send(UpdateProgress{1.0f});
  sender.send(Failed{UpdateError::custom("lost")});
  SUCCEED();
}

TEST(EventChannel, WakesTheReceiverWhenTheQueueFillsAndWhenTheSendersAreGone) {
  auto channel = make_event_channel();
  int wakes = 0;
  // A plain int is enough because the sends happen on this thread, and the counts are read
  // straight after each send.
  channel.receiver.on_wake([&wakes] { ++wakes; });
  channel.sender.send(UpdateStatus{UpdateStage::Download});
  channel.sender.send(UpdateProgress{0.5f});
  EXPECT_EQ(wakes, 1) << "only the first event into an empty queue wakes";
  UpdateEvent event;
  // Drains the queue so that the next send finds it empty again; without this the count would stay
  // at 1.
  while (channel.receiver.try_receive(event) == ReceiveStatus::Received) {
  }
  channel.sender.send(UpdateProgress{0.75f});
  EXPECT_EQ(wakes, 2);
  { EventSender last = std::move(channel.sender); }
  // The 0.75 event is still unread, so this wake comes from the disconnection and not from a queue
  // that filled.
  EXPECT_EQ(wakes, 3) << "the last sender going away wakes too";
}

TEST(EventChannel, NoWakeOnceTheReceiverIsGone) {
  auto channel = make_event_channel();
  int wakes = 0;
  channel.receiver.on_wake([&wakes] { ++wakes; });
  { EventReceiver gone = std::move(channel.receiver); }
  channel.sender.send(Complete{});
  { EventSender last = std::move(channel.sender); }
  EXPECT_EQ(wakes, 0);
}

TEST(EventChannel, ReceiveForWakesOnASendFromAnotherThread) {
  auto [sender, receiver] = make_event_channel();
  // The thread's closure owns the only sender, so after join the channel has none left and the
  // second wait reports Disconnected.
  std::thread worker([s = std::move(sender)] { s.send(UpdateStatus{UpdateStage::Download}); });
  UpdateEvent event;
  EXPECT_EQ(receiver.receive_for(event, std::chrono::seconds(5)), ReceiveStatus::Received);
  EXPECT_EQ(debug_text(event), "UpdateStatus(Download)");
  worker.join();
  EXPECT_EQ(receiver.receive_for(event, std::chrono::seconds(5)), ReceiveStatus::Disconnected);
}

TEST(EventChannel, ManyThreadsKeepEachSendersOrder) {
  auto [sender, receiver] = make_event_channel();
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([s = sender, t] {
      // The value carries both thread and index: 1203 is thread 2, index 203. The largest, 1999,
      // is exact in a float.
      for (int i = 0; i < kEach; ++i) s.send(UpdateProgress{static_cast<float>(t * kEach + i)});
    });
  }
  { EventSender drop = std::move(sender); }
  // Starts at -1 so that index 0 counts as an increase.
  std::vector<int> last(kThreads, -1);
  int count = 0;
  UpdateEvent event;
  // Ends with Disconnected once the threads have dropped their copies and the queue is read out. A
  // time-out would end it too, and the count below would then fall short of 2000.
  while (receiver.receive_for(event, std::chrono::seconds(5)) == ReceiveStatus::Received) {
    const int value = static_cast<int>(std::get<UpdateProgress>(event).value);
    const int t = value / kEach;
    // Only the order within one thread is checked; events of different threads may interleave
    // freely.
    EXPECT_GT(value % kEach, last[t]);
    last[t] = value % kEach;
    ++count;
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(count, kThreads * kEach);
}

}  // namespace
}  // namespace quillmoor
