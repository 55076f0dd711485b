// quillmoor-publish-zip [--top-file FILE] <build-folder> <archive> <chunk-index>:
// the build folder as the launcher's archive, large entries in content-defined
// chunks, and the chunk index beside it. With --top-file, FILE goes in at the
// archive's top under its own name, in place of the folder's file of that name
// (publish-build's .quillmoor-keep, written outside the studio's folder).
// scripts/publish-build runs it.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "chunked_zip.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: quillmoor-publish-zip [--top-file FILE] <build-folder> <archive> <chunk-index>\n");
  return 2;
}

// `file` at the top of the archive, in place of an entry of the same name.
bool put_top_file(std::vector<quillmoor::publish::SourceEntry>& entries, const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return false;
  quillmoor::publish::SourceEntry entry;
  entry.name = file.filename().generic_string();
  entry.file = file;
  entry.from_file = true;
  entry.unix_mode = 0100644;  // a plain file, rw-r--r--
  std::erase_if(entries, [&](const auto& other) { return other.name == entry.name; });
  const auto place = std::lower_bound(entries.begin(), entries.end(), entry.name,
                                      [](const auto& other, const std::string& name) { return other.name < name; });
  entries.insert(place, std::move(entry));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> arguments(argv + 1, argv + argc);
  std::filesystem::path top_file;
  if (arguments.size() == 5 && arguments[0] == "--top-file") {
    top_file = arguments[1];
    arguments.erase(arguments.begin(), arguments.begin() + 2);
  }
  if (arguments.size() != 3) return usage();
  auto entries = quillmoor::publish::entries_of_folder(arguments[0]);
  if (!entries) {
    std::fprintf(stderr, "quillmoor-publish-zip: %s\n", entries.error().c_str());
    return 1;
  }
  if (!top_file.empty() && !put_top_file(*entries, top_file)) {
    std::fprintf(stderr, "quillmoor-publish-zip: cannot read %s\n", top_file.string().c_str());
    return 1;
  }
  std::ofstream archive(std::filesystem::path(arguments[1]), std::ios::binary | std::ios::trunc);
  auto written = quillmoor::publish::write_chunked_zip(*entries, archive);
  archive.close();
  if (!written || !archive) {
    std::fprintf(stderr, "quillmoor-publish-zip: %s\n", written ? "cannot write the archive" : written.error().c_str());
    return 1;
  }
  std::ofstream index(std::filesystem::path(arguments[2]), std::ios::binary | std::ios::trunc);
  index << quillmoor::zip::chunk_index_text(written->index);
  index.close();
  if (!index) {
    std::fprintf(stderr, "quillmoor-publish-zip: cannot write the chunk index\n");
    return 1;
  }
  return 0;
}
