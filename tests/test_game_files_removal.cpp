#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "child_process.h"
#include "platform/files.h"
#include "quillmoor/game_files_removal.h"
#include "quillmoor/unpack.h"
#include "tree_snapshot.h"
#include "update/install/install_manifest.h"
#include "update/install/owned_paths.h"
#include "update/install/update_lock.h"

namespace quillmoor {
namespace {

namespace fs = std::filesystem;

using Files = std::map<std::string, std::string>;

void write_tree(const fs::path& root, const Files& files) {
  for (const auto& [name, content] : files) {
    fs::create_directories((root / name).parent_path());
    test::write_bytes(root / name, content);
  }
}

std::vector<fs::path> paths(std::initializer_list<const char*> names) {
  std::vector<fs::path> result;
  for (const char* name : names) result.push_back(fs::path(name).make_preferred());
  return result;
}

// A build as an install leaves it: its files, the version record and the
// install manifest that lists them; then what the game and the player added.
class GameFilesRemovalTest : public testing::Test {
 protected:
  void SetUp() override {
    install_build_at(build_);
    write_tree(build_, {{"Saves/slot1.sav", "the player's progress"}, {"notes.txt", "mine"}});
  }

  void install_build_at(const fs::path& folder) {
    const Files build{{"Quillmoor.exe", "game"}, {"Quillmoor_Data/level1.pak", "level"}, {"README.txt", "read me"}};
    write_tree(folder, build);
    EntryCrcs crcs;
    for (const auto& [name, content] : build) crcs.emplace(name, 0u);
    ASSERT_FALSE(install::record_install(folder, "1.0", crcs, {}));
    test::write_bytes(folder / "version.txt", "1.0");
  }

  // A folder link, or a skip where the system makes none (Wine's stub makes nothing).
  bool make_folder_link(const fs::path& target, const fs::path& link) {
    std::error_code error;
    fs::create_directory_symlink(target, link, error);
    const auto kind = platform::entry_kind(link);
    return !error && kind && *kind == platform::EntryKind::Link;
  }

  test::ScratchFolder scratch_;
  fs::path qlr_ = scratch_.path() / "QLR";
  fs::path build_ = qlr_ / "data";
};

TEST_F(GameFilesRemovalTest, RemovesWhatTheLauncherInstalledAndNamesWhatStays) {
  fs::create_directories(install::range_staging_folder_for(build_));
  test::write_bytes(install::range_record_file_for(build_), "record");

  const auto left = remove_game_files(build_, GameFilesRemoval::Installed);
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ(*left, paths({"Saves/slot1.sav", "notes.txt"}));
  EXPECT_EQ(test::read_bytes(build_ / "Saves/slot1.sav"), "the player's progress");
  for (const char* gone :
       {"Quillmoor.exe", "Quillmoor_Data", "README.txt", "version.txt", ".quillmoor-install-manifest.json"})
    EXPECT_FALSE(fs::exists(build_ / gone)) << gone;
  EXPECT_FALSE(fs::exists(install::range_staging_folder_for(build_)));
  EXPECT_FALSE(fs::exists(install::range_record_file_for(build_)));
  EXPECT_FALSE(fs::exists(install::update_lock_file_for(build_)));
}

TEST_F(GameFilesRemovalTest, EverythingLeavesNothingOfTheGameFolder) {
  const auto left = remove_game_files(build_, GameFilesRemoval::Everything);
  ASSERT_TRUE(left) << left.error();
  EXPECT_TRUE(left->empty());
  EXPECT_FALSE(fs::exists(build_));
  EXPECT_TRUE(fs::is_empty(qlr_)) << "the lock file goes too";
}

// An install cut short left the previous build aside with the game's save in
// it: it comes back first, so the save is kept and the build's files go.
TEST_F(GameFilesRemovalTest, AnInterruptedInstallIsPutRightFirst) {
  fs::rename(build_, install::previous_build_folder_for(build_));
  fs::create_directories(install::staging_folder_for(build_));
  const auto left = remove_game_files(build_, GameFilesRemoval::Installed);
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ(*left, paths({"Saves/slot1.sav", "notes.txt"}));
  EXPECT_FALSE(fs::exists(install::previous_build_folder_for(build_)));
  EXPECT_FALSE(fs::exists(install::staging_folder_for(build_)));
}

TEST_F(GameFilesRemovalTest, NothingIsRemovedWhileALauncherUpdates) {
  const auto before = test::snapshot_tree(build_);
  auto lock = install::UpdateLock::take(build_);
  ASSERT_TRUE(lock);
  const auto left = remove_game_files(build_, GameFilesRemoval::Everything);
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error(), "another launcher is updating the game");
  EXPECT_EQ(test::snapshot_tree(build_), before);
}

TEST_F(GameFilesRemovalTest, WithoutAnInstallManifestOnlyTheVersionRecordGoes) {
  fs::remove(build_ / std::string(install::kInstallManifestName));
  const auto left = remove_game_files(build_, GameFilesRemoval::Installed);
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ(*left, paths({"Quillmoor.exe", "Quillmoor_Data/level1.pak", "README.txt", "Saves/slot1.sav", "notes.txt"}));
}

// A folder the player linked elsewhere (another disk) is never walked: its
// files, listed or not, stay where they are; at most the link itself goes.
TEST_F(GameFilesRemovalTest, ALinkInsideTheGameFolderIsNeverFollowed) {
  const fs::path elsewhere = scratch_.path() / "other disk" / "Quillmoor_Data";
  fs::create_directories(elsewhere.parent_path());
  fs::rename(build_ / "Quillmoor_Data", elsewhere);
  test::write_bytes(elsewhere / "mine.txt", "not the launcher's");
  if (!make_folder_link(elsewhere, build_ / "Quillmoor_Data")) GTEST_SKIP() << "no folder links here";
  const auto before = test::snapshot_tree(elsewhere.parent_path());

  const auto left = remove_game_files(build_, GameFilesRemoval::Installed);
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ(*left, paths({"Quillmoor_Data", "Saves/slot1.sav", "notes.txt"}));
  EXPECT_EQ(test::snapshot_tree(elsewhere.parent_path()), before);

  const auto all = remove_game_files(build_, GameFilesRemoval::Everything);
  ASSERT_TRUE(all) << all.error();
  EXPECT_TRUE(all->empty());
  EXPECT_FALSE(fs::exists(build_));
  EXPECT_EQ(test::snapshot_tree(elsewhere.parent_path()), before);
}

// A game folder that is itself a link (the game moved to another disk) is
// where the launcher installed: the build's files go from there, the save
// stays; asked for everything, the folder it leads to and the link go.
TEST_F(GameFilesRemovalTest, AGameFolderThatIsALinkIsCleanedWhereItLeads) {
  const fs::path moved = scratch_.path() / "other disk" / "QLR data";
  fs::create_directories(moved.parent_path());
  fs::rename(build_, moved);
  if (!make_folder_link(moved, build_)) GTEST_SKIP() << "no folder links here";

  const auto left = remove_game_files(build_, GameFilesRemoval::Installed);
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ(*left, paths({"Saves/slot1.sav", "notes.txt"}));
  EXPECT_FALSE(fs::exists(moved / "Quillmoor.exe"));
  EXPECT_EQ(test::read_bytes(moved / "Saves/slot1.sav"), "the player's progress");

  const auto all = remove_game_files(build_, GameFilesRemoval::Everything);
  ASSERT_TRUE(all) << all.error();
  EXPECT_TRUE(all->empty());
  EXPECT_FALSE(fs::exists(moved));
  EXPECT_FALSE(fs::exists(fs::symlink_status(build_)));
}

TEST_F(GameFilesRemovalTest, AGameThatWasNeverInstalledLeavesNothingToDo) {
  fs::remove_all(build_);
  const auto left = remove_game_files(build_, GameFilesRemoval::Installed);
  ASSERT_TRUE(left) << left.error();
  EXPECT_TRUE(left->empty());
  EXPECT_TRUE(fs::is_empty(qlr_));
}

}  // namespace
}  // namespace quillmoor
