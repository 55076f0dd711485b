/*
 * Parses minisign public keys and signature files and checks a signature against content, using
 * libsodium. Both parsers split the text into lines, decode strict base64 and cut the bytes at
 * fixed offsets into an algorithm mark, a key id and the key or signature. verify() then compares
 * key ids, checks the signature over the content and finally the global signature over the trusted
 * comment. Its verdict names the first of these steps that failed.
 */
#include "signing/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace quillmoor::signing {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Two bytes of algorithm, eight of key id and 32 of Ed25519 key make 42. A signature has 64 bytes
// in place of the key, which makes 74.
constexpr std::size_t kPublicKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;
constexpr std::size_t kGlobalSignatureBytes = 64;
constexpr std::size_t kPrehashBytes = crypto_generichash_BYTES_MAX;  // 64: BLAKE2b-512

bool sodium_ready() {
  // The static runs sodium_init() once, even with several threads calling, and remembers the
  // result, so a failed start is not retried. The call returns 1 when the library is already
  // initialised, which also counts as ready.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string_view without_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

// The lines are views into `text`, which must stay alive while they are used. A final line end
// adds no extra line, but blank lines in between are kept: "a\n\nb" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(without_line_end(text.substr(0, end)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Strict base64 of exactly `size` bytes, as minisign writes it.
Expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text, std::size_t size,
                                                               std::string_view what) {
  std::vector<std::uint8_t> bytes(size + 1);
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium_base642bin stops at the first character it cannot decode and
  // still reports success. Comparing `end` with the end of the text is what refuses trailing
  // characters, and the length test refuses text that decodes to too few or too many bytes.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || length != size) {
    return unexpected(fmt::format("{} is not {} bytes of base64", what, size));
  }
  bytes.resize(size);
  return bytes;
}

bool is_comment(std::string_view line) { return line.starts_with(kUntrustedPrefix); }

}  // namespace

// Accepts a whole key file or just its bare key line, because blank lines and untrusted comments
// are skipped wherever they stand. A second key line is an error, so there is no doubt about which
// key is meant.
Expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  if (!sodium_ready()) return unexpected(std::string("libsodium cannot start"));
  std::string_view key_line;
  for (std::string_view line : lines_of(text)) {
    if (line.empty() || is_comment(line)) continue;
    if (!key_line.empty()) return unexpected(std::string("the public key has more than one key line"));
    key_line = line;
  }
  if (key_line.empty()) return unexpected(std::string("the public key is empty"));
  auto bytes = decode_base64(key_line, kPublicKeyBytes, "the public key");
  if (!bytes) return unexpected(std::move(bytes).error());
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return unexpected(std::string("the public key is not an Ed25519 key"));
  PublicKey key;
  std::copy_n(bytes->begin() + 2, key.key_id.size(), key.key_id.begin());
  std::copy_n(bytes->begin() + 10, key.key.size(), key.key.begin());
  return key;
}

Expected<Signature, std::string> parse_signature(std::string_view text) {
  if (!sodium_ready()) return unexpected(std::string("libsodium cannot start"));
  // Trailing blank lines are dropped before counting: four lines followed by an extra line end
  // split into five, and the empty fifth is removed. A blank line elsewhere still counts.
  auto lines = lines_of(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 4) return unexpected(fmt::format("it has {} lines, not 4", lines.size()));
  if (!is_comment(lines[0])) return unexpected(std::string("its first line is not an untrusted comment"));
  if (!lines[2].starts_with(kTrustedPrefix)) return unexpected(std::string("its third line is not a trusted comment"));

  auto signature_bytes = decode_base64(lines[1], kSignatureBytes, "the signature");
  if (!signature_bytes) return unexpected(std::move(signature_bytes).error());
  auto global_bytes = decode_base64(lines[3], kGlobalSignatureBytes, "the global signature");
  if (!global_bytes) return unexpected(std::move(global_bytes).error());

  Signature signature;
  const auto& raw = *signature_bytes;
  // The case of the second letter decides what was signed: "ED" means a hash of the content, "Ed"
  // the content itself.
  if (raw[0] == 'E' && raw[1] == 'D') {
    signature.algorithm = Signature::Algorithm::Prehashed;
  } else if (raw[0] == 'E' && raw[1] == 'd') {
    signature.algorithm = Signature::Algorithm::Legacy;
  } else {
    return unexpected(std::string("its algorithm is neither ED nor Ed"));
  }
  std::copy_n(raw.begin() + 2, signature.key_id.size(), signature.key_id.begin());
  std::copy_n(raw.begin() + 10, signature.signature.size(), signature.signature.begin());
  // The prefix is cut off because the global signature covers only the text after it.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::copy(global_bytes->begin(), global_bytes->end(), signature.global_signature.begin());
  return signature;
}

// The key id only tells which key a signature claims; the proof is in the checks that follow.
// OtherKey is also the answer when libsodium cannot start.
Verdict verify(const PublicKey& key, const Signature& signature, std::span<const std::byte> content) {
  if (!sodium_ready() || signature.key_id != key.key_id) return Verdict::OtherKey;

  const auto* message = reinterpret_cast<const unsigned char*>(content.data());
  std::size_t message_size = content.size();
  std::array<unsigned char, kPrehashBytes> prehash{};
  if (signature.algorithm == Signature::Algorithm::Prehashed) {
    // Replaces the content by its unkeyed 64-byte BLAKE2b hash, which is the message that a
    // prehashed signature covers.
    crypto_generichash(prehash.data(), prehash.size(), message, message_size, nullptr, 0);
    message = prehash.data();
    message_size = prehash.size();
  }
  if (crypto_sign_verify_detached(signature.signature.data(), message, message_size, key.key.data()) != 0)
    return Verdict::ContentAltered;

  // The global signature covers the 64 signature bytes followed by the comment. This ties the
  // comment to this one signature, so a comment taken from another signature by the same key
  // fails.
  std::vector<unsigned char> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(), global_message.size(),
                                  key.key.data()) != 0)
    return Verdict::CommentAltered;
  return Verdict::Verified;
}

// Id bytes 01 02 03 04 05 06 07 08 come out as "0807060504030201".
std::string key_id_text(const KeyId& key_id) {
  // minisign reads the id as a little-endian number and prints it in hex.
  std::string text;
  for (auto byte = key_id.rbegin(); byte != key_id.rend(); ++byte) text += fmt::format("{:02X}", *byte);
  return text;
}

}  // namespace quillmoor::signing
