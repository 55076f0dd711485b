#pragma once
// SHA-256 from the system's own crypto library: OpenSSL's libcrypto on Linux,
// CNG on Windows. Both use the processor's SHA instructions where it has them,
// which keeps hashing a whole build far below the cost of downloading it.

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <system_error>

#include "quillmoor/expected.h"

namespace quillmoor::platform {

using Sha256Digest = std::array<std::byte, 32>;

class Sha256 {
 public:
  static Expected<Sha256, std::error_code> create();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(std::span<const std::byte> bytes);
  // The digest of everything given to update(); the hash is spent afterwards.
  Expected<Sha256Digest, std::error_code> finish();

 private:
  struct State;
  explicit Sha256(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The digest of `bytes` at hand, in one call.
Expected<Sha256Digest, std::error_code> sha256_of(std::span<const std::byte> bytes);

}  // namespace quillmoor::platform
