#include "update/install/build_location.h"

#include "platform/files.h"

namespace quillmoor::install {

Expected<BuildLocation, UpdateError> real_build_location(const std::filesystem::path& build_folder,
                                                         const std::filesystem::path& version_file) {
  auto real = platform::real_location(build_folder);
  if (!real) return unexpected(UpdateError::io(real.error()));
  if (version_file.parent_path() == build_folder) return BuildLocation{*real, *real / version_file.filename()};
  return BuildLocation{*real, version_file};
}

}  // namespace quillmoor::install
