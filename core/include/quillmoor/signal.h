#pragma once
// A latest-value signal channel without payload: one sending end, any number of
// receivers. A send bumps the version and wakes every waiting receiver; dropping
// the sender ends every wait with SenderDropped. The sender counts its receivers.
// Waiting never occupies a thread: a wait is a callback run by whoever sends.

#include <cstddef>
#include <functional>
#include <memory>

namespace quillmoor {

namespace detail {
struct SignalState;
}

enum class SignalWait { Changed, SenderDropped };

class SignalReceiver;
struct Signal;
Signal make_signal();

// Keeps a callback registered; unregisters it when destroyed.
class SignalSubscription {
 public:
  SignalSubscription() = default;
  SignalSubscription(SignalSubscription&&) noexcept;
  SignalSubscription& operator=(SignalSubscription&&) noexcept;
  ~SignalSubscription();

 private:
  SignalSubscription(std::weak_ptr<detail::SignalState> state, std::size_t id);
  std::weak_ptr<detail::SignalState> state_;
  std::size_t id_ = 0;
  friend class SignalSender;
};

class SignalSender {
 public:
  SignalSender(SignalSender&&) noexcept;
  SignalSender& operator=(SignalSender&&) noexcept;
  ~SignalSender();  // wakes every waiter with SenderDropped

  void send();
  std::size_t receiver_count() const;
  SignalReceiver subscribe() const;

  // Runs `callback` (on the thread that drops the last receiver, or at once when
  // none is left) when the receiver count reaches zero. Used to wake a transfer
  // that is blocked waiting for the network.
  SignalSubscription on_receivers_gone(std::function<void()> callback) const;

 private:
  explicit SignalSender(std::shared_ptr<detail::SignalState> state);
  std::shared_ptr<detail::SignalState> state_;
  friend struct Signal;
  friend Signal make_signal();
};

class SignalReceiver {
 public:
  SignalReceiver(SignalReceiver&&) noexcept;
  SignalReceiver& operator=(SignalReceiver&&) noexcept;
  ~SignalReceiver();

  // Blocks until the version moves past the one this receiver has seen, or the
  // sender is dropped.
  SignalWait wait_changed();

  // Consumes the receiver: runs `then` once, when the version moves past the one
  // seen or the sender is dropped, after the receiver has been dropped.
  static void async_wait_changed(SignalReceiver receiver, std::function<void(SignalWait)> then);

 private:
  explicit SignalReceiver(std::shared_ptr<detail::SignalState> state);
  std::shared_ptr<detail::SignalState> state_;
  unsigned long long seen_version_ = 0;
  friend class SignalSender;
  friend Signal make_signal();
};

struct Signal {
  SignalSender sender;
  SignalReceiver receiver;
};

Signal make_signal();

// An update is to stop once its stop signal has lost every receiver: the window
// dropping its receiver is how a cancel travels.
inline bool stop_requested(const SignalSender& stop) { return stop.receiver_count() == 0; }

// A task body that finishes when the update is to stop: it runs its argument once.
using CancelAwaitable = std::function<void(std::function<void()> on_cancel)>;

}  // namespace quillmoor
