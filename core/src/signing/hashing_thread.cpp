#include "signing/hashing_thread.h"

#include <algorithm>

namespace quillmoor::signing {

namespace {

constexpr std::size_t kPieceSize = 256 << 10;
// The writer waits when the hashing falls this far behind, so memory stays bounded.
constexpr std::size_t kMostQueued = 4 << 20;

}  // namespace

HashingThread::HashingThread() : thread_([this] { run(); }) {}

HashingThread::~HashingThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  changed_.notify_all();
  thread_.join();
}

// Passes on full pieces only: 600 KiB added to an empty buffer queues two pieces of 256 KiB and
// keeps 88 KiB for the next call or finish().
void HashingThread::add(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    if (filling_.capacity() < kPieceSize) filling_.reserve(kPieceSize);
    const std::size_t room = kPieceSize - filling_.size();
    const std::size_t taken = std::min(room, bytes.size());
    filling_.insert(filling_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(taken));
    bytes = bytes.subspan(taken);
    if (filling_.size() == kPieceSize) hand_over({});
  }
}

void HashingThread::finish(Done done) { hand_over(std::move(done)); }

void HashingThread::hand_over(Done done) {
  std::unique_lock lock(mutex_);
  // The piece being hashed still counts here, so after 16 full pieces the next hand-over waits
  // until one is done.
  changed_.wait(lock, [this] { return queued_bytes_ < kMostQueued || stopping_; });
  queued_bytes_ += filling_.size();
  queue_.push_back({std::move(filling_), std::move(done)});
  filling_ = {};
  if (!spare_.empty()) {
    filling_ = std::move(spare_.back());
    spare_.pop_back();
  }
  lock.unlock();
  changed_.notify_all();
}

void HashingThread::wait_until_done() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return (queue_.empty() && !busy_) || stopping_; });
}

void HashingThread::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    if (stopping_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    // Runs unlocked so that pieces can be queued meanwhile. `busy_` stays set through the
    // callback, so wait_until_done() cannot return before it has finished.
    hash_job(job);
    lock.lock();
    busy_ = false;
    queued_bytes_ -= job.bytes.size();
    job.bytes.clear();
    spare_.push_back(std::move(job.bytes));
    changed_.notify_all();
  }
}

void HashingThread::hash_job(Job& job) {
  if (!hash_ && !failure_) {
    auto created = platform::Sha256::create();
    if (created)
      hash_.emplace(std::move(*created));
    else
      failure_ = created.error();
  }
  if (hash_) hash_->update(job.bytes);
  if (!job.done) return;
  Expected<platform::Sha256Digest, std::error_code> digest =
      failure_ ? Expected<platform::Sha256Digest, std::error_code>(unexpected(*failure_)) : hash_->finish();
  hash_.reset();
  failure_.reset();
  job.done(std::move(digest));
}

}  // namespace quillmoor::signing
