/*
 * Signs a did.json into the sidecar beside it and decides, before a document is signed over,
 * whether the present sidecar was made with keys this home holds. Signing runs as hash, create,
 * write, and tags each failure with its step so that callers can word it themselves. The check
 * goes the other way: it collects the public keys found in the home's key folders, cuts the
 * document's methods down to those keys and verifies the sidecar against what is left. No state is
 * kept between calls; what they share lies on disk.
 */
#include "internal/setup/document_sidecar.h"

#include <cstdint>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/key_folder.h"
#include "internal/console/safe_text.h"
#include "internal/crypto/sha256.h"
#include "internal/didcore/document.h"
#include "internal/multibase/multibase.h"
#include "internal/pemio/keyfile.h"
#include "internal/verifier/verifier.h"
#include "platform/files/files.h"
#include "platform/text/format.h"
#include "platform/text/time.h"

namespace quorvane::setup {

errors::Result<vrfy::VrfyDocument> SignDidJson(const std::filesystem::path& did_json, std::int64_t size,
                                               vrfy::CreateOptions keys) {
  // The hash is taken from the file on disk while the size comes from the caller, so both must
  // describe the same finished write: call this after did.json is written and before anything else
  // changes it.
  auto hash = crypto::HashFile(did_json);
  if (!hash) {
    return std::unexpected(errors::TypedWrap(ResignStep::kHash, std::move(hash.error()), "hashing did.json"));
  }
  keys.document_hash = std::move(*hash);
  keys.file_size = size;
  keys.timestamp = text::Time::Now().UTC().FormatRFC3339Micro();
  auto sidecar = vrfy::Create(keys);
  if (!sidecar) {
    return std::unexpected(errors::TypedWrap(ResignStep::kCreate, std::move(sidecar.error()), "signing did.json"));
  }
  if (auto written = vrfy::Write(*sidecar, vrfy::SidecarPath(did_json)); !written) {
    return std::unexpected(
        errors::TypedWrap(ResignStep::kWrite, std::move(written.error()), "writing did.json.vrfy"));
  }
  return sidecar;
}

std::optional<OwnerKey> DocumentOwnerKey(const std::filesystem::path& home, std::string_view did) {
  const std::filesystem::path path = home / std::string(config::kConfigFileName);
  auto bytes = files::ReadFile(path);
  if (!bytes) {
    return std::nullopt;
  }
  auto cfg = config::LoadBytes(*bytes, path);
  if (!cfg) {
    return std::nullopt;
  }
  for (const auto& [name, p] : cfg->profiles) {  // in name order
    // An "org" profile passes with whatever key id it has, another type just with key id "active",
    // and "individual" is turned away even then.
    if (p.did != did || p.key_type == "individual" || (p.key_type != "org" && p.key_id != "active")) {
      continue;
    }
    // A key that does not load does not end the search: the next matching profile by name is
    // tried.
    if (auto key = pemio::LoadEd25519PrivateKey(p.private_key_path)) {
      return OwnerKey{.key_id = p.key_id, .key = *std::move(key)};
    }
  }
  return std::nullopt;
}

const errors::Error& StepCause(const errors::Error& error) {
  // The result refers into the error passed in, so that error must outlive it. A step without a
  // cause beneath it is returned whole.
  if (error.Detail<ResignStep>() != nullptr && error.Cause() != nullptr) {
    return *error.Cause();
  }
  return error;
}

namespace {

// HomeKeys are the public keys the home holds: those of its profiles' key folders (where config.json puts
// them, and every folder of the home's keys, a profile's that config.json no longer names too).
multibase::KeySet HomeKeys(const std::filesystem::path& home, const config::Config& cfg) {
  // The same folder can be reached by its profile's name, by its private key path and by the
  // directory listing; the set keeps one entry for equal paths.
  std::set<std::filesystem::path> folders;
  for (const auto& [name, profile] : cfg.profiles) {
    folders.insert(config::KeyFolder(home, name));
    if (!profile.private_key_path.empty()) {
      folders.insert(std::filesystem::path(profile.private_key_path).parent_path());
    }
  }
  std::error_code ec;
  // The error_code forms keep a missing or unreadable keys directory from throwing: the loop ends
  // and the folders gathered so far are used.
  for (std::filesystem::directory_iterator it(config::KeysDir(home), ec), end; !ec && it != end; it.increment(ec)) {
    folders.insert(it->path());
  }
  multibase::KeySet out;
  for (const std::filesystem::path& folder : folders) {
    // Each file is optional by itself: a folder with just one of the two public keys adds that
    // one, and a folder with neither adds nothing.
    if (auto ed = pemio::LoadEd25519PublicKey(folder / config::kSigningPublic.name)) {
      out.Add(multibase::Kind::kEd25519, std::vector<std::uint8_t>(ed->bytes.begin(), ed->bytes.end()));
    }
    if (auto pq = pemio::LoadPQPublicKey(folder / config::kPQPublic.name)) {
      out.Add(multibase::Kind::kMLDSA44, std::move(*pq));
    }
  }
  return out;
}

}  // namespace

errors::Status SignedByHome(const std::filesystem::path& home, const config::Config& cfg, std::string_view document,
                            std::string_view sidecar) {
  auto parsed = didcore::ParseDIDDocument(document);
  if (!parsed) {
    return errors::FailWrap(std::move(parsed.error()), "it is not a DID document");
  }
  // The digest is over the bytes as given, not over the parsed document written out again, so even
  // a change of white space gives another digest.
  auto digest = crypto::Sha256(document);
  if (!digest) {
    return std::unexpected(std::move(digest.error()));
  }
  // Only the methods whose keys the home holds may check the proofs: a key added to the document (and a
  // sidecar made with it) proves nothing of the organisation.
  const auto keys = HomeKeys(home, cfg);
  didcore::DIDDocument ours = *parsed;
  std::vector<didcore::VerificationMethod> held;
  for (const didcore::VerificationMethod& method : didcore::Items(parsed->verification_method)) {
    if (keys.Contains(method.public_key_multibase)) {
      held.push_back(method);
    }
  }
  // Just the method list is narrowed. The id and the other fields stay as parsed, so the proofs
  // are still judged against this document's own identity.
  ours.verification_method = std::move(held);
  const verifier::Verification verified = verifier::VerifyProofs(sidecar, ours, crypto::HexLower(*digest));
  // A failure can arrive in two places, as an error of the verification or as a reason inside its
  // result; both must be empty for the document to pass.
  if (verified.error) {
    return errors::Failf("did.json.vrfy does not sign it with this home's keys: %v", *verified.error);
  }
  if (!verified.result.error.empty()) {
    return errors::Failf("did.json.vrfy does not sign it with this home's keys: %s", verified.result.error);
  }
  return {};
}

errors::Status CheckHomeSidecar(const std::filesystem::path& home, const config::Config& cfg,
                                std::filesystem::path document_path) {
  const std::filesystem::path path =
      document_path.empty() ? home / config::kDocumentFileName : std::move(document_path);
  auto sidecar = files::ReadFile(vrfy::SidecarPath(path));
  if (!sidecar) {
    return {};  // no sidecar (or none readable): nothing claims the document is signed
  }
  auto document = files::ReadFile(path);
  if (!document) {
    return {};  // the writer reads it itself and says why it cannot
  }
  // The bytes read here are handed on unchanged, since the sidecar's digest is compared with the
  // digest of exactly these bytes.
  if (auto signs = SignedByHome(home, cfg, *document, *sidecar); !signs) {
    return errors::Failf("%s is not the document its did.json.vrfy signs: %v; nothing was changed (put back "
                         "the document the sidecar signs, e.g. from did.json.backup, or pull the published one)",
                         path, signs.error());
  }
  return {};
}

std::string StaleSidecarWarning(const errors::Error& error, const std::filesystem::path& sidecar) {
  return console::Sprintf("  Warning: could not re-sign did.json: %v \u2014 %s left stale\n", error, sidecar);
}

}  // namespace quorvane::setup
