/*
 * Carries out a journal by renames: the key archive first, then the staged files, then the staging
 * folder itself, which is renamed as done and removed. Finish deletes whatever the folder still
 * holds, the journal included, so it must come only after Apply has succeeded. Both call `wrote`
 * after each completed step, so the caller hears of changes even when a later step fails.
 */
#include "internal/setup/rotation_journal.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "internal/crypto/sha256.h"
#include "internal/setup/key_archive.h"
#include "platform/files/files.h"
#include "platform/files/unique_fd.h"

namespace quorvane::setup::journal {

namespace fs = std::filesystem;

std::string_view JournalKind(StagedRotation::Kind kind) {
  switch (kind) {
    case StagedRotation::Kind::kAddition:
      return "addition";
    case StagedRotation::Kind::kDocument:
      return "document";
    case StagedRotation::Kind::kGrant:
      return "grant";
    case StagedRotation::Kind::kPull:
      return "pull";
    case StagedRotation::Kind::kReconciliation:
      return "reconciliation";
    case StagedRotation::Kind::kRotation:
      break;
  }
  return "";
}

namespace {

constexpr std::string_view kAbsent = "absent";

}  // namespace

errors::Result<std::string> TargetState(const fs::path& target) {
  if (!files::EntryExists(target)) {
    return std::string(kAbsent);
  }
  // A target that exists but cannot be hashed is an error, not a state, so it cannot be taken for
  // absent.
  auto hash = crypto::HashFile(target);
  if (!hash) {
    return std::unexpected(std::move(hash.error()));
  }
  return "sha256:" + *hash;
}

fs::path StagedPath(const fs::path& home, const fs::path& folder, const JournalMove& m) {
  return (m.folder.empty() ? folder : home / m.folder) / m.staged;
}

void RemoveSideFolders(const fs::path& home, const StagedRotation::Journal& j) {
  for (const JournalMove& m : j.moves) {
    if (!m.folder.empty()) {
      std::error_code ec;
      // Several moves may name one folder; removing it again finds nothing, which is no error.
      fs::remove_all(home / m.folder, ec);
    }
  }
}

errors::Result<fs::path> Apply(const fs::path& home, const fs::path& folder, const StagedRotation::Journal& j,
                               const std::function<void()>& wrote) {
  fs::path archive;
  std::set<fs::path> dirs;
  // The archive is placed before the moves, so a failure here returns with no staged file moved.
  // The returned path stays empty when an earlier run already placed it.
  if (!j.archive.empty() && files::EntryExists(folder / j.archive)) {
    auto placed = PlaceKeyArchive(folder / j.archive, home / j.archive_key_folder, j.archive_stamp);
    if (!placed) {
      return placed;
    }
    archive = *placed;
    dirs.insert(archive.parent_path());
    wrote();
  }
  for (const JournalMove& m : j.moves) {
    const fs::path from = StagedPath(home, folder, m);
    const fs::path to = home / m.target;
    if (!files::EntryExists(from)) {
      continue;
    }
    // rename replaces an existing target in one step but cannot cross file systems, which is why a
    // move may name a folder beside its target.
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return errors::Fail(errors::PathError("rename", from.native() + " " + to.native(), errno));
    }
    dirs.insert(to.parent_path());
    wrote();
  }
  for (const fs::path& dir : dirs) {
    // A rename is durable once its folder is flushed; a folder that cannot be flushed costs only that.
    files::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) {
      ::fsync(fd.get());
    }
  }
  return archive;
}

errors::Status Finish(const fs::path& folder, const std::function<void()>& wrote) {
  const fs::path done = folder.parent_path() / kDoneName;
  std::error_code ec;
  // A rename onto a folder that is not empty fails, so an old one has to go first.
  fs::remove_all(done, ec);  // one a run ended in before removing it
  if (::rename(folder.c_str(), done.c_str()) != 0) {
    return errors::Fail(errors::PathError("rename", folder.native() + " " + done.native(), errno));
  }
  wrote();
  fs::remove_all(done, ec);
  // The rename already marked the rotation done, so a failure here only leaves remains behind.
  if (ec) {
    return errors::Fail(errors::PathError("remove", done.native(), ec.value()));
  }
  wrote();
  return {};
}

}  // namespace quorvane::setup::journal
