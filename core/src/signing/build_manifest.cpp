#include "signing/build_manifest.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

namespace quillmoor::signing {

namespace {

using nlohmann::json;

constexpr std::uint64_t kFormat = 2;
// Without kinds or a build number: its entries' shapes would rest on the unsigned central directory.
constexpr std::uint64_t kFormatWithoutKinds = 1;

// Read in both directions, by kind_member() for parsing and by kind_text() for messages, so a new
// kind needs its word here.
constexpr std::pair<EntryKind, std::string_view> kKindTexts[] = {
    {EntryKind::File, "file"}, {EntryKind::Folder, "folder"}, {EntryKind::Link, "link"}};

// Upper-case digits give -1 too, so a digest has exactly one accepted spelling.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

Expected<const json*, std::string> member(const json& object, const char* name, json::value_t type,
                                          std::string_view where) {
  const auto found = object.find(name);
  const bool matches =
      found != object.end() &&
      (found->type() == type || (type == json::value_t::number_unsigned && found->is_number_unsigned()));
  if (!matches) return unexpected(fmt::format("{} has no {} of the right type", where, name));
  return &*found;
}

Expected<Sha256Digest, std::string> digest_member(const json& object, std::string_view where) {
  auto text = member(object, "sha256", json::value_t::string, where);
  if (!text) return unexpected(std::move(text).error());
  auto digest = digest_from_text((*text)->get_ref<const std::string&>());
  if (!digest) return unexpected(fmt::format("{} has a sha256 that is not 64 lower-case hex digits", where));
  return *digest;
}

// The word must match exactly, so "File" is refused just like an unknown kind.
Expected<EntryKind, std::string> kind_member(const json& object, std::string_view where) {
  auto text = member(object, "kind", json::value_t::string, where);
  if (!text) return unexpected(std::move(text).error());
  for (const auto& [kind, word] : kKindTexts)
    if ((*text)->get_ref<const std::string&>() == word) return kind;
  return unexpected(fmt::format("{} has a kind that is not file, folder or link", where));
}

// `index` counts from zero and serves only to name the entry in errors, so the first one is
// reported as "entry 0". The name is taken as it stands, without a check of its form.
Expected<ManifestEntry, std::string> parse_entry(const json& entry, std::size_t index) {
  const std::string where = fmt::format("entry {}", index);
  if (!entry.is_object()) return unexpected(where + " is not an object");
  auto name = member(entry, "name", json::value_t::string, where);
  if (!name) return unexpected(std::move(name).error());
  auto kind = kind_member(entry, where);
  if (!kind) return unexpected(std::move(kind).error());
  auto executable = member(entry, "executable", json::value_t::boolean, where);
  if (!executable) return unexpected(std::move(executable).error());
  // Keeps the rule that only files are executable; a folder or link with the bit set fails the
  // whole manifest instead of having the bit cleared.
  if ((*executable)->get<bool>() && *kind != EntryKind::File)
    return unexpected(fmt::format("{} is a {} marked executable", where, kind_text(*kind)));
  auto size = member(entry, "size", json::value_t::number_unsigned, where);
  if (!size) return unexpected(std::move(size).error());
  auto digest = digest_member(entry, where);
  if (!digest) return unexpected(std::move(digest).error());
  return ManifestEntry{(*name)->get<std::string>(), (*size)->get<std::uint64_t>(), *digest, *kind,
                       (*executable)->get<bool>()};
}

}  // namespace

Expected<BuildManifest, std::string> BuildManifest::parse(std::string_view text) {
  const json document = json::parse(text.begin(), text.end(), nullptr, false);
  if (document.is_discarded()) return unexpected(std::string("it is not JSON"));
  if (!document.is_object()) return unexpected(std::string("it is not a JSON object"));
  auto format = member(document, "format", json::value_t::number_unsigned, "the manifest");
  if (!format) return unexpected(std::move(format).error());
  const std::uint64_t format_number = (*format)->get<std::uint64_t>();
  if (format_number == kFormatWithoutKinds)
    return unexpected(
        fmt::format("its format {} is older than the format {} this launcher reads; publish the build "
                    "again with this launcher's scripts",
                    format_number, kFormat));
  if (format_number != kFormat) return unexpected(fmt::format("its format {} is not {}", format_number, kFormat));

  BuildManifest manifest;
  auto version = member(document, "version", json::value_t::string, "the manifest");
  if (!version) return unexpected(std::move(version).error());
  manifest.version_ = (*version)->get<std::string>();
  auto build_number = member(document, "build_number", json::value_t::number_unsigned, "the manifest");
  if (!build_number) return unexpected(std::move(build_number).error());
  manifest.build_number_ = (*build_number)->get<std::uint64_t>();

  auto archive = member(document, "archive", json::value_t::object, "the manifest");
  if (!archive) return unexpected(std::move(archive).error());
  auto archive_size = member(**archive, "size", json::value_t::number_unsigned, "the archive");
  if (!archive_size) return unexpected(std::move(archive_size).error());
  manifest.archive_size_ = (*archive_size)->get<std::uint64_t>();
  auto archive_digest = digest_member(**archive, "the archive");
  if (!archive_digest) return unexpected(std::move(archive_digest).error());
  manifest.archive_sha256_ = *archive_digest;

  // Optional: a build published without a chunk index has none.
  if (document.contains("chunk_index")) {
    auto index = member(document, "chunk_index", json::value_t::object, "the manifest");
    if (!index) return unexpected(std::move(index).error());
    auto index_size = member(**index, "size", json::value_t::number_unsigned, "the chunk index");
    if (!index_size) return unexpected(std::move(index_size).error());
    auto index_digest = digest_member(**index, "the chunk index");
    if (!index_digest) return unexpected(std::move(index_digest).error());
    manifest.chunk_index_ = SignedFile{(*index_size)->get<std::uint64_t>(), *index_digest};
  }

  auto entries = member(document, "entries", json::value_t::array, "the manifest");
  if (!entries) return unexpected(std::move(entries).error());
  manifest.entries_.reserve((*entries)->size());
  for (const json& item : **entries) {
    auto entry = parse_entry(item, manifest.entries_.size());
    if (!entry) return unexpected(std::move(entry).error());
    // One name, one content: an archive may not hold a name twice either.
    if (!manifest.by_name_.emplace(entry->name, manifest.entries_.size()).second)
      return unexpected(fmt::format("it lists {} twice", entry->name));
    manifest.entries_.push_back(std::move(*entry));
  }
  return manifest;
}

// The pointer refers into the manifest's own entries, so it must not be used after the manifest is
// destroyed or assigned to.
const ManifestEntry* BuildManifest::find(std::string_view name) const {
  const auto found = by_name_.find(std::string(name));
  return found == by_name_.end() ? nullptr : &entries_[found->second];
}

std::string_view kind_text(EntryKind kind) {
  for (const auto& [known, word] : kKindTexts)
    if (known == kind) return word;
  // Reached only by an enum value missing from the table, so messages still have a noun to print.
  return "entry";
}

std::string digest_text(const Sha256Digest& digest) {
  std::string text;
  text.reserve(digest.size() * 2);
  // The zero padding keeps two digits per byte: 10 becomes "0a". Without it the text could fall
  // short of the length that digest_from_text() requires.
  for (std::byte byte : digest) text += fmt::format("{:02x}", std::to_integer<unsigned>(byte));
  return text;
}

// The length is checked first, so the indexing below stays inside the text. Each pair of digits
// makes one byte: "a7" gives 10 * 16 + 7 = 167. One bad digit refuses the whole text.
std::optional<Sha256Digest> digest_from_text(std::string_view text) {
  Sha256Digest digest{};
  if (text.size() != digest.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    digest[i] = static_cast<std::byte>(high * 16 + low);
  }
  return digest;
}

}  // namespace quillmoor::signing
