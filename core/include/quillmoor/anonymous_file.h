#pragma once
// A file in the system's temporary folder, named ".tmp" + 6 random characters,
// created exclusively, that disappears when its handle is closed: on POSIX it is
// unlinked right after creation, on Windows it is delete-on-close.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>

#include "quillmoor/expected.h"
#include "quillmoor/native_handle.h"

namespace quillmoor {

class AnonymousFile {
 public:
  static Expected<AnonymousFile, std::error_code> create();

  AnonymousFile(AnonymousFile&&) noexcept;
  AnonymousFile& operator=(AnonymousFile&&) noexcept;
  ~AnonymousFile();

  // Writes every byte, repeating partial writes.
  std::error_code write_all(std::span<const std::byte> bytes);
  std::error_code write_all(const void* data, std::size_t size);

  // The name it was created under (for log lines; on POSIX it is already unlinked).
  const std::filesystem::path& path() const { return path_; }
  NativeHandle native_handle() const { return handle_; }

 private:
  AnonymousFile(NativeHandle handle, std::filesystem::path path);
  NativeHandle handle_;
  std::filesystem::path path_;
};

}  // namespace quillmoor
