#include "internal/setup/home_setups.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "internal/config/key_folder.h"
#include "internal/didcore/document_file.h"
#include "internal/didcore/keys.h"
#include "internal/didcore/resolve.h"
#include "internal/didcore/web_host.h"
#include "internal/keygen/keygen.h"
#include "internal/setup/backup.h"
#include "internal/setup/document_sidecar.h"
#include "internal/setup/document_upload.h"
#include "internal/setup/enrolment_info.h"
#include "internal/setup/home_document.h"
#include "internal/setup/identities.h"
#include "internal/setup/rotation_recovery.h"
#include "platform/files/files.h"
#include "platform/text/format.h"
#include "platform/text/time.h"

namespace quorvane::setup {
namespace {

namespace fs = std::filesystem;

errors::Result<config::SetupLock> TakeLock(const LockFrom& from, const console::Progress& progress) {
  const fs::path home = config::QuorvaneDir();
  if (from.seen != nullptr) {
    return config::SetupLock::Take(home, *from.seen);
  }
  return LockAndFinishRotations(home, progress.recovery);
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

bool HasActiveKey(const didcore::DIDDocument& document) {
  for (const didcore::VerificationMethod& method : didcore::Items(document.verification_method)) {
    if (method.id.ends_with("#active")) {
      return true;
    }
  }
  return false;
}

// SameStart tells whether what a set-up asked its questions for is still what it starts from: a document
// then and now (the same DID's, from the same place), or none then and now.
bool SameStart(const SelfManagedStart& seen, const SelfManagedStart& now) {
  return seen.document.has_value() == now.document.has_value() && seen.from_home == now.from_home &&
         seen.has_active == now.has_active;
}

// SiteCheckTimeout is how long the set-up waits for the DID's address: QUORVANE_SITE_CHECK_TIMEOUT (whole
// seconds, 1 to 3600), else the resolver's own.
std::chrono::milliseconds SiteCheckTimeout() {
  if (const char* given = std::getenv("QUORVANE_SITE_CHECK_TIMEOUT"); given != nullptr) {
    const std::string_view text(given);
    long long seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec == std::errc() && end == text.data() + text.size() && seconds > 0 && seconds <= 3600) {
      return std::chrono::seconds(seconds);
    }
  }
  return didcore::kResolveTimeout;
}

// Unchecked refuses a fresh organisation over an address that could not be checked, unless the user
// confirmed that nothing is published there.
errors::Status Unchecked(const SelfManagedSetUp& request, const SelfManagedStart& start) {
  if (start.document || start.unchecked.empty() || request.nothing_published) {
    return {};
  }
  return errors::Fail(errors::Typed(UncheckedAddress{.why = start.unchecked},
                                    start.unchecked + "; nothing was changed (a fresh DID document is made only "
                                                      "when nothing is published there)"));
}

// AddsToDocument tells whether a set-up that starts from `start` adds a key to its document; one that does
// and names no key is refused (KeyPurposeNeeded).
errors::Result<bool> AddsToDocument(const SelfManagedSetUp& request, const SelfManagedStart& start) {
  if (!start.document || (!start.has_active && request.replace_inactive)) {
    return false;
  }
  if (!request.added_key) {
    return errors::Fail(errors::Typed(
        KeyPurposeNeeded{.did = request.info.did, .where = start.where},
        text::Sprintf("%s has a DID document already (%s): a new key is added to it, so its key type (department "
                      "or personal) and name are needed; nothing was changed",
                      request.info.did, start.where)));
  }
  return true;
}

}  // namespace

errors::Result<SelfManagedStart> FindSelfManagedStart(const fs::path& home, std::string_view did) {
  SelfManagedStart start;
  const fs::path local = home / config::kDocumentFileName;
  if (auto bytes = files::ReadFile(local)) {
    if (auto parsed = didcore::ParseDIDDocument(*bytes)) {
      if (parsed->id != did) {
        return errors::Failf("this home's did.json is the DID document of %s, not %s; nothing was changed (a second "
                             "organisation needs a home of its own: set QUORVANE_HOME)",
                             parsed->id, did);
      }
      start.has_active = HasActiveKey(*parsed);
      start.document = std::move(*parsed);
      start.from_home = true;
      start.where = local.native();
      return start;
    }
  }
  auto url = didcore::DIDToURL(did);
  if (!url) {
    return start;
  }
  auto fetched = didcore::FetchDIDDocument(*url, didcore::FetchOptions{.timeout = SiteCheckTimeout()});
  if (!fetched) {
    // Only the server's own answer that there is no document is one; silence, a refusal or a failing
    // server says nothing of what is published.
    const didcore::FetchStatus* status = errors::Find<didcore::FetchStatus>(fetched.error());
    if (status != nullptr && status->status == 404) {
      return start;
    }
    start.where = *url;
    start.unchecked = status != nullptr ? text::Sprintf("could not check %s: HTTP %d", *url, status->status)
                                        : text::Sprintf("could not check %s: %v", *url, fetched.error());
    return start;
  }
  if (fetched->id != did) {
    return errors::Failf("published document is %s, not %s (%s)", fetched->id, did, *url);
  }
  start.has_active = HasActiveKey(*fetched);
  start.document = std::move(*fetched);
  start.where = *url;
  return start;
}

errors::Status HomeOrganisation(const config::Config& cfg, UserInfo& info) {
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
  return {};
}

errors::Result<didcore::DIDDocument> HomeDocument(const fs::path& home) {
  const fs::path path = home / config::kDocumentFileName;
  auto local = files::ReadFile(path);
  if (!local) {
    return errors::FailWrap(std::move(local.error()), "adding keys to an existing DID document needs that document");
  }
  auto parsed = didcore::ParseDIDDocument(*local);
  if (!parsed) {
    return errors::FailWrap(std::move(parsed.error()),
                            text::Sprintf("adding keys to an existing DID document needs that document: %s", path));
  }
  return std::move(*parsed);
}

errors::Result<Setup> SetUpSelfManaged(const SelfManagedSetUp& request, const console::Progress& progress) {
  const fs::path home = config::QuorvaneDir();
  // A front end that looked before its questions passes what it saw; one that asks nothing first (the menu's
  // form) is looked at here, before the lock, so that both refuse before anything is made.
  std::optional<SelfManagedStart> looked;
  const SelfManagedStart* seen = request.seen;
  if (seen == nullptr) {
    auto found = FindSelfManagedStart(home, request.info.did);
    if (!found) {
      return std::unexpected(std::move(found.error()));
    }
    if (auto adds = AddsToDocument(request, *found); !adds) {
      return std::unexpected(std::move(adds.error()));
    }
    if (auto checked = Unchecked(request, *found); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    looked = std::move(*found);
    seen = &*looked;
  }
  auto held = TakeLock(request.lock, progress);
  if (!held) {
    return std::unexpected(std::move(held.error()));
  }
  // What the DID starts from is looked at again under the lock: a set-up never makes a fresh document over
  // one the home holds or the DID publishes.
  auto start = FindSelfManagedStart(home, request.info.did);
  if (!start) {
    return std::unexpected(std::move(start.error()));
  }
  if (!SameStart(*seen, *start)) {
    return errors::Failf("the DID document of %s changed while this set-up was asking; nothing was changed, run it "
                         "again",
                         request.info.did);
  }
  if (auto checked = Unchecked(request, *start); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  UserInfo info = request.info;
  auto adds = AddsToDocument(request, *start);
  if (!adds) {
    return std::unexpected(std::move(adds.error()));
  }
  if (*adds && start->from_home) {
    // A document its sidecar does not sign was changed outside the suite: signed now, it would pass as ours.
    if (auto cfg = config::Load(config::ConfigPath())) {
      if (auto signs = CheckHomeSidecar(home, *cfg); !signs) {
        return std::unexpected(std::move(signs.error()));
      }
    }
  }
  if (*adds) {
    info.key_type = request.added_key->key_type;
    info.profile_id = request.added_key->name;
    if (info.profile_id.empty() && info.key_type == kKeyTypePersonal) {
      info.profile_id = keygen::GenerateShortID();
    }
    info.is_new_did = false;
    info.has_dnssec = false;
    info.trust_registry_did.clear();
    info.trust_registry_api.clear();
    info.existing_did_doc = std::move(start->document);
    if (info.domain.empty()) {
      info.domain = didcore::WebHost(info.existing_did_doc->id);
    }
  } else {
    info.key_type = std::string(kKeyTypeOrg);
    info.profile_id = "active";
    info.is_new_did = true;
    info.existing_did_doc.reset();
  }
  return InstallHome(std::move(info), progress, &request.anchor);  // the lock is released when this returns
}

errors::Result<Setup> AddProfile(const ProfileAddition& request, const console::Progress& progress) {
  if (!config::Load(config::ConfigPath())) {
    return std::unexpected(NoConfig());  // before the lock too: without config.json nothing is touched
  }
  auto held = TakeLock(request.lock, progress);
  if (!held) {
    return std::unexpected(std::move(held.error()));
  }
  // What the profile is added to is read under the set-up lock, from the home: the document as the home
  // holds it, with every addition, rotation and patch made since the last deployment.
  UserInfo info = request.info;
  auto cfg = config::Load(config::ConfigPath());
  if (!cfg) {
    return std::unexpected(NoConfig());
  }
  if (auto found = HomeOrganisation(*cfg, info); !found) {
    return std::unexpected(std::move(found.error()));
  }
  auto document = HomeDocument(config::QuorvaneDir());
  if (!document) {
    return std::unexpected(std::move(document.error()));
  }
  // A document its sidecar does not sign was changed outside the suite: signed now, it would pass as ours.
  if (auto signs = CheckHomeSidecar(config::QuorvaneDir(), *cfg); !signs) {
    return std::unexpected(std::move(signs.error()));
  }
  info.is_new_did = false;
  info.existing_did_doc = std::move(*document);
  return InstallHome(std::move(info), progress);
}

errors::Result<Activated> Activate(const Activation& request, const console::Progress& progress) {
  const std::string& org_did = request.business.org_did;
  const fs::path home = config::QuorvaneDir();
  auto held = LockAndFinishRotations(home, progress.recovery);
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

errors::Result<Setup> Deploy(const Deployment& request, const console::Progress& progress) {
  const std::string& org_did = request.business.org_did;
  auto held = LockAndFinishRotations(config::QuorvaneDir(), progress.recovery);
  if (!held) {
    return std::unexpected(std::move(held.error()));
  }
  const std::optional<config::Config> existing = LoadConfigIfExists();
  auto identity = BusinessIdentity(existing ? &*existing : nullptr, "org", org_did, org_did, request.customer_id,
                                   request.token, request.host);
  if (!identity) {
    return std::unexpected(std::move(identity.error()));
  }
  return InstallHome(DepartmentUserInfo(request.host, request.token, request.customer_id, request.business,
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

namespace {

// RetireInHomeDocument moves the fragments to the key history of the home's did.json, deactivated now,
// and writes it, signed anew by `signer`, with `config` as config.json in one staged commit; it tells
// whether the sidecar was signed.
errors::Result<bool> RetireInHomeDocument(const fs::path& home, const std::pair<std::string, config::Profile>& signer,
                                          const std::vector<std::string>& fragments, config::Config& config,
                                          const console::Progress& progress) {
  const fs::path did_json = home / config::kDocumentFileName;
  auto text = files::ReadFile(did_json);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  auto doc = didcore::ParseDIDDocument(*text);
  if (!doc) {
    return errors::FailWrap(std::move(doc.error()), "invalid did.json");
  }
  auto retired = didcore::MoveKeysToHistory(*doc, std::set<std::string>(fragments.begin(), fragments.end()),
                                            text::Time::Now().UTC().FormatRFC3339());
  if (!retired) {
    return std::unexpected(std::move(retired.error()));
  }
  auto bytes = didcore::DocumentFileBytes(*retired);
  if (!bytes) {
    return std::unexpected(std::move(bytes.error()));
  }
  return StageHomeDocument({.home = home,
                            .org_name = signer.first,
                            .did_json = did_json,
                            .bytes = *std::move(bytes),
                            .org = signer.second,
                            .config = &config},
                           progress);
}

}  // namespace

errors::Result<Removed> RemoveProfile(const ProfileRemoval& request, const console::Progress& progress) {
  const fs::path home = config::QuorvaneDir();
  const std::string& name = request.name;
  auto held = TakeLock(request.lock, progress);
  if (!held) {
    return std::unexpected(std::move(held.error()));
  }
  Removed removed;
  auto saved = config::UpdateIfChanged(home / config::kConfigFileName, [&](config::Config& c) -> errors::Result<bool> {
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
    // The keys are archived, under the locks, before anything changes, as every path that replaces keys
    // archives them: keys that cannot be archived are not removed.
    if (CheckProfileName(name) && files::Exists(config::KeyFolder(home, name))) {
      auto archived = CreateBackup(config::KeysDir(home), name, request.backup);
      if (!archived) {
        return errors::FailWrap(std::move(archived.error()),
                                text::Sprintf("the keys of profile '%s' could not be archived before their removal; "
                                              "nothing was removed",
                                              name));
      }
      removed.archive = std::move(*archived);
    }
    std::vector<std::string> retired = KeysToRetire(home, c, name);
    removed.now_active = ForgetProfile(c, name);
    if (retired.empty()) {
      return true;
    }
    auto signer = FindOrgProfile(c);  // KeysToRetire found one
    if (!signer) {
      return true;
    }
    auto staged = RetireInHomeDocument(home, *signer, retired, c, progress);
    if (!staged) {
      return errors::FailWrap(std::move(staged.error()),
                              text::Sprintf("the keys of profile '%s' could not be retired in did.json; nothing "
                                            "was removed",
                                            name));
    }
    removed.retired = std::move(retired);
    removed.document = home / config::kDocumentFileName;
    removed.resigned = *staged;
    return false;  // config.json went in place with did.json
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
