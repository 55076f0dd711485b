#include "update/launcher_update.h"

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include <curl/curl.h>
#include <fmt/format.h>

#include "net/http.h"
#include "net/retry.h"
#include "net/small_body.h"
#include "platform/files.h"
#include "platform/launcher_file.h"
#include "platform/platform.h"
#include "platform/sha256.h"
#include "platform/storage.h"
#include "quillmoor/address_for_log.h"
#include "quillmoor/logging.h"
#include "text/size_text.h"
#include "text/text_decoding.h"
#include "update/signed_build.h"
#include "update/version_document.h"

namespace quillmoor {

namespace {

namespace fs = std::filesystem;

// The output of --version: the command's name, one space and its version.
constexpr std::string_view kVersionAnswerPrefix = "core ";
constexpr std::size_t kVersionAnswerLimit = 4096;

std::shared_ptr<spdlog::logger> log() { return logging::get("core"); }

UpdateError failure(std::string message) { return UpdateError::custom(std::move(message)); }

bool means_absent(const UpdateError& error) {
  const HttpError* http = error.http_error();
  return http != nullptr && (http->status == 404 || http->status == 410);
}

// A folder the player may not write to (a launcher installed for all users).
bool means_unwritable(const std::error_code& error) {
  return error == std::errc::permission_denied || error == std::errc::operation_not_permitted ||
         error == std::errc::read_only_file_system;
}

// The version becomes one path segment of the launcher's address, as a game's does.
Expected<void, UpdateError> check_version_text(std::string_view version) {
  if (version.empty() || version == "." || version == ".." || version.find_first_of("/\\%") != std::string_view::npos ||
      !text::is_valid_utf8(version))
    return unexpected(failure(fmt::format("the published launcher version \"{}\" is not one path segment", version)));
  return {};
}

Expected<url::Url, UpdateError> resolve(std::string_view reference, const url::Url& base) {
  auto address = url::Url::parse(reference, &base);
  if (!address) return unexpected(UpdateError::url_parser(address.error()));
  return std::move(*address);
}

struct SignedLauncher {
  std::uint64_t size = 0;
  platform::Sha256Digest sha256{};
};

Expected<std::string, UpdateError> fetch_small(const std::string& address, std::uint64_t limit, std::string_view what,
                                               const SignalSender& stop, const NetworkOptions& network) {
  const auto too_large = failure(fmt::format("{} is larger than the limit of {}", what, text::size_text(limit)));
  const std::string request = fmt::format("the request for {}", what);
  auto answer = http::get_small_body(address, {limit, too_large, request, {}, {}}, stop, network);
  if (!answer && means_absent(answer.error()))
    return unexpected(
        failure(fmt::format("the launcher is not signed: {} answered {}", address, answer.error().message())));
  if (!answer) return unexpected(std::move(answer).error());
  return std::move(answer->body);
}

// The manifest beside the launcher, signed by the studio: a manifest of one file and no entries.
Expected<SignedLauncher, UpdateError> fetch_signed_launcher(const url::Url& address, std::string_view version,
                                                            const SignalSender& stop, const UpdateOptions& options) {
  auto manifest_text = fetch_small(manifest_address(address), kManifestSizeLimit, "the launcher's signed manifest",
                                   stop, options.network);
  if (!manifest_text) return unexpected(std::move(manifest_text).error());
  auto signature_text =
      fetch_small(signature_address(address), kSignatureSizeLimit, "the launcher's signature", stop, options.network);
  if (!signature_text) return unexpected(std::move(signature_text).error());
  auto manifest = verify_signed_manifest(*manifest_text, *signature_text, options.signing_keys);
  if (!manifest) return unexpected(std::move(manifest).error());
  if (manifest->version() != version)
    return unexpected(
        failure(fmt::format("the launcher's signed manifest is for version \"{}\", but \"{}\" is published",
                            manifest->version(), version)));
  if (!manifest->entries().empty())
    return unexpected(failure("the launcher's signed manifest is a game build's, not a launcher's"));
  if (manifest->archive_size() > kLauncherSizeLimit)
    return unexpected(failure(
        fmt::format("the signed launcher is larger than the limit of {}", text::size_text(kLauncherSizeLimit))));
  return SignedLauncher{manifest->archive_size(), manifest->archive_sha256()};
}

UpdateError launcher_too_large(std::uint64_t limit) {
  return UpdateError::http(
      HttpError{CURLE_FILESIZE_EXCEEDED, 0, "the launcher is larger than its limit of " + text::size_text(limit)});
}

struct Downloaded {
  std::uint64_t size = 0;
  platform::Sha256Digest sha256{};
};

// One try: the file is created anew, so a try that breaks leaves nothing of itself in the next.
Expected<Downloaded, UpdateError> download_once(const std::string& address, const fs::path& file, std::uint64_t limit,
                                                const SignalSender& stop, const NetworkOptions& network) {
  auto output = platform::create_output_file(file, 0111);
  if (!output) return unexpected(UpdateError::io(output.error()));
  auto hash = platform::Sha256::create();
  if (!hash) return unexpected(UpdateError::io(hash.error()));
  std::uint64_t size = 0;
  http::BodyHandlers handlers;
  handlers.on_head = [limit](const http::ResponseHead& head) -> Expected<void, UpdateError> {
    if (head.content_length && *head.content_length > limit) return unexpected(launcher_too_large(limit));
    return {};
  };
  handlers.on_piece = [&](std::span<const std::byte> piece) -> Expected<void, UpdateError> {
    size += piece.size();
    if (size > limit) return unexpected(launcher_too_large(limit));
    hash->update(piece);
    if (auto error = output->write_all(piece.data(), piece.size())) return unexpected(UpdateError::io(error));
    return {};
  };
  http::TransferLimits limits;
  limits.low_speed = http::TransferLimits::LowSpeed{network.stall_bytes_per_second, network.stall_period};
  auto head = http::get(address, stop, handlers, network, limits);
  if (!head) return unexpected(std::move(head).error());
  if (auto error = output->flush_to_disk()) return unexpected(UpdateError::io(error));
  if (auto error = output->close()) return unexpected(UpdateError::io(error));
  auto digest = hash->finish();
  if (!digest) return unexpected(UpdateError::io(digest.error()));
  return Downloaded{size, *digest};
}

Expected<Downloaded, UpdateError> download_launcher(const std::string& address, const fs::path& file,
                                                    std::uint64_t limit, const SignalSender& stop,
                                                    const NetworkOptions& network) {
  return http::with_retries<Downloaded>("the launcher's download", stop, network.retry,
                                        [&] { return download_once(address, file, limit, stop, network); });
}

// The downloaded file is a launcher of the published version: it runs, and
// says so, before it takes the running launcher's name.
Expected<void, UpdateError> check_it_runs(const fs::path& file, std::string_view version) {
  auto run = platform::run_program(file, {"--version"}, kLauncherVersionAnswerTime, kVersionAnswerLimit);
  if (!run) return unexpected(failure("the downloaded launcher does not start: " + run.error().message()));
  if (!run->finished)
    return unexpected(failure(fmt::format("the downloaded launcher did not answer --version within {} s",
                                          kLauncherVersionAnswerTime.count())));
  if (run->exit_code != 0)
    return unexpected(failure(fmt::format("the downloaded launcher's --version ended with status {}", run->exit_code)));
  std::string answer = run->output;
  if (answer.ends_with('\n')) answer.pop_back();
  if (answer.ends_with('\r')) answer.pop_back();
  if (answer != fmt::format("{}{}", kVersionAnswerPrefix, version))
    return unexpected(
        failure(fmt::format("the downloaded launcher says \"{}\" to --version, not version {}", answer, version)));
  return {};
}

void remove_leftover(const fs::path& file) {
  std::error_code error;
  // Looked for first: a read-only folder refuses to remove even what is not there.
  if (!fs::exists(fs::symlink_status(file, error))) return;
  if (fs::remove(file, error))
    log()->info("removed {}, left by the launcher's last update", platform::path_to_utf8(file.filename()));
  else if (error && error != std::errc::no_such_file_or_directory)
    log()->warn("cannot remove {}: {}", platform::path_to_utf8(file), error.message());
}

// The Apps & features entry follows the launcher it names.
void show_version_in_installed_apps(std::string_view version) {
  auto shown = platform::show_installed_version(version);
  if (!shown) log()->warn("the installed apps list keeps the old launcher version: {}", shown.error().message());
}

Expected<void, UpdateError> fetch_check_and_swap(const LauncherUpdate& launcher, const url::Url& game_version_document,
                                                 const SignalSender& stop, const UpdateOptions& options) {
  auto version_address = launcher_version_address(game_version_document);
  if (!version_address) return unexpected(std::move(version_address).error());
  auto document = get_version_document(version_address->href(), stop, options.network);
  if (!document && means_absent(document.error())) {
    log()->info("launcher update: none published ({} answered {})", url::address_for_log(version_address->href()),
                document.error().message());
    return {};
  }
  if (!document) return unexpected(std::move(document).error());
  const std::string published = text::decode_document(document->body, document->content_type);
  log()->info("fetch launcher version {}: {}", url::address_for_log(version_address->href()), published);
  if (published == launcher.version) return {};
  if (auto checked = check_version_text(published); !checked) return checked;

  const fs::path file_name = launcher.launcher_file.filename();
  auto address = resolve(fmt::format("{}/{}", published, platform::generic_path_to_utf8(file_name)), *version_address);
  if (!address) return unexpected(std::move(address).error());
  std::optional<SignedLauncher> signed_launcher;
  if (!options.signing_keys.empty()) {
    auto fetched = fetch_signed_launcher(*address, published, stop, options);
    if (!fetched) return unexpected(std::move(fetched).error());
    signed_launcher = *fetched;
  }

  const fs::path download = new_launcher_file(launcher.launcher_file);
  log()->info("launcher update: downloading {} to {}", url::address_for_log(address->href()),
              platform::path_to_utf8(download));
  const std::uint64_t limit = signed_launcher ? signed_launcher->size : kLauncherSizeLimit;
  auto downloaded = download_launcher(address->href(), download, limit, stop, options.network);
  if (!downloaded) {
    std::error_code ignored;
    fs::remove(download, ignored);
    if (const std::error_code* io = downloaded.error().io_error(); io && means_unwritable(*io)) {
      log()->info("launcher update: {} is published, but the launcher's folder cannot be written ({}); skipped",
                  published, io->message());
      return {};
    }
    return unexpected(std::move(downloaded).error());
  }
  auto checked = [&]() -> Expected<void, UpdateError> {
    if (signed_launcher && (downloaded->size != signed_launcher->size || downloaded->sha256 != signed_launcher->sha256))
      return unexpected(failure("the downloaded launcher does not match its signed manifest"));
    if (auto runs = check_it_runs(download, published); !runs) return runs;
    return swap_launcher_file(launcher.launcher_file, download);
  }();
  if (!checked) {
    std::error_code ignored;
    fs::remove(download, ignored);
    return checked;
  }
  show_version_in_installed_apps(published);
  log()->info("launcher update: {} replaced by {}, which starts next time", launcher.version, published);
  return {};
}

}  // namespace

fs::path old_launcher_file(const fs::path& launcher) {
  fs::path file = launcher;
  return file += ".old";
}

fs::path new_launcher_file(const fs::path& launcher) {
  fs::path file = launcher;
  return file += ".new";
}

Expected<url::Url, UpdateError> launcher_version_address(const url::Url& game_version_document) {
  return resolve(fmt::format("launcher/{}/version.txt", platform::system_name()), game_version_document);
}

Expected<void, UpdateError> swap_launcher_file_stopping_after(const fs::path& launcher, const fs::path& replacement,
                                                              LauncherSwapStep last) {
  const fs::path old = old_launcher_file(launcher);
  std::error_code ignored;
  fs::remove(old, ignored);
  if (auto error = platform::keep_running_file_as(launcher, old))
    return unexpected(UpdateError::io(error, "cannot keep the running launcher as " + platform::path_to_utf8(old)));
  if (last == LauncherSwapStep::OldKept) return {};
  if (auto error = platform::move_file_into_place(replacement, launcher)) {
    // The running launcher goes back under its name (on POSIX it never left it).
    if (!fs::exists(launcher, ignored)) platform::move_file_into_place(old, launcher);
    return unexpected(UpdateError::io(error, "cannot put the new launcher in place"));
  }
  if (last == LauncherSwapStep::NewInPlace) return {};
  if (auto error = platform::flush_folder(launcher.parent_path()))
    log()->warn("the launcher's folder is not flushed: {}", error.message());
  return {};
}

Expected<void, UpdateError> swap_launcher_file(const fs::path& launcher, const fs::path& replacement) {
  return swap_launcher_file_stopping_after(launcher, replacement, LauncherSwapStep::Flushed);
}

void tidy_launcher_folder(const fs::path& launcher) {
  const fs::path old = old_launcher_file(launcher);
  std::error_code error;
  // Only a swap killed between its two renames (Windows) leaves the launcher under the old name alone.
  if (!fs::exists(launcher, error) && !error && fs::exists(old, error)) {
    if (auto moved = platform::move_file_into_place(old, launcher))
      log()->warn("cannot put {} back: {}", platform::path_to_utf8(old), moved.message());
  }
  remove_leftover(new_launcher_file(launcher));
  remove_leftover(old);
}

void update_launcher(const LauncherUpdate& launcher, const url::Url& game_version_document, const SignalSender& stop,
                     const UpdateOptions& options) {
  try {
    tidy_launcher_folder(launcher.launcher_file);
    auto updated = fetch_check_and_swap(launcher, game_version_document, stop, options);
    if (!updated)
      log()->warn("launcher update failed, {} stays: {}", launcher.version,
                  updated.error().kind() == UpdateError::Kind::Cancelled ? "cancelled" : updated.error().message());
  } catch (const std::exception& error) {
    log()->warn("launcher update failed, {} stays: {}", launcher.version, error.what());
  }
}

LauncherUpdateAhead::LauncherUpdateAhead(const url::Url& game_version_document, const SignalSender& stop,
                                         const UpdateOptions& options) {
  if (!options.launcher_update) return;
  try {
    running_ = std::async(std::launch::async, [&options, &stop, game_version_document] {
      update_launcher(*options.launcher_update, game_version_document, stop, options);
    });
  } catch (const std::system_error& error) {
    log()->warn("launcher update skipped: no thread for it: {}", error.what());
  }
}

LauncherUpdateAhead::~LauncherUpdateAhead() {
  if (running_.valid()) running_.wait();
}

}  // namespace quillmoor
