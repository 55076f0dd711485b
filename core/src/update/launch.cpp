#include "quillmoor/launch.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "quillmoor/logging.h"

namespace quillmoor {

std::error_code launch_game(const std::filesystem::path& executable, const std::filesystem::path& working_dir) {
  auto log = logging::get("core");
  log->info("launch [{}] {}", platform::path_to_utf8(working_dir), platform::path_to_utf8(executable));
  const std::error_code error = platform::spawn_detached(executable, working_dir);
  if (error) log->error("failed launch app {}", error.message());
  return error;
}

}  // namespace quillmoor
