#pragma once
// Turns one archive entry's stored bytes (method 0, stored, or 8, deflated)
// into its content, piece by piece, as the bytes arrive from a file or from the
// network, and checks the content against the size and CRC-32 that the central
// directory declares. Content past the declared size is never handed out: an
// entry that inflates further is a damaged archive, not a larger file.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <system_error>

#include "quillmoor/expected.h"

namespace quillmoor::zip {

inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflated = 8;

struct DeclaredContent {
  std::uint16_t method = kMethodStored;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint32_t crc32 = 0;
};

// Why an entry's bytes were refused. The messages are what the log and the
// window show; the CRC's is libzip's own, so the methods libzip still decodes
// read the same.
enum class EntryFault {
  UnsupportedMethod = 1,
  InvalidCompressedData,
  CompressedDataCutShort,
  StoredSizeMismatch,
  ContentSizeMismatch,
  CrcMismatch,
};

const std::error_category& entry_fault_category();
std::error_code make_error_code(EntryFault fault);

// Receives content; an error stops the decoding and becomes its result.
using ContentSink = std::function<std::error_code(std::span<const std::byte> content)>;

class EntryDecoder {
 public:
  // Fails for a method other than stored or deflated.
  static Expected<EntryDecoder, std::error_code> create(const DeclaredContent& declared);
  EntryDecoder(EntryDecoder&&) noexcept;
  EntryDecoder& operator=(EntryDecoder&&) noexcept;
  ~EntryDecoder();

  // Takes the next piece of the entry's stored bytes, in any split.
  std::error_code decode(std::span<const std::byte> stored, const ContentSink& sink);
  // After the last piece: the stream ended where declared, with the declared
  // size and CRC-32.
  std::error_code finish();

 private:
  struct State;
  explicit EntryDecoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quillmoor::zip

template <>
struct std::is_error_code_enum<quillmoor::zip::EntryFault> : std::true_type {};
