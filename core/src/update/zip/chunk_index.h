#pragma once
// The chunk index published beside an archive (Quillmoor.zip.chunks): for each
// entry written in content-defined chunks, where every chunk lies in the
// content and in the archive, and the SHA-256 of its content. Every chunk's
// deflate data starts after a full flush, so it inflates on its own; a launcher
// fetches only the chunks it holds nowhere in the installed build.
//
//   quillmoor-chunks 1
//   entry <local header offset> <size> <compressed size> <crc-32>
//   chunk <offset> <length> <offset in the archive> <length in the archive> <sha-256>
//   ...
//
// One line each, numbers in decimal, the digest in lower-case hex; an entry's
// chunks follow its line in content order.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sha256.h"
#include "quillmoor/expected.h"
#include "update/zip/zip_records.h"

namespace quillmoor::zip {

// The largest index read: a server cannot make the launcher hold more. A
// 64 KiB chunk costs some 100 bytes of index, so this covers some 40 GiB of packs.
inline constexpr std::uint64_t kLargestChunkIndex = 64ull << 20;
// The largest chunk the launcher inflates: one chunk is held whole in memory.
inline constexpr std::uint64_t kLargestChunk = 4ull << 20;
// Deflate never stores a chunk much larger than its content (stored blocks).
inline constexpr std::uint64_t kLargestStoredChunk = kLargestChunk + kLargestChunk / 64 + 1024;

struct Chunk {
  std::uint64_t offset = 0;  // in the entry's content
  std::uint64_t length = 0;
  std::uint64_t stored_offset = 0;  // of its deflate data in the archive
  std::uint64_t stored_length = 0;
  platform::Sha256Digest sha256{};
};

struct ChunkedEntry {
  std::uint64_t local_header_offset = 0;
  std::uint64_t size = 0;
  std::uint64_t compressed_size = 0;
  std::uint32_t crc32 = 0;
  std::vector<Chunk> chunks;
};

struct ChunkIndex {
  std::vector<ChunkedEntry> entries;  // in archive order
};

std::string chunk_index_text(const ChunkIndex& index);

// The index's text read; the error says what is malformed, for the log.
Expected<ChunkIndex, std::string> parse_chunk_index(std::string_view text);

// Whether the index describes this archive's entries: each entry one the
// central directory lists, deflated, of the same sizes and CRC-32, its chunks
// in order without overlap or gap, covering its content and its deflate data
// exactly, inside its record. The error names the first fault, for the log.
Expected<void, std::string> check_chunk_index(const ChunkIndex& index, const std::vector<CentralEntry>& central,
                                              const std::vector<EntryLimit>& limits);

}  // namespace quillmoor::zip
