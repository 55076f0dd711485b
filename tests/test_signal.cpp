#include "quillmoor/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillmoor {
namespace {

using namespace std::chrono_literals;

// Long enough for any healthy wake-up on a loaded two-core machine.
constexpr auto kWakeDeadline = 5s;

TEST(Signal, NewChannelHasOneReceiver) {
  auto signal = make_signal();
  EXPECT_EQ(signal.sender.receiver_count(), 1u);
  auto second = signal.sender.subscribe();
  EXPECT_EQ(signal.sender.receiver_count(), 2u);
  { SignalReceiver dropped = std::move(signal.receiver); }
  EXPECT_EQ(signal.sender.receiver_count(), 1u);
}

TEST(Signal, MovedFromReceiverIsNotCounted) {
  auto signal = make_signal();
  SignalReceiver moved = std::move(signal.receiver);
  SignalReceiver again = std::move(moved);
  EXPECT_EQ(signal.sender.receiver_count(), 1u);
}

TEST(Signal, WaitReturnsAtOnceWhenASendWasNotSeen) {
  auto signal = make_signal();
  signal.sender.send();
  EXPECT_EQ(signal.receiver.wait_changed(), SignalWait::Changed);
}

TEST(Signal, SubscriberStartsAtTheCurrentVersion) {
  auto signal = make_signal();
  signal.sender.send();
  auto late = signal.sender.subscribe();
  auto waited = std::async(std::launch::async, [&] { return late.wait_changed(); });
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
  signal.sender.send();
  ASSERT_EQ(waited.wait_for(kWakeDeadline), std::future_status::ready);
  EXPECT_EQ(waited.get(), SignalWait::Changed);
}

TEST(Signal, SendWakesEveryBlockedReceiver) {
  auto signal = make_signal();
  std::vector<SignalReceiver> receivers;
  for (int i = 0; i < 3; ++i) {
    receivers.push_back(signal.sender.subscribe());
  }
  std::vector<std::future<SignalWait>> waits;
  for (auto& receiver : receivers) {
    waits.push_back(std::async(std::launch::async, [&receiver] { return receiver.wait_changed(); }));
  }
  signal.sender.send();
  for (auto& wait : waits) {
    ASSERT_EQ(wait.wait_for(kWakeDeadline), std::future_status::ready);
    EXPECT_EQ(wait.get(), SignalWait::Changed);
  }
}

TEST(Signal, SeveralSendsAreSeenAsOneChange) {
  auto signal = make_signal();
  signal.sender.send();
  signal.sender.send();
  EXPECT_EQ(signal.receiver.wait_changed(), SignalWait::Changed);
  auto waited = std::async(std::launch::async, [&] { return signal.receiver.wait_changed(); });
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
  signal.sender.send();
  ASSERT_EQ(waited.wait_for(kWakeDeadline), std::future_status::ready);
}

TEST(Signal, DroppingTheSenderEndsBlockedWaits) {
  std::optional<SignalSender> sender;
  auto signal = make_signal();
  sender.emplace(std::move(signal.sender));
  auto waited = std::async(std::launch::async, [&] { return signal.receiver.wait_changed(); });
  EXPECT_EQ(waited.wait_for(20ms), std::future_status::timeout);
  sender.reset();
  ASSERT_EQ(waited.wait_for(kWakeDeadline), std::future_status::ready);
  EXPECT_EQ(waited.get(), SignalWait::SenderDropped);
  EXPECT_EQ(signal.receiver.wait_changed(), SignalWait::SenderDropped);
}

TEST(Signal, AnUnseenSendWinsOverADroppedSender) {
  auto signal = make_signal();
  signal.sender.send();
  { SignalSender dropped = std::move(signal.sender); }
  EXPECT_EQ(signal.receiver.wait_changed(), SignalWait::Changed);
  EXPECT_EQ(signal.receiver.wait_changed(), SignalWait::SenderDropped);
}

TEST(Signal, AsyncWaitRunsOnTheSendingThreadAfterTheReceiverIsGone) {
  auto signal = make_signal();
  std::optional<SignalWait> outcome;
  std::size_t receivers_when_run = 99;
  std::thread::id ran_on;
  SignalReceiver::async_wait_changed(std::move(signal.receiver), [&](SignalWait wait) {
    outcome = wait;
    receivers_when_run = signal.sender.receiver_count();
    ran_on = std::this_thread::get_id();
  });
  EXPECT_FALSE(outcome.has_value());
  EXPECT_EQ(signal.sender.receiver_count(), 1u) << "a pending wait still counts as a receiver";

  std::thread sending_thread([&] { signal.sender.send(); });
  const auto sending_id = sending_thread.get_id();
  sending_thread.join();
  ASSERT_EQ(outcome, SignalWait::Changed);
  EXPECT_EQ(receivers_when_run, 0u);
  EXPECT_EQ(ran_on, sending_id);
}

TEST(Signal, AsyncWaitEndsWhenTheSenderIsDropped) {
  auto signal = make_signal();
  std::optional<SignalWait> outcome;
  SignalReceiver::async_wait_changed(signal.sender.subscribe(), [&](SignalWait wait) { outcome = wait; });
  { SignalSender dropped = std::move(signal.sender); }
  EXPECT_EQ(outcome, SignalWait::SenderDropped);
}

TEST(Signal, AsyncWaitRunsAtOnceWhenAChangeIsAlreadyPending) {
  auto signal = make_signal();
  signal.sender.send();
  std::optional<SignalWait> outcome;
  SignalReceiver::async_wait_changed(std::move(signal.receiver), [&](SignalWait wait) { outcome = wait; });
  EXPECT_EQ(outcome, SignalWait::Changed);
  EXPECT_EQ(signal.sender.receiver_count(), 0u);
}

TEST(Signal, AsyncWaitOnAnEmptyReceiverReportsTheSenderGone) {
  auto signal = make_signal();
  SignalReceiver kept = std::move(signal.receiver);
  std::optional<SignalWait> outcome;
  SignalReceiver::async_wait_changed(std::move(signal.receiver), [&](SignalWait wait) { outcome = wait; });
  EXPECT_EQ(outcome, SignalWait::SenderDropped);
}

TEST(Signal, AsyncWaitMayUseTheSignalFromItsCallback) {
  auto signal = make_signal();
  std::optional<SignalReceiver> resubscribed;
  SignalReceiver::async_wait_changed(std::move(signal.receiver), [&](SignalWait) {
    signal.sender.send();
    resubscribed.emplace(signal.sender.subscribe());
  });
  signal.sender.send();
  ASSERT_TRUE(resubscribed.has_value());
  EXPECT_EQ(signal.sender.receiver_count(), 1u);
}

TEST(Signal, ReceiversGoneFiresWhenTheLastReceiverDrops) {
  auto signal = make_signal();
  auto second = signal.sender.subscribe();
  int calls = 0;
  auto subscription = signal.sender.on_receivers_gone([&] { ++calls; });
  { SignalReceiver dropped = std::move(signal.receiver); }
  EXPECT_EQ(calls, 0);
  { SignalReceiver dropped = std::move(second); }
  EXPECT_EQ(calls, 1);
  auto third = signal.sender.subscribe();
  { SignalReceiver dropped = std::move(third); }
  EXPECT_EQ(calls, 1) << "a callback runs once";
}

TEST(Signal, ReceiversGoneFiresAtOnceWhenNoneIsLeft) {
  auto signal = make_signal();
  { SignalReceiver dropped = std::move(signal.receiver); }
  int calls = 0;
  auto subscription = signal.sender.on_receivers_gone([&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

TEST(Signal, ReceiversGoneFiresWhenAPendingAsyncWaitFinishes) {
  auto signal = make_signal();
  std::vector<std::string> order;
  auto subscription = signal.sender.on_receivers_gone([&] { order.push_back("gone"); });
  SignalReceiver::async_wait_changed(std::move(signal.receiver), [&](SignalWait) { order.push_back("then"); });
  signal.sender.send();
  EXPECT_EQ(order, (std::vector<std::string>{"gone", "then"}));
}

TEST(Signal, DroppedSubscriptionIsNotCalled) {
  auto signal = make_signal();
  int calls = 0;
  {
    auto subscription = signal.sender.on_receivers_gone([&] { ++calls; });
  }
  { SignalReceiver dropped = std::move(signal.receiver); }
  EXPECT_EQ(calls, 0);
}

TEST(Signal, SubscriptionOutlivingTheChannelIsHarmless) {
  SignalSubscription subscription;
  {
    auto signal = make_signal();
    subscription = signal.sender.on_receivers_gone([] {});
  }
}

TEST(Signal, DroppingASubscriptionWaitsForItsRunningCallback) {
  auto signal = make_signal();
  std::atomic<bool> callback_started{false};
  std::atomic<bool> callback_may_end{false};
  std::atomic<bool> callback_ended{false};
  std::optional<SignalSubscription> subscription(signal.sender.on_receivers_gone([&] {
    callback_started = true;
    while (!callback_may_end) {
      std::this_thread::sleep_for(1ms);
    }
    callback_ended = true;
  }));
  std::thread dropper([&] { SignalReceiver dropped = std::move(signal.receiver); });
  while (!callback_started) {
    std::this_thread::sleep_for(1ms);
  }
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    callback_may_end = true;
  });
  subscription.reset();
  EXPECT_TRUE(callback_ended) << "the subscription's owner may free what the callback uses";
  releaser.join();
  dropper.join();
}

TEST(Signal, CallbackMayDropItsOwnSubscription) {
  auto signal = make_signal();
  std::optional<SignalSubscription> subscription;
  subscription.emplace(signal.sender.on_receivers_gone([&] { subscription.reset(); }));
  { SignalReceiver dropped = std::move(signal.receiver); }
  EXPECT_FALSE(subscription.has_value());
}

TEST(Signal, ConcurrentSubscribersAndSendsKeepTheCountRight) {
  auto signal = make_signal();
  std::atomic<int> wakes{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        SignalReceiver::async_wait_changed(signal.sender.subscribe(), [&](SignalWait) { ++wakes; });
        auto held = signal.sender.subscribe();
      }
    });
  }
  std::thread sender_thread([&] {
    for (int round = 0; round < 200; ++round) {
      signal.sender.send();
    }
  });
  for (auto& thread : threads) {
    thread.join();
  }
  sender_thread.join();
  { SignalSender dropped = std::move(signal.sender); }
  EXPECT_EQ(wakes.load(), 800);
}

}  // namespace
}  // namespace quillmoor
