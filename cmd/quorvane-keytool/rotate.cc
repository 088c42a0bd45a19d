// The rotate command. Everything that can refuse comes before the confirmation and changes nothing: the
// profile, its own DID document, where its keys are kept and the old key files themselves. After it, the
// order is history entry, archive copies, new keys, document, sidecar, upload; the old key files are copied
// before any of them is replaced.
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cmd/quorvane-keytool/key_pairs.h"
#include "cmd/quorvane-keytool/keytool.h"
#include "cmd/quorvane-keytool/profile_files.h"
#include "cmd/quorvane-keytool/publish.h"
#include "internal/config/atomic_file.h"
#include "internal/config/files.h"
#include "internal/didcore/keys.h"
#include "internal/pemio/keyfile.h"
#include "internal/setup/key_archive.h"
#include "internal/vrfylog/vrfylog.h"
#include "platform/text/format.h"
#include "platform/text/time.h"

namespace quorvane::keytool {
namespace {

namespace fs = std::filesystem;

// CheckKeyPaths refuses a profile whose keys config.json keeps outside its key folder: the new keys are
// written there, and the document would be signed with whatever key the profile's path names.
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
    if (p.path.empty() || !config::SameFile(p.path, want.native())) {
      return text::Sprintf("profile '%s' keeps its %s at %s, not %s; a rotation writes the new keys into %s "
                           "only (nothing changed)",
                           name, p.what, p.path.empty() ? std::string("(none)") : p.path, want, folder);
    }
  }
  return std::nullopt;
}

// ReadOldKeys reads every key file of the set that exists. One that exists and cannot be read fails.
errors::Result<std::vector<setup::KeyFileCopy>> ReadOldKeys(const fs::path& folder) {
  std::array<std::string_view, kKeyFiles.size()> names;
  std::ranges::transform(kKeyFiles, names.begin(), &KeyFile::name);
  return setup::ReadKeyFiles(folder, names);
}

// ArchiveOldKeys writes the copies into a new archive folder of this rotation: a second rotation within the
// same second gets "_2", then "_3", and so on.
errors::Result<fs::path> ArchiveOldKeys(const fs::path& key_folder, const std::vector<setup::KeyFileCopy>& old,
                                        const text::Time& now) {
  auto dir = setup::MakeKeyArchive(key_folder, setup::KeyArchiveStamp(now));
  if (!dir) {
    return dir;
  }
  if (auto copied = setup::WriteKeyCopies(*dir, old); !copied) {
    return std::unexpected(std::move(copied.error()));
  }
  return dir;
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
    std::cout << text::Sprintf("    %d. Deploy did.json + did.json.vrfy + did.json.vrfy.log to %s\n", n++, url);
  }
  std::cout << text::Sprintf("    %d. Update DNS TLSA record with new key fingerprint\n", n++)
            << text::Sprintf("    %d. Verify: quorvane-verify did.json\n", n) << std::flush;
}

}  // namespace

int RunRotate(std::string_view profile_name, std::string_view reason) {
  if (!vrfylog::ValidReason(reason)) {
    std::cerr << text::Sprintf("Error: invalid --rotation-reason '%s'\nValid values: %s\n", reason,
                               vrfylog::JoinReasons(" | "))
              << std::flush;
    return 1;
  }
  std::optional<ProfileContext> ctx = LoadProfileContext(profile_name);
  if (!ctx) {
    return 1;
  }
  const fs::path& home = ctx->home;
  const std::string& name = ctx->name;
  const config::Profile& profile = ctx->profile;
  std::cout << text::Sprintf("Key Rotation: profile '%s'\n", name) << text::Sprintf("  DID:    %s\n", profile.did)
            << text::Sprintf("  Key ID: %s\n", profile.key_id) << text::Sprintf("  Reason: %s\n", reason)
            << std::flush;

  // The checks: nothing is written before all of them pass and the user confirms.
  const fs::path doc_path = DocumentPath(home, name, profile);
  if (!OwnsDocument(profile)) {
    return PrintError(text::Sprintf("profile '%s' does not own %s \u2014 rotate the organisation's own profile",
                                    name, doc_path));
  }
  std::optional<OwnDocument> own = ReadOwnDocument(doc_path, name, profile);
  if (!own) {
    return 1;
  }
  const fs::path key_folder = KeyFolder(home, name);
  if (auto outside = CheckKeyPaths(profile, name, key_folder)) {
    return PrintError(*outside);
  }
  auto old_keys = ReadOldKeys(key_folder);
  if (!old_keys) {
    std::cerr << text::Sprintf("Error creating archive: %v\n", old_keys.error()) << std::flush;
    return 1;
  }
  if (!Confirm("\nProceed with key rotation? [y/N] ")) {
    return 0;
  }

  const fs::path sidecar_path = vrfy::SidecarPath(doc_path);
  auto entry = vrfylog::Archive(sidecar_path, reason);
  if (!entry) {
    return PrintError(entry.error().Text());
  }
  if (*entry) {
    std::cout << text::Sprintf("  Archived outgoing .vrfy to history log (entry #%d, reason: %s)\n",
                               (*entry)->entry_index, reason);
  } else {
    std::cout << "  No existing did.json.vrfy \u2014 nothing to archive (first rotation)\n";
  }
  const text::Time now = text::Time::Now();
  auto archive = ArchiveOldKeys(key_folder, *old_keys, now);
  if (!archive) {
    std::cerr << text::Sprintf("Error creating archive: %v\n", archive.error()) << std::flush;
    return 1;
  }
  std::cout << text::Sprintf("  Archived old keys to: %s\n", *archive) << std::flush;

  auto ed = WriteSigningPair(key_folder);
  if (!ed) {
    return PrintError(ed.error().error.Text());
  }
  auto x = WriteEncryptionPair(key_folder);
  if (!x) {
    return PrintError(x.error().error.Text());
  }
  std::cout << "  New keys generated\n" << text::Sprintf("    Signing multibase:    %s\n", ed->public_multibase)
            << text::Sprintf("    Encryption multibase: %s\n", x->public_multibase) << std::flush;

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
    std::cerr << text::Sprintf("Warning: %v\n", moved.error()) << std::flush;
  }

  std::optional<keygen::MLDSA44KeyPair> pq;
  if (!profile.pq_key_id.empty()) {
    auto made = WritePQPair(key_folder);
    if (!made) {
      if (made.error().step == KeyStep::kGenerate) {
        std::cerr << text::Sprintf("Error generating PQ key: %v\n", made.error().error) << std::flush;
        return 1;
      }
      return PrintError(made.error().error.Text());
    }
    pq = std::move(*made);
    std::cout << text::Sprintf("    PQ Sign multibase:    %s\n", pq->public_multibase);
  }

  auto appended = didcore::AppendKeys(doc, ed->public_multibase, x->public_multibase, profile.key_id,
                                      profile.encrypt_key_id, pq ? pq->public_multibase : "",
                                      pq ? profile.pq_key_id : "", "", controller);
  if (!appended) {
    std::cerr << text::Sprintf("Error appending keys: %v\n", appended.error()) << std::flush;
    return 1;
  }
  doc = std::move(*appended);
  std::cout << "  New keys added to did.json\n";
  if (const int n = didcore::NormalizeKeyEncodings(&doc); n > 0) {
    std::cout << text::Sprintf("  %d older key(s) re-encoded in the standard multibase form\n", n);
  }
  std::cout << std::flush;

  const std::string bytes = SerializeDocument(doc);
  if (auto written = WriteDocument(doc_path, bytes); !written) {
    return PrintError(written.error().Text());
  }

  if (auto key = pemio::LoadEd25519PrivateKey(profile.private_key_path); !key) {
    std::cerr << text::Sprintf("Warning: could not load signing key for re-sign: %v\n", key.error()) << std::flush;
  } else {
    std::vector<std::uint8_t> pq_key = LoadPQKey(profile, "  Warning: PQ key not loaded, vrfy will be v2: %v\n");
    auto sidecar = MakeDocumentSidecar(profile, *key, pq_key, doc_path, bytes.size());
    OPENSSL_cleanse(pq_key.data(), pq_key.size());
    if (!sidecar) {
      std::cerr << text::Sprintf("  Warning: failed to re-sign did.json.vrfy: %v\n", sidecar.error()) << std::flush;
    } else {
      if (auto written = vrfy::Write(*sidecar, sidecar_path); !written) {
        return PrintError(written.error().Text());
      }
      std::cout << text::Sprintf("  did.json.vrfy re-signed (v%s)\n", sidecar->version) << std::flush;
    }
  }

  PushProfileDID(ctx->config, profile, name, doc, bytes, doc_path);
  PrintNextSteps(profile.did);
  return 0;
}

}  // namespace quorvane::keytool
