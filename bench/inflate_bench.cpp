// Inflates the same deflated entries with zlib (what libzip uses) and with the
// engine's EntryDecoder (ISA-L), each with its CRC-32 check, and prints the
// content rate of both. The entries are build-like text deflated by zlib at
// level 6, as `zip` writes them.
//
//   inflate_bench [--entries N] [--entry-size BYTES] [--rounds N]

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "generated_build.h"
#include "update/zip/entry_decoder.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace zip = quillmoor::zip;
using quillmoor::bench::build_like_text;

// Size of the buffer zlib inflates into; the CRC is updated after each fill.
constexpr std::size_t kOutputPiece = 128 * 1024;

struct Entry {
  zip::DeclaredContent declared;
  std::string stored;
};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "inflate_bench: %s\n", message.c_str());
  std::exit(1);
}

Entry deflate_entry(const std::string& content) {
  z_stream stream{};
  if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) die("deflateInit2");
  std::string stored(deflateBound(&stream, content.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = reinterpret_cast<Bytef*>(stored.data());
  stream.avail_out = static_cast<uInt>(stored.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) die("deflate");
  stored.resize(stream.total_out);
  deflateEnd(&stream);
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
  return {{zip::kMethodDeflated, stored.size(), content.size(), crc}, std::move(stored)};
}

// zlib's raw inflate and CRC-32, into a buffer the size of the engine's pieces.
void inflate_with_zlib(const Entry& entry, std::vector<unsigned char>& output) {
  z_stream stream{};
  if (inflateInit2(&stream, -15) != Z_OK) die("inflateInit2");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(entry.stored.data()));
  stream.avail_in = static_cast<uInt>(entry.stored.size());
  uLong crc = crc32(0, nullptr, 0);
  std::uint64_t size = 0;
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    stream.next_out = output.data();
    stream.avail_out = static_cast<uInt>(output.size());
    status = inflate(&stream, Z_NO_FLUSH);
    // A truncated stream ends here too: with no input left and no progress, inflate returns
    // Z_BUF_ERROR, so the loop cannot spin.
    if (status != Z_OK && status != Z_STREAM_END) die("zlib inflate failed");
    // If 31,072 of the 131,072 bytes are still free, 100,000 were produced. Only those go into the
    // CRC.
    const std::size_t produced = output.size() - stream.avail_out;
    crc = crc32(crc, output.data(), static_cast<uInt>(produced));
    size += produced;
  }
  inflateEnd(&stream);
  // A mismatch stops the benchmark, so no rate is printed for wrong output.
  if (crc != entry.declared.crc32 || size != entry.declared.size) die("zlib: content does not check out");
}

void inflate_with_decoder(const Entry& entry) {
  auto decoder = zip::EntryDecoder::create(entry.declared);
  if (!decoder) die("EntryDecoder::create: " + decoder.error().message());
  const zip::ContentSink discard = [](std::span<const std::byte>) { return std::error_code{}; };
  if (auto error = decoder->decode(std::as_bytes(std::span(entry.stored.data(), entry.stored.size())), discard))
    die("EntryDecoder: " + error.message());
  if (auto error = decoder->finish()) die("EntryDecoder: " + error.message());
}

// Each round covers all entries, and the fastest counts: 1.30, 1.21 and 1.25 s give 1.21. The
// starting value is large enough for the first round to replace it.
template <class Inflate>
double best_seconds(int rounds, const std::vector<Entry>& all, Inflate&& inflate_one) {
  double best = 1e30;
  for (int round = 0; round < rounds; ++round) {
    const auto started = Clock::now();
    for (const auto& entry : all) inflate_one(entry);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - started).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 8;
  std::size_t entry_size = 16u << 20;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--entries" && i + 1 < argc)
      count = std::atoi(argv[++i]);
    else if (arg == "--entry-size" && i + 1 < argc)
      entry_size = std::stoull(argv[++i]);
    else if (arg == "--rounds" && i + 1 < argc)
      rounds = std::atoi(argv[++i]);
    else
      die("usage: inflate_bench [--entries N] [--entry-size BYTES] [--rounds N]");
  }

  std::mt19937_64 random(42);
  std::vector<Entry> all;
  std::uint64_t content = 0, stored = 0;
  for (int i = 0; i < count; ++i) {
    all.push_back(deflate_entry(build_like_text(entry_size, random)));
    content += all.back().declared.size;
    stored += all.back().stored.size();
  }

  std::vector<unsigned char> output(kOutputPiece);
  const double zlib_seconds = best_seconds(rounds, all, [&](const Entry& e) { inflate_with_zlib(e, output); });
  const double isal_seconds = best_seconds(rounds, all, inflate_with_decoder);
  const double mib = content / 1048576.0;
  std::printf("%d entries, %.0f MiB of content deflated to %.0f MiB; best of %d rounds\n", count, mib,
              stored / 1048576.0, rounds);
  std::printf("%-28s %8.3f s %9.0f MiB/s\n", "zlib inflate + crc32", zlib_seconds, mib / zlib_seconds);
  std::printf("%-28s %8.3f s %9.0f MiB/s\n", "EntryDecoder (ISA-L)", isal_seconds, mib / isal_seconds);
  std::printf("%-28s %8.2fx\n", "ISA-L speed-up", zlib_seconds / isal_seconds);
  return 0;
}
