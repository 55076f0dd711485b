#include "quillmoor/version_prefetch.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "update/version_document.h"

namespace quillmoor {

struct VersionPrefetch::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Expected<VersionDocument, UpdateError>> result;
  bool stopped = false;
  // The only receiver of the transfer's stop signal: dropping it ends the transfer.
  std::optional<SignalReceiver> transfer_receiver;
};

std::shared_ptr<VersionPrefetch> VersionPrefetch::start(Runtime& runtime, std::string address,
                                                        const NetworkOptions& network) {
  auto state = std::make_shared<State>();
  Signal transfer_stop = make_signal();
  state->transfer_receiver.emplace(std::move(transfer_stop.receiver));
  // The task body must be copyable; the stop sender is not, so it travels shared.
  auto sender = std::make_shared<SignalSender>(std::move(transfer_stop.sender));
  runtime.spawn([state, address, network, sender] {
    auto document = get_version_document(address, *sender, network);
    {
      std::lock_guard lock(state->mutex);
      state->result.emplace(std::move(document));
    }
    state->changed.notify_all();
  });
  return std::shared_ptr<VersionPrefetch>(new VersionPrefetch(std::move(address), std::move(state)));
}

VersionPrefetch::VersionPrefetch(std::string address, std::shared_ptr<State> state)
    : address_(std::move(address)), state_(std::move(state)) {}

VersionPrefetch::~VersionPrefetch() { stop(); }

void VersionPrefetch::stop() {
  std::optional<SignalReceiver> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    dropped.swap(state_->transfer_receiver);
  }
  state_->changed.notify_all();
  // `dropped` goes here, outside the lock: its last breath wakes the transfer.
}

Expected<std::string, UpdateError> VersionPrefetch::take(const SignalSender& stop) {
  // Whatever asks the run to stop also ends the transfer the run waits for.
  const SignalSubscription stop_transfer = stop.on_receivers_gone([this] { this->stop(); });
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [this] { return state_->result.has_value() || state_->stopped; });
  // A stop counts even when the answer came first, as it does for a fetch of the run's own.
  if (stop_requested(stop) || !state_->result) return unexpected(UpdateError::cancelled());
  auto document = std::move(*state_->result);
  state_->result.reset();
  state_->stopped = true;
  lock.unlock();
  if (!document) return unexpected(std::move(document).error());
  return read_version_document(address_, *document);
}

}  // namespace quillmoor
