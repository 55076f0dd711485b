// The launcher's entry: runtime, logging, settings, window, shut-down.

#include <cstdio>
#include <iostream>
#include <variant>

#include "launcher_app.h"
#include "quillmoor/logging.h"
#include "quillmoor/runtime.h"
#include "quillmoor/settings.h"
#include "window/window.h"

namespace {

constexpr int kFailureStatus = 101;

}  // namespace

int main(int argc, char** argv) {
  using namespace quillmoor;

  // 1. The worker threads come first: the engine's tasks run on them.
  auto runtime = Runtime::build();
  if (!runtime) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", runtime.error().c_str());
    return kFailureStatus;
  }

  // 2. Logging, before any task exists; the filter is also the game's.
  logging::init();
  auto log = logging::get("main");

  // 3. Settings: help, version and rejections end the process here.
  log->info("loading settings");
  auto parsed = parse_settings(argc, argv, std::cout, std::cerr);
  if (auto* exit = std::get_if<SettingsExit>(&parsed)) {
    return exit->status;
  }
  const Settings& settings = std::get<Settings>(parsed);

  // 4. The window, until it closes.
  log->info("start launcher");
  auto window = shell::run_window({"Quill Moor launcher", 909, 451}, shell::make_create_app(**runtime, settings));
  if (!window) {
    std::cerr << window.error() << std::endl;
    return kFailureStatus;
  }

  // 5. Pending engine tasks are dropped with the runtime.
  (*runtime)->shutdown();
  return 0;
}
