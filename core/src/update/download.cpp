#include <fmt/format.h>

#include "net/http.h"
#include "quillmoor/install.h"
#include "quillmoor/logging.h"

namespace quillmoor {

namespace {

std::string describe(const AnonymousFile& file) {
  return fmt::format("File {{ handle: {}, path: \"{}\" }}", file.native_handle(), file.path().string());
}

}  // namespace

Expected<AnonymousFile, UpdateError> download_archive(const url::Url& address, const EventSender& events,
                                                      const SignalSender& stop, const NetworkOptions& network,
                                                      const ArchivePieceObserver& observe_piece) {
  events.send(UpdateStatus{UpdateStage::Download});
  auto created = AnonymousFile::create();
  if (!created) return unexpected(UpdateError::io(created.error()));
  AnonymousFile archive = std::move(*created);
  const std::string description = describe(archive);
  auto core = logging::get("core");
  core->info("start download archive to: {} {}", address.href(), description);

  std::uint64_t total = 0;
  std::uint64_t done = 0;
  http::BodyHandlers handlers;
  handlers.on_total = [&total](std::uint64_t known) { total = known; };
  handlers.on_piece = [&](std::span<const std::byte> piece) -> Expected<void, UpdateError> {
    if (std::error_code error = archive.write_all(piece)) return unexpected(UpdateError::io(error));
    if (observe_piece) observe_piece(piece);
    done += piece.size();
    events.send(UpdateProgress{progress_ratio(done, total)});
    if (stop_requested(stop)) return unexpected(UpdateError::cancelled());
    return {};
  };
  if (auto head = http::get(address.href(), stop, handlers, network); !head) return unexpected(std::move(head).error());

  core->info("complete download archive to: {} {}b", description, done);
  return archive;
}

}  // namespace quillmoor
