#include "update/sources/range/chunk_index_source.h"

#include <fmt/format.h>

#include "net/small_body.h"
#include "platform/sha256.h"
#include "quillmoor/logging.h"
#include "update/zip/content_chunks.h"

namespace quillmoor::sources::range {

namespace {

constexpr std::string_view kIndexSuffix = ".chunks";

std::string address_beside(const std::string& archive_address) {
  std::string address = archive_address;
  const auto end_of_path = address.find_first_of("?#");
  address.insert(end_of_path == std::string::npos ? address.size() : end_of_path, kIndexSuffix);
  return address;
}

bool means_absent(const UpdateError& error) {
  const HttpError* http = error.http_error();
  return http != nullptr && (http->status == 404 || http->status == 410);
}

// A signed build's index must be the one its manifest names, byte for byte.
Expected<void, UpdateError> check_signed(const std::string& text, const signing::SignedFile& signed_index) {
  const auto tampered = [] {
    return unexpected(UpdateError::custom("the build's chunk index does not match its signed manifest"));
  };
  if (text.size() != signed_index.size) return tampered();
  auto digest = platform::sha256_of(std::as_bytes(std::span(text.data(), text.size())));
  if (!digest) return unexpected(UpdateError::io(digest.error()));
  if (*digest != signed_index.sha256) return tampered();
  return {};
}

// Whether the plan has an entry to fetch that the publisher would have chunked.
bool may_have_chunks(const Plan& plan) {
  for (const auto& planned : plan.entries)
    if (planned.action == Action::Fetch && planned.entry.method == 8 && planned.entry.size >= zip::kChunkedEntryMinimum)
      return true;
  return false;
}

}  // namespace

ChunkIndexText chunk_index_beside(std::string archive_address, const SignalSender& stop,
                                  const NetworkOptions& network) {
  return [address = address_beside(archive_address), &stop,
          &network](const Plan& plan) -> Expected<std::optional<std::string>, UpdateError> {
    if (!may_have_chunks(plan)) return std::optional<std::string>();
    const auto too_large = UpdateError::custom("the chunk index is larger than its limit of 64 MiB");
    auto answer =
        http::get_small_body(address, {zip::kLargestChunkIndex, too_large, "the chunk index", {}, {}}, stop, network);
    if (!answer && means_absent(answer.error())) return std::optional<std::string>();
    if (!answer) return unexpected(std::move(answer).error());
    return std::optional<std::string>(std::move(answer->body));
  };
}

Expected<std::optional<zip::ChunkIndex>, UpdateError> usable_chunk_index(const ChunkIndexText& text, const Plan& plan,
                                                                         const std::vector<EntryLimit>& limits,
                                                                         const SignedBuild* signed_build) {
  auto core = logging::get("core");
  // A signed build whose manifest names no index takes none: the index would be unsigned.
  if (!text || (signed_build && !signed_build->signed_chunk_index())) return std::optional<zip::ChunkIndex>();
  auto fetched = text(plan);
  if (!fetched) {
    if (fetched.error().kind() == UpdateError::Kind::Cancelled) return unexpected(std::move(fetched).error());
    core->warn("range update: no chunk index, large entries fetched whole: {}", fetched.error().message());
    return std::optional<zip::ChunkIndex>();
  }
  if (!*fetched) return std::optional<zip::ChunkIndex>();
  if (signed_build) {
    if (auto checked = check_signed(**fetched, *signed_build->signed_chunk_index()); !checked)
      return unexpected(std::move(checked).error());
  }
  auto index = zip::parse_chunk_index(**fetched);
  std::string().swap(**fetched);
  if (index) {
    if (auto checked = zip::check_chunk_index(*index, plan.central, limits); !checked)
      index = unexpected(checked.error());
  }
  if (!index) {
    core->warn("range update: the chunk index {}; its entries are fetched whole", index.error());
    return std::optional<zip::ChunkIndex>();
  }
  return std::optional<zip::ChunkIndex>(std::move(*index));
}

}  // namespace quillmoor::sources::range
