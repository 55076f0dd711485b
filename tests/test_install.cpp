#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "child_process.h"
#include "platform/files.h"
#include "platform/temp_folder.h"
#include "quillmoor/install.h"
#include "quillmoor/install_recovery.h"
#include "quillmoor/unpack.h"
#include "test_environment.h"
#include "tmpfs_mount.h"
#include "tree_snapshot.h"
#include "update/install/install_manifest.h"
#include "update/install/install_steps.h"
#include "update/install/owned_paths.h"
#include "update/install/quick_check.h"
#include "update/install/update_lock.h"
#include "zip_builder.h"

namespace quillmoor {
namespace {

namespace fs = std::filesystem;
using install::InstallStep;
using Kind = UpdateError::Kind;
using Files = std::map<std::string, std::string>;

// Regular files below `root` with their contents, by relative path.
Files files_in(const fs::path& root) {
  // A missing root gives an empty map, the same as a folder without files. Symlinks are left out
  // because their own status is read, and empty folders leave no trace, so tests that care about
  // either must check separately.
  Files files;
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.symlink_status().type() == fs::file_type::regular)
      files[fs::relative(entry.path(), root).generic_string()] = test::read_bytes(entry.path());
  return files;
}

// Adds to or overwrites what is already below root; files that are not in the map stay.
void write_tree(const fs::path& root, const Files& files) {
  for (const auto& [name, content] : files) {
    fs::create_directories((root / name).parent_path());
    test::write_bytes(root / name, content);
  }
}

bool is_executable(const fs::path& path) {
  return (fs::status(path).permissions() & fs::perms::owner_exec) != fs::perms::none;
}

const Files kOldBuild{{"Quillmoor.exe", "old game"},
                      {"old.pak", "old data"},
                      {"version.txt", "1.0"},
                      {"saves/slot1.sav", "written by the game"}};
// Ships no version.txt, so a record found after installing this tree was written by the install.
const Files kNewTree{{"Quillmoor.exe", "new game"}, {"data/new.pak", "new data"}};

// Takes the map by value, so the shared constants stay as they are. An existing version.txt entry
// is overwritten.
Files with_version(Files files, const std::string& version) {
  files["version.txt"] = version;
  return files;
}

class Install : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(scratch_.path() / "tmp");
    use_system_temp(scratch_.path() / "tmp");
  }

  void TearDown() override { temp_variable_.reset(); }

  // Only names the folder; unpack_new_tree or unpack_archive creates it. The name is ".tmp" plus
  // six characters, the form remove_owned_tree accepts in the OwnedPaths test below. Tests that
  // move to another file system call this again before they unpack.
  void use_system_temp(const fs::path& folder) {
    temp_variable_.reset();
    temp_variable_.emplace(test::kTempFolderVariable, folder.string());
    temp_folder_ = folder / ".tmpInStAl";
  }

  void install_old_build() {
    write_tree(build_, kOldBuild);
    fs::permissions(build_ / "Quillmoor.exe", fs::perms::owner_exec, fs::perm_options::add);
  }

  void unpack_new_tree(const Files& files = kNewTree) {
    fs::create_directories(temp_folder_);
    write_tree(temp_folder_, files);
    fs::permissions(temp_folder_ / "Quillmoor.exe",
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }

  Expected<void, UpdateError> install(const std::string& version = "2.0") {
    return install_build(temp_folder_, build_, version_file_, version);
  }

  Expected<void, UpdateError> install_crashing_after(InstallStep step, const std::string& version) {
    return install::install_build_stopping_after(temp_folder_, build_, version_file_, version, step);
  }

  // Only the build folder, its install siblings and the temporary folder may change.
  std::vector<fs::path> changes_elsewhere(const test::TreeSnapshot& before) const {
    return test::changes_outside(
        before, test::snapshot_tree(scratch_.path()),
        {build_, install::staging_folder_for(build_), install::previous_build_folder_for(build_), temp_folder_});
  }

  void expect_no_leftovers() const {
    EXPECT_FALSE(fs::exists(install::staging_folder_for(build_)));
    EXPECT_FALSE(fs::exists(install::previous_build_folder_for(build_)));
    EXPECT_EQ(std::distance(fs::directory_iterator(build_.parent_path()), fs::directory_iterator{}), 1);
  }

  // Declared first because the paths below are initialised from it, and so destroyed last.
  test::ScratchFolder scratch_;
  // None of the folders between the scratch folder and the build exist at the start, so a first
  // install has to create them.
  fs::path build_ = scratch_.path() / "share" / "tarnwick" / "QLR" / "data";
  fs::path version_file_ = build_ / "version.txt";
  fs::path temp_folder_;
  std::optional<test::ScopedEnvironmentVariable> temp_variable_;
};

TEST_F(Install, ReplacesTheBuildAndRecordsTheVersion) {
  install_old_build();
  unpack_new_tree();
  // Taken after both trees are in place, so the only differences seen later are those the install
  // made.
  const auto before = test::snapshot_tree(scratch_.path());
  const auto result = install("2.0");
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(files_in(build_), with_version(kNewTree, "2.0"));
  EXPECT_TRUE(is_executable(build_ / "Quillmoor.exe"));
  EXPECT_FALSE(fs::exists(temp_folder_));
  expect_no_leftovers();
  EXPECT_EQ(changes_elsewhere(before), std::vector<fs::path>{});
}

TEST_F(Install, FirstInstallCreatesTheFoldersAboveTheBuild) {
  unpack_new_tree();
  ASSERT_TRUE(install("1.0"));
  EXPECT_EQ(files_in(build_), with_version(kNewTree, "1.0"));
  expect_no_leftovers();
}

TEST_F(Install, VersionFileHoldsExactlyTheVersionText) {
  // Each round installs over the build of the round before. The shipped version.txt must be
  // replaced, and the bytes must match exactly: no trimming, no line-end conversion, no change to
  // multi-byte characters, and an empty version gives an empty record.
  for (const std::string version : {"2.0", "2.0\n", "v\xC3\x9F-\xE2\x82\xAC \r\n", ""}) {
    unpack_new_tree(with_version(kNewTree, "the archive's own record"));
    ASSERT_TRUE(install(version));
    EXPECT_EQ(test::read_bytes(version_file_), version);
  }
}

TEST_F(Install, NothingToInstallLeavesTheOldBuildUntouched) {
  install_old_build();
  const auto build_before = test::snapshot_tree(build_);
  // The missing folder has to come first, because the second round creates it and leaves it empty.
  // Both must give the same error.
  for (const bool folder_exists : {false, true}) {
    if (folder_exists) fs::create_directories(temp_folder_);
    const auto result = install();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Kind::IoError);
    EXPECT_EQ(result.error().message(), "the archive holds nothing to install");
    EXPECT_EQ(test::snapshot_tree(build_), build_before);
    EXPECT_EQ(files_in(build_), kOldBuild);
    expect_no_leftovers();
  }
}

TEST_F(Install, FailedVersionWritePutsTheOldBuildBack) {
  install_old_build();
  Files tree = kNewTree;
  unpack_new_tree(tree);
  // A non-empty folder under the record's name: a regular file can neither be written there nor
  // renamed over it, so the install fails after it has a valid tree to work with.
  fs::create_directories(temp_folder_ / "version.txt" / "in the way");
  const auto result = install();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::IoError);
  EXPECT_EQ(files_in(build_), kOldBuild);
  expect_no_leftovers();
}

TEST_F(Install, StagesAcrossFileSystemsByCopying) {
  // A rename cannot cross file systems, so with the temporary folder on its own mount the new tree
  // can reach the build only as a copy.
  test::TmpfsMount tmpfs(scratch_.path() / "tmpfs", "4m");
  if (!tmpfs.available()) GTEST_SKIP() << tmpfs.failure();
  use_system_temp(tmpfs.path());
  install_old_build();
  unpack_new_tree();
  // files_in doesn't list folders, so this one gets its own check below. Like the executable bit,
  // it is something a copy of file contents alone would lose.
  fs::create_directories(temp_folder_ / "empty-folder");
  ASSERT_TRUE(install());
  EXPECT_EQ(files_in(build_), with_version(kNewTree, "2.0"));
  EXPECT_TRUE(is_executable(build_ / "Quillmoor.exe"));
  EXPECT_TRUE(fs::is_directory(build_ / "empty-folder"));
  EXPECT_FALSE(fs::exists(temp_folder_));
  expect_no_leftovers();
}

TEST_F(Install, DiskFullDuringUnpackKeepsTheOldBuild) {
  // The archive's single file is 4 << 20 bytes, 4 MiB, against 1 MiB of space. Unpacking therefore
  // fails partway and the install is never reached.
  test::TmpfsMount tmpfs(scratch_.path() / "tmpfs", "1m");
  if (!tmpfs.available()) GTEST_SKIP() << tmpfs.failure();
  use_system_temp(tmpfs.path());
  install_old_build();
  // Zeros compress well: the archive fits, its content does not.
  auto archive = test::archive_file_with(test::make_zip({{"Quillmoor.exe", std::string(4 << 20, '\0')}}));
  auto channel = make_event_channel();
  auto stop = make_signal();
  const auto unpacked = unpack_archive(archive, temp_folder_, channel.sender, stop.sender);
  ASSERT_FALSE(unpacked);
  EXPECT_EQ(unpacked.error().kind(), Kind::IoError);
  EXPECT_EQ(*unpacked.error().io_error(), std::errc::no_space_on_device);
  EXPECT_EQ(files_in(build_), kOldBuild);
}

// One crash point and the exact files expected once recovery has run.
struct CrashCase {
  InstallStep step;
  Files after_recovery;  // the build a restart finds
};

// The names also become part of test names, where GoogleTest accepts only letters, digits and
// underscores. A new step needs a case here, as "?" would be rejected there.
const char* step_name(InstallStep step) {
  switch (step) {
    case InstallStep::Staged: return "Staged";
    case InstallStep::OldBuildMovedAside: return "OldBuildMovedAside";
    case InstallStep::NewBuildMovedIn: return "NewBuildMovedIn";
    case InstallStep::VersionWritten: return "VersionWritten";
  }
  return "?";
}

// Lets GoogleTest print the step in its output instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const CrashCase& c) { return out << step_name(c.step); }

class InstallCrash : public Install, public testing::WithParamInterface<CrashCase> {};

TEST_P(InstallCrash, NextRunRepairsWhatACrashLeft) {
  install_old_build();
  unpack_new_tree();
  ASSERT_FALSE(install_crashing_after(GetParam().step, "2.0"));

  // What a restart does before it reads the installed version.
  const auto recovered = recover_interrupted_install(build_);
  ASSERT_TRUE(recovered) << recovered.error().debug();
  EXPECT_EQ(files_in(build_), GetParam().after_recovery);
  expect_no_leftovers();

  // And a clean run afterwards installs as usual.
  fs::remove_all(temp_folder_);
  unpack_new_tree();
  // A version that differs from the crashed run's 2.0, so a record surviving from that run would
  // fail the comparison.
  ASSERT_TRUE(install("3.0"));
  EXPECT_EQ(files_in(build_), with_version(kNewTree, "3.0"));
  expect_no_leftovers();
}

// The outcome turns at NewBuildMovedIn: before it recovery must end on the old build, even when
// that was already moved aside, and from it on the new build stays. The maps used here are defined
// earlier in the same file, which guarantees they are initialised first.
const CrashCase kCrashAtEveryStep[] = {
    {InstallStep::Staged, kOldBuild},
    {InstallStep::OldBuildMovedAside, kOldBuild},
    // The record goes in with the new tree.
    {InstallStep::NewBuildMovedIn, with_version(kNewTree, "2.0")},
    {InstallStep::VersionWritten, with_version(kNewTree, "2.0")},
};

INSTANTIATE_TEST_SUITE_P(EveryStep, InstallCrash, testing::ValuesIn(kCrashAtEveryStep));

// An update that reuses unchanged files by hard link may stage a version file
// that is a file of the installed build under another name: a build that ships
// a version.txt equal to the installed record, or (as far as the install can
// tell) any installed file, here the game itself. Writing the new record must
// not reach the installed build through that link: a crash before the swap
// would leave the old files under the new record, which the next run takes
// for the new build.
struct LinkedFile {
  const char* name;
  const char* path;  // the installed file the staged version.txt is a hard link to
};

std::ostream& operator<<(std::ostream& out, const LinkedFile& linked) { return out << linked.path; }

class InstallCrashWithLinkedRecord : public Install,
                                     public testing::WithParamInterface<std::tuple<CrashCase, LinkedFile>> {
 protected:
  const CrashCase& crash() const { return std::get<0>(GetParam()); }

  // Needs an installed build to link to and a temporary folder without version.txt, since creating
  // a hard link over an existing name throws. Both folders must also share a file system.
  void stage_new_tree_linked_to_installed_file() {
    unpack_new_tree();
    fs::create_hard_link(build_ / std::get<1>(GetParam()).path, temp_folder_ / "version.txt");
  }
};

TEST_P(InstallCrashWithLinkedRecord, LeavesTheOldBuildUnchangedOrTheNewOneWhole) {
  install_old_build();
  stage_new_tree_linked_to_installed_file();
  ASSERT_FALSE(install_crashing_after(crash().step, "2.0"));

  const auto recovered = recover_interrupted_install(build_);
  ASSERT_TRUE(recovered) << recovered.error().debug();
  // With the game as link target, a record written through the link would leave Quillmoor.exe
  // reading "2.0" instead of "old game".
  EXPECT_EQ(files_in(build_), crash().after_recovery) << "neither the old build unchanged nor the new one whole";
  expect_no_leftovers();

  // A whole install through such a link ends on the new build alone.
  fs::remove_all(temp_folder_);
  // The link now points into whatever build recovery left. After NewBuildMovedIn, for example, the
  // staged version.txt starts out holding "new game" and must still end as "3.0".
  stage_new_tree_linked_to_installed_file();
  ASSERT_TRUE(install("3.0"));
  EXPECT_EQ(files_in(build_), with_version(kNewTree, "3.0"));
  expect_no_leftovers();
}

INSTANTIATE_TEST_SUITE_P(EveryStep, InstallCrashWithLinkedRecord,
                         testing::Combine(testing::ValuesIn(kCrashAtEveryStep),
                                          testing::Values(LinkedFile{"TheRecord", "version.txt"},
                                                          LinkedFile{"TheGame", "Quillmoor.exe"})),
                         [](const testing::TestParamInfo<InstallCrashWithLinkedRecord::ParamType>& info) {
                           // Gives names such as Staged_LinkedToTheRecord, which must be unique
                           // across the suite.
                           return std::string(step_name(std::get<0>(info.param).step)) + "_LinkedTo" +
                                  std::get<1>(info.param).name;
                         });

TEST(RenameFolder, ReplacesAnEmptyFolderButNeverAFullOne) {
  test::ScratchFolder scratch;
  const fs::path from = scratch.path() / "from";
  const fs::path empty = scratch.path() / "empty";
  const fs::path full = scratch.path() / "full";
  write_tree(from, {{"a", "moved"}});
  fs::create_directory(empty);
  write_tree(full, {{"b", "kept"}});

  // The result is an error, so true means the rename was refused. The source must survive this
  // refusal, as the next rename moves it.
  EXPECT_TRUE(platform::rename_folder(from, full));
  EXPECT_EQ(files_in(full), (Files{{"b", "kept"}}));
  ASSERT_FALSE(platform::rename_folder(from, empty));
  EXPECT_EQ(files_in(empty), (Files{{"a", "moved"}}));
  EXPECT_FALSE(fs::exists(from));
  // The source was moved away above, so renaming it again has to fail.
  EXPECT_TRUE(platform::rename_folder(from, scratch.path() / "anywhere"));
}

TEST(OwnedPaths, RecursiveDeleteRefusesFoldersTheLauncherDidNotMake) {
  test::ScratchFolder scratch;
  const fs::path build = scratch.path() / "data";
  const struct {
    fs::path folder;
    bool owned;
  } cases[] = {
      {scratch.path() / ".tmpAbC123", true},
      {install::staging_folder_for(build), true},
      {install::previous_build_folder_for(build), true},
      {build, false},
      {scratch.path() / "data.backup", false},
      {scratch.path() / ".tmpAbC12", false},
      {scratch.path() / "other" / "data.previous", false},
  };
  for (const auto& c : cases) {
    fs::create_directories(c.folder);
    test::write_bytes(c.folder / "file", "x");
    const std::error_code error = install::remove_owned_tree(c.folder, build);
    EXPECT_EQ(!error, c.owned) << c.folder;
    EXPECT_EQ(fs::exists(c.folder), !c.owned) << c.folder;
  }
  EXPECT_EQ(install::remove_owned_tree("/", "/"), install::InstallError::NotOwned);
  EXPECT_EQ(install::remove_owned_tree("/.previous", "/"), install::InstallError::NotOwned);
}

// The update lock file names a run's temporary folder before the folder
// exists, so that a run killed at any moment leaves no folder the next run
// does not know of: a name whose folder was never made is nothing to remove,
// a folder that was made goes.
TEST(UpdateLock, TemporaryFolderIsRecordedBeforeItExistsAndTheNextRunRemovesIt) {
  test::ScratchFolder scratch;
  const fs::path build = scratch.path() / "data";
  const fs::path lock_file = install::update_lock_file_for(build);
  for (const bool made : {false, true}) {
    SCOPED_TRACE(made ? "killed once the folder was made" : "killed between the record and the folder");
    fs::path recorded;
    {
      auto lock = install::UpdateLock::take(build);
      ASSERT_TRUE(lock);
      const auto folder = platform::create_temp_folder_in(scratch.path(), [&](const fs::path& candidate) {
        lock->record_temp_folder(candidate);
        EXPECT_FALSE(fs::exists(candidate));
        EXPECT_EQ(test::read_bytes(lock_file), candidate.string() + "\n");
        recorded = candidate;
      });
      ASSERT_TRUE(folder) << folder.error().message();
      EXPECT_EQ(*folder, recorded);
      test::write_bytes(*folder / "partial.bin", "x");
      if (!made) fs::remove_all(*folder);
    }  // The killed run's lock goes with it; its record stays.
    auto next = install::UpdateLock::take(build);
    ASSERT_TRUE(next);
    next->remove_stale_temp_folders();
    EXPECT_FALSE(fs::exists(recorded));
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator{}), 1)
        << "only the lock file is left";
  }
}

// The quick check every start makes: what the manifest lists must still be a
// regular file of its recorded size and time; a large build is looked at by
// several threads, whose findings all count; a file it does not list is none
// of its business; a record that cannot be read is said so, not guessed at.
TEST_F(Install, QuickCheckNamesEveryListedFileThatIsMissingOrChanged) {
  Files build;
  for (int i = 0; i < 6000; ++i) build["data/part" + std::to_string(i / 100) + "/a" + std::to_string(i)] = "x";
  write_tree(build_, build);
  EntryCrcs crcs;
  for (const auto& [name, content] : build) crcs.emplace(name, 0u);
  ASSERT_FALSE(install::record_install(build_, "1.0", crcs, {}));
  auto intact = install::files_not_as_installed(build_);
  ASSERT_TRUE(intact) << intact.error();
  EXPECT_TRUE(intact->empty());

  fs::remove(build_ / "data/part0/a5");                       // the first thread's share
  test::write_bytes(build_ / "data/part59/a5999", "longer");  // the last thread's
  fs::remove(build_ / "data/part30/a3000");                   // a folder where a file was
  fs::create_directories(build_ / "data/part30/a3000");
  write_tree(build_, {{"saves/slot1.sav", "the player's own"}});  // not listed
  const auto damaged = install::files_not_as_installed(build_);
  ASSERT_TRUE(damaged) << damaged.error();
  EXPECT_EQ(*damaged, (std::vector<std::string>{"data/part0/a5", "data/part30/a3000", "data/part59/a5999"}));

  test::write_bytes(build_ / std::string(install::kInstallManifestName), "{\"format\":");
  const auto unreadable = install::files_not_as_installed(build_);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "the install manifest is damaged");
}

}  // namespace
}  // namespace quillmoor
