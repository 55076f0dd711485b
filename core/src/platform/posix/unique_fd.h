#pragma once
// Owns a POSIX file descriptor.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <system_error>
#include <utility>

namespace quillmoor::detail {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // The caller takes over closing the descriptor.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Writes every byte, repeating partial and interrupted writes.
inline std::error_code write_all(int fd, const void* data, std::size_t size) {
  const auto* next = static_cast<const char*>(data);
  while (size > 0) {
    // Of 10 bytes, a first write of 4 advances next by 4 and leaves size at 6 for the next round.
    const ssize_t written = ::write(fd, next, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return {errno, std::system_category()};
    }
    // Without this exit, a write that keeps returning zero would loop forever.
    if (written == 0) return std::make_error_code(std::errc::io_error);
    next += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

// Reads `size` bytes from `offset` into `data`, repeating partial and
// interrupted reads; `filled` says how many, fewer only where the file ends.
inline std::error_code read_at(int fd, void* data, std::size_t size, std::uint64_t offset, std::size_t& filled) {
  filled = 0;
  while (filled < size) {
    const ssize_t count =
        ::pread(fd, static_cast<char*>(data) + filled, size - filled, static_cast<off_t>(offset + filled));
    if (count < 0) {
      if (errno == EINTR) continue;
      return {errno, std::system_category()};
    }
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  return {};
}

}  // namespace quillmoor::detail
