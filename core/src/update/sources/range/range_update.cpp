#include "update/sources/range/range_update.h"

#include <algorithm>

#include <fmt/format.h>

#include "net/retry.h"
#include "platform/files.h"
#include "platform/sha256.h"
#include "quillmoor/address_for_log.h"
#include "quillmoor/logging.h"
#include "quillmoor/unpack.h"
#include "signing/build_manifest.h"
#include "text/size_text.h"
#include "update/install/disk_space.h"
#include "update/install/install_manifest.h"
#include "update/install/owned_paths.h"
#include "update/sources/range/assemble.h"
#include "update/sources/range/chunked_fetch.h"
#include "update/sources/range/entry_fetch.h"
#include "update/sources/range/fetch_budget.h"
#include "update/sources/range/range_plan.h"
#include "update/sources/range/resume_record.h"
#include "update/staged_install.h"
#include "update/zip/byte_counts.h"
#include "update/zip/entry_names.h"

namespace quillmoor::sources::range {

namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<std::byte>;

using namespace zip;

RangeSink append_to(Bytes& bytes) {
  return [&bytes](std::span<const std::byte> piece) -> Expected<void, UpdateError> {
    bytes.insert(bytes.end(), piece.begin(), piece.end());
    return {};
  };
}

// The archive's bytes [offset, offset + length): a view into `at_hand` (the
// bytes from `at_hand_offset`) when it covers them, else fetched into `fetched`.
Expected<std::span<const std::byte>, UpdateError> view_of(ArchiveSource& source, std::uint64_t offset,
                                                          std::uint64_t length, std::span<const std::byte> at_hand,
                                                          std::uint64_t at_hand_offset, Bytes& fetched) {
  if (offset >= at_hand_offset && offset - at_hand_offset + length <= at_hand.size())
    return at_hand.subspan(static_cast<std::size_t>(offset - at_hand_offset), static_cast<std::size_t>(length));
  fetched.clear();
  fetched.reserve(length);
  if (auto read = source.read(offset, length, append_to(fetched)); !read) return unexpected(std::move(read).error());
  return std::span<const std::byte>(fetched);
}

// The same bytes as a copy of their own.
Expected<Bytes, UpdateError> bytes_of(ArchiveSource& source, std::uint64_t offset, std::uint64_t length,
                                      std::span<const std::byte> at_hand, std::uint64_t at_hand_offset) {
  Bytes fetched;
  auto view = view_of(source, offset, length, at_hand, at_hand_offset, fetched);
  if (!view) return unexpected(std::move(view).error());
  if (view->data() != fetched.data()) fetched.assign(view->begin(), view->end());
  return fetched;
}

// The name libzip reads for every entry, as in the unpack; an archive libzip
// will not open is refused with libzip's own error, as the unpack refuses it.
Expected<std::vector<std::string>, UpdateError> names_as_the_unpack_reads_them(std::uint64_t archive_size,
                                                                               std::span<const KnownBytes> known) {
  auto names = zip::entry_names(archive_size, known);
  if (!names) return unexpected(UpdateError::zip(std::move(names).error()));
  return std::move(*names);
}

Expected<void, UpdateError> give_names(std::vector<CentralEntry>& entries, std::vector<std::string> names) {
  if (names.size() != entries.size()) return unexpected(zip::damaged_archive("libzip lists another number of entries"));
  for (std::size_t index = 0; index < entries.size(); ++index) entries[index].name = std::move(names[index]);
  return {};
}

struct RemoteDirectory {
  std::vector<CentralEntry> entries;
  std::vector<EntryLimit> limits;
  Bytes tail;  // the archive's last bytes, which hold the end record
  std::uint64_t tail_offset = 0;
  std::string sha256;  // of the central directory's bytes
};

std::string directory_digest(std::span<const std::byte> bytes) {
  auto digest = platform::sha256_of(bytes);
  return digest ? signing::digest_text(*digest) : std::string();
}

// The end record from the archive's tail, then the central directory.
Expected<RemoteDirectory, UpdateError> read_directory(ArchiveSource& source, std::span<const std::byte> head) {
  const std::uint64_t size = source.size();
  Bytes tail(head.begin(), head.end());
  std::uint64_t tail_offset = 0;
  if (size > head.size()) {
    tail_offset = size - std::min(size, zip::kLongestEndRecord);
    auto fetched = bytes_of(source, tail_offset, size - tail_offset, head, 0);
    if (!fetched) return unexpected(std::move(fetched).error());
    tail = std::move(*fetched);
  }
  auto end = zip::read_end_record(tail, tail_offset, size);
  if (!end) return unexpected(std::move(end).error());
  zip::Directory directory;
  std::vector<zip::KnownBytes> known = {{tail_offset, tail}};
  Bytes zip64_record;
  if (end->directory) {
    directory = *end->directory;
  } else {
    auto record = bytes_of(source, *end->zip64_record_offset, zip::kZip64EndRecordSize, tail, tail_offset);
    if (!record) return unexpected(std::move(record).error());
    auto read = zip::read_zip64_end_record(*record, size);
    if (!read) return unexpected(std::move(read).error());
    directory = *read;
    zip64_record = std::move(*record);
    known.push_back({*end->zip64_record_offset, zip64_record});
  }
  if (auto sized = zip::check_directory_size(directory); !sized) return unexpected(std::move(sized).error());
  // The directory's bytes are held once (a view of the tail when it lies
  // there), and libzip's reading of them is gone before the entries are read.
  Bytes fetched;
  auto bytes = view_of(source, directory.offset, directory.size, tail, tail_offset, fetched);
  if (!bytes) return unexpected(std::move(bytes).error());
  known.push_back({directory.offset, *bytes});
  auto names = names_as_the_unpack_reads_them(size, known);
  if (!names) return unexpected(std::move(names).error());
  auto entries = zip::read_central_directory(*bytes, directory);
  if (!entries) return unexpected(std::move(entries).error());
  std::string sha256 = directory_digest(*bytes);
  Bytes().swap(fetched);
  if (auto named = give_names(*entries, std::move(*names)); !named) return unexpected(named.error());
  auto limits = zip::entry_limits(*entries, directory);
  if (!limits) return unexpected(std::move(limits).error());
  return RemoteDirectory{std::move(*entries), std::move(*limits), std::move(tail), tail_offset, std::move(sha256)};
}

std::string describe_folder(const fs::path& folder) {
  return fmt::format("Folder {{ path: \"{}\" }}", platform::path_to_utf8(folder));
}

std::error_code fresh_folder(const fs::path& folder, const fs::path& build_folder) {
  if (auto error = install::remove_owned_tree(folder, build_folder)) return error;
  return platform::create_folders(folder);
}

// An entry an interrupted run finished is kept when it is still whole: a
// regular file of the entry's size and CRC-32.
Expected<bool, UpdateError> still_whole(const fs::path& file, const CentralEntry& entry, const SignalSender& stop) {
  auto identity = platform::file_identity(file);
  if (!identity || !identity->regular || identity->size != entry.size) return false;
  auto crc = file_crc32(file, stop);
  if (!crc) {
    if (crc.error().kind() == UpdateError::Kind::Cancelled) return unexpected(std::move(crc).error());
    return false;
  }
  return *crc == entry.crc32;
}

// Entries an interrupted run of this archive finished in the staging tree are
// not fetched again.
Expected<FinishedEntries, UpdateError> keep_finished_entries(const fs::path& staging, const FinishedEntries& finished,
                                                             Plan& plan, const SignalSender& stop) {
  FinishedEntries kept;
  for (auto& planned : plan.entries) {
    if (planned.action != Action::Fetch) continue;
    if (!finished.contains({planned.entry.local_header_offset, planned.entry.name})) continue;
    auto whole = still_whole(staging / planned.relative, planned.entry, stop);
    if (!whole) return unexpected(std::move(whole).error());
    if (!*whole) continue;
    planned.action = Action::Staged;
    kept.emplace(planned.entry.local_header_offset, planned.entry.name);
  }
  return kept;
}

EntryCrcs staged_crcs(const Plan& plan) {
  EntryCrcs crcs;
  for (const auto& planned : plan.entries)
    if (planned.action != Action::Folder) crcs[platform::generic_path_to_utf8(planned.relative)] = planned.entry.crc32;
  return crcs;
}

// Kept files that changed after the plan judged them, as a plan of their own to fetch.
Plan refetch_plan(const std::vector<const PlannedEntry*>& changed) {
  Plan plan;
  for (const PlannedEntry* planned : changed) {
    plan.entries.push_back(*planned);
    plan.entries.back().action = Action::Fetch;
  }
  return plan;
}

// A run stopped by the player or by the network leaves its staging tree for
// the next run of the same archive; anything else cannot be resumed.
bool is_interruption(const UpdateError& error) {
  return error.kind() == UpdateError::Kind::Cancelled || http::is_transient(error);
}

void discard_staging(const fs::path& build_folder) {
  install::remove_owned_tree(install::range_staging_folder_for(build_folder), build_folder);
  std::error_code ignored;  // a record without its staging tree matches nothing
  fs::remove(install::range_record_file_for(build_folder), ignored);
}

// Entries published in chunks are fetched chunk by chunk first; what remains goes by whole entries.
Expected<void, UpdateError> fetch_by_chunk_index(ArchiveSource& source, Plan& plan,
                                                 const std::vector<EntryLimit>& limits, const fs::path& staging,
                                                 const SignalSender& stop, const RangeTarget& target,
                                                 ResumeRecord& record) {
  auto fetched = [&]() -> Expected<void, UpdateError> {
    if (!target.chunk_index || !may_hold_chunks(target.build_folder, staging)) return {};
    auto index = usable_chunk_index(target.chunk_index, plan, limits, target.signed_build);
    if (!index) return unexpected(std::move(index).error());
    if (!*index) return {};
    return fetch_chunked_entries(source, plan, **index, target.build_folder, staging, stop,
                                 [&](const PlannedEntry& planned) {
                                   return record.add(planned.entry.local_header_offset, planned.entry.name,
                                                     staging / planned.relative, planned.entry.size);
                                 });
  }();
  // What was set aside stays for the next run only after an interruption.
  if (!fetched && is_interruption(fetched.error())) {
    record.write_pending();
    return fetched;
  }
  remove_set_aside(staging, plan);
  return fetched;
}

// Probes the archive by the retry rule; the bytes of the first range land in `head`.
Expected<void, UpdateError> probe(RemoteArchive& remote, Bytes& head, const url::Url& address,
                                  const EventSender& events, const SignalSender& stop, const NetworkOptions& network,
                                  const ArchiveObserver& observer) {
  const std::function<Expected<void, UpdateError>()> attempt = [&] {
    head.clear();
    return remote.probe(kProbeLength, append_to(head), [&] {
      return sources::ArchiveDownload::begin(address, events, stop, network, observer, remote.retry_budget(),
                                             sources::ArchiveDownload::Announce::No);
    });
  };
  return http::with_retries<void>("the archive's first range", stop, network.retry, attempt, &remote.retry_budget());
}

// The update over `source` once its first bytes, `head`, are at hand.
Expected<std::optional<Fallback>, UpdateError> update_from_source_keeping_staging(ArchiveSource& source,
                                                                                  std::span<const std::byte> head,
                                                                                  const EventSender& events,
                                                                                  const SignalSender& stop,
                                                                                  const RangeTarget& target) {
  auto core = logging::get("core");
  const auto gave_way = [&](UpdateError error) -> Expected<std::optional<Fallback>, UpdateError> {
    if (source.fallback()) return std::optional<Fallback>(std::move(*source.fallback()));
    return unexpected(std::move(error));
  };

  auto directory = read_directory(source, head);
  if (!directory) return gave_way(directory.error());

  auto read_installed = install::read_install_manifest(target.build_folder);
  const std::optional<install::InstallManifest> installed =
      read_installed ? std::optional<install::InstallManifest>(std::move(*read_installed)) : std::nullopt;
  ReuseRule may_reuse;
  if (target.signed_build) {
    may_reuse = [&](const CentralEntry& entry) {
      return installed && target.signed_build->installed_as_signed(*installed, entry.name);
    };
  }
  // A staging tree with nothing to keep goes before the plan looks at the
  // installed files: removing its links to them would move their change times.
  const fs::path staging = install::range_staging_folder_for(target.build_folder);
  const fs::path record_file = install::range_record_file_for(target.build_folder);
  const ArchiveIdentity identity{source.address(), source.validator(), source.size(), directory->sha256};
  const FinishedEntries finished = read_finished_entries(record_file, identity);
  if (finished.empty() && !record_is_of(record_file, identity)) {
    if (auto error = fresh_folder(staging, target.build_folder)) return unexpected(UpdateError::io(error));
  }

  const auto trust = target.force ? RecordTrust::None : RecordTrust::WhileUnchanged;
  auto plan = make_plan(std::move(directory->entries), directory->limits, target.build_folder, installed, stop,
                        may_reuse, trust, target.signed_build ? &target.signed_build->entry_check() : nullptr);
  if (!plan) return unexpected(std::move(plan).error());
  if (plan->needs_whole_archive)
    return std::optional<Fallback>(Fallback{*plan->needs_whole_archive, false, {}, {}, true});

  auto kept = keep_finished_entries(staging, finished, *plan, stop);
  if (!kept) return unexpected(std::move(kept).error());
  plan->fetched_files -= kept->size();
  if (!kept->empty()) core->info("range update: keeping {} entries fetched by an interrupted update", kept->size());
  auto record = ResumeRecord::start(record_file, identity, *kept);
  if (!record) return unexpected(UpdateError::io(record.error()));

  // The fetched entries take room beside the build; kept files are links (or copies where links fail).
  std::uint64_t fetched_content = 0;
  for (const auto& planned : plan->entries)
    if (planned.action == Action::Fetch) fetched_content = zip::saturating_add(fetched_content, planned.entry.size);
  if (auto room = install::ensure_disk_space(staging, fetched_content); !room)
    return unexpected(std::move(room).error());

  if (auto chunked = fetch_by_chunk_index(source, *plan, directory->limits, staging, stop, target, *record); !chunked)
    return gave_way(chunked.error());

  const auto spans = fetch_spans(*plan);
  std::uint64_t to_fetch = 0;
  for (const auto& span : spans) to_fetch = zip::saturating_add(to_fetch, span.end - span.first);
  const auto size = [](std::uint64_t bytes) { return text::size_text(bytes, text::SizeStyle::OneDecimal); };
  core->info("range update: reusing {} of {} files ({}), fetching {} file{} ({} of a {} archive)", plan->reused_files,
             plan->files, size(plan->reused_bytes), plan->fetched_files, plan->fetched_files == 1 ? "" : "s",
             size(to_fetch), size(source.size()));
  if (auto reason = reason_for_whole_archive(spans, {head, directory->tail, directory->tail_offset}, source.size()))
    return std::optional<Fallback>(Fallback{std::move(*reason), false, {}, {}, true});

  core->info("start download archive to: {} {}", url::address_for_log(source.address()), describe_folder(staging));
  const auto progress = [&](std::uint64_t fetched) {
    events.send(UpdateProgress{progress_ratio(fetched, to_fetch), DownloadedBytes{fetched, to_fetch}});
    return;
  };
  const EntryDone record_entry = [&](const PlannedEntry& planned) {
    return record->add(planned.entry.local_header_offset, planned.entry.name, staging / planned.relative,
                       planned.entry.size);
  };
  const BytesAtHand at_hand{head, directory->tail, directory->tail_offset};
  zip::UnpackCheck* entry_check = target.signed_build ? &target.signed_build->entry_check() : nullptr;
  if (auto fetched = fetch_entries(source, spans, staging, at_hand, progress, record_entry, entry_check); !fetched) {
    if (is_interruption(fetched.error())) record->write_pending();
    return gave_way(fetched.error());
  }
  if (stop_requested(stop)) return unexpected(UpdateError::cancelled());
  core->info("complete download archive to: {} {}b", describe_folder(staging), source.bytes_received());

  events.send(UpdateStatus{UpdateStage::Unpack});
  events.send(UpdateProgress{0.0f});
  const auto assembly_progress = [&](std::uint64_t done, std::uint64_t total) {
    events.send(UpdateProgress{progress_ratio(done, total)});
  };
  ManifestEntryCheck* verify = target.signed_build ? &target.signed_build->manifest_check() : nullptr;
  auto assembled = assemble_tree(*plan, target.build_folder, staging, stop, assembly_progress, verify);
  if (!assembled) return unexpected(std::move(assembled).error());
  if (!assembled->changed.empty()) {
    // The game (or the player) changed a kept file while the update ran.
    const Plan changed = refetch_plan(assembled->changed);
    for (const auto& planned : changed.entries)
      if (!decodable_by_range(planned.entry))
        return std::optional<Fallback>(Fallback{"an installed file changed during the update", false, {}, {}, true});
    if (auto fetched = fetch_entries(source, fetch_spans(changed), staging, at_hand, {}, {}, entry_check); !fetched)
      return gave_way(fetched.error());
  }
  if (stop_requested(stop)) return unexpected(UpdateError::cancelled());
  if (auto error = record->remove()) return unexpected(UpdateError::io(error));
  if (auto installed_build =
          install_staged_tree({staging, staged_crcs(*plan), assembled->placed}, target.signed_build,
                              target.build_folder, target.version_file, target.version, target.swap_files);
      !installed_build)
    return unexpected(std::move(installed_build).error());
  return std::optional<Fallback>();
}

// Probes the archive on the server, then updates from it.
Expected<std::optional<Fallback>, UpdateError> update_keeping_staging(const url::Url& address,
                                                                      const EventSender& events,
                                                                      const SignalSender& stop,
                                                                      const NetworkOptions& network,
                                                                      const RangeTarget& target) {
  RemoteArchive remote(address.href(), stop, network, target.retry_budget);
  events.send(UpdateStatus{UpdateStage::Download});
  Bytes head;
  if (auto probed = probe(remote, head, address, events, stop, network, target.whole_observer); !probed) {
    if (remote.fallback()) return std::optional<Fallback>(std::move(*remote.fallback()));
    return unexpected(std::move(probed).error());
  }
  RangeTarget with_index = target;
  if (!with_index.chunk_index) {
    with_index.chunk_index = chunk_index_beside(address.href(), stop, network);
  }
  return update_from_source_keeping_staging(remote, head, events, stop, with_index);
}

// The staging tree is kept only for a run of the same archive after an interruption.
Expected<std::optional<Fallback>, UpdateError> settle_staging(Expected<std::optional<Fallback>, UpdateError> outcome,
                                                              const fs::path& build_folder) {
  if (outcome ? outcome->has_value() : !is_interruption(outcome.error())) discard_staging(build_folder);
  return outcome;
}

}  // namespace

Expected<std::optional<Fallback>, UpdateError> update_by_ranges(const url::Url& address, const EventSender& events,
                                                                const SignalSender& stop, const NetworkOptions& network,
                                                                const RangeTarget& target) {
  return settle_staging(update_keeping_staging(address, events, stop, network, target), target.build_folder);
}

Expected<std::optional<Fallback>, UpdateError> update_from_source(ArchiveSource& source,
                                                                  std::span<const std::byte> head,
                                                                  const EventSender& events, const SignalSender& stop,
                                                                  const RangeTarget& target) {
  return settle_staging(update_from_source_keeping_staging(source, head, events, stop, target), target.build_folder);
}

}  // namespace quillmoor::sources::range
