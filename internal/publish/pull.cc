#include "internal/publish/pull.h"

#include <optional>
#include <system_error>

#include "internal/config/key_folder.h"
#include "internal/config/lock.h"
#include "internal/console/safe_text.h"
#include "internal/crypto/sha256.h"
#include "internal/didcore/document.h"
#include "internal/didcore/document_file.h"
#include "internal/publish/published_files.h"
#include "internal/setup/answer_checks.h"
#include "internal/setup/api_client.h"
#include "internal/setup/backup.h"
#include "internal/setup/leftovers.h"
#include "internal/setup/rotation_recovery.h"
#include "internal/setup/staged_rotation.h"
#include "internal/setup/trust_registries.h"
#include "internal/vrfy/vrfy.h"
#include "platform/files/files.h"
#include "platform/text/format.h"

namespace quorvane::publish {
namespace {

namespace fs = std::filesystem;

// SetAsideStaleSidecar moves the sidecar beside `path` to "<sidecar>.backup" when it does not sign `bytes`,
// the document just written there: a sidecar of the document it replaced would otherwise stand beside it
// as its signature. It gives the place it moved the sidecar to, or nothing when none was moved.
errors::Result<std::optional<fs::path>> SetAsideStaleSidecar(const fs::path& path, std::string_view bytes) {
  const fs::path sidecar = vrfy::SidecarPath(path);
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(sidecar, ec))) {
    return std::optional<fs::path>();
  }
  if (auto parsed = vrfy::Parse(sidecar); parsed) {
    auto digest = crypto::Sha256(bytes);
    if (!digest) {
      return std::unexpected(std::move(digest.error()));
    }
    if (parsed->payload.document_hash == crypto::HexLower(*digest)) {
      return std::optional<fs::path>();
    }
  }
  fs::path aside = sidecar;
  aside += ".backup";
  if (fs::rename(sidecar, aside, ec); ec) {
    return errors::Failf("setting aside %s: %s", sidecar, ec.message());
  }
  return std::optional<fs::path>(std::move(aside));
}

// WriteServiceCopy writes a document that the enrolment service sends (it comes without sidecar or
// history) as did.json is written, unless the local one is newer (LocalIsNewer, PullRun::KeepLocal) or the
// same; one larger than the suite reads is refused (didcore::DocumentFileBytes). The service signs what it
// publishes; a local sidecar that no longer signs the document is set aside. It gives the lines to print:
// "Updated: <path><suffix>" and the set-aside line, the line that keeps a newer local copy, or nothing for
// the same document; a sidecar it could not set aside is a warning on `progress`.
errors::Result<std::string> WriteServiceCopy(PullRun& run, const fs::path& path, const didcore::DIDDocument& document,
                                             std::string_view suffix, const console::Progress& progress) {
  if (auto diverged = Diverged(path, document)) {
    return errors::Failf("neither %s nor the enrolment service's copy holds all the other holds (%s): neither is "
                         "taken over the other, nothing was pulled and neither is to be pushed: the signatures "
                         "made with the keys of each need them; bring the two together before pushing",
                         path, *diverged);
  }
  std::optional<std::string> newer = run.KeptWhy(path);
  if (!newer) {
    newer = LocalIsNewer(path, document);
  }
  if (newer) {
    // The service holds the document as it was last pushed: one rotated here since stays until it is pushed.
    return console::Sprintf("  Kept local %s: it is newer than the enrolment service's copy (%s); push it with "
                            "quorvane-setup --push\n",
                            path, *newer);
  }
  // Written as every did.json is, and never larger than the suite reads.
  auto written_bytes = didcore::DocumentFileBytes(document);
  if (!written_bytes) {
    return std::unexpected(std::move(written_bytes.error()));
  }
  const std::string& bytes = *written_bytes;
  if (auto local = files::ReadFile(path); local && *local == bytes) {
    return std::string();  // the same: neither rewritten nor reported
  }
  if (auto written = run.WriteWithBackup(path, bytes, progress); !written) {
    return std::unexpected(std::move(written.error()));
  }
  std::string said = console::Sprintf("  Updated: %s%s\n", path, console::Own{suffix});
  auto aside = SetAsideStaleSidecar(path, bytes);
  if (!aside) {
    progress.err << console::Sprintf("  Warning: %v \u2014 it does not sign the pulled %s\n", aside.error(), path);
    return said;
  }
  if (!aside->has_value()) {
    return said;
  }
  return said + console::Sprintf("  Set aside: %s does not sign the pulled %s (kept as %s)\n",
                                 vrfy::SidecarPath(path), path, **aside);
}

// LocalDocument is where the pull keeps the profile's document.
fs::path LocalDocument(const fs::path& home, const std::string& name, const config::Profile& profile,
                       const config::Config& config) {
  if (profile.key_type == "individual") {
    return home / "user" / name / config::kDocumentFileName;
  }
  if (config.IdentityFor(profile) != nullptr && profile.did.contains(":public:")) {
    return home / "public" / name / config::kDocumentFileName;
  }
  return home / config::kDocumentFileName;
}

void PullProfile(PullRun& run, const PullRequest& request, const config::Config& config, const std::string& name,
                 const config::Profile& profile, const console::Progress& progress) {
  progress.out << console::Sprintf("  Pulling DID for profile '%s'...\n", name) << std::flush;
  // The name becomes the folder the document is written to and the name asked for.
  if (auto plain = setup::CheckProfileName(name); !plain) {
    progress.err << console::Sprintf("  Error: %v\n", plain.error());
    return;
  }
  const fs::path& home = request.home;
  run.StageAs(home, name);  // a document with its sidecar and history goes in as one
  const config::Identity* identity = config.IdentityFor(profile);
  if (profile.key_type == "individual" || identity == nullptr) {
    const fs::path local = LocalDocument(home, name, profile, config);
    if (auto pulled = run.PullPublishedFiles(profile.did, local, progress, /*pushed=*/identity != nullptr); !pulled) {
      progress.err << console::Sprintf("  Warning: %v\n", pulled.error());
    }
    return;
  }
  if (!profile.did.contains(":public:")) {
    const fs::path local = home / config::kDocumentFileName;
    const setup::APIClient client = request.client_for(*identity);
    // The service keeps one document of a business for all its profiles that are not public, the home's
    // did.json: it is pulled once. A path that cannot be formed is PullDIDDocument's failure to tell.
    auto path = setup::DocumentPath(identity->customer_id, name);
    if (path && !run.FirstPull(client.base_url + *path, local)) {
      progress.out << run.AgainLine(client.base_url + *path, local);
      return;
    }
    auto document = client.PullDIDDocument(identity->customer_id, name);
    if (!document) {
      progress.err << console::Sprintf("  Warning: %v\n", document.error());
      return;
    }
    auto written = WriteServiceCopy(run, local, *document, "", progress);
    if (!written) {
      progress.err << console::Sprintf("  Error writing: %v\n", written.error());
      return;
    }
    if (path) {
      run.Taken(client.base_url + *path, local);
    }
    progress.out << *written;
    return;
  }
  const fs::path local = home / "public" / name / config::kDocumentFileName;
  if (run.PullPublishedFiles(profile.did, local, progress, /*pushed=*/true)) {
    return;
  }
  // Not (yet) at its did:web location: the copy the enrolment service holds for it.
  auto document = request.client_for(*identity).PullDIDDocument(identity->customer_id, "public/" + name);
  if (!document) {
    progress.err << console::Sprintf("  Warning: %v\n", document.error());
    return;
  }
  auto written = WriteServiceCopy(run, local, *document, " (staged copy)", progress);
  if (!written) {
    progress.err << console::Sprintf("  Error writing: %v\n", written.error());
    return;
  }
  progress.out << *written;
}

}  // namespace

void PullTrustedRegistries(const fs::path& home, std::string_view id, const config::Identity& identity,
                           const ClientFor& client_for, const console::Progress& progress) {
  auto offered = client_for(identity).TrustRegistries(identity.customer_id);
  if (!offered) {
    progress.err << console::Sprintf("  Warning: trusted registries for %s: %v\n", id, offered.error());
    return;
  }
  if (auto checked = setup::CheckTrustRegistries(*offered); !checked) {
    progress.err << console::Sprintf("  Warning: trusted registries for %s: %v\n", id, checked.error());
    return;
  }
  const fs::path config_path = home / config::kConfigFileName;
  auto updated = config::UpdateIfChanged(config_path, [&](config::Config& fresh) -> errors::Result<bool> {
    const config::RegistryMergeCounts counts =
        fresh.SetManagedTrustRegistries(id, setup::TrustRegistryRefs(*offered));
    if (counts.added == 0 && counts.updated == 0 && counts.removed == 0) {
      progress.out << console::Sprintf("  Trusted registries from %s: up to date (%d)\n", id, offered->size());
      return false;
    }
    progress.out << console::Sprintf("  Trusted registries from %s: %d added, %d updated, %d removed\n", id,
                                     counts.added, counts.updated, counts.removed);
    return true;
  });
  if (!updated) {
    progress.err << console::Sprintf("  Warning: trusted registries: %v\n", updated.error());
  }
}

errors::Status Pull(const PullRequest& request, const console::Progress& progress) {
  auto held = config::SetupLock::Take(request.home);
  if (!held) {
    return std::unexpected(std::move(held.error()));
  }
  // A pending rotation is put in place (or cleared) before the pulled documents replace anything.
  const std::vector<setup::Recovery> recovered = setup::RecoverRotationsHeld(request.home);
  if (auto reported = setup::ReportRecoveries(recovered, progress.recovery); !reported) {
    return reported;
  }
  setup::SweepLeftovers(request.home, progress.recovery);
  auto loaded = config::Load(request.home / config::kConfigFileName);
  if (!loaded) {
    return std::unexpected(std::move(loaded.error()));
  }
  const config::Config& config = *loaded;
  PullRun run;
  run.CheckSignaturesWith(request.home, config);
  // A rotation or an addition just finished changed its document here after it was last published: the
  // published copy is older whatever it holds.
  for (const setup::Recovery& r : recovered) {
    const bool changed_here =
        r.kind == setup::StagedRotation::Kind::kRotation || r.kind == setup::StagedRotation::Kind::kAddition;
    auto profile = config.profiles.find(r.profile);
    if (r.outcome == setup::Recovery::Outcome::kFinished && changed_here && profile != config.profiles.end() &&
        setup::CheckProfileName(r.profile)) {
      run.KeepLocal(LocalDocument(request.home, r.profile, profile->second, config),
                    text::Sprintf("a staged change of profile '%s' was finished just now", r.profile));
    }
  }
  for (const std::string& id : config.IdentityIDs()) {
    const config::Identity* identity = config.Identity(id);
    if (identity != nullptr && !identity->api_token.empty() && !identity->customer_id.empty() &&
        identity->kind == "business") {
      PullTrustedRegistries(request.home, id, *identity, request.client_for, progress);
    }
  }
  for (const auto& [name, profile] : config.profiles) {
    PullProfile(run, request, config, name, profile, progress);
  }
  progress.out << std::flush;
  return {};
}

}  // namespace quorvane::publish
