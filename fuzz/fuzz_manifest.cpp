// What a signed build adds to the download: the manifest and its minisign
// signature file, both from the server. Input: the bytes given whole to each
// of the three parsers (manifest JSON, signature file, public key text).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "signing/build_manifest.h"
#include "signing/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)quillmoor::signing::BuildManifest::parse(bytes);
  (void)quillmoor::signing::parse_signature(bytes);
  (void)quillmoor::signing::parse_public_key(bytes);
  return 0;
}
