// The keep patterns of a build's `.quillmoor-keep` file: which paths they keep,
// which folders a walk must look into, and the patterns that are refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "update/install/keep_patterns.h"

namespace quillmoor::install {
namespace {

KeepPatterns read_patterns(std::string_view text, std::vector<RefusedKeepPattern>* refused_out = nullptr,
                           const NameFold& fold = {}) {
  std::vector<RefusedKeepPattern> refused;
  KeepPatterns patterns = KeepPatterns::read(text, refused, fold);
  if (refused_out) *refused_out = refused;
  return patterns;
}

TEST(KeepPatterns, KeepTheFilesTheyMatchAndWhatLiesInTheFoldersTheyMatch) {
  const struct {
    const char* pattern;
    std::vector<const char*> kept;
    std::vector<const char*> not_kept;
  } cases[] = {
      {"saves/",
       {"saves/slot1.sav", "saves/deep/er/slot.sav"},
       {"saves", "savesx/slot1.sav", "data/saves/slot1.sav", "Saves/slot1.sav"}},
      {"saves", {"saves", "saves/slot1.sav"}, {"saves.bak", "data/saves"}},
      {"*.ini",
       {"settings.ini", ".ini", "x.ini/inside.txt"},
       {"config/settings.ini", "settings.ini.bak", "settings.in"}},
      {"config/**/*.json",
       {"config/a.json", "config/x/a.json", "config/x/y/z/a.json"},
       {"config.json", "a.json", "other/config/a.json", "config/a.json5", "config/x/a.txt"}},
      {"**/*.sav", {"a.sav", "x/a.sav", "x/y/a.sav"}, {"a.sav2", "x/a.txt"}},
      {"slot?.sav", {"slot1.sav", "slot\xc3\xa4.sav"}, {"slot12.sav", "slot.sav"}},
      {"a*b*c", {"abc", "aXbYc", "abbbc"}, {"acb", "abcd", "a/b/c"}},
      {"**", {"Quillmoor.exe", "a/b/c"}, {}},
      {"**/**/logs/", {"logs/a", "x/logs/a", "x/y/logs/z/a"}, {"logs", "x/logs"}},
      {"caf\xc3\xa9/", {"caf\xc3\xa9/x"}, {"cafe/x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const KeepPatterns patterns = read_patterns(c.pattern);
    ASSERT_FALSE(patterns.empty());
    for (const char* path : c.kept) EXPECT_TRUE(patterns.keeps(path)) << path;
    for (const char* path : c.not_kept) EXPECT_FALSE(patterns.keeps(path)) << path;
  }
}

TEST(KeepPatterns, RefuseWhatNamesNoFileInsideTheBuild) {
  const struct {
    const char* pattern;
    const char* reason;
  } cases[] = {
      {"..", "it climbs out of the build (\"..\")"},
      {"../saves/", "it climbs out of the build (\"..\")"},
      {"saves/../../x", "it climbs out of the build (\"..\")"},
      {"saves/..", "it climbs out of the build (\"..\")"},
      {"/etc/passwd", "it is absolute; patterns start at the build's top folder"},
      {"/", "it is absolute; patterns start at the build's top folder"},
      {"C:/Users/x", "it holds a \":\", which names a drive on Windows"},
      {"C:x", "it holds a \":\", which names a drive on Windows"},
      {"file.txt:stream", "it holds a \":\", which names a drive on Windows"},
      {"\\\\server\\share\\x", "it holds a \"\\\"; only \"/\" separates folders"},
      {"saves\\slot.sav", "it holds a \"\\\"; only \"/\" separates folders"},
      {"a//b", "it has an empty name between two \"/\""},
      {"saves//", "it has an empty name between two \"/\""},
      {"./saves/", "it has a \".\" name"},
      {"a/./b", "it has a \".\" name"},
      {"a**/b", "its \"**\" does not stand alone between \"/\""},
      {"config/**.json", "its \"**\" does not stand alone between \"/\""},
      {"tab\there", "it holds a control character"},
      {"bad\xff", "it is not UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(keep_pattern_fault(c.pattern), std::optional<std::string>(c.reason));
    std::vector<RefusedKeepPattern> refused;
    const KeepPatterns patterns = read_patterns(c.pattern, &refused);
    EXPECT_TRUE(patterns.empty());
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].pattern, c.pattern);
    EXPECT_EQ(refused[0].reason, c.reason);
  }
  for (const char* good : {"saves/", "*.ini", "config/**/*.json", "**", "a b/c d.txt", ".hidden", "..x", "x.."})
    EXPECT_EQ(keep_pattern_fault(good), std::nullopt) << good;
  EXPECT_EQ(keep_pattern_fault(""), std::optional<std::string>("it is empty"));
}

TEST(KeepPatterns, AFileOfPatternsSkipsBlankLinesAndCommentsAndKeepsTheGoodOnesBesideTheBad) {
  std::vector<RefusedKeepPattern> refused;
  const KeepPatterns patterns =
      read_patterns("# the player's files\r\nsaves/\r\n\n../escape\n*.ini\n  \n/abs", &refused);
  EXPECT_TRUE(patterns.keeps("saves/slot1.sav"));
  EXPECT_TRUE(patterns.keeps("settings.ini"));
  EXPECT_FALSE(patterns.keeps("Quillmoor.exe"));
  std::vector<std::string> refused_patterns;
  for (const auto& bad : refused) refused_patterns.push_back(bad.pattern);
  // A line of spaces is a name of spaces, which no build has but which names nothing outside it.
  EXPECT_EQ(refused_patterns, (std::vector<std::string>{"../escape", "/abs"}));
  EXPECT_TRUE(read_patterns("").empty());
  EXPECT_TRUE(read_patterns("# nothing\n\n").empty());
}

TEST(KeepPatterns, AWalkLooksOnlyIntoFoldersThatCanHoldAKeptFile) {
  const KeepPatterns patterns = read_patterns("saves/\nconfig/**/*.json\n*.ini\n");
  for (const char* folder : {"saves", "saves/deep", "config", "config/x/y", "x.ini", "x.ini/deeper"})
    EXPECT_TRUE(patterns.may_keep_inside(folder)) << folder;
  for (const char* folder : {"Quillmoor_Data", "data/saves", "savesx", "other/config"})
    EXPECT_FALSE(patterns.may_keep_inside(folder)) << folder;
  EXPECT_TRUE(read_patterns("**/*.sav").may_keep_inside("any/folder/at/all"));
}

TEST(KeepPatterns, NamesAreComparedAsTheSystemComparesThem) {
  const auto upper = [](std::string_view text) {
    std::string folded(text);
    std::transform(folded.begin(), folded.end(), folded.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return folded;
  };
  const KeepPatterns patterns = read_patterns("Saves/\n*.ini", nullptr, upper);
  EXPECT_TRUE(patterns.keeps(upper("saves/slot1.sav")));
  EXPECT_TRUE(patterns.keeps(upper("SETTINGS.Ini")));
  EXPECT_FALSE(patterns.keeps(upper("data/slot1.sav")));
}

}  // namespace
}  // namespace quillmoor::install
