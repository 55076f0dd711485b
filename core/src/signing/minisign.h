#pragma once
// Public keys and signatures in minisign's formats, checked with libsodium.
//
// A public key is "Ed", an 8-byte key id and a 32-byte Ed25519 key, in base64.
// A signature file holds four lines: an untrusted comment; the algorithm ("ED"
// signs the BLAKE2b-512 hash of the file, the default since minisign 0.10;
// "Ed" signs the file itself), the key id and the 64-byte signature, in base64;
// the trusted comment; and the global signature, made over the signature
// followed by the trusted comment, so the comment cannot be changed either.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quillmoor/expected.h"

namespace quillmoor::signing {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  enum class Algorithm { Prehashed, Legacy };
  Algorithm algorithm = Algorithm::Prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The base64 line of a public key, or the whole text of a minisign public key
// file. The error says what is wrong with it.
Expected<PublicKey, std::string> parse_public_key(std::string_view text);

// The text of a .minisig file.
Expected<Signature, std::string> parse_signature(std::string_view text);

enum class Verdict {
  Verified,
  OtherKey,        // made with a key whose id is not this key's
  ContentAltered,  // this key's id, but the signed content differs
  CommentAltered,  // the content verifies, the trusted comment does not
};

Verdict verify(const PublicKey& key, const Signature& signature, std::span<const std::byte> content);

// The key id as minisign prints it: 16 upper-case hex digits.
std::string key_id_text(const KeyId& key_id);

}  // namespace quillmoor::signing
