// The rules every archive passes whichever way its bytes arrive (the entry
// filter), and how the staged tree is written and assembled: never through a
// link into the installed build, and never from an installed file that changed
// after the plan judged it. Runs on Linux and, cross-built, under Wine.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "child_process.h"
#include "platform/files.h"
#include "quillmoor/signal.h"
#include "tree_snapshot.h"
#include "update/sources/range/assemble.h"
#include "update/sources/range/range_plan.h"
#include "update/zip/entry_filter.h"

namespace quillmoor {
namespace {

namespace fs = std::filesystem;
using zip::EntryKind;

#ifdef _WIN32
// A constant rather than a macro, so the plain `if (kWindows)` branches below compile on both
// systems and neither can rot unseen.
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

constexpr std::uint8_t kUnix = 3;
// The upper 16 bits of an entry's external attributes hold its Unix mode, hence the shift: 0100644
// is a regular file with permissions 0644. The folder constant below follows the same layout.
constexpr std::uint32_t kUnixFile = 0100644u << 16;
constexpr std::uint32_t kUnixFolder = 0040755u << 16;

// One row of the filter table. A row that sets `error` expects the whole archive to be refused,
// and its `accepted` list is then not looked at.
struct FilterCase {
  const char* name;
  std::vector<std::string> entries;  // a trailing "/" makes a folder entry
  // The accepted paths ("/" separated), or the error's text.
  std::vector<std::string> accepted;
  const char* error = nullptr;
};

std::vector<zip::EntryFacts> facts_of(const std::vector<std::string>& names) {
  std::vector<zip::EntryFacts> facts;
  for (const auto& name : names) facts.push_back({name, {kUnix, name.ends_with('/') ? kUnixFolder : kUnixFile}});
  return facts;
}

std::vector<FilterCase> filter_cases() {
  std::vector<FilterCase> cases = {
      {"names that leave the build are skipped", {"../up.txt", "/abs.txt", "c:drive.txt", "ok.txt"}, {"ok.txt"}},
      {"two entries of one name",
       {"a.txt", "b.txt", "a.txt"},
       {},
       R"(damaged archive: entries "a.txt" and "a.txt" land on the same path)"},
      {"two spellings of one path",
       {"data/a.txt", "data/./a.txt"},
       {},
       kWindows ? R"(the archive entry "data/./a.txt" has a name this system cannot create)"
                : R"(damaged archive: entries "data/a.txt" and "data/./a.txt" land on the same path)"},
      {"a backslash separates folders",
       {"data\\a.txt", "data/a.txt"},
       {},
       R"(damaged archive: entries "data\a.txt" and "data/a.txt" land on the same path)"},
      {"a folder and a file of one name",
       {"data/", "data"},
       {},
       R"(damaged archive: entries "data/" and "data" land on the same path)"},
      {"a folder listed twice is one folder", {"data/", "data/", "data/a.txt"}, {"data", "data", "data/a.txt"}},
      {"an entry inside a file",
       {"game.pak", "game.pak/inside.txt"},
       {},
       R"(damaged archive: entry "game.pak/inside.txt" lies inside the file "game.pak")"},
      {"the launcher's own record",
       {".quillmoor-install-manifest.json"},
       {},
       "the archive holds .quillmoor-install-manifest.json, a name the launcher keeps for itself"},
      {"the record's name as a folder",
       {".quillmoor-install-manifest.json/x"},
       {},
       "the archive holds .quillmoor-install-manifest.json/x, a name the launcher keeps for itself"},
      {"the record's name below the root is the build's own",
       {"docs/.quillmoor-install-manifest.json"},
       {"docs/.quillmoor-install-manifest.json"}},
  };
  if (kWindows) {
    cases.push_back({"names that differ in case only",
                     {"Data/A.txt", "data/a.txt"},
                     {},
                     R"(damaged archive: entries "Data/A.txt" and "data/a.txt" land on the same path)"});
    cases.push_back({"a reserved device name",
                     {"ok.txt", "NUL.txt"},
                     {},
                     R"(the archive entry "NUL.txt" has a name this system cannot create)"});
    cases.push_back(
        {"a trailing dot", {"name."}, {}, R"(the archive entry "name." has a name this system cannot create)"});
    cases.push_back(
        {"a trailing space", {"aux/x "}, {}, R"(the archive entry "aux/x " has a name this system cannot create)"});
  } else {
    cases.push_back({"names that differ in case only", {"Data/A.txt", "data/a.txt"}, {"Data/A.txt", "data/a.txt"}});
    cases.push_back({"names Windows keeps for devices", {"NUL.txt", "aux", "name."}, {"NUL.txt", "aux", "name."}});
  }
  return cases;
}

class EntryFilter : public testing::TestWithParam<FilterCase> {};

TEST_P(EntryFilter, AcceptsOrRefusesTheArchive) {
  const FilterCase& c = GetParam();
  const auto facts = facts_of(c.entries);
  const auto accepted = zip::filter_entries(facts);
  if (c.error) {
    ASSERT_FALSE(accepted);
    EXPECT_EQ(accepted.error().message(), c.error) << accepted.error().debug();
    return;
  }
  ASSERT_TRUE(accepted) << accepted.error().debug();
  std::vector<std::string> paths;
  for (const auto& entry : *accepted) paths.push_back(platform::generic_path_to_utf8(entry.relative));
  EXPECT_EQ(paths, c.accepted);
}

INSTANTIATE_TEST_SUITE_P(Cases, EntryFilter, testing::ValuesIn(filter_cases()),
                         [](const testing::TestParamInfo<FilterCase>& info) {
                           std::string name;
                           // gtest allows only letters, digits and underscores here, and the
                           // results must be unique: "the launcher's own record" becomes
                           // "the_launcher_s_own_record". The cast matters because `isalnum` is
                           // undefined for negative char values.
                           for (const char c : std::string(info.param.name))
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

class Staging : public testing::Test {
 protected:
  fs::path installed(const std::string& name) const { return scratch_.path() / "data" / name; }
  fs::path staged(const std::string& name) const { return scratch_.path() / "data.range" / name; }

  void write_installed(const std::string& name, const std::string& content) {
    fs::create_directories(installed(name).parent_path());
    test::write_bytes(installed(name), content);
  }

  // A plan that keeps the installed file `name`, judged as it is now.
  sources::range::Plan plan_keeping(const std::string& name, std::uint32_t executable_bits = 0) {
    sources::range::Plan plan;
    const std::string content = test::read_bytes(installed(name));
    zip::CentralEntry entry;
    entry.stored_name = entry.name = name;
    entry.size = content.size();
    plan.central.push_back(entry);
    auto identity = platform::file_identity(installed(name));
    EXPECT_TRUE(identity);
    plan.entries.push_back({plan.central.back(), fs::path(name), EntryKind::RegularFile, executable_bits,
                            sources::range::Action::Reuse, 0, std::nullopt, *identity});
    return plan;
  }

  Expected<sources::range::Assembly, UpdateError> assemble(const sources::range::Plan& plan) {
    fs::create_directories(staged(""));
    return sources::range::assemble_tree(plan, scratch_.path() / "data", scratch_.path() / "data.range", signal_.sender,
                                         {});
  }

  test::ScratchFolder scratch_;
  Signal signal_ = make_signal();
};

// A hard link gives one file two names, so opening the staged name and writing in place would turn
// the installed "1.0" into "2.0". The output file has to replace the name instead.
TEST_F(Staging, AFileWrittenOverAHardLinkLeavesTheLinkedFileAlone) {
  write_installed("version.txt", "1.0");
  fs::create_directories(staged(""));
  fs::create_hard_link(installed("version.txt"), staged("version.txt"));
  auto file = platform::create_output_file(staged("version.txt"), 0);
  ASSERT_TRUE(file) << file.error().message();
  // `write_all` and `close` return something that is true on failure, hence ASSERT_FALSE. The 3 is
  // the byte count of "2.0".
  ASSERT_FALSE(file->write_all("2.0", 3));
  ASSERT_FALSE(file->close());
  EXPECT_EQ(test::read_bytes(installed("version.txt")), "1.0");
  EXPECT_EQ(test::read_bytes(staged("version.txt")), "2.0");
}

TEST_F(Staging, AKeptFileIsLinkedAsThePlanSawIt) {
  // The file sits in a subfolder that `assemble` does not create, so this also covers making
  // parent folders in the staged tree.
  write_installed("Quillmoor_Data/level.bin", "level data");
  const auto plan = plan_keeping("Quillmoor_Data/level.bin");
  const auto assembly = assemble(plan);
  ASSERT_TRUE(assembly) << assembly.error().debug();
  EXPECT_TRUE(assembly->changed.empty());
  EXPECT_EQ(test::read_bytes(staged("Quillmoor_Data/level.bin")), "level data");
  // Wine does not count the links of a file.
  if (!kWindows) EXPECT_EQ(fs::hard_link_count(installed("Quillmoor_Data/level.bin")), 2u);
  EXPECT_EQ(assembly->placed.size(), 1u);
}

// The game writes a kept file between the plan and the assembly: the file is
// left to be fetched, never placed with the game's bytes under the archive's CRC.
TEST_F(Staging, AKeptFileThatChangedSinceThePlanIsLeftToBeFetched) {
  write_installed("level.bin", "level data");
  const auto plan = plan_keeping("level.bin");
  // Both texts are 10 bytes long, so the size alone cannot reveal the change.
  test::write_bytes(installed("level.bin"), "LEVEL DATA");
  const auto assembly = assemble(plan);
  ASSERT_TRUE(assembly) << assembly.error().debug();
  // A changed file is reported in a successful result, not as an error. ASSERT, because `front()`
  // on an empty vector is undefined.
  ASSERT_EQ(assembly->changed.size(), 1u);
  EXPECT_EQ(assembly->changed.front()->entry.name, "level.bin");
  EXPECT_FALSE(fs::exists(staged("level.bin")));
  EXPECT_TRUE(assembly->placed.empty());
}

#ifndef _WIN32
// Only the change time shows a write whose modification time was put back.
TEST_F(Staging, AChangeWithItsTimePutBackIsSeenByItsChangeTime) {
  write_installed("level.bin", "level data");
  const auto plan = plan_keeping("level.bin");
  const auto time = fs::last_write_time(installed("level.bin"));
  test::write_bytes(installed("level.bin"), "LEVEL DATA");
  // Size and modification time now equal what the plan recorded. Setting the time itself moves the
  // change time forward, and a program cannot put that one back through this call.
  fs::last_write_time(installed("level.bin"), time);
  const auto assembly = assemble(plan);
  ASSERT_TRUE(assembly) << assembly.error().debug();
  EXPECT_EQ(assembly->changed.size(), 1u);
}

// Under a umask of 077 the unpack makes the game 0700; a kept game must be the
// same, not gain the group's and others' execute bits.
TEST_F(Staging, KeptExecutablesHonourTheUmask) {
  const mode_t saved = ::umask(077);
  write_installed("Quillmoor.exe", "game");
  fs::permissions(installed("Quillmoor.exe"), fs::perms::owner_all);
  write_installed("tool.sh", "tool");
  fs::permissions(installed("tool.sh"), fs::perms::owner_read | fs::perms::owner_write);
  auto plan = plan_keeping("Quillmoor.exe", 0755);
  auto tool = plan_keeping("tool.sh", 0755);  // its bits differ: a copy, with the archive's bits
  plan.central.push_back(tool.central.front());
  plan.entries.push_back({plan.central.back(), tool.entries.front().relative, EntryKind::RegularFile, 0755,
                          sources::range::Action::Reuse, 0, std::nullopt, tool.entries.front().observed});
  const auto assembly = assemble(plan);
  ::umask(saved);
  ASSERT_TRUE(assembly) << assembly.error().debug();
  EXPECT_TRUE(assembly->changed.empty());
  EXPECT_EQ(fs::status(staged("Quillmoor.exe")).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::hard_link_count(installed("Quillmoor.exe")), 2u) << "linked, as its bits already match";
  EXPECT_EQ(fs::status(staged("tool.sh")).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::hard_link_count(installed("tool.sh")), 1u) << "copied";
}

// A folder of the build that is a link elsewhere is not followed: its files are fetched.
TEST_F(Staging, ThePlanDoesNotReuseThroughALinkedFolder) {
  const fs::path outside = scratch_.path() / "elsewhere";
  fs::create_directories(outside);
  test::write_bytes(outside / "level.bin", "level data");
  fs::create_directories(installed(""));
  fs::create_directory_symlink(outside, installed("Quillmoor_Data"));
  const auto stop = make_signal();
  auto crc = sources::range::file_crc32(outside / "level.bin", stop.sender);
  ASSERT_TRUE(crc);

  zip::CentralEntry entry;
  entry.stored_name = entry.name = "Quillmoor_Data/level.bin";
  entry.size = 10;
  entry.crc32 = *crc;
  entry.method = 0;  // stored
  entry.compressed_size = 10;
  entry.attributes = {kUnix, kUnixFile};
  const auto plan =
      sources::range::make_plan({entry}, {{100, std::nullopt}}, scratch_.path() / "data", std::nullopt, stop.sender);
  ASSERT_TRUE(plan) << plan.error().debug();
  ASSERT_EQ(plan->entries.size(), 1u);
  EXPECT_EQ(plan->entries.front().action, sources::range::Action::Fetch);
}
#endif

}  // namespace
}  // namespace quillmoor
