// Which OpenGL context the window can draw with.
#include "window/gl_profiles.h"

#include <charconv>

namespace quillmoor::shell {
namespace {

std::optional<int> leading_number(std::string_view& text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || value < 0) {
    return std::nullopt;
  }
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

}  // namespace

std::optional<GlVersion> parse_gl_version(std::string_view text) {
  auto major = leading_number(text);
  if (!major || text.empty() || text.front() != '.') {
    return std::nullopt;
  }
  text.remove_prefix(1);
  auto minor = leading_number(text);
  if (!minor) {
    return std::nullopt;
  }
  return GlVersion{*major, *minor};
}

bool context_serves(const GlProfile& profile, GlVersion version) {
  return version.major != profile.major ? version.major > profile.major : version.minor >= profile.minor;
}

}  // namespace quillmoor::shell
