// Updates a large generated build over loopback with the engine and compares
// its wall time and peak memory with `curl -o` followed by `unzip` on the same
// archive, and with `curl -o` alone (the transfer's floor).
//
// Targets (reported, not enforced): engine <= 0.45 x (curl -o + unzip), and
// engine <= 1.3 x curl -o.
//
// Then the engine updates the same archive as a signed build and as an
// unsigned one, in turns (two of each): for the signed runs the manifest and
// its minisign signature (scripts/write-build-manifest.py, a key made for the
// run) lie beside the archive and the engine has the public key, so it
// fetches and verifies them and hashes the archive and every entry. The
// fastest of each kind are compared, since other work on the machine only
// ever adds time. Target: signed <= 1.05 x unsigned.
//
//   update_bench [--size BYTES] [--work FOLDER] [--keep]
//
// The build is half text-like (compressible) and half random data, in files of
// up to 16 MiB plus many small ones, zipped with `zip`, served by
// `python3 -m http.server` on 127.0.0.1. Each side runs in its own child
// process so that its peak resident set is its own.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "engine_child.h"
#include "generated_build.h"
#include "loopback_port.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quillmoor::bench;

namespace {

constexpr const char* kVersion = "bench-1";
constexpr double kTargetAgainstUnzip = 0.45;
constexpr double kTargetAgainstCurl = 1.3;
constexpr double kTargetSignedOverUnsigned = 1.05;
constexpr int kSigningTurns = 2;

class HttpServer {
 public:
  HttpServer(const fs::path& root) : port_(quillmoor::harness::free_loopback_port().value_or(0)) {
    if (port_ == 0) die("no free port");
    pid_ = spawn(
        {"python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(port_), "--directory", root.string()},
        {.quiet = true});
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!quillmoor::harness::accepts_connections(port_)) {
      if (Clock::now() > deadline) die("the HTTP server did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~HttpServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int port_;
  pid_t pid_ = -1;
};

// --- the comparison -------------------------------------------------------------

void print_row(const char* what, const Measure& measure) {
  std::printf("%-22s %10.2f s %12.1f MiB   exit %d\n", what, measure.seconds, measure.peak_kib / 1024.0,
              measure.status);
}

void print_ratio(const char* what, double ratio, double target) {
  std::printf("%-26s %6.2fx   target <= %.2fx   %s\n", what, ratio, target, ratio <= target ? "PASS" : "MISS");
}

// Signs the archive's manifest with a key made for the run; returns the public key line.
std::string sign_archive(const fs::path& work, const fs::path& archive) {
  const fs::path key = work / "bench.key", public_key = work / "bench.pub";
  const fs::path manifest = archive.string() + ".manifest";
  const std::string script = std::string(QUILLMOOR_SOURCE_DIR) + "/scripts/write-build-manifest.py";
  if (run_measured({"minisign", "-G", "-W", "-s", key.string(), "-p", public_key.string()}).status != 0)
    die("minisign -G failed (Debian package minisign)");
  if (run_measured({"python3", script, archive.string(), kVersion, manifest.string()}).status != 0)
    die("write-build-manifest.py failed");
  if (run_measured({"minisign", "-S", "-s", key.string(), "-m", manifest.string(), "-t", "bench"}).status != 0)
    die("minisign -S failed");
  std::ifstream in(public_key);
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  return last;
}

// One engine update into a fresh data folder; true when it installed the whole build.
// `without_flushes` runs it under eatmydata, which turns fsync and syncfs into
// no-ops: the difference is what the install's durability costs.
Measure run_engine_into(const fs::path& data_home, const HttpServer& server, const std::string& public_key,
                        std::uint64_t build_bytes, bool without_flushes = false) {
  fs::remove_all(data_home);
  ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  std::fprintf(stderr, "engine: run_update, %s build%s\n", public_key.empty() ? "unsigned" : "signed",
               without_flushes ? ", without flushes" : "");
  std::vector<std::string> argv = engine_command({.version_url = server.url("/version.txt"),
                                                  .download_format = server.url("/build-%VERSION%.zip"),
                                                  .public_key = public_key});
  if (without_flushes) argv.insert(argv.begin(), "eatmydata");
  Measure measure = run_measured(argv);
  const std::uint64_t installed_bytes = installed_game_bytes(build_folder_in(data_home));
  if (measure.status == 0 && installed_bytes != build_bytes) measure.status = 1;
  fs::remove_all(data_home);
  return measure;
}

// Everything the benchmark does, in the supervised process; the supervisor
// removes `work` afterwards unless --keep.
int compare(const BenchOptions& options, const fs::path& work) {
  const fs::path source = work / "source", www = work / "www";
  fs::create_directories(www);

  std::fprintf(stderr, "generating %llu bytes in %s\n", static_cast<unsigned long long>(options.size), source.c_str());
  generate_build(source, {.size = options.size});
  const fs::path archive = www / (std::string("build-") + kVersion + ".zip");
  std::fprintf(stderr, "zipping into %s\n", archive.c_str());
  if (run_measured({"zip", "-q", "-r", archive.string(), "."}, {.working_dir = source}).status != 0) die("zip failed");
  std::ofstream(www / "version.txt") << kVersion;
  const std::uint64_t build_bytes = tree_bytes(source);
  fs::remove_all(source);
  std::fprintf(stderr, "signing its manifest\n");
  const std::string public_key = sign_archive(work, archive);
  // The generated files go to the disk now: left dirty, they would be written
  // out inside the first measured run's flush (syncfs covers the volume).
  ::sync();

  HttpServer server(www);
  const std::string load_before = load_average();

  const std::string archive_url = server.url("/" + archive.filename().string());
  std::fprintf(stderr, "floor: curl -o\n");
  const Measure transfer = run_measured({"curl", "-s", "-f", "-o", (work / "transfer.zip").string(), archive_url});
  fs::remove(work / "transfer.zip");

  fs::create_directories(work / "baseline");
  const std::string fetch_and_unpack = "curl -s -f -o '" + (work / "baseline.zip").string() + "' '" + archive_url +
                                       "' && unzip -q '" + (work / "baseline.zip").string() + "' -d '" +
                                       (work / "baseline").string() + "'";
  std::fprintf(stderr, "baseline: curl -o + unzip\n");
  const Measure baseline = run_measured({"sh", "-c", fetch_and_unpack});
  // unzip's tree goes to the disk now: left dirty, it would be written out
  // inside the engine's flush (syncfs covers the volume) and counted as the engine's.
  ::sync();

  fs::create_directories(work / "tmp");
  ::setenv("XDG_DATA_HOME", (work / "xdg").c_str(), 1);
  ::setenv("TMPDIR", (work / "tmp").c_str(), 1);
  std::fprintf(stderr, "engine: run_update\n");
  const Measure engine = run_measured(engine_command(
      {.version_url = server.url("/version.txt"), .download_format = server.url("/build-%VERSION%.zip")}));

  const std::uint64_t installed_bytes = installed_game_bytes(build_folder_in(work / "xdg"));

  std::printf("build %.1f MiB, archive %.1f MiB, installed by the engine %.1f MiB\n", build_bytes / 1048576.0,
              fs::file_size(archive) / 1048576.0, installed_bytes / 1048576.0);
  std::printf("%-22s %12s %16s\n", "", "wall time", "peak RSS");
  print_row("engine (run_update)", engine);
  print_row("curl -o + unzip", baseline);
  print_row("curl -o", transfer);
  if (baseline.seconds > 0 && baseline.peak_kib > 0)
    std::printf("%-22s %10.2fx %14.2fx\n", "engine / baseline", engine.seconds / baseline.seconds,
                static_cast<double>(engine.peak_kib) / static_cast<double>(baseline.peak_kib));
  if (baseline.seconds > 0)
    print_ratio("engine / (curl -o + unzip)", engine.seconds / baseline.seconds, kTargetAgainstUnzip);
  if (transfer.seconds > 0) print_ratio("engine / curl -o", engine.seconds / transfer.seconds, kTargetAgainstCurl);
  std::printf("load average (1, 5, 15 min): %s before, %s after\n", load_before.c_str(), load_average().c_str());

  std::printf("load average (1, 5, 15 min): %s before the signed runs\n", load_average().c_str());
  Measure unsigned_best, signed_best, unsigned_first, signed_first;
  double unsigned_cpu = 1e9, signed_cpu = 1e9;
  bool signing_runs_ok = true;
  for (int turn = 0; turn < kSigningTurns; ++turn) {
    for (const bool signed_build : {false, true}) {
      const Measure run = run_engine_into(work / "xdg-turns", server, signed_build ? public_key : "", build_bytes);
      std::printf("%-22s %10.2f s %12.1f MiB   exit %d   cpu %.2f s\n",
                  signed_build ? "engine, signed build" : "engine, unsigned", run.seconds, run.peak_kib / 1024.0,
                  run.status, run.cpu_seconds);
      signing_runs_ok = signing_runs_ok && run.status == 0;
      Measure& best = signed_build ? signed_best : unsigned_best;
      if (best.seconds == 0 || run.seconds < best.seconds) best = run;
      if (turn == 0) (signed_build ? signed_first : unsigned_first) = run;
      double& cpu = signed_build ? signed_cpu : unsigned_cpu;
      cpu = std::min(cpu, run.cpu_seconds);
    }
  }
  if (unsigned_best.seconds > 0)
    print_ratio("signed / unsigned (fastest)", signed_best.seconds / unsigned_best.seconds, kTargetSignedOverUnsigned);
  if (unsigned_first.seconds > 0)
    std::printf("%-26s %6.2fx\n", "signed / unsigned (first)", signed_first.seconds / unsigned_first.seconds);
  std::printf("%-26s %6.2f s (least cpu of each: %.2f s signed, %.2f s unsigned)\n", "cpu added by signing",
              signed_cpu - unsigned_cpu, signed_cpu, unsigned_cpu);
  std::printf("load average (1, 5, 15 min): %s after\n", load_average().c_str());

  // The durability flushes (fsync/syncfs before and after the swap), by turns
  // with and without them; eatmydata is Debian's package of that name.
  Measure durable_best, undurable_best, durable_first, undurable_first;
  bool flush_runs_ok = true;
  for (int turn = 0; turn < kSigningTurns; ++turn) {
    for (const bool without_flushes : {false, true}) {
      const Measure run = run_engine_into(work / "xdg-turns", server, "", build_bytes, without_flushes);
      std::printf("%-22s %10.2f s %12.1f MiB   exit %d\n", without_flushes ? "engine, no flushes" : "engine, flushed",
                  run.seconds, run.peak_kib / 1024.0, run.status);
      flush_runs_ok = flush_runs_ok && run.status == 0;
      Measure& best = without_flushes ? undurable_best : durable_best;
      if (best.seconds == 0 || run.seconds < best.seconds) best = run;
      if (turn == 0) (without_flushes ? undurable_first : durable_first) = run;
    }
  }
  std::printf("%-26s %6.2f s (fastest of each: %.2f s flushed, %.2f s without)\n", "flush cost",
              durable_best.seconds - undurable_best.seconds, durable_best.seconds, undurable_best.seconds);
  std::printf("%-26s %6.2f s (first of each: %.2f s flushed, %.2f s without)\n", "flush cost, first turns",
              durable_first.seconds - undurable_first.seconds, durable_first.seconds, undurable_first.seconds);
  std::printf("load average (1, 5, 15 min): %s after the flush runs\n", load_average().c_str());

  return engine.status == 0 && baseline.status == 0 && transfer.status == 0 && installed_bytes == build_bytes &&
                 signing_runs_ok && flush_runs_ok
             ? 0
             : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (is_engine_command(argc, argv)) return engine_child_main(argc, argv);

  BenchOptions options = parse_bench_options(argc, argv, "update_bench [--size BYTES] [--work FOLDER] [--keep]");
  if (options.work.empty()) options.work = fs::temp_directory_path() / "quillmoor-update-bench";
  const fs::path work = fs::absolute(options.work);
  fs::remove_all(work);
  return run_supervised(work, options.keep, [&] { return compare(options, work); });
}
