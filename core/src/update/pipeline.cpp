#include "quillmoor/pipeline.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>

#include "net/http.h"
#include "quillmoor/install.h"
#include "quillmoor/install_recovery.h"
#include "quillmoor/locations.h"
#include "quillmoor/logging.h"
#include "quillmoor/version_prefetch.h"
#include "text/text_decoding.h"
#include "update/signed_build.h"
#include "update/version_document.h"

namespace quillmoor {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kVersionMarker = "%VERSION%";
constexpr std::string_view kNoVersion = "none";

// The only receiver of `stop`. Dropping it is how a cancel reaches the pipeline.
class StopReceiverHolder {
 public:
  explicit StopReceiverHolder(SignalReceiver receiver) : receiver_(std::move(receiver)) {}

  void drop() {
    std::optional<SignalReceiver> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(receiver_);
  }

 private:
  std::mutex mutex_;
  std::optional<SignalReceiver> receiver_;
};

// The version fetch started before the run belongs to the run: a stop request
// reaches its transfer at once, wherever the run is, and the run's end ends
// whatever is left of it.
class PrefetchHold {
 public:
  PrefetchHold(std::shared_ptr<VersionPrefetch> prefetch, const SignalSender& stop) : prefetch_(std::move(prefetch)) {
    if (prefetch_) on_stop_ = stop.on_receivers_gone([prefetch = prefetch_.get()] { prefetch->stop(); });
  }
  ~PrefetchHold() {
    if (prefetch_) prefetch_->stop();
  }
  PrefetchHold(const PrefetchHold&) = delete;
  PrefetchHold& operator=(const PrefetchHold&) = delete;

 private:
  std::shared_ptr<VersionPrefetch> prefetch_;
  SignalSubscription on_stop_;
};

// The document's text, from the fetch started before the run when there is one for `address`.
Expected<std::string, UpdateError> current_version(const std::string& address, const SignalSender& stop,
                                                   const UpdateOptions& options) {
  if (const auto& prefetch = options.version_prefetch; prefetch && prefetch->address() == address) {
    return prefetch->take(stop);
  }
  return fetch_current_version(address, stop, options.network);
}

Expected<fs::path, UpdateError> location(locations::PathResult result) {
  if (!result) return unexpected(UpdateError::io(result.error()));
  return std::move(*result);
}

std::error_code last_io_error() {
  return std::error_code(errno != 0 ? errno : EIO, std::generic_category());
}

// The recorded version, or "none" when there is no version file.
Expected<std::string, UpdateError> read_existing_version(const fs::path& version_file) {
  std::error_code error;
  const bool present = fs::exists(version_file, error);
  if (error) return unexpected(UpdateError::io(error));
  if (!present) return std::string(kNoVersion);

  errno = 0;
  std::ifstream file(version_file, std::ios::binary);
  if (!file) return unexpected(UpdateError::io(last_io_error()));
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return unexpected(UpdateError::io(last_io_error()));
  if (!text::is_valid_utf8(text)) {
    return unexpected(UpdateError::io(std::make_error_code(std::errc::illegal_byte_sequence)));
  }
  return text;
}

bool build_is_current(const Settings& settings, std::string_view existing, std::string_view current,
                      const fs::path& build_folder) {
  std::error_code ignored;
  return !settings.force && existing == current && fs::exists(build_folder, ignored);
}

Expected<void, UpdateError> download_and_install(const url::Url& address, const EventSender& events,
                                                 const SignalSender& stop, const UpdateOptions& options,
                                                 const fs::path& temp_folder, const fs::path& build_folder,
                                                 const fs::path& version_file, std::string_view current_version) {
  // A studio that signs its builds: the signature is checked before anything is downloaded.
  std::unique_ptr<SignedBuild> signed_build;
  if (!options.signing_keys.empty()) {
    auto fetched = SignedBuild::fetch(address, current_version, options.signing_keys, stop, options.network);
    if (!fetched) return unexpected(std::move(fetched).error());
    signed_build = std::move(*fetched);
  }
  ArchiveObserver observer;
  if (signed_build) {
    observer.piece = [&](std::span<const std::byte> piece) { signed_build->archive_piece(piece); };
    observer.restart = [&] { signed_build->restart_archive(); };
  }

  auto archive = download_archive(address, events, stop, options.network, observer);
  if (!archive) return unexpected(std::move(archive).error());
  if (signed_build) {
    if (auto matches = signed_build->check_archive(); !matches) return matches;
  }
  UnpackCheck* entry_check = signed_build ? &signed_build->entry_check() : nullptr;
  if (auto unpacked = unpack_archive(*archive, temp_folder, events, stop, entry_check); !unpacked) return unpacked;
  if (signed_build) {
    if (auto accounted = signed_build->finish_unpacked(temp_folder); !accounted) return accounted;
  }
  return install_build(temp_folder, build_folder, version_file, current_version);
}

UpdateEvent final_event(Expected<void, UpdateError> outcome) {
  if (outcome) {
    auto executable = locations::GAME_EXECUTABLE();
    auto working_dir = locations::GAME_WORKING_DIR();
    std::error_code error = !executable ? executable.error() : !working_dir ? working_dir.error() : std::error_code();
    if (error) {
      logging::get("core")->error("failed launch app {}", error.message());
    } else {
      error = launch_game(*executable, *working_dir);
    }
    if (error) return Failed{UpdateError::io(error)};
    return Complete{};
  }
  if (outcome.error().kind() == UpdateError::Kind::Cancelled) return Cancelled{};
  logging::get("core")->error("failed process update {}", outcome.error().display());
  return Failed{std::move(outcome).error()};
}

// No exception may end the task without its final event.
Expected<void, UpdateError> guarded_update(EventSender events, const Settings& settings, SignalSender stop,
                                           const UpdateOptions& options) {
  try {
    return update_build(std::move(events), settings, std::move(stop), options);
  } catch (const std::bad_alloc&) {
    return unexpected(UpdateError::io(std::make_error_code(std::errc::not_enough_memory)));
  } catch (const std::exception& error) {
    return unexpected(UpdateError::custom(error.what()));
  }
}

}  // namespace

EventReceiver start_update(Runtime& runtime, const Settings& settings, CancelAwaitable cancel,
                           const UpdateOptions& options) {
  EventChannel channel = make_event_channel();
  Signal stop = make_signal();

  auto stop_receiver = std::make_shared<StopReceiverHolder>(std::move(stop.receiver));
  runtime.spawn([cancel = std::move(cancel), stop_receiver] {
    cancel([stop_receiver] { stop_receiver->drop(); });
  });

  // The task body must be copyable; the stop sender is not, so it travels shared.
  auto stop_sender = std::make_shared<std::optional<SignalSender>>(std::move(stop.sender));
  EventSender final_events = channel.sender;
  runtime.spawn([events = std::move(channel.sender), final_events = std::move(final_events), settings,
                 stop_sender, options]() mutable {
    if (!*stop_sender) return;
    SignalSender stop = std::move(**stop_sender);
    stop_sender->reset();
    run_update(std::move(events), std::move(final_events), std::move(settings), std::move(stop), options);
  });
  return std::move(channel.receiver);
}

void run_update(EventSender events, EventSender final_events, Settings settings, SignalSender stop,
                const UpdateOptions& options) {
  auto outcome = guarded_update(std::move(events), settings, std::move(stop), options);
  final_events.send(final_event(std::move(outcome)));
}

Expected<void, UpdateError> update_build(EventSender events, const Settings& settings, SignalSender stop,
                                         const UpdateOptions& options) {
  const PrefetchHold prefetch(options.version_prefetch, stop);
  events.send(UpdateStatus{UpdateStage::CheckVersion});
  events.send(UpdateProgress{0.0f});
  if (stop_requested(stop)) return unexpected(UpdateError::cancelled());

  auto version_file = location(locations::VERSION_FILE());
  if (!version_file) return unexpected(std::move(version_file).error());
  auto temp_folder = location(locations::TEMP_FOLDER());
  if (!temp_folder) return unexpected(std::move(temp_folder).error());
  auto build_folder = location(locations::BUILD_FOLDER());
  if (!build_folder) return unexpected(std::move(build_folder).error());
  logging::get("core::api")->info("temp folder: {}\nbuild folder: {}", temp_folder->string(), build_folder->string());

  auto current = current_version(settings.current_version_url.href(), stop, options);
  if (!current) return unexpected(std::move(current).error());
  // A run that was interrupted mid-install left the previous build aside; put it back before reading its version.
  if (auto repaired = recover_interrupted_install(*build_folder); !repaired) return unexpected(std::move(repaired).error());
  auto existing = read_existing_version(*version_file);
  if (!existing) return unexpected(std::move(existing).error());
  auto address = format_download_url(*current, settings);
  if (!address) return unexpected(std::move(address).error());

  auto core = logging::get("core");
  core->info("existed version: {}", *existing);
  core->info("current version: {}", *current);

  if (build_is_current(settings, *existing, *current, *build_folder)) return {};
  return download_and_install(*address, events, stop, options, *temp_folder, *build_folder, *version_file,
                              *current);
}

Expected<std::string, UpdateError> fetch_current_version(const std::string& address, const SignalSender& stop,
                                                         const NetworkOptions& network) {
  auto document = get_version_document(address, stop, network);
  if (!document) return unexpected(std::move(document).error());
  return read_version_document(address, *document);
}

Expected<url::Url, UpdateError> format_download_url(std::string_view current_version, const Settings& settings) {
  const std::string& pattern = settings.download_version_location_format;
  std::string address;
  std::size_t from = 0;
  for (std::size_t at = pattern.find(kVersionMarker); at != std::string::npos;
       at = pattern.find(kVersionMarker, from)) {
    address.append(pattern, from, at - from);
    address.append(current_version);
    from = at + kVersionMarker.size();
  }
  address.append(pattern, from);

  auto parsed = url::Url::parse(address);
  if (!parsed) return unexpected(UpdateError::url_parser(parsed.error()));
  return std::move(*parsed);
}

}  // namespace quillmoor
