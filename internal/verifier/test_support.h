// What the verifier's tests share: signers with DID documents, sidecars signed as the signer would sign
// them, and timestamp tokens from the TSA double at chosen times.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/crypto/ed25519.h"
#include "internal/didcore/document.h"
#include "internal/vrfy/vrfy.h"
#include "platform/mldsa44/mldsa44.h"
#include "platform/text/time.h"
#include "test/tsa_double.h"

namespace quorvane::verifier::testing {

struct Signer {
  std::string did;
  std::string key_id = "active";
  crypto::Ed25519PrivateKey key;
  std::optional<mldsa44::KeyPair> pq;  // with the key id "active-pq"
  didcore::DIDDocument doc;            // publishes key (and pq) as of `created`
};

// NewSigner makes fresh keys and the document of a new profile, its keys created at `created`.
Signer NewSigner(std::string did, bool with_pq = false, std::string_view created = "2020-01-01T00:00:00Z");

// Rotate retires the signer's "active" keys into the key history at `at` and publishes a new "active" key
// created then; the old key stays in `old_key`.
void Rotate(Signer& signer, std::string_view at, std::optional<crypto::Ed25519PrivateKey>* old_key = nullptr);

struct SignOptions {
  std::string key_id;  // empty: the signer's
  const crypto::Ed25519PrivateKey* key = nullptr;  // null: the signer's
  std::string timestamp;  // empty: now, six fractional digits
  bool with_pq = false;
};

// Sign makes the sidecar of `document`.
vrfy::VrfyDocument Sign(const Signer& signer, std::string_view document, const SignOptions& options = {});

// Resign signs the manifest proof again over the sidecar as it now stands (the payload proof unchanged), as
// a signer that put a bad payload proof in a well-formed sidecar would. Timestamp tokens are dropped.
void Resign(vrfy::VrfyDocument& sidecar, const crypto::Ed25519PrivateKey& key);

// Token gives a token of the TSA double over the sidecar's manifest signature at `time` (empty: the
// double's now), logged in its transparency log unless `log` is false.
vrfy::TimestampProof Token(test::TsaDouble& tsa, const vrfy::VrfyDocument& sidecar, std::string_view time = {},
                           bool log = true);

// Sha256Hex is the lower-case hex SHA-256 of the bytes.
std::string Sha256Hex(std::string_view bytes);

// TimeText is `t` in UTC with six fractional digits, as the signer writes it.
std::string TimeText(const text::Time& t);

}  // namespace quorvane::verifier::testing
