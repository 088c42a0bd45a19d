// The section of each profile: its key files, that each public key file belongs to its private key, that the
// keys load, and that the local and the published DID documents carry the same keys.
#include <string>
#include <system_error>

#include "cmd/quorvane-check/checks.h"
#include "internal/config/key_folder.h"
#include "internal/console/safe_text.h"
#include "internal/didcore/document_file.h"
#include "internal/multibase/multibase.h"
#include "internal/pemio/keyfile.h"
#include "internal/setup/backup.h"
#include "platform/files/files.h"
#include "platform/json/reader.h"
#include "platform/mldsa44/mldsa44.h"
#include "platform/text/format.h"

namespace quorvane::check {
namespace {

namespace fs = std::filesystem;
using multibase::Kind;

// Checks one profile in stages, each resting on the one before. CheckProfile first needs a usable
// name, the required fields, the key folder and the key files, and ends the section when one of
// these is missing. It then compares the key pairs and derives the public keys from the private
// files into a LocalKeys, the reference for both the local did.json and the published document.
// Documents and their method indexes come through the RunCache that the caller passes in, and
// findings go to the Report.
fs::path DirOf(const std::string& path) {
  fs::path dir = fs::path(path).parent_path();
  // A bare file name such as "my.key" has no parent, and an empty path has none either. Both give
  // ".", the current folder.
  return dir.empty() ? fs::path(".") : dir;
}

// An empty path stands for a field that is not set, and counts as missing like a path where
// nothing exists.
bool Examinable(const std::string& path) { return !path.empty() && files::Exists(path); }

// IsRegularFile tells whether what is at `path` (through links) is a file at all: a pipe or a device in a
// key file's place exists, but no key can be read from it.
bool IsRegularFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::path(path), ec) && !ec;
}

// Gives empty text for a value that is not an object, so callers can pass any method entry without
// testing its type.
std::string_view TextAt(const json::Value& object, std::string_view key) {
  return object.is_object() ? object.StringAt(key) : std::string_view();
}

// Callers come here only after the key itself has matched, so this concerns the way it is written
// and not which key it is. It adds a warning at most and does not change the outcome of the
// comparison.
void WarnLegacyEncoding(std::string_view where, std::string_view key_id, Kind kind, std::string_view text,
                        std::string_view advice, Report& report) {
  if (text.empty() || multibase::IsStandard(kind, text)) {
    return;
  }
  report.Warn(console::SprintfBlanked("%s: #%s uses the legacy key encoding (standard DID tools cannot read it) — %s",
                                      where, key_id, advice));
}

// The label chooses the algorithm as well as appearing in the messages: one that contains
// "Ed25519" uses the Ed25519 loaders, and any other uses the X25519 ones. "X25519 encryption" does
// not contain "Ed25519", so it takes the second branch. Rewording a label can therefore change
// which loader reads the files. The public half is computed from the private key and compared with
// the one read from the .pub file.
void CheckKeyPairConsistency(const std::string& private_path, const fs::path& public_path, std::string_view label,
                             Report& report) {
  bool same = false;
  if (label.find("Ed25519") != std::string_view::npos) {
    auto priv = pemio::LoadEd25519PrivateKey(private_path);
    if (!priv) {
      report.Fail(console::SprintfBlanked("%s: cannot load private key", label));
      return;
    }
    auto pub = pemio::LoadEd25519PublicKey(public_path);
    if (!pub) {
      report.Fail(console::SprintfBlanked("%s: cannot load .pub file", label));
      return;
    }
    same = priv->PublicKey() == *pub;
  } else {
    auto priv = pemio::LoadX25519PrivateKey(private_path);
    if (!priv) {
      report.Fail(console::SprintfBlanked("%s: cannot load private key", label));
      return;
    }
    auto pub = pemio::LoadX25519PublicKey(public_path);
    if (!pub) {
      report.Fail(console::SprintfBlanked("%s: cannot load .pub file", label));
      return;
    }
    same = priv->PublicKey() == *pub;
  }
  if (same) {
    report.Ok(console::SprintfBlanked("%s: .pub matches private key", label));
  } else {
    report.Fail(console::SprintfBlanked("%s: .pub does NOT match private key", label));
  }
}

// The profile's public keys in multibase form, derived from its private key files. An empty member
// means that the key did not load or, for `mldsa44`, that the profile has none set up. The
// comparisons skip empty members instead of calling them a mismatch.
struct LocalKeys {
  std::string ed25519;
  std::string x25519;
  std::string mldsa44;
};

// Returns true when no compared key is absent from the document or different in it. A document
// that is missing, unreadable or of another DID gives false, since nothing could be confirmed.
bool CheckLocalDocument(std::string_view name, const config::Profile& profile, const fs::path& home,
                        const LocalKeys& keys, RunCache& cache, Report& report) {
  const fs::path path = LocalDocumentPath(name, profile, home);
  const errors::Result<std::string>& bytes = cache.Bytes(path);
  // A file that does not exist is only a warning below, since it can be pulled again; any other
  // read error is a failure.
  if (!bytes && !errors::IsNotExist(bytes.error())) {
    report.Fail(console::SprintfBlanked("Local did.json unreadable: %s: %v", path, bytes.error()));
    return false;
  }
  if (!bytes) {
    report.Warn(
        console::SprintfBlanked("Local did.json missing: %s (run quorvane-setup --pull, or re-run setup)", path));
    return false;
  }
  const errors::Result<json::Value>& document = cache.Json(path);
  if (!document || !document->is_object()) {
    // Text that parses but is, say, a JSON array leaves no parse error to print, so the reason is
    // worded here.
    const std::string why = document ? "not a JSON object" : document.error().Text();
    report.Fail(console::SprintfBlanked("Local did.json unreadable: %s: %v", path, why));
    return false;
  }
  const std::string_view id = document->StringAt("id");
  // The methods of another DID's document say nothing about this profile's keys, so they are not
  // compared.
  if (id != profile.did) {
    report.Fail(console::SprintfBlanked("Local did.json is %s, not %s (%s)", id, profile.did, path));
    return false;
  }
  // Exactly the maximum still passes; one byte more fails. The key comparison goes on regardless,
  // so the size alone does not make the function return false.
  if (bytes->size() > didcore::kMaxDocumentBytes) {
    report.Fail(console::SprintfBlanked(
        "Local did.json is %d bytes, more than the %d bytes (1 MiB) a verifier reads of a DID document: "
        "published so, none of its keys verifies anything (%s)",
        bytes->size(), didcore::kMaxDocumentBytes, path));
  }
  // Asked for only once this path has parsed as an object, because the loop below uses the pointer
  // directly. Keep that order.
  const MethodIndex* methods = cache.Methods(path);
  bool matched = true;
  // The table refers to the strings in `profile` and `keys` without copying them; both outlive the
  // loop.
  const struct {
    const std::string& key_id;
    Kind kind;
    std::string_view word;
    const std::string& local;
  } kKeys[] = {
      {profile.key_id, Kind::kEd25519, "signing", keys.ed25519},
      {profile.encrypt_key_id, Kind::kX25519, "encryption", keys.x25519},
      {profile.pq_key_id, Kind::kMLDSA44, "post-quantum", keys.mldsa44},
  };
  for (const auto& k : kKeys) {
    // A key with no id or no loaded value cannot be compared, and leaves `matched` as it is.
    // CheckProfile reports a configured key that fails to load.
    if (k.key_id.empty() || k.local.empty()) {
      continue;
    }
    const json::Value* method = methods->Find(k.key_id);
    if (method == nullptr) {
      report.Fail(console::SprintfBlanked("Local did.json: #%s not in the document (%s)", k.key_id, path));
      matched = false;
      continue;
    }
    const std::string_view published = TextAt(*method, "publicKeyMultibase");
    // SameKey also accepts a key in the legacy encoding, which is why the encoding gets a warning
    // of its own after a match.
    if (multibase::SameKey(k.kind, published, k.local)) {
      report.Ok(console::SprintfBlanked("Local did.json: #%s matches the local %s key", k.key_id, k.word));
      WarnLegacyEncoding("Local did.json", k.key_id, k.kind, published,
                         "refresh this copy from the published one: quorvane-setup --pull", report);
    } else {
      report.Fail(console::SprintfBlanked(
          "Local did.json: #%s is a DIFFERENT %s key than keys/%s — the file was pulled from the service or "
          "written by another machine's enrolment; --push would publish the wrong keys",
          k.key_id, k.word, name));
      matched = false;
    }
  }
  if (matched) {
    return true;
  }
  // Looks for the document's full name with ".backup" added, so did.json gives did.json.backup.
  // This is asked only after a mismatch, where a replaced file would explain it.
  if (files::Exists(path.native() + ".backup")) {
    report.Info(console::SprintfBlanked("  %s.backup exists — a --pull replaced the file", path));
  }
  return false;
}

// Presence and equality are reported separately, so a key can be found and still be a mismatch.
// `advice` is used only when the key matches but its encoding is the legacy one.
void CheckRemoteKey(const MethodIndex& document, std::string_view advice, const std::string& key_id, Kind kind,
                    const std::string& local, Report& report) {
  const json::Value* method = document.Find(key_id);
  if (method == nullptr) {
    report.Fail(console::SprintfBlanked("Published: #%s NOT found in remote did.json", key_id));
    return;
  }
  report.Ok(console::SprintfBlanked("Published: #%s found in remote did.json", key_id));
  // Without a local key only presence can be told; comparing would report a mismatch for a key
  // that was never loaded.
  if (local.empty()) {
    return;
  }
  const std::string_view published = TextAt(*method, "publicKeyMultibase");
  if (multibase::SameKey(kind, published, local)) {
    report.Ok(console::SprintfBlanked("Key match: #%s local == remote", key_id));
    WarnLegacyEncoding("Published", key_id, kind, published, advice, report);
  } else {
    report.Fail(console::SprintfBlanked("Key MISMATCH: #%s local != remote", key_id));
  }
}

}  // namespace

// The match is exact, including case: "org" is known, while "Org" gives "Unknown (Org)".
std::string ProfileTypeLabel(std::string_view key_type) {
  if (key_type == "org") return "Business (org)";
  if (key_type == "department") return "Business (department)";
  if (key_type == "internal") return "Business (staff/internal)";
  if (key_type == "personal") return "Business (personal)";
  if (key_type == "individual") return "Individual (Quorvane-hosted)";
  if (key_type == "member") return "Business (member)";
  if (key_type == "shared") return "Business (shared profile)";
  return console::SprintfBlanked("Unknown (%s)", key_type);
}

// Returns the first method whose id ends in "#" and the key id, or null when there is none or the
// document has another shape. The "#" keeps "key-1" from matching "did:web:a.example#old-key-1".
// The pointer leads into `document` and is valid only as long as that value lives unchanged.
const json::Value* FindMethod(const json::Value& document, std::string_view key_id) {
  const json::Value* methods = document.is_object() ? document.Find("verificationMethod") : nullptr;
  if (methods == nullptr || !methods->is_array()) {
    return nullptr;
  }
  const std::string suffix = "#" + std::string(key_id);
  for (const json::Value& method : methods->items()) {
    if (!method.is_object()) {
      continue;
    }
    const json::Value* id = method.Find("id");
    if (id != nullptr && id->is_string() && id->text().ends_with(suffix)) {
      return &method;
    }
  }
  return nullptr;
}

// The first test that fits decides. An individual profile, or a DID containing ":user:", has its
// document under user/<name>/, and one containing ":public:" under public/<name>/. The rest share
// the document directly in `home`, so several profiles can get the same path. The name becomes a
// folder here, which is why CheckProfile checks it first.
fs::path LocalDocumentPath(std::string_view name, const config::Profile& profile, const fs::path& home) {
  if (profile.key_type == "individual" || profile.did.find(":user:") != std::string::npos) {
    return home / "user" / name / config::kDocumentFileName;
  }
  if (profile.did.find(":public:") != std::string::npos) {
    return home / "public" / name / config::kDocumentFileName;
  }
  return home / config::kDocumentFileName;
}

// Derives the public key from the private file instead of reading the .pub file, so the result
// describes the key that would really sign. A load failure gives an empty string, and the reason
// is dropped.
std::string LoadEd25519Multibase(const fs::path& path) {
  auto key = pemio::LoadEd25519PrivateKey(path);
  return key ? multibase::EncodeKey(Kind::kEd25519, key->PublicKey().bytes) : std::string();
}

std::string LoadX25519Multibase(const fs::path& path) {
  auto key = pemio::LoadX25519PrivateKey(path);
  return key ? multibase::EncodeKey(Kind::kX25519, key->PublicKey().bytes) : std::string();
}

// Two steps can fail, reading the private key and computing the public key from it; both give an
// empty string.
std::string LoadMLDSA44Multibase(const fs::path& path) {
  auto raw = pemio::LoadPQPrivateKey(path);
  if (!raw) {
    return {};
  }
  auto pub = mldsa44::PublicKeyFromPrivate(*raw);
  return pub ? multibase::EncodeKey(Kind::kMLDSA44, *pub) : std::string();
}

void CheckProfile(std::string_view name, const config::Profile& profile, const fs::path& home,
                  const Documents& documents, RunCache& cache, Report& report) {
  report.Info(console::SprintfBlanked("Type: %s", ProfileTypeLabel(profile.key_type)));
  // The name becomes the folder of the profile's own document; one that leaves user/ or public/ is not
  // followed.
  if (auto plain = setup::CheckProfileName(name); !plain) {
    report.Fail(plain.error().Text());
    return;
  }
  // The encryption key's path is not required here. When it is empty, the file loop below reports
  // it as missing and the section ends there.
  if (profile.did.empty() || profile.key_id.empty() || profile.private_key_path.empty()) {
    report.Fail("Missing required fields (did, keyId, privateKeyPath)");
    return;
  }
  report.Ok(console::SprintfBlanked("DID: %s", profile.did));

  const fs::path key_dir = DirOf(profile.private_key_path);
  std::error_code ec;
  // With the error code the call does not throw; a path that cannot be examined gives false and is
  // reported as missing.
  if (!fs::is_directory(key_dir, ec)) {
    report.Fail(console::SprintfBlanked("Key directory missing: %s", key_dir));
    return;
  }
  report.Ok(console::SprintfBlanked("Key directory: %s", key_dir));

  const bool has_pq = !profile.pq_key_id.empty() && !profile.pq_private_key_path.empty();
  // The order matters: the pair checks below take the public files as files[1] and files[3], so
  // new entries belong at the end. Each public file is looked for beside its own private key,
  // which need not be in `key_dir`.
  std::vector<std::pair<std::string_view, std::string>> files = {
      {config::kSigningKey.name, profile.private_key_path},
      {config::kSigningPublic.name, (key_dir / config::kSigningPublic.name).native()},
      {config::kEncryptionKey.name, profile.encrypt_key_path},
      {config::kEncryptionPublic.name, (DirOf(profile.encrypt_key_path) / config::kEncryptionPublic.name).native()},
  };
  if (has_pq) {
    files.emplace_back(config::kPQKey.name, profile.pq_private_key_path);
    files.emplace_back(config::kPQPublic.name, (DirOf(profile.pq_private_key_path) / config::kPQPublic.name).native());
  }
  // Only noted in the loop, so that one run names each missing file before the section stops.
  bool missing = false;
  for (const auto& [label, path] : files) {
    if (!Examinable(path)) {
      report.Fail(console::SprintfBlanked("%s: MISSING (%s)", label, path));
      missing = true;
    } else if (!IsRegularFile(path)) {
      report.Fail(console::SprintfBlanked("%s: %s: not a regular file", label, path));
      missing = true;
    } else {
      report.Ok(console::SprintfBlanked("%s: exists", label));
    }
  }
  if (missing) {
    return;
  }

  CheckKeyPairConsistency(profile.private_key_path, files[1].second, "Ed25519 signing", report);
  CheckKeyPairConsistency(profile.encrypt_key_path, files[3].second, "X25519 encryption", report);

  LocalKeys keys{.ed25519 = LoadEd25519Multibase(profile.private_key_path),
                 .x25519 = LoadX25519Multibase(profile.encrypt_key_path)};
  if (keys.ed25519.empty()) {
    report.Fail("Ed25519 private key: cannot load PEM");
  } else {
    report.Ok("Ed25519 private key: loadable");
  }
  if (keys.x25519.empty()) {
    report.Fail("X25519 private key: cannot load PEM");
  } else {
    report.Ok("X25519 private key: loadable");
  }
  if (has_pq) {
    keys.mldsa44 = LoadMLDSA44Multibase(profile.pq_private_key_path);
    if (keys.mldsa44.empty()) {
      report.Fail("ML-DSA-44 private key: cannot load");
    } else {
      report.Ok("ML-DSA-44 private key: loadable");
    }
  }

  // Kept until the end, where a false value adds the hint about publishing the keys. Without a
  // remote document the section returns before that hint.
  const bool matched = CheckLocalDocument(name, profile, home, keys, cache, report);

  auto published = documents.find(profile.did);
  if (published == documents.end()) {
    report.Warn("Remote DID document unavailable — skipping remote checks");
    return;
  }
  // The way to re-encode depends on who manages the document: an individual profile, or one tied
  // to no identity, gets the command to run, and the others are pointed to the service.
  const std::string advice = profile.key_type == "individual" || profile.identity.empty()
                                 ? "run: quorvane-keytool --reencode " + std::string(name)
                                 : std::string("the Quorvane managed service re-encodes it; afterwards: quorvane-setup --pull");
  const MethodIndex& remote = cache.MethodsOf(published->second);
  CheckRemoteKey(remote, advice, profile.key_id, Kind::kEd25519, keys.ed25519, report);
  CheckRemoteKey(remote, advice, profile.encrypt_key_id, Kind::kX25519, keys.x25519, report);
  // This asks for the id alone, while `has_pq` needs the key path too. With an id but no path, the
  // local key stays empty and only its presence is checked.
  if (!profile.pq_key_id.empty()) {
    CheckRemoteKey(remote, advice, profile.pq_key_id, Kind::kMLDSA44, keys.mldsa44, report);
  }
  // Profiles that share a DID share its documents: they are compared once. Without a document of its own
  // the home cannot tell its retired keys, and the missing file was reported above.
  const auto& local = cache.Json(LocalDocumentPath(name, profile, home));
  // The order of the two tests matters: the DID's one comparison is asked for only when this
  // profile has a parsed local document to compare.
  if (local && cache.FirstComparisonOf(profile.did)) {
    std::vector<std::string> own;
    for (const std::string* k : {&keys.ed25519, &keys.x25519, &keys.mldsa44}) {
      // An empty string stands for a key that was not loaded, not for a key held.
      if (!k->empty()) {
        own.push_back(*k);
      }
    }
    CheckPublishedKeysHeld(published->second, *local, own, report);
  }
  if (!matched) {
    report.Info(console::SprintfBlanked("  Publish these keys with history: quorvane-keytool --rotate %s", name));
  }
}

}  // namespace quorvane::check
