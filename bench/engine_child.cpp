#include "engine_child.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>
#include <utility>

#include "bench_process.h"
#include "quillmoor/event_channel.h"
#include "quillmoor/logging.h"
#include "quillmoor/pipeline.h"
#include "quillmoor/settings.h"
#include "quillmoor/signal.h"

namespace quillmoor::bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kCommand = "--engine-run";

EngineRun parse_engine_command(int argc, char** argv) {
  if (argc < 4) die("usage: --engine-run VERSION_URL FORMAT [--public-key KEY] [--whole-archive] [--kill-at F]");
  EngineRun run{argv[2], argv[3]};
  for (int i = 4; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--public-key" && i + 1 < argc)
      run.public_key = argv[++i];
    else if (arg == "--whole-archive")
      run.range_updates = false;
    else if (arg == "--kill-at" && i + 1 < argc)
      run.kill_at = std::stod(argv[++i]);
    else
      die("unknown engine argument " + arg);
  }
  return run;
}

Settings settings_for(const EngineRun& run) {
  const std::string host = run.version_url.substr(0, run.version_url.find('/', 7) + 1);
  const char* argv[] = {"engine",
                        "--host",
                        host.c_str(),
                        "--current-version-url",
                        run.version_url.c_str(),
                        "--download-version-location-format",
                        run.download_format.c_str()};
  std::ostringstream out, err;
  auto parsed = parse_settings(static_cast<int>(std::size(argv)), argv, out, err);
  if (!std::holds_alternative<Settings>(parsed)) die("settings rejected: " + err.str());
  return std::get<Settings>(std::move(parsed));
}

}  // namespace

std::vector<std::string> engine_command(const EngineRun& run) {
  // The link is resolved here because in another process it names that process's program, and
  // range_bench may put eatmydata in front of this command.
  std::vector<std::string> argv = {fs::canonical("/proc/self/exe").string(), kCommand, run.version_url,
                                   run.download_format};
  if (!run.public_key.empty()) argv.insert(argv.end(), {"--public-key", run.public_key});
  if (!run.range_updates) argv.push_back("--whole-archive");
  // to_string keeps six decimals: 0.5 travels as "0.500000" and is read back as 0.5.
  if (run.kill_at > 0) argv.insert(argv.end(), {"--kill-at", std::to_string(run.kill_at)});
  return argv;
}

bool is_engine_command(int argc, char** argv) { return argc >= 2 && std::string(argv[1]) == kCommand; }

int engine_child_main(int argc, char** argv) {
  const EngineRun run = parse_engine_command(argc, argv);
  logging::init();
  auto channel = make_event_channel();
  auto stop = make_signal();
  EventSender final_events = channel.sender;
  UpdateOptions options;
  options.range_updates = run.range_updates;
  if (!run.public_key.empty()) options.signing_keys.push_back(run.public_key);
  // Both senders move into the thread, and the loop below runs until the channel reports
  // Disconnected. The captures are evaluated on this thread, so rejected settings end the process
  // before the update starts.
  std::thread pipeline([events = std::move(channel.sender), final_events = std::move(final_events),
                        settings = settings_for(run), sender = std::move(stop.sender), options]() mutable {
    run_update(std::move(events), std::move(final_events), std::move(settings), std::move(sender), options);
  });

  const auto started = Clock::now();
  std::uint64_t events = 0;
  std::string final_text = "none";
  bool downloading = false;
  // When each stage began, as the events tell it.
  std::vector<std::pair<std::string, Clock::time_point>> stages;
  UpdateEvent event;
  for (;;) {
    const auto status = channel.receiver.receive_for(event, std::chrono::milliseconds(100));
    if (status == ReceiveStatus::Disconnected) break;
    if (status != ReceiveStatus::Received) continue;
    ++events;
    if (const auto* stage = std::get_if<UpdateStatus>(&event)) {
      // Progress outside the Download stage must not trigger the kill, so the latest status event
      // sets this flag.
      downloading = stage->stage == UpdateStage::Download;
      stages.emplace_back(debug_text(event), Clock::now());
    } else if (const auto* progress = std::get_if<UpdateProgress>(&event)) {
      // With kill_at 0.5, progress of 0.49 passes and 0.51 kills. SIGKILL cannot be caught, so no
      // destructor or cleanup runs, and the parent sees the signal in Measure.
      if (run.kill_at > 0 && downloading && progress->value >= run.kill_at) {
        std::fprintf(stderr, "engine: killed at %.1f %% of the download\n", progress->value * 100.0);
        ::raise(SIGKILL);
      }
    } else {
      // The last event that is neither status nor progress wins; "none" stays if there was none.
      final_text = debug_text(event);
    }
  }
  pipeline.join();
  // Taken after the join, so the last stage includes the thread's wind-down.
  const auto ended = Clock::now();
  std::fprintf(stderr, "engine: %llu events, final %s\n", static_cast<unsigned long long>(events), final_text.c_str());
  for (std::size_t i = 0; i < stages.size(); ++i) {
    // A stage lasts until the next begins: starts at 0, 4 and 6 s with the end at 7 s give 4, 2
    // and 1 s.
    const auto until = i + 1 < stages.size() ? stages[i + 1].second : ended;
    // range_bench finds these lines by their "engine: UpdateStatus(...)" label and reads the
    // number after it, so the format must stay in step with stage_seconds.
    std::fprintf(stderr, "engine: %-28s %.2f s\n", stages[i].first.c_str(),
                 std::chrono::duration<double>(until - stages[i].second).count());
  }
  std::fprintf(stderr, "engine: %-28s %.2f s\n", "in all, from the thread's start",
               std::chrono::duration<double>(ended - started).count());
  return final_text == "Complete" ? 0 : 1;
}

}  // namespace quillmoor::bench
