#pragma once
// A build signed by the studio. Before anything is downloaded, the manifest
// beside the archive and its minisign signature are fetched, the signature is
// checked against the studio's keys, and the manifest's version against the
// version document's text. The archive is then hashed as it arrives and must
// match the manifest before it is unpacked; every entry is hashed as it is
// written and must match its manifest entry; and the unpacked tree must hold
// exactly what the manifest lists. What was verified is recorded in the
// install manifest that goes in with the build.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/sha256.h"
#include "quillmoor/events.h"
#include "quillmoor/expected.h"
#include "quillmoor/signal.h"
#include "quillmoor/update_options.h"
#include "quillmoor/url.h"
#include "signing/build_manifest.h"
#include "signing/hashing_thread.h"
#include "update/install/install_manifest.h"
#include "update/zip/unpack_check.h"

namespace quillmoor {

inline constexpr std::uint64_t kManifestSizeLimit = 16ull << 20;
inline constexpr std::uint64_t kSignatureSizeLimit = 4ull << 10;

// "<archive>.manifest" and "<archive>.manifest.minisig", beside the archive.
std::string manifest_address(const url::Url& archive_address);
std::string signature_address(const url::Url& archive_address);

// Checks the signature of `manifest_text` with each of `keys` in turn (minisign
// public key lines) and reads the manifest it signs. Writes which key verified it to the log.
Expected<signing::BuildManifest, UpdateError> verify_signed_manifest(std::string_view manifest_text,
                                                                     std::string_view signature_text,
                                                                     const std::vector<std::string>& keys);

// A signed build's rollback rule: the build `offered` may replace the
// `installed` one (none when the installed build has no number) only when its
// number is not lower. An equal number is the same build again.
Expected<void, UpdateError> check_build_number(std::uint64_t offered, std::optional<std::uint64_t> installed);

// Checks each entry against the manifest as it is written, and the unpacked
// tree as a whole. Names and sizes are checked at once; digests are made on
// the hashing thread, and a digest that differs is reported by check_tree.
class ManifestEntryCheck final : public zip::UnpackCheck {
 public:
  explicit ManifestEntryCheck(const signing::BuildManifest& manifest) : manifest_(manifest) {}

  // A listed entry takes the kind and executable bit the manifest signs; the
  // central directory, which no signature covers, must say the same kind.
  // Unlisted names keep the directory's shape and are refused by begin_entry.
  Expected<zip::EntryShape, UpdateError> entry_shape(std::string_view name,
                                                     const zip::EntryShape& from_directory) const override;
  Expected<void, UpdateError> begin_entry(std::string_view name) override;
  void content(std::span<const std::byte> bytes) override;
  Expected<void, UpdateError> end_entry() override;
  // An entry kept from the installed build, whose recorded digest is the one
  // the manifest signs: counted as written without reading it again.
  Expected<void, UpdateError> accept_unchanged(std::string_view name);

  // After the unpack: every entry's digest matched; every listed entry the
  // unpack takes was written, each file is in the tree as a regular file of its
  // listed size (its content the one whose digest matched), each folder that is
  // there is a folder; and the tree holds nothing else.
  Expected<void, UpdateError> check_tree(const std::filesystem::path& tree);
  // The entries whose digests matched; complete once check_tree succeeded.
  const std::vector<signing::ManifestEntry>& verified() const { return verified_; }

 private:
  void digest_made(const signing::ManifestEntry& entry,
                   const Expected<platform::Sha256Digest, std::error_code>& digest);

  const signing::BuildManifest& manifest_;
  const signing::ManifestEntry* current_ = nullptr;
  std::uint64_t size_ = 0;
  std::unordered_set<std::string> seen_;
  // Written on the hashing thread, read after wait_until_done().
  std::vector<signing::ManifestEntry> verified_;
  std::optional<UpdateError> digest_failure_;
  std::mutex results_mutex_;
  // Last: it stops before the members its callbacks write go away.
  signing::HashingThread hashing_;
};

// One update of a signed build, from its manifest to its install manifest.
class SignedBuild {
 public:
  // Fetches and verifies the manifest of the archive at `archive_address` for
  // `version`, and refuses a build numbered lower than the one installed in
  // `build_folder` (as its install manifest records it).
  static Expected<std::unique_ptr<SignedBuild>, UpdateError> fetch(
      const url::Url& archive_address, std::string_view version, const std::filesystem::path& build_folder,
      const std::vector<std::string>& keys, const SignalSender& stop, const NetworkOptions& network);

  // Sees every piece of the archive as the download writes it.
  void archive_piece(std::span<const std::byte> piece);
  // The download starts over from the archive's first byte.
  void restart_archive();
  // The downloaded archive is the one the manifest names.
  Expected<void, UpdateError> check_archive();
  std::uint64_t signed_archive_size() const { return manifest_.archive_size(); }
  // The chunk index the manifest vouches for, if any.
  const std::optional<signing::SignedFile>& signed_chunk_index() const { return manifest_.chunk_index(); }
  zip::UnpackCheck& entry_check() { return entries_; }
  ManifestEntryCheck& manifest_check() { return entries_; }
  // The installed file of entry `name` may be kept: the install manifest
  // recorded, from content that was verified, the digest the manifest signs.
  bool installed_as_signed(const install::InstallManifest& installed, std::string_view name) const;
  // The unpacked tree is the manifest's; the install manifest of what was verified.
  Expected<install::InstallManifest, UpdateError> finish_unpacked(const std::filesystem::path& tree);

 private:
  explicit SignedBuild(signing::BuildManifest manifest) : manifest_(std::move(manifest)), entries_(manifest_) {}

  signing::BuildManifest manifest_;
  std::uint64_t archive_size_ = 0;
  std::optional<Expected<platform::Sha256Digest, std::error_code>> archive_digest_;
  ManifestEntryCheck entries_;
  // Last: it stops before the members its callbacks write go away.
  signing::HashingThread archive_hashing_;
};

}  // namespace quillmoor
