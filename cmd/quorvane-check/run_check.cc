#include "cmd/quorvane-check/run_check.h"

#include <filesystem>
#include <set>
#include <system_error>

#include "cmd/quorvane-check/checks.h"
#include "internal/config/config.h"
#include "internal/config/key_folder.h"
#include "internal/console/safe_text.h"
#include "internal/setup/backup.h"
#include "platform/text/format.h"

namespace quorvane::check {
namespace {

// WithNullEntries gives the configuration with every profile and identity written null in the file as a
// record whose fields are all empty, so that every check sees it.
config::Config WithNullEntries(config::Config config) {
  for (const std::string& name : config.profiles.NullEntries()) {
    config.profiles.emplace(name, config::Profile{});
  }
  for (const std::string& id : config.identities.NullEntries()) {
    config.identities.emplace(id, config::Identity{});
  }
  return config;
}

std::string ProfileTitle(const config::Config& config, const std::string& name, const config::Profile& profile) {
  std::string identity;
  if (!profile.identity.empty() && config.Identity(profile.identity) != nullptr) {
    identity = " [" + profile.identity + "]";
  }
  return console::SprintfBlanked("Profile: %s (%s)%s", name, profile.key_type, identity);
}

}  // namespace

std::vector<std::string> SortedProfileNames(const config::Config& config) {
  std::vector<std::string> names;
  names.reserve(config.profiles.size());
  for (const auto& [name, profile] : config.profiles) {
    names.push_back(name);  // std::map keeps them in byte order
  }
  return names;
}

int RunCheck(Report& report) {
  const std::filesystem::path home = config::QuorvaneDir();
  const std::filesystem::path config_path = home / config::kConfigFileName;

  config::Environment environment;
  if (auto resolved = config::ResolveEnvironment(); !resolved) {
    report.Fail(resolved.error().Text());
  } else {
    environment = resolved->environment;
    report.Ok(console::SprintfBlanked("Environment: %s (%s) — API host %s", environment.String(), resolved->source,
                                      environment.APIHost()));
  }

  std::error_code ec;
  if (!std::filesystem::exists(home, ec) && !ec) {
    report.Fail(console::SprintfBlanked("Quorvane directory not found: %s", home));
    report.PrintSummary();
    return 1;
  }
  // An interrupted set-up is finished (or cleared) before config.json is read: the report is of the home
  // as the recovery left it.
  const Interrupted interrupted = FinishInterrupted(home);
  auto loaded = config::Load(config_path);
  if (!loaded) {
    ReportInterrupted(interrupted, report);
    report.Fail(console::SprintfBlanked("Cannot load config.json: %v", loaded.error()));
    report.PrintSummary();
    return 1;
  }
  const config::Config config = WithNullEntries(*std::move(loaded));

  ShowSigningIdentity(config, report);
  ReportInterrupted(interrupted, report);

  report.Section("config.json");
  CheckConfigStructure(config, report);

  if (!config.identities.empty()) {
    report.Section("Identities");
    CheckIdentities(config, environment, report);
  }

  report.Section("Trust Registries");
  CheckTrustRegistries(config, report);

  if (!config.profiles.empty()) {
    report.Section("Remote DID Documents");
    const Documents documents = FetchRemoteDIDs(config, report);
    RunCache cache;  // after the documents it indexes, so that it goes first

    // Each document's sidecar is checked once: the active profile's under Key History, every other one in
    // the section of the first profile whose document it is (a shared or public profile's own).
    const auto active_dir = ActiveDocumentDir(config, home);
    std::set<std::filesystem::path> sidecars_checked;
    if (active_dir) {
      sidecars_checked.insert(*active_dir);
    }
    for (const std::string& name : SortedProfileNames(config)) {
      const config::Profile& profile = config.profiles.at(name);
      report.Section(ProfileTitle(config, name, profile));
      CheckProfile(name, profile, home, documents, cache, report);
      if (setup::CheckProfileName(name)) {
        const std::filesystem::path dir = LocalDocumentPath(name, profile, home).parent_path();
        if (sidecars_checked.insert(dir).second) {
          CheckDocumentSidecar(dir, cache, report, home, &config);
        }
      }
    }

    if (!config.identities.empty()) {
      report.Section("DID Freshness");
      CheckDIDFreshness(config, documents, report);
    }

    report.Section("Key History");
    if (auto dir = ActiveDocumentDir(config, home)) {
      CheckKeyHistory(*dir, cache, report);
      CheckDocumentSidecar(*dir, cache, report, home, &config);
    } else {
      report.Fail(dir.error().Text());
    }

    report.Section("Orphan Check");
    CheckOrphans(config, config::KeysDir(home), home, documents, cache, report);

    for (const std::string& id : config.MemberIdentities()) {
      report.Section("Member Sync: " + id);
      CheckMemberSync(config, id, home, report);
    }

    for (const std::string& id : config.BusinessIdentities()) {
      const config::Identity* identity = config.Identity(id);
      if (identity == nullptr || !identity->IsOrg()) {
        continue;
      }
      report.Section("Remote Orphan Profiles: " + id);
      CheckRemoteOrphans(config, *identity, report);
    }
  }

  report.PrintSummary();
  return report.Result().errors >= 1 ? 1 : 0;
}

}  // namespace quorvane::check
