// The taskbar button's progress through ITaskbarList3.
#include <SDL.h>
#include <SDL_syswm.h>
#include <shobjidl.h>
#include <windows.h>

#include <algorithm>
#include <cmath>

#include "platform/taskbar_progress.h"

namespace quillmoor::shell {
namespace {

constexpr ULONGLONG progress_steps = 1000;

HWND native_window(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  return SDL_GetWindowWMInfo(window, &info) == SDL_TRUE ? info.info.win.window : nullptr;
}

// Made once on the window's thread, kept for the life of the process.
ITaskbarList3* taskbar() {
  static ITaskbarList3* list = [] {
    // The window's thread is a single-threaded apartment already or becomes one.
    const HRESULT initialised = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(initialised) && initialised != RPC_E_CHANGED_MODE) {
      return static_cast<ITaskbarList3*>(nullptr);
    }
    ITaskbarList3* made = nullptr;
    if (FAILED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                                reinterpret_cast<void**>(&made))) ||
        FAILED(made->HrInit())) {
      if (made != nullptr) made->Release();
      return static_cast<ITaskbarList3*>(nullptr);
    }
    return made;
  }();
  return list;
}

TBPFLAG flag_of(TaskbarProgress::State state) {
  switch (state) {
    case TaskbarProgress::State::normal: return TBPF_NORMAL;
    case TaskbarProgress::State::error: return TBPF_ERROR;
    case TaskbarProgress::State::none: return TBPF_NOPROGRESS;
  }
  return TBPF_NOPROGRESS;
}

}  // namespace

void show_taskbar_progress(SDL_Window* window, const TaskbarProgress& progress) {
  const HWND handle = native_window(window);
  ITaskbarList3* list = handle != nullptr ? taskbar() : nullptr;
  if (list == nullptr) {
    return;
  }
  list->SetProgressState(handle, flag_of(progress.state));
  if (progress.state != TaskbarProgress::State::none) {
    const float value = std::isfinite(progress.value) ? std::clamp(progress.value, 0.0f, 1.0f) : 0.0f;
    list->SetProgressValue(handle, static_cast<ULONGLONG>(std::lround(value * progress_steps)), progress_steps);
  }
}

}  // namespace quillmoor::shell
