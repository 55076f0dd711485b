#pragma once
// Download, unpack, install and launch: the stages after the version check.

#include <cstddef>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <span>
#include <string_view>
#include <system_error>

#include "quillmoor/anonymous_file.h"
#include "quillmoor/event_channel.h"
#include "quillmoor/expected.h"
#include "quillmoor/signal.h"
#include "quillmoor/update_options.h"
#include "quillmoor/url.h"

namespace quillmoor {

class UnpackCheck;

// Sees each piece of the archive once it is written (a signed build hashes it),
// and the moment the download starts over from the first byte.
struct ArchiveObserver {
  std::function<void(std::span<const std::byte> piece)> piece;
  std::function<void()> restart;
  // The archive's size as the studio signed it, when it did: a body beyond it
  // fails the download. Without it, the size the answer declared is the cap.
  std::optional<std::uint64_t> signed_size;
};

// Streams the archive into an anonymous temporary file, with one progress event
// and one cancellation check per piece received. A transfer that breaks is
// tried again by the retry rule (NetworkOptions::retry): from the next byte
// (Range with If-Range) when the answer carried a validator and the server
// answers that range, else from the start.
Expected<AnonymousFile, UpdateError> download_archive(const url::Url& address, const EventSender& events,
                                                      const SignalSender& stop, const NetworkOptions& network = {},
                                                      const ArchiveObserver& observer = {});

// The CRC-32 the central directory gives each file written, by its path
// below the tree ("/" separated).
using EntryCrcs = std::unordered_map<std::string, std::uint32_t>;

// Unpacks every entry of the archive into `temp_folder`, with progress per read.
// `check`, when given, sees every entry taken and its content as it is written;
// `crcs`, when given, receives each written file's CRC-32.
Expected<void, UpdateError> unpack_archive(AnonymousFile& archive, const std::filesystem::path& temp_folder,
                                           const EventSender& events, const SignalSender& stop,
                                           UnpackCheck* check = nullptr, EntryCrcs* crcs = nullptr);

// Replaces the build folder with the unpacked tree and records the version. The
// build folder's siblings must be in order (see recover_interrupted_install),
// as the pipeline makes sure before it reads the installed version.
Expected<void, UpdateError> install_build(std::filesystem::path temp_folder,
                                          const std::filesystem::path& build_folder,
                                          const std::filesystem::path& version_file,
                                          std::string_view current_version);

// Starts the game in its folder, with no arguments, without waiting for it.
std::error_code launch_game(const std::filesystem::path& executable, const std::filesystem::path& working_dir);

}  // namespace quillmoor
