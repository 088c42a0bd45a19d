#include "cmd/quorvane-setup/pull.h"

#include <optional>
#include <system_error>

#include "cmd/quorvane-setup/identity.h"
#include "cmd/quorvane-setup/program.h"
#include "internal/config/lock.h"
#include "internal/console/safe_text.h"
#include "internal/crypto/sha256.h"
#include "internal/didcore/document.h"
#include "internal/setup/backup.h"
#include "internal/setup/staged_rotation.h"
#include "internal/setup/trust_registries.h"
#include "internal/vrfy/vrfy.h"
#include "platform/files/files.h"
#include "platform/text/format.h"

namespace quorvane::setupcli {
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
// history) as did.json is written. The service signs what it publishes; a local sidecar that no longer
// signs the document is set aside. It gives the line that says so (or nothing) for after the "Updated:"
// line; a sidecar it could not set aside is a warning on `streams`.
errors::Result<std::string> WriteServiceCopy(PullRun& run, const fs::path& path, const didcore::DIDDocument& document,
                                             const Streams& streams) {
  const std::string bytes = didcore::MarshalDIDDocument(document, true) + "\n";
  if (auto written = run.WriteWithBackup(path, bytes); !written) {
    return std::unexpected(std::move(written.error()));
  }
  auto aside = SetAsideStaleSidecar(path, bytes);
  if (!aside) {
    streams.err << console::Sprintf("  Warning: %v \u2014 it does not sign the pulled %s\n", aside.error(), path);
    return std::string();
  }
  if (!aside->has_value()) {
    return std::string();
  }
  return console::Sprintf("  Set aside: %s does not sign the pulled %s (kept as %s)\n", vrfy::SidecarPath(path),
                          path, **aside);
}

void PullProfile(PullRun& run, const config::Config& config, const std::string& name, const config::Profile& profile,
                 const Streams& streams) {
  streams.out << console::Sprintf("  Pulling DID for profile '%s'...\n", name) << std::flush;
  // The name becomes the folder the document is written to and the name asked for.
  if (auto plain = setup::CheckProfileName(name); !plain) {
    streams.err << console::Sprintf("  Error: %v\n", plain.error());
    return;
  }
  const fs::path home = config::QuorvaneDir();
  run.StageAs(home, name);  // a document with its sidecar and history goes in as one
  const config::Identity* identity = config.IdentityFor(profile);
  if (profile.key_type == "individual" || identity == nullptr) {
    const fs::path local =
        profile.key_type == "individual" ? home / "user" / name / "did.json" : home / "did.json";
    if (auto pulled = run.PullPublishedFiles(profile.did, local, streams); !pulled) {
      streams.err << console::Sprintf("  Warning: %v\n", pulled.error());
    }
    return;
  }
  if (!profile.did.contains(":public:")) {
    auto document = IdentityClient(*identity).PullDIDDocument(identity->customer_id, name);
    if (!document) {
      streams.err << console::Sprintf("  Warning: %v\n", document.error());
      return;
    }
    const fs::path local = home / "did.json";
    auto written = WriteServiceCopy(run, local, *document, streams);
    if (!written) {
      streams.err << console::Sprintf("  Error writing: %v\n", written.error());
      return;
    }
    streams.out << console::Sprintf("  Updated: %s\n", local) << *written;
    return;
  }
  const fs::path local = home / "public" / name / "did.json";
  if (run.PullPublishedFiles(profile.did, local, streams)) {
    return;
  }
  // Not (yet) at its did:web location: the copy the enrolment service holds for it.
  auto document = IdentityClient(*identity).PullDIDDocument(identity->customer_id, "public/" + name);
  if (!document) {
    streams.err << console::Sprintf("  Warning: %v\n", document.error());
    return;
  }
  auto written = WriteServiceCopy(run, local, *document, streams);
  if (!written) {
    streams.err << console::Sprintf("  Error writing: %v\n", written.error());
    return;
  }
  streams.out << console::Sprintf("  Updated: %s (staged copy)\n", local) << *written;
}

}  // namespace

void PullTrustedRegistries(std::string_view id, const config::Identity& identity, const Streams& streams) {
  auto offered = IdentityClient(identity).TrustRegistries(identity.customer_id);
  if (!offered) {
    streams.err << console::Sprintf("  Warning: trusted registries for %s: %v\n", id, offered.error());
    return;
  }
  auto updated = config::UpdateIfChanged(config::ConfigPath(), [&](config::Config& fresh) -> errors::Result<bool> {
    const config::RegistryMergeCounts counts =
        fresh.SetManagedTrustRegistries(id, setup::TrustRegistryRefs(*offered));
    if (counts.added == 0 && counts.updated == 0 && counts.removed == 0) {
      streams.out << console::Sprintf("  Trusted registries from %s: up to date (%d)\n", id, offered->size());
      return false;
    }
    streams.out << console::Sprintf("  Trusted registries from %s: %d added, %d updated, %d removed\n", id,
                                    counts.added, counts.updated, counts.removed);
    return true;
  });
  if (!updated) {
    streams.err << console::Sprintf("  Warning: trusted registries: %v\n", updated.error());
  }
}

errors::Status DoPull(const Streams& streams) {
  auto held = config::SetupLock::Take(config::QuorvaneDir());
  if (!held) {
    return std::unexpected(std::move(held.error()));
  }
  // A pending rotation is put in place (or cleared) before the pulled documents replace anything.
  if (auto finished = setup::FinishRotationsHeld(config::QuorvaneDir(), streams.out); !finished) {
    return finished;
  }
  auto loaded = config::Load(config::ConfigPath());
  if (!loaded) {
    return std::unexpected(std::move(loaded.error()));
  }
  const config::Config& config = *loaded;
  for (const std::string& id : config.IdentityIDs()) {
    const config::Identity* identity = config.Identity(id);
    if (identity != nullptr && !identity->api_token.empty() && !identity->customer_id.empty() &&
        identity->kind == "business") {
      PullTrustedRegistries(id, *identity, streams);
    }
  }
  PullRun run;
  for (const auto& [name, profile] : config.profiles) {
    PullProfile(run, config, name, profile, streams);
  }
  streams.out << std::flush;
  return {};
}

int RunPull() {
  if (auto pulled = DoPull(StandardStreams()); !pulled) {
    return ReportError(pulled.error());
  }
  return 0;
}

}  // namespace quorvane::setupcli
