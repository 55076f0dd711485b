#pragma once
// The progress shown on the window's taskbar button (one source per platform).

struct SDL_Window;

namespace quillmoor::shell {

struct TaskbarProgress {
  enum class State { none, normal, error };
  State state = State::none;
  float value = 0.0f;  // 0 to 1; the error state keeps the bar where it stopped
  bool operator==(const TaskbarProgress&) const = default;
};

// Windows: ITaskbarList3 (SetProgressState, SetProgressValue). Other systems
// have no such button; nothing happens there. Failures are not reported: the
// button only repeats what the window shows.
void show_taskbar_progress(SDL_Window* window, const TaskbarProgress& progress);

}  // namespace quillmoor::shell
