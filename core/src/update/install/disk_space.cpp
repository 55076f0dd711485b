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

}  // namespace quillmoor::install
