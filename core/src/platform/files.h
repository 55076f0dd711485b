#pragma once
// The file-system steps of unpacking and installing a build, where the systems
// differ: file creation modes, renames onto folders, reserved names, path length.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "quillmoor/anonymous_file.h"
#include "quillmoor/expected.h"
#include "quillmoor/native_handle.h"

struct zip;

namespace quillmoor::platform {

// A file open for writing only, closed on destruction.
class OutputFile {
 public:
  explicit OutputFile(NativeHandle handle) : handle_(handle) {}
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Writes every byte, repeating partial writes.
  std::error_code write_all(const void* data, std::size_t size);
  // Puts what was written on the disk (fsync, FlushFileBuffers).
  std::error_code flush_to_disk();
  // Closes now, so that a failure to flush is seen. On Linux the file's data
  // starts on its way to the disk first (without waiting for it), so that the
  // install's flush of the whole tree finds most of it written already.
  std::error_code close();

 private:
  NativeHandle handle_;
};

// Creates the file anew: a file or link already at `path` is removed first and
// the new one is created exclusively, so that writing never goes through a
// hard link into another tree (a staged file may share its data with the
// installed build's). `executable_bits` (the POSIX mode bits 0111) pass through
// the umask; Windows has no such bits.
Expected<OutputFile, std::error_code> create_output_file(const std::filesystem::path& path,
                                                         std::uint32_t executable_bits);

// What tells one state of a file from another without reading it, looked at
// without following a link: its size, modification time, the file's identity
// on its volume (inode; on Windows the file index), and on POSIX its change
// time, which every change to the file or its links moves (0 on Windows).
struct FileIdentity {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t file_id = 0;
  std::int64_t change_ns = 0;
  bool regular = false;  // a regular file, not a link, folder or device

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
Expected<FileIdentity, std::error_code> file_identity(const std::filesystem::path& path);

// The permission bits that new files lose (the umask); 0 where there is none.
std::uint32_t creation_mask();

// Puts a closed file's data on the disk (fdatasync, FlushFileBuffers).
std::error_code flush_file(const std::filesystem::path& path);

// Creates `folder` and every missing folder above it.
std::error_code create_folders(const std::filesystem::path& folder);

// Creates one folder, readable by its owner only where the system has such
// modes; fails when anything already exists at `folder`.
std::error_code create_private_folder(const std::filesystem::path& folder);

// Renames a folder within one file system. An empty folder at `to` is replaced;
// a rename to another volume fails with std::errc::cross_device_link.
std::error_code rename_folder(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes `path` with everything inside, without following links; nothing at
// `path` is not an error.
std::error_code remove_tree(const std::filesystem::path& path);

// What is at a path, looked at without following a link. `Link` is a symbolic
// link, and on Windows any reparse point (a junction, a mount point), which
// the launcher never makes and never walks through.
enum class EntryKind { Missing, Link, Folder, File };
Expected<EntryKind, std::error_code> entry_kind(const std::filesystem::path& path);

// Where `path` really is: every link on the way (junctions included)
// resolved, so that folders made beside it share its volume. A tail that does
// not exist yet is kept as given below the part that does.
Expected<std::filesystem::path, std::error_code> real_location(const std::filesystem::path& path);

// True when an archive entry name (components split at "/" and "\") would not
// become the file it names on this system. On Windows: a reserved device name
// (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or without an extension), a
// component ending in a dot or a space, or one holding a control character or
// one of < > " | ? *. Never on POSIX.
bool is_unrepresentable_entry_name(std::string_view name);

// The form under which two paths name the same file on this system: the
// generic UTF-8 text on POSIX, folded to upper case on Windows, whose file
// systems ignore case.
std::string comparable_path(const std::filesystem::path& path);

// An archive entry name, UTF-8, as a path. Fails where the native form is
// UTF-16 and the text is not valid UTF-8.
Expected<std::filesystem::path, std::error_code> path_from_utf8(std::string_view text);

// A path as UTF-8 text, for logs, messages and the records kept beside the
// build. Where the native form is UTF-16 an unpaired surrogate (which no
// archive entry can name) becomes U+FFFD rather than an exception; on POSIX the
// bytes are the name's own. The generic form separates components with "/",
// as archive entry names do.
std::string path_to_utf8(const std::filesystem::path& path);
std::string generic_path_to_utf8(const std::filesystem::path& path);

// Reads up to `size` bytes of the archive file from `offset` without moving
// any file position; fewer only at the end of the file.
Expected<std::size_t, std::error_code> read_archive_at(const AnonymousFile& file, std::uint64_t offset, void* data,
                                                       std::size_t size);
Expected<std::uint64_t, std::error_code> archive_file_size(const AnonymousFile& file);

// Why libzip could not be opened on the archive file: either the handle could
// not be duplicated, or libzip's own error (ZIP_ER_* and its system code).
struct ArchiveOpenError {
  std::error_code handle_error;
  int zip_code = 0;
  int system_code = 0;
};

// Opens libzip, read-only, on a duplicate of the archive file's handle; the
// archive owns the duplicate and closes it with zip_close/zip_discard, while
// the archive file keeps its own handle.
Expected<::zip*, ArchiveOpenError> open_archive_reader(const AnonymousFile& file);

}  // namespace quillmoor::platform
