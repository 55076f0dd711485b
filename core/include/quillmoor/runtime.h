#pragma once
// The process's asynchronous runtime: a pool of worker threads, one per logical
// processor (at least two), on which the engine's detached tasks run.

#include <functional>
#include <memory>
#include <string>

#include "quillmoor/expected.h"

namespace quillmoor {

class Runtime {
 public:
  // One worker per logical processor, at least two.
  static Expected<std::unique_ptr<Runtime>, std::string> build();
  explicit Runtime(unsigned workers);
  ~Runtime();  // shuts down

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts a detached task on a worker thread. Exceptions never escape a task.
  void spawn(std::function<void()> task);
  // Stops taking tasks, drops the pending ones and joins the workers.
  void shutdown();
  unsigned worker_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmoor
