// Two sources, one result. Input: choices of an archive's entries (see
// zip_choices.h). The archive is installed twice, by the whole-archive path
// (unpack, then the end both sources share: kept files carried, record,
// install) and by the range path over the same file as a local source, both
// from nothing or both over the same build with the player's files, which the
// archive's keep file may keep; both must leave the same tree and record, or
// refuse with the same error. A range path that gives way to the whole archive
// (another method, an encrypted entry) is its answer too.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "install_outcome.h"
#include "quillmoor/anonymous_file.h"
#include "quillmoor/logging.h"
#include "zip_choices.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Refused archives are the point here; their log lines are noise.
  ::setenv(quillmoor::logging::kFilterVariable, "off", 1);
  quillmoor::logging::init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const auto choice = quillmoor::fuzz::choose_archive(input);
  const std::string bytes = quillmoor::fuzz::write_zip(choice.entries, choice.layout);
  auto archive = quillmoor::AnonymousFile::create();
  if (!archive || archive->write_all(bytes.data(), bytes.size())) std::abort();  // the machine, not the input

  std::string pattern = (fs::temp_directory_path() / "two-sourcesXXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  const fs::path root = pattern;
  fs::create_directory(root / "whole");
  fs::create_directory(root / "ranges");
  if (choice.over_players_build) {
    quillmoor::fuzz::write_players_build(root / "whole");
    quillmoor::fuzz::write_players_build(root / "ranges");
  }
  const auto whole = quillmoor::fuzz::install_whole_archive(*archive, root / "whole");
  const auto ranged = quillmoor::fuzz::install_by_ranges(*archive, root / "ranges");
  std::error_code ignored;
  fs::remove_all(root, ignored);

  if (ranged.gave_way) return 0;
  const bool any_first_fault = choice.layout.directory_reversed;
  if (const std::string difference = quillmoor::fuzz::first_difference(whole, ranged, any_first_fault);
      !difference.empty()) {
    std::fprintf(stderr, "the two sources disagree: %s\n", difference.c_str());
    std::abort();
  }
  return 0;
}
