#pragma once
// Names for the launcher's temporary entries: ".tmp" followed by 6 random
// characters from A-Z, a-z and 0-9, created exclusively with a bounded number of tries.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "quillmoor/expected.h"

namespace quillmoor::platform {

inline constexpr std::size_t kTempNameTries = 65536;
inline constexpr std::string_view kTempNamePrefix = ".tmp";
inline constexpr std::size_t kTempNameRandomChars = 6;

std::string random_temp_name();

// True for a name random_temp_name() can produce.
bool is_temp_name(std::string_view name);

enum class TempNameError { TooManyTempFiles = 1 };
const std::error_category& temp_name_category();
std::error_code make_error_code(TempNameError error);

// Tries `create` with fresh names in `folder` while it reports EEXIST, up to
// kTempNameTries names; any other error ends the attempt at once.
Expected<std::filesystem::path, std::error_code> create_with_temp_name(
    const std::filesystem::path& folder, const std::function<std::error_code(const std::filesystem::path&)>& create);

}  // namespace quillmoor::platform

template <>
struct std::is_error_code_enum<quillmoor::platform::TempNameError> : std::true_type {};
