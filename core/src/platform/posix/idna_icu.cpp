// Domain-to-ASCII through ICU's UTS #46 implementation.

#include <unicode/uidna.h>

#include <climits>
#include <cstdint>
#include <memory>

#include "platform/platform.h"

namespace quillmoor::platform {
namespace {

struct Uts46Closer {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};
using Uts46 = std::unique_ptr<UIDNA, Uts46Closer>;

// Hyphen placement, empty labels and DNS lengths are left to the resolver: a
// URL host may break those rules and still parse.
constexpr std::uint32_t ignored_errors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                         UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                         UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

Uts46 open_uts46() {
  UErrorCode status = U_ZERO_ERROR;
  Uts46 idna(uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status));
  if (U_FAILURE(status)) return nullptr;
  return idna;
}

// The UTS #46 object is immutable once opened and its functions may be used
// from several threads at once.
const UIDNA* shared_uts46() {
  static const Uts46 idna = open_uts46();
  return idna.get();
}

struct ToAsciiOutcome {
  UErrorCode status = U_ZERO_ERROR;
  std::uint32_t errors = 0;
  int32_t length = 0;
};

ToAsciiOutcome run_to_ascii(const UIDNA* idna, std::string_view domain, std::string& out) {
  ToAsciiOutcome outcome;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  outcome.length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                          static_cast<int32_t>(out.size()), &info, &outcome.status);
  outcome.errors = info.errors;
  return outcome;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  const UIDNA* idna = shared_uts46();
  if (idna == nullptr || domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::nullopt;

  std::string out(domain.size() * 2 + 64, '\0');
  ToAsciiOutcome outcome = run_to_ascii(idna, domain, out);
  if (outcome.status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(outcome.length), '\0');
    outcome = run_to_ascii(idna, domain, out);
  }
  if (U_FAILURE(outcome.status) || (outcome.errors & ~ignored_errors) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(outcome.length));
  return out;
}

}  // namespace quillmoor::platform
