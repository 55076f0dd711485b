/*
 * Collects the public keys set at build time, in a fixed order, leaving out empty ones.
 */
#include "quillmoor/update_options.h"

namespace quillmoor {

std::vector<std::string> built_in_signing_keys() {
  std::vector<std::string> keys;
  for (const char* key : {QUILLMOOR_UPDATE_PUBLIC_KEY, QUILLMOOR_UPDATE_SECOND_PUBLIC_KEY}) {
    if (*key != '\0') keys.emplace_back(key);
  }
  return keys;
}

}  // namespace quillmoor
