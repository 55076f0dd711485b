#include "update/install/install_manifest.h"

#include <chrono>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "update/install/owned_paths.h"

namespace quillmoor::install {

namespace {

using nlohmann::json;

constexpr int kFormat = 1;

std::filesystem::path manifest_path(const std::filesystem::path& build_tree) {
  return build_tree / std::string(kInstallManifestName);
}

}  // namespace

Expected<std::int64_t, std::error_code> modification_time_ns(const std::filesystem::path& file) {
  auto identity = platform::file_identity(file);
  if (!identity) return unexpected(identity.error());
  return identity->mtime_ns;
}

bool is_as_recorded(const InstalledFile& recorded, const platform::FileIdentity& identity) {
  return identity.regular && identity.size == recorded.size && identity.mtime_ns == recorded.mtime_ns &&
         identity.file_id == recorded.file_id && identity.change_ns == recorded.change_ns;
}

namespace {

// Size, time, identity and CRC-32 of each regular file of `tree` that has a
// CRC in `crcs` (by its "/" path); a file without one is left out.
std::error_code record_installed_files(const std::filesystem::path& tree, const EntryCrcs& crcs,
                                       const PlacedFiles& placed, std::vector<InstalledFile>& files) {
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator walk(tree, error), end; !error && walk != end;
       walk.increment(error)) {
    if (!walk->is_regular_file(error) || walk->is_symlink()) continue;
    const std::string path = platform::generic_path_to_utf8(walk->path().lexically_relative(tree));
    const auto crc = crcs.find(path);
    if (crc == crcs.end()) continue;
    auto identity = platform::file_identity(walk->path());
    if (!identity) return identity.error();
    if (const auto found = placed.find(path); found != placed.end()) identity = found->second;
    files.push_back({path, identity->size, identity->mtime_ns, crc->second, identity->file_id, identity->change_ns});
  }
  return error;
}

}  // namespace

namespace {

std::string manifest_text(const InstallManifest& manifest);

}  // namespace

std::error_code write_install_manifest(const std::filesystem::path& build_tree, const InstallManifest& manifest) {
  const std::string text = manifest_text(manifest);
  auto file = platform::create_output_file(manifest_path(build_tree), 0);
  if (!file) return file.error();
  if (auto error = file->write_all(text.data(), text.size())) return error;
  return file->close();
}

std::error_code refresh_install_record(const std::filesystem::path& build_folder) {
  auto manifest = read_install_manifest(build_folder);
  if (!manifest) return {};
  for (InstalledFile& file : manifest->files) {
    auto path = platform::path_from_utf8(file.path);
    if (!path) continue;
    auto identity = platform::file_identity(build_folder / *path);
    if (identity && identity->regular && identity->size == file.size && identity->mtime_ns == file.mtime_ns &&
        identity->file_id == file.file_id)
      file.change_ns = identity->change_ns;
  }
  const std::string text = manifest_text(*manifest);
  const std::filesystem::path fresh = install::install_record_draft_for(build_folder);
  auto output = platform::create_output_file(fresh, 0);
  if (!output) return output.error();
  if (auto error = output->write_all(text.data(), text.size())) return error;
  if (auto error = output->flush_to_disk()) return error;
  if (auto error = output->close()) return error;
  std::error_code error;
  std::filesystem::rename(fresh, manifest_path(build_folder), error);
  return error;
}

namespace {

std::string manifest_text(const InstallManifest& manifest) {
  json entries = json::array();
  for (const auto& entry : manifest.entries)
    entries.push_back({{"name", entry.name}, {"size", entry.size}, {"sha256", signing::digest_text(entry.sha256)}});
  json files = json::array();
  for (const auto& file : manifest.files)
    files.push_back({{"path", file.path},
                     {"size", file.size},
                     {"mtime_ns", file.mtime_ns},
                     {"file_id", file.file_id},
                     {"change_ns", file.change_ns},
                     {"crc32", file.crc32}});
  // A name that is not valid UTF-8 (possible on POSIX) is recorded with U+FFFD
  // in its place: that file is then read again at the next update, not lost.
  json document{
      {"format", kFormat}, {"version", manifest.version}, {"entries", std::move(entries)}, {"files", std::move(files)}};
  if (manifest.build_number) document["build_number"] = *manifest.build_number;
  return document.dump(1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::error_code record_install(const std::filesystem::path& tree, std::string_view version, const EntryCrcs& crcs,
                               InstallManifest manifest, const PlacedFiles& placed) {
  std::error_code error;
  if (std::filesystem::is_empty(tree, error) || error) return error;
  manifest.version = std::string(version);
  if (auto recorded = record_installed_files(tree, crcs, placed, manifest.files)) return recorded;
  return write_install_manifest(tree, manifest);
}

namespace {

// A field of a file's record: one look-up, as every start reads the whole list.
const json* field(const json& object, const char* name) {
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

std::optional<InstalledFile> installed_file(const json& file) {
  if (!file.is_object()) return std::nullopt;
  const json* path = field(file, "path");
  const json* size = field(file, "size");
  const json* mtime = field(file, "mtime_ns");
  const json* crc = field(file, "crc32");
  // Records written before identities were kept have none: such a file is read again.
  const json* file_id = field(file, "file_id");
  const json* change = field(file, "change_ns");
  if (path == nullptr || !path->is_string() || size == nullptr || !size->is_number_unsigned() || mtime == nullptr ||
      !mtime->is_number_integer() || crc == nullptr || !crc->is_number_unsigned() ||
      (file_id != nullptr && !file_id->is_number_unsigned()) || (change != nullptr && !change->is_number_integer()))
    return std::nullopt;
  return InstalledFile{path->get<std::string>(),
                       size->get<std::uint64_t>(),
                       mtime->get<std::int64_t>(),
                       crc->get<std::uint32_t>(),
                       file_id != nullptr ? file_id->get<std::uint64_t>() : 0,
                       change != nullptr ? change->get<std::int64_t>() : 0};
}

// The whole file at once: a build of many files has a record of megabytes.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) return std::nullopt;
  const auto size = file.tellg();
  if (size < 0) return std::nullopt;
  std::string text(static_cast<std::size_t>(size), '\0');
  file.seekg(0);
  if (!file.read(text.data(), size)) return std::nullopt;
  return text;
}

}  // namespace

Expected<InstallManifest, std::string> read_install_manifest(const std::filesystem::path& build_tree) {
  const auto text = read_whole(manifest_path(build_tree));
  if (!text) return unexpected(std::string("the build has no install manifest"));
  // Same shape as a build manifest's entries; the archive's fields are not kept.
  const json document = json::parse(*text, nullptr, false);
  if (document.is_discarded() || !document.is_object() || document.value("format", 0) != kFormat ||
      !document.contains("version") || !document["version"].is_string() || !document.contains("entries") ||
      !document["entries"].is_array())
    return unexpected(std::string("the install manifest is damaged"));
  InstallManifest manifest;
  manifest.version = document["version"].get<std::string>();
  // Unsigned builds, and records written before builds had numbers, have none.
  if (document.contains("build_number")) {
    if (!document["build_number"].is_number_unsigned())
      return unexpected(std::string("the install manifest is damaged"));
    manifest.build_number = document["build_number"].get<std::uint64_t>();
  }
  for (const json& entry : document["entries"]) {
    if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string() || !entry.contains("size") ||
        !entry["size"].is_number_unsigned() || !entry.contains("sha256") || !entry["sha256"].is_string())
      return unexpected(std::string("the install manifest is damaged"));
    auto digest = signing::digest_from_text(entry["sha256"].get<std::string>());
    if (!digest) return unexpected(std::string("the install manifest is damaged"));
    manifest.entries.push_back({entry["name"].get<std::string>(), entry["size"].get<std::uint64_t>(), *digest});
  }
  // Records written before files were kept have none: every CRC is then computed.
  if (document.contains("files")) {
    if (!document["files"].is_array()) return unexpected(std::string("the install manifest is damaged"));
    manifest.files.reserve(document["files"].size());
    for (const json& file : document["files"]) {
      auto recorded = installed_file(file);
      if (!recorded) return unexpected(std::string("the install manifest is damaged"));
      manifest.files.push_back(std::move(*recorded));
    }
  }
  return manifest;
}

}  // namespace quillmoor::install
