// The member side of shared-profile grants: install, remove, acknowledge.
#include "internal/sync/grants.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "internal/config/config.h"
#include "internal/config/key_folder.h"
#include "internal/config/lock.h"
#include "internal/crypto/sha256.h"
#include "internal/didcore/document_file.h"
#include "internal/didcore/resolve.h"
#include "internal/pemio/keyfile.h"
#include "internal/setup/answer_checks.h"
#include "internal/setup/backup.h"
#include "internal/setup/staged_rotation.h"
#include "internal/sharedprofile/sharedprofile.h"
#include "internal/vrfy/vrfy.h"
#include "platform/files/atomic_file.h"
#include "platform/files/files.h"
#include "platform/text/base64.h"
#include "platform/text/duration.h"
#include "platform/text/time.h"

namespace quorvane::sync {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kAckErrorBytes = 400;
constexpr std::string_view kBackupFolder = "backup";

// NameAllowed: a grant's name becomes a folder under keys and public, so it must be one plain segment, and
// never the folder that holds the key backups.
bool NameAllowed(std::string_view profile) {
  return sharedprofile::ValidProfileName(profile) && profile != kBackupFolder;
}

// OurGrant gives the profile `name` of `cfg` when it is a shared grant this identity installed; none else.
const config::Profile* OurGrant(const config::Config& cfg, std::string_view name, std::string_view identity_id) {
  auto it = cfg.profiles.find(std::string(name));
  if (it == cfg.profiles.end() || it->second.key_type != sharedprofile::kKeyType ||
      it->second.identity != identity_id) {
    return nullptr;
  }
  return &it->second;
}

// Present: the state, or config.json (which a lost state file does not take with it), holds the grant's
// profile at its version or a newer one.
bool Present(const State& state, const config::Config* cfg, std::string_view identity_id,
             const setup::SyncGrant& grant) {
  if (auto it = state.grants.find(grant.profile); it != state.grants.end() && it->second.version >= grant.version) {
    return true;
  }
  const config::Profile* installed = cfg != nullptr ? OurGrant(*cfg, grant.profile, identity_id) : nullptr;
  return installed != nullptr && installed->grant_version >= grant.version;
}

// OneLine joins the lines of a failure's text (a decryption's explanation has four) with one blank each, so
// that a pending grant is one line of the state and of every report.
std::string OneLine(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') {
      out += text[i];
      continue;
    }
    while (i + 1 < text.size() && (text[i + 1] == '\n' || text[i + 1] == '\r' || text[i + 1] == ' ')) {
      ++i;
    }
    if (i + 1 < text.size()) {
      out += ' ';
    }
  }
  return out;
}

// NotOurGrant refuses to touch a profile of that name that this identity did not install: the member's own
// profile, a self-managed one, the organisation's, a shared profile this machine administers (registered
// under no identity), or a grant another identity holds.
errors::Status NotOurGrant(const config::Config& cfg, std::string_view profile, std::string_view identity_id) {
  auto it = cfg.profiles.find(std::string(profile));
  if (it == cfg.profiles.end()) {
    return {};
  }
  if (it->second.key_type != sharedprofile::kKeyType) {
    // A profile without a key type is an organisation's, as config.json reads it.
    const std::string kind = it->second.key_type.empty() ? "org (no key type given)" : it->second.key_type;
    return errors::Failf("profile %q on this machine is %s, not a shared grant; leaving it alone", profile, kind);
  }
  if (it->second.identity.empty()) {
    return errors::Failf("profile %q on this machine is a shared profile of its own (under no identity), not a "
                         "grant; leaving it alone",
                         profile);
  }
  if (it->second.identity != identity_id) {
    return errors::Failf("profile %q on this machine belongs to identity %q; leaving it alone", profile,
                         it->second.identity);
  }
  return {};
}

// Revoked gives what config.json remembers of a revocation of `name` for this identity; none for none.
const config::RevokedGrant* Revoked(const config::Config& cfg, std::string_view identity_id, std::string_view name) {
  const config::Identity* identity = cfg.Identity(identity_id);
  if (identity == nullptr || !identity->member) {
    return nullptr;
  }
  auto it = identity->member->revoked_grants.find(std::string(name));
  return it == identity->member->revoked_grants.end() ? nullptr : &it->second;
}

// GrantedAnew tells whether a bundle signed at `signed_at` was made after the revocation `revoked`, which
// is written in whole seconds: only one signed in a later second is known to be.
bool GrantedAnew(const config::RevokedGrant& revoked, const std::optional<text::Time>& signed_at) {
  auto at = text::ParseRFC3339(revoked.revoked_at);
  return signed_at && at && *signed_at >= at->Add(std::chrono::seconds(1));
}

// MayInstall refuses a bundle of `version` that would take this machine back: one older than the version
// installed, or one of a version revoked here that was not granted anew since.
errors::Status MayInstall(const config::Config& cfg, std::string_view identity_id, std::string_view name,
                          std::int64_t version, const std::optional<text::Time>& signed_at) {
  if (auto refused = NotOurGrant(cfg, name, identity_id); !refused) {
    return refused;
  }
  if (const config::Profile* installed = OurGrant(cfg, name, identity_id);
      installed != nullptr && installed->grant_version > version) {
    return errors::Failf("version %d of profile %q is installed here; the older version %d is not installed",
                         installed->grant_version, name, version);
  }
  if (const config::RevokedGrant* revoked = Revoked(cfg, identity_id, name);
      revoked != nullptr &&
      (version < revoked->version || (version == revoked->version && !GrantedAnew(*revoked, signed_at)))) {
    return errors::Failf("version %d of profile %q was revoked on this machine (%s); only a grant made since is "
                         "installed",
                         revoked->version, name, revoked->revoked_at);
  }
  return {};
}

errors::Result<didcore::DIDDocument> ResolveOrStaged(const GrantContext& ctx, const std::string& did,
                                                     const std::optional<didcore::DIDDocument>& staged) {
  const SyncOptions& options = ctx.options;
  if (!did.empty()) {
    if (auto resolved = didcore::ResolveDID(did, ResolveOptionsFor(ctx)); resolved && resolved->document.id == did) {
      return std::move(resolved->document);
    }
  }
  if (staged && staged->id == did) {
    Logf(options, "using the staged copy of %s (not yet resolvable on its own domain)", did);
    return *staged;
  }
  if (staged) {
    return errors::Failf("staged document is %s, expected %s", staged->id, did);
  }
  return errors::Failf("cannot resolve %s and the service sent no staged copy", did);
}

// ResolveSigner gives the document that authenticates a grant's signer: only the one the signer's own domain
// serves. A copy the service sends with the grant is never used for it, since a service that made the signing
// key could make the copy too; the signer must also be the organisation or one of its public identities, so
// that no other domain is asked at all.
errors::Result<didcore::DIDDocument> ResolveSigner(const GrantContext& ctx, const std::string& did) {
  const std::string& org = ctx.identity.org_did;
  if (did != org && !did.starts_with(org + ":public:")) {
    return errors::Failf("grant signed by %s, which is not an identity of %s", did, org);
  }
  auto resolved = didcore::ResolveDID(did, ResolveOptionsFor(ctx));
  if (!resolved) {
    const didcore::Resolution* how = errors::Find<didcore::Resolution>(resolved.error());
    return errors::Failf("signer %s is not served by its own domain (a copy from the service does not count): %s",
                         did, how != nullptr && !how->fetch_error.empty() ? how->fetch_error : resolved.error().Text());
  }
  if (resolved->document.id != did) {
    return errors::Failf("the document served for signer %s is %s", did, resolved->document.id);
  }
  return std::move(resolved->document);
}

// Backup archives a profile's keys. Archives are named by the second they are made in and never replaced,
// so a second backup within one second (two grants of one pass) finds its name taken; it is made again once
// the clock has moved on to the next second, rather than failing the grant for nothing.
errors::Result<fs::path> Backup(const fs::path& keys_dir, std::string_view name) {
  auto made = setup::CreateBackup(keys_dir, name);
  if (made) {
    return made;
  }
  const errors::SystemError* cause = errors::Find<errors::SystemError>(made.error());
  if (cause == nullptr || cause->code != EEXIST) {
    return made;
  }
  std::this_thread::sleep_until(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
                                std::chrono::seconds(1));
  return setup::CreateBackup(keys_dir, name);
}

std::string KeyPath(const fs::path& dir, std::string_view file) { return (dir / file).native(); }

// MapAddresses maps the bundle's addresses to the profile `name`. An address that already stands for another
// profile (the member's own, say), compared without case as a look-up does, keeps it: a grant adds
// addresses, it never takes one over.
void MapAddresses(config::Config& cfg, const sharedprofile::Profile& bundle, std::vector<std::string>& skipped) {
  const std::string& name = bundle.profile;
  for (const std::string& email : bundle.emails) {
    if (email.empty() || setup::HasControl(email) || email.size() > setup::kMaxServiceTextBytes) {
      skipped.push_back(text::Sprintf("address %q is not an e-mail address; not mapped to %s",
                                      email.substr(0, std::min<std::size_t>(email.size(), 64)), name));
      continue;
    }
    if (const std::string holder = config::AddressHolder(cfg, email); !holder.empty() && holder != name) {
      skipped.push_back(text::Sprintf("%s already stands for profile %s; not mapped to %s", email, holder, name));
      continue;
    }
    cfg.email_map[email] = name;
  }
}

// WriteGrant puts the verified bundle in place: keys, published document and the profile's entry, under the
// set-up lock and the config lock with config.json loaded again. All of it is staged first and put in place
// in one step (StagedRotation), so that a pass killed at any of its writes leaves the old grant or the new
// one, never keys of both: before the journal nothing has changed, after it the next pass (or
// quorvane-check) finishes the moves. The set-up lock keeps a set-up of the same profile from writing its
// keys meanwhile.
errors::Status WriteGrant(const GrantContext& ctx, const sharedprofile::Profile& bundle,
                          const didcore::DIDDocument& published, const std::optional<text::Time>& signed_at,
                          std::vector<std::string>& skipped) {
  const fs::path home = fs::absolute(ctx.home);
  const std::string& name = bundle.profile;
  const fs::path keys_dir = config::KeysDir(home);
  const fs::path dir = config::KeyFolder(home, name);
  const fs::path config_path = home / config::kConfigFileName;
  auto held = config::SetupLock::Take(home);
  if (!held) {
    return std::unexpected(std::move(held.error()));
  }
  return config::WithLock(home, config::kConfigLockTimeout, [&]() -> errors::Status {
    auto cfg = config::Load(config_path);
    if (!cfg) {
      return std::unexpected(std::move(cfg.error()));
    }
    if (auto refused = MayInstall(*cfg, ctx.identity_id, name, bundle.key_version, signed_at); !refused) {
      return refused;
    }
    if (files::EntryExists(dir)) {
      if (auto backup = Backup(keys_dir, name); !backup) {
        return errors::FailWrap(std::move(backup.error()), "backup of the previous keys");
      }
    }
    if (auto made = files::MkdirAll(dir, 0700); !made) {
      return made;
    }
    auto staged = setup::StagedRotation::Begin(home, name, setup::StagedRotation::Kind::kGrant);
    if (!staged) {
      return std::unexpected(std::move(staged.error()));
    }

    cfg->profiles.Make();
    cfg->email_map.Make();
    config::Profile entry{.did = bundle.did,
                          .key_type = std::string(sharedprofile::kKeyType),
                          .key_id = bundle.config.key_id,
                          .private_key_path = KeyPath(dir, sharedprofile::kSigningPem),
                          .encrypt_key_id = bundle.config.encrypt_key_id,
                          .encrypt_key_path = KeyPath(dir, sharedprofile::kEncryptionPem),
                          .identity = ctx.identity_id,
                          .grant_version = bundle.key_version};
    if (!bundle.config.pq_key_id.empty()) {
      entry.pq_key_id = bundle.config.pq_key_id;
      entry.pq_private_key_path = KeyPath(dir, sharedprofile::kSigningPQPem);
    }
    cfg->profiles[name] = std::move(entry);
    MapAddresses(*cfg, bundle, skipped);
    if (config::Identity* identity = cfg->Identity(ctx.identity_id); identity != nullptr && identity->member) {
      identity->member->revoked_grants.erase(name);  // installed anew: a later revocation is remembered again
    }
    // config.json is moved first: a recovery that finds it changed meanwhile then clears what is staged
    // before any key moved.
    auto folder = staged->FolderFor(home);
    if (!folder) {
      return std::unexpected(std::move(folder.error()));
    }
    if (auto saved = config::Save(*cfg, *folder / config::kConfigFileName); !saved) {
      return saved;
    }
    staged->Wrote();
    if (auto noted = staged->Replace(std::string(config::kConfigFileName), config::kConfigFileName); !noted) {
      return noted;
    }
    for (const auto& [file, text] : bundle.keys) {
      auto bytes = sharedprofile::KeyBytes(file, text);
      if (!bytes) {
        return std::unexpected(std::move(bytes.error()));
      }
      const std::string_view data(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      if (auto written = staged->StageFile(dir / file, data, 0600); !written) {
        return errors::FailWrap(std::move(written.error()), "write " + file);
      }
    }
    const fs::path public_dir = home / "public" / name;
    if (auto made = files::MkdirAll(public_dir, 0700); !made) {
      return made;
    }
    auto document = didcore::DocumentFileBytes(published);  // never larger than the suite reads
    if (!document) {
      return std::unexpected(std::move(document.error()));
    }
    if (auto written = staged->StageFile(public_dir / config::kDocumentFileName, *document, 0644); !written) {
      return std::unexpected(std::move(written.error()));
    }
    if (auto committed = staged->Commit(); !committed) {
      if (!staged->JournalWritten()) {
        return errors::Failf("%v (nothing changed)", committed.error());
      }
      return errors::Failf("%v; the installation stays staged and the next sync or quorvane-check finishes it",
                           committed.error());
    }
    return {};
  });
}

// LoadMemberKey reads the X25519 key of the member's own profile, the one its member block names.
errors::Result<crypto::X25519PrivateKey> LoadMemberKey(const GrantContext& ctx) {
  auto cfg = config::Load(ctx.home / config::kConfigFileName);
  if (!cfg) {
    return std::unexpected(std::move(cfg.error()));
  }
  const std::string slug = ctx.identity.member ? ctx.identity.member->slug : "";
  auto own = cfg->profiles.find(slug);
  if (own == cfg->profiles.end() || own->second.encrypt_key_path.empty()) {
    return errors::Failf("this installation has no encrypt key for member profile %q", slug);
  }
  auto key = pemio::LoadX25519PrivateKey(own->second.encrypt_key_path);
  if (!key) {
    return errors::FailWrap(std::move(key.error()), "member encrypt key");
  }
  return std::move(*key);
}

// SignedAt is when the organisation signed a verified bundle (the signed time of its sidecar); none when it
// cannot be read.
std::optional<text::Time> SignedAt(const sharedprofile::Opened& opened) {
  auto sidecar = vrfy::ParseBytes(opened.vrfy_bytes);
  if (!sidecar) {
    return std::nullopt;
  }
  auto at = text::ParseRFC3339(sidecar->payload.timestamp);
  return at ? std::optional(*at) : std::nullopt;
}

// InstallGrant fetches, checks, decrypts and verifies a grant before anything is written; `skipped` gets a
// line for each of its e-mail addresses that it left alone.
errors::Status InstallGrant(GrantContext& ctx, const setup::SyncGrant& grant, std::vector<std::string>& skipped) {
  auto fetched = ctx.client.MemberGrant(ctx.identity.customer_id, grant.profile, grant.version);
  if (!fetched) {
    return errors::FailWrap(std::move(fetched.error()), "fetch grant");
  }
  auto ciphertext = text::Base64Decode(fetched->enc);
  if (!ciphertext) {
    return errors::FailWrap(errors::New(ciphertext.error().Text()), "grant is not base64");
  }
  if (!fetched->sha256.empty()) {
    auto digest = crypto::Sha256(*ciphertext);
    if (!digest || crypto::HexLower(*digest) != fetched->sha256) {
      return errors::Fail("grant bytes do not match the announced sha256");
    }
  }
  if (!grant.sha256.empty() && fetched->sha256 != grant.sha256) {
    return errors::Fail("grant sha256 changed between the poll and the fetch");
  }

  if (!ctx.member_key) {
    ctx.member_key = LoadMemberKey(ctx);
  }
  if (!*ctx.member_key) {
    return std::unexpected(ctx.member_key->error());
  }
  auto opened = sharedprofile::Open(*ciphertext, **ctx.member_key);
  if (!opened) {
    return std::unexpected(std::move(opened.error()));
  }
  auto signer = ResolveSigner(ctx, fetched->signer_did);
  if (!signer) {
    return std::unexpected(std::move(signer.error()));
  }
  auto published = ResolveOrStaged(ctx, fetched->did, fetched->profile_document);
  if (!published) {
    return std::unexpected(std::move(published.error()));
  }
  if (auto verified = sharedprofile::Verify(*opened, &*signer, &*published, ctx.identity.org_did, grant.profile,
                                            grant.version);
      !verified) {
    return verified;
  }
  return WriteGrant(ctx, opened->profile, *published, SignedAt(*opened), skipped);
}

// RemoveGrant removes the profile a revocation of `version` names, unless a newer version is installed here
// (by the state or by the profile's entry): a revocation takes only the version it names or an older one. It
// gives the newer version it kept, 0 when it removed.
errors::Result<std::int64_t> RemoveGrant(const GrantContext& ctx, std::string_view name, std::int64_t version,
                                         std::int64_t state_version) {
  if (state_version > version) {
    return state_version;
  }
  std::int64_t kept = 0;
  const fs::path home = ctx.home;
  const fs::path keys_dir = config::KeysDir(home);
  const fs::path dir = config::KeyFolder(home, name);
  auto held = config::SetupLock::Take(home);  // as for writing a grant
  if (!held) {
    return std::unexpected(std::move(held.error()));
  }
  const auto remove = [&](config::Config& cfg) -> errors::Result<bool> {
    if (auto refused = NotOurGrant(cfg, name, ctx.identity_id); !refused) {
      return std::unexpected(std::move(refused.error()));
    }
    if (auto entry = cfg.profiles.find(std::string(name));
        entry != cfg.profiles.end() && entry->second.grant_version > version) {
      kept = entry->second.grant_version;
      return false;
    }
    if (files::EntryExists(dir)) {
      if (auto backup = Backup(keys_dir, name); !backup) {
        return errors::FailWrap(std::move(backup.error()), "backup before removal");
      }
      std::error_code ec;
      fs::remove_all(dir, ec);
      if (ec) {
        return errors::Fail(errors::PathError("remove", dir.native(), ec.value()));
      }
    }
    std::error_code ignored;
    fs::remove_all(home / "public" / name, ignored);
    bool changed = false;
    // The revocation is remembered where a lost state file cannot take it (RevokedGrant): the first time of
    // the newest version revoked.
    if (config::Identity* identity = cfg.Identity(ctx.identity_id); identity != nullptr && identity->member) {
      auto [it, added] = identity->member->revoked_grants.try_emplace(std::string(name));
      if (added || it->second.version < version) {
        it->second = config::RevokedGrant{.version = version, .revoked_at = Now()};
        changed = true;
      }
    }
    auto entry = cfg.profiles.find(std::string(name));
    if (entry == cfg.profiles.end()) {
      return changed;
    }
    cfg.profiles.erase(entry);
    std::erase_if(cfg.email_map, [&](const auto& kv) { return kv.second == name; });
    if (cfg.active_profile == name && ctx.identity.member) {
      cfg.active_profile = ctx.identity.member->slug;
    }
    return true;
  };
  if (auto removed = config::UpdateIfChanged(home / config::kConfigFileName, remove); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  if (kept == 0) {
    Logf(ctx.options, "removed shared profile %s", name);
  }
  return kept;
}

void Ack(const GrantContext& ctx, const setup::SyncGrant& grant, std::string_view state, std::string_view error) {
  auto acked = ctx.client.AckGrant(ctx.identity.customer_id, grant.profile, grant.version, state, error,
                                   ctx.options.agent);
  if (!acked) {
    Logf(ctx.options, "ack %s %s: %v", state, grant.profile, acked.error());
  }
}

// This close to the deadline the pass starts nothing more: curl may end a transfer a little before the
// deadline our clock reads, so a failure now is taken as cut by it, and an acknowledgement or another grant
// started now could only time out too (or tell the service of a time-out that was the pass's own).
constexpr std::chrono::milliseconds kAckMargin{250};
bool NearDeadline(const GrantContext& ctx) { return std::chrono::steady_clock::now() + kAckMargin >= ctx.deadline; }

bool Acts(std::string_view state) {
  return state == "pending" || state == "installed" || state == "failed" || state == "revoked";
}

}  // namespace

didcore::ResolveOptions ResolveOptionsFor(const GrantContext& ctx) {
  didcore::ResolveOptions options;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.deadline -
                                                                          std::chrono::steady_clock::now());
  options.fetch.timeout = std::clamp(left, std::chrono::milliseconds(1), didcore::FetchOptions{}.timeout);
  return options;
}

std::vector<std::string> ApplyGrants(GrantContext& ctx, State& state, Result& result,
                                     const std::vector<setup::SyncGrant>& grants) {
  std::vector<std::string> failed;
  int unreached = 0;
  for (const setup::SyncGrant& grant : grants) {
    if (!Acts(grant.state)) {
      continue;
    }
    if (NearDeadline(ctx)) {
      // Left as it is, to be taken up by the next pass.
      failed.push_back(text::Sprintf("%s@%d (not reached: the pass ran out of time)", grant.profile, grant.version));
      ++unreached;
      continue;
    }
    if (!NameAllowed(grant.profile)) {
      Logf(ctx.options, "grant %q v%d: invalid profile name", grant.profile, grant.version);
      failed.push_back(text::Sprintf("%s@%d (failed: invalid profile name)", grant.profile, grant.version));
      continue;
    }
    // Versions start at 1; one below would also let the bundle's own key version go unchecked, and with it
    // the refusal of an older bundle sent again.
    if (grant.version < 1) {
      Logf(ctx.options, "grant %s v%d: invalid version", grant.profile, grant.version);
      failed.push_back(text::Sprintf("%s@%d (failed: invalid grant version)", grant.profile, grant.version));
      continue;
    }
    const auto cfg = config::Load(ctx.home / config::kConfigFileName);
    if (grant.state == "revoked") {
      auto had = state.grants.find(grant.profile);
      const bool in_state = had != state.grants.end();
      // Held here: by the state, or by config.json when the state was lost (RemoveGrant reads its version).
      const bool held = in_state || (cfg && OurGrant(*cfg, grant.profile, ctx.identity_id) != nullptr);
      auto removed = RemoveGrant(ctx, grant.profile, grant.version, in_state ? had->second.version : 0);
      if (!removed) {
        Logf(ctx.options, "remove %s: %v", grant.profile, removed.error());
        failed.push_back(text::Sprintf("%s@%d (remove failed)", grant.profile, grant.version));
        continue;
      }
      if (*removed != 0) {
        // Nothing of the newer install is touched, and nothing is acknowledged: this machine never removed
        // anything for it.
        const std::string line = text::Sprintf("revoked %s v%d: v%d is installed here and stays", grant.profile,
                                               grant.version, *removed);
        Logf(ctx.options, "%s", line);
        result.notes.push_back(line);
        continue;
      }
      state.grants.erase(grant.profile);
      Ack(ctx, grant, setup::kGrantRemoved, "");
      if (held) {
        result.removed.push_back(grant.profile);
      }
      continue;
    }
    if (Present(state, cfg ? &*cfg : nullptr, ctx.identity_id, grant)) {
      if (grant.state != "installed") {
        Ack(ctx, grant, setup::kGrantInstalled, "");
      }
      continue;
    }
    std::vector<std::string> skipped;
    if (auto installed = InstallGrant(ctx, grant, skipped); !installed) {
      Logf(ctx.options, "install %s v%d: %v", grant.profile, grant.version, installed.error());
      std::string text = OneLine(installed.error().Text());
      if (text.size() > kAckErrorBytes) {
        text.resize(kAckErrorBytes);
      }
      if (!NearDeadline(ctx)) {
        Ack(ctx, grant, setup::kGrantFailed, text);
      }
      failed.push_back(text::Sprintf("%s@%d (failed: %s)", grant.profile, grant.version, text));
      continue;
    }
    state.grants[grant.profile] = InstalledGrant{.version = grant.version, .installed_at = Now()};
    Ack(ctx, grant, setup::kGrantInstalled, "");
    result.installed.push_back(text::Sprintf("%s@%d", grant.profile, grant.version));
    Logf(ctx.options, "installed shared profile %s (v%d)", grant.profile, grant.version);
    for (const std::string& line : skipped) {
      Logf(ctx.options, "%s", line);
      result.notes.push_back(line);
    }
  }
  if (unreached > 0) {
    const std::string line =
        text::Sprintf("the pass ran out of time (%s); %d grants wait for the next pass",
                      text::FormatDuration(ctx.options.time_limit), unreached);
    Logf(ctx.options, "%s", line);
    result.notes.push_back(line);
  }
  result.out_of_time = unreached > 0;
  return failed;
}

}  // namespace quorvane::sync
