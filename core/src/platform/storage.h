#pragma once
// What an install asks of the storage beyond creating files: free space, the
// data reaching the disk, the lock that keeps two launchers apart, and who
// owns a folder. One implementation per system.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "quillmoor/expected.h"
#include "quillmoor/native_handle.h"

namespace quillmoor::platform {

// The volume that holds `path` (its mount point, or its root on Windows) and
// the bytes this user may still write there. `path` must exist.
struct VolumeSpace {
  std::filesystem::path volume;
  std::uint64_t available = 0;
};
Expected<VolumeSpace, std::error_code> volume_space(const std::filesystem::path& path);

// Puts everything written below `folder` on the disk: its files' data and the
// folders' entries. Linux syncs the whole volume once (syncfs), which costs
// less than a call per file; Windows flushes file by file.
std::error_code flush_tree(const std::filesystem::path& folder);

// Puts a folder's entries (files created or renamed into it) on the disk.
std::error_code flush_folder(const std::filesystem::path& folder);

// An exclusive lock on a file, held until destruction; the holder may keep a
// short text in the file. The system drops the lock when the process ends,
// however it ends.
class LockFile {
 public:
  // Nothing when another process holds the lock.
  static Expected<std::optional<LockFile>, std::error_code> try_lock(const std::filesystem::path& path);

  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&&) = delete;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  // The text the file holds (at most `limit` bytes are read).
  Expected<std::string, std::error_code> read_text(std::size_t limit) const;
  // Replaces the file's text.
  std::error_code write_text(std::string_view text);

 private:
  explicit LockFile(NativeHandle handle) : handle_(handle) {}
  NativeHandle handle_;
};

// True when the current user owns the file or folder at `path` (the link
// itself, never its target).
Expected<bool, std::error_code> owned_by_current_user(const std::filesystem::path& path);

}  // namespace quillmoor::platform
