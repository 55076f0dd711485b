#include "platform/sha256.h"

namespace quillmoor::platform {

Expected<Sha256Digest, std::error_code> sha256_of(std::span<const std::byte> bytes) {
  auto hash = Sha256::create();
  if (!hash) return unexpected(hash.error());
  hash->update(bytes);
  return hash->finish();
}

}  // namespace quillmoor::platform
