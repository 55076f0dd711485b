#include "update/zip/entry_names.h"

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace quillmoor::zip {

namespace {

// A read-only libzip source over an archive of which only some bytes are known.
class SparseArchive {
 public:
  SparseArchive(std::uint64_t size, std::span<const KnownBytes> known) : size_(size), known_(known) {
    zip_error_init(&error_);
  }
  ~SparseArchive() { zip_error_fini(&error_); }
  SparseArchive(const SparseArchive&) = delete;
  SparseArchive& operator=(const SparseArchive&) = delete;

  static zip_int64_t callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    return static_cast<SparseArchive*>(state)->handle(data, length, command);
  }

 private:
  zip_int64_t handle(void* data, zip_uint64_t length, zip_source_cmd_t command) {
    switch (command) {
      case ZIP_SOURCE_OPEN: position_ = 0; return 0;
      case ZIP_SOURCE_READ: {
        const std::uint64_t count = std::min<std::uint64_t>(length, size_ - std::min(position_, size_));
        fill(static_cast<std::byte*>(data), position_, count);
        position_ += count;
        return static_cast<zip_int64_t>(count);
      }
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE: return 0;
      case ZIP_SOURCE_STAT: {
        auto* stat = static_cast<zip_stat_t*>(data);
        zip_stat_init(stat);
        stat->size = size_;
        stat->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR: return zip_error_to_data(&error_, data, length);
      case ZIP_SOURCE_SEEK: {
        const zip_int64_t at = zip_source_seek_compute_offset(position_, size_, data, length, &error_);
        if (at < 0) return -1;
        position_ = static_cast<std::uint64_t>(at);
        return 0;
      }
      case ZIP_SOURCE_TELL: return static_cast<zip_int64_t>(position_);
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_SUPPORTS, -1);
      default: zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
  }

  // The archive's bytes [from, from + count): the known ones, zeros elsewhere.
  void fill(std::byte* out, std::uint64_t from, std::uint64_t count) const {
    std::memset(out, 0, count);
    for (const auto& piece : known_) {
      const std::uint64_t begin = std::max(from, piece.offset);
      const std::uint64_t end = std::min(from + count, piece.offset + piece.bytes.size());
      if (begin < end) std::memcpy(out + (begin - from), piece.bytes.data() + (begin - piece.offset), end - begin);
    }
  }

  std::uint64_t size_;
  std::span<const KnownBytes> known_;  // views of the caller's bytes, not copies
  std::uint64_t position_ = 0;
  zip_error_t error_;
};

ZipError zip_error_of(zip_error_t& error) {
  ZipError zip{zip_error_code_zip(&error), zip_error_code_system(&error), zip_error_strerror(&error)};
  zip_error_fini(&error);
  return zip;
}

}  // namespace

Expected<std::vector<std::string>, ZipError> entry_names(std::uint64_t archive_size,
                                                         std::span<const KnownBytes> known) {
  SparseArchive sparse(archive_size, known);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(&SparseArchive::callback, &sparse, &error);
  if (source == nullptr) return unexpected(zip_error_of(error));
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    zip_source_free(source);
    return unexpected(zip_error_of(error));
  }
  zip_error_fini(&error);
  const std::unique_ptr<zip_t, decltype(&zip_discard)> open(archive, &zip_discard);
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(std::max<zip_int64_t>(count, 0)));
  for (zip_int64_t index = 0; index < count; ++index) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(index), 0);
    if (name == nullptr) {
      zip_error_t* error = zip_get_error(archive);
      return unexpected(ZipError{zip_error_code_zip(error), zip_error_code_system(error), zip_error_strerror(error)});
    }
    names.emplace_back(name);
  }
  return names;
}

}  // namespace quillmoor::zip
