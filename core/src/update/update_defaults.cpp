#include "quillmoor/update_options.h"

#include "platform/launcher_file.h"
#include "quillmoor/launcher_release.h"

namespace quillmoor {

bool range_updates_by_default() { return QUILLMOOR_RANGE_UPDATES != 0; }

bool offline_start_by_default() { return QUILLMOOR_OFFLINE_START != 0; }

std::optional<LauncherUpdate> launcher_update_by_default() {
  if (QUILLMOOR_SELF_UPDATE == 0) return std::nullopt;
  auto file = platform::running_executable();
  if (!file) return std::nullopt;
  return LauncherUpdate{std::move(*file), std::string(launcher_release_version())};
}

}  // namespace quillmoor
