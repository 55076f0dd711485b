#pragma once
// Stored and deflated entries of the whole-archive unpack: libzip hands over
// their stored bytes as they lie in the archive (it finds them through the
// local header, ZIP64 included) and EntryDecoder turns them into content and
// checks it. Every other entry libzip decodes itself.

#include <zip.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <system_error>

#include "platform/files.h"
#include "quillmoor/expected.h"
#include "update/zip/entry_decoder.h"

namespace quillmoor::zip {

// The declared content of an entry EntryDecoder takes: stored or deflated and
// not encrypted, with every size and the CRC-32 known. Nothing for the others.
std::optional<DeclaredContent> decodable_content(zip_t* archive, zip_uint64_t index);

// Fills `buffer` with the entry's next stored bytes; 0 at their end.
using StoredReader = std::function<Expected<std::size_t, std::error_code>(std::span<std::byte> buffer)>;

// Progress is reported as if the content were read 8192 bytes at a time, the
// last read short, and then once more by the empty read at its end: with the
// content so far after each, the empty read only once the entry checked out.
inline constexpr std::uint64_t kProgressStep = 8192;
using ContentProgress = std::function<void(std::uint64_t content_so_far)>;
// Sees each piece of content once it is written.
using WrittenContent = std::function<void(std::span<const std::byte> content)>;

// Decodes the entry into `file`, checks it against `declared` and closes the
// file (a failure to close is the last sign of a failed write). Returns the
// content's size. `progress` and `written` may be empty.
Expected<std::uint64_t, std::error_code> decode_into_file(const DeclaredContent& declared, const StoredReader& read,
                                                          platform::OutputFile& file, const ContentProgress& progress,
                                                          const WrittenContent& written = {});

}  // namespace quillmoor::zip
