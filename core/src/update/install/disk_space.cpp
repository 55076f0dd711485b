#include "update/install/disk_space.h"

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/storage.h"
#include "text/size_text.h"

namespace quillmoor::install {

Expected<void, UpdateError> ensure_disk_space(const std::filesystem::path& where, std::uint64_t needed) {
  auto space = platform::volume_space(where);
  if (!space) return unexpected(UpdateError::io(space.error()));
  if (needed <= space->available) return {};
  return unexpected(
      UpdateError::io(std::make_error_code(std::errc::no_space_on_device),
                      fmt::format("not enough disk space: need {} on {}, {} free", text::size_text(needed),
                                  platform::path_to_utf8(space->volume), text::size_text(space->available))));
}

namespace {

bool is_disk_full(const std::error_code& error) {
  if (error == std::errc::no_space_on_device) return true;
#ifdef _WIN32
  // ERROR_HANDLE_DISK_FULL and ERROR_DISK_FULL, which the system category does not map.
  if (error.category() == std::system_category()) return error.value() == 39 || error.value() == 112;
#endif
  return false;
}

}  // namespace

UpdateError when_disk_full(UpdateError error, const std::filesystem::path& folder) {
  const std::error_code* code = error.io_error();
  if (code == nullptr || !is_disk_full(*code) || error.message() != code->message()) return error;
  return UpdateError::io(*code, fmt::format("the disk is full: cannot write in {}", platform::path_to_utf8(folder)));
}

}  // namespace quillmoor::install
