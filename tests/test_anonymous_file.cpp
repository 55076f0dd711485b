#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "child_process.h"
#include "quillmoor/anonymous_file.h"
#include "temp_names.h"

namespace quillmoor {
namespace {

namespace fs = std::filesystem;

std::string read_all(int fd) {
  std::string content;
  char buffer[4096];
  off_t offset = 0;
  for (ssize_t count; (count = ::pread(fd, buffer, sizeof buffer, offset)) > 0; offset += count)
    content.append(buffer, static_cast<std::size_t>(count));
  return content;
}

class AnonymousFileTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* tmpdir = std::getenv("TMPDIR")) saved_tmpdir_ = tmpdir;
    ::setenv("TMPDIR", scratch_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_tmpdir_) ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

  test::ScratchFolder scratch_;
  std::optional<std::string> saved_tmpdir_;
};

TEST_F(AnonymousFileTest, IsNamedInTheSystemTempFolderAndNeverVisibleThere) {
  auto file = AnonymousFile::create();
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->path().parent_path(), scratch_.path());
  EXPECT_TRUE(detail::is_temp_name(file->path().filename().string()));
  EXPECT_FALSE(fs::exists(file->path()));
  EXPECT_TRUE(fs::is_empty(scratch_.path()));
  EXPECT_NE(::fcntl(file->native_handle(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(::fcntl(file->native_handle(), F_GETFL) & O_ACCMODE, O_RDWR);
}

TEST_F(AnonymousFileTest, WritesEveryByteInOrder) {
  auto file = AnonymousFile::create();
  ASSERT_TRUE(file);
  std::string expected;
  for (int piece = 0; piece < 40; ++piece) {
    const std::string bytes(static_cast<std::size_t>(piece) * 5000 + 1, static_cast<char>('a' + piece % 26));
    ASSERT_FALSE(file->write_all(bytes.data(), bytes.size()));
    expected += bytes;
  }
  ASSERT_FALSE(file->write_all(std::span<const std::byte>{}));
  EXPECT_EQ(read_all(file->native_handle()), expected);
}

TEST_F(AnonymousFileTest, ClosesOnDestructionUnlessReleased) {
  int kept = -1;
  int closed = -1;
  {
    auto first = AnonymousFile::create();
    auto second = AnonymousFile::create();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->path(), second->path());
    kept = first->release();
    closed = second->native_handle();
    AnonymousFile moved = std::move(*second);
    EXPECT_EQ(moved.native_handle(), closed);
  }
  EXPECT_GE(::fcntl(kept, F_GETFD), 0);
  EXPECT_EQ(::fcntl(closed, F_GETFD), -1);
  ::close(kept);
}

TEST_F(AnonymousFileTest, MissingTempFolderIsAnError) {
  ::setenv("TMPDIR", (scratch_.path() / "absent").c_str(), 1);
  auto file = AnonymousFile::create();
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), std::errc::no_such_file_or_directory);
}

TEST_F(AnonymousFileTest, WriteFailureIsReported) {
  auto file = AnonymousFile::create();
  ASSERT_TRUE(file);
  // A read-only descriptor in its place makes every write fail.
  const int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(::dup2(read_only, file->native_handle()), 0);
  ::close(read_only);
  EXPECT_EQ(file->write_all("x", 1), std::errc::bad_file_descriptor);
}

}  // namespace
}  // namespace quillmoor
