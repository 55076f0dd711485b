#include "zip_choices.h"

#include <array>
#include <string>
#include <string_view>

namespace quillmoor::fuzz {

namespace {

constexpr std::size_t kMostEntries = 12;
constexpr std::size_t kLongestContent = 600;
// Together with kMostEntries this holds an archive to 12 * 70000 = 840000 bytes of content.
constexpr std::size_t kLongestRun = 70000;

constexpr std::array<std::string_view, 31> kNamePool = {"game.bin",
                                                        "GAME.BIN",
                                                        "data/",
                                                        "data/level.pak",
                                                        "Data/Level.pak",
                                                        "data/./level.pak",
                                                        "data//level.pak",
                                                        "..",
                                                        "../escape.txt",
                                                        "data/../../escape.txt",
                                                        "/absolute.txt",
                                                        "C:/drive.txt",
                                                        "C:drive.txt",
                                                        "NUL.txt",
                                                        "nul",
                                                        "con.",
                                                        "aux/",
                                                        "trailing.",
                                                        "trailing ",
                                                        "back\\slash.txt",
                                                        "data\\level.pak",
                                                        ".quillmoor-install-manifest.json",
                                                        "data/.quillmoor-install-manifest.json",
                                                        ".",
                                                        "./",
                                                        "",
                                                        "a/b/c/d.txt",
                                                        "caf\xc3\xa9.txt",
                                                        "cafe\xcc\x81.txt",
                                                        "bin/run.sh",
                                                        ".quillmoor-keep"};

// Lines of a build's keep file: patterns that match the player's build of the
// harness (install_outcome.h) and the archive's names, and ones the launcher ignores.
constexpr std::array<std::string_view, 12> kKeepPatternPool = {
    "saves/",        "*.ini",         "data/",           "**",         "game.bin", "data/**/*.pak", "a/", "GAME.BIN",
    "../escape.txt", "/absolute.txt", "back\\slash.txt", "# a comment"};

// Unix modes with their type bits: files, executables, folders, links, and none.
constexpr std::array<std::uint32_t, 8> kUnixModes = {0100644, 0100755, 0100700, 040755, 0120777, 0, 0644, 0140755};

std::string choose_name(FuzzedDataProvider& input) {
  // Of six values one gives raw input, one a joined pair ("data/" and ".." make "data//.."), and
  // four a single pool name.
  switch (input.ConsumeIntegralInRange(0, 5)) {
    case 0: return input.ConsumeRandomLengthString(24);
    case 1: {  // two pool names joined
      std::string first(input.PickValueInArray(kNamePool));
      return first + "/" + std::string(input.PickValueInArray(kNamePool));
    }
    default: return std::string(input.PickValueInArray(kNamePool));
  }
}

std::string choose_keep_patterns(FuzzedDataProvider& input) {
  std::string text;
  const int lines = input.ConsumeIntegralInRange(1, 3);
  for (int line = 0; line < lines; ++line) text += std::string(input.PickValueInArray(kKeepPatternPool)) + "\n";
  return text;
}

std::string choose_content(FuzzedDataProvider& input) {
  if (input.ConsumeIntegralInRange(0, 3) != 0) return input.ConsumeRandomLengthString(kLongestContent);
  // A long run: past the first range's bytes, and far smaller deflated than stored.
  const std::size_t length = input.ConsumeIntegralInRange<std::size_t>(0, kLongestRun);
  return std::string(length, static_cast<char>(input.ConsumeIntegral<std::uint8_t>()));
}

std::uint16_t choose_method(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange(0, 15)) {
    case 0: return kBzip2;
    case 1: return input.ConsumeIntegral<std::uint16_t>();
    case 2:
    case 3:
    case 4:
    case 5:
    case 6: return kStored;
    default: return kDeflated;
  }
}

std::uint32_t choose_attributes(FuzzedDataProvider& input, MadeBy made_by) {
  std::uint32_t attributes = 0;
  if (made_by == MadeBy::Unix) {
    // Both arms become 32 bits wide before the shift, so no mode bit is lost: 0100644 turns into
    // 0x81a40000.
    attributes = (input.ConsumeBool() ? input.PickValueInArray(kUnixModes) : input.ConsumeIntegral<std::uint16_t>())
                 << 16;
  }
  // Drawn whatever made_by is, so a Unix regular file can also claim to be a folder.
  if (input.ConsumeIntegralInRange(0, 3) == 0) attributes |= 0x10;  // DOS folder
  if (input.ConsumeIntegralInRange(0, 7) == 0) attributes |= 0x01;  // DOS read-only
  return attributes;
}

// The same name in other letters' case: a local header that differs from the directory only there.
std::string case_flipped(std::string name) {
  for (char& letter : name) {
    if (letter >= 'a' && letter <= 'z')
      letter = static_cast<char>(letter - 'a' + 'A');
    else if (letter >= 'A' && letter <= 'Z')
      letter = static_cast<char>(letter - 'A' + 'a');
  }
  return name;
}

ZipWriterEntry choose_entry(FuzzedDataProvider& input, const std::vector<ZipWriterEntry>& earlier) {
  ZipWriterEntry entry;
  if (!earlier.empty() && input.ConsumeIntegralInRange(0, 5) == 0) {
    entry.name = earlier[input.ConsumeIntegralInRange<std::size_t>(0, earlier.size() - 1)].name;  // a duplicate
  } else {
    entry.name = choose_name(input);
  }
  if (input.ConsumeIntegralInRange(0, 7) == 0)
    entry.local_name = input.ConsumeBool() ? choose_name(input) : case_flipped(entry.name);
  entry.made_by = input.ConsumeIntegralInRange(0, 3) == 0 ? MadeBy::Dos : MadeBy::Unix;
  entry.external_attributes = choose_attributes(input, entry.made_by);
  entry.method = choose_method(input);
  entry.data_descriptor = input.ConsumeIntegralInRange(0, 3) == 0;
  entry.zip64 = input.ConsumeIntegralInRange(0, 4) == 0;
  if (input.ConsumeIntegralInRange(0, 15) == 0) entry.crc_flip = input.ConsumeIntegralInRange<std::uint32_t>(1, 255);
  if (input.ConsumeIntegralInRange(0, 3) == 0) {
    entry.local_variant = static_cast<LocalVariant>(
        input.ConsumeIntegralInRange<int>(1, static_cast<int>(LocalVariant::DescriptorUnsigned)));
  }
  if (input.ConsumeIntegralInRange(0, 7) == 0) entry.gap_before = input.ConsumeRandomLengthString(40);
  entry.content = entry.name == ".quillmoor-keep" && input.ConsumeIntegralInRange(0, 3) != 0
                      ? choose_keep_patterns(input)
                      : choose_content(input);
  return entry;
}

}  // namespace

ArchiveChoice choose_archive(FuzzedDataProvider& input) {
  ArchiveChoice choice;
  choice.layout.zip64_end_record = input.ConsumeIntegralInRange(0, 5) == 0;
  choice.layout.directory_reversed = input.ConsumeIntegralInRange(0, 3) == 0;
  if (input.ConsumeIntegralInRange(0, 7) == 0) choice.layout.comment = input.ConsumeRandomLengthString(40);
  const std::size_t count = input.ConsumeIntegralInRange<std::size_t>(0, kMostEntries);
  for (std::size_t index = 0; index < count && input.remaining_bytes() > 0; ++index)
    choice.entries.push_back(choose_entry(input, choice.entries));
  choice.over_players_build = input.ConsumeBool();
  return choice;
}

}  // namespace quillmoor::fuzz
