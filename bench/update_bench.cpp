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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quillmoor/event_channel.h"
#include "quillmoor/pipeline.h"
#include "quillmoor/settings.h"
#include "quillmoor/signal.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kDefaultSize = 1ull << 30;
constexpr std::uint64_t kLargeFile = 16ull << 20;
constexpr const char* kVersion = "bench-1";
constexpr double kTargetAgainstUnzip = 0.45;
constexpr double kTargetAgainstCurl = 1.3;
constexpr double kTargetSignedOverUnsigned = 1.05;
constexpr int kSigningTurns = 2;

struct Options {
  std::uint64_t size = kDefaultSize;
  fs::path work;
  bool keep = false;
};

struct Measure {
  double seconds = 0;
  double cpu_seconds = 0;  // user + system
  long peak_kib = 0;
  int status = -1;
};

[[noreturn]] void die(const std::string& message) {
  std::cerr << "update_bench: " << message << "\n";
  std::exit(1);
}

// --- the generated build -----------------------------------------------------

void write_compressible(std::ofstream& out, std::uint64_t size, std::mt19937_64& random) {
  static const char* const kWords[] = {"quill ", "moor ", "heather ", "lantern ", "stone ", "raven ", "mist ",
                                       "path\n", "{\"x\": 1, \"y\": 2}\n", "texture_0042.dds "};
  std::string chunk;
  while (size > 0) {
    chunk.clear();
    while (chunk.size() < (1 << 16)) chunk += kWords[random() % std::size(kWords)];
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(size, chunk.size()));
    out.write(chunk.data(), static_cast<std::streamsize>(count));
    size -= count;
  }
}

void write_random(std::ofstream& out, std::uint64_t size, std::mt19937_64& random) {
  std::vector<std::uint64_t> chunk(1 << 13);
  while (size > 0) {
    for (auto& word : chunk) word = random();
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(size, chunk.size() * 8));
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(count));
    size -= count;
  }
}

void generate_build(const fs::path& root, std::uint64_t size) {
  fs::create_directories(root / "data");
  fs::create_directories(root / "small");
  std::mt19937_64 random(42);
  {
    std::ofstream game(root / "Quillmoor.exe");
    game << "#!/bin/sh\nexit 0\n";
  }
  fs::permissions(root / "Quillmoor.exe", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);

  std::uint64_t written = 0;
  for (int small = 0; small < 500 && written < size / 16; ++small) {
    std::ofstream out(root / "small" / ("config_" + std::to_string(small) + ".json"), std::ios::binary);
    const std::uint64_t length = 512 + random() % 8192;
    write_compressible(out, length, random);
    written += length;
  }
  for (int index = 0; written < size; ++index) {
    const std::uint64_t length = std::min(kLargeFile, size - written);
    std::ofstream out(root / "data" / ("pack_" + std::to_string(index) + ".bin"), std::ios::binary);
    if (index % 2 == 0) write_compressible(out, length, random);
    else write_random(out, length, random);
    written += length;
  }
}

// --- child processes -----------------------------------------------------------

pid_t spawn(const std::vector<std::string>& argv, const fs::path& working_dir = {}, bool quiet = false) {
  const pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    if (!working_dir.empty() && ::chdir(working_dir.c_str()) != 0) ::_exit(126);
    if (quiet) {
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
    }
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

Measure wait_measured(pid_t pid, Clock::time_point started) {
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) die("wait failed");
  }
  Measure measure;
  measure.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  measure.peak_kib = usage.ru_maxrss;
  measure.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  measure.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return measure;
}

Measure run_measured(const std::vector<std::string>& argv, const fs::path& working_dir = {}) {
  const auto started = Clock::now();
  return wait_measured(spawn(argv, working_dir), started);
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    die("no free port");
  ::close(fd);
  return ntohs(address.sin_port);
}

bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

class HttpServer {
 public:
  HttpServer(const fs::path& root) : port_(free_port()) {
    pid_ = spawn({"python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(port_), "--directory",
                  root.string()},
                 {}, true);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!accepts_connections(port_)) {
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

// --- the engine side, in its own process -----------------------------------------

int run_engine(const std::string& version_url, const std::string& download_format, const std::string& public_key) {
  const std::string host = version_url.substr(0, version_url.find('/', 7) + 1);
  const char* argv[] = {"update_bench", "--host", host.c_str(), "--current-version-url", version_url.c_str(),
                        "--download-version-location-format", download_format.c_str()};
  std::ostringstream out, err;
  auto parsed = quillmoor::parse_settings(static_cast<int>(std::size(argv)), argv, out, err);
  if (!std::holds_alternative<quillmoor::Settings>(parsed)) die("settings rejected: " + err.str());

  auto channel = quillmoor::make_event_channel();
  auto stop = quillmoor::make_signal();
  quillmoor::EventSender final_events = channel.sender;
  quillmoor::UpdateOptions options;
  if (!public_key.empty()) options.signing_keys.push_back(public_key);
  std::thread pipeline([events = std::move(channel.sender), final_events = std::move(final_events),
                        settings = std::get<quillmoor::Settings>(parsed), sender = std::move(stop.sender),
                        options]() mutable {
    quillmoor::run_update(std::move(events), std::move(final_events), std::move(settings), std::move(sender),
                          options);
  });

  const auto started = Clock::now();
  std::uint64_t events = 0;
  std::string final_text = "none";
  // When each stage began, as the events tell it.
  std::vector<std::pair<std::string, Clock::time_point>> stages;
  quillmoor::UpdateEvent event;
  for (;;) {
    const auto status = channel.receiver.receive_for(event, std::chrono::milliseconds(100));
    if (status == quillmoor::ReceiveStatus::Disconnected) break;
    if (status != quillmoor::ReceiveStatus::Received) continue;
    ++events;
    if (std::holds_alternative<quillmoor::UpdateStatus>(event))
      stages.emplace_back(quillmoor::debug_text(event), Clock::now());
    else if (!std::holds_alternative<quillmoor::UpdateProgress>(event))
      final_text = quillmoor::debug_text(event);
  }
  pipeline.join();
  const auto ended = Clock::now();
  std::fprintf(stderr, "engine: %llu events, final %s\n", static_cast<unsigned long long>(events), final_text.c_str());
  for (std::size_t i = 0; i < stages.size(); ++i) {
    const auto until = i + 1 < stages.size() ? stages[i + 1].second : ended;
    std::fprintf(stderr, "engine: %-28s %.2f s\n", stages[i].first.c_str(),
                 std::chrono::duration<double>(until - stages[i].second).count());
  }
  std::fprintf(stderr, "engine: %-28s %.2f s\n", "in all, from the thread's start",
               std::chrono::duration<double>(ended - started).count());
  return final_text == "Complete" ? 0 : 1;
}

// --- the comparison -------------------------------------------------------------

std::uint64_t tree_bytes(const fs::path& root) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) total += entry.file_size();
  return total;
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--size" && i + 1 < argc) options.size = std::stoull(argv[++i]);
    else if (arg == "--work" && i + 1 < argc) options.work = argv[++i];
    else if (arg == "--keep") options.keep = true;
    else die("usage: update_bench [--size BYTES] [--work FOLDER] [--keep]");
  }
  if (options.work.empty()) options.work = fs::temp_directory_path() / "quillmoor-update-bench";
  return options;
}

void print_row(const char* what, const Measure& measure) {
  std::printf("%-22s %10.2f s %12.1f MiB   exit %d\n", what, measure.seconds, measure.peak_kib / 1024.0, measure.status);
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

// The installed build's bytes, less the launcher's own files (its version
// record and install manifest).
std::uint64_t game_bytes_in(const fs::path& installed) {
  if (!fs::exists(installed)) return 0;
  std::uint64_t bytes = tree_bytes(installed) - std::strlen(kVersion);
  if (fs::exists(installed / ".quillmoor-install-manifest.json"))
    bytes -= fs::file_size(installed / ".quillmoor-install-manifest.json");
  return bytes;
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
  std::vector<std::string> argv = {fs::canonical("/proc/self/exe").string(), "--engine-run",
                                   server.url("/version.txt"), server.url("/build-%VERSION%.zip")};
  if (without_flushes) argv.insert(argv.begin(), "eatmydata");
  if (!public_key.empty()) argv.push_back(public_key);
  Measure measure = run_measured(argv);
  const std::uint64_t installed_bytes = game_bytes_in(data_home / "tarnwick" / "QLR" / "data");
  if (measure.status == 0 && installed_bytes != build_bytes) measure.status = 1;
  fs::remove_all(data_home);
  return measure;
}

// The machine is shared: the load beside the figures tells how far to trust them.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 4 || argc == 5) && std::string(argv[1]) == "--engine-run")
    return run_engine(argv[2], argv[3], argc == 5 ? argv[4] : "");

  const Options options = parse_options(argc, argv);
  const fs::path work = fs::absolute(options.work);
  fs::remove_all(work);
  const fs::path source = work / "source", www = work / "www";
  fs::create_directories(www);

  std::fprintf(stderr, "generating %llu bytes in %s\n", static_cast<unsigned long long>(options.size),
               source.c_str());
  generate_build(source, options.size);
  const fs::path archive = www / (std::string("build-") + kVersion + ".zip");
  std::fprintf(stderr, "zipping into %s\n", archive.c_str());
  if (run_measured({"zip", "-q", "-r", archive.string(), "."}, source).status != 0) die("zip failed");
  std::ofstream(www / "version.txt") << kVersion;
  const std::uint64_t build_bytes = tree_bytes(source);
  fs::remove_all(source);
  std::fprintf(stderr, "signing its manifest\n");
  const std::string public_key = sign_archive(work, archive);

  HttpServer server(www);
  const std::string load_before = load_average();

  const std::string archive_url = server.url("/" + archive.filename().string());
  std::fprintf(stderr, "floor: curl -o\n");
  const Measure transfer = run_measured({"curl", "-s", "-f", "-o", (work / "transfer.zip").string(), archive_url});
  fs::remove(work / "transfer.zip");

  fs::create_directories(work / "baseline");
  const std::string fetch_and_unpack = "curl -s -f -o '" + (work / "baseline.zip").string() + "' '" +
                                       archive_url + "' && unzip -q '" +
                                       (work / "baseline.zip").string() + "' -d '" + (work / "baseline").string() +
                                       "'";
  std::fprintf(stderr, "baseline: curl -o + unzip\n");
  const Measure baseline = run_measured({"sh", "-c", fetch_and_unpack});

  fs::create_directories(work / "tmp");
  ::setenv("XDG_DATA_HOME", (work / "xdg").c_str(), 1);
  ::setenv("TMPDIR", (work / "tmp").c_str(), 1);
  std::fprintf(stderr, "engine: run_update\n");
  const Measure engine = run_measured({fs::canonical("/proc/self/exe").string(), "--engine-run",
                                       server.url("/version.txt"), server.url("/build-%VERSION%.zip")});

  const std::uint64_t installed_bytes = game_bytes_in(work / "xdg" / "tarnwick" / "QLR" / "data");

  std::printf("build %.1f MiB, archive %.1f MiB, installed by the engine %.1f MiB\n", build_bytes / 1048576.0,
              fs::file_size(archive) / 1048576.0, installed_bytes / 1048576.0);
  std::printf("%-22s %12s %16s\n", "", "wall time", "peak RSS");
  print_row("engine (run_update)", engine);
  print_row("curl -o + unzip", baseline);
  print_row("curl -o", transfer);
  if (baseline.seconds > 0 && baseline.peak_kib > 0)
    std::printf("%-22s %10.2fx %14.2fx\n", "engine / baseline", engine.seconds / baseline.seconds,
                static_cast<double>(engine.peak_kib) / static_cast<double>(baseline.peak_kib));
  if (baseline.seconds > 0) print_ratio("engine / (curl -o + unzip)", engine.seconds / baseline.seconds, kTargetAgainstUnzip);
  if (transfer.seconds > 0) print_ratio("engine / curl -o", engine.seconds / transfer.seconds, kTargetAgainstCurl);
  std::printf("load average (1, 5, 15 min): %s before, %s after\n", load_before.c_str(), load_average().c_str());

  std::printf("load average (1, 5, 15 min): %s before the signed runs\n", load_average().c_str());
  Measure unsigned_best, signed_best;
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
      double& cpu = signed_build ? signed_cpu : unsigned_cpu;
      cpu = std::min(cpu, run.cpu_seconds);
    }
  }
  if (unsigned_best.seconds > 0)
    print_ratio("signed / unsigned (fastest)", signed_best.seconds / unsigned_best.seconds, kTargetSignedOverUnsigned);
  std::printf("%-26s %6.2f s (least cpu of each: %.2f s signed, %.2f s unsigned)\n", "cpu added by signing",
              signed_cpu - unsigned_cpu, signed_cpu, unsigned_cpu);
  std::printf("load average (1, 5, 15 min): %s after\n", load_average().c_str());

  // The durability flushes (fsync/syncfs before and after the swap), by turns
  // with and without them; eatmydata is Debian's package of that name.
  Measure durable_best, undurable_best;
  bool flush_runs_ok = true;
  for (int turn = 0; turn < kSigningTurns; ++turn) {
    for (const bool without_flushes : {false, true}) {
      const Measure run = run_engine_into(work / "xdg-turns", server, "", build_bytes, without_flushes);
      std::printf("%-22s %10.2f s %12.1f MiB   exit %d\n", without_flushes ? "engine, no flushes" : "engine, flushed",
                  run.seconds, run.peak_kib / 1024.0, run.status);
      flush_runs_ok = flush_runs_ok && run.status == 0;
      Measure& best = without_flushes ? undurable_best : durable_best;
      if (best.seconds == 0 || run.seconds < best.seconds) best = run;
    }
  }
  std::printf("%-26s %6.2f s (fastest of each: %.2f s flushed, %.2f s without)\n", "flush cost",
              durable_best.seconds - undurable_best.seconds, durable_best.seconds, undurable_best.seconds);
  std::printf("load average (1, 5, 15 min): %s after the flush runs\n", load_average().c_str());

  if (!options.keep) fs::remove_all(work);
  return engine.status == 0 && baseline.status == 0 && transfer.status == 0 && installed_bytes == build_bytes &&
                 signing_runs_ok && flush_runs_ok
             ? 0
             : 1;
}
