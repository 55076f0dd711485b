// Measures the range path of the update (the archive read by byte ranges,
// only what changed fetched) next to the whole-archive path of the same
// engine and next to curl + unzip, in one run, on a generated build of about
// 200 files (1 GiB by default) published with scripts/publish-build and served
// by nginx on 127.0.0.1 over plain HTTP as the studio's example site
// (serve/nginx) serves it. The bytes served are counted from nginx's access
// log, which logs an aborted transfer with the bytes it did send.
//
// 1. Small change: build A installed, build B published with 2 of its packs
//    changed (1 % of the files); the update A -> B. Target: archive bytes
//    served <= 1.05 x (the changed entries' compressed size + the central
//    directory's size).
// 2. First install: range path wall time <= 1.8 x `curl -o` of the archive
//    alone over loopback, <= 1.05 x at 1 Gbit/s. The install flushes what it
//    wrote and curl does not, so the engine also runs under eatmydata (no
//    flushes). Two turns of each, interleaved; the first turn is reported
//    beside the fastest, which the verdicts count (other work on the machine
//    only ever adds time). A signed build's range install, in the same turns:
//    target signed <= 1.05 x unsigned.
// 3. Interrupted: the engine SIGKILLed once half of the download has
//    arrived, then run again. Target: archive bytes served over both runs
//    <= 1.05 x the archive. curl is killed at half the file, then resumed
//    with `curl -C -`, then unzipped.
//
// 4. Large file: a build of one pack of --size bytes (half text-like, half
//    random) installed, then changed in 8 scattered places of 4 KiB and by one
//    insertion of 100 KiB. Target: bytes served (archive and chunk index)
//    <= 1.5 x (the changed chunks' compressed size + the index + the central
//    directory), and <= 3 % of the archive. Also printed: the size of the
//    chunked archive against `zip -6` of the same build.
//
// A miss is reported, not failed: the exit status is 1 only when a run did
// not do what it was measured for.
//
//   range_bench [--large-file-only] [--size BYTES] [--work PARENT] [--keep]

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "engine_child.h"
#include "generated_build.h"
#include "loopback_nginx.h"
#include "update/zip/chunk_index.h"
#include "update/zip/zip_records.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quillmoor::bench;
using namespace std::chrono_literals;

namespace {

// With the 64 packs of 16 MiB of a 1 GiB build and the executable: 200 files.
constexpr int kSmallFiles = 135;
constexpr const char* kVersionA = "range-a";
constexpr const char* kVersionB = "range-b";
constexpr const char* kVersionPath = "/WindowsPlayer_version.config.json";
constexpr const char* kArchiveFormat = "/builds/StandaloneWindows/%VERSION%/Quillmoor.zip";
constexpr double kSmallChangeTarget = 1.05;
constexpr double kLoopbackInstallTarget = 1.8;
constexpr double kNetworkInstallTarget = 1.05;
constexpr double kSignedOverUnsignedTarget = 1.05;
constexpr double kInterruptedTarget = 1.05;
constexpr double kKillAt = 0.5;
constexpr int kTurns = 2;
// The first install again with nginx sending at most this many bytes a
// second per request: a 1 Gbit/s network, where the transfer is the floor.
constexpr std::uint64_t kNetworkRate = 125'000'000;

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

std::string archive_path(const std::string& version) {
  return "/builds/StandaloneWindows/" + version + "/Quillmoor.zip";
}

// --- the archives -------------------------------------------------------------

struct ArchiveFacts {
  std::uint64_t size = 0;
  std::uint64_t directory_size = 0;
  std::map<std::string, quillmoor::zip::CentralEntry> entries;  // by stored name
};

std::vector<std::byte> read_bytes(std::ifstream& in, std::uint64_t offset, std::uint64_t length) {
  std::vector<std::byte> bytes(length);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
  if (!in) die("cannot read the archive");
  return bytes;
}

// The archive's central directory, read with the engine's own ZIP records reader.
ArchiveFacts read_archive(const fs::path& path) {
  namespace zip = quillmoor::zip;
  ArchiveFacts facts;
  facts.size = fs::file_size(path);
  std::ifstream in(path, std::ios::binary);
  const std::uint64_t tail_offset = facts.size - std::min(facts.size, zip::kLongestEndRecord);
  const auto tail = read_bytes(in, tail_offset, facts.size - tail_offset);
  auto end = zip::read_end_record(tail, tail_offset, facts.size);
  if (!end) die(path.string() + ": " + end.error().message());
  zip::Directory directory;
  if (end->directory) {
    directory = *end->directory;
  } else {
    const auto record = read_bytes(in, *end->zip64_record_offset, zip::kZip64EndRecordSize);
    auto read = zip::read_zip64_end_record(record, facts.size);
    if (!read) die(path.string() + ": " + read.error().message());
    directory = *read;
  }
  auto entries = zip::read_central_directory(read_bytes(in, directory.offset, directory.size), directory);
  if (!entries) die(path.string() + ": " + entries.error().message());
  facts.directory_size = directory.size;
  for (auto& entry : *entries) facts.entries.emplace(entry.stored_name, std::move(entry));
  return facts;
}

// The compressed bytes of B's entries that A does not hold as they are.
struct Changes {
  int entries = 0;
  std::uint64_t compressed = 0;
};

Changes changed_entries(const ArchiveFacts& a, const ArchiveFacts& b) {
  Changes changes;
  for (const auto& [name, entry] : b.entries) {
    const auto old = a.entries.find(name);
    if (old != a.entries.end() && old->second.crc32 == entry.crc32 && old->second.size == entry.size) continue;
    ++changes.entries;
    changes.compressed += entry.compressed_size;
  }
  return changes;
}

// --- what nginx served --------------------------------------------------------------

struct Served {
  std::uint64_t bytes = 0;
  std::uint64_t index_bytes = 0;  // of the chunk index beside the archive
  int requests = 0;
  std::set<std::string> connections;  // nginx's serial numbers
};

// Reads nginx's access log from where it last stopped: one line per request,
// "<method> <path> <protocol> <status> <body bytes sent> range=... connection=<serial>".
class ServedLog {
 public:
  explicit ServedLog(fs::path path) : path_(std::move(path)) {}

  // The archive bytes served since the last call, once the log has stopped
  // growing: a request is logged as it ends, a cut one a moment after its client.
  Served take() {
    settle();
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::size_t complete = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
    offset_ += complete;
    Served served;
    std::istringstream lines(text.substr(0, complete));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string method, path, protocol;
      int status = 0;
      std::uint64_t bytes = 0;
      std::string range, connection;
      if (!(words >> method >> path >> protocol >> status >> bytes >> range >> connection)) continue;
      if (path.starts_with("/builds/") && path.ends_with(".zip.chunks")) served.index_bytes += bytes;
      if (path.starts_with("/builds/") && path.ends_with(".zip")) {
        served.bytes += bytes;
        ++served.requests;
        served.connections.insert(connection);
      }
    }
    return served;
  }

 private:
  void settle() const {
    const auto deadline = Clock::now() + 5s;
    std::uintmax_t last = size();
    int still = 0;
    while (still < 3 && Clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      const std::uintmax_t now = size();
      still = now == last ? still + 1 : 0;
      last = now;
    }
  }
  std::uintmax_t size() const {
    std::error_code error;
    const auto bytes = fs::file_size(path_, error);
    return error ? 0 : bytes;
  }

  fs::path path_;
  std::uintmax_t offset_ = 0;
};

// --- the runs -----------------------------------------------------------------

struct Run {
  Measure measure;
  Served served;
  bool ok = false;
  std::string note;  // the engine's line on the path it took
  // The engine's stages, from its events: the download (inflating as the
  // bytes arrive) and the unpack stage (assembly or unpack, then the install).
  double download_seconds = 0;
  double unpack_seconds = 0;
};

// The seconds the engine child printed for a stage ("engine: UpdateStatus(Download)   1.23 s").
double stage_seconds(const std::string& log, const std::string& stage) {
  double total = 0;
  const std::string label = "engine: UpdateStatus(" + stage + ")";
  for (auto at = log.find(label); at != std::string::npos; at = log.find(label, at + 1))
    total += std::strtod(log.c_str() + at + label.size(), nullptr);
  return total;
}

class Bench {
 public:
  // `name` tells this server's engine logs from another's.
  Bench(std::string name, const fs::path& work, const quillmoor::harness::LoopbackNginx& nginx,
        std::uint64_t build_bytes)
      : name_(std::move(name)), work_(work), nginx_(nginx), log_(nginx.access_log_path()), build_bytes_(build_bytes) {
    fs::create_directories(work_ / "logs");
    fs::create_directories(work_ / "tmp");
    fs::create_directories(work_ / "curl");
    ::setenv("TMPDIR", (work_ / "tmp").c_str(), 1);
  }

  void publish_version(const std::string& version) {
    const fs::path document = work_ / "www" / "WindowsPlayer_version.config.json";
    const fs::path part = document.string() + ".part";
    std::ofstream(part, std::ios::binary) << version;
    fs::rename(part, document);
    version_ = version;
  }

  std::string archive_url() const { return nginx_.url(archive_path(version_)); }
  std::uint64_t archive_size() const { return fs::file_size(work_ / "www" / archive_path(version_).substr(1)); }
  void forget_served() { log_.take(); }

  // One engine run into `data_home`; a complete run must leave the whole build installed.
  // `public_key` makes it a signed build's update.
  Run engine(const fs::path& data_home, bool range_updates, bool without_flushes, double kill_at = 0,
             const std::string& public_key = {}) {
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    std::vector<std::string> argv = engine_command({.version_url = nginx_.url(kVersionPath),
                                                    .download_format = nginx_.url(kArchiveFormat),
                                                    .public_key = public_key,
                                                    .range_updates = range_updates,
                                                    .kill_at = kill_at});
    if (without_flushes) argv.insert(argv.begin(), "eatmydata");
    const fs::path output = work_ / "logs" / (name_ + "-engine-" + std::to_string(++runs_) + ".log");
    Run run;
    run.measure = run_measured(argv, {.output = output});
    run.served = log_.take();
    const std::string log = read_text(output);
    run.note = lines_holding(log, "range update:");
    run.download_seconds = stage_seconds(log, "Download");
    run.unpack_seconds = stage_seconds(log, "Unpack");
    if (range_updates && log.find("whole-archive update:") != std::string::npos) {
      run.note = "took the whole-archive path: " + lines_holding(log, "whole-archive update:");
    } else if (kill_at > 0) {
      run.ok = run.measure.signal == SIGKILL;
    } else {
      run.ok = run.measure.status == 0 && installed_game_bytes(build_folder_in(data_home)) == build_bytes_;
    }
    if (!run.ok)
      std::fprintf(stderr, "range_bench: engine run %d did not do its part; see %s\n", runs_, output.c_str());
    return run;
  }

  Run curl_alone() {
    const fs::path file = work_ / "curl" / "transfer.zip";
    Run run;
    run.measure = run_measured({"curl", "-s", "-f", "-o", file.string(), archive_url()});
    run.served = log_.take();
    run.ok = run.measure.status == 0 && fs::file_size(file) == archive_size();
    fs::remove(file);
    return run;
  }

  Run curl_and_unzip() {
    const fs::path file = work_ / "curl" / "baseline.zip", tree = work_ / "curl" / "baseline";
    fs::create_directories(tree);
    Run run;
    run.measure = fetch_and_unzip("", file, tree);
    run.served = log_.take();
    run.ok = run.measure.status == 0 && tree_bytes(tree) == build_bytes_;
    fs::remove_all(work_ / "curl");
    fs::create_directories(work_ / "curl");
    return run;
  }

  // curl killed once half of the archive is on disk, then `curl -C -`, then unzip;
  // first and second are the two transfers' bytes.
  std::pair<Run, Run> curl_interrupted() {
    const fs::path file = work_ / "curl" / "resumed.zip", tree = work_ / "curl" / "resumed";
    fs::create_directories(tree);
    const std::uint64_t half = static_cast<std::uint64_t>(static_cast<double>(archive_size()) * kKillAt);
    std::pair<Run, Run> runs;
    const auto started = Clock::now();
    const pid_t pid = spawn({"curl", "-s", "-f", "-o", file.string(), archive_url()});
    bool killed = false;
    for (;;) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) break;
      std::error_code error;
      const std::uintmax_t arrived = fs::file_size(file, error);
      if (!killed && !error && arrived >= half) {
        ::kill(pid, SIGKILL);
        killed = true;
      }
      std::this_thread::sleep_for(1ms);
    }
    runs.first.measure.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    runs.first.served = log_.take();
    runs.first.ok = killed;
    runs.second.measure = fetch_and_unzip("-C - ", file, tree);
    runs.second.served = log_.take();
    runs.second.ok = runs.second.measure.status == 0 && tree_bytes(tree) == build_bytes_;
    fs::remove_all(work_ / "curl");
    fs::create_directories(work_ / "curl");
    return runs;
  }

 private:
  // `curl -o file` (with `curl_options` before it), then `unzip` into `tree`, as one measured process.
  Measure fetch_and_unzip(const std::string& curl_options, const fs::path& file, const fs::path& tree) const {
    return run_measured({"sh", "-c",
                         "curl -s -f " + curl_options + "-o '" + file.string() + "' '" + archive_url() +
                             "' && unzip -q '" + file.string() + "' -d '" + tree.string() + "'"});
  }

  static std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // The messages of the log lines holding `text`, from `text` on, joined by "; ".
  static std::string lines_holding(const std::string& log, const std::string& text) {
    std::string found;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
      if (!found.empty()) found += "; ";
      found += log.substr(at, log.find('\n', at) - at);
    }
    return found;
  }

  std::string name_;
  fs::path work_;
  const quillmoor::harness::LoopbackNginx& nginx_;
  ServedLog log_;
  std::uint64_t build_bytes_;
  std::string version_;
  int runs_ = 0;
};

// --- reporting --------------------------------------------------------------------

bool all_ok = true;

void print_run(const char* what, const Run& run, const Run* first_turn = nullptr) {
  all_ok = all_ok && run.ok;
  std::printf("  %-36s %8.2f s %9.1f MiB %10.1f MiB %4d / %d", what, run.measure.seconds, run.measure.peak_kib / 1024.0,
              mib(run.served.bytes), run.served.requests, static_cast<int>(run.served.connections.size()));
  if (run.download_seconds > 0) std::printf("   %6.2f s %6.2f s", run.download_seconds, run.unpack_seconds);
  if (first_turn) std::printf("   %6.2f s", first_turn->measure.seconds);
  std::printf("%s\n", run.ok ? "" : "   FAILED");
}

void print_verdict(const char* what, double measured, double target) {
  std::printf("  %-44s %6.3fx   target <= %.2fx   %s\n", what, measured, target, measured <= target ? "PASS" : "MISS");
}

void print_load(const char* when) { std::printf("load average (1, 5, 15 min) %s: %s\n", when, load_average().c_str()); }

// The faster of two runs; a failed run never counts as the faster.
Run faster(const Run& best, const Run& run) {
  if (best.measure.seconds == 0 || (run.ok && (!best.ok || run.measure.seconds < best.measure.seconds))) return run;
  return best;
}

// --- the benchmark -------------------------------------------------------------------

void require_programs() {
  for (const char* program : {"curl", "unzip", "zip", "eatmydata", "setpriv", "minisign"}) {
    const std::string check = std::string("command -v ") + program + " >/dev/null";
    if (run_measured({"sh", "-c", check}).status != 0)
      die(std::string(program) + " is missing (scripts/setup installs it)");
  }
}

// With `sign_key`, the manifest and its signature go beside the archive.
void publish(const fs::path& build, const std::string& version, const fs::path& www, const fs::path& logs,
             const fs::path& sign_key = {}) {
  const std::string script = std::string(QUILLMOOR_SOURCE_DIR) + "/scripts/publish-build";
  // The archive writer of this very build.
  ::setenv("QUILLMOOR_PUBLISH_ZIP", QUILLMOOR_PUBLISH_ZIP_BINARY, 1);
  std::vector<std::string> argv = {"bash", script};
  if (!sign_key.empty()) argv.insert(argv.end(), {"--sign-key", sign_key.string()});
  argv.insert(argv.end(), {build.string(), version, www.string()});
  if (run_measured(argv, {.output = logs / "publish.log"}).status != 0)
    die("publish-build failed; see " + (logs / "publish.log").string());
}

// A key pair made for the run, without a password; returns the public key line.
std::string make_signing_key(const fs::path& secret, const fs::path& logs) {
  const fs::path public_key = secret.string() + ".pub";
  if (run_measured({"minisign", "-G", "-W", "-s", secret.string(), "-p", public_key.string()},
                   {.output = logs / "minisign.log"})
          .status != 0)
    die("minisign -G failed; see " + (logs / "minisign.log").string());
  std::ifstream in(public_key);
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  return last;
}

// A way's run of the first turn, and its fastest.
struct Turns {
  Run first, fastest;
  void add(const Run& run) {
    if (first.measure.seconds == 0) first = run;
    fastest = faster(fastest, run);
  }
};

struct FirstInstall {
  Turns curl, curl_unzip, range, range_unflushed, whole, whole_unflushed, range_signed;
  double target = 0;  // range path / curl -o
};

// The engine's ways of installing.
struct EngineWay {
  bool range_updates;
  bool without_flushes;
  bool signed_build;
  Turns FirstInstall::*turns;
};
constexpr EngineWay kEngineWays[] = {{true, false, false, &FirstInstall::range},
                                     {true, false, true, &FirstInstall::range_signed},
                                     {true, true, false, &FirstInstall::range_unflushed},
                                     {false, false, false, &FirstInstall::whole},
                                     {false, true, false, &FirstInstall::whole_unflushed}};

// Two turns of each way, interleaved; unless `installed` is empty, the home
// of the last flushed range install is kept there for the small change.
FirstInstall first_install(Bench& bench, const fs::path& work, const fs::path& installed, const std::string& public_key,
                           double target) {
  FirstInstall turns;
  turns.target = target;
  const fs::path home = work / "home";
  for (int turn = 0; turn < kTurns; ++turn) {
    std::fprintf(stderr, "first install, turn %d of %d\n", turn + 1, kTurns);
    turns.curl.add(bench.curl_alone());
    turns.curl_unzip.add(bench.curl_and_unzip());
    // unzip's tree was removed, so its pages are never written out; the
    // rest of what it left goes to the disk now, not inside an engine's flush.
    ::sync();
    for (const EngineWay& way : kEngineWays) {
      fs::remove_all(home);
      (turns.*way.turns)
          .add(bench.engine(home, way.range_updates, way.without_flushes, 0, way.signed_build ? public_key : ""));
      if (!installed.empty() && way.turns == &FirstInstall::range && turn + 1 == kTurns) {
        fs::remove_all(installed);
        fs::rename(home, installed);
      }
    }
  }
  fs::remove_all(home);
  return turns;
}

// A current build that lost one pack: the start's quick check finds it, and
// the update fetches that entry alone.
struct OneFileRepair {
  Run range;
  std::string name;
  std::uint64_t compressed = 0;  // the lost entry's
};

// The largest pack of the installed A goes; version A stays published.
OneFileRepair one_file_repair(Bench& bench, const fs::path& installed, const ArchiveFacts& a) {
  std::fprintf(stderr, "one-file repair of A\n");
  OneFileRepair result;
  for (const auto& [name, entry] : a.entries)
    if (name.starts_with("data/") && entry.compressed_size > result.compressed) {
      result.name = name;
      result.compressed = entry.compressed_size;
    }
  fs::remove(build_folder_in(installed) / result.name);
  result.range = bench.engine(installed, true, false);
  return result;
}

struct SmallChange {
  Run range, whole, curl_unzip;
};

// A -> B on two copies of the installed A. The whole archive's copy is a
// real one: hard links would move the change time of every installed file,
// and the range path would then read each file again rather than trust its
// record, as it does for a file changed since the install.
SmallChange small_change(Bench& bench, const fs::path& work, const fs::path& installed) {
  std::fprintf(stderr, "small change A -> B\n");
  const fs::path copy = work / "home-whole";
  if (run_measured({"cp", "-a", installed.string(), copy.string()}).status != 0) die("cp -a failed");
  // The copy's pages are written now, not inside the measured install's flush.
  run_measured({"sync"});
  bench.publish_version(kVersionB);
  SmallChange result;
  result.range = bench.engine(installed, true, false);
  result.whole = bench.engine(copy, false, false);
  result.curl_unzip = bench.curl_and_unzip();
  fs::remove_all(installed);
  fs::remove_all(copy);
  return result;
}

struct Interrupted {
  std::pair<Run, Run> range, whole, curl;
};

Interrupted interrupted(Bench& bench, const fs::path& work) {
  std::fprintf(stderr, "interrupted at %.0f %%, then again\n", kKillAt * 100);
  Interrupted result;
  const fs::path home = work / "home";
  for (const bool range : {true, false}) {
    fs::remove_all(home);
    auto& runs = range ? result.range : result.whole;
    runs.first = bench.engine(home, range, false, kKillAt);
    runs.second = bench.engine(home, range, false);
  }
  fs::remove_all(home);
  result.curl = bench.curl_interrupted();
  return result;
}

// The first install from a second nginx that sends as fast as a 1 Gbit/s network.
FirstInstall first_install_at_network_rate(const fs::path& work, const fs::path& www, std::uint64_t build_bytes,
                                           const std::string& public_key) {
  std::fprintf(stderr, "first install at %.0f MB/s\n", kNetworkRate / 1e6);
  fs::create_directories(work / "nginx-network");
  quillmoor::harness::LoopbackNginx nginx({.folder = work / "nginx-network",
                                           .served_root = www,
                                           .source_dir = QUILLMOOR_SOURCE_DIR,
                                           .http_directives = {"limit_rate " + std::to_string(kNetworkRate) + ";"}});
  Bench bench("network", work, nginx, build_bytes);
  bench.publish_version(kVersionA);
  return first_install(bench, work, {}, public_key, kNetworkInstallTarget);
}

void report_first_install(const char* title, const FirstInstall& r) {
  std::printf(
      "\n%-41s wall time   peak RSS      served  requests / connections  download  unpack+install  first turn\n",
      title);
  const auto row = [](const char* what, const Turns& turns) { print_run(what, turns.fastest, &turns.first); };
  row("curl -o", r.curl);
  row("curl -o + unzip", r.curl_unzip);
  row("engine, range path", r.range);
  row("engine, range path, signed build", r.range_signed);
  row("engine, range path, no flushes", r.range_unflushed);
  row("engine, whole archive", r.whole);
  row("engine, whole archive, no flushes", r.whole_unflushed);
  if (!r.range.fastest.note.empty()) std::printf("  (%s)\n", r.range.fastest.note.c_str());
  const auto seconds = [](const Turns& turns) { return turns.fastest.measure.seconds; };
  const auto first = [](const Turns& turns) { return turns.first.measure.seconds; };
  const double curl = seconds(r.curl);
  print_verdict("range path / curl -o", seconds(r.range) / curl, r.target);
  print_verdict("range path, no flushes / curl -o", seconds(r.range_unflushed) / curl, r.target);
  print_verdict("signed / unsigned, range path", seconds(r.range_signed) / seconds(r.range), kSignedOverUnsignedTarget);
  std::printf("  %-44s %6.3fx\n", "range path / curl -o, first turns", first(r.range) / first(r.curl));
  std::printf("  %-44s %6.3fx\n", "signed / unsigned, first turns", first(r.range_signed) / first(r.range));
  const auto cpu = [](const Turns& turns) {
    return std::min(turns.first.measure.cpu_seconds, turns.fastest.measure.cpu_seconds);
  };
  std::printf("  %-44s %6.2f s (least of each: %.2f s signed, %.2f s unsigned)\n", "cpu time added by signing",
              cpu(r.range_signed) - cpu(r.range), cpu(r.range_signed), cpu(r.range));
  std::printf("  %-44s %6.3fx\n", "whole archive / curl -o", seconds(r.whole) / curl);
  std::printf("  %-44s %6.3fx\n", "whole archive, no flushes / curl -o", seconds(r.whole_unflushed) / curl);
  std::printf("  %-44s %6.3fx\n", "curl -o + unzip / curl -o", seconds(r.curl_unzip) / curl);
}

void report_small_change(const SmallChange& r, const Changes& changes, std::uint64_t directory_size) {
  const std::uint64_t floor = changes.compressed + directory_size;
  std::printf(
      "\nSmall change A -> B (%d entries changed)         wall time   peak RSS      served  requests / connections\n",
      changes.entries);
  print_run("engine, range path", r.range);
  print_run("engine, whole archive", r.whole);
  print_run("curl -o + unzip", r.curl_unzip);
  if (!r.range.note.empty()) std::printf("  (%s)\n", r.range.note.c_str());
  std::printf("  changed entries' compressed size %.2f MiB + central directory %.1f KiB = %.2f MiB\n",
              mib(changes.compressed), static_cast<double>(directory_size) / 1024, mib(floor));
  print_verdict("range path served / that", static_cast<double>(r.range.served.bytes) / static_cast<double>(floor),
                kSmallChangeTarget);
  std::printf("  %-44s %6.3fx\n", "whole archive served / that",
              static_cast<double>(r.whole.served.bytes) / static_cast<double>(floor));
}

void report_one_file_repair(const OneFileRepair& r, std::uint64_t directory_size) {
  const std::uint64_t floor = r.compressed + directory_size;
  std::printf("\nOne-file repair of A (%s lost)        wall time   peak RSS      served  requests / connections\n",
              r.name.c_str());
  print_run("engine, range path", r.range);
  if (!r.range.note.empty()) std::printf("  (%s)\n", r.range.note.c_str());
  std::printf("  the entry's compressed size %.2f MiB + central directory %.1f KiB = %.2f MiB\n", mib(r.compressed),
              static_cast<double>(directory_size) / 1024, mib(floor));
  print_verdict("range path served / that", static_cast<double>(r.range.served.bytes) / static_cast<double>(floor),
                kSmallChangeTarget);
}

void report_interrupted(const Interrupted& r, std::uint64_t archive) {
  std::printf("\nInterrupted at %.0f %%, then again (B)      first run   second run    in all   / archive\n",
              kKillAt * 100);
  const auto row = [&](const char* what, const std::pair<Run, Run>& runs) {
    all_ok = all_ok && runs.first.ok && runs.second.ok;
    const std::uint64_t total = runs.first.served.bytes + runs.second.served.bytes;
    std::printf("  %-36s %8.1f MiB %8.1f MiB %8.1f MiB %7.3fx   %.2f s + %.2f s%s\n", what,
                mib(runs.first.served.bytes), mib(runs.second.served.bytes), mib(total),
                static_cast<double>(total) / static_cast<double>(archive), runs.first.measure.seconds,
                runs.second.measure.seconds, runs.first.ok && runs.second.ok ? "" : "   FAILED");
    return static_cast<double>(total) / static_cast<double>(archive);
  };
  const double range = row("engine, range path", r.range);
  row("engine, whole archive", r.whole);
  row("curl -o killed, curl -C -, unzip", r.curl);
  const std::string kept = r.range.second.note;
  if (!kept.empty()) std::printf("  (second run: %s)\n", kept.c_str());
  print_verdict("range path in all / archive", range, kInterruptedTarget);
}

// --- the large file -------------------------------------------------------------

constexpr const char* kLargeA = "large-a";
constexpr const char* kLargeB = "large-b";
constexpr double kLargeFileTarget = 1.5;
constexpr double kLargeFileShareTarget = 0.03;
constexpr double kChunkingCostTarget = 0.03;
constexpr std::uint64_t kLargeChange = 4096;
constexpr int kLargeChanges = 8;
constexpr std::uint64_t kLargeInsertion = 100 * 1024;

// One pack of `size` bytes, its first half text-like and its second random.
void write_large_pack(const fs::path& file, std::uint64_t size) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  std::mt19937_64 random(2025);
  for (std::uint64_t written = 0; written < size;) {
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(4 << 20, size - written));
    std::string piece;
    if (written < size / 2) {
      piece = build_like_text(count, random);
    } else {
      piece.resize(count);
      for (std::size_t at = 0; at + 8 <= count; at += 8) {
        const std::uint64_t value = random();
        std::memcpy(piece.data() + at, &value, 8);
      }
    }
    out.write(piece.data(), static_cast<std::streamsize>(count));
    written += count;
  }
  if (!out) die("cannot write " + file.string());
}

// `from` with 8 scattered places of 4 KiB overwritten and 100 KiB inserted at a third.
void write_changed_pack(const fs::path& from, const fs::path& to) {
  const std::uint64_t size = fs::file_size(from);
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  std::mt19937_64 random(77);
  const auto random_bytes = [&](std::uint64_t count) {
    std::string bytes(count, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random());
    return bytes;
  };
  std::vector<std::uint64_t> places;
  for (int i = 0; i < kLargeChanges; ++i) places.push_back(size / (kLargeChanges + 1) * (i + 1) + 12345 * i);
  const std::uint64_t insertion = size / 3 + 777;
  std::string piece(1 << 20, '\0');
  for (std::uint64_t offset = 0; offset < size;) {
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - offset));
    in.read(piece.data(), static_cast<std::streamsize>(count));
    std::string part = piece.substr(0, count);
    for (std::uint64_t place : places)
      if (place >= offset && place + kLargeChange <= offset + count)
        part.replace(place - offset, kLargeChange, random_bytes(kLargeChange));
    if (insertion >= offset && insertion < offset + count)
      part.insert(insertion - offset, random_bytes(kLargeInsertion));
    out.write(part.data(), static_cast<std::streamsize>(part.size()));
    offset += count;
  }
  if (!in || !out) die("cannot write " + to.string());
}

quillmoor::zip::ChunkIndex read_index(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto index = quillmoor::zip::parse_chunk_index(text);
  if (!index) die(file.string() + ": the chunk index " + index.error());
  return std::move(*index);
}

// The compressed bytes of B's chunks that A holds nowhere.
std::uint64_t changed_chunk_bytes(const quillmoor::zip::ChunkIndex& a, const quillmoor::zip::ChunkIndex& b,
                                  int& count) {
  std::set<quillmoor::platform::Sha256Digest> held;
  for (const auto& entry : a.entries)
    for (const auto& chunk : entry.chunks) held.insert(chunk.sha256);
  std::uint64_t bytes = 0;
  count = 0;
  for (const auto& entry : b.entries)
    for (const auto& chunk : entry.chunks)
      if (!held.contains(chunk.sha256)) {
        bytes += chunk.stored_length;
        ++count;
      }
  return bytes;
}

int measure_large_file(const BenchOptions& options, const fs::path& work) {
  require_programs();
  const fs::path source = work / "large-source", www = work / "www", logs = work / "logs";
  fs::create_directories(www);
  fs::create_directories(logs);
  std::fprintf(stderr, "large file: generating a pack of %llu bytes\n", static_cast<unsigned long long>(options.size));
  const fs::path pack = source / "data" / "pack.bin";
  write_large_pack(pack, options.size);
  {
    std::ofstream game(source / "Quillmoor.exe", std::ios::binary);
    game << "#!/bin/sh\nexit 0\n";
  }
  fs::permissions(source / "Quillmoor.exe", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  publish(source, kLargeA, www, logs);
  const std::uint64_t build_a_bytes = tree_bytes(source);
  write_changed_pack(pack, pack.string() + ".new");
  fs::rename(pack.string() + ".new", pack);
  const std::uint64_t build_bytes = tree_bytes(source);
  publish(source, kLargeB, www, logs);
  std::fprintf(stderr, "large file: zip -6 of the changed build\n");
  const fs::path zip6 = work / "large-zip6.zip";
  if (run_measured({"sh", "-c", "cd '" + source.string() + "' && zip -q -r -X -6 '" + zip6.string() + "' ."}).status !=
      0)
    die("zip -6 failed");
  const std::uint64_t zip6_size = fs::file_size(zip6);
  fs::remove(zip6);
  fs::remove_all(source);
  ::sync();

  const fs::path a_archive = www / archive_path(kLargeA).substr(1), b_archive = www / archive_path(kLargeB).substr(1);
  const ArchiveFacts b = read_archive(b_archive);
  int changed_chunks = 0;
  const std::uint64_t changed = changed_chunk_bytes(read_index(a_archive.string() + ".chunks"),
                                                    read_index(b_archive.string() + ".chunks"), changed_chunks);
  const std::uint64_t index_size = fs::file_size(b_archive.string() + ".chunks");

  // An nginx of its own: the other cases' server may still be running, with its log.
  fs::create_directories(work / "nginx-large");
  quillmoor::harness::LoopbackNginx nginx(
      {.folder = work / "nginx-large", .served_root = www, .source_dir = QUILLMOOR_SOURCE_DIR});
  const fs::path home = work / "home-large";
  Bench bench_a("large-a", work, nginx, build_a_bytes);
  bench_a.forget_served();  // what the cases before served to this nginx's log
  bench_a.publish_version(kLargeA);
  const Run install = bench_a.engine(home, true, false);
  Bench bench("large-b", work, nginx, build_bytes);
  bench.forget_served();
  bench.publish_version(kLargeB);
  const Run update = bench.engine(home, true, false);
  fs::remove_all(home);

  const std::uint64_t served = update.served.bytes + update.served.index_bytes;
  const std::uint64_t floor = changed + index_size + b.directory_size;
  std::printf("\nLarge file: one pack of %.1f MiB, 8 places of 4 KiB changed and 100 KiB inserted\n",
              mib(options.size));
  std::printf("  %-36s    wall time   peak RSS      served  requests / connections\n", "");
  print_run("engine, range path, first install", install);
  print_run("engine, range path, the change", update);
  if (!update.note.empty()) std::printf("  (%s)\n", update.note.c_str());
  std::printf("  archive %.2f MiB, chunk index %.1f KiB, central directory %.1f KiB\n", mib(b.size),
              static_cast<double>(index_size) / 1024, static_cast<double>(b.directory_size) / 1024);
  std::printf("  served: %.2f MiB of the archive + %.1f KiB of the index\n", mib(update.served.bytes),
              static_cast<double>(update.served.index_bytes) / 1024);
  std::printf("  changed chunks %d, compressed %.2f MiB; + index + directory = %.2f MiB\n", changed_chunks,
              mib(changed), mib(floor));
  print_verdict("served / that", static_cast<double>(served) / static_cast<double>(floor), kLargeFileTarget);
  print_verdict("served / archive", static_cast<double>(served) / static_cast<double>(b.size), kLargeFileShareTarget);
  std::printf("  chunked archive %.2f MiB, zip -6 %.2f MiB\n", mib(b.size), mib(zip6_size));
  print_verdict("chunking's cost: archive / zip -6 - 1",
                static_cast<double>(b.size) / static_cast<double>(zip6_size) - 1, kChunkingCostTarget);
  return all_ok ? 0 : 1;
}

int measure(const BenchOptions& options, const fs::path& work) {
  require_programs();
  const fs::path source = work / "source", www = work / "www", logs = work / "logs";
  fs::create_directories(www);
  fs::create_directories(logs);

  std::fprintf(stderr, "generating %llu bytes in %s\n", static_cast<unsigned long long>(options.size), source.c_str());
  generate_build(source, {.size = options.size, .small_files = kSmallFiles});
  const std::uint64_t build_bytes = tree_bytes(source);
  std::uint64_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(source)) files += entry.is_regular_file();
  std::fprintf(stderr, "publishing A (signed) and B (scripts/publish-build)\n");
  const fs::path sign_key = work / "bench.key";
  const std::string public_key = make_signing_key(sign_key, logs);
  publish(source, kVersionA, www, logs, sign_key);
  // 1 % of the files: a text-like pack (deflated) and a random one (stored), mid-archive.
  const int middle = static_cast<int>(std::distance(fs::directory_iterator(source / "data"), {})) / 2 / 2 * 2;
  if (middle < 2) die("--size is too small for two packs to change");
  change_pack(source, middle, 1001);
  change_pack(source, middle + 1, 1002);
  publish(source, kVersionB, www, logs);
  fs::remove_all(source);
  // The generated files go to the disk now: left dirty, they would be written
  // out inside the first measured run's flush (syncfs covers the volume).
  ::sync();
  const ArchiveFacts a = read_archive(www / archive_path(kVersionA).substr(1));
  const ArchiveFacts b = read_archive(www / archive_path(kVersionB).substr(1));
  const Changes changes = changed_entries(a, b);

  fs::create_directories(work / "nginx");
  quillmoor::harness::LoopbackNginx nginx(
      {.folder = work / "nginx", .served_root = www, .source_dir = QUILLMOOR_SOURCE_DIR});
  Bench bench("loopback", work, nginx, build_bytes);
  bench.publish_version(kVersionA);
  if (run_measured({"curl", "-s", "-f", "-o", "/dev/null", bench.archive_url()}).status != 0)
    die("nginx does not serve the archive; every folder above " + www.string() + " must be readable by 'nobody'");
  bench.forget_served();

  std::printf(
      "range_bench: %.1f MiB build of %llu files; archive A %.1f MiB, B %.1f MiB (%zu entries, "
      "central directory %.1f KiB); %d entries changed in B\n",
      mib(build_bytes), static_cast<unsigned long long>(files), mib(a.size), mib(b.size), b.entries.size(),
      static_cast<double>(b.directory_size) / 1024, changes.entries);
  print_load("before");
  std::fflush(stdout);

  const fs::path installed = work / "home-a";
  const FirstInstall first = first_install(bench, work, installed, public_key, kLoopbackInstallTarget);
  const OneFileRepair repair = one_file_repair(bench, installed, a);
  const SmallChange small = small_change(bench, work, installed);
  const Interrupted cut = interrupted(bench, work);
  const FirstInstall networked = first_install_at_network_rate(work, www, build_bytes, public_key);

  report_first_install("First install of A (fastest of 2 turns)", first);
  report_one_file_repair(repair, a.directory_size);
  report_small_change(small, changes, b.directory_size);
  report_interrupted(cut, b.size);
  report_first_install("The same at 1 Gbit/s (nginx limit_rate)", networked);
  std::printf("  (the chunk index served beside the archives is not counted above: %.1f KiB for the small change)\n",
              static_cast<double>(small.range.served.index_bytes) / 1024);
  const int large = measure_large_file(options, work);
  std::printf("\n");
  print_load("after");
  return all_ok && large == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (is_engine_command(argc, argv)) return engine_child_main(argc, argv);
  // --large-file-only runs the large-file case alone.
  std::vector<char*> arguments(argv, argv + argc);
  const auto only = std::find_if(arguments.begin(), arguments.end(),
                                 [](const char* argument) { return std::string(argument) == "--large-file-only"; });
  const bool large_file_only = only != arguments.end();
  if (large_file_only) arguments.erase(only);
  const BenchOptions options =
      parse_bench_options(static_cast<int>(arguments.size()), arguments.data(),
                          "range_bench [--large-file-only] [--size BYTES] [--work PARENT] [--keep]");
  // A folder of its own inside PARENT, never PARENT itself.
  const fs::path parent = options.work.empty() ? fs::temp_directory_path() : options.work;
  fs::create_directories(parent);
  std::string pattern = (fs::absolute(parent) / "quillmoor-range-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) die("cannot create a folder in " + parent.string());
  const fs::path work = pattern;
  // nginx runs as "nobody" when the benchmark runs as root: it must reach the site.
  fs::permissions(work, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  if (options.keep) std::fprintf(stderr, "keeping %s\n", work.c_str());
  return run_supervised(work, options.keep,
                        [&] { return large_file_only ? measure_large_file(options, work) : measure(options, work); });
}
