/*
 * Publishes the keys of a shared profile to its holders. The run first settles a plan from the
 * service's context and a loaded signer, then takes the set-up lock and makes, rotates or checks
 * the keys on disk. Only after that does it read the keys back, sign them as one bundle, encrypt
 * that bundle for each holder and send the grants to the service. The order matters: sealing reads
 * the key folder, so the keys must be in place before it, and the service is told last. A rotation
 * is built in a staging folder and reaches the live files in one commit.
 */
#include "internal/publish/shared_profile.h"

#include <functional>
#include <span>
#include <system_error>
#include <vector>

#include "internal/config/key_folder.h"
#include "internal/config/lock.h"
#include "internal/console/safe_text.h"
#include "internal/didcore/document_file.h"
#include "internal/crypto/sha256.h"
#include "internal/didcore/keys.h"
#include "internal/dns/check.h"
#include "internal/keyset/key_set.h"
#include "internal/multibase/multibase.h"
#include "internal/pemio/keyfile.h"
#include "internal/setup/api_client.h"
#include "internal/setup/document_sidecar.h"
#include "internal/setup/install.h"
#include "internal/setup/key_archive.h"
#include "internal/setup/rotation_recovery.h"
#include "internal/setup/staged_rotation.h"
#include "platform/files/atomic_file.h"
#include "platform/files/files.h"
#include "platform/text/base64.h"
#include "platform/text/format.h"
#include "platform/text/time.h"

namespace quorvane::publish {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStagedArchive = "archive";  // the staged copies, in the staging folder

// NewKeys are the public keys, as text, of the three pairs a rotation made, and the private keys that sign
// the rotated document.
struct NewKeys {
  std::string signing;
  std::string encryption;
  std::string pq;
  // The two private keys are kept in memory because the sidecar is signed while the key files are
  // still in the staging folder, not yet at the paths a profile names.
  crypto::Ed25519PrivateKey signing_key;
  std::vector<std::uint8_t> pq_key;
};

// StageNewKeys makes the profile's three pairs and writes them into the staging folder, each to replace its
// file in `folder`.
errors::Result<NewKeys> StageNewKeys(setup::StagedRotation& staged, const fs::path& home, const fs::path& folder) {
  const fs::path& stage = staged.Folder();
  // The sink's callbacks capture the arguments by reference, so it must not outlive this call.
  // Each file is written under its plain name in the staging folder, and only its destination
  // refers to the live key folder.
  const keyset::KeyFileSink sink{
      .path_of = [&](const config::KeyFile& file) -> errors::Result<fs::path> { return stage / file.name; },
      .wrote = [&](const config::KeyFile& file, const fs::path&) {
        staged.Wrote();
        // The destination is recorded relative to the home: with home /h and folder /h/keys/sales,
        // signing.pub is noted as keys/sales/signing.pub. The status is handed back to the key
        // writer, so a destination that could not be noted counts as a failure of that file.
        return staged.Replace(std::string(file.name), (folder / file.name).lexically_relative(home));
      }};
  auto made = keyset::WriteKeySet(sink);
  if (!made) {
    return std::unexpected(std::move(made.error().error));
  }
  return NewKeys{made->signing.public_multibase, made->encryption.public_multibase, made->pq.public_multibase,
                 made->signing.private_key, std::move(made->pq.private_key)};
}

// LocalKeysArePublished tells whether keys/<name>/signing.pub is the "#<name>" key of the profile's
// published document: grants sealed from other keys would carry keys the document does not publish.
errors::Result<bool> LocalKeysArePublished(const fs::path& folder, std::string_view name,
                                           const std::optional<didcore::DIDDocument>& document) {
  auto local = pemio::LoadEd25519PublicKey(folder / config::kSigningPublic.name);
  if (!local) {
    return std::unexpected(std::move(local.error()));
  }
  if (!document) {
    return false;
  }
  // The "#" is part of the suffix so that only the whole fragment matches: for the name sales, an
  // id ending in "#sales" is taken, while "#sales-encrypt" and "#my-sales" are not.
  const std::string suffix = "#" + std::string(name);
  for (const didcore::VerificationMethod& method : didcore::Items(document->verification_method)) {
    if (method.id.ends_with(suffix)) {
      // The first method with the fragment decides, and later ones are not looked at. The local
      // key is encoded as multibase first, so both sides are compared in the same kind of text.
      return multibase::SameKey(multibase::Kind::kEd25519, method.public_key_multibase,
                                multibase::EncodeKey(multibase::Kind::kEd25519, local->bytes));
    }
  }
  // A document that has no key under this fragment counts as a mismatch, the same as having no
  // document, and not as an error.
  return false;
}

// RegisterProfile adds the shared profile to config.json under the lock when it is not there yet, naming
// the identity that publishes it; one registered without an identity gets it.
errors::Status RegisterProfile(const fs::path& home, const std::string& name, const std::string& did,
                               const std::string& identity) {
  return config::UpdateIfChanged(home / config::kConfigFileName, [&](config::Config& fresh) -> errors::Result<bool> {
    if (auto found = fresh.profiles.find(name); found != fresh.profiles.end()) {
      // An identity already set is left alone, and one that config.json does not list is not
      // written, so a profile does not end up naming an unknown identity here. Returning false
      // reports that nothing changed.
      if (!found->second.identity.empty() || identity.empty() || fresh.Identity(identity) == nullptr) {
        return false;
      }
      found->second.identity = identity;
      return true;
    }
    const fs::path folder = config::KeyFolder(home, name);
    config::Profile profile{.did = did,
                            .key_type = "shared",
                            .key_id = name,
                            .private_key_path = (folder / config::kSigningKey.name).native(),
                            .encrypt_key_id = name + "-encrypt",
                            .encrypt_key_path = (folder / config::kEncryptionKey.name).native()};
    // The PQ fields are filled only when the key file exists. LoadSigner skips the PQ key when
    // either field is empty, so a profile without that file still loads as a plain Ed25519 one.
    if (files::Exists(folder / config::kPQKey.name)) {
      profile.pq_key_id = name + "-pq";
      profile.pq_private_key_path = (folder / config::kPQKey.name).native();
    }
    // An unknown identity does not prevent the registration: the profile is added without one, and
    // a later run that passes a listed identity fills it in through the branch above.
    if (!identity.empty() && fresh.Identity(identity) != nullptr) {
      profile.identity = identity;
    }
    fresh.profiles[name] = std::move(profile);
    return true;
  });
}

// Builds the error for a run that ends on purpose: the formatted lines travel in the Stopped
// payload for the caller to show, while the error's own text stays a short general one. The lines
// carry their own line breaks.
template <class... Args>
std::unexpected<errors::Error> StoppedAt(std::string_view format, const Args&... args) {
  return std::unexpected(errors::Typed(Stopped{console::Sprintf(format, args...)}, "shared profile not published"));
}

// SharedPlan is what the checks settle before anything is written.
struct SharedPlan {
  setup::SharedContext context;
  bool published = false;  // the profile has keys on the service already
  bool new_keys = false;   // this run makes them: the first publication, or a rotation
  bool nothing_to_do = false;
  // The key version the bundle is sealed under; it stays 0 when nothing is to do, since that path
  // returns before it is set.
  std::int64_t version = 0;
  std::optional<std::pair<std::string, sharedprofile::Signer>> signer;  // none when nothing is to do
};

// CheckShared asks the service for the profile's context and loads the signer: what the run will do.
errors::Result<SharedPlan> CheckShared(const SharedProfileRequest& request, const console::Progress& progress) {
  const std::string& name = request.name;
  auto context = request.client.SharedContext(request.customer_id, name, request.rotate);
  if (!context) {
    return std::unexpected(std::move(context.error()));
  }
  progress.out << console::Sprintf("  Business: %s\n", context->business.name)
               << console::Sprintf("  Profile:  #%s (%s, keys v%d, %s)\n", context->profile.name,
                                   context->profile.display_name, context->profile.key_version,
                                   context->profile.visibility)
               << std::flush;
  SharedPlan plan{.context = std::move(*context)};
  // Key version 0 is how the service's context says that no keys were published yet. Such a
  // profile gets new keys even without a rotation being asked for, so the two checks below concern
  // only a profile whose present keys are to be shared again.
  plan.published = plan.context.profile.key_version != 0;
  plan.new_keys = !plan.published || request.rotate;
  if (!plan.new_keys) {
    if (plan.context.document_retired) {
      return StoppedAt(
          "Error: #%s was retired: its published document has no active keys.\n"
          "       Re-run with --rotate to publish new keys (the retired ones stay in keyHistory).\n",
          name);
    }
    // An empty list ends the run only when the keys stay as they are. With new keys the run goes
    // on without holders, because the new document still has to be published.
    if (plan.context.recipients.empty()) {
      progress.out << "  Nothing to do: no member is waiting for a bundle. Tick holders in the dashboard first.\n"
                   << std::flush;
      plan.nothing_to_do = true;
      return plan;
    }
  }
  // New keys take the version the service gave as the next one; a repeated share keeps the present
  // one. With key version 3 and next version 4, a rotation seals version 4 and a plain run seals
  // version 3 again.
  plan.version = plan.new_keys ? plan.context.next_version : plan.context.profile.key_version;

  // The signer is loaded during the checks so that a wrong profile or an unreadable key ends the
  // run before the lock is taken and before any key is made or replaced.
  auto signer = LoadSigner(request.config, request.signer, plan.context.business.org_did);
  if (!signer) {
    return std::unexpected(std::move(signer.error()));
  }
  plan.signer = std::move(*signer);
  progress.out << console::Sprintf("  Signer:   %s#%s (profile %s)\n", plan.signer->second.did,
                                   plan.signer->second.key_id, plan.signer->first)
               << std::flush;
  return plan;
}

// StageSharedKeys gives the profile its keys under the set-up lock `held`: installed on the first
// publication, rotated, or checked against the published document. It gives the document to publish with
// new keys, and registers the profile in config.json.
errors::Result<std::optional<didcore::DIDDocument>> StageSharedKeys(const SharedProfileRequest& request,
                                                                     const SharedPlan& plan, config::SetupLock& held,
                                                                     const console::Progress& progress) {
  const fs::path& home = request.home;
  const std::string& name = request.name;
  const std::string& org_did = plan.context.business.org_did;
  const fs::path folder = config::KeyFolder(home, name);
  std::optional<didcore::DIDDocument> document;
  // Three cases follow: no published keys means a full installation, published keys with a
  // rotation asked for means replacing them, and otherwise the local keys are only checked. The
  // last case leaves the document empty, as there is nothing new to publish.
  if (plan.new_keys && !plan.published) {
    progress.out << request.install_frame << "\n" << std::flush;
    setup::Setup installer = setup::NewSetup(home);
    installer.log = &progress.out;
    installer.info = setup::UserInfo{
        .domain = dns::DomainFromDID(org_did),
        .display_name = plan.context.profile.display_name,
        .did = plan.context.profile.did,
        .controller = org_did,
        .key_type = std::string(setup::kKeyTypeShared),
        .profile_id = name,
        .is_new_did = true,
        .identity_id = request.identity_id,  // the profile publishes with the identity that published it
    };
    if (auto installed = installer.Install(); !installed) {
      return std::unexpected(std::move(installed.error()));
    }
    document = installer.did_doc;
    progress.out << request.install_frame << "\n" << std::flush;
  } else if (plan.new_keys) {
    // The service's copy of the document goes along as a fallback for a machine without a local
    // one. The lock is passed on so that the rotation can check it again just before its commit.
    auto rotated = RotateSharedKeys(home, name, org_did, plan.context.did_document, held, progress);
    if (!rotated) {
      return std::unexpected(std::move(rotated.error()));
    }
    document = std::move(*rotated);
  } else {
    // The private key is looked for first, so that a machine without the keys gets advice on where
    // to run this, rather than the file error the comparison below would give for a missing
    // signing.pub.
    if (!files::Exists(folder / config::kSigningKey.name)) {
      return StoppedAt(
          "Error: this machine does not hold the keys of #%s.\n"
          "       Run this on a machine that holds it, or rotate the keys from the dashboard.\n",
          name);
    }
    auto same = LocalKeysArePublished(folder, name, plan.context.did_document);
    if (!same) {
      return std::unexpected(std::move(same.error()));
    }
    if (!*same) {
      return StoppedAt("Error: local keys of #%s differ from the published ones; re-run with --rotate\n", name);
    }
  }

  {
    // A failure here is only a warning: the bundle is loaded from the key folder by profile name,
    // not through config.json, so sealing and publishing can go on without the entry.
    if (auto registered = RegisterProfile(home, name, plan.context.profile.did, request.identity_id); !registered) {
      progress.err << console::Sprintf("  Warning: could not register #%s in config.json: %v\n", name,
                                       registered.error())
                   << std::flush;
    }
  }
  return document;
}

// SealGrants seals the profile's keys into the signed bundle and encrypts it once per holder.
errors::Result<std::vector<setup::GrantUpload>> SealGrants(const SharedProfileRequest& request,
                                                           const SharedPlan& plan, const console::Progress& progress) {
  const setup::SharedContext& context = plan.context;
  // The keys are read from disk rather than handed over by the previous step, so one path serves
  // installed, rotated and already present keys alike. The version comes from the plan, because
  // the context's own key version is still the old one after a rotation.
  auto bundle = sharedprofile::Load(config::KeysDir(request.home), request.name, context.business.org_did,
                                    plan.version, context.profile.display_name, context.profile.emails);
  if (!bundle) {
    return std::unexpected(std::move(bundle.error()));
  }
  const sharedprofile::Signer& s = plan.signer->second;
  // The bundle is signed once and the signed result is encrypted again for each holder, so the
  // holders all get the same signed content.
  auto sealed = sharedprofile::Sign(*bundle, s);
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }

  if (!context.recipients.empty()) {
    progress.out << "  Encrypting the bundle for each holder. Compare each fingerprint with what\n"
                 << "  the member sees from `quorvane-check` if you want to be sure of the key:\n";
  }
  std::vector<setup::GrantUpload> grants;
  for (const setup::SharedRecipient& recipient : context.recipients) {
    // A holder without an encryption key is passed over and gets no grant in this run; the others
    // are still served. An encryption that fails, in contrast, ends the whole run.
    if (recipient.encrypt_key_multibase.empty()) {
      progress.out << console::Sprintf("    - %s <%s>: no encrypt key on record, skipped\n", recipient.display_name,
                                       recipient.email);
      continue;
    }
    auto grant = sealed->EncryptFor(recipient.did, recipient.slug + "-encrypt", recipient.encrypt_key_multibase);
    if (!grant) {
      // The lines of the holders done so far are still buffered; flushing here puts them out
      // before the caller shows the error. The grants already made are dropped with the return, so
      // no partial set is sent.
      progress.out << std::flush;
      return StoppedAt("Error: %s: %v\n", recipient.email, grant.error());
    }
    auto digest = crypto::Sha256(grant->ciphertext);
    if (!digest) {
      progress.out << std::flush;
      return StoppedAt("Error: %s: %v\n", recipient.email, digest.error());
    }
    // The hash and the size describe the raw ciphertext, not its Base64 text. A ciphertext of 300
    // bytes is sent as 400 characters, with size 300 and the hash of the 300 bytes.
    grants.push_back(setup::GrantUpload{.member_uuid = recipient.member_uuid,
                                        .enc = text::Base64Encode(grant->ciphertext),
                                        .meta = json::Encode(grant->meta),
                                        .sha256 = crypto::HexLower(*digest),
                                        .size = static_cast<std::int64_t>(grant->ciphertext.size())});
    progress.out << console::Sprintf("    - %s <%s>  key %s  (%d bytes)\n", recipient.display_name, recipient.email,
                                     sharedprofile::Fingerprint(recipient.encrypt_key_multibase),
                                     grant->ciphertext.size());
  }
  progress.out << std::flush;
  return grants;
}

}  // namespace

// Loads the profile that signs the bundle and checks that it may speak for the organisation before
// touching its key file. The returned name is the one to show: an empty request is shown as the
// active profile.
errors::Result<std::pair<std::string, sharedprofile::Signer>> LoadSigner(const config::Config& config,
                                                                         std::string_view name,
                                                                         std::string_view org_did) {
  auto profile = config::LoadProfile(config, name);
  if (!profile) {
    return std::unexpected(std::move(profile.error()));
  }
  const std::string shown = name.empty() ? config.active_profile : std::string(name);
  // Accepted are the organisation's own DID and the ones below its ":public:" branch. For
  // did:web:example.com that admits did:web:example.com:public:sales, but neither
  // did:web:example.com:sales nor did:web:example.community, since the prefix includes both
  // colons.
  const std::string public_prefix = std::string(org_did) + ":public:";
  if (profile->did != org_did && !profile->did.starts_with(public_prefix)) {
    return errors::Failf("profile %q is %s, not an identity of %s; pass --signer", shown, profile->did, org_did);
  }
  // The DID check alone does not rule this out, as it looks only at the DID and not at the kind of
  // profile. The key type is the one RegisterProfile writes for shared profiles.
  if (profile->key_type == "shared") {
    return errors::Failf("profile %q is itself a shared profile; sign with your own identity (--signer)", shown);
  }
  auto key = pemio::LoadEd25519PrivateKey(profile->private_key_path);
  if (!key) {
    return std::unexpected(std::move(key.error()));
  }
  sharedprofile::Signer signer{.did = profile->did, .key_id = profile->key_id, .private_key = std::move(*key)};
  // The PQ id and key are set together and only after the file has loaded, so the signer does not
  // carry an id without its key. When there is no usable PQ key, the signer has the Ed25519 key
  // alone.
  if (!profile->pq_key_id.empty() && !profile->pq_private_key_path.empty()) {
    if (auto pq = pemio::LoadPQPrivateKey(profile->pq_private_key_path)) {
      signer.pq_key_id = profile->pq_key_id;
      signer.pq_private_key = std::move(*pq);
    }
  }
  return std::pair{shown, std::move(signer)};
}

// Replaces the three key pairs, the document and its sidecar as one change. The old keys are read
// first, then everything new is written to the staging folder, and the live files are replaced
// only by the commit near the end. Errors before that point leave the old keys in use. The caller
// must hold the set-up lock, and gets back the document to publish.
errors::Result<didcore::DIDDocument> RotateSharedKeys(const fs::path& home, std::string_view name,
                                                      std::string_view org_did,
                                                      const std::optional<didcore::DIDDocument>& context_document,
                                                      config::SetupLock& held, const console::Progress& progress) {
  const fs::path document_path = home / "public" / std::string(name) / config::kDocumentFileName;
  didcore::DIDDocument document;
  // The local document takes precedence over the service's copy. One that is read but does not
  // parse ends the rotation instead of falling back, so its contents are not overwritten by a
  // document built from another source.
  if (auto local = files::ReadFile(document_path)) {
    auto parsed = didcore::ParseDIDDocument(*local);
    if (!parsed) {
      return std::unexpected(errors::Wrapf(std::move(parsed.error()), "local %s", document_path));
    }
    document = std::move(*parsed);
  } else if (context_document) {
    document = *context_document;
  } else {
    return errors::Failf("no document for #%s here or on the service; publish it first", name);
  }

  // Everything is read before anything is staged: a key file that is there and cannot be read ends the
  // rotation here, since replacing it would lose it.
  const fs::path folder = config::KeyFolder(home, name);
  std::vector<setup::KeyFileCopy> old_keys;
  for (const config::KeyFile& key : config::kKeyFiles) {
    // The files are read one at a time, through a span of a single name, so that the error can say
    // which key file failed.
    const std::string_view file = key.name;
    auto read = setup::ReadKeyFiles(folder, std::span(&file, 1));
    if (!read) {
      return errors::FailWrap(std::move(read.error()), console::Sprintf("archiving %s", folder / file));
    }
    for (setup::KeyFileCopy& copy : *read) {
      old_keys.push_back(std::move(copy));
    }
  }
  // Either folder may be missing, for example when the document came from the service and this
  // machine has never held the profile.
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
  // Without old key files there is nothing to keep, so no archive is staged or announced and the
  // comparison after the commit is skipped.
  const bool archiving = !old_keys.empty();
  fs::path archive;
  if (archiving) {
    const std::function<void()> wrote = [&staged] { staged->Wrote(); };
    if (auto copied = setup::WriteKeyCopies(staged->Folder() / kStagedArchive, old_keys, wrote); !copied) {
      return errors::FailWrap(std::move(copied.error()), "archiving the previous keys");
    }
    // One stamp serves both the staged archive and the path announced here. Taking the time twice
    // could give two different names for the same archive.
    const std::string stamp = setup::KeyArchiveStamp(text::Time::Now());
    staged->Archive(std::string(kStagedArchive), folder.lexically_relative(home), stamp);
    archive = setup::FreeKeyArchive(folder, stamp);
    progress.out << console::Sprintf("  Archived previous keys to %s\n", archive) << std::flush;
  }
  auto keys = StageNewKeys(*staged, home, folder);
  if (!keys) {
    return std::unexpected(std::move(keys.error()));
  }
  progress.out << "  New keys generated\n" << std::flush;

  const std::string id(name);
  // The old keys must leave the active list before the new ones are added, because the new ones
  // reuse their ids: for sales these are "#sales", "#sales-encrypt" and "#sales-pq". If the move
  // gives no document, the present one is used unchanged.
  if (auto retired = didcore::MoveKeysToHistory(document, {"#" + id, "#" + id + "-encrypt", "#" + id + "-pq"},
                                                text::Time::Now().UTC().FormatRFC3339())) {
    document = std::move(*retired);
  }
  auto appended = didcore::AppendKeys(document, {.public_key_multibase = keys->signing,
                                       .encrypt_key_multibase = keys->encryption, .key_id = id,
                                       .encrypt_key_id = id + "-encrypt", .pq_key_multibase = keys->pq,
                                       .pq_key_id = id + "-pq", .controller = std::string(org_did)});
  if (!appended) {
    return std::unexpected(std::move(appended.error()));
  }
  auto doc_stage = staged->FolderFor(document_path.parent_path());
  if (!doc_stage) {
    return std::unexpected(std::move(doc_stage.error()));
  }
  auto bytes = didcore::DocumentFileBytes(*appended);
  if (!bytes) {
    // The message can say that nothing changed because so far only the staging folder has been
    // written to.
    return errors::Failf("%v (nothing changed)", bytes.error());
  }
  if (auto written = files::WriteFileAtomic(*doc_stage / config::kDocumentFileName, *bytes, config::kDocumentMode);
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  staged->Wrote();
  // Writing the staged file is not enough: its destination has to be noted as well, as for the
  // keys, so that the commit knows which live file it replaces.
  if (auto noted = staged->Replace(std::string(config::kDocumentFileName), document_path.lexically_relative(home));
      !noted) {
    return std::unexpected(std::move(noted.error()));
  }
  // The sidecar is signed anew with the new key and goes in with the document: the one beside it signs
  // the document before the rotation.
  const fs::path staged_document = *doc_stage / config::kDocumentFileName;
  const fs::path sidecar = vrfy::SidecarPath(document_path);
  // The error code keeps file_size from throwing. A failed size is turned into the same result
  // type as a failed signature, so that both end in the one warning below.
  std::error_code size_error;
  const auto size = fs::file_size(staged_document, size_error);
  auto resigned = size_error ? errors::Result<vrfy::VrfyDocument>(errors::Fail(errors::PathError(
                                   "stat", staged_document.native(), size_error.value())))
                             : setup::SignDidJson(staged_document, static_cast<std::int64_t>(size),
                                                  {.did = appended->id,
                                                   .key_id = id,
                                                   .private_key = keys->signing_key,
                                                   .file_name = std::string(config::kDocumentFileName),
                                                   .mime_type = "application/json",
                                                   .pq_key_id = id + "-pq",
                                                   .pq_private_key = keys->pq_key});
  // A missing signature does not stop the rotation: the new keys and document are still committed.
  // No sidecar is noted for replacement then, so the one in place stays and no longer fits the
  // document, which is what the warning is about.
  if (!resigned) {
    progress.err << setup::StaleSidecarWarning(resigned.error(), sidecar) << std::flush;
  } else {
    staged->Wrote();
    if (auto noted = staged->Replace(sidecar.filename().native(),
                                     sidecar.lexically_relative(home));
        !noted) {
      return std::unexpected(std::move(noted.error()));
    }
  }
  // This is the last point at which the run can end with the live files untouched. Making keys and
  // signing take time, so the lock is checked again right before the commit and not only when it
  // was taken.
  if (auto still = held.Recheck(); !still) {
    return std::unexpected(std::move(still.error()));
  }
  auto placed = staged->Commit();
  if (!placed) {
    // The journal separates two kinds of failure. Before it is written no live file has been
    // replaced; once it exists, some may have been, and the staged files must stay where they are
    // so that the next run can finish the work.
    if (!staged->JournalWritten()) {
      return errors::Failf("%v (nothing changed)", placed.error());
    }
    return errors::Failf("%v; the rotation stays staged in %s and the next set-up or quorvane-check finishes it",
                         placed.error(), staged->Folder());
  }
  // The path announced earlier was only a forecast. The commit returns the one really used, and it
  // is printed again only if the two differ.
  if (archiving && *placed != archive) {
    progress.out << console::Sprintf("  Archived previous keys to %s\n", *placed);
  }
  progress.out << "  Old keys moved to keyHistory; document updated\n" << std::flush;
  return std::move(*appended);
}

// Runs the steps in order, each starting only if the one before succeeded. A Stopped error carries
// lines ready to show, while other errors are passed on as they came. With nothing to do, it
// returns an empty summary without taking the lock.
errors::Result<SharedProfileSummary> PublishSharedProfile(const SharedProfileRequest& request,
                                                          const console::Progress& progress) {
  auto plan = CheckShared(request, progress);
  if (!plan) {
    return std::unexpected(std::move(plan.error()));
  }
  if (plan->nothing_to_do) {
    return SharedProfileSummary{};
  }
  // The keys made or checked here are the ones sealed and published below: no other set-up in between.
  auto held = setup::LockAndFinishRotations(request.home, progress.recovery);
  // The lock object lives until this function returns, so it covers the sealing and the call to
  // the service too, not just the work on the key files.
  if (!held) {
    return std::unexpected(std::move(held.error()));
  }
  auto document = StageSharedKeys(request, *plan, *held, progress);
  if (!document) {
    return std::unexpected(std::move(document.error()));
  }
  auto grants = SealGrants(request, *plan, progress);
  if (!grants) {
    return std::unexpected(std::move(grants.error()));
  }
  // The document is sent only with new keys; otherwise the service gets grants for the keys it
  // already publishes. The list of grants may be empty when new keys have no holders yet.
  auto answer = request.client.SharedPublish(request.customer_id, request.name, plan->new_keys,
                                             plan->new_keys ? *document : std::nullopt, plan->signer->second.did,
                                             *grants);
  if (!answer) {
    std::string lines = console::Sprintf("Error: %v\n", answer.error());
    // The local keys are not rolled back when the service refuses. After a refused rotation the
    // local signing key differs from the published one, so a run without a rotation stops at the
    // comparison in StageSharedKeys.
    if (plan->new_keys) {
      lines += console::Sprintf(
          "       The keys were generated in %s; mint a new token from the dashboard and run again.\n",
          config::KeyFolder(request.home, request.name));
    }
    return std::unexpected(errors::Typed(Stopped{std::move(lines)}, "shared profile not published"));
  }
  return SharedProfileSummary{.published = true, .answer = std::move(*answer)};
}

}  // namespace quorvane::publish
