#include "cmd/quorvane-setup/shared_profile.h"

#include <functional>
#include <iostream>
#include <span>
#include <system_error>
#include <vector>

#include "cmd/quorvane-setup/dispatch.h"
#include "cmd/quorvane-setup/env_flag.h"
#include "cmd/quorvane-setup/identity.h"
#include "cmd/quorvane-setup/program.h"
#include "cmd/quorvane-setup/prompts.h"
#include "internal/config/lock.h"
#include "internal/console/safe_text.h"
#include "internal/crypto/sha256.h"
#include "internal/didcore/keys.h"
#include "internal/keygen/keygen.h"
#include "internal/multibase/multibase.h"
#include "internal/pemio/keyfile.h"
#include "internal/setup/api_client.h"
#include "internal/setup/install.h"
#include "internal/setup/key_archive.h"
#include "internal/setup/staged_rotation.h"
#include "platform/files/atomic_file.h"
#include "platform/files/files.h"
#include "platform/text/base64.h"
#include "platform/text/format.h"
#include "platform/text/time.h"

namespace quorvane::setupcli {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kDocumentMode = 0644;

bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

constexpr std::string_view kKeyFiles[] = {sharedprofile::kSigningPem,    sharedprofile::kSigningPub,
                                          sharedprofile::kEncryptionPem, sharedprofile::kEncryptionPub,
                                          sharedprofile::kSigningPQPem,  sharedprofile::kSigningPQPub};
constexpr std::string_view kStagedArchive = "archive";  // the staged copies, in the staging folder

// NewKeys are the public keys, as text, of the three pairs a rotation made.
struct NewKeys {
  std::string signing;
  std::string encryption;
  std::string pq;
};

// StageNewKeys makes the profile's three pairs and writes them into the staging folder, each to replace its
// file in `folder`.
errors::Result<NewKeys> StageNewKeys(setup::StagedRotation& staged, const fs::path& home, const fs::path& folder) {
  auto signing = keygen::GenerateEd25519();
  if (!signing) {
    return std::unexpected(std::move(signing.error()));
  }
  auto encryption = keygen::GenerateX25519();
  if (!encryption) {
    return std::unexpected(std::move(encryption.error()));
  }
  auto pq = keygen::GenerateMLDSA44();
  if (!pq) {
    return std::unexpected(std::move(pq.error()));
  }
  const fs::path& stage = staged.Folder();
  const std::pair<std::string_view, std::function<errors::Status(const fs::path&)>> writes[] = {
      {sharedprofile::kSigningPem,
       [&](const fs::path& p) { return pemio::SaveEd25519PrivateKey(signing->private_key, p); }},
      {sharedprofile::kSigningPub,
       [&](const fs::path& p) { return pemio::SaveEd25519PublicKey(signing->private_key.PublicKey(), p); }},
      {sharedprofile::kEncryptionPem,
       [&](const fs::path& p) { return pemio::SaveX25519PrivateKey(encryption->private_key, p); }},
      {sharedprofile::kEncryptionPub,
       [&](const fs::path& p) { return pemio::SaveX25519PublicKey(encryption->private_key.PublicKey(), p); }},
      {sharedprofile::kSigningPQPem, [&](const fs::path& p) { return pemio::SavePQPrivateKey(pq->private_key, p); }},
      {sharedprofile::kSigningPQPub, [&](const fs::path& p) { return pemio::SavePQPublicKey(pq->public_key, p); }},
  };
  for (const auto& [file, write] : writes) {
    if (auto written = write(stage / file); !written) {
      return std::unexpected(std::move(written.error()));
    }
    staged.Wrote();
    if (auto noted = staged.Replace(std::string(file), (folder / file).lexically_relative(home)); !noted) {
      return std::unexpected(std::move(noted.error()));
    }
  }
  return NewKeys{signing->public_multibase, encryption->public_multibase, pq->public_multibase};
}

// LocalKeysArePublished tells whether keys/<name>/signing.pub is the "#<name>" key of the profile's
// published document: grants sealed from other keys would carry keys the document does not publish.
errors::Result<bool> LocalKeysArePublished(const fs::path& folder, std::string_view name,
                                           const std::optional<didcore::DIDDocument>& document) {
  auto local = pemio::LoadEd25519PublicKey(folder / sharedprofile::kSigningPub);
  if (!local) {
    return std::unexpected(std::move(local.error()));
  }
  if (!document) {
    return false;
  }
  const std::string suffix = "#" + std::string(name);
  for (const didcore::VerificationMethod& method : didcore::Items(document->verification_method)) {
    if (method.id.ends_with(suffix)) {
      return multibase::SameKey(multibase::Kind::kEd25519, method.public_key_multibase,
                                multibase::EncodeKey(multibase::Kind::kEd25519, local->bytes));
    }
  }
  return false;
}

// RegisterProfile adds the shared profile to config.json under the lock when it is not there yet.
errors::Status RegisterProfile(const fs::path& home, const std::string& name, const std::string& did) {
  return config::UpdateIfChanged(home / config::kConfigFileName, [&](config::Config& fresh) -> errors::Result<bool> {
    if (fresh.profiles.contains(name)) {
      return false;
    }
    const fs::path folder = home / "keys" / name;
    config::Profile profile{.did = did,
                            .key_type = "shared",
                            .key_id = name,
                            .private_key_path = (folder / sharedprofile::kSigningPem).native(),
                            .encrypt_key_id = name + "-encrypt",
                            .encrypt_key_path = (folder / sharedprofile::kEncryptionPem).native()};
    if (Exists(folder / sharedprofile::kSigningPQPem)) {
      profile.pq_key_id = name + "-pq";
      profile.pq_private_key_path = (folder / sharedprofile::kSigningPQPem).native();
    }
    fresh.profiles[name] = std::move(profile);
    return true;
  });
}

std::string KindLabel(const config::Identity& identity) {
  if (identity.kind != "business") {
    return identity.kind;
  }
  return "business (" + (identity.role.empty() ? std::string("org") : identity.role) + ")";
}

// DomainOf is the did:web host of a DID as written.
std::string DomainOf(std::string_view did) { return WebHost(did); }

}  // namespace

errors::Result<std::pair<std::string, sharedprofile::Signer>> LoadSigner(const config::Config& config,
                                                                         std::string_view name,
                                                                         std::string_view org_did) {
  auto profile = config::LoadProfile(config, name);
  if (!profile) {
    return std::unexpected(std::move(profile.error()));
  }
  const std::string shown = name.empty() ? config.active_profile : std::string(name);
  const std::string public_prefix = std::string(org_did) + ":public:";
  if (profile->did != org_did && !profile->did.starts_with(public_prefix)) {
    return errors::Failf("profile %q is %s, not an identity of %s; pass --signer", shown, profile->did, org_did);
  }
  if (profile->key_type == "shared") {
    return errors::Failf("profile %q is itself a shared profile; sign with your own identity (--signer)", shown);
  }
  auto key = pemio::LoadEd25519PrivateKey(profile->private_key_path);
  if (!key) {
    return std::unexpected(std::move(key.error()));
  }
  sharedprofile::Signer signer{.did = profile->did, .key_id = profile->key_id, .private_key = std::move(*key)};
  if (!profile->pq_key_id.empty() && !profile->pq_private_key_path.empty()) {
    if (auto pq = pemio::LoadPQPrivateKey(profile->pq_private_key_path)) {
      signer.pq_key_id = profile->pq_key_id;
      signer.pq_private_key = std::move(*pq);
    }
  }
  return std::pair{shown, std::move(signer)};
}

errors::Result<didcore::DIDDocument> RotateSharedKeys(const fs::path& home, const fs::path& keys_dir,
                                                      std::string_view name, std::string_view org_did,
                                                      const std::optional<didcore::DIDDocument>& context_document,
                                                      config::SetupLock& held) {
  const fs::path document_path = home / "public" / std::string(name) / "did.json";
  didcore::DIDDocument document;
  if (auto local = files::ReadFile(document_path)) {
    auto parsed = didcore::ParseDIDDocument(*local);
    if (!parsed) {
      return errors::Failf("local %s: %s", document_path, parsed.error().Text());
    }
    document = std::move(*parsed);
  } else if (context_document) {
    document = *context_document;
  } else {
    return errors::Failf("no document for #%s here or on the service; publish it first", name);
  }

  // Everything is read before anything is staged: a key file that is there and cannot be read ends the
  // rotation here, since replacing it would lose it.
  const fs::path folder = keys_dir / std::string(name);
  std::vector<setup::KeyFileCopy> old_keys;
  for (std::string_view file : kKeyFiles) {
    auto read = setup::ReadKeyFiles(folder, std::span(&file, 1));
    if (!read) {
      return errors::FailWrap(std::move(read.error()), console::Sprintf("archiving %s", folder / file));
    }
    for (setup::KeyFileCopy& copy : *read) {
      old_keys.push_back(std::move(copy));
    }
  }
  for (const fs::path& dir : {folder, document_path.parent_path()}) {
    if (auto made = files::MkdirAll(dir, setup::kKeyDirMode); !made) {
      return std::unexpected(std::move(made.error()));
    }
  }

  // The new keys, the copies of the old ones and the document are staged, then put in place in one step,
  // as the key tool's rotation: a rotation killed anywhere is finished or cleared by the next writer or check.
  auto staged = setup::StagedRotation::Begin(home, name);
  if (!staged) {
    return std::unexpected(std::move(staged.error()));
  }
  const bool archiving = !old_keys.empty();
  fs::path archive;
  if (archiving) {
    const std::function<void()> wrote = [&staged] { staged->Wrote(); };
    if (auto copied = setup::WriteKeyCopies(staged->Folder() / kStagedArchive, old_keys, wrote); !copied) {
      return errors::FailWrap(std::move(copied.error()), "archiving the previous keys");
    }
    const std::string stamp = setup::KeyArchiveStamp(text::Time::Now());
    staged->Archive(std::string(kStagedArchive), folder.lexically_relative(home), stamp);
    archive = setup::FreeKeyArchive(folder, stamp);
    std::cout << console::Sprintf("  Archived previous keys to %s\n", archive) << std::flush;
  }
  auto keys = StageNewKeys(*staged, home, folder);
  if (!keys) {
    return std::unexpected(std::move(keys.error()));
  }
  std::cout << "  New keys generated\n" << std::flush;

  const std::string id(name);
  if (auto retired = didcore::MoveKeysToHistory(document, {"#" + id, "#" + id + "-encrypt", "#" + id + "-pq"},
                                                text::Time::Now().UTC().FormatRFC3339())) {
    document = std::move(*retired);
  }
  auto appended = didcore::AppendKeys(document, keys->signing, keys->encryption, id, id + "-encrypt", keys->pq,
                                      id + "-pq", "", org_did);
  if (!appended) {
    return std::unexpected(std::move(appended.error()));
  }
  auto doc_stage = staged->FolderFor(document_path.parent_path());
  if (!doc_stage) {
    return std::unexpected(std::move(doc_stage.error()));
  }
  if (auto written = files::WriteFileAtomic(*doc_stage / "did.json",
                                             didcore::MarshalDIDDocument(*appended, true) + "\n", kDocumentMode);
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  staged->Wrote();
  if (auto noted = staged->Replace("did.json", document_path.lexically_relative(home)); !noted) {
    return std::unexpected(std::move(noted.error()));
  }
  if (auto still = held.Recheck(); !still) {
    return std::unexpected(std::move(still.error()));
  }
  auto placed = staged->Commit();
  if (!placed) {
    if (!staged->JournalWritten()) {
      return errors::Failf("%v (nothing changed)", placed.error());
    }
    return errors::Failf("%v; the rotation stays staged in %s and the next set-up or quorvane-check finishes it",
                         placed.error(), staged->Folder());
  }
  if (archiving && *placed != archive) {
    std::cout << console::Sprintf("  Archived previous keys to %s\n", *placed);
  }
  std::cout << "  Old keys moved to keyHistory; document updated\n" << std::flush;
  return std::move(*appended);
}

int RunSharedProfile(const std::vector<std::string>& args) {
  flag::Set flags("shared-profile");
  const std::string& name = flags.String("shared-profile", "", "shared profile name (e.g. finance)");
  const std::string& token = flags.String("action-token", "", "one-time token from the dashboard");
  const bool& rotate = flags.Bool("rotate", false, "generate new keys and re-grant every holder");
  const std::string& signer_name =
      flags.String("signer", "", "profile whose key signs the bundles (default: the active profile)");
  const std::string& identity_id = flags.String(
      "identity", "", "business identity this profile belongs to (default: the active profile's)");
  if (auto status = ParseFlags(flags, args)) {
    return *status;
  }
  if (name.empty() || token.empty()) {
    return ReportLine(
        "Usage: quorvane-setup business --shared-profile NAME --action-token TOKEN [--rotate] [--signer PROFILE]\n");
  }
  if (!ValidateLabel(name)) {
    return ReportLine(console::Sprintf("Error: invalid profile name %q\n", name));
  }
  std::optional<config::Config> config = LoadConfigIfExists();
  if (!config || !config->IsManaged()) {
    return ReportLine(
        "Error: this machine is not enrolled with the business (no managed config.json).\n"
        "       Run this on the admin's machine: the one set up with the organisation token or a member "
        "invite.\n");
  }
  auto identity = config->PublishIdentity(identity_id);
  if (!identity) {
    return ReportError(identity.error());
  }
  auto environment = EnvForToken(token);
  if (!environment) {
    return environment.error().status;
  }
  if (const std::string banner = setup::EnvBanner(); !banner.empty()) {
    std::cout << console::Sprintf("  %s\n", banner);
  }
  std::cout << console::Sprintf("  Identity: %s (%s)\n", identity->id, KindLabel(identity->identity)) << std::flush;

  const setup::APIClient client = setup::NewAPIClient(environment->APIHost(), token);
  const std::string& customer = identity->identity.customer_id;
  auto context = client.SharedContext(customer, name, rotate);
  if (!context) {
    return ReportError(context.error());
  }
  std::cout << console::Sprintf("  Business: %s\n", context->business.name)
            << console::Sprintf("  Profile:  #%s (%s, keys v%d, %s)\n", context->profile.name,
                                context->profile.display_name, context->profile.key_version,
                                context->profile.visibility)
            << std::flush;
  const std::string& org_did = context->business.org_did;

  const bool published = context->profile.key_version != 0;
  const bool new_keys = !published || rotate;
  if (!new_keys) {
    if (context->document_retired) {
      return ReportLine(
          console::Sprintf("Error: #%s was retired: its published document has no active keys.\n"
                           "       Re-run with --rotate to publish new keys (the retired ones stay in keyHistory).\n",
                           name));
    }
    if (context->recipients.empty()) {
      std::cout << "  Nothing to do: no member is waiting for a bundle. Tick holders in the dashboard first.\n"
                << std::flush;
      return 0;
    }
  }
  const std::int64_t version = new_keys ? context->next_version : context->profile.key_version;

  auto signer = LoadSigner(*config, signer_name, org_did);
  if (!signer) {
    return ReportError(signer.error());
  }
  std::cout << console::Sprintf("  Signer:   %s#%s (profile %s)\n", signer->second.did, signer->second.key_id,
                                signer->first)
            << std::flush;

  const fs::path home = config::QuorvaneDir();
  // The keys made or checked here are the ones sealed and published below: no other set-up in between.
  auto held = config::SetupLock::Take(home);
  if (!held) {
    return ReportError(held.error());
  }
  if (auto finished = setup::FinishRotationsHeld(home, std::cout); !finished) {
    return ReportError(finished.error());
  }
  const fs::path keys_dir = home / "keys";
  const fs::path folder = keys_dir / name;
  std::optional<didcore::DIDDocument> document;
  if (new_keys && !published) {
    std::cout << Rule(50, kDoubleRule) << "\n" << std::flush;
    setup::Setup installer = setup::NewSetup();
    installer.info = setup::UserInfo{
        .domain = DomainOf(org_did),
        .display_name = context->profile.display_name,
        .did = context->profile.did,
        .controller = org_did,
        .key_type = std::string(setup::kKeyTypeShared),
        .profile_id = name,
        .is_new_did = true,
    };
    if (auto installed = installer.Install(); !installed) {
      return ReportError(installed.error());
    }
    document = installer.did_doc;
    std::cout << Rule(50, kDoubleRule) << "\n" << std::flush;
  } else if (new_keys) {
    auto rotated = RotateSharedKeys(home, keys_dir, name, org_did, context->did_document, *held);
    if (!rotated) {
      return ReportError(rotated.error());
    }
    document = std::move(*rotated);
  } else {
    if (!Exists(folder / sharedprofile::kSigningPem)) {
      return ReportLine(
          console::Sprintf("Error: this machine does not hold the keys of #%s.\n"
                           "       Run this on a machine that holds it, or rotate the keys from the dashboard.\n",
                           name));
    }
    auto same = LocalKeysArePublished(folder, name, context->did_document);
    if (!same) {
      return ReportError(same.error());
    }
    if (!*same) {
      return ReportLine(
          console::Sprintf("Error: local keys of #%s differ from the published ones; re-run with --rotate\n", name));
    }
  }

  if (!config->profiles.contains(name)) {
    if (auto registered = RegisterProfile(home, name, context->profile.did); !registered) {
      std::cerr << console::Sprintf("  Warning: could not register #%s in config.json: %v\n", name, registered.error())
                << std::flush;
    }
  }

  auto bundle = sharedprofile::Load(keys_dir, name, org_did, version, context->profile.display_name,
                                    context->profile.emails);
  if (!bundle) {
    return ReportError(bundle.error());
  }
  const sharedprofile::Signer& s = signer->second;
  auto sealed = sharedprofile::Sign(*bundle, s.did, s.key_id, s.private_key, s.pq_key_id, s.pq_private_key);
  if (!sealed) {
    return ReportError(sealed.error());
  }

  if (!context->recipients.empty()) {
    std::cout << "  Encrypting the bundle for each holder. Compare each fingerprint with what\n"
              << "  the member sees from `quorvane-check` if you want to be sure of the key:\n";
  }
  std::vector<setup::GrantUpload> grants;
  for (const setup::SharedRecipient& recipient : context->recipients) {
    if (recipient.encrypt_key_multibase.empty()) {
      std::cout << console::Sprintf("    - %s <%s>: no encrypt key on record, skipped\n", recipient.display_name,
                                    recipient.email);
      continue;
    }
    auto grant = sealed->EncryptFor(recipient.did, recipient.slug + "-encrypt", recipient.encrypt_key_multibase);
    if (!grant) {
      std::cout << std::flush;
      return ReportLine(console::Sprintf("Error: %s: %v\n", recipient.email, grant.error()));
    }
    auto digest = crypto::Sha256(grant->ciphertext);
    if (!digest) {
      std::cout << std::flush;
      return ReportLine(console::Sprintf("Error: %s: %v\n", recipient.email, digest.error()));
    }
    grants.push_back(setup::GrantUpload{.member_uuid = recipient.member_uuid,
                                        .enc = text::Base64Encode(grant->ciphertext),
                                        .meta = json::Encode(grant->meta),
                                        .sha256 = crypto::HexLower(*digest),
                                        .size = static_cast<std::int64_t>(grant->ciphertext.size())});
    std::cout << console::Sprintf("    - %s <%s>  key %s  (%d bytes)\n", recipient.display_name, recipient.email,
                                  sharedprofile::Fingerprint(recipient.encrypt_key_multibase),
                                  grant->ciphertext.size());
  }
  std::cout << std::flush;

  auto answer = client.SharedPublish(customer, name, new_keys, new_keys ? document : std::nullopt, s.did, grants);
  if (!answer) {
    std::string lines = console::Sprintf("Error: %v\n", answer.error());
    if (new_keys) {
      lines += console::Sprintf(
          "       The keys were generated in %s; mint a new token from the dashboard and run again.\n", folder);
    }
    return ReportLine(lines);
  }
  std::string published_line = console::Sprintf("  #%s published: keys v%d, %d bundle(s) stored", answer->profile,
                                                answer->key_version, answer->grants_stored);
  if (answer->pending_encryption_remaining > 0) {
    published_line += console::Sprintf(", %d holder(s) still waiting", answer->pending_encryption_remaining);
  }
  std::cout << Rule(60, kSingleRule) << "\n"
            << published_line << "\n"
            << "  Each holder's quorvane-service installs it on its next poll (or: quorvane-setup --sync).\n"
            << Rule(60, kSingleRule) << "\n"
            << std::flush;
  return 0;
}

}  // namespace quorvane::setupcli
