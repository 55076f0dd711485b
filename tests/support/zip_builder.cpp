#include "zip_builder.h"

#include <zip.h>

#include <stdexcept>

namespace quillmoor::test {
namespace {

[[noreturn]] void fail(const std::string& what, zip_error_t* error) {
  throw std::runtime_error(what + ": " + zip_error_strerror(error));
}

std::string read_source(zip_source_t* source) {
  zip_stat_t stat;
  if (zip_source_stat(source, &stat) != 0) fail("stat", zip_source_error(source));
  if (zip_source_open(source) != 0) fail("open", zip_source_error(source));
  std::string bytes(stat.size, '\0');
  const zip_int64_t count = zip_source_read(source, bytes.data(), bytes.size());
  zip_source_close(source);
  if (count != static_cast<zip_int64_t>(bytes.size())) throw std::runtime_error("short read of a built archive");
  return bytes;
}

}  // namespace

std::string make_zip(const std::vector<ZipEntryInput>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* memory = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (memory == nullptr) fail("buffer", &error);
  zip_t* archive = zip_open_from_source(memory, ZIP_TRUNCATE, &error);
  if (archive == nullptr) fail("open", &error);
  zip_source_keep(memory);

  for (const auto& entry : entries) {
    zip_source_t* data = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(data);
      fail("add " + entry.name, zip_get_error(archive));
    }
    if (entry.unix_mode &&
        zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         *entry.unix_mode << 16) != 0)
      fail("attributes", zip_get_error(archive));
  }
  if (zip_close(archive) != 0) fail("close", zip_get_error(archive));
  std::string bytes = read_source(memory);
  zip_source_free(memory);
  return bytes;
}

AnonymousFile archive_file_with(const std::string& bytes) {
  auto file = AnonymousFile::create();
  if (!file) throw std::runtime_error("cannot create the archive file: " + file.error().message());
  if (auto error = file->write_all(bytes.data(), bytes.size()))
    throw std::runtime_error("cannot fill the archive file: " + error.message());
  return std::move(file).value();
}

}  // namespace quillmoor::test
