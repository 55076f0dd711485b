#include "quillmoor/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace quillmoor {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 5s;

TEST(Runtime, BuildsOneWorkerPerLogicalProcessorAndAtLeastTwo) {
  auto runtime = Runtime::build();
  ASSERT_TRUE(runtime.has_value()) << runtime.error();
  EXPECT_EQ((*runtime)->worker_count(), std::max(2u, std::thread::hardware_concurrency()));
}

TEST(Runtime, RunsTasksOffTheCallingThread) {
  Runtime runtime(2);
  std::promise<std::thread::id> ran_on;
  runtime.spawn([&] { ran_on.set_value(std::this_thread::get_id()); });
  auto future = ran_on.get_future();
  ASSERT_EQ(future.wait_for(kDeadline), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
}

TEST(Runtime, TwoWorkersRunTwoTasksAtOnce) {
  Runtime runtime(2);
  std::promise<void> second_ran;
  std::promise<void> first_done;
  // The first task can only end while the second one runs beside it.
  runtime.spawn([&, second = std::shared_future<void>(second_ran.get_future())] {
    if (second.wait_for(kDeadline) == std::future_status::ready) {
      first_done.set_value();
    }
  });
  runtime.spawn([&] { second_ran.set_value(); });
  EXPECT_EQ(first_done.get_future().wait_for(kDeadline), std::future_status::ready);
}

TEST(Runtime, ATaskThatThrowsLeavesTheWorkerUsable) {
  Runtime runtime(1);
  runtime.spawn([] { throw std::runtime_error("task failure"); });
  runtime.spawn([] { throw 42; });
  std::promise<void> after;
  runtime.spawn([&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(kDeadline), std::future_status::ready);
}

TEST(Runtime, ShutdownDropsPendingTasksAndJoins) {
  std::atomic<int> ran{0};
  std::promise<void> started;
  std::promise<void> release;
  {
    Runtime runtime(1);
    runtime.spawn([&, gate = std::shared_future<void>(release.get_future())] {
      started.set_value();
      gate.wait();
      ++ran;
    });
    started.get_future().wait();
    for (int i = 0; i < 5; ++i) {
      runtime.spawn([&] { ++ran; });
    }
    std::thread releaser([&] {
      std::this_thread::sleep_for(20ms);
      release.set_value();
    });
    runtime.shutdown();
    releaser.join();
    EXPECT_EQ(ran.load(), 1) << "the running task finished, the pending ones were dropped";
    runtime.shutdown();
  }
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace quillmoor
