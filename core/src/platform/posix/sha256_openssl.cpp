/*
 * Computes a SHA-256 digest in pieces through OpenSSL: create(), then update() as often as needed,
 * then finish() once. One failed flag carries errors between the calls: update() returns nothing,
 * so its failure surfaces in finish(), which also sets the flag to mark the object spent.
 */
#include "platform/sha256.h"

#include <openssl/evp.h>

namespace quillmoor::platform {

namespace {

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// libcrypto keeps its reasons on a thread-local queue; they say nothing a
// player could act on, so every failure is reported as a protocol error.
std::error_code crypto_failure() { return std::make_error_code(std::errc::protocol_error); }

}  // namespace

struct Sha256::State {
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context;
  bool failed = false;
};

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
// A moved-from object has no State, so it may only be assigned to or destroyed.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
// Defaulted here, after State is defined, because unique_ptr needs the complete type to delete it.
Sha256::~Sha256() = default;

Expected<Sha256, std::error_code> Sha256::create() {
  auto state = std::make_unique<State>();
  state->context.reset(EVP_MD_CTX_new());
  if (!state->context) return unexpected(std::make_error_code(std::errc::not_enough_memory));
  if (EVP_DigestInit_ex(state->context.get(), EVP_sha256(), nullptr) != 1) return unexpected(crypto_failure());
  return Sha256(std::move(state));
}

void Sha256::update(std::span<const std::byte> bytes) {
  if (state_->failed || bytes.empty()) return;
  if (EVP_DigestUpdate(state_->context.get(), bytes.data(), bytes.size()) != 1) state_->failed = true;
}

Expected<Sha256Digest, std::error_code> Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (state_->failed ||
      EVP_DigestFinal_ex(state_->context.get(), reinterpret_cast<unsigned char*>(digest.data()), &length) != 1 ||
      length != digest.size()) {
    state_->failed = true;
    return unexpected(crypto_failure());
  }
  // A second finish() then fails, and later update() calls do nothing.
  state_->failed = true;  // spent
  return digest;
}

}  // namespace quillmoor::platform
