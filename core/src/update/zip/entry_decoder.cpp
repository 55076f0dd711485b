#include "update/zip/entry_decoder.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

// ISA-L inflates raw DEFLATE and computes the CRC-32 of what it writes as it
// goes, each several times faster than zlib; stored entries take its CRC-32
// alone.

namespace quillmoor::zip {
namespace {

class EntryFaultCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "archive entry"; }
  std::string message(int code) const override {
    switch (static_cast<EntryFault>(code)) {
      case EntryFault::UnsupportedMethod: return "Compression method not supported";
      case EntryFault::InvalidCompressedData: return "Compressed data invalid";
      case EntryFault::CompressedDataCutShort: return "Compressed data ends before its stream does";
      case EntryFault::StoredSizeMismatch: return "Stored data differs from its declared size";
      case EntryFault::ContentSizeMismatch: return "Entry data differs from its declared size";
      case EntryFault::CrcMismatch: return "CRC error";
    }
    return "unknown archive entry fault";
  }
};

// Content comes out in pieces of this size: large enough that ISA-L and the
// file writes run at full speed, small enough to stay in the cache.
constexpr std::size_t kContentPiece = 128 * 1024;

// ISA-L counts input in 32 bits; larger pieces are fed in parts.
constexpr std::size_t kLargestInput = std::size_t{1} << 30;

std::span<const std::uint8_t> as_bytes_in(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

}  // namespace

const std::error_category& entry_fault_category() {
  static const EntryFaultCategory category;
  return category;
}

std::error_code make_error_code(EntryFault fault) { return {static_cast<int>(fault), entry_fault_category()}; }

namespace {

// What both methods keep count of, against what the central directory declares.
struct Counts {
  DeclaredContent declared;
  std::uint64_t stored_taken = 0;
  std::uint64_t produced = 0;
};

class Method {
 public:
  virtual ~Method() = default;
  // Takes stored bytes that lie within the declared compressed size.
  virtual std::error_code take(std::span<const std::uint8_t> stored, Counts& counts, const ContentSink& sink) = 0;
  // The method's own end: the stream is complete.
  virtual std::error_code end() = 0;
  virtual std::uint32_t content_crc() const = 0;
};

class StoredMethod final : public Method {
 public:
  std::error_code take(std::span<const std::uint8_t> stored, Counts& counts, const ContentSink& sink) override {
    // Stored content is its stored bytes: the declared sizes agree (checked
    // at creation), so the compressed-size limit bounds the content too.
    crc_ = crc32_gzip_refl(crc_, stored.data(), stored.size());
    counts.produced += stored.size();
    return sink(std::as_bytes(stored));
  }
  std::error_code end() override { return {}; }
  std::uint32_t content_crc() const override { return crc_; }

 private:
  std::uint32_t crc_ = 0;
};

class DeflatedMethod final : public Method {
 public:
  // Neither the state (isal_inflate_init sets what it reads) nor the content
  // piece is zeroed first: for each entry that was some 200 KiB of writes and
  // page faults of memory nothing reads before ISA-L writes it.
  DeflatedMethod()
      : inflate_(std::make_unique_for_overwrite<inflate_state>()),
        content_(std::make_unique_for_overwrite<std::uint8_t[]>(kContentPiece)) {
    isal_inflate_init(inflate_.get());
    inflate_->crc_flag = ISAL_GZIP_NO_HDR;
  }

  std::error_code take(std::span<const std::uint8_t> stored, Counts& counts, const ContentSink& sink) override {
    while (!stored.empty()) {
      const std::size_t part = std::min(stored.size(), kLargestInput);
      if (auto error = inflate_part(stored.first(part), counts, sink)) return error;
      stored = stored.subspan(part);
    }
    return {};
  }

  std::error_code end() override {
    if (!stream_ended()) return EntryFault::CompressedDataCutShort;
    return {};
  }

  std::uint32_t content_crc() const override { return inflate_->crc; }

 private:
  bool stream_ended() const { return inflate_->block_state == ISAL_BLOCK_FINISH; }

  // Bytes after the stream's end, within the declared compressed size, are
  // left alone, as libzip and zlib-based readers leave them: some writers
  // count the data descriptor in; the content is checked all the same.
  std::error_code inflate_part(std::span<const std::uint8_t> stored, Counts& counts, const ContentSink& sink) {
    if (stream_ended()) return {};
    inflate_->next_in = const_cast<std::uint8_t*>(stored.data());
    inflate_->avail_in = static_cast<std::uint32_t>(stored.size());
    for (;;) {
      // One byte of room past the declared size shows content that would go
      // beyond it, without ever handing that byte out.
      const std::uint64_t room = counts.declared.size - counts.produced;
      const auto window = static_cast<std::uint32_t>(std::min<std::uint64_t>(kContentPiece, room + 1));
      inflate_->next_out = content_.get();
      inflate_->avail_out = window;
      const std::uint32_t input_before = inflate_->avail_in;
      if (isal_inflate(inflate_.get()) < 0) return EntryFault::InvalidCompressedData;
      const std::uint32_t written = window - inflate_->avail_out;
      // A call that neither takes input nor gives content would repeat forever.
      if (written == 0 && inflate_->avail_in == input_before && inflate_->avail_in > 0 && !stream_ended())
        return EntryFault::InvalidCompressedData;
      if (written > room) return EntryFault::ContentSizeMismatch;
      if (written > 0) {
        counts.produced += written;
        if (auto error = sink(std::as_bytes(std::span(content_.get(), written)))) return error;
      }
      if (stream_ended()) return {};
      // Room left over means ISA-L wants more input (it keeps a partial
      // header or symbol to itself); a full window may have more to give.
      if (inflate_->avail_out > 0 && inflate_->avail_in == 0) return {};
    }
  }

  std::unique_ptr<inflate_state> inflate_;
  std::unique_ptr<std::uint8_t[]> content_;
};

}  // namespace

struct EntryDecoder::State {
  Counts counts;
  std::unique_ptr<Method> method;
  std::error_code failure;
};

Expected<EntryDecoder, std::error_code> EntryDecoder::create(const DeclaredContent& declared) {
  switch (declared.method) {
    case kMethodStored:
      if (declared.size != declared.compressed_size)
        return unexpected(make_error_code(EntryFault::ContentSizeMismatch));
      return EntryDecoder(std::make_unique<State>(State{{declared}, std::make_unique<StoredMethod>(), {}}));
    case kMethodDeflated:
      return EntryDecoder(std::make_unique<State>(State{{declared}, std::make_unique<DeflatedMethod>(), {}}));
    default: return unexpected(make_error_code(EntryFault::UnsupportedMethod));
  }
}

EntryDecoder::EntryDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
EntryDecoder::EntryDecoder(EntryDecoder&&) noexcept = default;
EntryDecoder& EntryDecoder::operator=(EntryDecoder&&) noexcept = default;
EntryDecoder::~EntryDecoder() = default;

std::error_code EntryDecoder::decode(std::span<const std::byte> stored, const ContentSink& sink) {
  State& state = *state_;
  if (state.failure) return state.failure;
  Counts& counts = state.counts;
  if (stored.size() > counts.declared.compressed_size - counts.stored_taken) {
    state.failure = EntryFault::StoredSizeMismatch;
    return state.failure;
  }
  counts.stored_taken += stored.size();
  state.failure = state.method->take(as_bytes_in(stored), counts, sink);
  return state.failure;
}

std::error_code EntryDecoder::finish() {
  State& state = *state_;
  if (state.failure) return state.failure;
  const Counts& counts = state.counts;
  if (counts.stored_taken != counts.declared.compressed_size)
    state.failure = EntryFault::StoredSizeMismatch;
  else if (auto error = state.method->end())
    state.failure = error;
  else if (counts.produced != counts.declared.size)
    state.failure = EntryFault::ContentSizeMismatch;
  else if (state.method->content_crc() != counts.declared.crc32)
    state.failure = EntryFault::CrcMismatch;
  return state.failure;
}

}  // namespace quillmoor::zip
