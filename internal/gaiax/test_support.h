// What the tests and benchmarks of the Gaia-X package share: issuers with keys and DID documents, the
// claims of each kind of credential as the clearing house and the organisation make them, and a resolver
// that answers from memory.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <map>
#include <string>
#include <string_view>

#include "internal/crypto/ed25519.h"
#include "internal/crypto/openssl.h"
#include "internal/gaiax/sign.h"
#include "internal/gaiax/verify.h"
#include "platform/json/value.h"
#include "platform/text/time.h"

namespace quorvane::gaiax::testing {

// Issuer is an organisation (or a service) with a P-256 key published as "#gx" (full id) and an Ed25519 key
// published as "#active" (relative id), both as JWKs in its DID document.
class Issuer {
 public:
  explicit Issuer(std::string did);

  const std::string& Did() const { return did_; }
  const EVP_PKEY* EcKey() const { return ec_.get(); }
  const crypto::Ed25519PrivateKey& EdKey() const { return ed_; }
  ES256Signer Gx() const { return ES256Signer(ec_.get(), did_ + "#gx"); }
  EdDSASigner Active() const { return EdDSASigner(ed_, did_ + "#active"); }
  // Document is the DID document with both keys.
  json::Value Document() const;
  // Sign makes a "vc+jwt" token of `claims` with the #gx key.
  std::string Sign(const json::Value& claims) const;

 private:
  std::string did_;
  crypto::PKey ec_;
  crypto::Ed25519PrivateKey ed_;
};

// Validity dates of generated credentials, relative to now: valid from a day ago for `days_left` days.
struct Span {
  text::Time from;
  text::Time until;
};
Span ValidFor(int days_left);

// CredentialBase is "https://<host of the DID>/.well-known/gaia-x".
std::string CredentialBase(std::string_view did);

// The claims of each kind. `holder` is the organisation's DID; the ids follow CredentialBase.
json::Value LegalPersonClaims(std::string_view holder, std::string_view legal_name, const Span& span);
json::Value TermsClaims(std::string_view holder, const Span& span);
json::Value LRNClaims(std::string_view notary, std::string_view holder, const Span& span);
// ComplianceClaims vouches for the given credentials' payloads by their digests.
json::Value ComplianceClaims(std::string_view compliance, std::string_view holder, const Span& span,
                             std::span<const Credential> vouched);
json::Value MembershipClaims(std::string_view registry, std::string_view holder, const Span& span);

// MemoryResolver answers the documents it holds and counts its calls; an unknown DID fails.
struct MemoryResolver {
  std::map<std::string, json::Value> documents;
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  Resolver AsResolver() const;
};

// WatchedOutput is an output stream into a pipe, as a program's standard output is when a script reads
// it: written bytes reach the reader only when the stream is flushed. A thread of its own collects them.
class WatchedOutput {
 public:
  WatchedOutput();
  ~WatchedOutput();
  WatchedOutput(const WatchedOutput&) = delete;
  WatchedOutput& operator=(const WatchedOutput&) = delete;

  std::ostream& Stream() { return *stream_; }
  // Text is what has come through so far.
  std::string Text() const;
  // WaitFor waits until the text holds `part`, up to `timeout`; false when it did not come.
  bool WaitFor(std::string_view part, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::unique_ptr<std::ostream> stream_;
};

}  // namespace quorvane::gaiax::testing
