// The sections "DID Freshness" and "Key History".
#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "cmd/quorvane-check/checks.h"
#include "internal/config/key_folder.h"
#include "internal/console/safe_text.h"
#include "internal/crypto/sha256.h"
#include "internal/didcore/resolve.h"
#include "internal/didcore/web_host.h"
#include "internal/multibase/multibase.h"
#include "internal/setup/backup.h"
#include "internal/setup/document_sidecar.h"
#include "internal/verifier/verifier.h"
#include "internal/vrfy/vrfy.h"
#include "platform/files/files.h"
#include "platform/json/binding.h"
#include "platform/text/format.h"
#include "platform/text/time.h"

namespace quorvane::check {
namespace {

namespace fs = std::filesystem;

// What the key table reads of a DID document; every other member is ignored.
struct KeyEntry {
  std::string id;
  std::string type;
  std::string created;
  // Shown only for entries of keyHistory; in verificationMethod it is read but not used.
  std::string deactivated;

  static constexpr auto JsonFields() {
    return std::tuple{
        json::Field("id", &KeyEntry::id),
        json::Field("type", &KeyEntry::type),
        json::Field("created", &KeyEntry::created),
        json::Field("deactivated", &KeyEntry::deactivated),
    };
  }
};

// The two lists decide the status in the table: an entry counts as active or deactivated by the
// list it stands in, not by its own fields.
struct KeyHistoryView {
  std::vector<KeyEntry> verification_method;
  std::vector<KeyEntry> key_history;

  static constexpr auto JsonFields() {
    return std::tuple{
        json::Field("verificationMethod", &KeyHistoryView::verification_method),
        json::Field("keyHistory", &KeyHistoryView::key_history),
    };
  }
};

// Goes by the type name alone and does not look at the key. A type not listed here is shown
// unchanged, so its row still appears.
std::string KeyTypeLabel(std::string_view type) {
  if (type == "Ed25519VerificationKey2020") return "Ed25519 (signing)";
  if (type == "X25519KeyAgreementKey2020") return "X25519 (encryption)";
  if (type == "Multikey") return "ML-DSA-44 (PQ signing)";
  return std::string(type);
}

// Cuts at the last '#' and drops it: "did:web:example.com#key-1" gives "key-1". An id without '#'
// is returned whole.
std::string KeyIdOf(std::string_view id) {
  const std::size_t hash = id.rfind('#');
  return std::string(hash == std::string_view::npos ? id : id.substr(hash + 1));
}

// Used for the heading as well as the keys, so the columns line up. The widths are minimums. After
// the indent, the first three columns and their spaces take 20+1+28+1+12+1 = 63 places, so the
// status starts at the 64th.
std::string Row(std::string_view id, std::string_view type, std::string_view created, std::string_view status) {
  return console::SprintfBlanked("  %-20s %-28s %-12s %s\n", id, type, created, status);
}

// Returns a pointer into config.profiles, valid only while that map is left alone, or null when
// the active name is empty of a match.
const config::Profile* ActiveProfile(const config::Config& config) {
  auto it = config.profiles.find(config.active_profile);
  return it == config.profiles.end() ? nullptr : &it->second;
}

}  // namespace

// Gives a date without the time: "2024-05-01T10:00:00Z" becomes "2024-05-01". Text that does not
// parse is cut to its first ten characters rather than rejected, so a bad date still shows in the
// table; shorter text is kept whole.
std::string FormatTimestamp(std::string_view text) {
  if (text.empty()) {
    return "—";
  }
  if (auto t = text::ParseRFC3339(text)) {
    const text::CivilTime c = t->Civil();
    return console::SprintfBlanked("%04d-%02d-%02d", c.year, c.month, c.day);
  }
  return std::string(text.substr(0, 10));
}

// Applies only to an active profile of type "org". The managed copy comes from the caller's
// documents, and only the live one is fetched here. A comparison that cannot be made is a warning;
// a live key that is missing or different is a failure.
void CheckDIDFreshness(const config::Config& config, const Documents& documents, Report& report) {
  const config::Profile* active = ActiveProfile(config);
  if (active == nullptr || active->key_type != "org") {
    return;
  }
  auto managed = documents.find(active->did);
  if (managed == documents.end()) {
    report.Warn("Cannot check DID freshness — managed DID document unavailable");
    return;
  }
  const std::string domain = didcore::WebHost(active->did);
  // The domain's own document, its port decoded as every did:web address is.
  const std::string live_url = didcore::DIDToURL(std::string(didcore::kWebPrefix) + domain).value_or("");
  // An empty URL means the domain could not be turned into an address. It becomes an error without
  // a fetch, so both cases end in the same warning below, and the address shown is then built from
  // the bare domain.
  auto live = live_url.empty() ? errors::Result<json::Value>(errors::Fail("invalid host")) : FetchRemoteDoc(live_url);
  const std::string shown =
      live_url.empty() ? console::SprintfBlanked("https://%s/.well-known/did.json", domain) : live_url;
  if (!live) {
    report.Warn(console::SprintfBlanked("Cannot fetch live DID from %s — freshness check skipped", shown));
    return;
  }
  const json::Value* managed_key = FindMethod(managed->second, "active");
  const json::Value* live_key = FindMethod(*live, "active");
  // The managed side is tested first: without its key there is nothing to hold the live document
  // to, so that is no failure of the live one. Both pointers are known to be set by the time the
  // keys are compared.
  if (managed_key == nullptr) {
    report.Warn("No #active key in managed DID document");
  } else if (live_key == nullptr) {
    // The keys are compared through SameKey as Ed25519 keys, not as plain strings.
    report.Fail(console::SprintfBlanked("Live DID at %s has no #active key — domain DID is stale", shown));
  } else if (multibase::SameKey(multibase::Kind::kEd25519, live_key->StringAt("publicKeyMultibase"),
                                managed_key->StringAt("publicKeyMultibase"))) {
    report.Ok("DID freshness: live #active matches managed copy");
  } else {
    report.Fail(console::SprintfBlanked("DID freshness: live #active key DIFFERS from managed copy\n    Update %s ASAP",
                                        shown));
  }
}

// Gives home/user/<profile> for an individual, home/public/<profile> for another profile whose DID
// contains ":public:", and home itself otherwise or without an active profile. The only error is a
// profile name that fails its check.
errors::Result<fs::path> ActiveDocumentDir(const config::Config& config, const fs::path& home) {
  const config::Profile* active = ActiveProfile(config);
  if (active == nullptr) {
    return home;
  }
  const bool individual = active->key_type == "individual";
  if (!individual && active->did.find(":public:") == std::string::npos) {
    return home;
  }
  // The document's folder is named after the profile; a name that leaves user/ or public/ names none.
  if (auto plain = setup::CheckProfileName(config.active_profile); !plain) {
    return std::unexpected(std::move(plain.error()));
  }
  // The name check has to come before this join: with std::filesystem, an absolute right-hand side
  // replaces home altogether, and ".." would climb out of it.
  return home / (individual ? "user" : "public") / config.active_profile;
}

namespace {

// WarnOfRotationRoom warns while there is little room left to rotate every key of the document once.
void WarnOfRotationRoom(const fs::path& document, RunCache& cache, Report& report) {
  // Leaves quietly when the bytes cannot be read, as CheckKeyHistory has reported that before
  // calling. A document that this stricter use cannot parse simply gets no warning about room.
  const errors::Result<std::string>& bytes = cache.Bytes(document);
  if (!bytes) {
    return;
  }
  auto doc = didcore::ParseDIDDocument(*bytes);
  if (!doc) {
    return;
  }
  if (const std::string room = didcore::RotationRoomWarning(*doc); !room.empty()) {
    // The text goes in as an argument and not as the format, so a percent sign in it is not taken
    // for a directive.
    report.Warn(console::SprintfBlanked("%s", room));
  }
}

}  // namespace

// Shows the keys of the did.json in dir as a table and then counts them. Unreadable or unparsable
// documents end the check early, so the table is printed only when complete.
void CheckKeyHistory(const fs::path& dir, RunCache& cache, Report& report) {
  const fs::path document = dir / config::kDocumentFileName;
  const errors::Result<std::string>& bytes = cache.Bytes(document);
  // A missing file is separated from other read errors: absence is only a warning, while a file
  // that is there but cannot be read is a failure.
  if (!bytes && !errors::IsNotExist(bytes.error())) {
    report.Fail(console::SprintfBlanked("Cannot check key history: %v", bytes.error()));  // a pipe or a device, say
    return;
  }
  if (!bytes) {
    report.Warn("No did.json found — cannot check key history");
    return;
  }
  const errors::Result<json::Value>& parsed = cache.Json(document);
  // A JSON error is carried over into the view's result, so broken JSON and JSON of the wrong
  // shape share one warning.
  auto view = parsed ? json::Decode<KeyHistoryView>(*parsed) : errors::Result<KeyHistoryView>(std::unexpected(parsed.error()));
  if (!view) {
    report.Warn("Could not parse did.json");
    return;
  }
  std::string table = Row("KEY ID", "TYPE", "CREATED", "STATUS");
  table += "  ";
  // The rule is 75 places wide, which leaves 12 for the status. A deactivated row such as
  // "deactivated 2024-05-01" has 22 and runs past it.
  for (int i = 0; i < 75; ++i) {
    table += "─";
  }
  table += "\n";
  for (const KeyEntry& key : view->verification_method) {
    table += Row(KeyIdOf(key.id), KeyTypeLabel(key.type), FormatTimestamp(key.created), "active");
  }
  // Both endings print the table, then the counts, then any warning about room. A step added to
  // one is needed in the other too.
  if (!view->key_history.empty()) {
    for (const KeyEntry& key : view->key_history) {
      table += Row(KeyIdOf(key.id), KeyTypeLabel(key.type), FormatTimestamp(key.created),
                   "deactivated " + FormatTimestamp(key.deactivated));
    }
    report.Plain(table);
    report.Ok(console::SprintfBlanked("Active keys: %d, Historical keys: %d", view->verification_method.size(),
                                      view->key_history.size()));
    WarnOfRotationRoom(document, cache, report);
    return;
  }
  table += "\n  No key history entries.\n";
  report.Plain(table);
  report.Ok(console::SprintfBlanked("Active keys: %d, Historical keys: 0", view->verification_method.size()));
  WarnOfRotationRoom(document, cache, report);
}

// Goes from cheap tests to strong ones: presence, reading, hash, proofs, then this home's own
// signature. The first failure ends it, so there is at most one Fail, and Ok is reached only when
// all have passed. A null config skips the test against the home's keys.
void CheckDocumentSidecar(const fs::path& dir, RunCache& cache, Report& report, const fs::path& home,
                          const config::Config* config) {
  const fs::path document = dir / config::kDocumentFileName;
  const fs::path sidecar = vrfy::SidecarPath(document);
  if (!files::EntryExists(sidecar) || !files::EntryExists(document)) {
    return;  // nothing signed here, or no document: said above
  }
  // Read once and passed on to each later step, so the hash, the proofs and the home's signature
  // are judged on the same sidecar even if the file changes meanwhile.
  auto sidecar_bytes = files::ReadFile(sidecar);
  if (!sidecar_bytes) {
    report.Fail(console::SprintfBlanked("did.json.vrfy cannot be read: %v", sidecar_bytes.error()));
    return;
  }
  auto parsed = vrfy::ParseBytes(*sidecar_bytes);
  if (!parsed) {
    report.Fail(console::SprintfBlanked("did.json.vrfy cannot be read: %v", parsed.error()));
    return;
  }
  // The document as this run read it (the key checks above read the same bytes): the bytes hashed are the
  // bytes whose keys check the proofs.
  const errors::Result<std::string>& bytes = cache.Bytes(document);
  auto digest = bytes ? crypto::Sha256(*bytes) : errors::Result<crypto::Sha256Digest>(std::unexpected(bytes.error()));
  if (!digest) {
    report.Fail(console::SprintfBlanked("did.json cannot be hashed: %v", digest.error()));
    return;
  }
  const std::string hash = crypto::HexLower(*digest);
  // Compared as text, so the sidecar's hash has to be lowercase hex as well. Testing it before the
  // proofs lets an outdated signature get its own message, with the way to mend it.
  if (parsed->payload.document_hash != hash) {
    // A writer that ended between the document and its signature, or a document changed by hand.
    report.Fail(
        console::SprintfBlanked("did.json.vrfy does not sign did.json as it is now (%s): sign it again, e.g. by "
                                "rotating the keys of the profile that owns it",
                                dir));
    return;
  }
  auto doc = didcore::ParseDIDDocument(*bytes);
  if (!doc) {
    report.Fail(console::SprintfBlanked("did.json.vrfy cannot be checked: did.json does not parse: %v", doc.error()));
    return;
  }
  // The proofs, with the document's own keys, as the verifier checks them.
  const verifier::Verification verified = verifier::VerifyProofs(*sidecar_bytes, *doc, hash);
  if (verified.error) {
    report.Fail(console::SprintfBlanked("did.json.vrfy does not sign did.json: %v", *verified.error));
    return;
  }
  // VerifyProofs reports trouble in two places, the optional error tested above and this text in
  // the result. Both must be empty before the proofs count.
  if (!verified.result.error.empty()) {
    report.Fail(console::SprintfBlanked("did.json.vrfy does not sign did.json: %s", verified.result.error));
    return;
  }
  // The document's own keys include whatever was added to it: a DID whose keys this home holds is signed
  // with those, or the sidecar proves nothing of the organisation.
  const bool holds_keys = config != nullptr && std::ranges::any_of(config->profiles, [&](const auto& entry) {
    // Holding keys means that a profile has the document's DID and its public signing key file is
    // in its folder. A matching DID alone is not enough, so a home without that file skips the
    // stricter test.
    return entry.second.did == doc->id &&
           files::Exists(config::KeyFolder(home, entry.first) / config::kSigningPublic.name);
  });
  // holds_keys is true only with a config, which is why config can be dereferenced here without
  // another test.
  if (holds_keys) {
    if (auto ours = setup::SignedByHome(home, *config, *bytes, *sidecar_bytes); !ours) {
      report.Fail(console::SprintfBlanked("did.json (%s) is not signed by this home: %v", dir, ours.error()));
      return;
    }
  }
  report.Ok("did.json.vrfy signs did.json as it is now");
  // Verifiers vouch for the document's keys other than the one DNS names (#active) only through a sidecar
  // signed under that key: one signed with another key of the document vouches for none of them.
  const bool has_active = std::ranges::any_of(didcore::Items(doc->verification_method),
                                              [](const didcore::VerificationMethod& vm) {
                                                return didcore::FragmentFromID(vm.id) == "active";
                                              });
  // This adds a warning after the Ok and does not withdraw it: a document with #active whose
  // sidecar is signed by #key-2 gets both. Without an #active key there is nothing to compare, so
  // no warning is given.
  if (has_active && verified.result.key_id != "active") {
    report.Warn(console::SprintfBlanked(
        "did.json.vrfy is signed with #%s, not #active, the key DNS names: verifiers vouch for the other keys of "
        "did.json only through a sidecar signed with #active — sign it again with the organisation's key",
        verified.result.key_id));
  }
}

}  // namespace quorvane::check
