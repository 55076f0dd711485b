// Two sources, one result, for entries published in chunks. Input: the files
// of an old build, the edits that make a new one, and damage to the new
// build's chunk index. The old build is installed by the range path, then
// updated to the new one by the range path with the (maybe damaged) index;
// the new build is also installed from nothing by the whole-archive path. The
// two trees and records must be the same: a damaged index only costs bytes.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <system_error>

#include "chunked_zip.h"
#include "install_outcome.h"
#include "quillmoor/anonymous_file.h"
#include "quillmoor/logging.h"

namespace fs = std::filesystem;
using namespace quillmoor;

namespace {

constexpr const char* kNames[] = {"Quillmoor.exe", "data/a.pack", "data/b.pack", "c.pack"};
constexpr std::size_t kLargestFile = 768 * 1024;  // a dozen chunks

// Content of `size` bytes drawn from `seed`: text-like or random.
std::string content_of(std::uint64_t seed, std::size_t size, bool text_like) {
  std::mt19937_64 random(seed);
  std::string content(size, '\0');
  for (char& byte : content)
    byte = text_like ? static_cast<char>("moor quill fen\n"[random() % 15]) : static_cast<char>(random());
  return content;
}

// The new build's content of a file: the old one edited, or a file of its own.
std::string edited(FuzzedDataProvider& input, std::string content) {
  const int edits = input.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < edits && !content.empty(); ++i) {
    const std::size_t at = input.ConsumeIntegralInRange<std::size_t>(0, content.size());
    const std::size_t length = input.ConsumeIntegralInRange<std::size_t>(0, 8192);
    switch (input.ConsumeIntegralInRange(0, 2)) {
      case 0: content.replace(at, length, content_of(at, length, true)); break;
      case 1: content.insert(at, content_of(at + 1, length, false)); break;
      default: content.erase(at, length); break;
    }
  }
  if (content.size() > kLargestFile) content.resize(kLargestFile);
  return content;
}

std::vector<publish::SourceEntry> entries_of(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<publish::SourceEntry> entries;
  for (const auto& [name, content] : files) entries.push_back({name, {}, content, false, 0100644});
  return entries;
}

AnonymousFile archive_file(const std::string& bytes) {
  auto archive = AnonymousFile::create();
  if (!archive || archive->write_all(bytes.data(), bytes.size())) std::abort();  // the machine, not the input
  return std::move(*archive);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv(logging::kFilterVariable, "off", 1);
  logging::init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::vector<std::pair<std::string, std::string>> old_files, new_files;
  for (const char* name : kNames) {
    if (!input.ConsumeBool()) continue;
    const std::size_t length = input.ConsumeIntegralInRange<std::size_t>(0, kLargestFile);
    old_files.emplace_back(name, content_of(input.ConsumeIntegral<std::uint32_t>(), length, input.ConsumeBool()));
  }
  for (const auto& [name, content] : old_files) {
    if (input.ConsumeBool()) continue;  // gone in the new build
    // From the same file, or from another old one: chunks found elsewhere count.
    const auto& from = old_files[input.ConsumeIntegralInRange<std::size_t>(0, old_files.size() - 1)];
    new_files.emplace_back(name, edited(input, input.ConsumeBool() ? content : from.second));
  }
  if (new_files.empty()) return 0;  // an empty build is refused; the two paths' refusals are another harness's
  publish::ChunkingChoice choice;
  choice.chunked_from = input.ConsumeIntegralInRange<std::uint64_t>(0, 256 * 1024);
  choice.threads = 1;
  std::ostringstream old_out, new_out;
  auto old_zip = publish::write_chunked_zip(entries_of(old_files), old_out, choice);
  auto new_zip = publish::write_chunked_zip(entries_of(new_files), new_out, choice);
  if (!old_zip || !new_zip) std::abort();
  std::string index = quillmoor::zip::chunk_index_text(new_zip->index);
  // Damage: a byte changed, or the index cut short.
  if (!index.empty() && input.ConsumeBool()) {
    const std::size_t at = input.ConsumeIntegralInRange<std::size_t>(0, index.size() - 1);
    if (input.ConsumeBool())
      index[at] = static_cast<char>(input.ConsumeIntegral<std::uint8_t>());
    else
      index.resize(at);
  }
  AnonymousFile old_archive = archive_file(old_out.str()), new_archive = archive_file(new_out.str());

  std::string pattern = (fs::temp_directory_path() / "chunked-sourcesXXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  const fs::path root = pattern;
  fs::create_directory(root / "whole");
  fs::create_directory(root / "ranges");
  const auto whole = fuzz::install_whole_archive(new_archive, root / "whole");
  fuzz::install_by_ranges(old_archive, root / "ranges");
  const sources::range::ChunkIndexText given = [&](const sources::range::Plan&) {
    return Expected<std::optional<std::string>, UpdateError>(index);
  };
  const auto ranged = fuzz::install_by_ranges(new_archive, root / "ranges", given);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  if (ranged.gave_way) return 0;
  if (const std::string difference = fuzz::first_difference(whole, ranged, false); !difference.empty()) {
    std::fprintf(stderr, "the two sources disagree: %s\n", difference.c_str());
    std::abort();
  }
  return 0;
}
