#pragma once
// The small facade over what differs between operating systems. One source file
// per platform (platform/posix, platform/windows) implements each group.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "quillmoor/expected.h"

namespace quillmoor::platform {

// The system's name as the launcher's User-Agent gives it: "Linux", "Windows".
std::string_view system_name();

// Per-user local application-data folder (Windows: FOLDERID_LocalAppData;
// POSIX: $XDG_DATA_HOME, else ~/.local/share).
Expected<std::filesystem::path, std::error_code> local_data_folder();

// The system's temporary folder, absolute.
Expected<std::filesystem::path, std::error_code> system_temp_folder();

// Starts `executable` with no arguments in `working_dir`, inheriting the
// environment and the standard streams; does not wait.
std::error_code spawn_detached(const std::filesystem::path& executable, const std::filesystem::path& working_dir);

// UTS #46 domain-to-ASCII as the URL Standard uses it (no hyphen or length
// checks, transitional processing off). Nothing when the domain is invalid.
std::optional<std::string> domain_to_ascii(std::string_view domain);

// Decodes `bytes` in `encoding` (an Encoding Standard name, as the text
// layer's label lookup gives it) into UTF-8 with the system's converters;
// invalid sequences become U+FFFD. Nothing when the system cannot convert it.
std::optional<std::string> decode_with_system_converter(std::string_view bytes, std::string_view encoding);

}  // namespace quillmoor::platform
