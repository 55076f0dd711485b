#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "child_process.h"
#include "platform/temp_names.h"
#include "quillmoor/anonymous_file.h"
#include "test_environment.h"

namespace quillmoor {
namespace {

namespace fs = std::filesystem;

class AnonymousFileTest : public testing::Test {
 protected:
  // Must stay declared before temp_folder_, whose initializer uses its path; on destruction the
  // variable goes first and the folder after it.
  test::ScratchFolder scratch_;
  test::ScopedEnvironmentVariable temp_folder_{test::kTempFolderVariable, scratch_.path().string()};
};

#ifndef _WIN32

// pread takes its own offset, so the content is read from the start although writing left the file
// position at the end.
std::string read_all(int fd) {
  std::string content;
  char buffer[4096];
  off_t offset = 0;
  for (ssize_t count; (count = ::pread(fd, buffer, sizeof buffer, offset)) > 0; offset += count)
    content.append(buffer, static_cast<std::size_t>(count));
  return content;
}

TEST_F(AnonymousFileTest, IsNamedInTheSystemTempFolderAndNeverVisibleThere) {
  auto file = AnonymousFile::create();
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->path().parent_path(), scratch_.path());
  EXPECT_TRUE(platform::is_temp_name(file->path().filename().string()));
  EXPECT_FALSE(fs::exists(file->path()));
  EXPECT_TRUE(fs::is_empty(scratch_.path()));
  EXPECT_NE(::fcntl(file->native_handle(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(::fcntl(file->native_handle(), F_GETFL) & O_ACCMODE, O_RDWR);
}

TEST_F(AnonymousFileTest, ClosesOnDestructionAndMovesWithItsHandle) {
  int first_handle = -1;
  int second_handle = -1;
  {
    auto first = AnonymousFile::create();
    auto second = AnonymousFile::create();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->path(), second->path());
    first_handle = first->native_handle();
    second_handle = second->native_handle();
    // Takes the handle out of the Expected, which keeps only a moved-from object; the descriptor
    // number must not change.
    AnonymousFile moved = std::move(*second);
    EXPECT_EQ(moved.native_handle(), second_handle);
    EXPECT_GE(::fcntl(first_handle, F_GETFD), 0);
  }
  // Nothing opens a descriptor between the end of the scope and these checks; a new one could
  // reuse the number and hide the close.
  EXPECT_EQ(::fcntl(first_handle, F_GETFD), -1);
  EXPECT_EQ(::fcntl(second_handle, F_GETFD), -1);
}

TEST_F(AnonymousFileTest, MissingTempFolderIsAnError) {
  // Overrides the fixture's value for this test only; the folder it names is never created.
  test::ScopedEnvironmentVariable absent{test::kTempFolderVariable, (scratch_.path() / "absent").string()};
  auto file = AnonymousFile::create();
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), std::errc::no_such_file_or_directory);
}

TEST_F(AnonymousFileTest, WriteFailureIsReported) {
  auto file = AnonymousFile::create();
  ASSERT_TRUE(file);
  // A read-only descriptor in its place makes every write fail.
  const int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // dup2 closes the temporary file and puts /dev/null under the same number, so the object goes on
  // using its handle unaware and closes the substitute at the end.
  ASSERT_GE(::dup2(read_only, file->native_handle()), 0);
  ::close(read_only);
  EXPECT_EQ(file->write_all("x", 1), std::errc::bad_file_descriptor);
}

#else

std::string read_all(HANDLE handle) {
  std::string content;
  char buffer[4096];
  // Carries the read position explicitly, so reading starts at 0 wherever the writes left the file
  // pointer.
  OVERLAPPED at{};
  DWORD count = 0;
  while (ReadFile(handle, buffer, sizeof buffer, &count, &at) && count > 0) {
    content.append(buffer, count);
    // The 64-bit position is split over two 32-bit halves, so the sum is made in 64 bits to carry
    // over: 0xFFFFF000 + 4096 gives low 0 and high 1.
    const std::uint64_t offset = ((std::uint64_t{at.OffsetHigh} << 32) | at.Offset) + count;
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  }
  return content;
}

TEST_F(AnonymousFileTest, IsPrivateToItsHandleAndGoneWhenClosed) {
  fs::path path;
  {
    auto file = AnonymousFile::create();
    ASSERT_TRUE(file) << file.error().message();
    path = file->path();
    EXPECT_EQ(path.parent_path(), scratch_.path());
    EXPECT_TRUE(platform::is_temp_name(path.filename().string()));
    // Delete-on-close: listed while open, but no one else may open it.
    EXPECT_TRUE(fs::exists(path));
    HANDLE other = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(other, INVALID_HANDLE_VALUE);
    if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(file->native_handle(), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_empty(scratch_.path()));
}

TEST_F(AnonymousFileTest, ClosesOnDestructionAndMovesWithItsHandle) {
  fs::path first_path;
  fs::path second_path;
  {
    auto first = AnonymousFile::create();
    auto second = AnonymousFile::create();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->path(), second->path());
    first_path = first->path();
    second_path = second->path();
    // The second file now depends on `moved`; it must outlive the move and still vanish with the
    // scope.
    AnonymousFile moved = std::move(*second);
    EXPECT_TRUE(fs::exists(first_path));
    EXPECT_TRUE(fs::exists(second_path));
  }
  // Delete-on-close: the last handle gone is the file gone.
  EXPECT_FALSE(fs::exists(first_path));
  EXPECT_FALSE(fs::exists(second_path));
}

TEST_F(AnonymousFileTest, MissingTempFolderIsAnError) {
  test::ScopedEnvironmentVariable absent{test::kTempFolderVariable, (scratch_.path() / "absent").string()};
  auto file = AnonymousFile::create();
  EXPECT_FALSE(file);
}

#endif

TEST_F(AnonymousFileTest, WritesEveryByteInOrder) {
  auto file = AnonymousFile::create();
  ASSERT_TRUE(file);
  std::string expected;
  for (int piece = 0; piece < 40; ++piece) {
    // Sizes run 1, 5001, 10001 up to 195001, about 3.9 million bytes in all, and the letter
    // changes per piece so that swapped or lost pieces show.
    const std::string bytes(static_cast<std::size_t>(piece) * 5000 + 1, static_cast<char>('a' + piece % 26));
    // write_all returns an error code, so false means success.
    ASSERT_FALSE(file->write_all(bytes.data(), bytes.size()));
    expected += bytes;
  }
  // An empty write must succeed and add nothing to the content compared below.
  ASSERT_FALSE(file->write_all(std::span<const std::byte>{}));
  EXPECT_EQ(read_all(file->native_handle()), expected);
}

}  // namespace
}  // namespace quillmoor
