#pragma once
// What an install left behind, in a form two installs can be compared by:
// the build tree (paths, kinds, content, mode bits), the install record's
// sizes and CRC-32s, or the refusal (its kind and text), or that the range
// path gave way to the whole archive.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "quillmoor/anonymous_file.h"
#include "update/sources/range/chunk_index_source.h"

namespace quillmoor::fuzz {

struct InstallOutcome {
  std::string refusal;       // "<kind>: <message>", empty on success
  std::string refusal_kind;  // "<kind>" alone
  bool gave_way = false;
  std::map<std::string, std::string> tree;    // "/" path to "<kind> <mode> <content or link target>"
  std::map<std::string, std::string> record;  // "/" path to "<size> <crc32>"
};

// An installed build at `root`/build with files a player and the game would
// write (saves, settings) beside some of the archive's names, and no record.
void write_players_build(const std::filesystem::path& root);

// The whole-archive path: unpack into a ".tmpXXXXXX" folder in `root`, then
// the end both sources share (kept files carried, record, install) as `root`/build.
InstallOutcome install_whole_archive(AnonymousFile& archive, const std::filesystem::path& root);

// The range path over the archive as a local source, over what `root`/build holds (from nothing
// when it is empty), with the archive's chunk index when one is given.
InstallOutcome install_by_ranges(const AnonymousFile& archive, const std::filesystem::path& root,
                                 const sources::range::ChunkIndexText& chunk_index = {});

// The first difference between two outcomes, or nothing. With `any_first_fault`
// two refusals need only be of one kind: the unpack meets the entries in the
// directory's order, the range path in the file's, so of two faulty entries
// each may name another first.
std::string first_difference(const InstallOutcome& whole, const InstallOutcome& ranged, bool any_first_fault);

}  // namespace quillmoor::fuzz
