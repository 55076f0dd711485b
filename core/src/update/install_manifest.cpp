#include "update/install_manifest.h"

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "platform/files.h"

namespace quillmoor {

namespace {

using nlohmann::json;

constexpr int kFormat = 1;

std::filesystem::path manifest_path(const std::filesystem::path& build_tree) {
  return build_tree / std::string(kInstallManifestName);
}

}  // namespace

std::error_code write_install_manifest(const std::filesystem::path& build_tree, const InstallManifest& manifest) {
  json entries = json::array();
  for (const auto& entry : manifest.entries)
    entries.push_back({{"name", entry.name}, {"size", entry.size}, {"sha256", signing::digest_text(entry.sha256)}});
  const std::string text =
      json{{"format", kFormat}, {"version", manifest.version}, {"entries", std::move(entries)}}.dump(1);

  auto file = platform::create_output_file(manifest_path(build_tree), 0);
  if (!file) return file.error();
  if (auto error = file->write_all(text.data(), text.size())) return error;
  return file->close();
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
  for (const json& entry : document["entries"]) {
    if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string() || !entry.contains("size") ||
        !entry["size"].is_number_unsigned() || !entry.contains("sha256") || !entry["sha256"].is_string())
      return unexpected(std::string("the install manifest is damaged"));
    auto digest = signing::digest_from_text(entry["sha256"].get<std::string>());
    if (!digest) return unexpected(std::string("the install manifest is damaged"));
    manifest.entries.push_back({entry["name"].get<std::string>(), entry["size"].get<std::uint64_t>(), *digest});
  }
  return manifest;
}

}  // namespace quillmoor
