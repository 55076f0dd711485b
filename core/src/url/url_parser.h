/*
 * Turns input text, with an optional base to resolve it against, into a Url or an error. Callers
 * come in through the static parse; the constructor and the steps are private. The state steps
 * take no arguments and return at most an error kind, so everything else passes between them in
 * the members: the position, the current state, the collected text, the flags and the half-built
 * record. record_of and url_of convert between the public Url and the record that the machine
 * works on.
 */
#pragma once
// The basic URL parser: a state machine over the cleaned-up input that fills a
// URL record, which is then serialised into a Url.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmoor/expected.h"
#include "quillmoor/url.h"

namespace quillmoor::url {

// A URL's components before serialisation. The host is kept serialised.
struct UrlRecord {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  bool has_opaque_path = false;
  std::string opaque_path;
  std::vector<std::string> path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

class UrlParser {
 public:
  static Expected<Url, UrlError> parse(std::string_view input, const Url* base);

 private:
  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };
  // What a state step returns: nothing to go on, a failure to stop.
  using Step = std::optional<UrlErrorKind>;
  // Lies outside 0 to 255, so it cannot be mistaken for an input byte. c_is widens through
  // unsigned char for the same reason: byte 0xFF compares as 255, not as -1.
  static constexpr int eof = -1;

  UrlParser(std::string input, const UrlRecord* base);

  Expected<UrlRecord, UrlErrorKind> run();
  Step step();

  Step scheme_start_state();
  Step scheme_state();
  Step no_scheme_state();
  Step special_relative_or_authority_state();
  Step path_or_authority_state();
  Step relative_state();
  Step relative_slash_state();
  Step special_authority_slashes_state();
  Step special_authority_ignore_slashes_state();
  Step authority_state();
  Step host_state();
  Step port_state();
  Step file_state();
  Step file_slash_state();
  Step file_host_state();
  Step path_start_state();
  Step path_state();
  Step opaque_path_state();
  Step query_state();
  Step fragment_state();

  int c() const;
  bool c_is(char expected) const { return c() == static_cast<unsigned char>(expected); }
  bool c_is_slash_or_special_backslash() const;
  bool c_ends_authority() const;
  std::string_view remaining() const;
  std::string_view rest_from_pointer() const;
  bool special() const;
  // The position is signed, so stepping back from index 0 gives -1 rather than a huge unsigned
  // value.
  void go_back(std::ptrdiff_t count = 1) { pointer_ -= count; }

  void copy_base_authority();
  void shorten_path();
  void start_query();
  void start_fragment();
  void finish_path_segment();
  void append_to_userinfo(std::string_view text);

  static UrlRecord record_of(const Url& url);
  static Url url_of(const UrlRecord& record);

  std::string input_;
  std::ptrdiff_t pointer_ = 0;
  State state_ = State::SchemeStart;
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  UrlRecord url_;
  // Not owned: the base record has to outlive the parser.
  const UrlRecord* base_ = nullptr;
};

}  // namespace quillmoor::url
