#pragma once
// The unbounded first-in first-out channel from the engine to the window:
// many senders, one receiver. Sending never blocks and never fails the sender.

#include <chrono>
#include <functional>
#include <memory>

#include "quillmoor/events.h"

namespace quillmoor {

namespace detail {
struct EventQueue;
}

enum class ReceiveStatus { Received, Empty, Disconnected };

struct EventChannel;

class EventSender {
 public:
  EventSender(const EventSender&);
  EventSender& operator=(const EventSender&);
  EventSender(EventSender&&) noexcept;
  EventSender& operator=(EventSender&&) noexcept;
  ~EventSender();

  // Puts the event at the back of the queue; when the receiver is gone the event is dropped.
  void send(UpdateEvent event) const noexcept;

 private:
  explicit EventSender(std::shared_ptr<detail::EventQueue> queue);
  std::shared_ptr<detail::EventQueue> queue_;
  friend struct EventChannel;
  friend EventChannel make_event_channel();
};

class EventReceiver {
 public:
  EventReceiver(EventReceiver&&) noexcept;
  EventReceiver& operator=(EventReceiver&&) noexcept;
  ~EventReceiver();

  // Takes the next waiting event without blocking. Disconnected once every
  // sender is gone and the queue is empty.
  ReceiveStatus try_receive(UpdateEvent& out);
  // Runs `wake` on the sending thread when an event arrives in an empty queue
  // and when the last sender goes away, so a receiver that sleeps between
  // looks at the queue learns that there is something to take. It must be
  // cheap and safe to call from any thread.
  void on_wake(std::function<void()> wake);
  // Waits up to `timeout` for the next event (for tests and tools, not the window).
  ReceiveStatus receive_for(UpdateEvent& out, std::chrono::milliseconds timeout);

 private:
  explicit EventReceiver(std::shared_ptr<detail::EventQueue> queue);
  std::shared_ptr<detail::EventQueue> queue_;
  friend EventChannel make_event_channel();
};

struct EventChannel {
  EventSender sender;
  EventReceiver receiver;
};

EventChannel make_event_channel();

}  // namespace quillmoor
