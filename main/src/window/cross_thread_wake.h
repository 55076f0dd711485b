#pragma once
// Waking the window's loop from another thread with an SDL event of our own.

#include <SDL.h>

#include <functional>
#include <memory>

namespace quillmoor::shell {

// The loop's end of the wake. A callable taken from it pushes the wake event
// from any thread; once this is destroyed (before SDL shuts down) the callable
// does nothing.
class CrossThreadWake {
 public:
  // Registers the event type; without one left in SDL the window cannot be woken.
  CrossThreadWake();
  ~CrossThreadWake();
  CrossThreadWake(const CrossThreadWake&) = delete;
  CrossThreadWake& operator=(const CrossThreadWake&) = delete;

  bool is_wake(const SDL_Event& event) const;
  // Empty when the event type could not be registered.
  std::function<void()> waker() const;
  // Pushes the quit event under the same guard as the wake.
  std::function<void()> closer() const;

 private:
  class Channel;
  std::shared_ptr<Channel> channel_;
};

}  // namespace quillmoor::shell
