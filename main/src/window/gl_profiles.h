#pragma once
// The OpenGL contexts the window can draw with, best first, and how to tell
// whether a context the driver made is one of them.

#include <array>
#include <optional>
#include <string_view>

namespace quillmoor::shell {

// A context to ask the driver for, with the shading language the GUI
// toolkit's OpenGL 3 renderer compiles for it (2.1 draws without shaders).
struct GlProfile {
  int major = 0;
  int minor = 0;
  bool core = false;  // the core profile; otherwise the compatibility one
  const char* glsl_version = "";
  const char* name = "";
};

// Older graphics stop at 3.1 (Intel HD 2000/3000) or at 2.1; the renderer
// draws with any of these.
inline constexpr std::array<GlProfile, 3> gl_profiles{{
    {3, 2, true, "#version 150", "OpenGL 3.2 core"},
    {3, 0, false, "#version 130", "OpenGL 3.0"},
    {2, 1, false, "#version 120", "OpenGL 2.1"},
}};

struct GlVersion {
  int major = 0;
  int minor = 0;
};

// The version at the start of GL_VERSION ("3.1 Mesa 22.3.6", "2.1.0 - Build
// 8.15"); nothing for OpenGL ES or text that does not start with one.
std::optional<GlVersion> parse_gl_version(std::string_view text);

// Whether a context of `version` serves `profile`. Drivers may hand out an
// older context than asked for (a legacy one for 2.1, even 1.1), so the
// version is read back.
bool context_serves(const GlProfile& profile, GlVersion version);

}  // namespace quillmoor::shell
