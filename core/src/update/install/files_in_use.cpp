#include "update/install/files_in_use.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "platform/files.h"
#include "quillmoor/logging.h"
#include "update/install/owned_paths.h"

namespace quillmoor::install {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr std::string_view kGameExecutable = "Quillmoor.exe";
// A stop request ends a pause within this.
constexpr milliseconds kStopCheck{50};

milliseconds since(steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
}

std::string process_list(const std::vector<platform::RunningProcess>& processes) {
  std::string text;
  for (std::size_t i = 0; i < processes.size(); ++i) {
    if (i > 0) text += i + 1 == processes.size() ? " and " : ", ";
    text += fmt::format("{} (process {})", processes[i].name, processes[i].id);
  }
  return text;
}

}  // namespace

std::optional<milliseconds> pause_after(int failures, milliseconds waited, const FilesInUseWait& policy) {
  if (failures < 1 || waited >= policy.limit) return std::nullopt;
  milliseconds delay = policy.first_pause;
  for (int doubled = 1; doubled < failures && delay < policy.longest_pause; ++doubled) delay *= 2;
  return std::min({delay, policy.longest_pause, policy.limit - waited});
}

std::string in_use_message(const std::vector<platform::RunningProcess>& processes, const fs::path& held) {
  if (processes.empty())
    return fmt::format("another program is using {}; close it and start again", platform::path_to_utf8(held));
  const bool one = processes.size() == 1;
  return fmt::format("{} {} using the game's files; close {} and start again", process_list(processes),
                     one ? "is" : "are", one ? "it" : "them");
}

SwapFiles::SwapFiles() : SwapFiles(InstallOptions{}, nullptr, nullptr) {}

SwapFiles::SwapFiles(const InstallOptions& options, const EventSender* events, const SignalSender* stop)
    : options_(options),
      files_(options.files ? options.files.get() : &platform::system_install_files()),
      events_(events),
      stop_(stop) {}

std::error_code SwapFiles::rename_folder(const fs::path& from, const fs::path& to) {
  return retry([&](std::optional<platform::HeldFile>&) { return files_->rename_folder(from, to); }, from,
               Stoppable::Yes);
}

std::error_code SwapFiles::restore_folder(const fs::path& from, const fs::path& to) {
  return retry([&](std::optional<platform::HeldFile>&) { return files_->rename_folder(from, to); }, from,
               Stoppable::No);
}

std::error_code SwapFiles::remove_owned_tree(const fs::path& folder, const fs::path& build_folder) {
  if (!is_owned_temp_folder(folder) && !is_owned_install_sibling(folder, build_folder))
    return make_error_code(InstallError::NotOwned);
  return retry([&](std::optional<platform::HeldFile>&) { return files_->remove_tree(folder); }, folder, Stoppable::Yes);
}

std::error_code SwapFiles::move_build_aside(const fs::path& build_folder, const fs::path& previous) {
  return retry(
      [&](std::optional<platform::HeldFile>& held) {
        held = files_->first_held_file(build_folder);
        if (held) return held->error;
        return files_->rename_folder(build_folder, previous);
      },
      build_folder, Stoppable::Yes);
}

template <typename Operation>
std::error_code SwapFiles::retry(Operation operation, const fs::path& subject, Stoppable stoppable) {
  const auto start = steady_clock::now();
  // The install's moves and deletes share one limit; a rollback's move has
  // the whole limit of its own, as the old build must go back.
  const milliseconds waited_before = stoppable == Stoppable::Yes ? waited_ : milliseconds{0};
  milliseconds paused{0};
  std::optional<platform::HeldFile> held;
  for (int failures = 1;; ++failures) {
    const std::error_code error = operation(held);
    if (!error || !platform::is_file_in_use(error)) {
      end_wait();
      return error;
    }
    const fs::path held_path = held ? held->path : subject;
    const auto delay = pause_after(failures, waited_before + paused, options_.files_in_use);
    if (!delay) {
      // The file held names its holders best; the folder it is in, those that run from it.
      auto holders = files_->processes_using(held_path);
      if (holders.empty() && held_path != subject) holders = files_->processes_using(subject);
      held_message_ = in_use_message(holders, held_path);
      logging::get("core")->warn("files in use after {} s: {}: {}", since(start).count() / 1000,
                                 platform::path_to_utf8(held_path), error.message());
      waiting_ = false;
      return error;
    }
    if (!waiting_) {
      logging::get("core")->info("waiting for files in use: {}: {}", platform::path_to_utf8(held_path),
                                 error.message());
      announce(UpdateStage::WaitingForFiles);
    }
    if (!pause(*delay, stoppable)) {
      waiting_ = false;
      return make_error_code(InstallError::StoppedWhileWaiting);
    }
    paused += *delay;
    if (stoppable == Stoppable::Yes) waited_ += *delay;
  }
}

Expected<void, UpdateError> SwapFiles::wait_for_game_to_close(const fs::path& build_folder) {
  const fs::path executable = build_folder / kGameExecutable;
  const auto start = steady_clock::now();
  for (;;) {
    const auto running = files_->game_processes(executable, build_folder);
    if (running.empty()) {
      end_wait();
      return {};
    }
    const auto waited = since(start);
    if (waited >= options_.game_close_limit) {
      waiting_ = false;
      logging::get("core")->warn("the game still runs after {} s: {}", waited.count() / 1000, process_list(running));
      return unexpected(
          UpdateError::io(make_error_code(std::errc::device_or_resource_busy), in_use_message(running, executable)));
    }
    if (!waiting_) {
      logging::get("core")->info("waiting for the game to close: {}", process_list(running));
      announce(UpdateStage::WaitingForGame);
    }
    if (!pause(std::min(options_.game_close_poll, options_.game_close_limit - waited), Stoppable::Yes)) {
      waiting_ = false;
      return unexpected(UpdateError::cancelled());
    }
  }
}

UpdateError SwapFiles::failure(std::error_code error) const {
  if (error == make_error_code(InstallError::StoppedWhileWaiting)) return UpdateError::cancelled();
  if (held_message_ && platform::is_file_in_use(error)) return UpdateError::io(error, *held_message_);
  return UpdateError::io(error);
}

bool SwapFiles::pause(milliseconds delay, Stoppable stoppable) const {
  const auto until = steady_clock::now() + delay;
  for (auto now = steady_clock::now(); now < until; now = steady_clock::now()) {
    if (stoppable == Stoppable::Yes && stop_ && stop_requested(*stop_)) return false;
    std::this_thread::sleep_for(std::min<steady_clock::duration>(kStopCheck, until - now));
  }
  return !(stoppable == Stoppable::Yes && stop_ && stop_requested(*stop_));
}

void SwapFiles::announce(UpdateStage stage) {
  waiting_ = true;
  if (events_) events_->send(UpdateStatus{stage});
}

// The install goes on in the stage it waited in.
void SwapFiles::end_wait() {
  if (!std::exchange(waiting_, false)) return;
  if (events_) events_->send(UpdateStatus{resume_stage_});
}

}  // namespace quillmoor::install
