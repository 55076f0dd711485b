// Waking the window's loop from another thread, and the close command, both as SDL events.
#include "window/cross_thread_wake.h"

#include <mutex>

#include "window/window.h"

namespace quillmoor::shell {

// Shared with every waker; the window marks it gone so a late caller does nothing.
class CrossThreadWake::Channel {
 public:
  explicit Channel(Uint32 event_type) : event_type_(event_type) {}

  void wake() { push(event_type_); }
  void close() { push(SDL_QUIT); }
  void window_gone() {
    std::lock_guard lock(mutex_);
    window_alive_ = false;
  }
  Uint32 event_type() const { return event_type_; }

 private:
  // The window marks itself gone under the same lock before SDL shuts down, so
  // no push can overlap SDL_Quit.
  void push(Uint32 type) {
    std::lock_guard lock(mutex_);
    if (!window_alive_) return;
    SDL_Event event{};
    event.type = type;
    SDL_PushEvent(&event);
  }

  std::mutex mutex_;
  const Uint32 event_type_;
  bool window_alive_ = true;
};

CrossThreadWake::CrossThreadWake() {
  if (const Uint32 type = SDL_RegisterEvents(1); type != static_cast<Uint32>(-1)) {
    channel_ = std::make_shared<Channel>(type);
  }
}

CrossThreadWake::~CrossThreadWake() {
  if (channel_) channel_->window_gone();
}

bool CrossThreadWake::is_wake(const SDL_Event& event) const { return channel_ && event.type == channel_->event_type(); }

std::function<void()> CrossThreadWake::waker() const {
  if (!channel_) return {};
  return [channel = channel_] { channel->wake(); };
}

std::function<void()> CrossThreadWake::closer() const {
  if (!channel_) {
    // Without a registered wake type nothing guards the push; the window's
    // own thread still sends its close command.
    return [] {
      SDL_Event event{};
      event.type = SDL_QUIT;
      SDL_PushEvent(&event);
    };
  }
  return [channel = channel_] { channel->close(); };
}

}  // namespace quillmoor::shell
