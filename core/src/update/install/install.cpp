#include "quillmoor/install.h"
#include "platform/files.h"
#include "platform/storage.h"
#include "quillmoor/install_recovery.h"
#include "update/install/disk_space.h"
#include "update/install/files_in_use.h"
#include "update/install/install_steps.h"
#include "update/install/owned_paths.h"

namespace quillmoor {
namespace {

namespace fs = std::filesystem;
using install::InstallStep;
using install::SwapFiles;

UpdateError simulated_crash() { return UpdateError::custom("install stopped by a simulated crash"); }

// Looks without following a link at the path itself.
Expected<bool, std::error_code> something_at(const fs::path& path) {
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  if (error && error != std::errc::no_such_file_or_directory) return unexpected(error);
  return fs::exists(status);
}

std::error_code check_has_content(const fs::path& tree) {
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(tree, error)))
    return make_error_code(install::InstallError::NothingToInstall);
  const bool empty = fs::is_empty(tree, error);
  if (error) return error;
  return empty ? make_error_code(install::InstallError::NothingToInstall) : std::error_code{};
}

std::error_code copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
  return error;
}

Expected<std::uint64_t, std::error_code> tree_size(const fs::path& tree) {
  std::uint64_t size = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator entry(tree, error), end; !error && entry != end; entry.increment(error)) {
    if (entry->is_regular_file(error) && !error) size += entry->file_size(error);
    if (error) break;
  }
  if (error) return unexpected(error);
  return size;
}

// A copy to another volume needs the whole tree's room there.
Expected<void, UpdateError> ensure_room_for_copy(const fs::path& temp_folder, const fs::path& build_folder) {
  auto size = tree_size(temp_folder);
  if (!size) return unexpected(UpdateError::io(size.error()));
  return install::ensure_disk_space(build_folder.parent_path(), *size);
}

// Puts the unpacked tree next to the build folder, on its file system, so that
// the moves that follow are renames.
Expected<void, UpdateError> stage_next_to_build(const fs::path& temp_folder, const fs::path& build_folder,
                                                SwapFiles& files) {
  const auto io = [&files](std::error_code error) -> Expected<void, UpdateError> {
    if (error) return unexpected(files.failure(error));
    return {};
  };
  const fs::path staging = install::staging_folder_for(build_folder);
  if (auto error = files.remove_owned_tree(staging, build_folder)) return io(error);
  std::error_code error;
  fs::create_directories(build_folder.parent_path(), error);
  if (error) return io(error);

  error = files.rename_folder(temp_folder, staging);
  if (error != std::errc::cross_device_link) return io(error);

  if (auto room = ensure_room_for_copy(temp_folder, build_folder); !room) return room;
  if ((error = copy_tree(temp_folder, staging))) {
    files.remove_owned_tree(staging, build_folder);
    return io(error);
  }
  // The copy is complete; a temporary folder that stays behind harms nothing.
  files.remove_owned_tree(temp_folder, build_folder);
  return {};
}

// The record reaches the disk before the run reports success: after a power
// cut, a version that names a build must never sit on an empty file.
std::error_code write_version_file(const fs::path& version_file, std::string_view version) {
  auto file = platform::create_output_file(version_file, 0);
  if (!file) return file.error();
  if (auto error = file->write_all(version.data(), version.size())) return error;
  if (auto error = file->flush_to_disk()) return error;
  if (auto error = file->close()) return error;
  return platform::flush_folder(version_file.parent_path());
}

// Undoes the moves after the new build went in: the new tree goes back to the
// staging name and the previous build returns.
void put_previous_build_back(const fs::path& build_folder, bool new_build_in_place, SwapFiles& files) {
  const fs::path staging = install::staging_folder_for(build_folder);
  if (new_build_in_place && files.restore_folder(build_folder, staging)) return;
  if (files.restore_folder(install::previous_build_folder_for(build_folder), build_folder)) return;
  files.remove_owned_tree(staging, build_folder);
}

}  // namespace

Expected<void, UpdateError> recover_interrupted_install(const fs::path& build_folder) {
  SwapFiles files;
  return install::recover_interrupted_install(build_folder, files);
}

Expected<void, UpdateError> install::recover_interrupted_install(const fs::path& build_folder, SwapFiles& files) {
  const fs::path previous = install::previous_build_folder_for(build_folder);
  auto previous_exists = something_at(previous);
  if (!previous_exists) return unexpected(UpdateError::io(previous_exists.error()));
  if (*previous_exists) {
    auto build_exists = something_at(build_folder);
    if (!build_exists) return unexpected(UpdateError::io(build_exists.error()));
    // With a build folder in place the new build was moved in completely; without
    // one the install stopped in between and the previous build is the good one.
    const std::error_code error =
        *build_exists ? files.remove_owned_tree(previous, build_folder) : files.restore_folder(previous, build_folder);
    if (error) return unexpected(files.failure(error));
  }
  if (auto error = files.remove_owned_tree(install::staging_folder_for(build_folder), build_folder))
    return unexpected(files.failure(error));
  return {};
}

Expected<void, UpdateError> install_build(fs::path temp_folder, const fs::path& build_folder,
                                          const fs::path& version_file, std::string_view current_version) {
  SwapFiles files;
  return install::install_build_stopping_after(std::move(temp_folder), build_folder, version_file, current_version,
                                               std::nullopt, files);
}

Expected<void, UpdateError> install::install_build_stopping_after(fs::path temp_folder, const fs::path& build_folder,
                                                                  const fs::path& version_file,
                                                                  std::string_view current_version,
                                                                  std::optional<InstallStep> crash_after) {
  SwapFiles files;
  return install_build_stopping_after(std::move(temp_folder), build_folder, version_file, current_version, crash_after,
                                      files);
}

Expected<void, UpdateError> install::install_build_stopping_after(fs::path temp_folder, const fs::path& build_folder,
                                                                  const fs::path& version_file,
                                                                  std::string_view current_version,
                                                                  std::optional<InstallStep> crash_after,
                                                                  SwapFiles& files) {
  const auto crashes_after = [crash_after](InstallStep step) { return crash_after == step; };
  if (auto error = check_has_content(temp_folder)) return unexpected(UpdateError::io(error));

  if (auto staged = stage_next_to_build(temp_folder, build_folder, files); !staged) return staged;
  const fs::path staging = install::staging_folder_for(build_folder);
  const fs::path previous = install::previous_build_folder_for(build_folder);
  // A record that lives in the build folder goes in with the new tree, so that
  // a kill at any moment leaves a build beside its own record.
  const bool record_in_build = version_file.parent_path() == build_folder;
  if (record_in_build) {
    if (auto error = write_version_file(staging / version_file.filename(), current_version)) {
      files.remove_owned_tree(staging, build_folder);
      return unexpected(UpdateError::io(error));
    }
  }
  // The renames must not publish files whose data is still only in memory.
  if (auto error = platform::flush_tree(staging)) {
    files.remove_owned_tree(staging, build_folder);
    return unexpected(UpdateError::io(error));
  }
  if (crashes_after(InstallStep::Staged)) return unexpected(simulated_crash());

  // What an earlier run could not remove would stop the move aside.
  if (auto error = files.remove_owned_tree(previous, build_folder)) {
    files.remove_owned_tree(staging, build_folder);
    return unexpected(files.failure(error));
  }
  auto had_build = something_at(build_folder);
  if (!had_build) return unexpected(UpdateError::io(had_build.error()));

  if (*had_build) {
    // A game that runs would lose the files it has not opened yet, on every system.
    if (auto closed = files.wait_for_game_to_close(build_folder); !closed) {
      files.remove_owned_tree(staging, build_folder);
      return closed;
    }
    if (auto error = files.move_build_aside(build_folder, previous)) {
      files.remove_owned_tree(staging, build_folder);
      return unexpected(files.failure(error));
    }
  }
  if (crashes_after(InstallStep::OldBuildMovedAside)) return unexpected(simulated_crash());

  if (auto error = files.rename_folder(staging, build_folder)) {
    if (*had_build)
      put_previous_build_back(build_folder, false, files);
    else
      files.remove_owned_tree(staging, build_folder);
    return unexpected(files.failure(error));
  }
  if (auto error = platform::flush_folder(build_folder.parent_path())) {
    put_previous_build_back(build_folder, true, files);
    return unexpected(UpdateError::io(error));
  }
  if (crashes_after(InstallStep::NewBuildMovedIn)) return unexpected(simulated_crash());

  if (!record_in_build) {
    if (auto error = write_version_file(version_file, current_version)) {
      if (*had_build) put_previous_build_back(build_folder, true, files);
      return unexpected(UpdateError::io(error));
    }
  }
  if (crashes_after(InstallStep::VersionWritten)) return unexpected(simulated_crash());

  // Files the game wrote into its folder go with the previous build. Should this
  // fail, the next run's recovery removes what is left.
  files.remove_owned_tree(previous, build_folder);
  return {};
}

}  // namespace quillmoor
