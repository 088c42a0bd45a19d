#include "cmd/quorvane-setup/tui_operations.h"

#include <filesystem>
#include <sstream>
#include <system_error>

#include "cmd/quorvane-setup/identity.h"
#include "internal/config/environment.h"
#include "internal/config/lock.h"
#include "internal/setup/backup.h"
#include "internal/setup/install.h"
#include "internal/setup/staged_rotation.h"
#include "platform/text/format.h"

namespace quorvane::setupcli {
namespace {

namespace fs = std::filesystem;

// Install runs the installer for the default home directory with `info`, printing nothing.
errors::Status Install(setup::UserInfo info, const setup::AnchorOptions* anchor = nullptr) {
  DevNull devnull;
  setup::Setup installer = setup::NewSetup();
  installer.info = std::move(info);
  installer.log = &devnull;
  if (anchor != nullptr) {
    installer.anchor = *anchor;
  }
  return installer.Install();
}

}  // namespace

errors::Result<std::string> MenuIdentityHost(const config::Identity* identity) {
  if (identity != nullptr && !identity->api_url.empty()) {
    return IdentityHost(identity);  // its own host: no environment needed
  }
  auto resolved = config::ResolveEnvironment();
  if (!resolved) {
    return std::unexpected(std::move(resolved.error()));
  }
  return std::string(resolved->environment.APIHost());
}

OperationOutcome DoSelfManagedSetup(const SelfManagedInput& in, const setup::AnchorOptions& anchor) {
  auto self = SelfHostedDomain(in.domain);
  if (!self) {
    return Failed(self.error());
  }
  setup::UserInfo info{.domain = self->domain,
                       .display_name = in.full_name,
                       .email = in.email,
                       .org_name = in.organisation,
                       .did = self->did,
                       .has_dnssec = in.dnssec,
                       .trust_registry_did = in.trust_registry_did,
                       .trust_registry_api = in.trust_registry_api,
                       .key_type = std::string(setup::kKeyTypeOrg),
                       .profile_id = "active",
                       .is_new_did = true};
  std::ostringstream said;  // what finishing a pending rotation said
  auto held = setup::LockAndFinishRotations(config::QuorvaneDir(), said);
  if (!held) {
    return Failed(held.error());
  }
  if (auto installed = Install(std::move(info), &anchor); !installed) {
    return Failed(installed.error());
  }
  std::string summary =
      text::Sprintf("Domain:   %s\nDID:      %s\nProfile:  active\nKey type: org", self->domain, self->did);
  if (in.dnssec) {
    summary += "\nDNSSEC:   enabled";
  }
  if (!in.trust_registry_did.empty()) {
    summary += "\nTrust Registry: " + in.trust_registry_did;
  }
  return {.summary = std::move(summary),
          .output = said.str()};
}

OperationOutcome DoRemoveProfile(const std::string& name) {
  const fs::path home = config::QuorvaneDir();
  std::ostringstream said;  // what finishing a pending rotation said
  auto held = setup::LockAndFinishRotations(home, said);  // the user confirmed before: no question comes after this
  if (!held) {
    return Failed(held.error());
  }
  config::Profile removed;
  std::string remote_host;  // set for a professional's profile, whose copy stays published
  std::optional<std::string> now_active;
  auto saved = config::Update(home / config::kConfigFileName, [&](config::Config& c) -> errors::Status {
    auto it = c.profiles.find(name);
    if (it == c.profiles.end()) {
      return errors::Failf("profile '%s' not found", name);
    }
    removed = it->second;
    if (const config::Identity* identity = c.IdentityFor(removed); identity != nullptr && identity->IsProfessional()) {
      // Found before anything changes, so that an environment that cannot be resolved removes nothing.
      auto host = MenuIdentityHost(identity);
      if (!host) {
        return std::unexpected(std::move(host.error()));
      }
      remote_host = std::move(*host);
    }
    now_active = ForgetProfile(c, name);
    return {};
  });
  if (!saved) {
    return Failed(saved.error());
  }
  // Only now that config.json no longer names the profile are its keys deleted; a name that is not one
  // plain folder (a hand-edited config.json) deletes nothing.
  std::string keys = "deleted";
  if (auto plain = setup::CheckProfileName(name); !plain) {
    keys = text::Sprintf("kept (%v)", plain.error());
  } else {
    std::error_code ignored;
    fs::remove_all(home / "keys" / name, ignored);
    fs::remove_all(home / "public" / name, ignored);
    if (removed.key_type == setup::kKeyTypeIndividual) {
      fs::remove_all(home / "user" / name, ignored);
    }
  }
  std::string note;
  if (!remote_host.empty()) {
    note = text::Sprintf(
        "\n\nRemote:   https://users.%s/user/%s/ still published.\n          To permanently delete, log into\n"
        "          https://%s/dashboard/user-login\n          and use 'Delete Identity' (requires MFA).",
        remote_host, name, remote_host);
  }
  std::string active;
  if (now_active) {
    active = "\nActive:   " + (now_active->empty() ? std::string("none (choose one with Switch Active Profile)")
                                                    : *now_active);
  }
  return {.summary = text::Sprintf("Removed:  %s\nDID:      %s\nKeys:     %s\nConfig:   updated%s%s", name,
                                   removed.did, keys, active, note),
          .output = said.str()};
}

OperationOutcome DoSwitchProfile(const std::string& name) {
  std::ostringstream said;  // what finishing a pending rotation said
  if (auto finished = setup::FinishRotations(config::QuorvaneDir(), said); !finished) {
    return Failed(finished.error());
  }
  auto report = SetActiveProfile(name);
  if (!report) {
    return Failed(report.error());
  }
  std::string summary = std::move(*report);
  while (!summary.empty() && summary.back() == '\n') {
    summary.pop_back();
  }
  return {.summary = std::move(summary), .output = said.str()};
}

MenuOperations MenuOperationsForRun() {
  MenuOperations ops;
  ops.self_managed = [](const SelfManagedInput& in) { return DoSelfManagedSetup(in); };
  ops.managed = DoManagedSetup;
  ops.add_profile = DoAddProfile;
  ops.activate = DoActivate;
  ops.deploy = DoDeploySetup;
  ops.pull = MenuPull;
  ops.remove_profile = DoRemoveProfile;
  ops.update_dnssec = [] { return MenuUpdateDNSSEC(); };
  ops.dns_records = MenuDNSRecords;
  ops.switch_profile = DoSwitchProfile;
  return ops;
}

}  // namespace quorvane::setupcli
