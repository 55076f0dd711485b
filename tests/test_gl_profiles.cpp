// Which OpenGL contexts the window accepts from a driver.

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "window/gl_profiles.h"

namespace quillmoor::shell {
namespace {

TEST(GlProfiles, ReadsTheVersionAtTheStartOfTheDriversText) {
  struct Case {
    std::string_view text;
    std::optional<GlVersion> version;
  };
  for (const Case& c : {Case{"3.1 Mesa 22.3.6", GlVersion{3, 1}}, Case{"4.6.0 NVIDIA 535.54", GlVersion{4, 6}},
                        Case{"2.1.0 - Build 8.15.10.2696", GlVersion{2, 1}}, Case{"1.1.0", GlVersion{1, 1}},
                        Case{"3.3", GlVersion{3, 3}}, Case{"OpenGL ES 3.2 Mesa", std::nullopt}, Case{"", std::nullopt},
                        Case{"3", std::nullopt}, Case{"3.", std::nullopt}, Case{"-3.1", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_gl_version(c.text);
    ASSERT_EQ(parsed.has_value(), c.version.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->major, c.version->major);
      EXPECT_EQ(parsed->minor, c.version->minor);
    }
  }
}

TEST(GlProfiles, BestFirstEachWithItsShadingLanguage) {
  ASSERT_EQ(gl_profiles.size(), 3u);
  EXPECT_EQ(std::string_view(gl_profiles[0].glsl_version), "#version 150");
  EXPECT_TRUE(gl_profiles[0].core);
  EXPECT_EQ(std::string_view(gl_profiles[1].glsl_version), "#version 130");
  EXPECT_EQ(std::string_view(gl_profiles[2].glsl_version), "#version 120");
}

TEST(GlProfiles, AContextServesAProfileOfItsVersionOrOlder) {
  const GlProfile& core = gl_profiles[0];
  const GlProfile& legacy = gl_profiles[2];
  EXPECT_TRUE(context_serves(core, {3, 2}));
  EXPECT_TRUE(context_serves(core, {4, 0}));
  EXPECT_FALSE(context_serves(core, {3, 1}));
  EXPECT_TRUE(context_serves(legacy, {2, 1}));
  EXPECT_TRUE(context_serves(legacy, {3, 1}));
  // A legacy request the driver answered with less.
  EXPECT_FALSE(context_serves(legacy, {2, 0}));
  EXPECT_FALSE(context_serves(legacy, {1, 1}));
}

}  // namespace
}  // namespace quillmoor::shell
