/*
 * Replaces the home's did.json, and config.json when one is given, as one staged change with a
 * fresh signature beside the document. StageHomeDocument writes each new file into a staging
 * folder, registers where it belongs, and leaves the move into place to Commit. A signature that
 * cannot be made does not stop the document. FindOrgProfile picks the profile whose keys can sign,
 * and KeysToRetire relies on it to learn whether a signer remains once a profile is gone.
 */
#include "internal/setup/home_document.h"

#include <sys/stat.h>

#include <cstdint>
#include <set>
#include <vector>

#include "internal/config/key_folder.h"
#include "internal/console/safe_text.h"
#include "internal/didcore/document.h"
#include "internal/pemio/keyfile.h"
#include "internal/setup/document_sidecar.h"
#include "internal/vrfy/vrfy.h"
#include "platform/files/atomic_file.h"
#include "platform/files/files.h"

namespace quorvane::setup {
namespace {

namespace fs = std::filesystem;

// Resign signs did.json again with the organisation key, and its ML-DSA-44 key when it has one.
// `did_json` is the file signed (the staged copy), `shown` the one the messages name. It tells whether the
// sidecar was written; the caller says so once it is in place.
bool Resign(const fs::path& did_json, const fs::path& shown, std::int64_t size, const config::Profile& org,
            const console::Progress& progress) {
  // The Ed25519 key is indispensable: without it no sidecar is written and the result is false.
  auto key = pemio::LoadEd25519PrivateKey(org.private_key_path);
  if (!key) {
    progress.err << console::Sprintf("  Warning: could not load the org key to re-sign: %v\n", key.error());
    return false;
  }
  vrfy::CreateOptions options{.did = org.did, .key_id = org.key_id, .private_key = std::move(*key)};
  std::vector<std::uint8_t> pq_key;
  // The ML-DSA-44 key is optional. If its id or path is empty, the Ed25519 key signs alone without
  // a warning; if both are set but loading fails, a warning goes out and signing continues.
  if (!org.pq_key_id.empty() && !org.pq_private_key_path.empty()) {
    if (auto pq = pemio::LoadPQPrivateKey(org.pq_private_key_path)) {
      pq_key = std::move(*pq);
      options.pq_key_id = org.pq_key_id;
      options.pq_private_key = pq_key;
    } else {
      progress.err << console::Sprintf(
          "  Warning: could not load the org ML-DSA-44 key: %v \u2014 %s is signed without its ML-DSA-44 proof\n",
          pq.error(), vrfy::SidecarPath(shown));
    }
  }
  if (auto signed_ok = SignDidJson(did_json, size, std::move(options)); !signed_ok) {
    progress.err << StaleSidecarWarning(signed_ok.error(), vrfy::SidecarPath(shown));
    return false;
  }
  return true;
}

}  // namespace

// Gives the "#id" fragments of the keys that leave use with this profile and stand in did.json. An
// unknown name, an unreadable document and a missing signer all give an empty list, so a caller
// cannot tell them from having nothing to retire.
std::vector<std::string> KeysToRetire(const fs::path& home, const config::Config& config, const std::string& name) {
  const auto found = config.profiles.find(name);
  if (found == config.profiles.end()) {
    return {};
  }
  const config::Profile& profile = found->second;
  // Retired keys are published only in a document signed anew: someone must be left to sign it.
  config::Config after = config;
  // Only the copy loses the profile. If it was the sole one able to sign, the list is empty.
  after.profiles.erase(name);
  if (!FindOrgProfile(after)) {
    return {};
  }
  auto text = files::ReadFile(home / config::kDocumentFileName);
  if (!text) {
    return {};
  }
  auto doc = didcore::ParseDIDDocument(*text);
  if (!doc || doc->id != profile.did) {
    return {};
  }
  std::set<std::string> held;  // the ids other profiles of the same DID hold
  for (const auto& [other_name, other] : config.profiles) {
    if (other_name != name && other.did == profile.did) {
      // A key id shared with another profile of the same DID is still in use and must not be
      // retired: if both have key_id "active", "#active" is left out.
      held.insert({other.key_id, other.encrypt_key_id, other.pq_key_id});
    }
  }
  std::vector<std::string> out;
  for (const std::string& id : {profile.key_id, profile.encrypt_key_id, profile.pq_key_id}) {
    if (id.empty() || held.contains(id)) {
      continue;
    }
    const std::string fragment = "#" + id;
    for (const didcore::VerificationMethod& vm : didcore::Items(doc->verification_method)) {
      // Comparing from the last '#' matches both "did:web:example.com#k1" and a bare "#k1" with
      // "#k1", but not "#k10".
      if (const auto hash = vm.id.rfind('#'); hash != std::string::npos && vm.id.substr(hash) == fragment) {
        out.push_back(fragment);
        break;
      }
    }
  }
  return out;
}

// The first pass goes through all profiles, so an explicit "org" type wins over a profile merely
// keyed "active", whatever their order. The second pass excludes DIDs containing ":public:" or
// ":user:", such as did:web:users.example.com:user:1234. The profile returned is a copy.
std::optional<std::pair<std::string, config::Profile>> FindOrgProfile(const config::Config& config) {
  for (const auto& [name, profile] : config.profiles) {
    if (profile.key_type == "org") {
      return std::pair{name, profile};
    }
  }
  for (const auto& [name, profile] : config.profiles) {
    if (profile.key_id == "active" && !profile.did.contains(":public:") && !profile.did.contains(":user:")) {
      return std::pair{name, profile};
    }
  }
  return std::nullopt;
}


// True means the document went in with a new signature, false that it went in without one; an
// error means the commit did not complete.
errors::Result<bool> StageHomeDocument(const HomeDocumentWrite& write, const console::Progress& progress) {
  const fs::path& home = write.home;
  const fs::path& did_json = write.did_json;
  const std::string& bytes = write.bytes;
  config::Config* config = write.config;
  auto staged = StagedRotation::Begin(home, write.org_name, write.kind);
  if (!staged) {
    return std::unexpected(std::move(staged.error()));
  }
  if (config != nullptr) {
    auto config_folder = staged->FolderFor(home);
    if (!config_folder) {
      return std::unexpected(std::move(config_folder.error()));
    }
    // Saving goes to the staged copy, so the home's own config.json keeps its content until
    // Commit.
    if (auto saved = config::Save(*config, *config_folder / config::kConfigFileName); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
    staged->Wrote();
    if (auto noted = staged->Replace(std::string(config::kConfigFileName), config::kConfigFileName); !noted) {
      return std::unexpected(std::move(noted.error()));
    }
  }
  // The staging folder is asked for by the document's own parent, which need not be the home
  // itself.
  auto folder = staged->FolderFor(did_json.parent_path());
  if (!folder) {
    return std::unexpected(std::move(folder.error()));
  }
  const fs::path written = *folder / did_json.filename();
  if (auto saved = files::WriteFileAtomic(written, bytes, config::kDocumentMode); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  staged->Wrote();
  // The target is noted relative to the home: /h/did.json under /h becomes did.json.
  if (auto noted = staged->Replace(did_json.filename(), did_json.lexically_relative(home)); !noted) {
    return std::unexpected(std::move(noted.error()));
  }
  const fs::path sidecar = vrfy::SidecarPath(did_json);
  bool resigned = false;
  // lstat does not follow links, so a symbolic link counts as not regular even when it points to a
  // regular file. A missing sidecar makes lstat fail, and signing goes ahead.
  if (struct stat st{}; ::lstat(sidecar.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    // Nothing could be moved over it: the document goes in alone, as a failed signature leaves it.
    progress.err << StaleSidecarWarning(errors::Newf("writing did.json.vrfy: %s is not a regular file", sidecar), sidecar);
  } else if (Resign(written, did_json, static_cast<std::int64_t>(bytes.size()), write.org, progress)) {
    staged->Wrote();
    if (auto noted = staged->Replace(sidecar.filename(), sidecar.lexically_relative(home)); !noted) {
      return std::unexpected(std::move(noted.error()));
    }
    resigned = true;
  }
  auto placed = staged->Commit();
  if (!placed) {
    // The journal separates the two failures: without it nothing has changed, and with it a later
    // run completes the update from the staged folder, which must therefore be kept.
    if (!staged->JournalWritten()) {
      return errors::Failf("%v (nothing changed)", placed.error());
    }
    return errors::Failf("%v; the update stays staged in %s and the next set-up or quorvane-check finishes it",
                         placed.error(), staged->Folder());
  }
  return resigned;
}

}  // namespace quorvane::setup
