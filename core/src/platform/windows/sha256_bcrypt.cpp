#include "platform/sha256.h"

// windows.h first: the header after it needs its types.
#include <windows.h>

#include <bcrypt.h>

namespace quillmoor::platform {

namespace {

struct HashDestroyer {
  void operator()(void* hash) const { BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(hash)); }
};

std::error_code status_error(NTSTATUS status) { return {static_cast<int>(status), std::system_category()}; }

// The provider is opened once and kept for the process: opening one is the
// costly part, and a hash object needs it for its whole life.
Expected<BCRYPT_ALG_HANDLE, std::error_code> sha256_provider() {
  static BCRYPT_ALG_HANDLE provider = nullptr;
  // Static initialisation runs this once even when threads race here. The status is kept as well,
  // so a failed open is returned to later callers without another try.
  static const NTSTATUS opened = BCryptOpenAlgorithmProvider(&provider, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(opened)) return unexpected(status_error(opened));
  return provider;
}

}  // namespace

struct Sha256::State {
  std::unique_ptr<void, HashDestroyer> hash;
  NTSTATUS failure = 0;
};

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Expected<Sha256, std::error_code> Sha256::create() {
  auto provider = sha256_provider();
  if (!provider) return unexpected(provider.error());
  BCRYPT_HASH_HANDLE hash = nullptr;
  // CNG allocates the hash object itself when given no buffer.
  if (NTSTATUS status = BCryptCreateHash(*provider, &hash, nullptr, 0, nullptr, 0, 0); !BCRYPT_SUCCESS(status))
    return unexpected(status_error(status));
  auto state = std::make_unique<State>();
  state->hash.reset(hash);
  return Sha256(std::move(state));
}

void Sha256::update(std::span<const std::byte> bytes) {
  // One call takes at most 4 GiB less one byte.
  constexpr std::size_t kLargestPiece = 0x40000000;
  while (!bytes.empty() && BCRYPT_SUCCESS(state_->failure)) {
    const std::size_t size = bytes.size() < kLargestPiece ? bytes.size() : kLargestPiece;
    auto* data = reinterpret_cast<PUCHAR>(const_cast<std::byte*>(bytes.data()));
    state_->failure =
        BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(state_->hash.get()), data, static_cast<ULONG>(size), 0);
    bytes = bytes.subspan(size);
  }
}

Expected<Sha256Digest, std::error_code> Sha256::finish() {
  if (!BCRYPT_SUCCESS(state_->failure)) return unexpected(status_error(state_->failure));
  Sha256Digest digest{};
  const NTSTATUS status = BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(state_->hash.get()),
                                           reinterpret_cast<PUCHAR>(digest.data()), digest.size(), 0);
  // A finished hash object takes no more data, so success also stores a failing status: a later
  // update() is skipped and a second finish() returns an error instead of a digest.
  state_->failure = BCRYPT_SUCCESS(status) ? static_cast<NTSTATUS>(0xC0000008L) /* spent */ : status;
  if (!BCRYPT_SUCCESS(status)) return unexpected(status_error(status));
  return digest;
}

}  // namespace quillmoor::platform
