// quillmoor-publish-zip <build-folder> <archive> <chunk-index>: the build
// folder as the launcher's archive, large entries in content-defined chunks,
// and the chunk index beside it. scripts/publish-build runs it.

#include <cstdio>
#include <fstream>

#include "chunked_zip.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: quillmoor-publish-zip <build-folder> <archive> <chunk-index>\n");
    return 2;
  }
  auto entries = quillmoor::publish::entries_of_folder(argv[1]);
  if (!entries) {
    std::fprintf(stderr, "quillmoor-publish-zip: %s\n", entries.error().c_str());
    return 1;
  }
  std::ofstream archive(argv[2], std::ios::binary | std::ios::trunc);
  auto written = quillmoor::publish::write_chunked_zip(*entries, archive);
  archive.close();
  if (!written || !archive) {
    std::fprintf(stderr, "quillmoor-publish-zip: %s\n", written ? "cannot write the archive" : written.error().c_str());
    return 1;
  }
  std::ofstream index(argv[3], std::ios::binary | std::ios::trunc);
  index << quillmoor::zip::chunk_index_text(written->index);
  index.close();
  if (!index) {
    std::fprintf(stderr, "quillmoor-publish-zip: cannot write the chunk index\n");
    return 1;
  }
  return 0;
}
