#pragma once
// The unpack stage: every entry of the downloaded archive into a staging folder.

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>

#include "quillmoor/anonymous_file.h"
#include "quillmoor/event_channel.h"
#include "quillmoor/expected.h"
#include "quillmoor/signal.h"

namespace quillmoor {

namespace zip {
class UnpackCheck;
}  // namespace zip

// The CRC-32 the central directory gives each file written, by its path
// below the tree ("/" separated).
using EntryCrcs = std::unordered_map<std::string, std::uint32_t>;

// Unpacks every entry of the archive into `temp_folder`, with progress per read.
// `check`, when given, sees every entry taken and its content as it is written;
// `crcs`, when given, receives each written file's CRC-32.
Expected<void, UpdateError> unpack_archive(AnonymousFile& archive, const std::filesystem::path& temp_folder,
                                           const EventSender& events, const SignalSender& stop,
                                           zip::UnpackCheck* check = nullptr, EntryCrcs* crcs = nullptr);

}  // namespace quillmoor
