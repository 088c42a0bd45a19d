#include "cmd/quorvane-setup/push.h"

#include <iostream>
#include <system_error>

#include "cmd/quorvane-setup/identity.h"
#include "cmd/quorvane-setup/program.h"
#include "cmd/quorvane-setup/prompts.h"
#include "internal/config/lock.h"
#include "internal/console/safe_text.h"
#include "internal/didcore/resolve.h"
#include "internal/setup/backup.h"
#include "internal/setup/staged_rotation.h"
#include "internal/vrfy/vrfy.h"
#include "internal/vrfylog/vrfylog.h"
#include "platform/files/files.h"
#include "platform/text/format.h"

namespace quorvane::setupcli {
namespace {

namespace fs = std::filesystem;

bool IsPublic(const config::Profile& profile) { return profile.did.contains(":public:"); }

// PushBusinessProfile uploads the business document, or the published department document, of a profile
// under an identity; it tells whether it was pushed.
bool PushBusinessProfile(const std::string& name, const config::Profile& profile, const config::Identity& identity) {
  std::cout << console::Sprintf("  Pushing DID for profile '%s'...\n", name) << std::flush;
  fs::path path = config::QuorvaneDir() / "did.json";
  std::string upload = name;
  if (IsPublic(profile)) {
    path = config::QuorvaneDir() / "public" / name / "did.json";
    upload = "public/" + name;
  }
  auto bytes = files::ReadFile(path);
  if (!bytes) {
    std::cerr << console::Sprintf("  Warning: %v\n", bytes.error()) << std::flush;
    return false;
  }
  auto document = didcore::ParseDIDDocument(*bytes);
  if (!document) {
    std::cerr << console::Sprintf("  Warning: invalid did.json: %v\n", document.error()) << std::flush;
    return false;
  }
  if (document->id != profile.did) {
    std::cerr << console::Sprintf("  Warning: %s is %s, not %s \u2014 not pushed\n", path, document->id, profile.did)
              << std::flush;
    return false;
  }
  if (auto pushed = IdentityClient(identity).PushDIDDocument(identity.customer_id, *document, upload); !pushed) {
    std::cerr << console::Sprintf("  Warning: %v\n", pushed.error()) << std::flush;
    return false;
  }
  std::cout << "  Pushed to managed service (server signs the .vrfy for business DIDs)\n" << std::flush;
  return true;
}

// RemovableFolderName tells whether a profile name can name its own folders below keys/ and public/: one
// plain folder name, never the keys folder's backup archives.
bool RemovableFolderName(std::string_view name) {
  return setup::CheckProfileName(name).has_value();
}

}  // namespace

bool PushIndividualProfile(const config::Config& config, std::string_view name, const config::Profile& profile) {
  const fs::path document = config::QuorvaneDir() / "user" / std::string(name) / "did.json";
  auto bytes = files::ReadFile(document);
  if (!bytes) {
    std::cerr << console::Sprintf("  Warning: profile '%s' has no local did.json (%v)\n", name, bytes.error())
              << std::flush;
    return false;
  }
  const config::Identity* identity = config.IdentityFor(profile);
  if (identity == nullptr || identity->api_token.empty()) {
    std::cerr << console::Sprintf(
                     "  Warning: profile '%s' has no identity with a token; re-run quorvane-setup --managed for it\n",
                     name)
              << std::flush;
    return false;
  }
  std::cout << console::Sprintf("  Pushing files for profile '%s'...\n", name) << std::flush;
  const setup::APIClient client = IdentityClient(*identity);
  if (auto pushed = client.PushUserFile(name, "did.json", *bytes); !pushed) {
    std::cerr << console::Sprintf("  Error pushing did.json: %v\n", pushed.error()) << std::flush;
    return false;
  }
  std::cout << "    did.json          pushed\n" << std::flush;

  bool ok = true;
  const fs::path sidecar = vrfy::SidecarPath(document);
  if (auto sidecar_bytes = files::ReadFile(sidecar); !sidecar_bytes) {
    std::cerr << "  Warning: no local did.json.vrfy \u2014 sign it (or rotate) before pushing\n" << std::flush;
    ok = false;
  } else if (auto pushed = client.PushUserFile(name, "did.json.vrfy", *sidecar_bytes); !pushed) {
    std::cerr << console::Sprintf("  Error pushing did.json.vrfy: %v\n", pushed.error()) << std::flush;
    ok = false;
  } else {
    std::cout << "    did.json.vrfy     pushed\n" << std::flush;
  }

  if (auto history = files::ReadFile(vrfylog::LogPath(sidecar)); !history) {
    std::cout << "    did.json.vrfy.log none yet (created on first key rotation)\n" << std::flush;
  } else if (auto pushed = client.PushUserFile(name, "did.json.vrfy.log", *history); !pushed) {
    std::cerr << console::Sprintf("  Error pushing did.json.vrfy.log: %v\n", pushed.error()) << std::flush;
    ok = false;
  } else {
    std::cout << "    did.json.vrfy.log pushed\n" << std::flush;
  }

  if (auto url = didcore::DIDToURL(profile.did)) {
    std::cout << console::Sprintf("  Published at %s\n", *url) << std::flush;
  }
  return ok;
}

int RunPush(std::string_view selector) {
  auto loaded = config::Load(config::ConfigPath());
  if (!loaded) {
    return ReportError(loaded.error());
  }
  const config::Config& config = *loaded;
  bool matched = false;
  bool failed = false;
  for (const auto& [name, profile] : config.profiles) {
    if (!selector.empty() && selector != name && selector != profile.key_id) {
      continue;
    }
    matched = true;
    // The name becomes the folder the document is read from and the name it is uploaded under.
    if (auto plain = setup::CheckProfileName(name); !plain) {
      std::cerr << console::Sprintf("  Error: %v\n", plain.error()) << std::flush;
      failed = true;
      continue;
    }
    if (profile.key_type == "individual") {
      failed = !PushIndividualProfile(config, name, profile) || failed;
    } else if (const config::Identity* identity = config.IdentityFor(profile)) {
      failed = !PushBusinessProfile(name, profile, *identity) || failed;
    } else {
      std::cout << console::Sprintf(
                       "  Profile '%s' is self-managed: deploy did.json + did.json.vrfy + did.json.vrfy.log\n", name)
                << "  to your web server yourself \u2014 there is no push transport for self-hosted DIDs.\n"
                << std::flush;
    }
  }
  if (!matched) {
    return ReportLine(console::Sprintf("Error: no profile matches '%s'\n", selector));
  }
  return failed ? 1 : 0;
}

int RunRemove(std::string_view id) {
  const fs::path config_path = config::ConfigPath();
  // Nothing is removed while a set-up runs, or when one ran while this asked.
  auto ticket = config::ObserveSetups(config::QuorvaneDir());
  if (!ticket) {
    return ReportError(ticket.error());
  }
  if (auto finished = setup::FinishRotations(config::QuorvaneDir(), *ticket, std::cout); !finished) {
    return ReportError(finished.error());
  }
  auto loaded = config::Load(config_path);
  if (!loaded) {
    return ReportError(loaded.error());
  }
  std::string name(id);
  if (!loaded->profiles.contains(name)) {
    auto mapped = loaded->email_map.find(name);
    if (mapped == loaded->email_map.end() || !loaded->profiles.contains(mapped->second)) {
      return ReportLine(console::Sprintf("Error: profile '%s' not found\n", id));
    }
    name = mapped->second;
  }
  const config::Profile profile = loaded->profiles.at(name);
  std::cout << console::Sprintf("  Removing profile: %s (DID: %s)\n", name, profile.did) << std::flush;
  if (!ConfirmAction("  Are you sure?")) {
    std::cout << "  Cancelled.\n" << std::flush;
    return 0;
  }
  auto held = config::SetupLock::Take(config::QuorvaneDir(), *ticket);
  if (!held) {
    return ReportError(held.error());
  }

  // config.json first, under the lock: a lock that cannot be had or a save that fails leaves the profile
  // whole, keys and all.
  std::optional<std::string> now_active;
  auto removed = config::Update(config_path, [&](config::Config& c) -> errors::Status {
    now_active = ForgetProfile(c, name);
    return {};
  });
  if (!removed) {
    return ReportError(removed.error());
  }
  if (RemovableFolderName(name)) {
    const fs::path home = config::QuorvaneDir();
    std::error_code ec;
    fs::remove_all(home / "keys" / name, ec);
    fs::remove_all(home / "public" / name, ec);
  }
  std::cout << console::Sprintf("  Profile '%s' removed locally.\n", name);
  if (now_active && !now_active->empty()) {
    std::cout << console::Sprintf("  Active profile is now '%s'.\n", *now_active);
  } else if (now_active) {
    std::cout << "  No profile is active now; choose one with: quorvane-setup --active PROFILE\n";
  }

  const config::Identity* identity = loaded->IdentityFor(profile);
  if (identity != nullptr && identity->IsProfessional()) {
    const std::string host = IdentityHost(identity);
    std::cout << console::Sprintf("\n  Remote identity at https://users.%s/user/%s/ remains published.\n", host, name)
              << "  To permanently delete the remote registration, log into the dashboard\n"
              << console::Sprintf("  at https://%s/dashboard/user-login and use 'Delete Identity' (requires MFA).\n",
                                  host);
  }
  std::cout << std::flush;
  return 0;
}

}  // namespace quorvane::setupcli
