#pragma once
// The rules that turn an archive's entry into a file of the build: which names
// are taken, what kind of file an entry is, which mode bits it keeps, and where
// it lands. One set of rules for every way an archive is read.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "quillmoor/expected.h"

namespace quillmoor::zip {

enum class EntryKind { Folder, RegularFile, SymbolicLink };

// What the central directory says about an entry, as recorded on any system.
struct EntryAttributes {
  std::uint8_t made_by_system = 0;  // high byte of "version made by" (0 DOS, 3 Unix)
  std::uint32_t external_attributes = 0;
};

struct EntryShape {
  EntryKind kind = EntryKind::RegularFile;
  std::uint32_t executable_bits = 0;  // the Unix 0111 bits a regular file keeps
};

// A link is unpacked as a regular file holding its target's text; a name
// ending in a separator, the Unix folder type or the DOS folder attribute
// makes a folder.
EntryShape shape_of_entry(std::string_view name, const EntryAttributes& attributes);

// Entries that could land outside the unpack folder are skipped: an absolute
// name, one with a drive or stream colon, or one with a component (split at
// "/" and "\\") that is exactly "..". Two dots inside a name ("readme..txt",
// "v1..2") climb nowhere and pass.
bool passes_name_check(std::string_view name);

// An entry that passes the name check but that this system cannot create as
// the file it names (a reserved device name, a trailing dot or space, a
// forbidden character on Windows): the build cannot be installed faithfully.
bool is_unusable_on_this_system(std::string_view name);

// Where an entry lands below `root`: "\" read as "/", trailing separators dropped.
Expected<std::filesystem::path, std::error_code> entry_path(const std::filesystem::path& root, std::string name);

// Every entry lands inside a folder of the tree, never as the tree itself.
bool has_parent_folder(const std::filesystem::path& path);

}  // namespace quillmoor::zip
