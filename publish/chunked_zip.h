#pragma once
// Writes a build folder as the standard ZIP the launcher fetches, with each
// large entry's deflate stream cut into content-defined chunks: a full flush
// at every boundary (zlib, level 6), so each chunk inflates on its own and an
// update fetches only the chunks that changed. Beside it goes the chunk index
// (update/zip/chunk_index.h). Any ZIP reader reads the archive as it would any
// other; ZIP64 records are written where sizes or offsets need them.

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "quillmoor/expected.h"
#include "update/zip/chunk_index.h"
#include "update/zip/content_chunks.h"

namespace quillmoor::publish {

struct SourceEntry {
  std::string name;            // "/" separated, a folder's ending in "/"
  std::filesystem::path file;  // the content, unless `content` holds it
  std::string content;
  bool from_file = false;
  std::uint32_t unix_mode = 0100644;  // file type and permission bits
  std::uint32_t dos_time = 0x00210000;  // date << 16 | time: 1980-01-01 00:00
};

// The folder's files (following links, as zip does) and folders below it, folders before their content, in name order.
Expected<std::vector<SourceEntry>, std::string> entries_of_folder(const std::filesystem::path& folder);

struct ChunkedZip {
  zip::ChunkIndex index;
  std::uint64_t archive_size = 0;
};

struct ChunkingChoice {
  std::uint64_t chunked_from = zip::kChunkedEntryMinimum;  // entries of this size on are chunked
  unsigned threads = 0;  // compressing chunks side by side; 0: the machine's cores
};

Expected<ChunkedZip, std::string> write_chunked_zip(const std::vector<SourceEntry>& entries, std::ostream& out,
                                                    const ChunkingChoice& choice = {});

}  // namespace quillmoor::publish
