#pragma once
// The build manifest a studio signs: the version it belongs to, the build's
// number (higher for every later build, so an older one cannot come back), the
// archive's size and SHA-256, and every archive entry's name, kind, executable
// bit, size and SHA-256 of its content (a folder's content is empty). Entry
// names are the archive's own, so a manifest entry and an archive entry meet by
// name, whichever way the entry was fetched. The kind and the executable bit are
// here because the archive's central directory, which says the same, is not
// signed.
//
//   {"format": 2, "version": "2.0", "build_number": 20261217093000,
//    "archive": {"size": 1234, "sha256": "<64 hex digits>"},
//    "chunk_index": {"size": 567, "sha256": "<64 hex digits>"},   (when the build has one)
//    "entries": [{"name": "Quillmoor.exe", "kind": "file", "executable": true,
//                 "size": 1000, "sha256": "<64 hex digits>"}, ...]}
//
// Format 1 had neither kinds nor a build number; it is refused with a message
// that asks for the build to be published again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/sha256.h"
#include "quillmoor/expected.h"

namespace quillmoor::signing {

using platform::Sha256Digest;

// A link is unpacked as a file holding its target's text, but is signed as a link.
enum class EntryKind { File, Folder, Link };

struct ManifestEntry {
  std::string name;
  std::uint64_t size = 0;
  Sha256Digest sha256{};
  EntryKind kind = EntryKind::File;
  bool executable = false;  // only ever true for a file
};

// A file beside the archive that the manifest vouches for.
struct SignedFile {
  std::uint64_t size = 0;
  Sha256Digest sha256{};
};

class BuildManifest {
 public:
  // The manifest's JSON text; the error says what is missing or malformed.
  static Expected<BuildManifest, std::string> parse(std::string_view json);

  const std::string& version() const { return version_; }
  std::uint64_t build_number() const { return build_number_; }
  std::uint64_t archive_size() const { return archive_size_; }
  const Sha256Digest& archive_sha256() const { return archive_sha256_; }
  const std::vector<ManifestEntry>& entries() const { return entries_; }
  // The chunk index published beside the archive (Quillmoor.zip.chunks), if the build has one.
  const std::optional<SignedFile>& chunk_index() const { return chunk_index_; }
  // The entry of that exact name, or null.
  const ManifestEntry* find(std::string_view name) const;

 private:
  std::string version_;
  std::uint64_t build_number_ = 0;
  std::uint64_t archive_size_ = 0;
  Sha256Digest archive_sha256_{};
  std::vector<ManifestEntry> entries_;
  std::optional<SignedFile> chunk_index_;
  std::unordered_map<std::string, std::size_t> by_name_;
};

// "file", "folder", "link": the manifest's words for the kinds.
std::string_view kind_text(EntryKind kind);

// Lower-case hex, as the manifest writes digests.
std::string digest_text(const Sha256Digest& digest);
std::optional<Sha256Digest> digest_from_text(std::string_view text);

}  // namespace quillmoor::signing
