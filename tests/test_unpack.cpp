#include <gtest/gtest.h>
#include <zip.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "child_process.h"
#include "engine_support.h"
#include "paths.h"
#include "platform/files.h"
#include "platform/sha256.h"
#include "quillmoor/unpack.h"
#include "test_environment.h"
#include "tree_snapshot.h"
#include "update/signed_build.h"
#include "update/zip/zip_records.h"
#include "zip_builder.h"

namespace quillmoor {
namespace {

namespace fs = std::filesystem;
using Kind = UpdateError::Kind;
using test::ZipEntryInput;

// Unix file types as archives record them, whatever system reads them.
constexpr std::uint32_t kRegular = 0100000;
constexpr std::uint32_t kFolder = 0040000;
constexpr std::uint32_t kLink = 0120000;

std::string sample(const std::string& relative) { return test::read_bytes(test::test_data() / "zip" / relative); }

// Regular files below `root`, by path relative to it, with their sizes.
std::map<std::string, std::uintmax_t> regular_files(const fs::path& root) {
  std::map<std::string, std::uintmax_t> files;
  // An unpack that fails early may leave no folder, and iterating over a missing one throws; an
  // empty map lets such tests compare as usual.
  if (!fs::exists(root)) return files;
  // `symlink_status` looks at the entry itself, so a link to a file is not counted as a file.
  // `generic_string` writes "/" on every system, which lets one expected map serve Windows too.
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.symlink_status().type() == fs::file_type::regular)
      files[fs::relative(entry.path(), root).generic_string()] = entry.file_size();
  return files;
}

// Folders below `root` by relative path. They are sorted because directory iteration has no
// defined order and the tests compare the whole vector.
std::vector<std::string> folders(const fs::path& root) {
  std::vector<std::string> found;
  if (!fs::exists(root)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.symlink_status().type() == fs::file_type::directory)
      found.push_back(fs::relative(entry.path(), root).generic_string());
  std::sort(found.begin(), found.end());
  return found;
}

// Archives whose records lie, made by editing what libzip wrote.
std::uint64_t read_le(const std::string& bytes, std::size_t at, int size) {
  // Goes from the last byte to the first, as the lowest byte is stored first: bytes 34 12 give
  // 0x12, then 0x12 << 8 | 0x34 = 0x1234. The cast to unsigned char keeps a byte of 0x80 or more
  // from being sign-extended over the higher bits. The caller must make sure that `at + size` lies
  // within `bytes`, since nothing here checks it.
  std::uint64_t value = 0;
  for (int i = size; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Overwrites `size` bytes in place, so the archive keeps its length and the offsets in it stay
// true. Bits of `value` above those bytes are dropped. The bytes must already exist; the string is
// not grown.
void write_le(std::string& bytes, std::size_t at, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// What the edits need from the end of central directory record: `at` is where the record itself
// starts, while the other three are the values it states about the directory, namely its offset,
// its length in bytes and its number of records.
struct EndRecord {
  std::size_t at = 0;
  std::size_t directory = 0;
  std::size_t directory_size = 0;
  std::size_t entries = 0;
};

// Searches from the back because the end record comes last, so the same four bytes earlier in an
// entry's data are not taken for it. The archive must hold such a record, with offsets and counts
// that fit the plain fields, as ZIP64 values are not followed.
EndRecord end_record(const std::string& zip) {
  const std::size_t at = zip.rfind(std::string("PK\5\6", 4));
  return {at, read_le(zip, at + 16, 4), read_le(zip, at + 12, 4), read_le(zip, at + 10, 2)};
}

// Every entry's declared (uncompressed) size, in its local header and its directory record.
std::string with_declared_sizes(std::string zip, std::uint32_t size) {
  const EndRecord end = end_record(zip);
  // Walks the directory record by record. Offset 24 is the uncompressed size in a directory
  // record, 42 the offset of the local header, and 22 the uncompressed size in that local header.
  // Both copies are changed so that the headers agree with each other and only the data contradict
  // them.
  for (std::size_t record = end.directory, index = 0; index < end.entries; ++index) {
    write_le(zip, record + 24, size, 4);
    write_le(zip, read_le(zip, record + 42, 4) + 22, size, 4);
    // A directory record has 46 fixed bytes followed by name, extra field and comment, whose
    // lengths stand at 28, 30 and 32. With a name of 8 bytes and nothing else, the next record
    // starts 54 bytes on.
    record += 46 + read_le(zip, record + 28, 2) + read_le(zip, record + 30, 2) + read_le(zip, record + 32, 2);
  }
  return zip;
}

// More directory records, named `names`, that all point at the first entry's data.
std::string with_records_sharing_the_first_entry(std::string zip, const std::vector<std::string>& names) {
  const EndRecord end = end_record(zip);
  const std::size_t first_length = 46 + read_le(zip, end.directory + 28, 2) + read_le(zip, end.directory + 30, 2) +
                                   read_le(zip, end.directory + 32, 2);
  const std::string first = zip.substr(end.directory, first_length);
  std::string added;
  for (const auto& name : names) {
    std::string record = first.substr(0, 46) + name + first.substr(46 + read_le(first, 28, 2));
    write_le(record, 28, name.size(), 2);
    added += record;
  }
  std::string end_bytes = zip.substr(end.at);
  write_le(end_bytes, 8, end.entries + names.size(), 2);
  write_le(end_bytes, 10, end.entries + names.size(), 2);
  write_le(end_bytes, 12, end.directory_size + added.size(), 4);
  return zip.substr(0, end.at) + added + end_bytes;
}

// The offset of the central directory record of entry `index`.
std::size_t directory_record(const std::string& zip, std::size_t index) {
  // Records vary in length, so the one wanted is reached by stepping over those before it. `index`
  // must be below the end record's entry count, or the walk leaves the directory.
  std::size_t record = end_record(zip).directory;
  for (; index > 0; --index)
    record += 46 + read_le(zip, record + 28, 2) + read_le(zip, record + 30, 2) + read_le(zip, record + 32, 2);
  return record;
}

// Entry `index`'s local extra field made `added` bytes longer. With `insert`,
// the bytes are there (an unknown field) and every offset after them moves:
// a sound archive. Without, only the length says so: the header claims bytes
// of whatever follows.
std::string with_longer_local_extra(std::string zip, std::size_t index, std::uint16_t added, bool insert) {
  const std::size_t local = read_le(zip, directory_record(zip, index) + 42, 4);
  const std::size_t name_length = read_le(zip, local + 26, 2);
  const std::size_t extra_length = read_le(zip, local + 28, 2);
  write_le(zip, local + 28, extra_length + added, 2);
  if (!insert) return zip;
  std::string field(added, '\0');
  write_le(field, 0, 0x6666, 2);
  write_le(field, 2, added - 4u, 2);
  const std::size_t at = local + 30 + name_length + extra_length;
  const EndRecord end = end_record(zip);
  for (std::size_t i = 0; i < end.entries; ++i) {
    const std::size_t record = directory_record(zip, i);
    if (const std::size_t offset = read_le(zip, record + 42, 4); offset > local)
      write_le(zip, record + 42, offset + added, 4);
  }
  write_le(zip, end.at + 16, end.directory + added, 4);
  return zip.insert(at, field);
}

// Fixture for one unpack at a time. Tests may do as they like inside `temp_folder_`, but whatever
// else they create below the scratch folder they must remove again, because `TearDown` reports it
// as a change.
class Unpack : public testing::Test {
 protected:
  void SetUp() override {
    // The system temp folder must exist first, since `create_directory` below makes one level
    // only. The environment variable then points at it, so that the temp folder under test lies
    // where the process's temp folder is.
    fs::create_directories(system_temp());
    temp_variable_.emplace(test::kTempFolderVariable, system_temp().string());
    fs::create_directory(temp_folder_);
    // Taken once the folders are made, so that they belong to the starting state and do not count
    // as changes.
    before_ = test::snapshot_tree(scratch_.path());
    // Some link samples aim at "/tmp/moo", outside the scratch folder and its snapshot. Whether
    // that path existed before is noted, so a file that was already there does not fail the test.
    // `symlink_status` also sees a link whose target is gone.
    slash_tmp_moo_ = fs::exists(fs::symlink_status("/tmp/moo"));
  }

  // Checks after every test, whether its unpack succeeded or failed, that nothing changed outside
  // `temp_folder_`. The environment variable is given back last.
  void TearDown() override {
    EXPECT_EQ(test::changes_outside(before_, test::snapshot_tree(scratch_.path()), {temp_folder_}),
              std::vector<fs::path>{});
    EXPECT_EQ(fs::exists(fs::symlink_status("/tmp/moo")), slash_tmp_moo_);
    temp_variable_.reset();
  }

  fs::path system_temp() const { return scratch_.path() / "tmp"; }

  // Events of the run stay queued in `channel_` until `take_events` collects them. A second call
  // in one test adds its events behind those of the first.
  Expected<void, UpdateError> unpack(const std::string& archive_bytes) {
    auto archive = test::archive_file_with(archive_bytes);
    return unpack_archive(archive, temp_folder_, channel_.sender, stop_.sender);
  }

  // Empties the channel, ending at the first status other than `Received`, so a later call returns
  // just the events sent since.
  std::vector<UpdateEvent> take_events() {
    std::vector<UpdateEvent> events;
    UpdateEvent event;
    while (channel_.receiver.try_receive(event) == ReceiveStatus::Received) events.push_back(event);
    return events;
  }

  // Checks the two events that open an unpack, the status and a progress of 0, and returns the
  // progress values after them. `at` throws if fewer than two came, and `std::get` throws if a
  // later event is not a progress, so either case fails the test.
  std::vector<float> progress_after_start() {
    auto events = take_events();
    EXPECT_GE(events.size(), 2u);
    EXPECT_EQ(debug_text(events.at(0)), "UpdateStatus(Unpack)");
    EXPECT_EQ(debug_text(events.at(1)), "UpdateProgress(0)");
    std::vector<float> values;
    for (std::size_t i = 2; i < events.size(); ++i) values.push_back(std::get<UpdateProgress>(events[i]).value);
    return values;
  }

  // Declared first because `temp_folder_` is initialised from it, and members are built in the
  // order of their declaration.
  test::ScratchFolder scratch_;
  fs::path temp_folder_ = scratch_.path() / "tmp" / ".tmpUnpAck";
  EventChannel channel_ = make_event_channel();
  // The fixture holds the receiving end as well, which keeps the signal quiet: giving up the
  // receiver is how a stop is requested, as the test for cancelling does.
  Signal stop_ = make_signal();
  test::TreeSnapshot before_;
  std::optional<test::ScopedEnvironmentVariable> temp_variable_;
  bool slash_tmp_moo_ = false;
};

// Asks libzip whether it can decompress the method; the 0 selects that direction, while a 1, as
// used further down, asks about compressing. The answer depends on how the library was built.
bool decodes(zip_int32_t method) { return zip_compression_method_supported(method, 0) != 0; }

struct SampleCase {
  const char* file;
  std::optional<Kind> error;                         // nothing: unpacks
  std::map<std::string, std::uintmax_t> files;       // every regular file afterwards, with its size
  std::map<std::string, std::string> contents = {};  // some of them by content
  const char* message = nullptr;                     // the error's own message
};

// Makes googletest name the file when it prints a parameter, in place of a dump of the struct's
// bytes.
std::ostream& operator<<(std::ostream& out, const SampleCase& c) { return out << c.file; }

std::vector<SampleCase> sample_cases() {
  const std::map<std::string, std::uintmax_t> abac{{"abac-repeat.txt", 60}};
  const std::map<std::string, std::uintmax_t> abac64{{"abac-repeat.txt", 64}};
  return {
      {"libzip/zip64.zip", {}, {{"-", 2}}, {{"-", "a\n"}}},
      {"libzip/streamed.zip", {}, {{"-", 2}}, {{"-", "a\n"}}},
      {"libzip/streamed-zip64.zip", {}, {{"-", 2}}, {{"-", "a\n"}}},
      {"rubyzip/gpbit3stored.zip", {}, {{"file1.txt", 1327}, {"file2.txt", 41234}}},
      {"libzip/bigzero-zip.zip", {}, {{"bigzero.zip", 4168377}}},
      // Folder entries name folders that only come into being with an entry inside.
      {"libzip/testdir.zip", {}, {}},
      {"libzip/junk-at-end.zip", {}, {{"test", 5}, {"testdir/test2", 5}}},
      {"libzip/junk-at-start.zip", Kind::ZipError, {}},
      {"libzip/incons-trailing-garbage.zip", {}, {{"test", 5}}},
      {"libzip/incons-data.zip", Kind::IoError, {{"a", 1}}, {}, "CRC error"},
      {"libzip/broken.zip", Kind::IoError, {{"storedok", 10240}, {"storedcrcerror", 10240}}, {}, "CRC error"},
      {"libzip/testfile-truncated.zip", Kind::ZipError, {}},
      {"libzip/bogus.zip", Kind::ZipError, {}, {}, "Not a zip archive"},
      {"libzip/testbzip2.zip", decodes(ZIP_CM_BZIP2) ? std::nullopt : std::optional(Kind::IoError),
       decodes(ZIP_CM_BZIP2) ? abac : std::map<std::string, std::uintmax_t>{}},
      {"libzip/testfile-lzma.zip",
       decodes(ZIP_CM_LZMA) ? std::nullopt : std::optional(Kind::IoError),
       decodes(ZIP_CM_LZMA) ? abac64 : std::map<std::string, std::uintmax_t>{},
       {},
       decodes(ZIP_CM_LZMA) ? nullptr : "Compression method not supported"},
      {"libzip/testfile-zstd.zip",
       decodes(93) ? std::nullopt : std::optional(Kind::IoError),
       decodes(93) ? abac64 : std::map<std::string, std::uintmax_t>{},
       {},
       decodes(93) ? nullptr : "Compression method not supported"},
      {"libzip/encrypt.zip", Kind::IoError, {}, {}, "No password provided"},
      // Two entries on one path: each source would install another of them, so neither does.
      {"libzip/filename_duplicate.zip",
       Kind::ZipError,
       {},
       {},
       "damaged archive: entries \"test1\" and \"test1\" land on the same path"},
#ifdef _WIN32
      // Names this system cannot create (a trailing space, control characters) fail the unpack.
      {"libzip/test-cp437.zip", Kind::IoError, {}},
#else
      // Names with a colon are skipped; a backslash separates folders.
      {"libzip/test-cp437.zip", {}, {}},
#endif
      {"rubyzip/jwilk/absolute1.zip", {}, {}},
      {"rubyzip/jwilk/absolute2.zip", {}, {}},
      {"rubyzip/jwilk/relative0.zip", {}, {}},
      {"rubyzip/jwilk/relative2.zip", {}, {}},
      // A link and a file of one name.
      {"rubyzip/jwilk/symlink.zip",
       Kind::ZipError,
       {},
       {},
       "damaged archive: entries \"moo\" and \"moo\" land on the same path"},
      // "tmp" is a link (a regular file holding "/tmp"), so "tmp/moo" has no folder to go to.
      {"rubyzip/jwilk/dirsymlink.zip",
       Kind::ZipError,
       {},
       {},
       "damaged archive: entry \"tmp/moo\" lies inside the file \"tmp\""},
  };
}

class UnpackSample : public Unpack, public testing::WithParamInterface<SampleCase> {};

TEST_P(UnpackSample, HasItsExpectedOutcome) {
  const auto& c = GetParam();
  const auto result = unpack(sample(c.file));
  if (c.error) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), *c.error) << result.error().debug();
    if (c.message) EXPECT_EQ(result.error().message(), c.message) << result.error().debug();
  } else {
    ASSERT_TRUE(result) << result.error().debug();
  }
  // The cp437 sample has its own test, which checks its names by rule, so its list of files is
  // left empty in the table and not compared here.
  if (std::string(c.file) != "libzip/test-cp437.zip") EXPECT_EQ(regular_files(temp_folder_), c.files);
  for (const auto& [name, content] : c.contents) EXPECT_EQ(test::read_bytes(temp_folder_ / name), content) << name;
  // Walks the whole scratch folder, not just the temp folder, so a link created beside it is found
  // as well.
  for (const auto& entry : fs::recursive_directory_iterator(scratch_.path()))
    EXPECT_FALSE(entry.is_symlink()) << entry.path();
}

INSTANTIATE_TEST_SUITE_P(SharedTestdata, UnpackSample, testing::ValuesIn(sample_cases()),
                         [](const testing::TestParamInfo<SampleCase>& info) {
                           // googletest takes only letters, digits and underscores in a test name,
                           // so "streamed-zip64" becomes "streamed_zip64". The stem drops the
                           // folder, and names must be unique within the suite: two samples with
                           // the same file name from different folders would clash.
                           std::string name = fs::path(info.param.file).stem().string();
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

TEST_F(Unpack, Cp437NamesWithColonsAreSkippedAndBackslashesSeparateFolders) {
  const auto result = unpack(sample("libzip/test-cp437.zip"));
#ifdef _WIN32
  // Control characters, a trailing space and " * | cannot be created here: the
  // build could not be installed faithfully, so the unpack fails and says which.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), UpdateError::Kind::IoError);
  EXPECT_NE(result.error().message().find("has a name this system cannot create"), std::string::npos)
      << result.error().message();
#else
  ASSERT_TRUE(result) << result.error().debug();
  const auto files = regular_files(temp_folder_);
  for (const auto& [name, size] : files) EXPECT_EQ(name.find(':'), std::string::npos) << name;
  // One stored name runs through these characters with a backslash between the brackets. It
  // becomes the folder "QRSTUVWXYZ[" with the file "]^_`" in it, and is therefore looked up with a
  // "/".
  EXPECT_TRUE(files.contains("QRSTUVWXYZ[/]^_`"));
  EXPECT_TRUE(files.contains("ABCDEFGHIJKLMNOP"));
  EXPECT_EQ(files.size(), 15u);  // 16 entries, one with a colon
#endif
}

TEST_F(Unpack, NameCheckSkipsEscapingNamesAndBackslashesSeparateFolders) {
  const auto result = unpack(test::make_zip({
      {"/absolute", "x"},
      {"\\absolute", "x"},
      {"C:\\drive", "x"},
      {"c:relative", "x"},
      {"a/../escape", "x"},
      {"..\\escape", "x"},
      {"kept.txt", "kept"},
      {"dir\\sub\\file.txt", "backslashes"},
      {"mixed/sub\\deep/file", "mixed"},
  }));
  ASSERT_TRUE(result) << result.error().debug();
  // Six of the nine entries are skipped and the unpack still succeeds. "a/../escape" would end up
  // inside the folder if resolved, but its ".." is enough to skip it. Drive letters and
  // backslashes are judged the same way on every system.
  const std::map<std::string, std::uintmax_t> expected{
      {"kept.txt", 4}, {"dir/sub/file.txt", 11}, {"mixed/sub/deep/file", 5}};
  EXPECT_EQ(regular_files(temp_folder_), expected);
}

// Only a component that is exactly ".." climbs; two dots inside a name are a
// name. Every skipped entry is logged at warn with its name.
TEST_F(Unpack, OnlyADotDotComponentIsSkippedAndEachSkipIsLogged) {
  struct Case {
    const char* name;
    bool installed;
  };
  const std::vector<Case> cases = {
      {"readme..txt", true}, {"data/v1..2/file.bin", true},
      {"..hidden", true},    {"dir\\v..1\\x", true},
      {"..", false},         {"../up", false},
      {"a/../b", false},     {"a\\..\\b", false},
      {"a/..", false},       {"a/..\\b", false},
  };
  std::vector<ZipEntryInput> entries;
  for (const auto& c : cases) entries.push_back({c.name, "x"});
  test::LogCapture::instance().clear();
  const auto result = unpack(test::make_zip(entries));
  ASSERT_TRUE(result) << result.error().debug();

  const auto files = regular_files(temp_folder_);
  std::vector<std::string> warned;
  for (const auto& record : test::LogCapture::instance().records())
    if (record.level == spdlog::level::warn) warned.push_back(record.text);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.name;
    std::replace(path.begin(), path.end(), '\\', '/');
    EXPECT_EQ(files.count(path), c.installed ? 1u : 0u);
    const bool logged = std::any_of(warned.begin(), warned.end(), [&](const std::string& text) {
      return text.find(std::string("\"") + c.name + "\"") != std::string::npos;
    });
    EXPECT_EQ(logged, !c.installed);
  }
}

// A bomb's classic shape: a small entry that declares a small size and
// inflates to far more. Nothing past the declared size reaches the disk.
// (Methods that libzip decodes itself get the same limit in the unpack.)
TEST_F(Unpack, DataPastTheDeclaredSizeIsADamagedArchive) {
  // The entry inflates to 4 MiB of zeros, 4194304 bytes, while both of its headers say 100.
  const std::string zip = with_declared_sizes(test::make_zip({{"bomb.bin", std::string(4 << 20, '\0')}}), 100);
  const auto result = unpack(zip);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::IoError);
  EXPECT_EQ(result.error().message(), "Entry data differs from its declared size");
  // At most 100 bytes may have been written. Indexing the map yields 0 when there is no file, so
  // an unpack that removes or never creates it passes as well.
  EXPECT_LE(regular_files(temp_folder_)["bomb.bin"], 100u);
}

TEST_F(Unpack, EntriesWhoseDataOverlapAreADamagedArchive) {
  // Three directory records now lead to one stretch of data. The first pair found is the one
  // reported, and the overlap must be noticed before anything is written, hence the empty folder
  // below.
  const std::string zip = with_records_sharing_the_first_entry(
      test::make_zip({{"base.bin", std::string(1 << 20, 'q')}}), {"copy1.bin", "copy2.bin"});
  const auto result = unpack(zip);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::ZipError);
  EXPECT_EQ(result.error().message(), "damaged archive: entries \"base.bin\" and \"copy1.bin\" overlap");
  EXPECT_TRUE(regular_files(temp_folder_).empty());
}

// Where an entry's data starts, and so whether it reaches the next entry, is
// what its own local header says, not the central directory.
TEST_F(Unpack, LocalRecordsReachingPastTheNextEntryOrTheDirectoryAreADamagedArchive) {
  const std::string zip = test::make_zip({{"first.txt", "first entry"}, {"second.txt", "second entry"}});
  std::string second_outside = zip;
  write_le(second_outside, directory_record(zip, 1) + 42, zip.size() + 100, 4);
  const struct {
    const char* name;
    std::string archive;
    const char* message;  // nothing: unpacks
  } cases[] = {
      {"a longer local extra field that is there", with_longer_local_extra(zip, 0, 64, true), nullptr},
      {"the first entry's local extra field reaching into the second", with_longer_local_extra(zip, 0, 8, false),
       "damaged archive: entries \"first.txt\" and \"second.txt\" overlap"},
      {"the last entry's local extra field reaching into the central directory",
       with_longer_local_extra(zip, 1, 8, false),
       "damaged archive: entry \"second.txt\" does not end before the central directory"},
      {"an entry whose local header lies past the end of the file", second_outside,
       "damaged archive: entry \"second.txt\" does not end before the central directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(temp_folder_);
    const auto result = unpack(c.archive);
    if (!c.message) {
      ASSERT_TRUE(result) << result.error().debug();
      EXPECT_EQ(test::read_bytes(temp_folder_ / "second.txt"), "second entry");
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Kind::ZipError);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_TRUE(regular_files(temp_folder_).empty());
  }
}

// A central directory of over a megabyte is read in pieces; records cut at a
// piece's end are read whole with the next. (The long names are skipped as
// escaping the folder, so nothing but the last entry is written.)
TEST_F(Unpack, DirectoryLargerThanOneReadIsReadRecordByRecord) {
  std::vector<ZipEntryInput> entries;
  // 24 names of 50003 bytes and more come to about 1.2 million bytes, past one megabyte. Each is 7
  // bytes longer than the one before, so the records do not fall into a regular step. The longest,
  // 50164 bytes, still fits the format's 2-byte name length.
  for (std::size_t i = 0; i < 24; ++i) entries.push_back({"../" + std::string(50000 + 7 * i, 'n'), "x"});
  entries.push_back({"kept.txt", "kept"});
  const auto result = unpack(test::make_zip(entries));
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(regular_files(temp_folder_), (std::map<std::string, std::uintmax_t>{{"kept.txt", 4}}));
}

// An end record may name a directory of any size within the file; one larger
// than the limit is refused before a byte of it is read or held: by the
// unpack before libzip's open, and by the range path before fetching it.
TEST(ZipRecords, ADirectoryLargerThanItsLimitIsRefusedBeforeItIsRead) {
  constexpr std::uint64_t kLimit = zip::kLargestCentralDirectory;
  EXPECT_TRUE(zip::check_directory_size({1000, kLimit, 1}));
  const auto refused = zip::check_directory_size({1000, kLimit + 1, 1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::ZipError);
  EXPECT_EQ(refused.error().message(), "the central directory is larger than its limit of 128 MiB");
}

TEST_F(Unpack, ADirectoryLargerThanItsLimitFailsBeforeLibzipReadsIt) {
  // An empty archive's end record, pointing at 129 MiB of directory that the file holds.
  std::string zip(129u << 20, '\0');
  // A plain end record is 22 bytes. The fields left at zero say that the directory starts at
  // offset 0 and has no entries; with the size written below, it fills the file exactly up to this
  // record. Its place is thus consistent, and its size is what gets it refused.
  std::string end(22, '\0');
  write_le(end, 0, 0x06054b50, 4);
  write_le(end, 12, 129u << 20, 4);
  zip += end;
  const auto result = unpack(zip);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "the central directory is larger than its limit of 128 MiB");
}

TEST(ZipRecords, ADirectoryListingMoreEntriesThanItsLimitIsRefusedBeforeItIsRead) {
  constexpr std::uint64_t kMost = zip::kMostCentralEntries;
  EXPECT_TRUE(zip::check_directory_size({1000, 4096, kMost}));
  const auto refused = zip::check_directory_size({1000, 4096, kMost + 1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::ZipError);
  EXPECT_EQ(refused.error().message(), "the central directory lists more entries than its limit of 1000000");
}

// The end record's count bounds what the reader holds: a record past it is
// refused as it is met, not kept until the count is compared at the end.
TEST(ZipRecords, RecordsBeyondTheEndRecordsCountAreRefusedAtOnce) {
  const std::string zip = test::make_zip({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  const EndRecord end = end_record(zip);
  const auto directory = std::as_bytes(std::span(zip)).subspan(end.directory, end.directory_size);
  zip::CentralDirectoryReader reader({end.directory, end.directory_size, 2});
  const auto read = reader.read(directory, true);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(),
            "damaged archive: the central directory holds another number of entries than the end record says");
}

TEST_F(Unpack, ADirectoryListingMoreEntriesThanItsLimitFailsBeforeLibzipReadsIt) {
  // An empty ZIP64 archive whose ZIP64 end record counts a million and one entries.
  std::string zip64_end(56, '\0');
  write_le(zip64_end, 0, 0x06064b50, 4);
  write_le(zip64_end, 4, 44, 8);
  write_le(zip64_end, 12, 45, 2);
  write_le(zip64_end, 14, 45, 2);
  write_le(zip64_end, 24, zip::kMostCentralEntries + 1, 8);
  write_le(zip64_end, 32, zip::kMostCentralEntries + 1, 8);
  std::string locator(20, '\0');
  write_le(locator, 0, 0x07064b50, 4);
  write_le(locator, 16, 1, 4);
  std::string end(22, '\0');
  write_le(end, 0, 0x06054b50, 4);
  write_le(end, 8, 0xFFFF, 2);
  write_le(end, 10, 0xFFFF, 2);
  write_le(end, 12, 0xFFFFFFFF, 4);
  write_le(end, 16, 0xFFFFFFFF, 4);
  const auto result = unpack(zip64_end + locator + end);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::ZipError);
  EXPECT_EQ(result.error().message(), "the central directory lists more entries than its limit of 1000000");
}

// 1000 entries declaring nearly 4 GiB each: no disk here has room for that.
TEST_F(Unpack, DeclaredSizesBeyondTheFreeSpaceFailBeforeWriting) {
  std::vector<ZipEntryInput> entries;
  for (int i = 0; i < 1000; ++i) entries.push_back({"part" + std::to_string(i), "x"});
  // 0xFFFFFFFE is the largest size the 4-byte field can state, since 0xFFFFFFFF refers to a ZIP64
  // field. A thousand of them make 4294967294000 bytes, or 3.906 TiB, which the message shows as
  // 3.9 TiB.
  const auto result = unpack(with_declared_sizes(test::make_zip(entries), 0xFFFFFFFE));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::IoError);
  EXPECT_EQ(*result.error().io_error(), std::errc::no_space_on_device);
  EXPECT_TRUE(result.error().message().starts_with("not enough disk space: need 3.9 TiB on "))
      << result.error().message();
  EXPECT_TRUE(result.error().message().ends_with(" free")) << result.error().message();
  EXPECT_TRUE(regular_files(temp_folder_).empty());
}

TEST_F(Unpack, FolderEntriesCreateOnlyTheFoldersAboveThem) {
  const auto result = unpack(test::make_zip({
      {"empty/", "", kFolder | 0755},
      {"two/levels/", "", kFolder | 0755},
      {"flagged-by-mode", "", kFolder | 0755},
      {"full/", "", kFolder | 0755},
      {"full/file", "data"},
  }));
  ASSERT_TRUE(result) << result.error().debug();
  // "two/levels/" brings about "two", the folder above it, but not "levels". "full" exists because
  // of the file inside it. "empty/" creates nothing, and neither does "flagged-by-mode", which has
  // no closing slash and is known as a folder by its mode alone.
  EXPECT_EQ(folders(temp_folder_), (std::vector<std::string>{"full", "two"}));
  EXPECT_EQ(regular_files(temp_folder_), (std::map<std::string, std::uintmax_t>{{"full/file", 4}}));
}

#ifndef _WIN32
TEST_F(Unpack, RegularFilesKeepTheirExecutableBitsThroughTheUmask) {
  // The umask belongs to the whole process, so it is put back right after the unpack and before
  // the first ASSERT, which could leave the test early and pass 027 on to the tests that follow.
  const mode_t saved = ::umask(027);
  const auto result = unpack(test::make_zip({
      {"Quillmoor.exe", "#!/bin/sh\n", kRegular | 0755},
      {"data.pak", "pak", kRegular | 0644},
      {"no-type-bits", "x", 0750},
      {"owner-only", "x", kRegular | 0700},
  }));
  ::umask(saved);
  ASSERT_TRUE(result) << result.error().debug();
  const auto mode = [&](const char* name) { return fs::status(temp_folder_ / name).permissions() & fs::perms::all; };
  using fs::perms;
  // The expected modes are 0666 plus the entry's executable bits, less the umask of 027. For 0755
  // that is 0777 less 027, so 0750; for 0644 it is 0640. "owner-only" shows the difference from
  // copying the mode: 0700 gives 0766 less 027, so 0740, with read access for the group that the
  // archive did not list.
  EXPECT_EQ(mode("Quillmoor.exe"), perms::owner_all | perms::group_read | perms::group_exec);
  EXPECT_EQ(mode("data.pak"), perms::owner_read | perms::owner_write | perms::group_read);
  EXPECT_EQ(mode("no-type-bits"), perms::owner_all | perms::group_read | perms::group_exec);
  EXPECT_EQ(mode("owner-only"), perms::owner_all | perms::group_read);
}
#endif

TEST_F(Unpack, LinkEntryBecomesARegularFileHoldingItsTarget) {
  const auto result = unpack(test::make_zip({
      {"bin/", "", kFolder | 0755},
      {"bin/current", "../lib/game.so", kLink | 0777},
      {"escape", "/etc/passwd", kLink | 0777},
  }));
  ASSERT_TRUE(result) << result.error().debug();
  // `symlink_status` does not follow links, so this would report a link as such even if its target
  // were a regular file.
  EXPECT_EQ(fs::symlink_status(temp_folder_ / "bin/current").type(), fs::file_type::regular);
  EXPECT_EQ(test::read_bytes(temp_folder_ / "bin/current"), "../lib/game.so");
  EXPECT_EQ(test::read_bytes(temp_folder_ / "escape"), "/etc/passwd");
  // The entry was stored with mode 0777, but as it stands for a link, its executable bits are not
  // carried over to the file.
  EXPECT_EQ(fs::status(temp_folder_ / "escape").permissions() & fs::perms::owner_exec, fs::perms::none);
}

// Build-like content: words that compress well with stretches of noise, long
// enough to take several rounds of every buffer on the way.
std::string build_like_content(std::size_t size) {
  static const char* const kWords[] = {"quill ", "moor ", "lantern ", "stone\n", "{\"x\": 1}\n"};
  std::string content;
  std::uint32_t state = 12345;
  while (content.size() < size) {
    state = state * 1103515245u + 12345u;
    if (state % 7 == 0)
      content += static_cast<char>(state >> 24);
    else
      content += kWords[(state >> 16) % std::size(kWords)];
  }
  content.resize(size);
  return content;
}

// One way to damage a sound archive. With a null `message` just the error's kind is checked: a
// changed byte inside a deflate stream may break the stream or merely alter its output, depending
// on where it falls, so DeflatedContentByte names no text.
struct DamageCase {
  const char* name;
  std::int32_t method;
  // Damages the archive's entry "damaged"; its stored bytes and headers as made.
  std::function<void(std::string& archive, const test::StoredEntry& made)> damage;
  const char* message;  // the IoError's own message
};

std::ostream& operator<<(std::ostream& out, const DamageCase& c) { return out << c.name; }

using test::HeaderField;

std::vector<DamageCase> damage_cases() {
  const auto set = [](HeaderField field, std::int64_t change) {
    return [field, change](std::string& archive, const test::StoredEntry& made) {
      const std::uint32_t before = field == HeaderField::Crc32            ? made.crc32
                                   : field == HeaderField::CompressedSize ? made.compressed_size
                                                                          : made.size;
      test::set_header_field(archive, "damaged", field, static_cast<std::uint32_t>(before + change));
    };
  };
  const auto overwrite = [](std::size_t from_end_of_data, char byte) {
    return [from_end_of_data, byte](std::string& archive, const test::StoredEntry& made) {
      archive[made.data_offset + made.compressed_size - from_end_of_data] = byte;
    };
  };
  constexpr const char* kInvalid = "Compressed data invalid";
  constexpr const char* kCutShort = "Compressed data ends before its stream does";
  constexpr const char* kSize = "Entry data differs from its declared size";
  return {
      {"DeflatedCrc", ZIP_CM_DEFLATE, set(HeaderField::Crc32, 1), "CRC error"},
      {"StoredCrc", ZIP_CM_STORE, set(HeaderField::Crc32, 1), "CRC error"},
      {"DeflatedContentByte", ZIP_CM_DEFLATE, overwrite(100, '\x5a'), nullptr},
      {"StoredContentByte", ZIP_CM_STORE, overwrite(100, '\x5a'), "CRC error"},
      // A block of the reserved type 3 where the stream's first block begins.
      {"DeflatedBadBlockType", ZIP_CM_DEFLATE,
       [](std::string& archive, const test::StoredEntry& made) { archive[made.data_offset] = '\x07'; }, kInvalid},
      {"DeflatedStreamCutShort", ZIP_CM_DEFLATE, set(HeaderField::CompressedSize, -1000), kCutShort},
      {"DeflatedStreamCutToOneByte", ZIP_CM_DEFLATE,
       [](std::string& archive, const test::StoredEntry&) {
         test::set_header_field(archive, "damaged", HeaderField::CompressedSize, 1);
       },
       kCutShort},
      {"DeflatedSizeLarger", ZIP_CM_DEFLATE, set(HeaderField::Size, 1), kSize},
      {"DeflatedSizeSmaller", ZIP_CM_DEFLATE, set(HeaderField::Size, -1), kSize},
      {"DeflatedSizeZero", ZIP_CM_DEFLATE,
       [](std::string& archive, const test::StoredEntry&) {
         test::set_header_field(archive, "damaged", HeaderField::Size, 0);
       },
       kSize},
      {"StoredSizeSmaller", ZIP_CM_STORE, set(HeaderField::Size, -1), kSize},
      {"StoredSizeLarger", ZIP_CM_STORE, set(HeaderField::Size, 1), kSize},
      // Methods that libzip decodes itself: its checks hold as before.
      {"Bzip2Crc", ZIP_CM_BZIP2, set(HeaderField::Crc32, 1), "CRC error"},
  };
}

class UnpackDamaged : public Unpack, public testing::WithParamInterface<DamageCase> {};

TEST_P(UnpackDamaged, FailsWithAnIoErrorAndKeepsTheEntriesBefore) {
  const auto& c = GetParam();
  // The 1 asks whether libzip can compress with the method, which building the archive needs.
  if (zip_compression_method_supported(c.method, 1) == 0)
    GTEST_SKIP() << "this libzip cannot write method " << c.method;
  const std::string content = build_like_content(600000);
  // The order matters: "before" shows that a finished entry outlives the failure, and "after" that
  // the unpack ends at the damaged one.
  std::string archive = test::make_zip({
      {"before", "whole"},
      {"damaged", content, {}, c.method},
      {"after", "never reached"},
  });
  const test::StoredEntry made = test::find_stored_entry(archive, "damaged");
  // Makes sure that the entry was written with the method asked for; otherwise the damage would
  // hit data of another kind and the case would test a different reader.
  ASSERT_EQ(made.method, static_cast<std::uint16_t>(c.method));
  c.damage(archive, made);

  const auto result = unpack(archive);
  ASSERT_FALSE(result) << "the damaged entry was taken";
  EXPECT_EQ(result.error().kind(), Kind::IoError) << result.error().debug();
  if (c.message) EXPECT_EQ(result.error().message(), c.message) << result.error().debug();
  EXPECT_EQ(test::read_bytes(temp_folder_ / "before"), "whole");
  EXPECT_FALSE(fs::exists(temp_folder_ / "after"));
  // The damaged entry may leave a partial file or none, but not more than its real content, even
  // where the header declares one byte more.
  if (fs::exists(temp_folder_ / "damaged")) EXPECT_LE(fs::file_size(temp_folder_ / "damaged"), content.size());
}

INSTANTIATE_TEST_SUITE_P(Entries, UnpackDamaged, testing::ValuesIn(damage_cases()),
                         [](const testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

TEST_F(Unpack, EveryMethodAndSizeUnpacksToItsContent) {
  std::vector<ZipEntryInput> inputs;
  std::map<std::string, std::string> expected;
  for (const std::int32_t method : {ZIP_CM_STORE, ZIP_CM_DEFLATE, ZIP_CM_BZIP2}) {
    if (zip_compression_method_supported(method, 1) == 0) continue;
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{8192}, std::size_t{8193}, std::size_t{3} << 20}) {
      const std::string name = "m" + std::to_string(method) + "/" + std::to_string(size);
      std::string content = build_like_content(size);
      inputs.push_back({name, content, {}, method});
      expected[name] = std::move(content);
    }
  }
  // Noise that deflate can only store, in stored blocks of its own.
  std::string noise(1 << 20, '\0');
  std::uint64_t state = 99;
  for (char& ch : noise) ch = static_cast<char>((state = state * 6364136223846793005ull + 1) >> 56);
  inputs.push_back({"noise", noise, {}, ZIP_CM_DEFLATE});
  expected["noise"] = noise;

  const auto result = unpack(test::make_zip(inputs));
  ASSERT_TRUE(result) << result.error().debug();
  for (const auto& [name, content] : expected) EXPECT_TRUE(test::read_bytes(temp_folder_ / name) == content) << name;
}

std::string sha256_text(const std::string& content) {
  auto hash = platform::Sha256::create();
  // The ASSERT macros need a function that returns nothing, so this helper throws; googletest
  // reports the exception as a failure of the running test.
  if (!hash) throw std::runtime_error("no SHA-256: " + hash.error().message());
  hash->update(std::as_bytes(std::span(content)));
  auto digest = hash->finish();
  if (!digest) throw std::runtime_error("no SHA-256 digest: " + digest.error().message());
  return signing::digest_text(*digest);
}

// A signed build's entry check must see the content of every entry, whichever
// reader decodes it: each entry's manifest digest is made wrong in turn.
TEST_F(Unpack, SignedEntryCheckSeesTheContentOfEveryMethod) {
  std::vector<ZipEntryInput> inputs;
  for (const std::int32_t method : {ZIP_CM_STORE, ZIP_CM_DEFLATE, ZIP_CM_BZIP2})
    if (zip_compression_method_supported(method, 1) != 0)
      inputs.push_back({"method-" + std::to_string(method), build_like_content(300000), {}, method});
  const std::string archive_bytes = test::make_zip(inputs);

  const auto manifest_with_wrong = [&](const std::string& wrong) {
    std::string entries;
    for (const auto& input : inputs) {
      if (!entries.empty()) entries += ", ";
      entries += R"({"name": ")" + input.name + R"(", "kind": "file", "executable": false, "size": )" +
                 std::to_string(input.data.size()) + R"(, "sha256": ")" +
                 sha256_text(input.name == wrong ? input.data + "!" : input.data) + R"("})";
    }
    auto manifest = signing::BuildManifest::parse(R"({"format": 2, "version": "2.0", "build_number": 1,
        "archive": {"size": 1, "sha256": ")" + std::string(64, '0') +
                                                  R"("}, "entries": [)" + entries + "]}");
    if (!manifest) throw std::runtime_error(manifest.error());
    return std::move(*manifest);
  };

  const signing::BuildManifest right = manifest_with_wrong("");
  ManifestEntryCheck accepting(right);
  auto archive = test::archive_file_with(archive_bytes);
  const auto unpacked = unpack_archive(archive, temp_folder_, channel_.sender, stop_.sender, &accepting);
  ASSERT_TRUE(unpacked) << unpacked.error().debug();
  EXPECT_TRUE(accepting.check_tree(temp_folder_));
  EXPECT_EQ(accepting.verified().size(), inputs.size());

  for (const auto& input : inputs) {
    const signing::BuildManifest manifest = manifest_with_wrong(input.name);
    ManifestEntryCheck check(manifest);
    // Digests are made beside the unpack, so a wrong one shows by the tree's check at the latest.
    auto result = unpack_archive(archive, temp_folder_, channel_.sender, stop_.sender, &check);
    if (result) result = check.check_tree(temp_folder_);
    ASSERT_FALSE(result) << input.name;
    EXPECT_EQ(result.error().message(), "the archive's entry " + input.name + " does not match its signed manifest");
  }
}

TEST_F(Unpack, ProgressFollowsEveryReadOfAtMost8192BytesAndSkipsLinks) {
  const std::string big(20000, 'b');
  ASSERT_TRUE(unpack(test::make_zip({
      {"big", big},
      {"link", "12345", kLink | 0777},
      {"small", "0123456789"},
  })));
  const double total = 20015;
  const std::vector<float> expected{float(8192 / total),  float(16384 / total), float(20000 / total),
                                    float(20000 / total), float(20010 / total), float(20010 / total)};
  EXPECT_EQ(progress_after_start(), expected);
  EXPECT_LT(expected.back(), 1.0f);
}

TEST_F(Unpack, ProgressReachesOneWhenEveryEntryIsAFile) {
  ASSERT_TRUE(unpack(test::make_zip({{"a", std::string(8192, 'a')}, {"b", "b"}})));
  const auto progress = progress_after_start();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1.0f);
  EXPECT_EQ(progress.size(), 4u);  // a: 8192, 0; b: 1, 0
}

TEST_F(Unpack, SizesOfZeroGiveProgressThatIsNotFinite) {
  ASSERT_TRUE(unpack(test::make_zip({{"empty", ""}, {"folder/", "", kFolder | 0755}})));
  const auto progress = progress_after_start();
  ASSERT_EQ(progress.size(), 1u);
  // The total is 0, so the end of "empty" reports 0 / 0, which is not a number. The folder entry
  // reports nothing, which leaves this single value.
  EXPECT_FALSE(std::isfinite(progress[0]));
  EXPECT_EQ(test::read_bytes(temp_folder_ / "empty"), "");
}

TEST_F(Unpack, ExistingTempFolderIsReplaced) {
  test::write_bytes(temp_folder_ / "stale", "from an earlier run");
  ASSERT_TRUE(unpack(test::make_zip({{"fresh", "new"}})));
  EXPECT_EQ(regular_files(temp_folder_), (std::map<std::string, std::uintmax_t>{{"fresh", 3}}));
}

TEST_F(Unpack, EmptyArchiveLeavesAnEmptyPrivateTempFolder) {
  // libzip writes no file for an archive without entries: the bare end record.
  ASSERT_TRUE(unpack(std::string("PK\x05\x06", 4) + std::string(18, '\0')));
  EXPECT_TRUE(fs::is_empty(temp_folder_));
#ifndef _WIN32
  // `SetUp` created the folder without asking for particular permissions, so access for the owner
  // alone has to come from the unpack.
  EXPECT_EQ(fs::status(temp_folder_).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
}

TEST_F(Unpack, LinkPlantedAtTheTempFolderNameIsNotWrittenThrough) {
  const fs::path elsewhere = scratch_.path() / "elsewhere";
  fs::create_directory(elsewhere);
  // `SetUp` already made a folder of this name, and it has to go before a link can take its place.
  fs::remove(temp_folder_);
  std::error_code refused;
  fs::create_directory_symlink(elsewhere, temp_folder_, refused);
  // Some systems refuse links to ordinary users. Before skipping, the folder is made again and
  // "elsewhere" removed, so that `TearDown` finds the scratch folder as it was.
  if (refused) {
    fs::create_directory(temp_folder_);
    fs::remove(elsewhere);
    GTEST_SKIP() << "cannot create a symbolic link here: " << refused.message();
  }
  ASSERT_TRUE(unpack(test::make_zip({{"file", "data"}})));
  // The unpack has to replace the link with a folder of its own: nothing may arrive at the link's
  // target, and the target must still exist.
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_FALSE(fs::is_symlink(temp_folder_));
  EXPECT_EQ(test::read_bytes(temp_folder_ / "file"), "data");
  fs::remove(elsewhere);
}

TEST_F(Unpack, FolderThatIsNotOursIsNotDeleted) {
  // Lies right beside `temp_folder_` in the system temp folder, so being there is not enough for a
  // folder to be replaced; this one differs in its name.
  const fs::path foreign = scratch_.path() / "tmp" / "not-a-temp-folder";
  fs::create_directory(foreign);
  test::write_bytes(foreign / "keep", "keep");
  auto archive = test::archive_file_with(test::make_zip({{"file", "data"}}));
  const auto result = unpack_archive(archive, foreign, channel_.sender, stop_.sender);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::IoError);
  EXPECT_EQ(test::read_bytes(foreign / "keep"), "keep");
  fs::remove_all(foreign);
}

TEST_F(Unpack, EmptyFileIsNotAnArchive) {
  const auto result = unpack("");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::ZipError);
  // An unpack announces itself before it finds that the file is no archive, so two events arrive
  // even here.
  EXPECT_EQ(take_events().size(), 2u);
}

// The receiver is moved into a block and destroyed at its end, which requests the stop before the
// unpack begins. The temp folder must be there but empty: `is_empty` throws for a missing path.
TEST_F(Unpack, StopRequestedEndsBeforeTheFirstEntry) {
  { SignalReceiver gone = std::move(stop_.receiver); }
  const auto result = unpack(test::make_zip({{"a", "a"}}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::Cancelled);
  EXPECT_TRUE(fs::is_empty(temp_folder_));
}

TEST_F(Unpack, ArchiveFileIsReadThroughItsHandleAndStaysUsable) {
  auto archive = test::archive_file_with(test::make_zip({{"a", "first"}}));
  ASSERT_TRUE(unpack_archive(archive, temp_folder_, channel_.sender, stop_.sender));
  // The second run uses the handle as the first one left it, so the unpack must not depend on
  // where an earlier read stopped.
  ASSERT_TRUE(unpack_archive(archive, temp_folder_, channel_.sender, stop_.sender));
  EXPECT_EQ(test::read_bytes(temp_folder_ / "a"), "first");
#ifdef _WIN32
  DWORD flags = 0;
  EXPECT_TRUE(GetHandleInformation(archive.native_handle(), &flags));
#else
  // Here the archive has no name in the file system, so its open descriptor is the one way to it.
  // `F_GETFD` fails on a closed descriptor, which would show that the unpack had closed what
  // belongs to its caller.
  EXPECT_FALSE(fs::exists(archive.path()));
  EXPECT_GE(::fcntl(archive.native_handle(), F_GETFD), 0);
#endif
}

#ifdef _WIN32
// Names the system would turn into a device or into another name, and paths
// beyond MAX_PATH.

// Such an entry cannot be installed faithfully: the unpack fails before the
// installed build is touched, naming the entry, and writes nothing of it.
TEST_F(Unpack, NamesWindowsCannotKeepFailTheUnpackNamingTheEntry) {
  // Device names count in any letter case, with an extension, with a space before it, and as a
  // folder within a path. The rest end in a dot or space, which Windows drops, or hold characters
  // it does not allow.
  for (const char* name : {"CON", "nul.txt", "Aux.tar.gz", "prn .log", "COM1", "lpt9.dat", "dir/CON/inside",
                           "trailing-dot.", "trailing-space ", "folder./inside", "quote\"d", "star*"}) {
    SCOPED_TRACE(name);
    const auto result = unpack(test::make_zip({{"first.txt", "x"}, {name, "x"}}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), UpdateError::Kind::IoError);
    EXPECT_NE(result.error().message().find(std::string("\"") + name + "\""), std::string::npos)
        << result.error().message();
    // "first.txt" is a good name and comes first in the archive, so its absence shows that the
    // names are checked before the first write.
    EXPECT_FALSE(fs::exists(temp_folder_ / "first.txt")) << "nothing is written before the names are checked";
  }
}

TEST_F(Unpack, NamesWindowsCanKeepAreUnpacked) {
  // Near misses of the device names: a longer word, a number with two digits, no number at all,
  // and a name that merely begins like a device.
  const auto result = unpack(test::make_zip({
      {"console.txt", "kept"},
      {"COM10", "kept"},
      {"LPT", "kept"},
      {"dir/nul-not", "kept"},
  }));
  ASSERT_TRUE(result) << result.error().debug();
  const std::map<std::string, std::uintmax_t> expected{
      {"console.txt", 4}, {"COM10", 4}, {"LPT", 4}, {"dir/nul-not", 4}};
  EXPECT_EQ(regular_files(temp_folder_), expected);
}

TEST_F(Unpack, PathsLongerThanMaxPathAreUnpacked) {
  std::string deep;
  // Twelve folders of 30 letters and a separator make 372 characters, past the limit of 260 even
  // without the temp folder's own path, while each single name stays short enough for the file
  // system.
  for (int level = 0; level < 12; ++level) deep += std::string(30, static_cast<char>('a' + level)) + "/";
  const std::string name = deep + "Quillmoor.pak";
  ASSERT_GT((temp_folder_ / name).native().size(), 260u);
  const auto result = unpack(test::make_zip({{name, "long"}, {deep + "other/x", "x"}}));
  ASSERT_TRUE(result) << result.error().debug();
  // The C runtime behind std::filesystem stops at MAX_PATH; the system itself
  // takes the extended-length form.
  const auto attributes = [](const fs::path& path) {
    // With this prefix Windows takes the path literally and no longer resolves "." or turns "/"
    // into a backslash, so the path is made absolute and normalised beforehand.
    const std::wstring extended = L"\\\\?\\" + fs::absolute(path).lexically_normal().make_preferred().native();
    return GetFileAttributesW(extended.c_str());
  };
  EXPECT_NE(attributes(temp_folder_ / name), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(attributes(temp_folder_ / (deep + "other/x")), INVALID_FILE_ATTRIBUTES);
  // Removes the tree from its first folder, the 30 letters "a", while the test still runs, so that
  // `TearDown` does not meet the long paths. A returned error would count as true here.
  EXPECT_FALSE(platform::remove_tree(temp_folder_ / deep.substr(0, 30)));
  EXPECT_TRUE(fs::is_empty(temp_folder_));
}
#endif

}  // namespace
}  // namespace quillmoor
