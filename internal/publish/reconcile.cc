/*
 * Brings the home's did.json in line with the keys of the organisation's profiles and, on request,
 * uploads the result. Reconcile takes the set-up lock, then the config lock, and under both
 * ReconcileLocked loads config.json and did.json into a Reconciled, adopts key folders as profiles
 * and appends or replaces keys in memory. Encryption key files that are lacking are written on the
 * way, but config.json and did.json only at the end, once each profile has gone through. A step
 * that cannot go on returns a Stopped error with its lines, which drops the changes in memory. The
 * upload runs after the config lock is released.
 */
#include "internal/publish/reconcile.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include "internal/config/key_folder.h"
#include "internal/config/lock.h"
#include "internal/console/safe_text.h"
#include "internal/crypto/x25519.h"
#include "internal/didcore/document_file.h"
#include "internal/didcore/keys.h"
#include "internal/keygen/keygen.h"
#include "internal/multibase/multibase.h"
#include "internal/pemio/keyfile.h"
#include "internal/setup/answer_checks.h"
#include "internal/setup/document_sidecar.h"
#include "internal/setup/document_upload.h"
#include "internal/setup/home_document.h"
#include "internal/setup/rotation_recovery.h"
#include "internal/setup/staged_rotation.h"
#include "platform/files/atomic_file.h"
#include "platform/files/files.h"
#include "platform/mldsa44/mldsa44.h"
#include "platform/text/format.h"
#include "platform/text/time.h"

namespace quorvane::publish {
namespace {

namespace fs = std::filesystem;

// The "Error" lines of a step that ends the run; they are printed once the lock is released.
std::unexpected<errors::Error> Stop(std::string lines) {
  return std::unexpected(errors::Typed(Stopped{std::move(lines)}, "reconciliation stopped"));
}
// The format holds the whole text, "Error: " and the final newline included, as nothing is added
// to it here.
template <class... Args>
std::unexpected<errors::Error> Stoppedf(std::string_view format, const Args&... args) {
  return Stop(console::Sprintf(format, args...));
}

// A path that cannot be examined counts as missing instead of throwing. A link to a regular file
// counts as a file, a folder does not.
bool FileExists(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Cuts after the last '#': "did:web:example.com#sales" and "#sales" both give "sales", and an id
// without '#' comes back whole. The result is compared with the key ids in config.json, which
// carry no '#'.
std::string KeyIDOf(std::string_view method_id) {
  const auto hash = method_id.rfind('#');
  return std::string(hash == std::string_view::npos ? method_id : method_id.substr(hash + 1));
}

// What the locked part of the run leaves for the rest: the configuration as saved, the organisation
// profile, the document with the keys appended and how many profiles were added.
struct Reconciled {
  // Includes the adopted profiles and the encryption key paths filled in during the run, which are
  // not on disk until Reconcile saves or stages them.
  config::Config config;
  std::string org_name;
  config::Profile org;
  didcore::DIDDocument document;
  // Counts profiles whose keys were replaced as well as those newly listed, since ReconcileProfile
  // returns true for both.
  int added = 0;
  // Also set when an existing profile was given an encryption key, not just for adopted folders.
  bool config_changed = false;  // config.json is to be written with the document (adopted folders)
};

// AdoptKeyDirectories makes a department profile of every key folder that has none; it tells whether
// it made one.
bool AdoptKeyDirectories(config::Config& config, const fs::path& keys_dir, const std::string& org_did,
                         const console::Progress& progress) {
  std::error_code ec;
  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(keys_dir, ec)) {
    folders.push_back(entry.path());
  }
  // A key directory that is missing or cannot be opened means there is nothing to adopt; the run
  // goes on with the profiles it has.
  if (ec) {
    return false;
  }
  // Directory order is unspecified; sorting makes the adoption lines come out in the same order on
  // each run.
  std::sort(folders.begin(), folders.end());
  bool changed = false;
  for (const fs::path& folder : folders) {
    const std::string name = folder.filename().native();
    // Only a folder with a signing key file can become a profile. Its name turns into both profile
    // name and key id, hence the label check, and the contains test keeps the assignment below
    // from overwriting an existing profile.
    if (!fs::is_directory(folder, ec) || name == "backup" || name == "archive" || config.profiles.contains(name) ||
        !setup::IsProfileLabel(name) || !FileExists(folder / config::kSigningKey.name)) {
      continue;
    }
    // A folder "sales" gives key id "sales" and encryption key id "sales-encrypt". The encryption
    // path stays empty when the folder has no such file, and EnsureEncryptionKey fills it if the
    // profile's keys are to be published.
    config::Profile profile{.did = org_did,
                            .key_type = "department",
                            .key_id = name,
                            .private_key_path = (folder / config::kSigningKey.name).native(),
                            .encrypt_key_id = name + "-encrypt"};
    if (FileExists(folder / config::kEncryptionKey.name)) {
      profile.encrypt_key_path = (folder / config::kEncryptionKey.name).native();
    }
    // The id is set together with the path, so a profile without a post-quantum key has neither;
    // with one, "sales" gets "sales-pq".
    if (FileExists(folder / config::kPQKey.name)) {
      profile.pq_key_id = name + "-pq";
      profile.pq_private_key_path = (folder / config::kPQKey.name).native();
    }
    config.profiles[name] = std::move(profile);
    progress.out << console::Sprintf("  - %s: key directory without a profile; adopted as a department profile of %s\n",
                                     name, org_did);
    changed = true;
  }
  return changed;
}

// SavePublicHalf writes the public half of the profile's encryption key beside it. The document takes the key
// from the private file, so a failure leaves the key folder a file short and is a warning, not a stop.
void SavePublicHalf(const std::string& name, const crypto::X25519PublicKey& key, const fs::path& pub,
                    const console::Progress& progress) {
  if (auto saved = pemio::SaveX25519PublicKey(key, pub); !saved) {
    progress.err << console::Sprintf("  Warning: %s: %s was not written: %v\n", name, pub, saved.error())
                 << std::flush;
  }
}

// EnsureEncryptionKey gives the profile an encryption key when config.json names none that exists: the
// pair already in its key folder when there is one, else a new pair. It tells whether the profile changed.
errors::Result<bool> EnsureEncryptionKey(const std::string& name, config::Profile& profile,
                                         const console::Progress& progress) {
  // A path in config.json whose file is gone is handled like an empty one: the profile's key
  // folder is searched next.
  if (!profile.encrypt_key_path.empty() && FileExists(profile.encrypt_key_path)) {
    return false;
  }
  // The pair belongs beside the signing key. ReconcileProfile has already loaded the signing key
  // from this path, so the folder exists.
  const fs::path folder = fs::path(profile.private_key_path).parent_path();
  const fs::path pem = folder / config::kEncryptionKey.name;
  const fs::path pub = folder / config::kEncryptionPublic.name;
  if (FileExists(pem)) {
    // Replacing it would lose the key that documents already encrypted for this profile need.
    if (!FileExists(pub)) {
      // A private key that does not load is passed over here; ReconcileProfile loads the same file
      // right after this call and stops the run with the error.
      if (auto key = pemio::LoadX25519PrivateKey(pem)) {
        SavePublicHalf(name, key->PublicKey(), pub, progress);
      }
    }
    progress.out << console::Sprintf("  - %s: no encryption key in config.json; adopted %s\n", name, pem);
  } else {
    auto made = keygen::GenerateX25519();
    if (!made) {
      return Stoppedf("Error: %v\n", made.error());
    }
    // The private half is saved first and a failure stops the run, since the profile must not name
    // a key that is not on disk. If a later step stops the run, the file stays, and the next run
    // finds it in the folder and adopts it.
    if (auto saved = pemio::SaveX25519PrivateKey(made->private_key, pem); !saved) {
      return Stoppedf("Error: %v\n", saved.error());
    }
    SavePublicHalf(name, made->private_key.PublicKey(), pub, progress);
    progress.out << console::Sprintf("  - %s: no encryption key; generated %s\n", name, pem);
  }
  // Changes the entry in the loaded configuration; the true returned below is what gets
  // config.json written. An id already set is kept, an empty one is derived: key id "sales" gives
  // "sales-encrypt".
  profile.encrypt_key_path = pem.native();
  if (profile.encrypt_key_id.empty()) {
    profile.encrypt_key_id = profile.key_id + "-encrypt";
  }
  return true;
}

// ReconcileProfile appends one profile's keys to the document when it lacks them; it tells whether it did.
errors::Result<bool> ReconcileProfile(const std::string& name, config::Profile& profile, const std::string& org_did,
                                      const std::map<std::string, std::string>& published,
                                      const std::string& controller, didcore::DIDDocument& document,
                                      bool& config_changed, const console::Progress& progress) {
  // Only profiles under the organisation's own DID belong in its document; another DID is a skip,
  // not an error.
  if (profile.did != org_did) {
    progress.out << console::Sprintf("  - %s: %s, not this organisation \u2014 skipped\n", name, profile.did);
    return false;
  }
  if (profile.key_type == "shared" || profile.key_type == "member") {
    progress.out << console::Sprintf("  - %s: has its own document (%s) \u2014 skipped\n", name, profile.key_type);
    return false;
  }
  auto signing = pemio::LoadEd25519PrivateKey(profile.private_key_path);
  if (!signing) {
    return Stoppedf("Error: %s: %v\n", name, signing.error());
  }
  const std::string signing_text = multibase::EncodeKey(multibase::Kind::kEd25519, signing->PublicKey().bytes);
  std::string outcome = "added";
  // The signing key alone decides. When it is already listed the profile is done: its encryption
  // and post-quantum keys are not compared, and no encryption key is made for it.
  if (auto found = published.find(profile.key_id); found != published.end()) {
    // Compared through SameKey and not as text, because did.json may hold the same key in an
    // encoding that NormalizeKeyEncodings has yet to rewrite.
    if (multibase::SameKey(multibase::Kind::kEd25519, found->second, signing_text)) {
      // The home's did.json lists it; whether that copy is deployed is not known here.
      progress.out << console::Sprintf("  - %s: #%s already in did.json\n", name, profile.key_id);
      return false;
    }
    // The new keys are appended under these same ids, so the old holders have to leave first, all
    // together: for "sales" that is #sales, #sales-encrypt and, with a post-quantum key,
    // #sales-pq.
    std::set<std::string> fragments = {"#" + profile.key_id};
    if (!profile.encrypt_key_id.empty()) {
      fragments.insert("#" + profile.encrypt_key_id);
    }
    if (!profile.pq_key_id.empty()) {
      fragments.insert("#" + profile.pq_key_id);
    }
    auto retired = didcore::MoveKeysToHistory(document, fragments, text::Time::Now().UTC().FormatRFC3339());
    if (!retired) {
      return Stoppedf("Error: %s: %v\n", name, retired.error());
    }
    document = std::move(*retired);
    outcome = "replaced (previous key kept in keyHistory)";
  }

  // Has to run before the load below, as encrypt_key_path may be empty or name a missing file
  // until now.
  auto ensured = EnsureEncryptionKey(name, profile, progress);
  if (!ensured) {
    return std::unexpected(std::move(ensured.error()));
  }
  // Joined with the earlier value, so a profile that needed nothing does not wipe out a change
  // made for an earlier one.
  config_changed = config_changed || *ensured;
  auto encryption = pemio::LoadX25519PrivateKey(profile.encrypt_key_path);
  if (!encryption) {
    return Stoppedf("Error: %s: %v\n", name, encryption.error());
  }
  const std::string encrypt_text = multibase::EncodeKey(multibase::Kind::kX25519, encryption->PublicKey().bytes);

  std::string pq_text;
  std::string pq_id;
  // The post-quantum key is optional: without an id, a path or the file, both strings stay empty
  // and the profile is listed with two keys. A file that exists but does not load stops the run
  // instead.
  if (!profile.pq_key_id.empty() && !profile.pq_private_key_path.empty() && FileExists(profile.pq_private_key_path)) {
    auto pq = pemio::LoadPQPrivateKey(profile.pq_private_key_path);
    if (!pq) {
      return Stoppedf("Error: %s: %v\n", name, pq.error());
    }
    // Derived from the private key, so the document does not depend on a public key file being
    // present or current.
    auto pq_public = mldsa44::PublicKeyFromPrivate(*pq);
    if (!pq_public) {
      return Stoppedf("Error: %s: post-quantum key: %v\n", name, pq_public.error());
    }
    pq_text = multibase::EncodeKey(multibase::Kind::kMLDSA44, *pq_public);
    pq_id = profile.pq_key_id;
  }

  auto appended = didcore::AppendKeys(document, {.public_key_multibase = signing_text,
                                       .encrypt_key_multibase = encrypt_text, .key_id = profile.key_id,
                                       .encrypt_key_id = profile.encrypt_key_id, .pq_key_multibase = pq_text,
                                       .pq_key_id = pq_id, .controller = controller});
  if (!appended) {
    return Stoppedf("Error: %s: %v\n", name, appended.error());
  }
  // Replaces the caller's copy in memory, so the next profile's keys are appended after these.
  document = std::move(*appended);
  progress.out << console::Sprintf("  + %s: #%s, #%s%s %s\n", name, profile.key_id, profile.encrypt_key_id,
                                   pq_id.empty() ? std::string() : ", #" + pq_id, outcome);
  return true;
}

// ReconcileLocked runs the steps that hold the config lock: from loading config.json to saving it.
errors::Result<Reconciled> ReconcileLocked(const fs::path& home, const console::Progress& progress) {
  const fs::path config_path = home / config::kConfigFileName;
  auto loaded = config::Load(config_path);
  if (!loaded) {
    return Stoppedf("Error: %v\n", loaded.error());
  }
  Reconciled r{.config = std::move(*loaded)};
  auto org = setup::FindOrgProfile(r.config);
  if (!org) {
    return Stop(
        "Error: no organisation profile (keyType org / key id active) in config.json.\n"
        "       Run `quorvane-setup --managed TOKEN UUID` or `business --self-managed` first.\n");
  }
  // Copied out of the map, because adoption and the loop below change r.config.profiles; org_did
  // refers into this copy.
  r.org_name = org->first;
  r.org = org->second;
  const std::string& org_did = r.org.did;

  const fs::path did_json = home / config::kDocumentFileName;
  auto text = files::ReadFile(did_json);
  if (!text) {
    return Stoppedf("Error: no %s \u2014 set up the organisation identity first\n", did_json);
  }
  auto parsed = didcore::ParseDIDDocument(*text);
  if (!parsed) {
    return Stoppedf("Error: invalid did.json: %v\n", parsed.error());
  }
  r.document = std::move(*parsed);
  // ReconcileProfile accepts profiles by the org profile's DID, so a did.json with another id
  // would collect keys that belong to a different document.
  if (r.document.id != org_did) {
    return Stoppedf("Error: did.json is %s but the org profile is %s\n", r.document.id, org_did);
  }
  progress.out << console::Sprintf("  Organisation: %s (profile %s)\n", org_did, r.org_name);

  // A snapshot by key id, taken before the loop: it shows what did.json listed at the start, not
  // the keys appended for earlier profiles in this run.
  std::map<std::string, std::string> published;
  std::string controller = r.document.id;
  for (const didcore::VerificationMethod& method : didcore::Items(r.document.verification_method)) {
    const std::string key_id = KeyIDOf(method.id);
    published[key_id] = method.public_key_multibase;
    // New keys get the same controller as the organisation's own signing key; if that key is not
    // listed, the document's id is used.
    if (key_id == r.org.key_id) {
      controller = method.controller;
    }
  }

  // Runs before the loop so that an adopted folder has its keys published in the same run.
  bool config_changed = AdoptKeyDirectories(r.config, config::KeysDir(home), org_did, progress);
  // Taken by non-const reference: an encryption path set by ReconcileProfile has to land in
  // r.config to be saved.
  for (auto& [name, profile] : r.config.profiles) {  // a std::map: ascending byte order
    if (name == r.org_name) {
      continue;
    }
    auto added =
        ReconcileProfile(name, profile, org_did, published, controller, r.document, config_changed, progress);
    // One profile that cannot be read ends the whole run, so no did.json with just some of the
    // profiles is written.
    if (!added) {
      return std::unexpected(std::move(added.error()));
    }
    r.added += *added ? 1 : 0;
  }
  r.config_changed = config_changed;
  return r;
}

}  // namespace

errors::Result<ReconcileSummary> Reconcile(const ReconcileRequest& request, const console::Progress& progress) {
  const fs::path& home = request.home;
  // The set-up lock covers the key files, did.json and its signature; the config lock only config.json.
  auto held = setup::LockAndFinishRotations(home, progress.recovery);
  if (!held) {
    return std::unexpected(std::move(held.error()));
  }
  // config.json, did.json and its sidecar change together, all under the config lock: config.json is staged
  // with the document when the document changes, and saved alone only when it does not.
  Reconciled r;
  int reencoded = 0;
  std::size_t written_size = 0;
  // Filled inside the lock and read after it. An error means that placing the document failed; a
  // value tells whether the sidecar was re-signed.
  std::optional<errors::Result<bool>> placed;  // none: did.json stays as it is
  auto locked = config::WithLock(home, config::kConfigLockTimeout, [&]() -> errors::Status {
    auto done = ReconcileLocked(home, progress);
    if (!done) {
      return std::unexpected(std::move(done.error()));
    }
    r = std::move(*done);
    // Runs even when no key was added, as old encodings alone are reason enough to write: added 0
    // and reencoded 2 still leads to staging.
    reencoded = didcore::NormalizeKeyEncodings(&r.document);
    if (reencoded > 0) {
      progress.out << console::Sprintf(
          "  ~ %d key(s) re-encoded in the standard multibase form (z6Mk\u2026, same keys)\n", reencoded);
    }
    if (r.added == 0 && reencoded == 0) {
      // Reached, for example, when a folder was adopted whose signing key did.json already lists:
      // config.json gains a profile while the document stays as it is.
      if (r.config_changed) {
        if (auto saved = config::Save(r.config, home / config::kConfigFileName); !saved) {
          return Stoppedf("Error: %v\n", saved.error());
        }
      }
      return {};
    }
    auto bytes = didcore::DocumentFileBytes(r.document);
    if (!bytes) {
      return Stoppedf("Error: %v (nothing changed)\n", bytes.error());
    }
    // Kept for the low-room warning, which is printed after the lock is released, when bytes is
    // gone.
    written_size = bytes->size();
    // A staging failure goes into placed and not into the status, so the lambda still returns
    // success and the error is handled further down.
    placed = setup::StageHomeDocument({.home = home,
                                       .org_name = r.org_name,
                                       .did_json = home / config::kDocumentFileName,
                                       .bytes = *bytes,
                                       .org = r.org,
                                       .config = r.config_changed ? &r.config : nullptr,
                                       .kind = setup::StagedRotation::Kind::kReconciliation},
                                      progress);
    return {};
  });
  progress.out << std::flush;
  // Covers both a config lock that could not be taken and a step that stopped under it.
  if (!locked) {
    return std::unexpected(std::move(locked.error()));
  }
  // Returns before the push is considered: request.push uploads only a document that this run
  // changed.
  if (!placed) {
    progress.out << "  Nothing to add; did.json already lists every organisation profile.\n";
    return ReconcileSummary{};
  }
  if (!*placed) {
    progress.out << std::flush;
    return std::unexpected(std::move(placed->error()));
  }
  progress.out << console::Sprintf("  did.json updated (%d profile(s) added, %d key(s) re-encoded)\n", r.added,
                                   reencoded);
  if (const std::string room = didcore::LowRoomWarning(written_size); !room.empty()) {
    progress.err << console::Sprintf("  Warning: %s\n", room) << std::flush;
  }
  if (**placed) {
    progress.out << "  did.json.vrfy re-signed\n";
  }
  // From here on did.json is already replaced on disk, whatever becomes of the upload.
  ReconcileSummary summary{.changed = true};
  if (!request.push) {
    return summary;
  }
  if (!r.config.IsManaged()) {
    progress.out << "  Self-managed: publish did.json to your domain to make the change live.\n";
    return summary;
  }
  // Failing to settle on an identity is returned as the run's error, while a failed upload is
  // reported through summary.push.
  auto publisher = r.config.PublishIdentity(request.identity);
  if (!publisher) {
    progress.out << std::flush;
    return std::unexpected(std::move(publisher.error()));
  }
  progress.out << console::Sprintf("  Publishing with identity %s\n", publisher->id) << std::flush;
  // Sends the document in memory from which the written bytes were made, so did.json is not read
  // again.
  setup::DocumentPushed pushed =
      setup::PushDocument(request.client_for(publisher->identity),
                          {.name = "active", .customer_id = publisher->identity.customer_id, .document = r.document});
  if (!pushed.document) {
    // Kept beside changed = true instead of returned as an error, so the caller can tell that the
    // local update stands and just the upload failed.
    summary.push = std::move(pushed.document.error());
    return summary;
  }
  progress.out << "  Pushed to the managed service\n" << std::flush;
  return summary;
}

}  // namespace quorvane::publish
