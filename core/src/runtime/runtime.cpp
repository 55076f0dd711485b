#include "quillmoor/runtime.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "quillmoor/logging.h"

namespace quillmoor {

struct Runtime::Impl {
  explicit Impl(unsigned workers) : worker_count(workers), pool(workers) {}
  unsigned worker_count;
  asio::thread_pool pool;
  bool shut_down = false;
};

namespace {

// One worker per logical processor, and never fewer than two: a transfer holds
// its worker while it waits for the network, and the version fetch started as the
// window opens must not hold back the run's cancel watch on a one-processor machine.
unsigned default_worker_count() { return std::max(2u, std::thread::hardware_concurrency()); }

// A task's failure must not take a worker thread, or the process, with it.
void run_guarded(const std::function<void()>& task) noexcept {
  try {
    task();
  } catch (const std::exception& error) {
    logging::get("core")->error("task ended with an exception: {}", error.what());
  } catch (...) {
    logging::get("core")->error("task ended with an unknown exception");
  }
}

}  // namespace

Expected<std::unique_ptr<Runtime>, std::string> Runtime::build() {
  try {
    return std::make_unique<Runtime>(default_worker_count());
  } catch (const std::exception& error) {
    return unexpected(std::string(error.what()));
  }
}

Runtime::Runtime(unsigned workers) : impl_(std::make_unique<Impl>(std::max(1u, workers))) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> task) {
  asio::post(impl_->pool, [task = std::move(task)]() noexcept { run_guarded(task); });
}

void Runtime::shutdown() {
  if (impl_->shut_down) {
    return;
  }
  impl_->shut_down = true;
  impl_->pool.stop();
  impl_->pool.join();
}

unsigned Runtime::worker_count() const { return impl_->worker_count; }

}  // namespace quillmoor
