#pragma once
// The install's moves and deletes when other programs hold the game's files:
// each one is tried again while the failure is one that passes once they let
// go, the window says that the launcher waits, and a failure at the end names
// the processes that held on. The launcher never ends another process.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files_in_use.h"
#include "quillmoor/event_channel.h"
#include "quillmoor/events.h"
#include "quillmoor/signal.h"
#include "quillmoor/update_options.h"

namespace quillmoor::install {

// The pause after `failures` failed tries, when `waited` has passed since the
// first failure: doubling from the first pause to the longest, and never past
// the limit. Nothing once the limit is reached: the failure is final.
std::optional<std::chrono::milliseconds> pause_after(int failures, std::chrono::milliseconds waited,
                                                     const FilesInUseWait& policy);

// "Quillmoor.exe (process 1234) is using the game's files; close it and start again".
std::string in_use_message(const std::vector<platform::RunningProcess>& processes, const std::filesystem::path& held);

class SwapFiles {
 public:
  // The system's files and the default waits; nothing is reported, nothing stops a wait.
  SwapFiles();
  // `events` hears when a wait starts and ends; `stop` ends a wait (the
  // rollback's moves wait on regardless). Both may be null.
  SwapFiles(const InstallOptions& options, const EventSender* events, const SignalSender* stop);

  std::error_code rename_folder(const std::filesystem::path& from, const std::filesystem::path& to);
  // The same for a move that puts a build back: no stop request cuts it short.
  std::error_code restore_folder(const std::filesystem::path& from, const std::filesystem::path& to);
  // install::remove_owned_tree, retried.
  std::error_code remove_owned_tree(const std::filesystem::path& folder, const std::filesystem::path& build_folder);
  // Moves the installed build aside once no file in it is held (Windows
  // refuses to move a folder with a file inside that another program holds,
  // and the file held is what names the program).
  std::error_code move_build_aside(const std::filesystem::path& build_folder, const std::filesystem::path& previous);

  // Waits for the installed game to end, up to InstallOptions::game_close_limit;
  // a game that still runs ends the install with the failure that names it.
  Expected<void, UpdateError> wait_for_game_to_close(const std::filesystem::path& build_folder);

  // The error for the player: a failure of files in use names who held them.
  UpdateError failure(std::error_code error) const;

  // The stage the window shows again once a wait is over (Unpack unless told).
  void resume_in(UpdateStage stage) { resume_stage_ = stage; }

 private:
  enum class Stoppable { Yes, No };
  template <typename Operation>
  std::error_code retry(Operation operation, const std::filesystem::path& subject, Stoppable stoppable);
  bool pause(std::chrono::milliseconds delay, Stoppable stoppable) const;
  void announce(UpdateStage stage);
  void end_wait();

  InstallOptions options_;
  platform::InstallFiles* files_;
  const EventSender* events_ = nullptr;
  const SignalSender* stop_ = nullptr;
  UpdateStage resume_stage_ = UpdateStage::Unpack;
  bool waiting_ = false;
  std::chrono::milliseconds waited_{0};  // paused so far for files in use, in all
  std::optional<std::string> held_message_;
};

}  // namespace quillmoor::install
