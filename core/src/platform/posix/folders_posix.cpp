#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/platform.h"
#include "platform/temp_folder.h"
#include "platform/temp_names.h"

namespace quillmoor::platform {
namespace {

std::optional<std::filesystem::path> absolute_environment_path(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path{value};
  // A relative value is treated like an unset one, so the caller moves on to its next source.
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

Expected<std::filesystem::path, std::error_code> home_from_password_database() {
  long size_hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns its error instead of setting errno, and a user without an entry gives 0
  // with found left null.
  const int error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
  if (error != 0) return unexpected(std::error_code(error, std::system_category()));
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/')
    return unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  // pw_dir points into buffer, so the text is copied into a path before buffer is freed.
  return std::filesystem::path{found->pw_dir};
}

}  // namespace

Expected<std::filesystem::path, std::error_code> local_data_folder() {
  if (auto xdg = absolute_environment_path("XDG_DATA_HOME")) return *xdg;
  if (auto home = absolute_environment_path("HOME")) return *home / ".local" / "share";
  auto home = home_from_password_database();
  if (!home) return unexpected(home.error());
  return *home / ".local" / "share";
}

Expected<std::filesystem::path, std::error_code> system_temp_folder() {
  const char* value = std::getenv("TMPDIR");
  if (value == nullptr || *value == '\0') return std::filesystem::path{"/tmp"};
  std::error_code error;
  // Unlike the variables above, a relative TMPDIR is accepted and resolved against the current
  // directory.
  std::filesystem::path absolute = std::filesystem::absolute(value, error);
  if (error) return unexpected(error);
  return absolute;
}

Expected<std::filesystem::path, std::error_code> create_temp_folder_in(const std::filesystem::path& parent,
                                                                       const BeforeTempFolder& before_create) {
  return platform::create_with_temp_name(parent, [&before_create](const std::filesystem::path& candidate) {
    if (before_create) before_create(candidate);
    if (::mkdir(candidate.c_str(), 0700) == 0) return std::error_code{};
    return std::error_code(errno, std::system_category());
  });
}

}  // namespace quillmoor::platform
