// The launcher's entry: runtime, logging, settings, version fetch, window, shut-down.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "game_files_step.h"
#include "launcher_app.h"
#include "platform/command_line.h"
#include "platform/running_launcher.h"
#include "platform/text_output.h"
#include "quillmoor/logging.h"
#include "quillmoor/runtime.h"
#include "quillmoor/settings.h"
#include "quillmoor/update_options.h"
#include "quillmoor/version_prefetch.h"
#include "startup_text.h"
#include "window/window.h"
#include "windowless_update.h"

namespace {

constexpr int kFailureStatus = 101;

// The window is off the screen and the engine's tasks have ended: the system
// takes back the window, its OpenGL context and the memory faster than a
// teardown would, and nobody is waiting for one. Every log line is already
// written; standard output may still hold text.
[[noreturn]] void end_process_now(int status = 0) {
  std::fflush(nullptr);
  std::_Exit(status);
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

int main(int argc, char** argv) {
  using namespace quillmoor;

  // 0. Where texts for the player go: the console, or else message boxes.
  const bool has_console = shell::connect_text_output();

  // 1. The worker threads come first: the engine's tasks run on them.
  auto runtime = Runtime::build();
  if (!runtime) {
    shell::tell_player(has_console, shell::TextKind::error, "Failed building the Runtime: " + runtime.error() + "\n");
    return kFailureStatus;
  }

  // 2. Logging, before any task exists; the filter is also the game's. The
  //    log file beside the build is what a player sends to support.
  logging::init_with_launcher_log();
  auto log = logging::get("main");

  // 3. Settings: help, version and rejections end the process here.
  log->info("loading settings");
  const std::vector<std::string> arguments = shell::command_line_arguments(argc, argv);
  std::vector<const char*> argument_texts;
  for (const std::string& argument : arguments) argument_texts.push_back(argument.c_str());
  std::ostringstream settings_out;
  std::ostringstream settings_err;
  auto parsed =
      parse_settings(static_cast<int>(argument_texts.size()), argument_texts.data(), settings_out, settings_err);
  if (auto* exit = std::get_if<SettingsExit>(&parsed)) {
    if (exit->status != 0) {
      log->error("rejected command line: {}", first_line(settings_err.str()));
    }
    shell::tell_player(has_console, shell::TextKind::information, settings_out.str());
    shell::tell_player(has_console, shell::TextKind::error, settings_err.str());
    return exit->status;
  }
  const Settings& settings = std::get<Settings>(parsed);
  // The uninstaller's step ends here as well; a launcher that goes on lets the
  // installer know that it runs, until the process ends.
  if (settings.remove_game_files) return shell::run_game_files_step(settings);
  shell::announce_running_launcher();

  // 4. The version document's request, while the window opens; the update,
  //    started on the first frame, takes its answer at the version check. If no
  //    update takes it, it ends with the window.
  const auto version_prefetch = VersionPrefetch::start(**runtime, settings.current_version_url.href());
  UpdateOptions update_options;
  update_options.version_prefetch = version_prefetch;
  update_options.signing_keys = built_in_signing_keys();
  update_options.launcher_update = launcher_update_by_default();

  // 5. The window, until it closes. Once it is off the screen and its view is
  //    gone (which cancels a running update), the engine's running tasks end,
  //    pending ones are dropped with the runtime, and the process ends.
  log->info("start launcher");
  const auto when_closed = [&] {
    version_prefetch->stop();
    (*runtime)->shutdown();
    end_process_now();
  };
  auto window = shell::run_window({"Quill Moor launcher", 909, 451},
                                  shell::make_create_app(**runtime, settings, update_options), when_closed);
  if (!window && window.error().kind == shell::WindowError::Kind::no_graphics) {
    // 6. Graphics the window cannot draw on: the update runs without it.
    log->error("cannot open the window: {}", window.error().message);
    const int status = shell::update_without_window(**runtime, settings, update_options, window.error().message);
    version_prefetch->stop();
    (*runtime)->shutdown();
    end_process_now(status);
  }
  if (!window) {
    log->error("cannot open the window: {}", window.error().message);
    shell::tell_player(has_console, shell::TextKind::error, window.error().message + "\n");
    return kFailureStatus;
  }
  return 0;  // not reached: when_closed ends the process
}
