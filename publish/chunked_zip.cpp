#include "chunked_zip.h"

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/sha256.h"
#include "update/zip/zip_records.h"

namespace quillmoor::publish {

namespace {

namespace fs = std::filesystem;
using zip::kCentralSignature;
using zip::kEndSignature;
using zip::kLocalSignature;
using zip::kZip64EndSignature;
using zip::kZip64LocatorSignature;

constexpr std::uint64_t kNoRoom32 = 0xffffffff;
// A local header's ZIP64 field is decided before the data is written: from
// here on an entry might compress past 4 GiB.
constexpr std::uint64_t kZip64LocalFrom = 0xf0000000;
constexpr std::uint16_t kUnixMadeBy = (3 << 8) | 45;
constexpr int kLevel = 6;
constexpr std::size_t kChunksPerBatch = 64;

using Bytes = std::string;

void put16(Bytes& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>((value >> 8) & 0xff));
}
void put32(Bytes& out, std::uint32_t value) {
  put16(out, value & 0xffff);
  put16(out, value >> 16);
}
void put64(Bytes& out, std::uint64_t value) {
  put32(out, static_cast<std::uint32_t>(value));
  put32(out, static_cast<std::uint32_t>(value >> 32));
}
std::uint32_t clamp32(std::uint64_t value) { return value >= kNoRoom32 ? 0xffffffffu : static_cast<std::uint32_t>(value); }

bool non_ascii(const std::string& name) {
  return std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

struct Written {
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;  // of the local header
  bool zip64_local = false;
};

Bytes local_header(const SourceEntry& entry, const Written& written) {
  Bytes header;
  put32(header, kLocalSignature);
  put16(header, written.zip64_local ? 45 : 20);
  put16(header, non_ascii(entry.name) ? 0x800 : 0);
  put16(header, written.method);
  put32(header, entry.dos_time);
  put32(header, written.crc);
  put32(header, written.zip64_local ? 0xffffffffu : static_cast<std::uint32_t>(written.compressed));
  put32(header, written.zip64_local ? 0xffffffffu : static_cast<std::uint32_t>(written.size));
  put16(header, static_cast<std::uint32_t>(entry.name.size()));
  put16(header, written.zip64_local ? 20 : 0);
  header += entry.name;
  if (written.zip64_local) {
    put16(header, 1);
    put16(header, 16);
    put64(header, written.size);
    put64(header, written.compressed);
  }
  return header;
}

Bytes central_record(const SourceEntry& entry, const Written& written) {
  Bytes extra;
  if (written.size >= kNoRoom32) put64(extra, written.size);
  if (written.compressed >= kNoRoom32) put64(extra, written.compressed);
  if (written.offset >= kNoRoom32) put64(extra, written.offset);
  Bytes record;
  put32(record, kCentralSignature);
  put16(record, kUnixMadeBy);
  put16(record, extra.empty() && !written.zip64_local ? 20 : 45);
  put16(record, non_ascii(entry.name) ? 0x800 : 0);
  put16(record, written.method);
  put32(record, entry.dos_time);
  put32(record, written.crc);
  put32(record, clamp32(written.compressed));
  put32(record, clamp32(written.size));
  put16(record, static_cast<std::uint32_t>(entry.name.size()));
  put16(record, extra.empty() ? 0 : static_cast<std::uint32_t>(extra.size() + 4));
  put16(record, 0);  // comment
  put16(record, 0);  // disk
  put16(record, 0);  // internal attributes
  const bool folder = entry.name.ends_with('/');
  put32(record, (entry.unix_mode << 16) | (folder ? 0x10u : 0u));
  put32(record, clamp32(written.offset));
  record += entry.name;
  if (!extra.empty()) {
    put16(record, 1);
    put16(record, static_cast<std::uint32_t>(extra.size()));
    record += extra;
  }
  return record;
}

Bytes end_records(std::uint64_t entries, std::uint64_t directory_offset, std::uint64_t directory_size) {
  Bytes end;
  const bool zip64 = entries >= 0xffff || directory_offset >= kNoRoom32 || directory_size >= kNoRoom32;
  if (zip64) {
    const std::uint64_t record_offset = directory_offset + directory_size;
    put32(end, kZip64EndSignature);
    put64(end, 44);
    put16(end, kUnixMadeBy);
    put16(end, 45);
    put32(end, 0);
    put32(end, 0);
    put64(end, entries);
    put64(end, entries);
    put64(end, directory_size);
    put64(end, directory_offset);
    put32(end, kZip64LocatorSignature);
    put32(end, 0);
    put64(end, record_offset);
    put32(end, 1);
  }
  put32(end, kEndSignature);
  put16(end, 0);
  put16(end, 0);
  put16(end, static_cast<std::uint32_t>(std::min<std::uint64_t>(entries, 0xffff)));
  put16(end, static_cast<std::uint32_t>(std::min<std::uint64_t>(entries, 0xffff)));
  put32(end, clamp32(directory_size));
  put32(end, clamp32(directory_offset));
  put16(end, 0);
  return end;
}

// A raw deflate stream, reset for each piece it compresses.
class Deflater {
 public:
  Deflater() {
    stream_ = {};
    ok_ = deflateInit2(&stream_, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&stream_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // `flush`: Z_FULL_FLUSH ends byte-aligned with no history kept, Z_FINISH ends the stream.
  std::optional<Bytes> compress(std::string_view content, int flush) {
    if (!ok_ || deflateReset(&stream_) != Z_OK) return std::nullopt;
    Bytes out(deflateBound(&stream_, content.size()) + 64, '\0');
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    stream_.avail_in = static_cast<uInt>(content.size());
    stream_.next_out = reinterpret_cast<Bytef*>(out.data());
    stream_.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream_, flush);
    if ((flush == Z_FINISH && result != Z_STREAM_END) || (flush != Z_FINISH && result != Z_OK) ||
        stream_.avail_in != 0)
      return std::nullopt;
    out.resize(out.size() - stream_.avail_out);
    return out;
  }

 private:
  z_stream stream_;
  bool ok_ = false;
};

struct CompressedChunk {
  Bytes stored;
  platform::Sha256Digest sha256{};
  bool ok = false;
};

CompressedChunk compress_chunk(Deflater& deflater, std::string_view content, bool last) {
  CompressedChunk chunk;
  auto stored = deflater.compress(content, last ? Z_FINISH : Z_FULL_FLUSH);
  if (!stored) return chunk;
  auto digest = platform::sha256_of(std::as_bytes(std::span(content.data(), content.size())));
  if (!digest) return chunk;
  chunk.stored = std::move(*stored);
  chunk.sha256 = *digest;
  chunk.ok = true;
  return chunk;
}

// Reads an entry's content in pieces, from its file or from memory.
class ContentReader {
 public:
  explicit ContentReader(const SourceEntry& entry) : entry_(entry) {
    if (entry.from_file) file_.open(entry.file, std::ios::binary);
  }
  bool ok() const { return !entry_.from_file || file_.is_open(); }
  // The next piece; empty at the end.
  std::string_view next(Bytes& buffer) {
    if (!entry_.from_file) {
      const std::size_t length = std::min<std::size_t>(entry_.content.size() - position_, 4 << 20);
      const std::string_view piece(entry_.content.data() + position_, length);
      position_ += length;
      return piece;
    }
    buffer.resize(4 << 20);
    file_.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    buffer.resize(static_cast<std::size_t>(file_.gcount()));
    return buffer;
  }
  bool failed() const { return entry_.from_file && file_.bad(); }

 private:
  const SourceEntry& entry_;
  std::ifstream file_;
  std::size_t position_ = 0;
};

class ArchiveWriter {
 public:
  ArchiveWriter(std::ostream& out, const ChunkingChoice& choice)
      : out_(out), choice_(choice), threads_(choice.threads ? choice.threads : std::max(1u, std::thread::hardware_concurrency())) {}

  Expected<ChunkedZip, std::string> write(const std::vector<SourceEntry>& entries) {
    Bytes directory;
    for (const SourceEntry& entry : entries) {
      auto written = write_entry(entry);
      if (!written) return unexpected(std::move(written).error());
      directory += central_record(entry, *written);
    }
    const std::uint64_t directory_offset = position_;
    emit(directory);
    emit(end_records(entries.size(), directory_offset, directory.size()));
    if (!out_) return unexpected(std::string("the archive could not be written"));
    return ChunkedZip{std::move(index_), position_};
  }

 private:
  void emit(std::string_view bytes) {
    out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    position_ += bytes.size();
  }

  std::uint64_t content_size(const SourceEntry& entry) const {
    if (!entry.from_file) return entry.content.size();
    std::error_code error;
    const auto size = fs::file_size(entry.file, error);
    return error ? 0 : size;
  }

  Expected<Written, std::string> write_entry(const SourceEntry& entry) {
    Written written;
    written.offset = position_;
    written.size = entry.name.ends_with('/') ? 0 : content_size(entry);
    written.zip64_local = written.size >= kZip64LocalFrom;
    const Bytes placeholder = local_header(entry, written);
    emit(placeholder);
    const std::uint64_t data_start = position_;
    Expected<void, std::string> data;
    if (written.size >= choice_.chunked_from) data = write_chunked(entry, written, data_start);
    else if (written.size > 0) data = write_whole(entry, written);
    if (!data) return unexpected(std::move(data).error());
    written.compressed = position_ - data_start;
    // The sizes and CRC-32 are known now: the header is written again in place.
    out_.seekp(static_cast<std::streamoff>(written.offset));
    const Bytes header = local_header(entry, written);
    out_.write(header.data(), static_cast<std::streamsize>(header.size()));
    out_.seekp(0, std::ios::end);
    return written;
  }

  // A small entry as one deflate stream, or stored when deflate does not make it smaller.
  Expected<void, std::string> write_whole(const SourceEntry& entry, Written& written) {
    ContentReader reader(entry);
    if (!reader.ok()) return unexpected(fmt::format("cannot read {}", entry.name));
    Bytes content, buffer;
    for (std::string_view piece = reader.next(buffer); !piece.empty(); piece = reader.next(buffer)) content += piece;
    if (reader.failed() || content.size() != written.size) return unexpected(fmt::format("cannot read {}", entry.name));
    written.crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(content.data()), content.size()));
    Deflater deflater;
    auto stored = deflater.compress(content, Z_FINISH);
    if (!stored) return unexpected(fmt::format("deflate failed on {}", entry.name));
    if (stored->size() < content.size()) {
      written.method = 8;
      emit(*stored);
    } else {
      emit(content);
    }
    return {};
  }

  // A large entry in chunks, compressed side by side in batches and written in order.
  Expected<void, std::string> write_chunked(const SourceEntry& entry, Written& written, std::uint64_t data_start) {
    written.method = 8;
    zip::ChunkedEntry chunked{written.offset, written.size, 0, 0, {}};
    std::vector<Bytes> batch;
    std::uint64_t content_offset = 0;
    uLong crc = crc32(0, nullptr, 0);
    std::optional<std::string> fault;
    const auto flush_batch = [&](bool ends) {
      std::vector<std::future<CompressedChunk>> compressed;
      std::vector<CompressedChunk> done(batch.size());
      // One task per thread, each over a stride of the batch.
      std::vector<std::thread> workers;
      for (unsigned t = 0; t < std::min<std::size_t>(threads_, batch.size()); ++t)
        workers.emplace_back([&, t] {
          // Each worker's own rather than thread_local: in the mingw-w64 build a
          // thread_local with a destructor now and then broke the heap as its
          // thread ended.
          Deflater deflater;
          for (std::size_t at = t; at < batch.size(); at += threads_)
            done[at] = compress_chunk(deflater, batch[at], ends && at + 1 == batch.size());
        });
      for (auto& worker : workers) worker.join();
      for (std::size_t at = 0; at < batch.size(); ++at) {
        if (!done[at].ok) {
          fault = fmt::format("deflate failed on {}", entry.name);
          return;
        }
        chunked.chunks.push_back({content_offset, batch[at].size(), position_, done[at].stored.size(), done[at].sha256});
        content_offset += batch[at].size();
        emit(done[at].stored);
      }
      batch.clear();
    };
    // The last chunk must end the stream, so each batch waits for one chunk more.
    std::optional<Bytes> held;
    zip::ContentChunker chunker([&](std::uint64_t, std::span<const std::byte> chunk) {
      if (held) {
        batch.push_back(std::move(*held));
        if (batch.size() == kChunksPerBatch) flush_batch(false);
      }
      held.emplace(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    });
    ContentReader reader(entry);
    if (!reader.ok()) return unexpected(fmt::format("cannot read {}", entry.name));
    Bytes buffer;
    std::uint64_t read = 0;
    for (std::string_view piece = reader.next(buffer); !piece.empty() && !fault; piece = reader.next(buffer)) {
      crc = crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size()));
      read += piece.size();
      chunker.feed(std::as_bytes(std::span(piece.data(), piece.size())));
    }
    chunker.finish();
    if (reader.failed() || read != written.size) return unexpected(fmt::format("cannot read {}", entry.name));
    if (held) batch.push_back(std::move(*held));
    if (!fault) flush_batch(true);
    if (fault) return unexpected(*fault);
    written.crc = static_cast<std::uint32_t>(crc);
    chunked.crc32 = written.crc;
    chunked.compressed_size = position_ - data_start;
    index_.entries.push_back(std::move(chunked));
    return {};
  }

  std::ostream& out_;
  ChunkingChoice choice_;
  unsigned threads_;
  std::uint64_t position_ = 0;
  zip::ChunkIndex index_;
};

}  // namespace

Expected<ChunkedZip, std::string> write_chunked_zip(const std::vector<SourceEntry>& entries, std::ostream& out,
                                                    const ChunkingChoice& choice) {
  return ArchiveWriter(out, choice).write(entries);
}

}  // namespace quillmoor::publish
