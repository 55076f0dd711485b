#include "update/signed_build.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "net/small_body.h"
#include "platform/files.h"
#include "quillmoor/logging.h"
#include "signing/minisign.h"
#include "text/size_text.h"
#include "update/zip/entry_rules.h"

namespace quillmoor {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kManifestSuffix = ".manifest";
constexpr std::string_view kSignatureSuffix = ".manifest.minisig";

// The suffix goes on the path, before any query or fragment the studio's address pattern has.
std::string address_beside(const url::Url& archive_address, std::string_view suffix) {
  std::string address = archive_address.href();
  // With the suffix ".manifest", "game.zip?key=1" becomes "game.zip.manifest?key=1". Put at the
  // very end, the suffix would become part of the query's value and the request would still ask
  // for the archive.
  const auto end_of_path = address.find_first_of("?#");
  address.insert(end_of_path == std::string::npos ? address.size() : end_of_path, suffix);
  return address;
}

// An error that carries no HTTP answer is not absence, so a network fault is reported as itself
// and not as an unsigned build.
bool means_absent(const UpdateError& error) {
  const HttpError* http = error.http_error();
  return http != nullptr && (http->status == 404 || http->status == 410);
}

// A file of at most `limit` bytes, read whole. A server that has no such file
// (404, 410) serves a build that is not signed.
Expected<std::string, UpdateError> fetch_small_file(const std::string& address, std::uint64_t limit,
                                                    std::string_view what, const SignalSender& stop,
                                                    const NetworkOptions& network) {
  const auto too_large =
      UpdateError::custom(fmt::format("{} is larger than the limit of {}", what, text::size_text(limit)));
  const std::string request = fmt::format("the request for {}", what);
  auto answer = http::get_small_body(address, {limit, too_large, request, {}, {}}, stop, network);
  if (!answer && means_absent(answer.error()))
    return unexpected(
        UpdateError::custom(fmt::format("the build is not signed: {} answered {}", address, answer.error().message())));
  if (!answer) return unexpected(std::move(answer).error());
  return std::move(answer->body);
}

std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text)); }

const char* key_position(std::size_t index) { return index == 0 ? "first" : "second"; }

// Shared by the size test in end_entry and the digest test in digest_made, so the message does not
// tell which of the two failed.
UpdateError entry_mismatch(const signing::ManifestEntry& entry) {
  return UpdateError::custom(fmt::format("the archive's entry {} does not match its signed manifest", entry.name));
}

// Octal: the execute bit for owner, group and others.
constexpr std::uint32_t kExecutableBits = 0111;

zip::EntryKind unpacked_kind(signing::EntryKind kind) {
  switch (kind) {
    case signing::EntryKind::File: return zip::EntryKind::RegularFile;
    case signing::EntryKind::Folder: return zip::EntryKind::Folder;
    case signing::EntryKind::Link: return zip::EntryKind::SymbolicLink;
  }
  return zip::EntryKind::RegularFile;
}

std::string_view kind_word(zip::EntryKind kind) {
  switch (kind) {
    case zip::EntryKind::RegularFile: return signing::kind_text(signing::EntryKind::File);
    case zip::EntryKind::Folder: return signing::kind_text(signing::EntryKind::Folder);
    case zip::EntryKind::SymbolicLink: return signing::kind_text(signing::EntryKind::Link);
  }
  return "entry";
}

zip::EntryShape signed_shape(const signing::ManifestEntry& entry) {
  return {unpacked_kind(entry.kind), entry.executable ? kExecutableBits : 0};
}

// Works on the text of the paths and not on the disk, so it also serves for a path where nothing
// lies.
std::string tree_relative(const fs::path& path, const fs::path& tree) {
  return platform::generic_path_to_utf8(path.lexically_relative(tree));
}

// A listed entry as it lies in the tree: a file (a link is unpacked as one) of
// its listed size; a folder, where there is anything at its place (a folder
// comes into being only with an entry inside it).
Expected<void, UpdateError> check_placed(const signing::ManifestEntry& entry, const fs::path& path) {
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  const bool absent = error == std::errc::no_such_file_or_directory || status.type() == fs::file_type::not_found;
  if (error && !absent) return unexpected(UpdateError::io(error));
  if (entry.kind == signing::EntryKind::Folder) {
    if (absent || fs::is_directory(status)) return {};
    return unexpected(UpdateError::custom(
        fmt::format("the unpacked build's {} is not a folder, as its signed manifest lists it", entry.name)));
  }
  if (absent)
    return unexpected(
        UpdateError::custom(fmt::format("the unpacked build lacks {}, which its signed manifest lists", entry.name)));
  if (!fs::is_regular_file(status))
    return unexpected(UpdateError::custom(
        fmt::format("the unpacked build's {} is not a file, as its signed manifest lists it", entry.name)));
  const std::uint64_t size = fs::file_size(path, error);
  if (error) return unexpected(UpdateError::io(error));
  if (size != entry.size)
    return unexpected(UpdateError::custom(fmt::format(
        "the unpacked build's {} holds {} bytes, not the {} its signed manifest lists", entry.name, size, entry.size)));
  return {};
}

}  // namespace

std::string manifest_address(const url::Url& archive_address) {
  return address_beside(archive_address, kManifestSuffix);
}
std::string signature_address(const url::Url& archive_address) {
  return address_beside(archive_address, kSignatureSuffix);
}

Expected<signing::BuildManifest, UpdateError> verify_signed_manifest(std::string_view manifest_text,
                                                                     std::string_view signature_text,
                                                                     const std::vector<std::string>& keys) {
  auto signature = signing::parse_signature(signature_text);
  if (!signature) return unexpected(UpdateError::custom("the build's signature cannot be read: " + signature.error()));

  for (std::size_t index = 0; index < keys.size(); ++index) {
    auto key = signing::parse_public_key(keys[index]);
    if (!key) return unexpected(UpdateError::custom("the studio's public key cannot be read: " + key.error()));
    switch (signing::verify(*key, *signature, bytes_of(manifest_text))) {
      case signing::Verdict::OtherKey: continue;
      case signing::Verdict::ContentAltered:
        return unexpected(UpdateError::custom("the build's manifest does not match its signature"));
      case signing::Verdict::CommentAltered:
        return unexpected(UpdateError::custom("the trusted comment of the build's signature has been altered"));
      case signing::Verdict::Verified: break;
    }
    logging::get("core")->info("build manifest verified with the studio's {} key {} ({})", key_position(index),
                               signing::key_id_text(key->key_id), signature->trusted_comment);
    auto manifest = signing::BuildManifest::parse(manifest_text);
    if (!manifest)
      return unexpected(UpdateError::custom("the build's signed manifest cannot be read: " + manifest.error()));
    return std::move(*manifest);
  }
  return unexpected(UpdateError::custom("the build's signature does not match the studio's key"));
}

// With build 41 installed, 40 is refused while 41 and 42 pass.
Expected<void, UpdateError> check_build_number(std::uint64_t offered, std::optional<std::uint64_t> installed) {
  if (installed && offered < *installed)
    return unexpected(UpdateError::custom(
        fmt::format("the server offers build {}, older than the installed build {}", offered, *installed)));
  return {};
}

Expected<zip::EntryShape, UpdateError> ManifestEntryCheck::entry_shape(std::string_view name,
                                                                       const zip::EntryShape& from_directory) const {
  const signing::ManifestEntry* entry = manifest_.find(name);
  if (entry == nullptr) return from_directory;
  const zip::EntryShape shape = signed_shape(*entry);
  if (shape.kind != from_directory.kind)
    return unexpected(
        UpdateError::custom(fmt::format("the archive's entry {} is a {}, but its signed manifest lists a {}", name,
                                        kind_word(from_directory.kind), kind_word(shape.kind))));
  return shape;
}

Expected<void, UpdateError> ManifestEntryCheck::begin_entry(std::string_view name) {
  if (name == install::kInstallManifestName)
    return unexpected(
        UpdateError::custom(fmt::format("the archive holds {}, a name the launcher keeps for itself", name)));
  current_ = manifest_.find(name);
  if (current_ == nullptr)
    return unexpected(
        UpdateError::custom(fmt::format("the archive holds {}, which its signed manifest does not list", name)));
  if (!seen_.emplace(name).second)
    return unexpected(UpdateError::custom(fmt::format("the archive holds {} twice", name)));
  size_ = 0;
  return {};
}

Expected<void, UpdateError> ManifestEntryCheck::accept_unchanged(std::string_view name) {
  // Runs the same name tests as a written entry, but compares no content. The caller must have
  // made sure of the digest beforehand, for which installed_as_signed is there.
  if (auto begun = begin_entry(name); !begun) return begun;
  // The hashing thread may still be adding results of earlier entries, so the list is locked
  // although this call hashes nothing.
  std::lock_guard lock(results_mutex_);
  verified_.push_back(*current_);
  return {};
}

void ManifestEntryCheck::content(std::span<const std::byte> bytes) {
  hashing_.add(bytes);
  // Counted on the calling thread, which lets end_entry compare the size without waiting for the
  // digest.
  size_ += bytes.size();
}

Expected<void, UpdateError> ManifestEntryCheck::end_entry() {
  const signing::ManifestEntry& entry = *current_;
  if (size_ != entry.size) return unexpected(entry_mismatch(entry));
  hashing_.finish(
      [this, &entry](const Expected<platform::Sha256Digest, std::error_code>& digest) { digest_made(entry, digest); });
  return {};
}

void ManifestEntryCheck::digest_made(const signing::ManifestEntry& entry,
                                     const Expected<platform::Sha256Digest, std::error_code>& digest) {
  std::lock_guard lock(results_mutex_);
  if (digest_failure_) return;
  try {
    if (!digest)
      digest_failure_ = UpdateError::io(digest.error());
    else if (*digest != entry.sha256)
      digest_failure_ = entry_mismatch(entry);
    else
      verified_.push_back(entry);
  } catch (const std::bad_alloc&) {
    digest_failure_ = UpdateError::io(std::make_error_code(std::errc::not_enough_memory));
  }
}

Expected<void, UpdateError> ManifestEntryCheck::check_tree(const fs::path& tree) {
  hashing_.wait_until_done();
  {
    std::lock_guard lock(results_mutex_);
    if (digest_failure_) return unexpected(*digest_failure_);
  }
  std::set<std::string_view> written;
  for (const auto& entry : verified_) written.insert(entry.name);
  // Each listed entry's place, so that two names at one place ("a\\b" and "a/b") cannot share a file.
  std::map<fs::path, std::string_view> placed;
  std::set<fs::path> expected;
  for (const auto& entry : manifest_.entries()) {
    if (!zip::passes_name_check(entry.name)) continue;
    if (!written.contains(entry.name))
      return unexpected(
          UpdateError::custom(fmt::format("the archive lacks {}, which its signed manifest lists", entry.name)));
    auto path = zip::entry_path(tree, entry.name);
    if (!path) return unexpected(UpdateError::io(path.error()));
    if (const auto [at, added] = placed.emplace(*path, entry.name); !added)
      return unexpected(UpdateError::custom(fmt::format("the build's signed manifest lists {} and {} at one place, {}",
                                                        at->second, entry.name, tree_relative(*path, tree))));
    if (auto in_place = check_placed(entry, *path); !in_place) return in_place;
    for (fs::path at = *path; at != tree && at.has_relative_path(); at = at.parent_path()) expected.insert(at);
  }

  std::error_code error;
  for (fs::recursive_directory_iterator walk(tree, error), end; !error && walk != end; walk.increment(error)) {
    if (!expected.contains(walk->path()))
      return unexpected(UpdateError::custom(fmt::format(
          "the unpacked build holds {}, which its signed manifest does not list", tree_relative(walk->path(), tree))));
  }
  if (error) return unexpected(UpdateError::io(error));
  return {};
}

Expected<std::unique_ptr<SignedBuild>, UpdateError> SignedBuild::fetch(
    const url::Url& archive_address, std::string_view version, const fs::path& build_folder,
    const std::vector<std::string>& keys, const SignalSender& stop, const NetworkOptions& network) {
  auto manifest_text = fetch_small_file(manifest_address(archive_address), kManifestSizeLimit,
                                        "the build's signed manifest", stop, network);
  if (!manifest_text) return unexpected(std::move(manifest_text).error());
  auto signature_text =
      fetch_small_file(signature_address(archive_address), kSignatureSizeLimit, "the build's signature", stop, network);
  if (!signature_text) return unexpected(std::move(signature_text).error());

  auto manifest = verify_signed_manifest(*manifest_text, *signature_text, keys);
  if (!manifest) return unexpected(std::move(manifest).error());
  // Signed builds of other versions cannot be served under this version document, nor this build under another.
  if (manifest->version() != version)
    return unexpected(UpdateError::custom(
        fmt::format("the build's signed manifest is for version \"{}\", but the version document says \"{}\"",
                    manifest->version(), version)));
  // Nor an older signed build under a version text of its own. Without a record
  // (a first install, an unsigned build before) there is nothing to compare.
  const auto installed = install::read_install_manifest(build_folder);
  if (auto newer = check_build_number(manifest->build_number(), installed ? installed->build_number : std::nullopt);
      !newer)
    return unexpected(std::move(newer).error());

  return std::unique_ptr<SignedBuild>(new SignedBuild(std::move(*manifest)));
}

void SignedBuild::archive_piece(std::span<const std::byte> piece) {
  // Pieces must come in archive order, without gaps or repeats, or the digest will not match.
  archive_hashing_.add(piece);
  archive_size_ += piece.size();
}

bool SignedBuild::installed_as_signed(const install::InstallManifest& installed, std::string_view name) const {
  const signing::ManifestEntry* signed_entry = manifest_.find(name);
  if (signed_entry == nullptr) return false;
  return std::any_of(installed.entries.begin(), installed.entries.end(), [&](const signing::ManifestEntry& entry) {
    return entry.name == name && entry.size == signed_entry->size && entry.sha256 == signed_entry->sha256;
  });
}

void SignedBuild::restart_archive() {
  // The digest so far is closed and dropped; the next piece starts a new one.
  archive_hashing_.finish([](Expected<platform::Sha256Digest, std::error_code>) {});
  // Size and digest start over together. After a first try that broke off at 300 bytes, a full
  // archive of 1000 would otherwise count as 1300 and be refused.
  archive_size_ = 0;
}

Expected<void, UpdateError> SignedBuild::check_archive() {
  archive_hashing_.finish(
      [this](Expected<platform::Sha256Digest, std::error_code> digest) { archive_digest_.emplace(std::move(digest)); });
  archive_hashing_.wait_until_done();
  if (!archive_digest_) return unexpected(UpdateError::io(std::make_error_code(std::errc::operation_canceled)));
  if (!*archive_digest_) return unexpected(UpdateError::io(archive_digest_->error()));
  if (archive_size_ != manifest_.archive_size() || **archive_digest_ != manifest_.archive_sha256())
    return unexpected(UpdateError::custom("the archive does not match its signed manifest"));
  return {};
}

Expected<install::InstallManifest, UpdateError> SignedBuild::finish_unpacked(const fs::path& tree) {
  if (auto checked = entries_.check_tree(tree); !checked) return unexpected(std::move(checked).error());
  return install::InstallManifest{manifest_.version(), entries_.verified(), {}, manifest_.build_number()};
}

}  // namespace quillmoor
