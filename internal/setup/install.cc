// The installation pipeline: its order, the checks made before anything is touched, the key folders and
// keys, and the push to the enrolment service.
#include "internal/setup/install.h"

#include <iostream>

#include "internal/config/key_folder.h"
#include "internal/didcore/document_file.h"
#include "internal/didcore/keys.h"
#include "internal/keyset/key_set.h"
#include "internal/multibase/multibase.h"
#include "internal/setup/api_client.h"
#include "internal/setup/document_upload.h"
#include "platform/files/files.h"

namespace quorvane::setup {

Setup NewSetup(const std::filesystem::path& dir) {
  Setup s;
  s.td = dir.empty() ? config::QuorvaneDir() : dir;
  s.keys_dir = config::KeysDir(s.td);
  s.log = &std::cout;
  return s;
}

std::string Setup::BaseKeyID() const {
  if (info.key_type == kKeyTypeOrg || info.key_type == kKeyTypeIndividual) {
    return "active";
  }
  return info.profile_id;
}

errors::Result<std::filesystem::path> Setup::WritePath(const std::filesystem::path& target) {
  if (staged_ == nullptr) {
    return target;
  }
  auto folder = staged_->FolderFor(target.parent_path());
  if (!folder) {
    return std::unexpected(std::move(folder.error()));
  }
  return *folder / target.filename();
}

errors::Status Setup::Wrote(const std::filesystem::path& written, const std::filesystem::path& target) {
  if (staged_ == nullptr) {
    return {};
  }
  staged_->Wrote();
  return staged_->Replace(written.filename(), target.lexically_relative(td));
}

errors::Status Setup::Install() {
  if (auto ok = CheckBeforeAnything(); !ok) {
    return ok;
  }
  if (auto ok = SetupDirectories(); !ok) {
    return ok;
  }
  if (info.is_new_did) {
    return InstallSteps();
  }
  // Keys added to an existing document change did.json, its sidecar and config.json together: staged, and
  // put in place in one step once all of it is written.
  if (auto made = files::MkdirAll(ProfileKeysDir(), kKeyDirMode); !made) {
    return errors::FailWrap(std::move(made.error()), "failed to create key directory");
  }
  auto staged = StagedRotation::Begin(td, info.profile_id, StagedRotation::Kind::kAddition);
  if (!staged) {
    return std::unexpected(std::move(staged.error()));
  }
  staged_ = &*staged;
  auto done = InstallSteps();
  staged_ = nullptr;
  return done;
}

errors::Status Setup::InstallSteps() {
  if (auto ok = GenerateKeys(); !ok) {
    return ok;
  }
  if (auto ok = CreateDIDDocument(); !ok) {
    return ok;
  }
  if (auto ok = CreateConfig(); !ok) {
    return ok;
  }
  if (staged_ != nullptr) {
    // config.json may be written by others under its own lock alone: the moves are made under it too.
    std::filesystem::path journal_folder = staged_->Folder();
    bool journal = false;
    auto placed = config::WithLock(td, config::kConfigLockTimeout, [&]() -> errors::Status {
      auto committed = staged_->Commit();
      journal = staged_->JournalWritten();
      if (!committed) {
        return std::unexpected(std::move(committed.error()));
      }
      return {};
    });
    if (!placed) {
      if (!journal) {
        return errors::Failf("%v (nothing changed)", placed.error());
      }
      return errors::Failf("%v; the profile addition stays staged in %s and the next set-up or quorvane-check "
                           "finishes it",
                           placed.error(), journal_folder);
    }
    did_path = DocumentPath();
    Log("  Keys, did.json and config.json put in place");
  }
  if (info.key_type != kKeyTypeMember && info.key_type != kKeyTypeShared) {
    if (auto ok = GenerateDNSRecords(); !ok) {
      return ok;
    }
  }
  if (auto archived = CreateBackupArchive(); !archived) {
    Log("  Warning: backup failed: %v", archived.error());
  }
  if (!info.api_token.empty() && !info.customer_id.empty()) {
    return Push();
  }
  return {};
}

// CheckBeforeAnything refuses what would go wrong only after keys were archived and replaced: a profile id or
// user id that is not one folder name (it would place keys and documents outside their folders), an existing
// document of another DID (its keys would be published under that DID while config.json names this one),
// and a key set the existing document already holds.
errors::Status Setup::CheckBeforeAnything() const {
  if (auto ok = CheckProfileName(info.profile_id); !ok) {
    return ok;
  }
  if (!info.uuid.empty() && (info.uuid == "." || info.uuid == ".." || info.uuid.contains('/') ||
                             info.uuid.contains('\0'))) {
    return errors::Failf("invalid user id %q: it must name one folder", info.uuid);
  }
  if (info.is_new_did) {
    return {};
  }
  if (!info.existing_did_doc) {
    return errors::Fail("adding keys to an existing DID document needs that document");
  }
  if (info.existing_did_doc->id != info.did) {
    return errors::Failf("document is %s, not %s", info.existing_did_doc->id, info.did);
  }
  const std::string base = BaseKeyID();
  // The same ids AppendKeys will be given, with stand-in keys as long as any real one: the ids are checked,
  // and the size the document would grow to.
  using multibase::Kind;
  auto trial = didcore::AppendKeys(*info.existing_did_doc,
                                   {.public_key_multibase = multibase::LongestKeyText(Kind::kEd25519),
                                    .encrypt_key_multibase = multibase::LongestKeyText(Kind::kX25519),
                                    .key_id = base, .encrypt_key_id = base + "-encrypt",
                                    .pq_key_multibase = multibase::LongestKeyText(Kind::kMLDSA44),
                                    .pq_key_id = base + "-pq", .controller = info.existing_did_doc->id});
  if (!trial) {
    if (base != info.profile_id) {
      return std::unexpected(std::move(trial.error()));
    }
    return errors::FailLinesf("%s\n%s", errors::TerminalText(trial.error()),
                              errors::EscapedLine(TakenProfileHint()));
  }
  if (auto fits = didcore::DocumentFileBytes(*trial); !fits) {
    return std::unexpected(TooLargeToAdd(fits.error(), *info.existing_did_doc));
  }
  // Room stays for a rotation of every key the document would hold: after a compromise each profile must
  // still be able to get new keys, and a document at the limit would refuse every rotation.
  if (const std::size_t rotated = didcore::FullyRotatedSize(*trial); rotated > didcore::kMaxDocumentBytes) {
    return std::unexpected(TooLargeToAdd(
        errors::Newf("it would leave did.json no room to rotate the keys of every profile once (that would make "
                     "it %d bytes, more than the %d bytes (1 MiB) a verifier reads of a DID document)",
                     rotated, didcore::kMaxDocumentBytes),
        *info.existing_did_doc));
  }
  return {};
}

// TooLargeToAdd is the refusal of a profile whose keys would take did.json past what verifiers read.
errors::Error Setup::TooLargeToAdd(const errors::Error& refusal, const didcore::DIDDocument& existing) const {
  return errors::NewLines(text::Sprintf(
      "%s\n%s",
      errors::EscapedLine(text::Sprintf("profile '%s' cannot be added: %v (nothing changed)", info.profile_id, refusal)),
      errors::EscapedLine(text::Sprintf("  did.json is the organisation's document and holds %s; give further profiles "
                                        "a DID document of their own, or first take out of it the keys no longer "
                                        "in use",
                                        didcore::DocumentContents(existing)))));
}

// TakenProfileHint says what the user can do when the document holds the new profile's key ids already: the
// profile is there (a completed addition run again), or its keys are, without config.json naming them.
std::string Setup::TakenProfileHint() const {
  const std::string& name = info.profile_id;
  auto loaded = config::Load(td / config::kConfigFileName);
  if (loaded && loaded->profiles.contains(name)) {
    return text::Sprintf("Profile '%s' exists already: give it new keys with quorvane-keytool --rotate %s, or add "
                         "the new profile under another name.",
                         name, name);
  }
  if (files::Exists(ProfileKeysDir() / config::kSigningKey.name)) {
    return text::Sprintf("config.json names no profile '%s', but its keys are in %s: take them in as a profile "
                         "with quorvane-setup business --reconcile-did, or add the new profile under another name.",
                         name, ProfileKeysDir());
  }
  return text::Sprintf("config.json names no profile '%s' and no keys of it are here: add the new profile under "
                       "another name.",
                       name);
}

errors::Status Setup::SetupDirectories() {
  for (const auto& dir : {keys_dir, keys_dir / std::string(kBackupDirName)}) {
    if (auto made = files::MkdirAll(dir, kKeyDirMode); !made) {
      return errors::FailWrap(std::move(made.error()), "failed to create directory");
    }
  }
  return {};
}

errors::Status Setup::GenerateKeys() {
  const std::filesystem::path k = ProfileKeysDir();
  if (files::Exists(k / config::kSigningKey.name)) {
    auto archived = CreateBackup(keys_dir, info.profile_id, backup);
    if (!archived) {
      return errors::FailWrap(std::move(archived.error()), "backup of the existing keys before regenerating");
    }
    Log("  Existing keys archived: %s", archived->native());
  }
  if (auto made = files::MkdirAll(k, kKeyDirMode); !made) {
    return errors::FailWrap(std::move(made.error()), "failed to create key directory");
  }

  // Each key file is written where it goes, or into the staging folder of a profile addition.
  const keyset::KeyFileSink sink{
      .path_of = [&](const config::KeyFile& file) { return WritePath(k / file.name); },
      .wrote = [&](const config::KeyFile& file, const std::filesystem::path& written) {
        return Wrote(written, k / file.name);
      }};
  Log("  Generating Ed25519 signing key...");
  auto ed = keyset::WriteSigningPair(sink);
  if (!ed) {
    return std::unexpected(std::move(ed.error().error));
  }
  signing_priv_key = ed->private_key;
  signing_key_multibase = ed->public_multibase;
  Log("  Ed25519 signing key generated");

  Log("  Generating X25519 encryption key...");
  auto x = keyset::WriteEncryptionPair(sink);
  if (!x) {
    return std::unexpected(std::move(x.error().error));
  }
  encrypt_key_multibase = x->public_multibase;
  Log("  X25519 encryption key generated");

  Log("  Generating ML-DSA-44 PQSafe signing key...");
  auto pq = keyset::WritePQPair(sink);
  if (!pq) {
    return std::unexpected(std::move(pq.error().error));
  }
  pq_key_multibase = pq->public_multibase;
  pq_public_key = std::move(pq->public_key);
  pq_secret_key = std::move(pq->private_key);
  Log("  ML-DSA-44 PQSafe signing key generated");
  return {};
}

errors::Status Setup::Push() {
  std::string host;
  if (!info.api_url.empty()) {
    std::string_view url = info.api_url;
    if (url.starts_with("https://")) {
      url.remove_prefix(8);
    }
    host = std::string(url);
  } else {
    host = std::string(config::EffectiveEnvironment().APIHost());  // production when unresolved
  }
  const APIClient client = NewAPIClient(host, info.api_token);

  DocumentUpload upload{.name = info.profile_id, .customer_id = info.customer_id};
  if (info.key_type == kKeyTypeIndividual && !info.uuid.empty()) {
    Log("  Pushing DID to Quorvane service...");
    auto document = files::ReadFile(did_path);
    if (!document) {
      return errors::FailWrap(std::move(document.error()), "failed to read did.json for push");
    }
    upload = {.name = info.uuid, .individual = true, .bytes = *std::move(document), .path = did_path};
  } else {
    Log("  Pushing DID to Quorvane managed service...");
    if (!did_doc) {
      return errors::Fail("failed to push DID to API: no DID document was written");
    }
    upload.document = *did_doc;
  }
  const DocumentPushed pushed = PushDocument(client, upload);
  if (!pushed.document) {
    return errors::FailWrap(pushed.document.error(), "failed to push DID to API");
  }
  for (const auto& [file, name] : {std::pair{&pushed.sidecar, "did.json.vrfy"}, {&pushed.history, "did.json.vrfy.log"}}) {
    if (file->state == FilePushed::State::kFailed) {
      Log("  Warning: failed to push %s: %v", name, *file->error);
    }
  }
  Log("  DID pushed to API");
  return {};
}

}  // namespace quorvane::setup
