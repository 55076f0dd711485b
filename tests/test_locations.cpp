#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "paths.h"
#include "platform/platform.h"
#include "platform/temp_names.h"
#include "quillmoor/locations.h"
#include "test_environment.h"

namespace quillmoor {
namespace {

namespace fs = std::filesystem;
using test::ScratchFolder;

// Lists one level only and in no particular order, so callers compare the count or look at a sole
// entry. A folder that doesn't exist throws.
std::vector<fs::path> entries_of(const fs::path& folder) {
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path());
  return entries;
}

#ifndef _WIN32
// The locations are computed once per process, so each case runs the
// print_locations tool in a process of its own, with its own environment.

using Printed = std::map<std::string, std::vector<std::string>>;

// Runs print_locations with exactly the given environment.
Printed print_locations(const std::vector<std::string>& environment, const std::vector<std::string>& extra_args = {},
                        const fs::path& working_dir = {}) {
  std::vector<std::string> argv{(test::binary_dir() / "bin" / "print_locations").string()};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  const auto result = test::run_child(argv, environment, working_dir);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so can't
  // be used in a function that returns one.
  EXPECT_EQ(result.exit_status, 0);
  Printed printed;
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) {
    // Cuts at the first '=' or '!' and keeps that mark at the front of the value: '=' precedes a
    // path, '!' an error message. "BUILD_FOLDER=/srv/a=b" gives the name BUILD_FOLDER and the
    // value "=/srv/a=b". A line with neither mark makes the second substr throw.
    const auto split = line.find_first_of("=!");
    // A name printed more than once keeps its values in printed order, which the test for repeated
    // calls relies on.
    printed[line.substr(0, split)].push_back(line.substr(split));
  }
  return printed;
}

// Gives the first value with its mark still in front, so expected strings start with '=' or '!'. A
// name that was not printed makes at() throw, which fails the test. The result is a copy, so it
// may be taken from a temporary map.
std::string value(const Printed& printed, const std::string& name) {
  const auto& values = printed.at(name);
  EXPECT_FALSE(values.empty());
  return values.front();
}

// Gives each test a tmp and a home folder of its own. The tool sees them only if the test passes
// tmp_env() or home_env(), as the child gets no other variables.
class Locations : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp());
    fs::create_directories(home());
  }
  fs::path tmp() const { return scratch_.path() / "tmp"; }
  fs::path home() const { return scratch_.path() / "home"; }
  std::string tmp_env() const { return "TMPDIR=" + tmp().string(); }
  std::string home_env() const { return "HOME=" + home().string(); }

  ScratchFolder scratch_;
};

TEST_F(Locations, DataFolderComesFromXdgDataHomeAndIsNotCreated) {
  const fs::path xdg = scratch_.path() / "xdg";
  const auto printed = print_locations({"XDG_DATA_HOME=" + xdg.string(), home_env(), tmp_env()});
  const fs::path data = xdg / "tarnwick" / "QLR" / "data";
  EXPECT_EQ(value(printed, "VERSION_FILE"), "=" + (data / "version.txt").string());
  EXPECT_EQ(value(printed, "GAME_EXECUTABLE"), "=" + (data / "Quillmoor.exe").string());
  EXPECT_EQ(value(printed, "GAME_WORKING_DIR"), "=" + data.string());
  EXPECT_EQ(value(printed, "BUILD_FOLDER"), "=" + data.string());
  // The test never creates this folder, so it could exist only if working out the paths had made
  // it.
  EXPECT_FALSE(fs::exists(xdg));
}

TEST_F(Locations, LocalDataFolderFallsBackToHome) {
  const std::string from_home = "=" + (home() / ".local/share/tarnwick/QLR/data").string();
  // Unset, empty and relative values of XDG_DATA_HOME all fall back to .local/share under HOME;
  // only an absolute path is used.
  const struct {
    const char* xdg;
    std::string expected;
  } cases[] = {
      {nullptr, from_home},
      {"XDG_DATA_HOME=", from_home},
      {"XDG_DATA_HOME=relative/share", from_home},
      {"XDG_DATA_HOME=/srv/share", "=/srv/share/tarnwick/QLR/data"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> environment{home_env(), tmp_env()};
    // A null entry leaves the variable out altogether, which is a different case from setting it
    // to an empty string.
    if (c.xdg != nullptr) environment.emplace_back(c.xdg);
    EXPECT_EQ(value(print_locations(environment), "BUILD_FOLDER"), c.expected) << (c.xdg ? c.xdg : "(unset)");
  }
}

TEST_F(Locations, OneTempFolderPerProcessHoweverOftenAsked) {
  const auto printed = print_locations({home_env(), tmp_env()}, {"8"});
  const auto& temp = printed.at("TEMP_FOLDER");
  ASSERT_EQ(temp.size(), 2u);
  EXPECT_EQ(temp[0], temp[1]);

  const auto entries = entries_of(tmp());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ("=" + entries[0].string(), temp[0]);
  EXPECT_TRUE(platform::is_temp_name(entries[0].filename().string())) << entries[0];
  EXPECT_TRUE(fs::is_directory(entries[0]));
  EXPECT_TRUE(fs::is_empty(entries[0]));
  EXPECT_EQ(fs::status(entries[0]).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(Locations, EveryProcessMakesANewTempFolder) {
  const auto first = value(print_locations({home_env(), tmp_env()}), "TEMP_FOLDER");
  const auto second = value(print_locations({home_env(), tmp_env()}), "TEMP_FOLDER");
  EXPECT_NE(first, second);
  // Both folders are still there after their processes have ended, so a process does not remove
  // its own on exit.
  EXPECT_EQ(entries_of(tmp()).size(), 2u);
}

TEST_F(Locations, RelativeTmpdirIsMadeAbsoluteAgainstTheWorkingFolder) {
  // The child starts in the scratch folder, so the relative "tmp" must come out as the same path
  // as tmp().
  const auto temp = value(print_locations({home_env(), "TMPDIR=tmp"}, {}, scratch_.path()), "TEMP_FOLDER");
  ASSERT_EQ(temp.front(), '=');
  EXPECT_EQ(fs::path(temp.substr(1)).parent_path(), tmp());
  EXPECT_EQ(entries_of(tmp()).size(), 1u);
}

TEST_F(Locations, MissingTempFolderIsReportedAndOtherLocationsStillForm) {
  const auto printed = print_locations({home_env(), "TMPDIR=" + (scratch_.path() / "absent").string()});
  // The '!' shows that an error was printed in place of a path. The missing folder is not created,
  // and BUILD_FOLDER below still gets its path.
  EXPECT_EQ(value(printed, "TEMP_FOLDER"), "!No such file or directory");
  EXPECT_EQ(value(printed, "BUILD_FOLDER").front(), '=');
}

TEST_F(Locations, WithoutTmpdirTheTempFolderIsInSlashTmp) {
  const auto temp = value(print_locations({home_env()}), "TEMP_FOLDER");
  ASSERT_EQ(temp.front(), '=');
  const fs::path folder = temp.substr(1);
  EXPECT_EQ(folder.parent_path(), fs::path("/tmp"));
  EXPECT_TRUE(fs::is_directory(folder));
  if (platform::is_temp_name(folder.filename().string())) fs::remove(folder);
}

#else

// The per-user folder comes from the known-folder service, which no variable
// redirects; the temporary folder follows TMP.
TEST(Locations, DataFolderIsUnderLocalAppDataAndTheTempFolderUnderTmp) {
  ScratchFolder scratch;
  test::ScopedEnvironmentVariable tmp{"TMP", scratch.path().string()};
  const auto local = platform::local_data_folder();
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_TRUE(local->is_absolute());
  const fs::path data = *local / "tarnwick" / "QLR" / "data";

  EXPECT_EQ(*locations::VERSION_FILE(), data / "version.txt");
  EXPECT_EQ(locations::VERSION_FILE()->string(), data.string() + "\\version.txt");
  EXPECT_EQ(*locations::GAME_EXECUTABLE(), data / "Quillmoor.exe");
  EXPECT_EQ(*locations::GAME_WORKING_DIR(), data);
  EXPECT_EQ(*locations::BUILD_FOLDER(), data);

  const auto temp = locations::TEMP_FOLDER();
  ASSERT_TRUE(temp) << temp.error().message();
  EXPECT_TRUE(fs::equivalent(temp->parent_path(), scratch.path())) << temp->string();
  EXPECT_TRUE(platform::is_temp_name(temp->filename().string()));
  EXPECT_TRUE(fs::is_directory(*temp));
  EXPECT_EQ(*locations::TEMP_FOLDER(), *temp);
  EXPECT_EQ(entries_of(scratch.path()).size(), 1u);
}

TEST(Locations, SystemTempFolderIsAbsoluteWithoutATrailingSeparator) {
  ScratchFolder scratch;
  test::ScopedEnvironmentVariable tmp{"TMP", scratch.path().string() + "\\"};
  const auto folder = platform::system_temp_folder();
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_TRUE(folder->is_absolute());
  // A path that ends in a separator has no filename, so this fails if the backslash added to TMP
  // is kept.
  EXPECT_TRUE(folder->has_filename()) << folder->string();
  EXPECT_TRUE(fs::equivalent(*folder, scratch.path()));
}

#endif

TEST(TempNames, NamesAreDotTmpAndSixCharactersOfTheAlphabet) {
  for (int i = 0; i < 1000; ++i) {
    const auto name = platform::random_temp_name();
    ASSERT_TRUE(platform::is_temp_name(name)) << name;
  }
  for (const char* name : {".tmp12345", ".tmp1234567", "xtmp123456", ".tmp12_456", ".tmp12345/"})
    EXPECT_FALSE(platform::is_temp_name(name)) << name;
}

TEST(TempNames, GivesUpAfter65536TakenNames) {
  std::size_t tries = 0;
  const auto result = platform::create_with_temp_name("/nowhere", [&tries](const fs::path&) {
    ++tries;
    return std::make_error_code(std::errc::file_exists);
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(tries, 65536u);
  EXPECT_EQ(result.error().message(), "too many temporary files exist");
}

TEST(TempNames, OtherErrorsEndAtOnceAndSuccessGivesThePath) {
  std::size_t tries = 0;
  const auto denied = platform::create_with_temp_name("/nowhere", [&tries](const fs::path&) {
    ++tries;
    return std::make_error_code(std::errc::permission_denied);
  });
  ASSERT_FALSE(denied);
  EXPECT_EQ(tries, 1u);
  EXPECT_EQ(denied.error(), std::errc::permission_denied);

  tries = 0;
  const auto created = platform::create_with_temp_name("/somewhere", [&tries](const fs::path&) {
    return ++tries < 3 ? std::make_error_code(std::errc::file_exists) : std::error_code{};
  });
  ASSERT_TRUE(created);
  EXPECT_EQ(tries, 3u);
  EXPECT_EQ(created->parent_path(), fs::path("/somewhere"));
}

}  // namespace
}  // namespace quillmoor
