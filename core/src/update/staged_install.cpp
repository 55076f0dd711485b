#include "update/staged_install.h"

#include "quillmoor/install.h"
#include "update/install/install_steps.h"
#include "update/install/kept_files.h"

namespace quillmoor {

Expected<void, UpdateError> install_staged_tree(const StagedTree& staged, SignedBuild* signed_build,
                                                const std::filesystem::path& build_folder,
                                                const std::filesystem::path& version_file, std::string_view version,
                                                install::SwapFiles* files) {
  install::InstallManifest signed_record;
  if (signed_build) {
    auto verified = signed_build->finish_unpacked(staged.tree);
    if (!verified) return unexpected(std::move(verified).error());
    signed_record = std::move(*verified);
  }
  // The player's files go in after the signed check: their content is the player's, not the studio's.
  const install::KeepPatterns kept = install::read_keep_patterns(staged.tree);
  if (auto error = install::carry_kept_files(kept, build_folder, staged.tree))
    return unexpected(UpdateError::io(error));
  EntryCrcs crcs = staged.crcs;
  install::leave_out_kept_files(kept, crcs, signed_record.entries);
  if (auto error = install::record_install(staged.tree, version, crcs, std::move(signed_record), staged.placed))
    return unexpected(UpdateError::io(error));
  if (!files) return install_build(staged.tree, build_folder, version_file, version);
  return install::install_build_stopping_after(staged.tree, build_folder, version_file, version, std::nullopt, *files);
}

}  // namespace quillmoor
