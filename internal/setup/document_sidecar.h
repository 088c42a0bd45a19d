// did.json signed into its did.json.vrfy sidecar after a command wrote it, with the keys its caller loaded:
// the one way every writer of a profile's document (an installation, a rotation, a re-encoding, a patch, a
// reconciliation) signs it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/crypto/ed25519.h"
#include "platform/errors/errors.h"
#include "internal/vrfy/vrfy.h"

namespace quorvane::setup {

// ResignStep names the step of SignDidJson that failed, found with errors::Find<ResignStep> in its error.
enum class ResignStep { kHash, kCreate, kWrite };

// SignDidJson signs the did.json at `did_json` as written (its SHA-256 and the `size` bytes written) into
// the sidecar beside it, with `keys` (DID, key id, private key and optionally the ML-DSA-44 key, and the file
// name and media type the sidecar records when the caller names them) and the present time, and gives the
// sidecar as written. Until it succeeds the earlier sidecar stays as it was. Its error is the step's
// ("hashing did.json", "signing did.json", "writing did.json.vrfy") over the cause.
errors::Result<vrfy::VrfyDocument> SignDidJson(const std::filesystem::path& did_json, std::int64_t size,
                                               vrfy::CreateOptions keys);

// DocumentOwnerKey is the key of the profile of the home at `home` that owns the document of `did` (key type
// "org", or key id "active"; not an individual's), first by name, with its key id: the key that signs that
// document's sidecar whichever profile changed the document, since DNS names it and verifiers vouch for the
// document's other keys through that sidecar. None when config.json holds no such profile or its key does
// not load.
struct OwnerKey {
  std::string key_id;
  crypto::Ed25519PrivateKey key;
};
std::optional<OwnerKey> DocumentOwnerKey(const std::filesystem::path& home, std::string_view did);

// StepCause is the failure beneath the step SignDidJson names, for a caller that words the step itself;
// any other error as it is.
const errors::Error& StepCause(const errors::Error& error);

// StaleSidecarWarning is the line that says a sidecar could not be made again and still describes the
// previous did.json: "  Warning: could not re-sign did.json: %v — %s left stale\n".
std::string StaleSidecarWarning(const errors::Error& error, const std::filesystem::path& sidecar);

// SignedByHome tells whether `sidecar` (a did.json.vrfy's bytes) signs `document` (a did.json's bytes, as they
// are) with keys this home holds: its proofs verify with those of the document's methods whose public keys
// are the key files (signing.pub, signing_pq.pub) of a profile of `cfg` in `home` under that DID. A document
// whose sidecar signs it with a key the home never made (one added behind the organisation's back, and
// signed with it) does not pass. The failure says why ("did.json.vrfy does not sign it: ...").
errors::Status SignedByHome(const std::filesystem::path& home, const config::Config& cfg, std::string_view document,
                            std::string_view sidecar);

// CheckHomeSidecar refuses to sign over a did.json of the home (`document`, the home's own when empty) when
// its did.json.vrfy does not sign it with the home's keys (SignedByHome): a document changed outside the
// suite would be signed as the organisation's own. One without a sidecar passes: nothing claims it is
// signed. The refusal: "<path> is not the document its did.json.vrfy signs: ...; nothing was changed ...".
errors::Status CheckHomeSidecar(const std::filesystem::path& home, const config::Config& cfg,
                                std::filesystem::path document = {});

}  // namespace quorvane::setup
