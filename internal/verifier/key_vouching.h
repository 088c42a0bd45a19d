// Whether a domain's DNS vouches for the key that made a signature. The TLSA records of a domain name its
// keys; a signature counts as vouched for when a record names the very key that made it, or when the DID
// document's own sidecar (did.json.vrfy, published beside the document) verifies over the document's bytes
// as served under a key a record names and that document holds the signing key. That is how an
// organisation's department keys, which DNS never names, are vouched for; a key an attacker added to a
// document on a web host it took over is vouched for by neither.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/crypto/ed25519.h"
#include "internal/didcore/document.h"
#include "internal/dns/check.h"
#include "internal/verifier/budget.h"
#include "platform/errors/errors.h"

namespace quorvane::verifier {

// PublishedDocument is a DID document's bytes and those of the sidecar beside it, as they were had.
struct PublishedDocument {
  std::string document;
  std::string sidecar;
};

// FetchPublished gives a DID's published document and sidecar, or why they could not be had (a text that
// completes "did.json.vrfy …": "could not be fetched: …").
using FetchPublished = std::function<errors::Result<PublishedDocument>()>;

// SignedBy is the key a signature verified with: its fragment, the key, whether the document's key history
// gave it, and the signing time it was chosen for (verified, or the proof's own claim).
struct SignedBy {
  std::string_view key_id;
  crypto::Ed25519PublicKey key;
  bool from_history = false;
  std::string_view time;
};

// KeyCorroboration is what DNS says about the key that made a signature.
struct KeyCorroboration {
  // "pass": vouched for; "fail": records name other keys and no sidecar vouches; "absent": no 3 1 0 record;
  // "unknown": the TLSA question got no usable answer.
  dns::DNSCheckResult state = dns::DNSCheckResult::kUnknown;
  bool through_sidecar = false;  // "pass" through did.json.vrfy rather than a record of the key itself
  // With "fail": how the keys DNS names are called ("#active", a key's multibase text), whether one is a key
  // the document retired, and that key's retirement date; why no did.json.vrfy vouched for the key.
  std::vector<std::string> named_keys;
  bool names_retired_key = false;
  std::string retired_on;
  std::string sidecar_problem;
  std::optional<errors::Error> error;  // why "unknown"
};

// CorroborateSigningKey asks once for the domain's TLSA records and judges the key that signed (taken from
// `doc`) by them; `fetch` is asked only when the records name other keys.
KeyCorroboration CorroborateSigningKey(std::string_view domain, const didcore::DIDDocument& doc,
                                       const SignedBy& signed_by, const FetchPublished& fetch,
                                       const dns::Options& options);

// VouchingProblem checks that `published.sidecar` verifies over `published.document` under one of the keys
// of `tlsa_keys` (upper-case hex of 3 1 0 records) and that the document, the DID document of `did`, gives
// the key that signed as the verifier chose it: the current key of that fragment, asserted for signing, or
// the retired key of that fragment whose life holds the signing time. It gives what falls short, empty when
// nothing does.
std::string VouchingProblem(const PublishedDocument& published, std::span<const std::string> tlsa_keys,
                            std::string_view did, const SignedBy& signed_by);

// FetchPublishedWithin fetches the DID's document and its sidecar (the document's URL and ".vrfy") as a
// resolution fetches a document: https redirects only, `allow_address` asked of every address, within the
// budget. When either cannot be had, the DID document at `local_path` and its sidecar beside it are used
// if that document is the DID's.
errors::Result<PublishedDocument> FetchPublishedWithin(
    const internal::Budget& budget, std::string_view did, const std::string& local_path,
    const std::function<bool(const sockaddr*, socklen_t)>& allow_address);

}  // namespace quorvane::verifier
