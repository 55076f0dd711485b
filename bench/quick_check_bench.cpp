// The quick check every start makes of an installed build (each file the
// install manifest lists is a regular file of its recorded size and time),
// over a build of 10,000 files, beside `find -printf` looking at the same
// files (the plain tool that stats a tree), in one run. Both warm: a start
// that follows an earlier run finds the file system's metadata cached.
//   quick_check_bench [--files N] [--work PARENT] [--keep]

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_process.h"
#include "quillmoor/unpack.h"
#include "update/install/install_manifest.h"
#include "update/install/quick_check.h"

namespace {

namespace fs = std::filesystem;
using quillmoor::bench::die;
using quillmoor::bench::run_measured;

constexpr double kTargetMs = 50;
constexpr int kTurns = 15;

struct Options {
  int files = 10000;
  fs::path work;
  bool keep = false;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--files" && i + 1 < argc) {
      options.files = std::atoi(argv[++i]);
    } else if (argument == "--work" && i + 1 < argc) {
      options.work = argv[++i];
    } else if (argument == "--keep") {
      options.keep = true;
    } else {
      die("usage: quick_check_bench [--files N] [--work PARENT] [--keep]");
    }
  }
  if (options.files <= 0) die("--files takes a positive number");
  return options;
}

// A build shaped like a game's: folders of a hundred small files, recorded as an install records them.
void make_build(const fs::path& build, int files) {
  quillmoor::EntryCrcs crcs;
  for (int i = 0; i < files; ++i) {
    const std::string relative = "Quillmoor_Data/part" + std::to_string(i / 100) + "/asset" + std::to_string(i);
    fs::create_directories((build / relative).parent_path());
    std::ofstream(build / relative) << "asset " << i << "\n";
    crcs.emplace(relative, 0u);
  }
  if (auto error = quillmoor::install::record_install(build, "1.0", crcs, {}))
    die("cannot write the install manifest: " + error.message());
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double quick_check_ms(const fs::path& build) {
  const auto start = std::chrono::steady_clock::now();
  const auto differing = quillmoor::install::files_not_as_installed(build);
  const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!differing || !differing->empty())
    die("the quick check did not find the build whole: " +
        (differing ? std::to_string(differing->size()) + " files" : differing.error()));
  return elapsed;
}

int measure(const Options& options, const fs::path& work) {
  const fs::path build = work / "build";
  make_build(build, options.files);
  std::vector<double> check, find;
  quick_check_ms(build);  // warm-up: the metadata cached, as at a second start
  // The turns of each side together: a child started between two checks
  // would leave the check's memory to be copied on its next write.
  for (int turn = 0; turn < kTurns; ++turn) check.push_back(quick_check_ms(build));
  for (int turn = 0; turn < kTurns; ++turn) {
    const auto measured = run_measured({"find", build.string(), "-type", "f", "-printf", "%s %T@\\n"}, {.quiet = true});
    if (measured.status != 0) die("find failed");
    find.push_back(measured.seconds * 1000);
  }
  std::printf("quick_check_bench: %d files, %d turns, load average %s\n", options.files, kTurns,
              quillmoor::bench::load_average().c_str());
  std::printf("  %-44s %8.2f ms (fastest %.2f ms)\n", "quick check (in the process)", median(check),
              *std::min_element(check.begin(), check.end()));
  std::printf("  %-44s %8.2f ms (fastest %.2f ms)\n", "find -printf '%s %T@' (a process of its own)", median(find),
              *std::min_element(find.begin(), find.end()));
  std::printf("  %-44s %8.2f ms   target <= %.0f ms   %s\n", "quick check, median", median(check), kTargetMs,
              median(check) <= kTargetMs ? "PASS" : "MISS");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  const fs::path parent = options.work.empty() ? fs::temp_directory_path() : options.work;
  fs::create_directories(parent);
  std::string pattern = (fs::absolute(parent) / "quillmoor-quick-check-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) die("cannot create a folder in " + parent.string());
  const fs::path work = pattern;
  if (options.keep) std::fprintf(stderr, "keeping %s\n", work.c_str());
  return quillmoor::bench::run_supervised(work, options.keep, [&] { return measure(options, work); });
}
