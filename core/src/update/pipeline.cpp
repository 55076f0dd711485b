#include "quillmoor/pipeline.h"

#include <cerrno>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "net/http.h"
#include "net/retry.h"
#include "platform/files.h"
#include "quillmoor/download.h"
#include "quillmoor/install_recovery.h"
#include "quillmoor/launch.h"
#include "quillmoor/locations.h"
#include "quillmoor/logging.h"
#include "quillmoor/unpack.h"
#include "quillmoor/version_prefetch.h"
#include "text/size_text.h"
#include "text/text_decoding.h"
#include "update/install/build_location.h"
#include "update/install/disk_space.h"
#include "update/install/files_in_use.h"
#include "update/install/install_manifest.h"
#include "update/install/install_steps.h"
#include "update/install/owned_paths.h"
#include "update/install/quick_check.h"
#include "update/install/update_lock.h"
#include "update/installed_content.h"
#include "update/launcher_update.h"
#include "update/signed_build.h"
#include "update/sources/archive_download.h"
#include "update/sources/range/range_update.h"
#include "update/staged_install.h"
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

// The run's temporary folder goes with the run, whatever its outcome; after a
// successful install it has already become the build. The run's task removes
// it after sending the final event, so that a cancelled unpack of many files
// closes the window at once instead of after the deletion.
class TempFolderRemoval {
 public:
  TempFolderRemoval() = default;
  TempFolderRemoval(const TempFolderRemoval&) = delete;
  TempFolderRemoval& operator=(const TempFolderRemoval&) = delete;
  ~TempFolderRemoval() {
    if (!folder_) return;
    if (auto error = install::remove_owned_tree(*folder_, {}))
      logging::get("core")->warn("cannot remove the temporary folder {}: {}", folder_->string(), error.message());
  }

  void adopt(fs::path folder) { folder_ = std::move(folder); }

 private:
  std::optional<fs::path> folder_;
};

bool build_folder_in_place(const fs::path& build_folder) {
  std::error_code ignored;
  return fs::is_directory(build_folder, ignored);
}

// A repair that cannot remove a leftover (a file held open by a virus scanner,
// a permission) must not keep a build that is in place from starting.
Expected<void, UpdateError> repair_or_carry_on(const fs::path& build_folder, install::SwapFiles& files) {
  auto repaired = install::recover_interrupted_install(build_folder, files);
  if (repaired || !build_folder_in_place(build_folder)) return repaired;
  logging::get("core")->warn("cannot tidy up after an earlier install, carrying on with the build in place: {}",
                             repaired.error().message());
  return {};
}

Expected<fs::path, UpdateError> location(locations::PathResult result) {
  if (!result) return unexpected(UpdateError::io(result.error()));
  return std::move(*result);
}

std::error_code last_io_error() { return std::error_code(errno != 0 ? errno : EIO, std::generic_category()); }

// The recorded version, or "none" when there is no version file.
Expected<std::string, UpdateError> read_existing_version(const fs::path& version_file) {
  std::error_code error;
  const bool present = fs::exists(version_file, error);
  if (error) return unexpected(UpdateError::io(error));
  if (!present) return std::string(kNoVersion);

  errno = 0;
  std::ifstream file(version_file, std::ios::binary);
  if (!file) return unexpected(UpdateError::io(last_io_error()));
  // The record holds a version document's text, so it is never larger than one;
  // a file that is cannot be a record, and is not read into memory whole.
  std::string text(kVersionDocumentLimit + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (file.bad()) return unexpected(UpdateError::io(last_io_error()));
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > kVersionDocumentLimit) {
    return unexpected(UpdateError::io(std::make_error_code(std::errc::file_too_large),
                                      platform::path_to_utf8(version_file.filename()) +
                                          " is larger than its limit of " + text::size_text(kVersionDocumentLimit)));
  }
  if (!text::is_valid_utf8(text)) {
    return unexpected(UpdateError::io(std::make_error_code(std::errc::illegal_byte_sequence)));
  }
  return text;
}

// The version of a build in place with its own record; nothing when either is missing.
std::optional<std::string> installed_version(const fs::path& version_file, const fs::path& build_folder) {
  std::error_code error;
  if (!build_folder_in_place(build_folder) || !fs::is_regular_file(version_file, error)) return std::nullopt;
  auto recorded = read_existing_version(version_file);
  if (!recorded) return std::nullopt;
  return std::move(*recorded);
}

// A studio's choice: when the update server cannot be reached, the build in
// place starts as it is. Only a failure of the network does this, never one of
// what the server sent (a signature, a damaged archive, a refused name), and
// only before the swap, which the network never fails.
Expected<void, UpdateError> start_installed_or_fail(UpdateError failure, const EventSender& events,
                                                    const UpdateOptions& options, const fs::path& build_folder,
                                                    const fs::path& version_file, install::SwapFiles& files) {
  if (!options.offline_start || !http::is_network_failure(failure)) return unexpected(std::move(failure));
  // A run that was interrupted mid-install left the previous build aside: it goes back first.
  if (!repair_or_carry_on(build_folder, files)) return unexpected(std::move(failure));
  const auto installed = installed_version(version_file, build_folder);
  if (!installed) return unexpected(std::move(failure));
  logging::get("core")->warn("offline: starting the installed version {}: {}", *installed, failure.display());
  events.send(UpdateStatus{UpdateStage::Offline});
  return {};
}

// "repair: 2 files missing or changed: data/x.pak, data/y.pak", naming the first few.
void log_repair(const std::vector<std::string>& files) {
  constexpr std::size_t kNamed = 10;
  std::string names;
  for (std::size_t i = 0; i < files.size() && i < kNamed; ++i) names += (i == 0 ? "" : ", ") + files[i];
  if (files.size() > kNamed) names += fmt::format(" and {} more", files.size() - kNamed);
  logging::get("core")->info("repair: {} file{} missing or changed: {}", files.size(), files.size() == 1 ? "" : "s",
                             names);
}

using QuickCheck = Expected<std::vector<std::string>, std::string>;

// The quick check every start makes runs while the version request is under
// way. A build that an interrupted install left aside is looked at only once
// the repair has put it back; a run that reads every file (--force, --verify)
// has no use for it.
class QuickCheckAhead {
 public:
  QuickCheckAhead(const fs::path& build_folder, const Settings& settings) : build_folder_(build_folder) {
    std::error_code error;
    if (settings.force || settings.verify || fs::exists(install::previous_build_folder_for(build_folder), error) ||
        error)
      return;
    try {
      ahead_ = std::async(std::launch::async, [build_folder] { return install::files_not_as_installed(build_folder); });
    } catch (const std::system_error& error) {
      // No thread to be had: the check runs when its answer is taken instead.
      logging::get("core")->debug("the quick check waits for the version: {}", error.what());
    }
  }

  QuickCheck take() { return ahead_.valid() ? ahead_.get() : install::files_not_as_installed(build_folder_); }

 private:
  fs::path build_folder_;
  std::future<QuickCheck> ahead_;
};

// Whether the current build must be mended, by the quick check every start
// makes. A manifest that cannot be read skips the check; the next install
// writes a new one.
bool quick_check_finds_damage(QuickCheckAhead& quick_check) {
  auto differing = quick_check.take();
  if (!differing) {
    logging::get("core")->warn("the installed files are not checked: {}", differing.error());
    return false;
  }
  if (differing->empty()) return false;
  log_repair(*differing);
  return true;
}

// The same by --verify, which reads every file: a build without a readable
// manifest is installed again, which gives it one.
Expected<bool, UpdateError> content_check_finds_damage(const fs::path& build_folder, const SignalSender& stop) {
  auto check = check_installed_content(build_folder, stop);
  if (!check) return unexpected(std::move(check).error());
  if (check->no_record) {
    logging::get("core")->warn("verify: {}; the build's files are installed again", *check->no_record);
    return true;
  }
  if (check->differing.empty()) {
    logging::get("core")->info("verify: all {} files as installed", check->files);
    return false;
  }
  log_repair(check->differing);
  return true;
}

// A current build that lost or broke files is mended by the update itself: by
// ranges it fetches just those entries, and the safe install swaps it in.
Expected<bool, UpdateError> current_build_needs_mending(const Settings& settings, const fs::path& build_folder,
                                                        QuickCheckAhead& quick_check, const SignalSender& stop) {
  if (settings.verify) return content_check_finds_damage(build_folder, stop);
  return quick_check_finds_damage(quick_check);
}

bool build_is_current(const Settings& settings, std::string_view existing, std::string_view current,
                      const fs::path& build_folder) {
  std::error_code ignored;
  return !settings.force && existing == current && fs::exists(build_folder, ignored);
}

// A studio that signs its builds: the signature is checked before anything is
// downloaded. Nothing when the studio gave no keys.
Expected<std::unique_ptr<SignedBuild>, UpdateError> fetch_signed_build(const url::Url& address,
                                                                       std::string_view current_version,
                                                                       const fs::path& build_folder,
                                                                       const SignalSender& stop,
                                                                       const UpdateOptions& options) {
  if (options.signing_keys.empty()) return std::unique_ptr<SignedBuild>();
  return SignedBuild::fetch(address, current_version, build_folder, options.signing_keys, stop, options.network);
}

// The archive's bytes as the download writes them go through the signed build's hash.
ArchiveObserver archive_observer(SignedBuild* build) {
  ArchiveObserver observer;
  if (build == nullptr) return observer;
  observer.piece = [build](std::span<const std::byte> piece) { build->archive_piece(piece); };
  observer.restart = [build] { build->restart_archive(); };
  observer.signed_size = build->signed_archive_size();
  return observer;
}

Expected<void, UpdateError> whole_archive_update(const url::Url& address, const EventSender& events,
                                                 const SignalSender& stop, const UpdateOptions& options,
                                                 const fs::path& temp_folder, const fs::path& build_folder,
                                                 const fs::path& version_file, std::string_view current_version,
                                                 http::RetryBudget& retry_budget, install::SwapFiles& swap_files,
                                                 std::optional<sources::range::Fallback> under_way,
                                                 std::unique_ptr<SignedBuild> signed_build = nullptr) {
  if (!signed_build) {
    auto fetched = fetch_signed_build(address, current_version, build_folder, stop, options);
    if (!fetched) return unexpected(std::move(fetched).error());
    signed_build = std::move(*fetched);
  }
  const ArchiveObserver observer = archive_observer(signed_build.get());

  EntryCrcs crcs;
  {
    auto archive = [&]() -> Expected<AnonymousFile, UpdateError> {
      http::Session session;
      if (under_way && under_way->download)
        return under_way->download->finish(session, std::move(under_way->download_outcome));
      const auto announce = under_way && under_way->announced ? sources::ArchiveDownload::Announce::No
                                                              : sources::ArchiveDownload::Announce::Yes;
      auto download =
          sources::ArchiveDownload::begin(address, events, stop, options.network, observer, retry_budget, announce);
      if (!download) return unexpected(std::move(download).error());
      return download->finish(session);
    }();
    if (!archive) return unexpected(std::move(archive).error());
    if (signed_build) {
      if (auto matches = signed_build->check_archive(); !matches) return matches;
    }
    zip::UnpackCheck* entry_check = signed_build ? &signed_build->entry_check() : nullptr;
    if (auto unpacked = unpack_archive(*archive, temp_folder, events, stop, entry_check, &crcs); !unpacked)
      return unexpected(install::when_disk_full(std::move(unpacked).error(), temp_folder));
  }  // Closing the archive deletes it, so the install's flush does not write out its pages.
  return install_staged_tree({temp_folder, crcs, {}}, signed_build.get(), build_folder, version_file, current_version,
                             &swap_files);
}

// The record's change times as they are once the build is in place; without
// them the next update reads every file once more, so a failure here is only logged.
void refresh_record(const fs::path& build_folder) {
  if (auto error = install::refresh_install_record(build_folder))
    logging::get("core")->warn("the install manifest keeps its first record: {}", error.message());
}

Expected<void, UpdateError> update_from_either_source(const url::Url& address, const EventSender& events,
                                                      const SignalSender& stop, const UpdateOptions& options,
                                                      const fs::path& temp_folder, const fs::path& build_folder,
                                                      const fs::path& version_file, std::string_view current_version,
                                                      bool force, install::SwapFiles& swap_files) {
  // One budget of retry pauses for all the archive's requests of this update, whichever path makes them.
  http::RetryBudget retry_budget(options.network.retry.update_wait_budget);
  if (!options.range_updates)
    return whole_archive_update(address, events, stop, options, temp_folder, build_folder, version_file,
                                current_version, retry_budget, swap_files, std::nullopt);
  auto fetched = fetch_signed_build(address, current_version, build_folder, stop, options);
  if (!fetched) return unexpected(std::move(fetched).error());
  std::unique_ptr<SignedBuild> signed_build = std::move(*fetched);
  // A 200 to the first range becomes the whole-archive download, hashed from its first byte.
  const ArchiveObserver observer = archive_observer(signed_build.get());
  auto ranged = sources::range::update_by_ranges(address, events, stop, options.network,
                                                 {build_folder,
                                                  version_file,
                                                  current_version,
                                                  signed_build.get(),
                                                  observer,
                                                  retry_budget,
                                                  force,
                                                  &swap_files,
                                                  {}});
  if (!ranged) return unexpected(std::move(ranged).error());
  if (!*ranged) return {};
  logging::get("core")->info("whole-archive update: {}", (*ranged)->reason);
  // An archive that changed part-way is fetched whole from the start: never a mix of two versions.
  if ((*ranged)->archive_changed) (*ranged)->download.reset();
  // The signed build's checks carry on with the download under way; otherwise they start afresh.
  if (!(*ranged)->download) signed_build.reset();
  return whole_archive_update(address, events, stop, options, temp_folder, build_folder, version_file, current_version,
                              retry_budget, swap_files, std::move(*ranged), std::move(signed_build));
}

// A missing archive names the version the player waits for; a full disk
// where the staged build goes (beside the build folder) names that folder.
UpdateError said_for_players(UpdateError error, std::string_view version, const fs::path& build_folder) {
  if (const HttpError* http = error.http_error();
      http && http->curl_code == 0 && (http->status == 403 || http->status == 404)) {
    HttpError missing = *http;
    missing.message = fmt::format("the update server does not have version {} (HTTP {})", version, http->status);
    return UpdateError::http(std::move(missing));
  }
  return install::when_disk_full(std::move(error), build_folder.parent_path());
}

Expected<void, UpdateError> download_and_install(const url::Url& address, const EventSender& events,
                                                 const SignalSender& stop, const UpdateOptions& options,
                                                 const fs::path& temp_folder, const fs::path& build_folder,
                                                 const fs::path& version_file, std::string_view current_version,
                                                 bool force, install::SwapFiles& swap_files) {
  auto installed = update_from_either_source(address, events, stop, options, temp_folder, build_folder, version_file,
                                             current_version, force, swap_files);
  if (installed) refresh_record(build_folder);
  if (!installed) return unexpected(said_for_players(std::move(installed).error(), current_version, build_folder));
  return installed;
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

UpdateEvent failure_event(UpdateError error) {
  try {
    logging::get("core")->error("failed process update {}", error.display());
  } catch (...) {
    // The event matters more than its log line.
  }
  return Failed{std::move(error)};
}

Expected<void, UpdateError> update_build_leaving_temp_folder(EventSender events, const Settings& settings,
                                                             SignalSender stop, const UpdateOptions& options,
                                                             TempFolderRemoval& remove_temp_folder) {
  const PrefetchHold prefetch(options.version_prefetch, stop);
  events.send(UpdateStatus{UpdateStage::CheckVersion});
  events.send(UpdateProgress{0.0f});
  if (stop_requested(stop)) return unexpected(UpdateError::cancelled());

  auto version_file = location(locations::VERSION_FILE());
  if (!version_file) return unexpected(std::move(version_file).error());
  auto build_folder = location(locations::BUILD_FOLDER());
  if (!build_folder) return unexpected(std::move(build_folder).error());
  // Taken before the run makes its temporary folder, so that what the lock
  // file records is either this run's folder or one no run holds.
  auto lock = install::UpdateLock::take(*build_folder);
  if (!lock) return unexpected(std::move(lock).error());
  lock->remove_stale_temp_folders();
  // Each name is recorded before its folder is made: a run killed in between
  // leaves a record of nothing, never a folder that no record names.
  bool recorded = false;
  auto temp_folder = location(locations::TEMP_FOLDER([&lock, &recorded](const fs::path& candidate) {
    lock->record_temp_folder(candidate);
    recorded = true;
  }));
  if (!temp_folder) return unexpected(std::move(temp_folder).error());
  // An earlier run of this process made the folder (and removed it when it ended).
  if (!recorded) lock->record_temp_folder(*temp_folder);
  remove_temp_folder.adopt(*temp_folder);
  // From here on the build's real place: a link in its stead is never moved.
  auto real = install::real_build_location(*build_folder, *version_file);
  if (!real) return unexpected(std::move(real).error());
  *build_folder = std::move(real->build_folder);
  *version_file = std::move(real->version_file);
  logging::get("core::api")
      ->info("temp folder: {}\nbuild folder: {}", platform::path_to_utf8(*temp_folder),
             platform::path_to_utf8(*build_folder));

  // The launcher's own update runs beside the game's, and ends before the game starts.
  const LauncherUpdateAhead launcher_update(settings.current_version_url, stop, options);
  // The install's moves and deletes wait for files that other programs hold, and say so in the window.
  install::SwapFiles swap_files(options.install, &events, &stop);
  QuickCheckAhead quick_check(*build_folder, settings);
  auto current = current_version(settings.current_version_url.href(), stop, options);
  if (!current)
    return start_installed_or_fail(std::move(current).error(), events, options, *build_folder, *version_file,
                                   swap_files);
  // A run that was interrupted mid-install left the previous build aside; put it back before reading its version.
  swap_files.resume_in(UpdateStage::CheckVersion);
  if (auto repaired = repair_or_carry_on(*build_folder, swap_files); !repaired)
    return unexpected(std::move(repaired).error());
  swap_files.resume_in(UpdateStage::Unpack);
  auto existing = read_existing_version(*version_file);
  if (!existing) return unexpected(std::move(existing).error());
  auto address = format_download_url(*current, settings);
  if (!address) return unexpected(std::move(address).error());

  auto core = logging::get("core");
  core->info("existed version: {}", *existing);
  core->info("current version: {}", *current);

  if (build_is_current(settings, *existing, *current, *build_folder)) {
    auto mend = current_build_needs_mending(settings, *build_folder, quick_check, stop);
    if (!mend) return unexpected(std::move(mend).error());
    if (!*mend) return {};
  }
  // --verify trusts no record: every kept file is read again, as with --force.
  auto installed = download_and_install(*address, events, stop, options, *temp_folder, *build_folder, *version_file,
                                        *current, settings.force || settings.verify, swap_files);
  if (!installed)
    return start_installed_or_fail(std::move(installed).error(), events, options, *build_folder, *version_file,
                                   swap_files);
  return installed;
}

// No exception may end the task without its final event: neither one from the
// update nor one from turning its outcome into the event (the game's launch
// and its logging).
UpdateEvent guarded_update(EventSender events, const Settings& settings, SignalSender stop,
                           const UpdateOptions& options, TempFolderRemoval& remove_temp_folder) {
  try {
    return final_event(
        update_build_leaving_temp_folder(std::move(events), settings, std::move(stop), options, remove_temp_folder));
  } catch (const std::bad_alloc&) {
    return failure_event(UpdateError::io(std::make_error_code(std::errc::not_enough_memory)));
  } catch (const std::exception& error) {
    return failure_event(UpdateError::custom(error.what()));
  }
}

}  // namespace

EventReceiver start_update(Runtime& runtime, const Settings& settings, CancelAwaitable cancel,
                           const UpdateOptions& options) {
  EventChannel channel = make_event_channel();
  Signal stop = make_signal();

  auto stop_receiver = std::make_shared<StopReceiverHolder>(std::move(stop.receiver));
  runtime.spawn([cancel = std::move(cancel), stop_receiver] { cancel([stop_receiver] { stop_receiver->drop(); }); });

  // The task body must be copyable; the stop sender is not, so it travels shared.
  auto stop_sender = std::make_shared<std::optional<SignalSender>>(std::move(stop.sender));
  EventSender final_events = channel.sender;
  runtime.spawn([events = std::move(channel.sender), final_events = std::move(final_events), settings, stop_sender,
                 options]() mutable {
    if (!*stop_sender) return;
    SignalSender stop = std::move(**stop_sender);
    stop_sender->reset();
    run_update(std::move(events), std::move(final_events), std::move(settings), std::move(stop), options);
  });
  return std::move(channel.receiver);
}

void run_update(EventSender events, EventSender final_events, Settings settings, SignalSender stop,
                const UpdateOptions& options) {
  TempFolderRemoval remove_temp_folder;
  final_events.send(guarded_update(std::move(events), settings, std::move(stop), options, remove_temp_folder));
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
