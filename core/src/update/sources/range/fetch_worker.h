#pragma once
// The inflating and writing of fetched entries, on a thread of its own. The
// receiving thread copies each piece into a bounded queue and goes back to
// the network at once, so that a transfer never waits on the decoder or the
// disk unless the queue is full; the worker hands the pieces, in order, to
// `consume`, and runs the steps put between them (a span's start and end) in
// their place. The first failure on the worker drops what is queued and comes
// back to the receiving thread as the result of its next call, which ends
// the transfer, and of drain().

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "quillmoor/events.h"
#include "quillmoor/expected.h"

namespace quillmoor::sources::range {

class FetchWorker {
 public:
  using Consumer = std::function<Expected<void, UpdateError>(std::span<const std::byte> bytes)>;
  using Step = std::function<Expected<void, UpdateError>()>;

  explicit FetchWorker(Consumer consume);
  // Drops what is queued and waits for the piece or step in hand.
  ~FetchWorker();
  FetchWorker(const FetchWorker&) = delete;
  FetchWorker& operator=(const FetchWorker&) = delete;

  // Hands a copy of `bytes` to `consume`; waits while the queue holds its most.
  Expected<void, UpdateError> hand_over(std::span<const std::byte> bytes);
  // Runs `step` on the worker once everything handed over before it is consumed.
  Expected<void, UpdateError> then(Step step);
  // Waits until everything handed over is consumed; the worker's first failure.
  // What the worker wrote is the caller's to read once it returns.
  Expected<void, UpdateError> drain();
  // Drops what is queued, waits for the piece or step in hand, and ends the
  // thread (a cancelled transfer). What the worker wrote is the caller's.
  void stop();

 private:
  struct Job {
    std::vector<std::byte> bytes;
    Step step;  // set for a step, else the job is bytes
  };

  Expected<void, UpdateError> enqueue(Job job);
  Expected<void, UpdateError> send_filling();
  Expected<void, UpdateError> failure_locked() const;
  void run();
  Expected<void, UpdateError> perform(Job& job);

  Consumer consume_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> queue_;
  std::size_t queued_bytes_ = 0;
  bool busy_ = false;
  bool stopping_ = false;
  std::optional<UpdateError> failure_;
  std::vector<std::vector<std::byte>> spare_;  // emptied buffers, to fill again
  std::vector<std::byte> filling_;             // the receiving thread's piece, not yet handed over
  std::thread thread_;                         // last: it starts once the members above exist
};

}  // namespace quillmoor::sources::range
