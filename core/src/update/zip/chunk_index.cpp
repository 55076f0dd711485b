#include "update/zip/chunk_index.h"

#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

namespace quillmoor::zip {

namespace {

constexpr std::string_view kFirstLine = "quillmoor-chunks 1";

std::string hex_text(const platform::Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (std::byte value : digest) {
    text.push_back(kDigits[std::to_integer<unsigned>(value) >> 4]);
    text.push_back(kDigits[std::to_integer<unsigned>(value) & 15]);
  }
  return text;
}

int hex_value(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  return -1;
}

bool read_digest(std::string_view text, platform::Sha256Digest& digest) {
  if (text.size() != digest.size() * 2) return false;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    digest[i] = static_cast<std::byte>(high * 16 + low);
  }
  return true;
}

// The words of one line, split at single spaces.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (start <= line.size()) {
    const std::size_t end = std::min(line.find(' ', start), line.size());
    words.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

template <typename Number>
bool read_number(std::string_view word, Number& number) {
  if (word.empty() || (word.size() > 1 && word[0] == '0')) return false;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), number);
  return error == std::errc() && end == word.data() + word.size();
}

Expected<void, std::string> read_line(std::string_view line, std::size_t number, ChunkIndex& index) {
  const auto words = words_of(line);
  const auto fault = [number](std::string_view what) { return unexpected(fmt::format("line {} {}", number, what)); };
  if (words[0] == "entry") {
    ChunkedEntry entry;
    if (words.size() != 5 || !read_number(words[1], entry.local_header_offset) || !read_number(words[2], entry.size) ||
        !read_number(words[3], entry.compressed_size) || !read_number(words[4], entry.crc32))
      return fault("is not an entry line");
    index.entries.push_back(std::move(entry));
    return {};
  }
  if (words[0] == "chunk") {
    if (index.entries.empty()) return fault("has a chunk before any entry");
    Chunk chunk;
    if (words.size() != 6 || !read_number(words[1], chunk.offset) || !read_number(words[2], chunk.length) ||
        !read_number(words[3], chunk.stored_offset) || !read_number(words[4], chunk.stored_length) ||
        !read_digest(words[5], chunk.sha256))
      return fault("is not a chunk line");
    index.entries.back().chunks.push_back(chunk);
    return {};
  }
  return fault("is neither an entry nor a chunk");
}

Expected<void, std::string> check_chunks(const ChunkedEntry& chunked, const CentralEntry& entry, std::uint64_t limit) {
  const auto fault = [&](std::string_view what) {
    return unexpected(
        fmt::format("the chunks of \"{}\" {}", entry.name.empty() ? entry.stored_name : entry.name, what));
  };
  if (chunked.chunks.empty()) return fault("are missing");
  std::uint64_t content_end = 0;
  std::uint64_t stored_end = chunked.chunks.front().stored_offset;
  if (stored_end < entry.local_header_offset + kLocalHeaderSize + entry.stored_name.size())
    return fault("start inside the entry's local header");
  for (const Chunk& chunk : chunked.chunks) {
    if (chunk.length == 0 || chunk.length > kLargestChunk || chunk.stored_length == 0 ||
        chunk.stored_length > kLargestStoredChunk)
      return fault("include one of a length the launcher does not take");
    if (chunk.offset != content_end || chunk.stored_offset != stored_end)
      return fault(chunk.offset < content_end || chunk.stored_offset < stored_end ? "overlap" : "leave a gap");
    content_end += chunk.length;
    stored_end += chunk.stored_length;
    if (content_end > entry.size || stored_end > limit) return fault("reach outside the entry");
  }
  if (content_end != entry.size || stored_end - chunked.chunks.front().stored_offset != entry.compressed_size)
    return fault("do not cover the entry");
  return {};
}

}  // namespace

std::string chunk_index_text(const ChunkIndex& index) {
  std::string text(kFirstLine);
  text.push_back('\n');
  for (const ChunkedEntry& entry : index.entries) {
    text +=
        fmt::format("entry {} {} {} {}\n", entry.local_header_offset, entry.size, entry.compressed_size, entry.crc32);
    for (const Chunk& chunk : entry.chunks)
      text += fmt::format("chunk {} {} {} {} {}\n", chunk.offset, chunk.length, chunk.stored_offset,
                          chunk.stored_length, hex_text(chunk.sha256));
  }
  return text;
}

Expected<ChunkIndex, std::string> parse_chunk_index(std::string_view text) {
  if (text.size() > kLargestChunkIndex) return unexpected(std::string("is larger than its limit of 64 MiB"));
  ChunkIndex index;
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return unexpected(fmt::format("line {} has no line end", number + 1));
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (++number == 1) {
      if (line != kFirstLine) return unexpected(std::string("does not start with \"quillmoor-chunks 1\""));
      continue;
    }
    if (auto read = read_line(line, number, index); !read) return unexpected(std::move(read).error());
  }
  if (number == 0) return unexpected(std::string("is empty"));
  return index;
}

Expected<void, std::string> check_chunk_index(const ChunkIndex& index, const std::vector<CentralEntry>& central,
                                              const std::vector<EntryLimit>& limits) {
  std::unordered_map<std::uint64_t, std::size_t> by_offset;
  for (std::size_t at = 0; at < central.size(); ++at) by_offset.emplace(central[at].local_header_offset, at);
  std::unordered_set<std::uint64_t> seen;
  for (const ChunkedEntry& chunked : index.entries) {
    const auto found = by_offset.find(chunked.local_header_offset);
    if (found == by_offset.end())
      return unexpected(fmt::format("names no entry of the archive at offset {}", chunked.local_header_offset));
    if (!seen.insert(chunked.local_header_offset).second)
      return unexpected(fmt::format("lists the entry at offset {} twice", chunked.local_header_offset));
    const CentralEntry& entry = central[found->second];
    if (entry.method != 8 || entry.encrypted())
      return unexpected(fmt::format("lists \"{}\", which is not deflated", entry.name));
    if (chunked.size != entry.size || chunked.compressed_size != entry.compressed_size || chunked.crc32 != entry.crc32)
      return unexpected(fmt::format("gives \"{}\" other sizes or CRC-32 than the central directory", entry.name));
    if (auto checked = check_chunks(chunked, entry, limits[found->second].offset); !checked) return checked;
  }
  return {};
}

}  // namespace quillmoor::zip
