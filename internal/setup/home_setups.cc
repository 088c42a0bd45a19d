#include "internal/setup/home_setups.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "internal/config/key_folder.h"
#include "internal/didcore/resolve.h"
#include "internal/setup/document_upload.h"
#include "internal/setup/enrolment_info.h"
#include "internal/setup/identities.h"
#include "internal/setup/staged_rotation.h"
#include "platform/files/files.h"
#include "platform/text/format.h"

namespace quorvane::setup {
namespace {

namespace fs = std::filesystem;

errors::Result<config::SetupLock> TakeLock(const LockFrom& from, Progress& progress) {
  const fs::path home = config::QuorvaneDir();
  if (from.seen != nullptr) {
    return config::SetupLock::Take(home, *from.seen);
  }
  return LockAndFinishRotations(home, progress.Recovery());
}

// Install runs the installer for the home directory with `info`, its step lines on the progress sink.
errors::Result<Setup> Install(UserInfo info, Progress& progress, const AnchorOptions* anchor = nullptr) {
  Setup installer = NewSetup();
  installer.info = std::move(info);
  installer.log = &progress.Steps();
  if (anchor != nullptr) {
    installer.anchor = *anchor;
  }
  progress.Installing();
  if (auto installed = installer.Install(); !installed) {
    return std::unexpected(std::move(installed.error()));
  }
  return installer;
}

// HomeDIDDocument is did.json of the home directory when it reads and parses as a DID document.
std::optional<didcore::DIDDocument> HomeDIDDocument() {
  auto bytes = files::ReadFile(config::QuorvaneDir() / config::kDocumentFileName);
  if (!bytes) {
    return std::nullopt;
  }
  auto parsed = didcore::ParseDIDDocument(*bytes);
  if (!parsed) {
    return std::nullopt;
  }
  return std::move(*parsed);
}

errors::Error NoConfig() { return errors::New("no config.json found — run self-managed or managed setup first"); }

// OrganisationFromHome completes a profile addition from config.json: the organisation is the DID the
// publishing identity names (its token, customer and enrolment address then publish the new keys), or for
// a self-managed installation the DID of an organisation profile; the keys go into the home's did.json.
errors::Status OrganisationFromHome(const config::Config& cfg, UserInfo& info) {
  std::string org_did;
  if (auto publisher = cfg.PublishIdentity(""); publisher) {
    org_did = publisher->identity.org_did;
    info.api_token = publisher->identity.api_token;
    info.customer_id = publisher->identity.customer_id;
    info.api_url = publisher->identity.api_url;
    info.identity_id = publisher->id;
  } else if (!cfg.identities.empty()) {
    return std::unexpected(std::move(publisher.error()));
  } else {
    for (const auto& [name, profile] : cfg.profiles) {
      if (!profile.did.empty() && profile.key_type != kKeyTypeIndividual) {
        org_did = profile.did;
        break;
      }
    }
  }
  if (org_did.empty()) {
    return errors::Fail("no organisation DID found in existing configuration");
  }
  info.domain = didcore::WebHost(org_did);
  info.did = org_did;
  info.existing_did_doc = HomeDIDDocument();
  return {};
}

}  // namespace

errors::Result<Setup> SetUpSelfManaged(const SelfManagedSetUp& request, Progress& progress) {
  auto held = TakeLock(request.lock, progress);
  if (!held) {
    return std::unexpected(std::move(held.error()));
  }
  return Install(request.info, progress, &request.anchor);  // the lock is released when this returns
}

errors::Result<Setup> AddProfile(const ProfileAddition& request, Progress& progress) {
  if (request.organisation_from_home && !config::Load(config::ConfigPath())) {
    return std::unexpected(NoConfig());  // before the lock too: without config.json nothing is touched
  }
  auto held = TakeLock(request.lock, progress);
  if (!held) {
    return std::unexpected(std::move(held.error()));
  }
  UserInfo info = request.info;
  if (request.organisation_from_home) {
    // What the profile is added to is read under the set-up lock.
    auto cfg = config::Load(config::ConfigPath());
    if (!cfg) {
      return std::unexpected(NoConfig());
    }
    if (auto found = OrganisationFromHome(*cfg, info); !found) {
      return std::unexpected(std::move(found.error()));
    }
  }
  return Install(std::move(info), progress);
}

errors::Result<Activated> Activate(const Activation& request, Progress& progress) {
  const std::string& org_did = request.business.org_did;
  const fs::path home = config::QuorvaneDir();
  auto held = LockAndFinishRotations(home, progress.Recovery());
  if (!held) {
    return std::unexpected(std::move(held.error()));
  }
  Activated activated;
  auto saved = config::WithLock(home, config::kConfigLockTimeout, [&]() -> errors::Status {
    const fs::path path = home / config::kConfigFileName;
    auto cfg = config::Load(path);
    if (!cfg) {
      if (request.say_no_config) {
        return errors::FailWrap(std::move(cfg.error()), "no existing config.json");
      }
      return std::unexpected(std::move(cfg.error()));
    }
    auto identity =
        BusinessIdentity(&*cfg, "org", org_did, org_did, request.customer_id, request.token, request.host);
    if (!identity) {
      return std::unexpected(std::move(identity.error()));
    }
    if (auto added = cfg->AddIdentity(identity->id, identity->identity); !added) {
      return added;
    }
    AssignOrgProfiles(*cfg, identity->id, org_did);
    if (!request.environment.empty()) {
      cfg->environment = request.environment;
    }
    cfg->version = std::string(config::kConfigVersion);
    activated.identity_id = identity->id;
    return config::Save(*cfg, path);
  });
  if (!saved) {
    return std::unexpected(std::move(saved.error()));
  }
  // The push is the one soft step: it does not undo the activation.
  if (const std::optional<didcore::DIDDocument> document = HomeDIDDocument()) {
    activated.push = PushDocument(NewAPIClient(request.host, request.token),
                                  {.name = "active", .customer_id = request.customer_id, .document = *document})
                         .document;
  }
  return activated;
}

errors::Result<Setup> Deploy(const Deployment& request, Progress& progress) {
  const std::string& org_did = request.business.org_did;
  auto held = LockAndFinishRotations(config::QuorvaneDir(), progress.Recovery());
  if (!held) {
    return std::unexpected(std::move(held.error()));
  }
  const std::optional<config::Config> existing = LoadConfigIfExists();
  auto identity = BusinessIdentity(existing ? &*existing : nullptr, "org", org_did, org_did, request.customer_id,
                                   request.token, request.host);
  if (!identity) {
    return std::unexpected(std::move(identity.error()));
  }
  return Install(DepartmentUserInfo(request.host, request.token, request.customer_id, request.business,
                                    request.profile, request.email, request.document, *identity),
                 progress);
}

errors::Result<didcore::DIDDocument> OrganisationDocument(const APIClient& client, std::string_view customer_id,
                                                          std::string_view org_did) {
  auto document = client.PullDIDDocument(customer_id, "active");
  if (!document) {
    return std::unexpected(std::move(document.error()));
  }
  if (document->id != org_did) {
    return errors::Failf("document is %s, not %s", document->id, org_did);
  }
  return std::move(*document);
}

errors::Result<Removed> RemoveProfile(const ProfileRemoval& request, Progress& progress) {
  const fs::path home = config::QuorvaneDir();
  const std::string& name = request.name;
  auto held = TakeLock(request.lock, progress);
  if (!held) {
    return std::unexpected(std::move(held.error()));
  }
  Removed removed;
  auto saved = config::Update(home / config::kConfigFileName, [&](config::Config& c) -> errors::Status {
    auto it = c.profiles.find(name);
    if (it == c.profiles.end()) {
      return errors::Failf("profile '%s' not found", name);
    }
    removed.profile = it->second;
    if (const config::Identity* identity = c.IdentityFor(removed.profile);
        identity != nullptr && identity->IsProfessional()) {
      // Found before anything changes, so that an environment that cannot be resolved removes nothing.
      auto host = IdentityHost(identity);
      if (!host) {
        return std::unexpected(std::move(host.error()));
      }
      removed.remote_host = std::move(*host);
    }
    removed.now_active = ForgetProfile(c, name);
    return {};
  });
  if (!saved) {
    return std::unexpected(std::move(saved.error()));
  }
  // Only now that config.json no longer names the profile are its keys deleted; a name that is not one
  // plain folder (a hand-edited config.json) deletes nothing.
  if (auto plain = CheckProfileName(name); !plain) {
    removed.folders_kept = std::move(plain.error());
    return removed;
  }
  std::error_code ignored;
  fs::remove_all(config::KeyFolder(home, name), ignored);
  fs::remove_all(home / "public" / name, ignored);
  if (removed.profile.key_type == kKeyTypeIndividual && !request.keep_user_documents) {
    fs::remove_all(home / "user" / name, ignored);
  }
  return removed;
}

}  // namespace quorvane::setup
