#include "url/url_parser.h"

#include <algorithm>
#include <array>
#include <utility>

#include "url/url_host.h"
#include "url/url_percent.h"

namespace quillmoor::url {
namespace {

struct SpecialScheme {
  std::string_view name;
  std::optional<std::uint16_t> default_port;
};

// Being in this table is what makes a scheme special, which changes how slashes, hosts, empty
// paths and queries are read. "file" is listed without a port for that reason.
constexpr std::array<SpecialScheme, 6> special_schemes{{
    {"ftp", 21},
    {"file", std::nullopt},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

const SpecialScheme* find_special_scheme(std::string_view scheme) {
  const auto found = std::find_if(special_schemes.begin(), special_schemes.end(),
                                  [&](const SpecialScheme& special) { return special.name == scheme; });
  return found == special_schemes.end() ? nullptr : &*found;
}

// Gives nothing both for "file" and for schemes outside the table; an explicit port then never
// equals the default and is kept.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  const SpecialScheme* special = find_special_scheme(scheme);
  return special == nullptr ? std::nullopt : special->default_port;
}

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_alphanumeric(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
char ascii_lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool is_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view text) {
  return is_windows_drive_letter(text) && text[1] == ':';
}

// The letter must be a whole segment: "C:/x" and "C|" match, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view text) {
  if (text.size() < 2 || !is_windows_drive_letter(text.substr(0, 2))) return false;
  if (text.size() == 2) return true;
  const char third = text[2];
  return third == '/' || third == '\\' || third == '?' || third == '#';
}

// Percent-encoded dots count as dots in either case, so "%2E" can't survive as an ordinary
// segment.
bool is_single_dot_segment(std::string_view segment) {
  return segment == "." || equals_ignoring_ascii_case(segment, "%2e");
}

bool is_double_dot_segment(std::string_view segment) {
  return segment == ".." || equals_ignoring_ascii_case(segment, ".%2e") ||
         equals_ignoring_ascii_case(segment, "%2e.") || equals_ignoring_ascii_case(segment, "%2e%2e");
}

// The decimal value of a run of ASCII digits, or nothing above 65535.
std::optional<std::uint16_t> parse_port_number(std::string_view digits) {
  std::uint32_t value = 0;
  for (const char digit : digits) {
    // Checking after each digit bounds the value at 65535 * 10 + 9, so a long run can't overflow.
    // Leading zeros are harmless: "00080" is 80.
    value = value * 10 + static_cast<std::uint32_t>(digit - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Each segment brings its own leading slash, so {"a", ""} becomes "/a/", {""} becomes "/" and an
// empty list stays empty.
std::string serialize_path(const UrlRecord& record) {
  if (record.has_opaque_path) return record.opaque_path;
  std::string out;
  for (const std::string& segment : record.path) {
    out += '/';
    out += segment;
  }
  return out;
}

// Undoes serialize_path for paths that are not opaque. The first character is dropped unchecked as
// the leading '/', so "/a/" gives "a" and "", and "/" gives one empty segment.
std::vector<std::string> split_path(std::string_view pathname) {
  std::vector<std::string> segments;
  if (pathname.empty()) return segments;
  pathname.remove_prefix(1);
  while (true) {
    const std::size_t slash = pathname.find('/');
    segments.emplace_back(pathname.substr(0, slash));
    if (slash == std::string_view::npos) return segments;
    pathname.remove_prefix(slash + 1);
  }
}

}  // namespace

// The parser keeps only a pointer to the base record, so base_record has to live in this function
// until run() is done.
Expected<Url, UrlError> UrlParser::parse(std::string_view input, const Url* base) {
  std::optional<UrlRecord> base_record;
  if (base != nullptr) base_record = record_of(*base);
  UrlParser parser(clean_url_input(to_valid_utf8(input)), base_record ? &*base_record : nullptr);
  auto record = parser.run();
  if (!record) return unexpected(UrlError{record.error()});
  return url_of(*record);
}

UrlParser::UrlParser(std::string input, const UrlRecord* base) : input_(std::move(input)), base_(base) {}

// The loop also runs a step at the end of the input, where states finish what they have gathered.
// A state that wants its successor to see the same character calls go_back(), which the increment
// here cancels; at the end this also prevents the return, so the successor still gets its turn.
// Since url_ is moved out, a parser can run only once.
Expected<UrlRecord, UrlErrorKind> UrlParser::run() {
  const auto end = static_cast<std::ptrdiff_t>(input_.size());
  while (true) {
    if (const Step failure = step()) return unexpected(*failure);
    if (pointer_ >= end) return std::move(url_);
    ++pointer_;
  }
}

UrlParser::Step UrlParser::step() {
  switch (state_) {
    case State::SchemeStart: return scheme_start_state();
    case State::Scheme: return scheme_state();
    case State::NoScheme: return no_scheme_state();
    case State::SpecialRelativeOrAuthority: return special_relative_or_authority_state();
    case State::PathOrAuthority: return path_or_authority_state();
    case State::Relative: return relative_state();
    case State::RelativeSlash: return relative_slash_state();
    case State::SpecialAuthoritySlashes: return special_authority_slashes_state();
    case State::SpecialAuthorityIgnoreSlashes: return special_authority_ignore_slashes_state();
    case State::Authority: return authority_state();
    case State::Host: return host_state();
    case State::Port: return port_state();
    case State::File: return file_state();
    case State::FileSlash: return file_slash_state();
    case State::FileHost: return file_host_state();
    case State::PathStart: return path_start_state();
    case State::Path: return path_state();
    case State::OpaquePath: return opaque_path_state();
    case State::Query: return query_state();
    case State::Fragment: return fragment_state();
  }
  return std::nullopt;
}

// Positions outside the input, -1 included, read as eof. The unsigned cast keeps bytes from 0x80
// up in the range 128 to 255 instead of negative.
int UrlParser::c() const {
  if (pointer_ < 0 || pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) return eof;
  return static_cast<unsigned char>(input_[static_cast<std::size_t>(pointer_)]);
}

bool UrlParser::c_is_slash_or_special_backslash() const { return c_is('/') || (special() && c_is('\\')); }

// A backslash ends the authority only for special schemes, where it acts as a slash.
bool UrlParser::c_ends_authority() const {
  return c() == eof || c_is('/') || c_is('?') || c_is('#') || (special() && c_is('\\'));
}

// The text after the current character, whereas rest_from_pointer() includes it.
std::string_view UrlParser::remaining() const {
  const auto next = static_cast<std::size_t>(pointer_ + 1);
  return next >= input_.size() ? std::string_view{} : std::string_view(input_).substr(next);
}

std::string_view UrlParser::rest_from_pointer() const {
  const auto here = static_cast<std::size_t>(pointer_);
  return here >= input_.size() ? std::string_view{} : std::string_view(input_).substr(here);
}

bool UrlParser::special() const { return find_special_scheme(url_.scheme) != nullptr; }

UrlParser::Step UrlParser::scheme_start_state() {
  if (is_ascii_alpha(c())) {
    buffer_ += ascii_lower(c());
    state_ = State::Scheme;
  } else {
    state_ = State::NoScheme;
    go_back();
  }
  return std::nullopt;
}

// Letters are lowercased as they are gathered, so later scheme comparisons can be exact. If the
// run ends without a ':', as in "foo/bar", the gathered text is thrown away and read again as a
// relative URL.
UrlParser::Step UrlParser::scheme_state() {
  if (is_ascii_alphanumeric(c()) || c_is('+') || c_is('-') || c_is('.')) {
    buffer_ += ascii_lower(c());
    return std::nullopt;
  }
  if (!c_is(':')) {
    buffer_.clear();
    state_ = State::NoScheme;
    pointer_ = -1;  // not a scheme after all: read the input again from its start
    return std::nullopt;
  }
  url_.scheme = std::exchange(buffer_, {});
  if (url_.scheme == "file") {
    state_ = State::File;
  } else if (special() && base_ != nullptr && base_->scheme == url_.scheme) {
    state_ = State::SpecialRelativeOrAuthority;
  } else if (special()) {
    state_ = State::SpecialAuthoritySlashes;
  } else if (remaining().starts_with('/')) {
    state_ = State::PathOrAuthority;
    ++pointer_;
  } else {
    url_.has_opaque_path = true;
    state_ = State::OpaquePath;
  }
  return std::nullopt;
}

UrlParser::Step UrlParser::no_scheme_state() {
  if (base_ == nullptr) return UrlErrorKind::RelativeUrlWithoutBase;
  // A base with an opaque path has no segments to resolve against, so only a fragment may be put
  // on it; even empty input fails.
  if (base_->has_opaque_path) {
    if (!c_is('#')) return UrlErrorKind::RelativeUrlWithOpaqueBase;
    url_.scheme = base_->scheme;
    url_.has_opaque_path = true;
    url_.opaque_path = base_->opaque_path;
    url_.query = base_->query;
    start_fragment();
    return std::nullopt;
  }
  state_ = base_->scheme == "file" ? State::File : State::Relative;
  go_back();
  return std::nullopt;
}

UrlParser::Step UrlParser::special_relative_or_authority_state() {
  // Two slashes mean a full authority even though the scheme matches the base; both are skipped.
  if (c_is('/') && remaining().starts_with('/')) {
    state_ = State::SpecialAuthorityIgnoreSlashes;
    ++pointer_;
  } else {
    state_ = State::Relative;
    go_back();
  }
  return std::nullopt;
}

UrlParser::Step UrlParser::path_or_authority_state() {
  if (c_is('/')) {
    state_ = State::Authority;
  } else {
    // Only one slash came, so this character already belongs to the first path segment and is read
    // again.
    state_ = State::Path;
    go_back();
  }
  return std::nullopt;
}

// How much of the base is kept depends on where the input starts. Empty input keeps its path and
// query, "#f" does too, "?q" replaces the query, and anything else drops the query and the last
// path segment. The base's fragment is never copied.
UrlParser::Step UrlParser::relative_state() {
  url_.scheme = base_->scheme;
  if (c_is_slash_or_special_backslash()) {
    state_ = State::RelativeSlash;
    return std::nullopt;
  }
  copy_base_authority();
  url_.path = base_->path;
  url_.query = base_->query;
  if (c_is('?')) {
    start_query();
  } else if (c_is('#')) {
    start_fragment();
  } else if (c() != eof) {
    url_.query.reset();
    shorten_path();
    state_ = State::Path;
    go_back();
  }
  return std::nullopt;
}

// The first slash is already consumed. A second one starts a new authority, as in "//h/p";
// otherwise, as in "/p", the base's authority is kept and its path dropped.
UrlParser::Step UrlParser::relative_slash_state() {
  if (special() && (c_is('/') || c_is('\\'))) {
    state_ = State::SpecialAuthorityIgnoreSlashes;
  } else if (c_is('/')) {
    state_ = State::Authority;
  } else {
    copy_base_authority();
    state_ = State::Path;
    go_back();
  }
  return std::nullopt;
}

UrlParser::Step UrlParser::special_authority_slashes_state() {
  state_ = State::SpecialAuthorityIgnoreSlashes;
  if (c_is('/') && remaining().starts_with('/')) {
    ++pointer_;
  } else {
    go_back();
  }
  return std::nullopt;
}

UrlParser::Step UrlParser::special_authority_ignore_slashes_state() {
  if (!c_is('/') && !c_is('\\')) {
    state_ = State::Authority;
    go_back();
  }
  return std::nullopt;
}

// Whether text is credentials or a host is known only when an '@' or the end of the authority
// turns up, so it is held in buffer_ until then.
UrlParser::Step UrlParser::authority_state() {
  if (c_is('@')) {
    // An earlier '@' turned out to be part of the credentials and is put back encoded: "a@b@h"
    // gives the username "a%40b" and the host "h".
    if (at_sign_seen_) buffer_.insert(0, "%40");
    at_sign_seen_ = true;
    append_to_userinfo(buffer_);
    buffer_.clear();
    return std::nullopt;
  }
  if (c_ends_authority()) {
    if (at_sign_seen_ && buffer_.empty()) return UrlErrorKind::MissingHost;
    go_back(static_cast<std::ptrdiff_t>(buffer_.size()) + 1);
    buffer_.clear();
    state_ = State::Host;
    return std::nullopt;
  }
  buffer_ += static_cast<char>(c());
  return std::nullopt;
}

UrlParser::Step UrlParser::host_state() {
  // Inside brackets a ':' separates IPv6 pieces; outside it starts the port. An empty host before
  // a port is an error for special and other schemes alike.
  if (c_is(':') && !inside_brackets_) {
    if (buffer_.empty()) return UrlErrorKind::EmptyHost;
    auto host = parse_host(buffer_, !special());
    if (!host) return host.error();
    url_.host = std::move(*host);
    buffer_.clear();
    state_ = State::Port;
    return std::nullopt;
  }
  if (c_ends_authority()) {
    go_back();
    if (special() && buffer_.empty()) return UrlErrorKind::EmptyHost;
    auto host = parse_host(buffer_, !special());
    if (!host) return host.error();
    url_.host = std::move(*host);
    buffer_.clear();
    state_ = State::PathStart;
    return std::nullopt;
  }
  if (c_is('[')) inside_brackets_ = true;
  if (c_is(']')) inside_brackets_ = false;
  buffer_ += static_cast<char>(c());
  return std::nullopt;
}

UrlParser::Step UrlParser::port_state() {
  if (is_ascii_digit(c())) {
    buffer_ += static_cast<char>(c());
    return std::nullopt;
  }
  if (!c_ends_authority()) return UrlErrorKind::InvalidPort;
  // A ':' without digits is accepted and leaves the port unset.
  if (!buffer_.empty()) {
    const std::optional<std::uint16_t> port = parse_port_number(buffer_);
    if (!port) return UrlErrorKind::InvalidPort;
    url_.port = port == default_port(url_.scheme) ? std::nullopt : port;
    buffer_.clear();
  }
  state_ = State::PathStart;
  go_back();
  return std::nullopt;
}

// The host is set to empty rather than left missing, so that "//" is still written for a file URL.
UrlParser::Step UrlParser::file_state() {
  url_.scheme = "file";
  url_.host = std::string{};
  if (c_is('/') || c_is('\\')) {
    state_ = State::FileSlash;
    return std::nullopt;
  }
  if (base_ == nullptr || base_->scheme != "file") {
    state_ = State::Path;
    go_back();
    return std::nullopt;
  }
  url_.host = base_->host;
  url_.path = base_->path;
  url_.query = base_->query;
  if (c_is('?')) {
    start_query();
  } else if (c_is('#')) {
    start_fragment();
  } else if (c() != eof) {
    url_.query.reset();
    // A drive letter in the input, as in "file:C:/x", replaces the base's whole path; otherwise
    // only the last segment goes.
    if (starts_with_windows_drive_letter(rest_from_pointer())) {
      url_.path.clear();
    } else {
      shorten_path();
    }
    state_ = State::Path;
    go_back();
  }
  return std::nullopt;
}

UrlParser::Step UrlParser::file_slash_state() {
  if (c_is('/') || c_is('\\')) {
    state_ = State::FileHost;
    return std::nullopt;
  }
  if (base_ != nullptr && base_->scheme == "file") {
    url_.host = base_->host;
    if (!starts_with_windows_drive_letter(rest_from_pointer()) && !base_->path.empty() &&
        is_normalized_windows_drive_letter(base_->path.front())) {
      url_.path.push_back(base_->path.front());
    }
  }
  state_ = State::Path;
  go_back();
  return std::nullopt;
}

UrlParser::Step UrlParser::file_host_state() {
  if (c() != eof && !c_is('/') && !c_is('\\') && !c_is('?') && !c_is('#')) {
    buffer_ += static_cast<char>(c());
    return std::nullopt;
  }
  go_back();
  // The buffer is left filled on this branch alone, because path_state goes on with it as the
  // start of the first segment. Clearing it would lose the drive.
  if (is_windows_drive_letter(buffer_)) {
    // "file://C:/x": the drive letter is the first path segment, not a host.
    state_ = State::Path;
    return std::nullopt;
  }
  if (buffer_.empty()) {
    url_.host = std::string{};
    state_ = State::PathStart;
    return std::nullopt;
  }
  auto host = parse_host(buffer_, false);
  if (!host) return host.error();
  url_.host = *host == "localhost" ? std::string{} : std::move(*host);
  buffer_.clear();
  state_ = State::PathStart;
  return std::nullopt;
}

UrlParser::Step UrlParser::path_start_state() {
  if (special()) {
    state_ = State::Path;
    if (!c_is('/') && !c_is('\\')) go_back();
  } else if (c_is('?')) {
    start_query();
  } else if (c_is('#')) {
    start_fragment();
  } else if (c() != eof) {
    state_ = State::Path;
    if (!c_is('/')) go_back();
  }
  return std::nullopt;
}

UrlParser::Step UrlParser::path_state() {
  if (c() == eof || c_is_slash_or_special_backslash() || c_is('?') || c_is('#')) {
    // Must run before start_query() or start_fragment() and while the pointer is still on the
    // delimiter, since it checks whether a slash ended the segment.
    finish_path_segment();
    if (c_is('?')) start_query();
    if (c_is('#')) start_fragment();
    return std::nullopt;
  }
  append_percent_encoded(buffer_, static_cast<unsigned char>(c()), EncodeSet::Path);
  return std::nullopt;
}

UrlParser::Step UrlParser::opaque_path_state() {
  if (c_is('?')) {
    start_query();
  } else if (c_is('#')) {
    start_fragment();
  } else if (c_is(' ')) {
    // A space right before the query or fragment would be lost to trimming
    // when the serialisation is parsed again.
    const bool before_query_or_fragment = remaining().starts_with('?') || remaining().starts_with('#');
    url_.opaque_path += before_query_or_fragment ? "%20" : " ";
  } else if (c() != eof) {
    append_percent_encoded(url_.opaque_path, static_cast<unsigned char>(c()), EncodeSet::C0Control);
  }
  return std::nullopt;
}

UrlParser::Step UrlParser::query_state() {
  if (c_is('#')) {
    start_fragment();
  } else if (c() != eof) {
    // Works byte by byte, so a multi-byte UTF-8 character is encoded one byte at a time. Special
    // schemes use their own encode set.
    append_percent_encoded(*url_.query, static_cast<unsigned char>(c()),
                           special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
  }
  return std::nullopt;
}

UrlParser::Step UrlParser::fragment_state() {
  if (c() != eof) append_percent_encoded(*url_.fragment, static_cast<unsigned char>(c()), EncodeSet::Fragment);
  return std::nullopt;
}

void UrlParser::copy_base_authority() {
  url_.username = base_->username;
  url_.password = base_->password;
  url_.host = base_->host;
  url_.port = base_->port;
}

void UrlParser::shorten_path() {
  if (url_.scheme == "file" && url_.path.size() == 1 && is_normalized_windows_drive_letter(url_.path.front())) return;
  if (!url_.path.empty()) url_.path.pop_back();
}

void UrlParser::start_query() {
  url_.query = std::string{};
  state_ = State::Query;
}

void UrlParser::start_fragment() {
  url_.fragment = std::string{};
  state_ = State::Fragment;
}

// Dot segments are resolved as they are met. When one ends the path, an empty segment is added to
// keep the trailing slash: "/a/b/.." leaves {"a"}, then {"a", ""}, written "/a/". When a slash
// follows, the next segment takes that place, so "/a/b/../c" becomes "/a/c".
void UrlParser::finish_path_segment() {
  const bool at_slash = c_is_slash_or_special_backslash();
  if (is_double_dot_segment(buffer_)) {
    shorten_path();
    if (!at_slash) url_.path.emplace_back();
  } else if (is_single_dot_segment(buffer_)) {
    if (!at_slash) url_.path.emplace_back();
  } else {
    // Only the first segment of a file path can be a drive, and "C|" is stored as "C:" so that
    // later checks need to know just one form.
    if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
    url_.path.push_back(std::move(buffer_));
  }
  // Also needed after the move above, which leaves the string's content unspecified.
  buffer_.clear();
}

// Only the first ':' separates username from password; later ones are encoded into the password.
// The flag is a member because this runs once for each '@', and text after a further '@' must go
// on in the same field.
void UrlParser::append_to_userinfo(std::string_view text) {
  for (const char code_unit : text) {
    if (code_unit == ':' && !password_token_seen_) {
      password_token_seen_ = true;
      continue;
    }
    append_percent_encoded(password_token_seen_ ? url_.password : url_.username, static_cast<unsigned char>(code_unit),
                           EncodeSet::Userinfo);
  }
}

UrlRecord UrlParser::record_of(const Url& url) {
  UrlRecord record;
  record.scheme = url.scheme();
  record.username = url.username();
  record.password = url.password();
  if (url.has_host_) record.host = url.hostname();
  record.port = url.port_;
  record.has_opaque_path = url.opaque_path_;
  if (url.opaque_path_) {
    record.opaque_path = url.pathname();
  } else {
    record.path = split_path(url.pathname());
  }
  // Read from href_ instead of search() and hash(), which give an empty string for a lone "?" or
  // "#"; the record has to keep those as present but empty.
  if (url.query_start_) {
    const std::size_t query_end = url.fragment_start_.value_or(url.href_.size());
    record.query = url.href_.substr(*url.query_start_ + 1, query_end - *url.query_start_ - 1);
  }
  if (url.fragment_start_) record.fragment = url.href_.substr(*url.fragment_start_ + 1);
  return record;
}

// Appends the parts in order and notes the string's length before and after them, so each offset
// is right only if it is taken at its place in this sequence.
Url UrlParser::url_of(const UrlRecord& record) {
  Url url;
  std::string& href = url.href_;
  const auto here = [&] { return href.size(); };
  href = record.scheme;
  url.scheme_end_ = here();
  href += ':';
  url.has_host_ = record.host.has_value();
  if (record.host) {
    href += "//";
    url.username_start_ = here();
    href += record.username;
    url.username_end_ = here();
    if (!record.password.empty()) href += ':' + record.password;
    // The '@' is written only with credentials; without them username_end_ equals host_start_,
    // which is how Url::password() knows there are none.
    if (!record.username.empty() || !record.password.empty()) href += '@';
    url.host_start_ = here();
    href += *record.host;
    url.host_end_ = here();
    if (record.port) href += ':' + std::to_string(*record.port);
  } else {
    // Without a host all four offsets coincide, so the username, password and hostname cut out as
    // empty.
    url.username_start_ = url.username_end_ = url.host_start_ = url.host_end_ = here();
    // A path such as {"", "x"} would be written "//x" and be taken for a host when parsed again.
    // The "/." prevents that, and as path_start_ is noted after it, pathname() still gives "//x".
    if (!record.has_opaque_path && record.path.size() > 1 && record.path.front().empty()) href += "/.";
  }
  url.port_ = record.port;
  url.opaque_path_ = record.has_opaque_path;
  url.path_start_ = here();
  href += serialize_path(record);
  if (record.query) {
    url.query_start_ = here();
    href += '?' + *record.query;
  }
  if (record.fragment) {
    url.fragment_start_ = here();
    href += '#' + *record.fragment;
  }
  return url;
}

}  // namespace quillmoor::url
