// The rotate command. Everything that can refuse comes before the confirmation and changes nothing: the
// profile, the document that publishes its keys (its own, or for a department its organisation's), who signs
// that document, where its keys are kept and the old key files themselves. After it the rotation is staged
// (the history entry, the copies of the old keys, the new keys, the document and its sidecar) and put in
// place in one step (setup::StagedRotation): the profile's key files and did.json never disagree, and an
// interrupted rotation is finished or cleared by the next one. The upload follows.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cmd/quorvane-keytool/key_pairs.h"
#include "cmd/quorvane-keytool/keytool.h"
#include "cmd/quorvane-keytool/profile_files.h"
#include "cmd/quorvane-keytool/publish.h"
#include "internal/config/lock.h"
#include "internal/console/error_line.h"
#include "internal/console/safe_text.h"
#include "internal/didcore/keys.h"
#include "internal/pemio/keyfile.h"
#include "internal/setup/key_archive.h"
#include "internal/setup/staged_rotation.h"
#include "internal/vrfylog/vrfylog.h"
#include "platform/files/files.h"
#include "platform/text/format.h"
#include "platform/text/time.h"

namespace quorvane::keytool {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStagedArchive = "archive";  // the staged copies, in the staging folder

// CheckKeyPaths refuses a profile whose keys config.json keeps outside its key folder: the new keys are
// written there, and the document would be signed with whatever key the profile's path names. A key file
// that is a link (or has another name, a hard link) is refused as well: the rotation renames the new file
// over that name, and the path config.json names would go on leading to the old key.
std::optional<std::string> CheckKeyPaths(const config::Profile& profile, std::string_view name,
                                         const fs::path& folder) {
  const struct {
    std::string_view what;
    const std::string& path;
    KeyFile file;
    bool required;
  } kPaths[] = {
      {"signing key", profile.private_key_path, kSigningKey, true},
      {"encryption key", profile.encrypt_key_path, kEncryptionKey, true},
      {"ML-DSA-44 key", profile.pq_private_key_path, kPQKey, false},
  };
  for (const auto& p : kPaths) {
    if (!p.required && p.path.empty()) {
      continue;
    }
    const fs::path want = folder / p.file.name;
    struct stat st{};
    if (!p.path.empty() && ::lstat(want.c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || st.st_nlink > 1)) {
      return console::Sprintf(
          "profile '%s' keeps its %s in %s through a %s; a rotation replaces that name with the "
          "new key and %s would still name the old one (nothing changed)",
          name, p.what, want, S_ISLNK(st.st_mode) ? "link" : "second name (a hard link)", p.path);
    }
    if (p.path.empty() || !files::SameFile(p.path, want.native())) {
      return console::Sprintf(
          "profile '%s' keeps its %s at %s, not %s; a rotation writes the new keys into %s "
          "only (nothing changed)",
          name, p.what, p.path.empty() ? std::string("(none)") : p.path, want, folder);
    }
  }
  return std::nullopt;
}

// CheckArchivePlace refuses a key folder whose archive place cannot take the old keys' copies in one rename:
// something else than a folder there, or a folder on another file system than the key folder.
std::optional<std::string> CheckArchivePlace(const fs::path& key_folder) {
  const fs::path place = key_folder / setup::kKeyArchiveDir;
  struct stat folder_st{};
  struct stat place_st{};
  if (::stat(key_folder.c_str(), &folder_st) != 0) {
    return errors::PathError("stat", key_folder.native(), errno).Text();
  }
  if (::stat(place.c_str(), &place_st) != 0) {
    const int code = errno;
    if (code == ENOENT && ::lstat(place.c_str(), &place_st) != 0) {
      return std::nullopt;  // made by the rotation
    }
    return console::Sprintf("%s, where a rotation keeps the old keys, cannot be used: %v (nothing changed)", place,
                            errors::PathError("stat", place.native(), code));
  }
  if (!S_ISDIR(place_st.st_mode)) {
    return console::Sprintf(
        "%s, where a rotation keeps the old keys, is not a folder; move it away and rotate "
        "again (nothing changed)",
        place);
  }
  if (place_st.st_dev != folder_st.st_dev) {
    return console::Sprintf(
        "%s, where a rotation keeps the old keys, is on another file system than %s; the copies "
        "are moved there in one step, so keep it beside the keys (nothing changed)",
        place, key_folder);
  }
  return std::nullopt;
}

// ReadOldKeys reads every key file of the set that exists. One that exists and cannot be read fails.
errors::Result<std::vector<setup::KeyFileCopy>> ReadOldKeys(const fs::path& folder) {
  std::array<std::string_view, kKeyFiles.size()> names;
  std::ranges::transform(kKeyFiles, names.begin(), &KeyFile::name);
  return setup::ReadKeyFiles(folder, names);
}

// Controller of the profile's current signing key; empty when the document has none.
std::string ControllerOf(const didcore::DIDDocument& doc, std::string_view key_id) {
  for (const didcore::VerificationMethod& vm : didcore::Items(doc.verification_method)) {
    if (KeyFragment(vm.id) == key_id) {
      return vm.controller;
    }
  }
  return "";
}

void PrintNextSteps(std::string_view did) {
  std::cout << "\n  Key rotation complete!\n  Next steps:\n";
  int n = 1;
  if (const std::string url = DIDWebURL(did); !url.empty()) {
    std::cout << console::Sprintf("    %d. Deploy did.json + did.json.vrfy + did.json.vrfy.log to %s\n", n++, url);
  }
  std::cout << console::Sprintf("    %d. Update DNS TLSA record with new key fingerprint\n", n) << std::flush;
}

// The profile whose key signs the rotated document and under whose name it is published.
struct DocumentSigner {
  std::string name;
  config::Profile profile;
};

// OrganisationOf finds the profile that owns did.json of the home directory for a profile that publishes its
// keys there (a department of the organisation's DID): the active profile when it is that one, else the
// first by name.
std::optional<DocumentSigner> OrganisationOf(const config::Config& config, const config::Profile& profile) {
  const auto owner = [&](const config::Profile& p) {
    return p.did == profile.did && p.key_type != "individual" && OwnsDocument(p);
  };
  if (auto active = config.profiles.find(config.active_profile);
      active != config.profiles.end() && owner(active->second)) {
    return DocumentSigner{active->first, active->second};
  }
  for (const auto& [name, p] : config.profiles) {  // in name order
    if (owner(p)) {
      return DocumentSigner{name, p};
    }
  }
  return std::nullopt;
}

// FinishInterruptedRotations finishes or clears what rotations that ended midway left, saying so, under the
// set-up lock taken with `seen` (which then stands for that hold). It fails (after its "Error:" line) when
// one is still under way or cannot be finished: this rotation would then work on files that are about to
// change.
bool FinishInterruptedRotations(const fs::path& home, config::SetupTicket& seen) {
  if (auto finished = setup::FinishRotations(home, seen, std::cout); !finished) {
    PrintError(finished.error().Text());
    return false;
  }
  return true;
}

}  // namespace

int RunRotate(std::string_view profile_name, std::string_view reason) {
  if (!vrfylog::ValidReason(reason)) {
    console::PrintErrorText(console::Sprintf("invalid --rotation-reason '%s'\nValid values: %s", console::Safe(reason),
                                             vrfylog::JoinReasons(" | ")));
    return 1;
  }
  // What the checks below read must still be there once confirmed: another set-up meanwhile stops this one.
  auto ticket = config::ObserveSetups(config::QuorvaneDir());
  if (!ticket) {
    return PrintError(ticket.error().Text());
  }
  std::optional<ProfileContext> ctx = LoadProfileContext(profile_name);
  if (!ctx) {
    return 1;
  }
  const fs::path& home = ctx->home;
  const std::string& name = ctx->name;
  const config::Profile& profile = ctx->profile;
  std::cout << console::Sprintf("Key Rotation: profile '%s'\n", name) << console::Sprintf("  DID:    %s\n", profile.did)
            << console::Sprintf("  Key ID: %s\n", profile.key_id) << console::Sprintf("  Reason: %s\n", reason)
            << std::flush;
  if (!FinishInterruptedRotations(home, *ticket)) {
    return 1;
  }

  // The checks: nothing is written before all of them pass and the user confirms. The document must be of
  // the profile's DID: a department with a DID of its own has no document here.
  const fs::path doc_path = DocumentPath(home, name, profile);
  std::optional<OwnDocument> own = ReadOwnDocument(doc_path, name, profile);
  if (!own) {
    return 1;
  }
  // A department's keys in the organisation's document are signed for by the organisation.
  const bool owner = OwnsDocument(profile);
  DocumentSigner signer{name, profile};
  if (!owner) {
    std::optional<DocumentSigner> org = OrganisationOf(ctx->config, profile);
    if (!org) {
      return PrintError(
          console::Sprintf("profile '%s' publishes its keys in %s, which the organisation's profile "
                           "signs, and no profile here is the organisation's (key type \"org\" or key "
                           "id \"active\" with the DID %s; nothing changed)",
                           name, doc_path, profile.did));
    }
    signer = *std::move(org);
  }
  const fs::path key_folder = KeyFolder(home, name);
  if (auto outside = CheckKeyPaths(profile, name, key_folder)) {
    return PrintError(*outside);
  }
  if (auto place = CheckArchivePlace(key_folder)) {
    return PrintError(*place);
  }
  auto old_keys = ReadOldKeys(key_folder);
  if (!old_keys) {
    std::cerr << console::Sprintf("Error creating archive: %v\n", old_keys.error()) << std::flush;
    return 1;
  }
  std::optional<crypto::Ed25519PrivateKey> org_key;
  std::vector<std::uint8_t> org_pq;
  const WipeOnExit wipe_org_pq{org_pq};
  if (!owner) {
    auto key = pemio::LoadEd25519PrivateKey(signer.profile.private_key_path);
    if (!key) {
      return PrintError(console::Sprintf("could not load the signing key of profile '%s': %v (nothing changed)",
                                         signer.name, key.error()));
    }
    org_key = std::move(*key);
    org_pq = LoadPQKey(signer.profile, "  Warning: PQ key not loaded, vrfy will be v2: %v\n");
    std::cout << console::Sprintf("  Signer: profile '%s' (#%s), whose document holds these keys\n", signer.name,
                                  signer.profile.key_id)
              << std::flush;
  }
  if (!Confirm("\nProceed with key rotation? [y/N] ")) {
    return 0;
  }
  auto held = config::SetupLock::Take(home, *ticket);
  if (!held) {
    return PrintError(held.error().Text());
  }

  auto staged = setup::StagedRotation::Begin(home, name);
  if (!staged) {
    return PrintError(staged.error().Text());
  }
  const fs::path& stage = staged->Folder();
  const std::function<void()> wrote = [&staged] { staged->Wrote(); };
  const auto in_home = [&home](const fs::path& p) { return p.lexically_relative(home); };

  const fs::path sidecar_path = vrfy::SidecarPath(doc_path);
  const fs::path history_path = vrfylog::LogPath(sidecar_path);
  // did.json and its sidecars are staged on their own file system, which need not be the key folder's.
  auto doc_stage = staged->FolderFor(doc_path.parent_path());
  if (!doc_stage) {
    return PrintError(console::Sprintf("%v (nothing changed)", doc_stage.error()));
  }
  auto entry = vrfylog::Archive(sidecar_path, reason, *doc_stage / history_path.filename());
  if (!entry) {
    return PrintError(entry.error().Text());
  }
  if (*entry) {
    wrote();
    if (auto noted = staged->Replace(history_path.filename(), in_home(history_path)); !noted) {
      return PrintError(noted.error().Text());
    }
    std::cout << console::Sprintf("  Archived outgoing .vrfy to history log (entry #%d, reason: %s)\n",
                                  (*entry)->entry_index, reason);
  } else {
    std::cout << "  No existing did.json.vrfy \u2014 nothing to archive (first rotation)\n";
  }
  const text::Time now = text::Time::Now();
  const std::string stamp = setup::KeyArchiveStamp(now);
  if (auto copied = setup::WriteKeyCopies(stage / kStagedArchive, *old_keys, wrote); !copied) {
    std::cerr << console::Sprintf("Error creating archive: %v\n", copied.error()) << std::flush;
    return 1;
  }
  staged->Archive(std::string(kStagedArchive), in_home(key_folder), stamp);
  const fs::path archive = setup::FreeKeyArchive(key_folder, stamp);
  std::cout << console::Sprintf("  Archived old keys to: %s\n", archive) << std::flush;

  auto ed = WriteSigningPair(stage, wrote);
  if (!ed) {
    return PrintError(ed.error().error.Text());
  }
  auto x = WriteEncryptionPair(stage, wrote);
  if (!x) {
    return PrintError(x.error().error.Text());
  }
  std::vector<KeyFile> made = {kSigningKey, kSigningPublic, kEncryptionKey, kEncryptionPublic};
  std::cout << "  New keys generated\n"
            << console::Sprintf("    Signing multibase:    %s\n", ed->public_multibase)
            << console::Sprintf("    Encryption multibase: %s\n", x->public_multibase) << std::flush;

  didcore::DIDDocument doc = std::move(own->doc);
  const std::string controller = ControllerOf(doc, profile.key_id);
  std::set<std::string> retired = {"#" + profile.key_id};
  if (!profile.encrypt_key_id.empty()) {
    retired.insert("#" + profile.encrypt_key_id);
  }
  if (!profile.pq_key_id.empty()) {
    retired.insert("#" + profile.pq_key_id);
  }
  if (auto moved = didcore::MoveKeysToHistory(doc, retired, now.UTC().FormatRFC3339()); moved) {
    doc = std::move(*moved);
    std::cout << "  Old keys moved to keyHistory\n";
  } else {
    std::cerr << console::Sprintf("Warning: %v\n", moved.error()) << std::flush;
  }

  std::optional<keygen::MLDSA44KeyPair> pq;
  if (!profile.pq_key_id.empty()) {
    auto generated = WritePQPair(stage, wrote);
    if (!generated) {
      if (generated.error().step == KeyStep::kGenerate) {
        std::cerr << console::Sprintf("Error generating PQ key: %v\n", generated.error().error) << std::flush;
        return 1;
      }
      return PrintError(generated.error().error.Text());
    }
    pq = std::move(*generated);
    made.insert(made.end(), {kPQKey, kPQPublic});
    std::cout << console::Sprintf("    PQ Sign multibase:    %s\n", pq->public_multibase);
  }
  for (const KeyFile& file : made) {
    if (auto noted = staged->Replace(std::string(file.name), in_home(key_folder / file.name)); !noted) {
      return PrintError(noted.error().Text());
    }
  }

  auto appended = didcore::AppendKeys(doc, ed->public_multibase, x->public_multibase, profile.key_id,
                                      profile.encrypt_key_id, pq ? pq->public_multibase : "",
                                      pq ? profile.pq_key_id : "", "", controller);
  if (!appended) {
    std::cerr << console::Sprintf("Error appending keys: %v\n", appended.error()) << std::flush;
    return 1;
  }
  doc = std::move(*appended);
  std::cout << "  New keys added to did.json\n";
  // A department's rotation leaves every method but its own as it was; the organisation's rewrites the
  // older encodings as a re-encode would.
  if (const int n = owner ? didcore::NormalizeKeyEncodings(&doc) : 0; n > 0) {
    std::cout << console::Sprintf("  %d older key(s) re-encoded in the standard multibase form\n", n);
  }
  std::cout << std::flush;

  const std::string bytes = SerializeDocument(doc);
  const fs::path staged_doc = *doc_stage / kDocumentName;
  if (auto written = WriteDocument(staged_doc, bytes); !written) {
    return PrintError(written.error().Text());
  }
  wrote();
  if (auto noted = staged->Replace(std::string(kDocumentName), in_home(doc_path)); !noted) {
    return PrintError(noted.error().Text());
  }

  // The owner signs with its new key (the one its path names once the rotation is in place), a department's
  // organisation with its own.
  const crypto::Ed25519PrivateKey& signing_key = owner ? ed->private_key : *org_key;
  const std::span<const std::uint8_t> pq_key = owner ? (pq ? std::span(pq->private_key) : std::span<const std::uint8_t>())
                                                     : std::span<const std::uint8_t>(org_pq);
  auto sidecar = MakeDocumentSidecar(signer.profile, signing_key, pq_key, staged_doc, bytes.size());
  if (!sidecar) {
    std::cerr << console::Sprintf("  Warning: failed to re-sign did.json.vrfy: %v\n", sidecar.error()) << std::flush;
  } else {
    if (auto written = vrfy::Write(*sidecar, *doc_stage / sidecar_path.filename()); !written) {
      return PrintError(written.error().Text());
    }
    wrote();
    if (auto noted = staged->Replace(sidecar_path.filename(), in_home(sidecar_path)); !noted) {
      return PrintError(noted.error().Text());
    }
    std::cout << console::Sprintf("  did.json.vrfy re-signed (v%s)\n", sidecar->version) << std::flush;
  }

  // Staging takes a while: the set-up lock must still keep every other writer out before anything moves.
  if (auto still = held->Recheck(); !still) {
    return PrintError(still.error().Text());
  }
  auto placed = staged->Commit();
  if (!placed) {
    if (!staged->JournalWritten()) {
      return PrintError(console::Sprintf("%v (nothing changed)", placed.error()));
    }
    return PrintError(
        console::Sprintf("%v; the rotation stays staged in %s and the next rotation or "
                         "quorvane-check finishes it",
                         placed.error(), stage));
  }
  if (*placed != archive) {
    std::cout << console::Sprintf("  Archived old keys to: %s\n", *placed) << std::flush;
  }

  PushProfileDID(ctx->config, signer.profile, signer.name, doc, bytes, doc_path);
  PrintNextSteps(profile.did);
  return 0;
}

}  // namespace quorvane::keytool
