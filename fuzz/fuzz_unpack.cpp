// The unpack. Input: the archive's bytes. Each run unpacks into a fresh
// folder under the system's temporary folder (scripts/fuzz points TMPDIR at a
// scratch folder) and removes it afterwards, so a long session does not fill
// the disk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "quillmoor/anonymous_file.h"
#include "quillmoor/event_channel.h"
#include "quillmoor/logging.h"
#include "quillmoor/signal.h"
#include "quillmoor/unpack.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Damaged archives are the point here; their log lines are noise.
  ::setenv(quillmoor::logging::kFilterVariable, "off", 1);
  quillmoor::logging::init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto archive = quillmoor::AnonymousFile::create();
  if (!archive || archive->write_all(data, size)) std::abort();  // the machine, not the input

  // Named as the launcher names its own, which is all it will unpack into.
  std::string pattern = (fs::temp_directory_path() / ".tmpXXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  const fs::path folder = pattern;

  auto channel = quillmoor::make_event_channel();
  quillmoor::Signal stop = quillmoor::make_signal();
  (void)quillmoor::unpack_archive(*archive, folder, channel.sender, stop.sender);

  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return 0;
}
