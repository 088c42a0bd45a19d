/*
 * Sends local DID documents to the enrolment service, or prints which files to deploy by hand
 * where no service is involved. Push loads config.json, walks the profiles in map order and picks
 * the route: an individual profile goes to PushIndividualProfile, another profile with an identity
 * to PushBusinessProfile, and the rest get the deploy list. Both helpers print their own outcome
 * and hand back a bare bool, which Push folds into the summary, so a failed profile does not keep
 * the next from being tried.
 */
#include "internal/publish/push.h"

#include "internal/config/key_folder.h"
#include "internal/console/safe_text.h"
#include "internal/didcore/resolve.h"
#include "internal/setup/backup.h"
#include "internal/setup/deploy_files.h"
#include "internal/setup/document_upload.h"
#include "platform/files/files.h"
#include "platform/text/format.h"

namespace quorvane::publish {
namespace {

namespace fs = std::filesystem;

// Decides both the file read and the upload name, which have to agree. The colons on both sides
// matter: did:web:example.com:public:sales matches, did:web:example.com:public does not.
bool IsPublic(const config::Profile& profile) { return profile.did.contains(":public:"); }

// BusinessDocument is where the document of a profile that is not a professional's lies: public/<name>/
// did.json for a DID with ":public:", else the home's did.json.
fs::path BusinessDocument(const fs::path& home, const std::string& name, const config::Profile& profile) {
  // A public profile "sales" gets public/sales/did.json under the home; profiles without
  // ":public:" share the home's file whatever their name.
  return IsPublic(profile) ? home / "public" / name / config::kDocumentFileName : home / config::kDocumentFileName;
}

// PushBusinessProfile uploads the business document, or the published department document, of a profile
// under an identity; it tells whether it was pushed.
bool PushBusinessProfile(const PushRequest& request, const std::string& name, const config::Profile& profile,
                         const config::Identity& identity, const console::Progress& progress) {
  progress.out << console::Sprintf("  Pushing DID for profile '%s'...\n", name) << std::flush;
  const fs::path path = BusinessDocument(request.home, name, profile);
  // The same names PullProfile asks the service for: "public/sales" for a public profile, plain
  // "sales" otherwise.
  const std::string upload = IsPublic(profile) ? "public/" + name : name;
  auto bytes = files::ReadFile(path);
  if (!bytes) {
    progress.err << console::Sprintf("  Warning: %v\n", bytes.error()) << std::flush;
    return false;
  }
  auto document = didcore::ParseDIDDocument(*bytes);
  if (!document) {
    progress.err << console::Sprintf("  Warning: invalid did.json: %v\n", document.error()) << std::flush;
    return false;
  }
  // Several profiles can point at the home's did.json, so without this check a profile with
  // another DID would upload a foreign document under its own name.
  if (document->id != profile.did) {
    progress.err << console::Sprintf("  Warning: %s is %s, not %s \u2014 not pushed\n", path, document->id,
                                     profile.did)
                 << std::flush;
    return false;
  }
  // The document is moved into the request, so the id check has to come before this and nothing
  // may read it afterwards.
  const setup::DocumentPushed pushed = setup::PushDocument(
      request.client_for(identity),
      {.name = upload, .customer_id = identity.customer_id, .document = std::move(*document)});
  if (!pushed.document) {
    progress.err << console::Sprintf("  Warning: %v\n", pushed.document.error()) << std::flush;
    return false;
  }
  progress.out << "  Pushed to managed service (server signs the .vrfy for business DIDs)\n" << std::flush;
  return true;
}

// PushIndividualProfile uploads user/<name>/did.json, its sidecar and its history as they lie on disk; it
// is true when every upload tried succeeded and the sidecar was there.
bool PushIndividualProfile(const PushRequest& request, const config::Config& config, std::string_view name,
                           const config::Profile& profile, const console::Progress& progress) {
  const fs::path document = request.home / "user" / std::string(name) / config::kDocumentFileName;
  // Kept as raw bytes and not parsed: the sidecar signs a hash of the exact file, so a document
  // written out afresh could stop matching it.
  auto bytes = files::ReadFile(document);
  if (!bytes) {
    progress.err << console::Sprintf("  Warning: profile '%s' has no local did.json (%v)\n", name, bytes.error())
                 << std::flush;
    return false;
  }
  const config::Identity* identity = config.IdentityFor(profile);
  // Push sends individual profiles here without looking at their identity, so both a missing
  // identity and an empty token are caught before client_for needs one.
  if (identity == nullptr || identity->api_token.empty()) {
    progress.err << console::Sprintf(
                        "  Warning: profile '%s' has no identity with a token; re-run quorvane-setup --managed for "
                        "it\n",
                        name)
                 << std::flush;
    return false;
  }
  progress.out << console::Sprintf("  Pushing files for profile '%s'...\n", name) << std::flush;
  const setup::DocumentPushed pushed = setup::PushDocument(
      request.client_for(*identity),
      {.name = std::string(name), .individual = true, .bytes = std::move(*bytes), .path = document});
  // The sidecar and history results are looked at only once did.json itself has gone up.
  if (!pushed.document) {
    progress.err << console::Sprintf("  Error pushing did.json: %v\n", pushed.document.error()) << std::flush;
    return false;
  }
  progress.out << "    did.json          pushed\n" << std::flush;

  // Gathers the result instead of returning early, so that a sidecar problem still leaves the
  // history reported.
  bool ok = true;
  switch (pushed.sidecar.state) {
    case setup::FilePushed::State::kPushed:
      progress.out << "    did.json.vrfy     pushed\n" << std::flush;
      break;
    case setup::FilePushed::State::kFailed:
      // Relies on kFailed coming with an error, since it is dereferenced without a check; the
      // history case below does the same.
      progress.err << console::Sprintf("  Error pushing did.json.vrfy: %v\n", *pushed.sidecar.error) << std::flush;
      ok = false;
      break;
    // A missing sidecar makes the push count as failed although did.json is already uploaded.
    default:
      progress.err << "  Warning: no local did.json.vrfy \u2014 sign it (or rotate) before pushing\n" << std::flush;
      ok = false;
      break;
  }
  switch (pushed.history.state) {
    case setup::FilePushed::State::kPushed:
      progress.out << "    did.json.vrfy.log pushed\n" << std::flush;
      break;
    case setup::FilePushed::State::kFailed:
      progress.err << console::Sprintf("  Error pushing did.json.vrfy.log: %v\n", *pushed.history.error)
                   << std::flush;
      ok = false;
      break;
    // Unlike a missing sidecar this is no failure: a profile whose key was never rotated has no
    // history yet.
    default:
      progress.out << "    did.json.vrfy.log none yet (created on first key rotation)\n" << std::flush;
      break;
  }

  // Printed even when ok is false, because did.json is up by now; a DID that gives no URL just
  // drops the line.
  if (auto url = didcore::DIDToURL(profile.did)) {
    progress.out << console::Sprintf("  Published at %s\n", *url) << std::flush;
  }
  return ok;
}

}  // namespace

errors::Result<PushSummary> Push(const PushRequest& request, const console::Progress& progress) {
  auto loaded = config::Load(request.home / config::kConfigFileName);
  if (!loaded) {
    return std::unexpected(std::move(loaded.error()));
  }
  const config::Config& config = *loaded;
  PushSummary summary;
  for (const auto& [name, profile] : config.profiles) {
    // One selector can match several profiles: "sales" takes the profile of that name and also one
    // whose key id is "sales".
    if (!request.selector.empty() && request.selector != name && request.selector != profile.key_id) {
      continue;
    }
    // Set before the name is checked, so a selected profile with an unusable name is reported as
    // matched and failed, not as unknown.
    summary.matched = true;
    // The name becomes the folder the document is read from and the name it is uploaded under.
    if (auto plain = setup::CheckProfileName(name); !plain) {
      progress.err << console::Sprintf("  Error: %v\n", plain.error()) << std::flush;
      summary.failed = true;
      continue;
    }
    if (profile.key_type == "individual") {
      // The call stands left of the || on purpose: with summary.failed first, one earlier failure
      // would short-circuit and skip the uploads of the profiles that follow.
      summary.failed = !PushIndividualProfile(request, config, name, profile, progress) || summary.failed;
    } else if (const config::Identity* identity = config.IdentityFor(profile)) {
      summary.failed = !PushBusinessProfile(request, name, profile, *identity, progress) || summary.failed;
    } else {
      // Having no upload channel is not a failure: matched stays true and failed is left as it
      // was.
      const auto files = setup::DeployedFiles(profile.did, BusinessDocument(request.home, name, profile));
      progress.out << console::Sprintf("  Profile '%s' is self-managed: there is no push transport for self-hosted "
                                       "DIDs.\n  Deploy to your web server yourself:\n",
                                       name)
                   << setup::DeployList(files, "    ") << std::flush;
    }
  }
  return summary;
}

}  // namespace quorvane::publish
