#pragma once
// SHA-256 on a thread of its own. The bytes of a signed build pass through
// the download and the unpack anyway; handing them to this thread (a copy, in
// pieces of 256 KiB, at most 4 MiB behind) lets the hashing run beside the writing on another core
// instead of adding its time to the update's.
//
// Digests are made one after another: add() feeds the current one, finish()
// closes it and the next add() starts the next. Results arrive through the
// callbacks, on the hashing thread, in order; wait_until_done() waits for all.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/sha256.h"
#include "quillmoor/expected.h"

namespace quillmoor::signing {

class HashingThread {
 public:
  using Done = std::function<void(Expected<platform::Sha256Digest, std::error_code> digest)>;

  HashingThread();
  // Drops what is not hashed yet; no callback runs after it.
  ~HashingThread();
  HashingThread(const HashingThread&) = delete;
  HashingThread& operator=(const HashingThread&) = delete;

  void add(std::span<const std::byte> bytes);
  void finish(Done done);
  // Every digest finished so far has been handed to its callback.
  void wait_until_done();

 private:
  struct Job {
    std::vector<std::byte> bytes;
    Done done;  // set for the last piece of a digest
  };

  void hand_over(Done done);
  void run();
  void hash_job(Job& job);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> queue_;
  std::size_t queued_bytes_ = 0;
  bool busy_ = false;
  bool stopping_ = false;
  std::vector<std::vector<std::byte>> spare_;  // emptied buffers, to fill again
  std::vector<std::byte> filling_;             // this thread's piece not yet handed over
  std::optional<platform::Sha256> hash_;       // the hashing thread's current digest
  std::optional<std::error_code> failure_;     // why the current digest cannot be made
  std::thread thread_;
};

}  // namespace quillmoor::signing
