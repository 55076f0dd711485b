#include "update/sources/range/fetch_worker.h"

#include <algorithm>
#include <exception>
#include <new>
#include <system_error>

namespace quillmoor::sources::range {

namespace {

// Pieces of about what the decoder takes in one call; a network piece is 16 KiB.
constexpr std::size_t kPieceSize = 256 << 10;
// The receiving thread waits when the worker falls this far behind, so memory stays bounded.
constexpr std::size_t kMostQueued = 4 << 20;

}  // namespace

FetchWorker::FetchWorker(Consumer consume) : consume_(std::move(consume)), thread_([this] { run(); }) {}

FetchWorker::~FetchWorker() { stop(); }

void FetchWorker::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
    queued_bytes_ = 0;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Expected<void, UpdateError> FetchWorker::failure_locked() const {
  if (failure_) return unexpected(*failure_);
  if (stopping_) return unexpected(UpdateError::cancelled());
  return {};
}

Expected<void, UpdateError> FetchWorker::hand_over(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    if (filling_.capacity() < kPieceSize) filling_.reserve(kPieceSize);
    const std::size_t taken = std::min(kPieceSize - filling_.size(), bytes.size());
    filling_.insert(filling_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(taken));
    bytes = bytes.subspan(taken);
    if (filling_.size() == kPieceSize) {
      if (auto sent = send_filling(); !sent) return sent;
    }
  }
  std::lock_guard lock(mutex_);
  return failure_locked();
}

Expected<void, UpdateError> FetchWorker::send_filling() {
  if (filling_.empty()) return {};
  Job job{std::move(filling_), {}};
  filling_ = {};
  return enqueue(std::move(job));
}

Expected<void, UpdateError> FetchWorker::then(Step step) {
  if (auto sent = send_filling(); !sent) return sent;
  return enqueue({{}, std::move(step)});
}

Expected<void, UpdateError> FetchWorker::enqueue(Job job) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return queued_bytes_ < kMostQueued || failure_ || stopping_; });
  if (auto failed = failure_locked(); !failed) return failed;
  queued_bytes_ += job.bytes.size();
  queue_.push_back(std::move(job));
  if (!spare_.empty()) {
    filling_ = std::move(spare_.back());
    spare_.pop_back();
  }
  lock.unlock();
  changed_.notify_all();
  return {};
}

Expected<void, UpdateError> FetchWorker::drain() {
  if (auto sent = send_filling(); !sent) return sent;
  std::unique_lock lock(mutex_);
  // A failure empties the queue as the worker puts its job down.
  changed_.wait(lock, [this] { return (queue_.empty() && !busy_) || stopping_; });
  return failure_locked();
}

Expected<void, UpdateError> FetchWorker::perform(Job& job) {
  // No exception leaves the worker's thread: it becomes the worker's failure.
  try {
    if (job.step) return job.step();
    return consume_(job.bytes);
  } catch (const std::bad_alloc&) {
    return unexpected(UpdateError::io(std::make_error_code(std::errc::not_enough_memory)));
  } catch (const std::exception& error) {
    return unexpected(UpdateError::custom(error.what()));
  }
}

void FetchWorker::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    if (stopping_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    auto done = perform(job);
    lock.lock();
    busy_ = false;
    queued_bytes_ -= std::min(queued_bytes_, job.bytes.size());
    if (!done && !failure_) {
      failure_ = std::move(done).error();
      queue_.clear();
      queued_bytes_ = 0;
    }
    if (job.bytes.capacity() > 0) {
      job.bytes.clear();
      spare_.push_back(std::move(job.bytes));
    }
    changed_.notify_all();
  }
}

}  // namespace quillmoor::sources::range
