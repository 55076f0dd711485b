/*
 * Streams an archive over HTTP into an anonymous file while http::get drives two handlers. One
 * learns the total and checks the disk for room; the other writes each piece, shows it to the
 * observer, reports progress and looks for a stop request. The total handler returns nothing, so
 * its error waits in `no_room` until the next piece or the end of the transfer picks it up.
 */
#include <fmt/format.h>

#include <optional>

#include "net/http.h"
#include "update/disk_space.h"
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

  // Stays 0 until a total is announced, so progress_ratio must cope with a zero total.
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  std::optional<UpdateError> no_room;
  http::BodyHandlers handlers;
  handlers.on_total = [&](std::uint64_t known) {
    total = known;
    // The space is measured where the archive file itself lies. A failed query lands in `no_room`
    // too and ends the download in the same way.
    if (auto room = ensure_disk_space(archive.path().parent_path(), known); !room) no_room = std::move(room).error();
  };
  handlers.on_piece = [&](std::span<const std::byte> piece) -> Expected<void, UpdateError> {
    if (no_room) return unexpected(std::move(*no_room));
    if (std::error_code error = archive.write_all(piece)) return unexpected(UpdateError::io(error));
    // Comes after the write, so the observer sees only pieces that are in the file, in order.
    if (observe_piece) observe_piece(piece);
    done += piece.size();
    events.send(UpdateProgress{progress_ratio(done, total)});
    if (stop_requested(stop)) return unexpected(UpdateError::cancelled());
    return {};
  };
  // A server that drips a byte now and then never trips the idle limit.
  http::TransferLimits limits;
  limits.low_speed = http::TransferLimits::LowSpeed{network.stall_bytes_per_second, network.stall_period};
  auto head = http::get(address.href(), stop, handlers, network, limits);
  if (!head) return unexpected(std::move(head).error());
  // An empty body ends without a piece that could report it.
  if (no_room) return unexpected(std::move(*no_room));

  core->info("complete download archive to: {} {}b", description, done);
  return archive;
}

}  // namespace quillmoor
