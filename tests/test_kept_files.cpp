// The player's files carried from an installed build into a staged one:
// linked where the system allows, copied elsewhere, never taken from the
// installed build, and never through what the new build has in the way.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/mount.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine_support.h"
#include "file_contents.h"
#include "test_environment.h"
#include "update/install/install_manifest.h"
#include "update/install/kept_files.h"

namespace quillmoor::install {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

class KeptFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test::make_scratch_folder("quillmoor-kept-");
    fs::create_directories(installed());
    fs::create_directories(staged());
    test::LogCapture::instance().clear();
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path installed() const { return root_ / "data"; }
  virtual fs::path staged() const { return root_ / "staged"; }

  void stage_keep_file(const std::string& text) { write_file(staged() / std::string(kKeepFileName), text); }

  std::vector<std::string> warnings() const {
    std::vector<std::string> texts;
    for (const auto& record : test::LogCapture::instance().records())
      if (record.level == spdlog::level::warn) texts.push_back(record.text);
    return texts;
  }

  fs::path root_;
};

TEST_F(KeptFiles, TheInstalledBuildKeepsItsCopyAndTheLaunchersOwnFilesStayTheNewBuilds) {
  stage_keep_file("saves/\n*.txt\n.quillmoor*\n");
  write_file(installed() / "saves" / "slot1.sav", "slot one");
  write_file(installed() / "notes.txt", "the player's notes");
  write_file(installed() / "version.txt", "1.0");
  write_file(installed() / std::string(kInstallManifestName), "the old record");
  write_file(installed() / std::string(kKeepFileName), "the old patterns\n");
  write_file(installed() / "Quillmoor.exe", "old game");
  write_file(staged() / "notes.txt", "the studio's notes");
  write_file(staged() / "Quillmoor.exe", "new game");
  write_file(staged() / "version.txt", "2.0");

  const KeepPatterns patterns = read_keep_patterns(staged());
  ASSERT_EQ(carry_kept_files(patterns, installed(), staged()), std::error_code());
  EXPECT_EQ(read_file(staged() / "saves" / "slot1.sav"), "slot one");
  EXPECT_EQ(read_file(staged() / "notes.txt"), "the player's notes");
  EXPECT_EQ(read_file(staged() / "Quillmoor.exe"), "new game");
  EXPECT_EQ(read_file(staged() / "version.txt"), "2.0");
  EXPECT_FALSE(fs::exists(staged() / std::string(kInstallManifestName)));
  EXPECT_EQ(read_file(staged() / std::string(kKeepFileName)), "saves/\n*.txt\n.quillmoor*\n");
  // Linked, not moved: both builds hold the file until the swap.
  EXPECT_EQ(read_file(installed() / "saves" / "slot1.sav"), "slot one");
  EXPECT_EQ(read_file(installed() / "notes.txt"), "the player's notes");
#ifndef _WIN32  // Wine does not count the links of a file.
  EXPECT_EQ(fs::hard_link_count(installed() / "saves" / "slot1.sav"), 2u);
#endif
  EXPECT_TRUE(warnings().empty()) << ::testing::PrintToString(warnings());
}

TEST_F(KeptFiles, WhatTheNewBuildHasInTheWayIsLeftAsItIsWithAWarning) {
  stage_keep_file("saves/\nconfig/\n");
  write_file(installed() / "saves" / "slot1.sav", "slot one");
  write_file(installed() / "saves" / "slot2.sav", "slot two");
  write_file(installed() / "config" / "game.cfg", "the player's config");
  fs::create_directories(staged() / "saves" / "slot1.sav" / "inside");
  write_file(staged() / "config", "a file where the player has a folder");

  ASSERT_EQ(carry_kept_files(read_keep_patterns(staged()), installed(), staged()), std::error_code());
  EXPECT_TRUE(fs::is_directory(staged() / "saves" / "slot1.sav" / "inside"));
  EXPECT_EQ(read_file(staged() / "saves" / "slot2.sav"), "slot two");
  EXPECT_EQ(read_file(staged() / "config"), "a file where the player has a folder");
  auto warned = warnings();
  std::sort(warned.begin(), warned.end());
  EXPECT_EQ(warned, (std::vector<std::string>{
                        "kept files: the player's config/game.cfg is not kept: the new build has a file at config",
                        "kept files: the player's saves/slot1.sav is not kept: the new build has a folder at its path",
                    }));
}

TEST_F(KeptFiles, KeptPathsAreLeftOutOfTheInstallRecord) {
  stage_keep_file("saves/\n*.ini\n");
  const KeepPatterns patterns = read_keep_patterns(staged());
  EntryCrcs crcs = {{"settings.ini", 1}, {"saves/a.sav", 2}, {"Quillmoor.exe", 3}, {"data/settings.ini", 4}};
  std::vector<signing::ManifestEntry> entries = {{"settings.ini", 1, {}}, {"Quillmoor.exe", 3, {}}};
  leave_out_kept_files(patterns, crcs, entries);
  EXPECT_EQ(crcs, (EntryCrcs{{"Quillmoor.exe", 3}, {"data/settings.ini", 4}}));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "Quillmoor.exe");
}

TEST_F(KeptFiles, ABuildWithoutAKeepFileOrWithABadOneKeepsNothing) {
  write_file(installed() / "saves" / "slot1.sav", "slot one");
  EXPECT_TRUE(read_keep_patterns(staged()).empty());
  stage_keep_file("../saves/\n/etc/\n");
  const KeepPatterns patterns = read_keep_patterns(staged());
  EXPECT_TRUE(patterns.empty());
  ASSERT_EQ(carry_kept_files(patterns, installed(), staged()), std::error_code());
  EXPECT_FALSE(fs::exists(staged() / "saves"));
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "kept files: the pattern \"../saves/\" is ignored: it climbs out of the build (\"..\")",
                            "kept files: the pattern \"/etc/\" is ignored: it is absolute; patterns start at the "
                            "build's top folder",
                        }));
  // The log shows a refused line short, as UTF-8 and without its control characters.
  test::LogCapture::instance().clear();
  stage_keep_file("tab\there\nbad\xff\n\x1b" + std::string(149, 'a') + "\n");
  EXPECT_TRUE(read_keep_patterns(staged()).empty());
  EXPECT_EQ(warnings(),
            (std::vector<std::string>{
                "kept files: the pattern \"tab?here\" is ignored: it holds a control character",
                "kept files: the pattern \"bad\xef\xbf\xbd\" is ignored: it is not UTF-8",
                "kept files: the pattern \"?" + std::string(99, 'a') + "...\" is ignored: it holds a control character",
            }));
}

// Without case on Windows, whose file systems ignore it; exactly elsewhere.
TEST_F(KeptFiles, NamesAreComparedAsTheSystemComparesThem) {
#ifdef _WIN32
  constexpr bool kIgnoresCase = true;
#else
  constexpr bool kIgnoresCase = false;
#endif
  stage_keep_file("Saves/\n*.INI\n");
  write_file(installed() / "saves" / "slot1.sav", "slot one");
  write_file(installed() / "settings.ini", "the player's settings");
  ASSERT_EQ(carry_kept_files(read_keep_patterns(staged()), installed(), staged()), std::error_code());
  EXPECT_EQ(fs::exists(staged() / "saves" / "slot1.sav"), kIgnoresCase);
  EXPECT_EQ(fs::exists(staged() / "settings.ini"), kIgnoresCase);
  EntryCrcs crcs = {{"SETTINGS.ini", 1}};
  std::vector<signing::ManifestEntry> entries;
  leave_out_kept_files(read_keep_patterns(staged()), crcs, entries);
  EXPECT_EQ(crcs.empty(), kIgnoresCase);
}

#ifndef _WIN32
TEST_F(KeptFiles, LinksAreNeitherCarriedNorFollowed) {
  stage_keep_file("saves/\nlinked/\n");
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  write_file(installed() / "saves" / "slot1.sav", "slot one");
  fs::create_symlink(outside / "secret", installed() / "saves" / "link.sav");
  fs::create_directory_symlink(outside, installed() / "linked");
  write_file(outside / "secret", "not the player's save");
  // The new build's own link where the player's folder goes.
  fs::create_directory_symlink(outside, staged() / "saves");

  ASSERT_EQ(carry_kept_files(read_keep_patterns(staged()), installed(), staged()), std::error_code());
  EXPECT_FALSE(fs::exists(outside / "slot1.sav"));
  EXPECT_FALSE(fs::exists(staged() / "linked"));
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "kept files: the player's saves/slot1.sav is not kept: the new build has a link at saves",
                        }));
}

// A staged tree on another file system: the files are copied, with their
// content, time and executable bit, and the installed build keeps its own.
class KeptFilesOnAnotherVolume : public KeptFiles {
 protected:
  void SetUp() override {
    KeptFiles::SetUp();
    fs::create_directories(mount_point());
    mounted_ = ::mount("tmpfs", mount_point().c_str(), "tmpfs", 0, "size=1m") == 0;
    if (mounted_) fs::create_directories(staged());
  }
  void TearDown() override {
    if (mounted_) ::umount(mount_point().c_str());
    KeptFiles::TearDown();
  }
  fs::path mount_point() const { return root_ / "other-volume"; }
  fs::path staged() const override { return mount_point() / "staged"; }

  bool mounted_ = false;
};

TEST_F(KeptFilesOnAnotherVolume, TheyAreCopiedWithTheirTimeAndMode) {
  if (!mounted_) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  stage_keep_file("saves/\ntools/\n");
  write_file(installed() / "saves" / "slot1.sav", std::string(200000, 's'));
  write_file(installed() / "tools" / "mod.sh", "#!/bin/sh\n");
  fs::permissions(installed() / "tools" / "mod.sh", fs::perms::owner_exec, fs::perm_options::add);
  const auto time = fs::last_write_time(installed() / "saves" / "slot1.sav") - std::chrono::hours(24);
  fs::last_write_time(installed() / "saves" / "slot1.sav", time);
  write_file(staged() / "saves" / "slot1.sav", "the studio's");

  ASSERT_EQ(carry_kept_files(read_keep_patterns(staged()), installed(), staged()), std::error_code());
  EXPECT_EQ(read_file(staged() / "saves" / "slot1.sav"), std::string(200000, 's'));
  EXPECT_EQ(fs::last_write_time(staged() / "saves" / "slot1.sav"), time);
  EXPECT_NE(fs::status(staged() / "tools" / "mod.sh").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(read_file(installed() / "saves" / "slot1.sav"), std::string(200000, 's'));
  EXPECT_EQ(fs::hard_link_count(installed() / "saves" / "slot1.sav"), 1u);
}

// A disk that fills during the copy fails the install, and the installed build keeps its files.
TEST_F(KeptFilesOnAnotherVolume, ACopyThatDoesNotFitFailsTheInstall) {
  if (!mounted_) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  stage_keep_file("saves/\n");
  write_file(installed() / "saves" / "big.sav", std::string(2 << 20, 'b'));
  const auto error = carry_kept_files(read_keep_patterns(staged()), installed(), staged());
  EXPECT_EQ(error, std::errc::no_space_on_device) << error.message();
  EXPECT_EQ(fs::file_size(installed() / "saves" / "big.sav"), std::uintmax_t{2 << 20});
}
#endif

}  // namespace
}  // namespace quillmoor::install
