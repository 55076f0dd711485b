#include "quillmoor/signal.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quillmoor {

namespace detail {

// A stored asynchronous wait: `then` is due once the state's version exceeds `seen_version`, or
// when the sender goes away.
struct AsyncWaiter {
  unsigned long long seen_version;
  std::function<void(SignalWait)> then;
};

// Every callback is taken out of the maps under the lock and run after it is
// released, so a callback may use the signal again without deadlocking.
struct SignalState {
  std::mutex mutex;
  std::condition_variable changed;
  unsigned long long version = 0;
  bool sender_alive = true;
  // Written under `mutex`; read without it by receiver_count().
  std::atomic<std::size_t> receivers{0};

  // Ids start at 1 because a SignalSubscription uses 0 to mean that it holds nothing.
  std::size_t next_id = 1;
  std::map<std::size_t, AsyncWaiter> async_waiters;
  std::map<std::size_t, std::function<void()>> gone_callbacks;
  // Gone callbacks being run right now, with the thread that runs each.
  std::map<std::size_t, std::thread::id> running_gone_callbacks;
  std::condition_variable gone_callback_done;
};

namespace {

using GoneCallbacks = std::vector<std::pair<std::size_t, std::function<void()>>>;

// Called with the lock held; hands back the callbacks to run once it is released.
GoneCallbacks release_one_receiver(SignalState& state) {
  GoneCallbacks due;
  // fetch_sub returns the count before the subtraction, so 1 means that the last receiver has just
  // gone, while 2 means that one remains and nothing is due.
  if (state.receivers.fetch_sub(1) != 1) {
    return due;
  }
  for (auto& [id, callback] : state.gone_callbacks) {
    // Marking the callback as running under the same lock that removes it from gone_callbacks
    // leaves no gap: a subscription being destroyed finds its id in one map or the other until the
    // callback has finished.
    state.running_gone_callbacks.emplace(id, std::this_thread::get_id());
    due.emplace_back(id, std::move(callback));
  }
  state.gone_callbacks.clear();
  return due;
}

void run_gone_callbacks(SignalState& state, GoneCallbacks due) {
  for (auto& [id, callback] : due) {
    callback();
    {
      // The id is erased only after the callback returns, and then waiters are woken, since a
      // subscription's destructor may be blocked until this id disappears.
      std::lock_guard lock(state.mutex);
      state.running_gone_callbacks.erase(id);
    }
    state.gone_callback_done.notify_all();
  }
}

void drop_receiver(SignalState& state) {
  GoneCallbacks due;
  {
    std::lock_guard lock(state.mutex);
    due = release_one_receiver(state);
  }
  run_gone_callbacks(state, std::move(due));
}

// An async waiter holds its receiver's place in the count until it fires.
void finish_async_waiter(SignalState& state, AsyncWaiter waiter, SignalWait outcome) {
  // The count drops before `then` runs, so `then` no longer sees this receiver counted. If it was
  // the last one, the gone callbacks run first, on this same thread.
  drop_receiver(state);
  waiter.then(outcome);
}

// Needs the lock held. With `only_behind_version` it takes waiters whose seen version is below the
// current one, for example seen 3 at version 4; otherwise it takes them all. Taken waiters leave
// the map, so each fires once.
std::vector<AsyncWaiter> take_waiters(SignalState& state, bool only_behind_version) {
  std::vector<AsyncWaiter> due;
  for (auto it = state.async_waiters.begin(); it != state.async_waiters.end();) {
    if (!only_behind_version || it->second.seen_version < state.version) {
      due.push_back(std::move(it->second));
      it = state.async_waiters.erase(it);
    } else {
      ++it;
    }
  }
  return due;
}

}  // namespace

}  // namespace detail

// --- SignalSubscription ---

SignalSubscription::SignalSubscription(std::weak_ptr<detail::SignalState> state, std::size_t id)
    : state_(std::move(state)), id_(id) {}

// Setting the source's id to 0 keeps its destructor from unregistering the callback that now
// belongs to this object.
SignalSubscription::SignalSubscription(SignalSubscription&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

SignalSubscription& SignalSubscription::operator=(SignalSubscription&& other) noexcept {
  if (this != &other) {
    // Moving the old registration into a local delays its release to the end of the block, when
    // *this already holds the new one. That release may block while the old callback runs on
    // another thread.
    SignalSubscription old(std::move(*this));
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

// Once this returns, the callback neither runs nor will run, unless this thread is
// the one running it (a callback that drops its own subscription).
SignalSubscription::~SignalSubscription() {
  // The weak pointer does not keep the state alive; if the state is gone, there is nothing left to
  // unregister.
  auto state = state_.lock();
  if (!state || id_ == 0) {
    return;
  }
  std::function<void()> unregistered;
  std::unique_lock lock(state->mutex);
  if (auto it = state->gone_callbacks.find(id_); it != state->gone_callbacks.end()) {
    unregistered = std::move(it->second);
    state->gone_callbacks.erase(it);
  }
  // Waiting releases the mutex, which the running callback's thread needs to erase the id. The
  // thread comparison lets a callback destroy its own subscription, which would otherwise wait for
  // itself forever.
  state->gone_callback_done.wait(lock, [&] {
    auto running = state->running_gone_callbacks.find(id_);
    return running == state->running_gone_callbacks.end() || running->second == std::this_thread::get_id();
  });
  lock.unlock();
  // `unregistered` may own objects whose destruction uses the signal: destroyed unlocked.
}

// --- SignalSender ---

SignalSender::SignalSender(std::shared_ptr<detail::SignalState> state) : state_(std::move(state)) {}

SignalSender::SignalSender(SignalSender&& other) noexcept : state_(std::move(other.state_)) {}

SignalSender& SignalSender::operator=(SignalSender&& other) noexcept {
  if (this != &other) {
    SignalSender old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

SignalSender::~SignalSender() {
  if (!state_) {
    return;
  }
  std::vector<detail::AsyncWaiter> due;
  {
    std::lock_guard lock(state_->mutex);
    // Clearing the flag and taking the waiters under one lock means that a later
    // async_wait_changed() sees the dead sender and fires at once instead of storing a waiter
    // nobody would wake.
    state_->sender_alive = false;
    due = detail::take_waiters(*state_, false);
  }
  state_->changed.notify_all();
  for (auto& waiter : due) {
    detail::finish_async_waiter(*state_, std::move(waiter), SignalWait::SenderDropped);
  }
}

void SignalSender::send() {
  if (!state_) {
    return;
  }
  std::vector<detail::AsyncWaiter> due;
  {
    std::lock_guard lock(state_->mutex);
    // Sends are not queued. A receiver that last saw version 3 and waits after two sends finds 5,
    // gets a single Changed and is then up to date.
    ++state_->version;
    due = detail::take_waiters(*state_, true);
  }
  state_->changed.notify_all();
  for (auto& waiter : due) {
    detail::finish_async_waiter(*state_, std::move(waiter), SignalWait::Changed);
  }
}

std::size_t SignalSender::receiver_count() const { return state_ ? state_->receivers.load() : 0; }

SignalReceiver SignalSender::subscribe() const {
  // The constructor does not count the receiver, so the count is raised here. Starting from the
  // current version means that earlier sends are not reported to it.
  SignalReceiver receiver(state_);
  if (state_) {
    std::lock_guard lock(state_->mutex);
    state_->receivers.fetch_add(1);
    receiver.seen_version_ = state_->version;
  }
  return receiver;
}

// With receivers present the callback is stored for later. With none, or with a moved-from sender,
// it runs on the calling thread before this function returns.
SignalSubscription SignalSender::on_receivers_gone(std::function<void()> callback) const {
  if (!state_) {
    callback();
    return {};
  }
  std::size_t id = 0;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->next_id++;
    if (state_->receivers.load() != 0) {
      state_->gone_callbacks.emplace(id, std::move(callback));
      return SignalSubscription(state_, id);
    }
    state_->running_gone_callbacks.emplace(id, std::this_thread::get_id());
  }
  detail::GoneCallbacks due;
  due.emplace_back(id, std::move(callback));
  detail::run_gone_callbacks(*state_, std::move(due));
  return SignalSubscription(state_, id);
}

// --- SignalReceiver ---

SignalReceiver::SignalReceiver(std::shared_ptr<detail::SignalState> state) : state_(std::move(state)) {}

// The receiver's place in the count moves along with the state pointer: the source is left with
// null, so its destructor does not lower the count.
SignalReceiver::SignalReceiver(SignalReceiver&& other) noexcept
    : state_(std::move(other.state_)), seen_version_(other.seen_version_) {}

SignalReceiver& SignalReceiver::operator=(SignalReceiver&& other) noexcept {
  if (this != &other) {
    SignalReceiver old(std::move(*this));
    state_ = std::move(other.state_);
    seen_version_ = other.seen_version_;
  }
  return *this;
}

SignalReceiver::~SignalReceiver() {
  if (state_) {
    detail::drop_receiver(*state_);
  }
}

SignalWait SignalReceiver::wait_changed() {
  if (!state_) {
    return SignalWait::SenderDropped;
  }
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->version > seen_version_ || !state_->sender_alive; });
  // The version is tested before the sender's fate, so a change sent just before the sender was
  // destroyed is still reported as Changed; the next wait then returns SenderDropped.
  if (state_->version > seen_version_) {
    seen_version_ = state_->version;
    return SignalWait::Changed;
  }
  return SignalWait::SenderDropped;
}

void SignalReceiver::async_wait_changed(SignalReceiver receiver, std::function<void(SignalWait)> then) {
  // Taking the state out of `receiver` stops its destructor from lowering the count; the waiter
  // keeps that place until finish_async_waiter() gives it up.
  auto state = std::move(receiver.state_);
  if (!state) {
    then(SignalWait::SenderDropped);
    return;
  }
  detail::AsyncWaiter waiter{receiver.seen_version_, std::move(then)};
  SignalWait outcome = SignalWait::Changed;
  {
    std::lock_guard lock(state->mutex);
    // Checking and storing happen under the lock that send() takes, so a send cannot slip in
    // between and be missed. If the wait is already decided, `then` runs on the calling thread.
    const bool changed = state->version > waiter.seen_version;
    if (!changed && state->sender_alive) {
      state->async_waiters.emplace(state->next_id++, std::move(waiter));
      return;
    }
    outcome = changed ? SignalWait::Changed : SignalWait::SenderDropped;
  }
  detail::finish_async_waiter(*state, std::move(waiter), outcome);
}

Signal make_signal() {
  auto state = std::make_shared<detail::SignalState>();
  // Accounts for the receiver built below, because its constructor leaves the count alone.
  state->receivers.store(1);
  return Signal{SignalSender(state), SignalReceiver(state)};
}

}  // namespace quillmoor
