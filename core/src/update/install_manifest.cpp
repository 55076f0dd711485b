#include "update/install_manifest.h"

#include <chrono>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "platform/files.h"

namespace quillmoor {

namespace {

using nlohmann::json;

// The reader refuses any other value, so raising this makes existing records count as damaged.
constexpr int kFormat = 1;

std::filesystem::path manifest_path(const std::filesystem::path& build_tree) {
  return build_tree / std::string(kInstallManifestName);
}

}  // namespace

Expected<std::int64_t, std::error_code> modification_time_ns(const std::filesystem::path& file) {
  std::error_code error;
  const auto time = std::filesystem::last_write_time(file, error);
  if (error) return unexpected(error);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

namespace {

// Size, time and CRC-32 of each regular file of `tree` that has a CRC in `crcs`
// (by its "/" path); a file without one is left out.
std::error_code record_installed_files(const std::filesystem::path& tree, const EntryCrcs& crcs,
                                       std::vector<InstalledFile>& files) {
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator walk(tree, error), end; !error && walk != end;
       walk.increment(error)) {
    if (!walk->is_regular_file(error) || walk->is_symlink()) continue;
    const std::string path = platform::generic_path_to_utf8(walk->path().lexically_relative(tree));
    const auto crc = crcs.find(path);
    if (crc == crcs.end()) continue;
    const auto size = walk->file_size(error);
    if (error) return error;
    auto time = modification_time_ns(walk->path());
    if (!time) return time.error();
    files.push_back({path, size, *time, crc->second});
  }
  return error;
}

}  // namespace

std::error_code write_install_manifest(const std::filesystem::path& build_tree, const InstallManifest& manifest) {
  json entries = json::array();
  for (const auto& entry : manifest.entries)
    entries.push_back({{"name", entry.name}, {"size", entry.size}, {"sha256", signing::digest_text(entry.sha256)}});
  json files = json::array();
  for (const auto& file : manifest.files)
    files.push_back({{"path", file.path}, {"size", file.size}, {"mtime_ns", file.mtime_ns}, {"crc32", file.crc32}});
  // A name that is not valid UTF-8 (possible on POSIX) is recorded with U+FFFD
  // in its place: that file is then read again at the next update, not lost.
  json document{{"format", kFormat},
                {"version", manifest.version},
                {"entries", std::move(entries)},
                {"files", std::move(files)}};
  if (manifest.build_number) document["build_number"] = *manifest.build_number;
  const std::string text = document.dump(1, ' ', false, json::error_handler_t::replace);

  auto file = platform::create_output_file(manifest_path(build_tree), 0);
  if (!file) return file.error();
  if (auto error = file->write_all(text.data(), text.size())) return error;
  return file->close();
}

std::error_code record_install(const std::filesystem::path& tree, std::string_view version, const EntryCrcs& crcs,
                               InstallManifest manifest) {
  std::error_code error;
  if (std::filesystem::is_empty(tree, error) || error) return error;
  manifest.version = std::string(version);
  if (auto recorded = record_installed_files(tree, crcs, manifest.files)) return recorded;
  return write_install_manifest(tree, manifest);
}

Expected<InstallManifest, std::string> read_install_manifest(const std::filesystem::path& build_tree) {
  std::ifstream file(manifest_path(build_tree), std::ios::binary);
  if (!file) return unexpected(std::string("the build has no install manifest"));
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Same shape as a build manifest's entries; the archive's fields are not kept.
  const json document = json::parse(text, nullptr, false);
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
    for (const json& file : document["files"]) {
      if (!file.is_object() || !file.contains("path") || !file["path"].is_string() || !file.contains("size") ||
          !file["size"].is_number_unsigned() || !file.contains("mtime_ns") || !file["mtime_ns"].is_number_integer() ||
          !file.contains("crc32") || !file["crc32"].is_number_unsigned())
        return unexpected(std::string("the install manifest is damaged"));
      manifest.files.push_back({file["path"].get<std::string>(), file["size"].get<std::uint64_t>(),
                                file["mtime_ns"].get<std::int64_t>(), file["crc32"].get<std::uint32_t>()});
    }
  }
  return manifest;
}

}  // namespace quillmoor
