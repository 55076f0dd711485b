#include <zip.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/files.h"
#include "quillmoor/logging.h"
#include "quillmoor/unpack.h"
#include "update/install/disk_space.h"
#include "update/install/owned_paths.h"
#include "update/zip/archive_layout.h"
#include "update/zip/byte_counts.h"
#include "update/zip/decoded_entry.h"
#include "update/zip/entry_filter.h"
#include "update/zip/entry_rules.h"
#include "update/zip/unpack_check.h"

namespace quillmoor {
namespace {

constexpr std::size_t kReadSize = 8192;

struct ZipArchiveDiscarder {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipArchiveDiscarder>;

struct ZipEntryCloser {
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
using ZipEntryReader = std::unique_ptr<zip_file_t, ZipEntryCloser>;

// Reading an entry's data fails with libzip's own reasons (a CRC mismatch, a
// damaged stream, an unsupported method, a missing password); they travel as
// I/O errors of this category, or as the system's error when there is one.
class ZipEntryCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "zip entry"; }
  std::string message(int code) const override {
    zip_error_t error;
    zip_error_init(&error);
    zip_error_set(&error, code, 0);
    std::string text = zip_error_strerror(&error);
    if (zip_error_system_type(&error) != ZIP_ET_NONE) text = text.substr(0, text.rfind(": "));
    zip_error_fini(&error);
    return text;
  }
};

const std::error_category& zip_entry_category() {
  static const ZipEntryCategory category;
  return category;
}

std::error_code entry_data_error(zip_error_t* error) {
  if (zip_error_system_type(error) == ZIP_ET_SYS && zip_error_code_system(error) != 0)
    return {zip_error_code_system(error), std::system_category()};
  return {zip_error_code_zip(error), zip_entry_category()};
}

UpdateError archive_open_error(const platform::ArchiveOpenError& failure) {
  if (failure.handle_error) return UpdateError::io(failure.handle_error);
  zip_error_t error;
  zip_error_init(&error);
  zip_error_set(&error, failure.zip_code, failure.system_code);
  ZipError zip{failure.zip_code, failure.system_code, zip_error_strerror(&error)};
  zip_error_fini(&error);
  return UpdateError::zip(std::move(zip));
}

UpdateError archive_error(zip_t* archive) {
  zip_error_t* error = zip_get_error(archive);
  return UpdateError::zip({zip_error_code_zip(error), zip_error_code_system(error), zip_error_strerror(error)});
}

Expected<ZipArchive, UpdateError> open_archive(const AnonymousFile& file) {
  auto archive = platform::open_archive_reader(file);
  if (!archive) return unexpected(archive_open_error(archive.error()));
  return ZipArchive{*archive};
}

struct Entry {
  zip_uint64_t index = 0;
  std::string name;
  zip::EntryKind kind = zip::EntryKind::RegularFile;
  std::uint32_t executable_bits = 0;
};

// Without readable attributes the name alone decides.
zip::EntryAttributes attributes_of(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t external = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &external) != 0) return {};
  return {opsys, external};
}

std::error_code create_parent_folders(const std::filesystem::path& path) {
  return platform::create_folders(path.parent_path());
}

Expected<ZipEntryReader, std::error_code> open_entry_data(zip_t* archive, zip_uint64_t index, zip_flags_t flags = 0) {
  zip_file_t* reader = zip_fopen_index(archive, index, flags);
  if (reader == nullptr) return unexpected(entry_data_error(zip_get_error(archive)));
  return ZipEntryReader{reader};
}

Expected<std::size_t, std::error_code> read_entry_data(zip_file_t* reader, char* buffer, std::size_t size) {
  const zip_int64_t count = zip_fread(reader, buffer, size);
  if (count < 0) return unexpected(entry_data_error(zip_file_get_error(reader)));
  return static_cast<std::size_t>(count);
}

UpdateError past_declared_size(const std::string& name, std::uint64_t declared) {
  return UpdateError::io(
      make_error_code(zip::EntryFault::ContentSizeMismatch),
      fmt::format("damaged archive: entry \"{}\" holds more than its declared {} bytes", name, declared));
}

// An entry's data is taken up to its declared size and no further: the total,
// the disk-space check and the player's disk all rely on that size. Data past
// it means the archive is damaged, not that the file is larger. (Entries that
// EntryDecoder decodes get the same rule from it.)
class DeclaredSizeReader {
 public:
  DeclaredSizeReader(zip_file_t* inner, const std::string& name, std::uint64_t declared)
      : inner_(inner), name_(name), left_(declared), declared_(declared) {}

  Expected<std::size_t, UpdateError> read(char* buffer, std::size_t size) {
    if (left_ == 0) return read_past_the_end();
    auto count = read_entry_data(inner_, buffer, static_cast<std::size_t>(std::min<std::uint64_t>(size, left_)));
    if (!count) return unexpected(UpdateError::io(count.error()));
    left_ -= *count;
    return *count;
  }

 private:
  // At the declared size the entry's stream must end: one more byte is a fault.
  Expected<std::size_t, UpdateError> read_past_the_end() {
    char probe = 0;
    auto count = read_entry_data(inner_, &probe, 1);
    if (!count) return unexpected(UpdateError::io(count.error()));
    if (*count == 0) return std::size_t{0};
    return unexpected(past_declared_size(name_, declared_));
  }

  zip_file_t* inner_;
  const std::string& name_;
  std::uint64_t left_;
  std::uint64_t declared_;
};

// Wraps an entry's data reader and reports the build's progress after every
// successful read, the final empty read included.
class ProgressReader {
 public:
  ProgressReader(DeclaredSizeReader& inner, const std::uint64_t& done_before, const std::uint64_t& total,
                 const EventSender& events)
      : inner_(inner), done_before_(done_before), total_(total), events_(events) {}

  Expected<std::size_t, UpdateError> read(char* buffer, std::size_t size) {
    auto count = inner_.read(buffer, size);
    if (!count) return count;
    read_so_far_ += *count;
    events_.send(UpdateProgress{progress_ratio(done_before_ + read_so_far_, total_)});
    return count;
  }

 private:
  DeclaredSizeReader& inner_;
  const std::uint64_t& done_before_;
  const std::uint64_t& total_;
  const EventSender& events_;
  std::uint64_t read_so_far_ = 0;
};

template <class Read>
Expected<std::uint64_t, UpdateError> copy_to_file(Read&& read, platform::OutputFile& file, zip::UnpackCheck* check) {
  std::array<char, kReadSize> buffer;
  std::uint64_t copied = 0;
  for (;;) {
    auto count = read(buffer.data(), buffer.size());
    if (!count) return unexpected(std::move(count).error());
    if (*count == 0) return copied;
    if (auto error = file.write_all(buffer.data(), *count)) return unexpected(UpdateError::io(error));
    if (check) check->content(std::as_bytes(std::span(buffer.data(), *count)));
    copied += *count;
  }
}

// A failure to close is the last chance to see a failed write.
Expected<std::uint64_t, UpdateError> copy_and_close(auto&& read, platform::OutputFile& file, zip::UnpackCheck* check) {
  auto copied = copy_to_file(read, file, check);
  if (!copied) return copied;
  if (auto error = file.close()) return unexpected(UpdateError::io(error));
  return copied;
}

class Unpacker {
 public:
  Unpacker(zip_t* archive, const std::filesystem::path& temp_folder, const EventSender& events, zip::UnpackCheck* check,
           EntryCrcs* crcs)
      : archive_(archive), temp_folder_(temp_folder), events_(events), check_(check), crcs_(crcs) {}

  // Before anything is written: the declared sizes, and every entry through
  // the entry filter, so that a build this system cannot hold fails before a
  // single file of it lands.
  Expected<void, UpdateError> survey(zip_uint64_t entry_count) {
    declared_sizes_.reserve(static_cast<std::size_t>(entry_count));
    std::vector<zip::EntryFacts> facts;
    facts.reserve(static_cast<std::size_t>(entry_count));
    for (zip_uint64_t index = 0; index < entry_count; ++index) {
      zip_stat_t stat;
      zip_stat_init(&stat);
      if (zip_stat_index(archive_, index, 0, &stat) != 0) return unexpected(archive_error(archive_));
      const std::uint64_t size = (stat.valid & ZIP_STAT_SIZE) != 0 ? stat.size : 0;
      total_ = zip::saturating_add(total_, size);
      declared_sizes_.push_back(size);
      const char* name = zip_get_name(archive_, index, 0);
      if (name == nullptr) return unexpected(archive_error(archive_));
      facts.push_back({name, attributes_of(archive_, index)});
    }
    auto accepted = zip::filter_entries(facts, check_);
    if (!accepted) return unexpected(std::move(accepted).error());
    accepted_ = std::move(*accepted);
    return {};
  }

  const std::vector<zip::AcceptedEntry>& accepted() const { return accepted_; }

  std::uint64_t total() const { return total_; }

  Expected<void, UpdateError> unpack_entry(const zip::AcceptedEntry& accepted) {
    const auto index = static_cast<zip_uint64_t>(accepted.index);
    const char* name = zip_get_name(archive_, index, 0);
    if (name == nullptr) return unexpected(archive_error(archive_));
    const Entry entry{index, name, accepted.shape.kind, accepted.shape.executable_bits};
    const std::filesystem::path path = temp_folder_ / accepted.relative;
    if (check_) {
      if (auto begun = check_->begin_entry(entry.name); !begun) return begun;
    }
    auto written = write_entry(entry, path);
    if (written && crcs_ && entry.kind != zip::EntryKind::Folder) record_crc(entry, path);
    if (!written || !check_) return written;
    return check_->end_entry();
  }

 private:
  void record_crc(const Entry& entry, const std::filesystem::path& path) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive_, entry.index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_CRC) == 0) return;
    (*crcs_)[platform::generic_path_to_utf8(path.lexically_relative(temp_folder_))] = stat.crc;
  }

  Expected<void, UpdateError> write_entry(const Entry& entry, const std::filesystem::path& path) {
    if (auto error = create_parent_folders(path)) return unexpected(UpdateError::io(error));
    switch (entry.kind) {
      case zip::EntryKind::Folder: return {};
      case zip::EntryKind::RegularFile: return unpack_content(entry, path, Counted::Yes);
      case zip::EntryKind::SymbolicLink: return unpack_content(entry, path, Counted::No);
    }
    return {};
  }

  // Whether an entry's content counts towards the progress: regular files do,
  // links do not.
  enum class Counted { No, Yes };

  // A regular file, or a link unpacked as a file that holds its target. Only a
  // regular file keeps its executable bits and counts towards the progress.
  Expected<void, UpdateError> unpack_content(const Entry& entry, const std::filesystem::path& path, Counted counted) {
    if (auto declared = zip::decodable_content(archive_, entry.index))
      return unpack_decoded(entry, path, *declared, counted);
    auto reader = open_entry_data(archive_, entry.index);
    if (!reader) return unexpected(UpdateError::io(reader.error()));
    auto output = platform::create_output_file(path, counted == Counted::Yes ? entry.executable_bits : 0);
    if (!output) return unexpected(UpdateError::io(output.error()));
    DeclaredSizeReader bounded(reader->get(), entry.name, declared_sizes_[entry.index]);
    ProgressReader progress(bounded, done_, total_, events_);
    const auto read = [&](char* buffer, std::size_t size) {
      return counted == Counted::Yes ? progress.read(buffer, size) : bounded.read(buffer, size);
    };
    auto copied = copy_and_close(read, *output, check_);
    if (!copied) return unexpected(std::move(copied).error());
    if (counted == Counted::Yes) done_ += *copied;
    return {};
  }

  // Stored and deflated entries: their stored bytes, as they lie in the
  // archive, through EntryDecoder.
  Expected<void, UpdateError> unpack_decoded(const Entry& entry, const std::filesystem::path& path,
                                             const zip::DeclaredContent& declared, Counted counted) {
    auto reader = open_entry_data(archive_, entry.index, ZIP_FL_COMPRESSED);
    if (!reader) return unexpected(UpdateError::io(reader.error()));
    auto output = platform::create_output_file(path, counted == Counted::Yes ? entry.executable_bits : 0);
    if (!output) return unexpected(UpdateError::io(output.error()));
    const zip::StoredReader read_stored = [&](std::span<std::byte> buffer) {
      return read_entry_data(reader->get(), reinterpret_cast<char*>(buffer.data()), buffer.size());
    };
    zip::ContentProgress progress;
    if (counted == Counted::Yes)
      progress = [&](std::uint64_t so_far) { events_.send(UpdateProgress{progress_ratio(done_ + so_far, total_)}); };
    zip::WrittenContent written;
    if (check_) written = [this](std::span<const std::byte> content) { check_->content(content); };
    auto decoded = zip::decode_into_file(declared, read_stored, *output, progress, written);
    if (!decoded) return unexpected(UpdateError::io(decoded.error()));
    if (counted == Counted::Yes) done_ += *decoded;
    return {};
  }

  zip_t* archive_;
  const std::filesystem::path& temp_folder_;
  const EventSender& events_;
  zip::UnpackCheck* check_;
  EntryCrcs* crcs_;
  std::uint64_t total_ = 0;
  std::uint64_t done_ = 0;
  std::vector<std::uint64_t> declared_sizes_;
  std::vector<zip::AcceptedEntry> accepted_;
};

// Starts from an empty folder of our own. It is made again at once, exclusively
// and private, so that nothing another user puts at that name in the shared
// temporary folder (a link, say) is ever written through.
std::error_code make_fresh_temp_folder(const std::filesystem::path& temp_folder) {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(temp_folder, error);
  if (error && error != std::errc::no_such_file_or_directory) return error;
  if (std::filesystem::exists(status)) {
    if ((error = install::remove_owned_tree(temp_folder, {}))) return error;
  }
  return platform::create_private_folder(temp_folder);
}

}  // namespace

Expected<void, UpdateError> unpack_archive(AnonymousFile& archive_file, const std::filesystem::path& temp_folder,
                                           const EventSender& events, const SignalSender& stop, zip::UnpackCheck* check,
                                           EntryCrcs* crcs) {
  events.send(UpdateStatus{UpdateStage::Unpack});
  events.send(UpdateProgress{0.0f});

  if (auto error = make_fresh_temp_folder(temp_folder)) return unexpected(UpdateError::io(error));

  if (auto sized = zip::check_directory_size(archive_file); !sized) return sized;
  auto archive = open_archive(archive_file);
  if (!archive) return unexpected(std::move(archive).error());

  const zip_int64_t entry_count = zip_get_num_entries(archive->get(), 0);
  if (entry_count < 0) return unexpected(archive_error(archive->get()));

  if (auto laid_out = zip::check_archive_layout(archive_file); !laid_out) return laid_out;

  Unpacker unpacker(archive->get(), temp_folder, events, check, crcs);
  if (auto surveyed = unpacker.survey(static_cast<zip_uint64_t>(entry_count)); !surveyed) return surveyed;
  if (auto room = install::ensure_disk_space(temp_folder, unpacker.total()); !room) return room;

  for (const zip::AcceptedEntry& entry : unpacker.accepted()) {
    if (stop_requested(stop)) return unexpected(UpdateError::cancelled());
    if (auto unpacked = unpacker.unpack_entry(entry); !unpacked) return unpacked;
  }
  if (stop_requested(stop)) return unexpected(UpdateError::cancelled());
  return {};
}

}  // namespace quillmoor
