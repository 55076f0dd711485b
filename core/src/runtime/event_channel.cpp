#include "quillmoor/event_channel.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace quillmoor {

namespace detail {

struct EventQueue {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<UpdateEvent> events;
  std::size_t senders = 0;
  bool receiver_alive = true;
  // Run outside the lock: the receiver's owner may take its own locks in it.
  std::shared_ptr<const std::function<void()>> wake;

  void add_sender() {
    std::lock_guard lock(mutex);
    ++senders;
  }

  void remove_sender() {
    // Copied under the lock and called after it is released; the shared pointer keeps the function
    // alive even if on_wake() replaces it meanwhile.
    std::shared_ptr<const std::function<void()>> wake_receiver;
    {
      std::lock_guard lock(mutex);
      if (--senders != 0) return;
      if (receiver_alive) wake_receiver = wake;
    }
    arrived.notify_all();
    if (wake_receiver) (*wake_receiver)();
  }

  void close_receiver() {
    // Both are declared before the lock and so destroyed after it is released: the dropped events
    // and the wake function are not destroyed under the mutex.
    std::deque<UpdateEvent> dropped;
    std::shared_ptr<const std::function<void()>> released_wake;
    std::lock_guard lock(mutex);
    receiver_alive = false;
    dropped.swap(events);
    released_wake.swap(wake);
  }

  // Caller holds the lock.
  ReceiveStatus take(UpdateEvent& out) {
    // Queued events win over the sender count: with two events left and no senders, three calls
    // give Received, Received, Disconnected.
    if (!events.empty()) {
      out = std::move(events.front());
      events.pop_front();
      return ReceiveStatus::Received;
    }
    return senders == 0 ? ReceiveStatus::Disconnected : ReceiveStatus::Empty;
  }
};

}  // namespace detail

EventSender::EventSender(std::shared_ptr<detail::EventQueue> queue) : queue_(std::move(queue)) { queue_->add_sender(); }

EventSender::EventSender(const EventSender& other) : queue_(other.queue_) {
  if (queue_) queue_->add_sender();
}

EventSender& EventSender::operator=(const EventSender& other) {
  // The temporary adds a sender to the new queue, then the move assignment removes one from the
  // old queue and leaves the temporary empty, so its destructor changes no count.
  if (this != &other) *this = EventSender(other);
  return *this;
}

EventSender::EventSender(EventSender&& other) noexcept : queue_(std::move(other.queue_)) {}

EventSender& EventSender::operator=(EventSender&& other) noexcept {
  if (this != &other) {
    if (queue_) queue_->remove_sender();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

EventSender::~EventSender() {
  if (queue_) queue_->remove_sender();
}

void EventSender::send(UpdateEvent event) const noexcept {
  if (!queue_) return;
  try {
    std::shared_ptr<const std::function<void()>> wake_receiver;
    {
      std::lock_guard lock(queue_->mutex);
      if (!queue_->receiver_alive) return;
      // Only the first event after the receiver emptied the queue needs to wake it.
      if (queue_->events.empty()) wake_receiver = queue_->wake;
      queue_->events.push_back(std::move(event));
    }
    queue_->arrived.notify_one();
    if (wake_receiver) (*wake_receiver)();
  } catch (...) {
    // Out of memory while queueing: the event is lost, the engine goes on.
  }
}

EventReceiver::EventReceiver(std::shared_ptr<detail::EventQueue> queue) : queue_(std::move(queue)) {}

EventReceiver::EventReceiver(EventReceiver&& other) noexcept : queue_(std::move(other.queue_)) {}

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
  if (this != &other) {
    if (queue_) queue_->close_receiver();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

EventReceiver::~EventReceiver() {
  if (queue_) queue_->close_receiver();
}

void EventReceiver::on_wake(std::function<void()> wake) {
  if (!queue_) return;
  // An empty function is stored as null, which turns waking off. Events already queued do not
  // trigger a newly set function; a later send into an empty queue does.
  auto shared = wake ? std::make_shared<const std::function<void()>>(std::move(wake)) : nullptr;
  std::lock_guard lock(queue_->mutex);
  queue_->wake = std::move(shared);
}

ReceiveStatus EventReceiver::try_receive(UpdateEvent& out) {
  if (!queue_) return ReceiveStatus::Disconnected;
  std::lock_guard lock(queue_->mutex);
  return queue_->take(out);
}

ReceiveStatus EventReceiver::receive_for(UpdateEvent& out, std::chrono::milliseconds timeout) {
  if (!queue_) return ReceiveStatus::Disconnected;
  std::unique_lock lock(queue_->mutex);
  // The predicate is checked under the lock, so an event sent before the wait begins is not missed
  // and spurious wakeups do not end it. On timeout take() reports Empty.
  queue_->arrived.wait_for(lock, timeout, [&] { return !queue_->events.empty() || queue_->senders == 0; });
  return queue_->take(out);
}

EventChannel make_event_channel() {
  auto queue = std::make_shared<detail::EventQueue>();
  return EventChannel{EventSender(queue), EventReceiver(queue)};
}

}  // namespace quillmoor
