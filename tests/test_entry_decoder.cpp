// The entry decoder on its own: stored bytes taken from real archives made by
// libzip, fed in every kind of split, against the declared size and CRC-32.

#include <gtest/gtest.h>
#include <zip.h>

#include <string>
#include <vector>

#include "update/zip/entry_decoder.h"
#include "zip_builder.h"

namespace quillmoor::zip {
namespace {

// Builds the same bytes on every run: state is a 32-bit generator that simply wraps. About one
// step in five adds a single scattered byte and the others add a 13-character phrase, so deflate
// has repeats to shorten and literals to keep. The last step may run over, to at most 300012
// bytes.
std::string sample_content() {
  std::string content;
  std::uint32_t state = 7;
  while (content.size() < 300000) {
    state = state * 1103515245u + 12345u;
    content += (state % 5 == 0) ? std::string(1, static_cast<char>(state >> 24)) : std::string("moor lantern ");
  }
  return content;
}

struct Made {
  DeclaredContent declared;
  std::string stored;
};

// The declared values and the stored bytes both come from the same one-entry archive, so they
// agree until a test changes one of them on purpose.
Made make_entry(const std::string& content, std::int32_t method) {
  const std::string archive = test::make_zip({{"entry", content, {}, method}});
  const test::StoredEntry entry = test::find_stored_entry(archive, "entry");
  return {{entry.method, entry.compressed_size, entry.size, entry.crc32}, test::stored_bytes(archive, "entry")};
}

struct Decoded {
  std::error_code error;  // of the first failing call, or of finish
  std::string content;
};

// Feeds `stored` in pieces of `piece` bytes and finishes.
Decoded decode(const DeclaredContent& declared, const std::string& stored, std::size_t piece) {
  Decoded result;
  auto decoder = EntryDecoder::create(declared);
  // A refusal at creation is reported in the same field as a decoding error, with no content.
  if (!decoder) return {decoder.error(), {}};
  const ContentSink keep = [&](std::span<const std::byte> content) {
    result.content.append(reinterpret_cast<const char*>(content.data()), content.size());
    return std::error_code{};
  };
  // substr cuts the last piece to what is left, so a piece larger than the entry passes it in one
  // call. piece must not be 0, or the loop would never advance. Empty input goes straight to
  // finish.
  for (std::size_t at = 0; at < stored.size(); at += piece) {
    const std::string_view part = std::string_view(stored).substr(at, piece);
    // The assignment is intended: the first error is kept and returned with the content gathered
    // so far, and finish is not called.
    if ((result.error = decoder->decode(std::as_bytes(std::span(part.data(), part.size())), keep))) return result;
  }
  result.error = decoder->finish();
  return result;
}

class EntryDecoderSplits : public testing::TestWithParam<std::tuple<std::int32_t, std::size_t>> {};

TEST_P(EntryDecoderSplits, GiveTheWholeContentInAnySplit) {
  const auto [method, piece] = GetParam();
  const std::string content = sample_content();
  const Made made = make_entry(content, method);
  const Decoded decoded = decode(made.declared, made.stored, piece);
  EXPECT_FALSE(decoded.error) << decoded.error.message();
  EXPECT_TRUE(decoded.content == content) << decoded.content.size() << " bytes";
}

// Two methods times four pieces give eight runs, from one byte a call up to 2^30 bytes, which is
// more than the whole entry.
INSTANTIATE_TEST_SUITE_P(MethodsAndPieces, EntryDecoderSplits,
                         testing::Combine(testing::Values(ZIP_CM_STORE, ZIP_CM_DEFLATE),
                                          testing::Values(std::size_t{1}, std::size_t{7}, std::size_t{65537},
                                                          std::size_t{1} << 30)));

TEST(EntryDecoder, EmptyContentFromAFinalFixedBlock) {
  // The explicit length keeps the NUL byte, where a plain C string would end. Fed one byte at a
  // time, the stream ends only in the second call.
  const std::string empty_stream("\x03\x00", 2);
  const Decoded decoded = decode({kMethodDeflated, 2, 0, 0}, empty_stream, 1);
  EXPECT_FALSE(decoded.error) << decoded.error.message();
  EXPECT_EQ(decoded.content, "");
}

TEST(EntryDecoder, ContentPastTheDeclaredSizeIsNeverHandedOut) {
  const std::string content = sample_content();
  for (const std::int32_t method : {ZIP_CM_STORE, ZIP_CM_DEFLATE}) {
    Made made = make_entry(content, method);
    made.declared.size -= 10;
    // A stored entry has equal sizes, so both shrink together. For deflate the compressed size
    // stays true and only the content runs past its declared end.
    if (method == ZIP_CM_STORE) made.declared.compressed_size -= 10;
    const Decoded decoded = decode(made.declared, made.stored, 4096);
    EXPECT_TRUE(decoded.error) << method;
    // Content from before the error may already have reached the sink, so this checks a bound and
    // a matching prefix, not an empty result.
    EXPECT_LE(decoded.content.size(), made.declared.size) << method;
    EXPECT_TRUE(content.starts_with(decoded.content)) << method;
  }
}

TEST(EntryDecoder, StoredBytesMustMatchTheDeclaredCompressedSize) {
  const Made made = make_entry(sample_content(), ZIP_CM_DEFLATE);
  // One byte too many and one too few end in the same fault. The piece of 1 << 20 bytes is larger
  // than the entry, so each run makes a single decode call.
  EXPECT_EQ(decode(made.declared, made.stored + "x", 1 << 20).error, EntryFault::StoredSizeMismatch);
  EXPECT_EQ(decode(made.declared, made.stored.substr(0, made.stored.size() - 1), 1 << 20).error,
            EntryFault::StoredSizeMismatch);
}

TEST(EntryDecoder, BytesAfterTheStreamWithinTheCompressedSizeAreLeftAlone) {
  const std::string content = sample_content();
  Made made = make_entry(content, ZIP_CM_DEFLATE);
  // The declaration grows by the same 16 bytes that are appended below, so the sizes still agree
  // and only the deflate stream ends early.
  made.declared.compressed_size += 16;
  const Decoded decoded = decode(made.declared, made.stored + std::string(16, '\xAB'), 5000);
  EXPECT_FALSE(decoded.error) << decoded.error.message();
  EXPECT_TRUE(decoded.content == content);
}

TEST(EntryDecoder, MethodsOtherThanStoredAndDeflatedAreRefused) {
  const auto decoder = EntryDecoder::create({ZIP_CM_BZIP2, 10, 10, 0});
  ASSERT_FALSE(decoder);
  EXPECT_EQ(decoder.error(), EntryFault::UnsupportedMethod);
  EXPECT_EQ(decoder.error().message(), "Compression method not supported");
}

TEST(EntryDecoder, SinkErrorStopsTheDecodingAndStaysItsResult) {
  const Made made = make_entry(sample_content(), ZIP_CM_DEFLATE);
  auto decoder = EntryDecoder::create(made.declared);
  ASSERT_TRUE(decoder);
  int calls = 0;
  const auto disk_full = std::make_error_code(std::errc::no_space_on_device);
  const ContentSink refuse = [&](std::span<const std::byte>) {
    ++calls;
    return disk_full;
  };
  const auto stored = std::as_bytes(std::span(made.stored.data(), made.stored.size()));
  // All stored bytes go in at once, yet the sink runs once: its error ends the output within the
  // call. Later calls, even one with no input, return that same error without reaching the sink.
  EXPECT_EQ(decoder->decode(stored, refuse), disk_full);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(decoder->decode(stored.first(0), refuse), disk_full);
  EXPECT_EQ(decoder->finish(), disk_full);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace quillmoor::zip
