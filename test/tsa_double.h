// A timestamp authority with its transparency log, on a free loopback port, for tests of every client of it
// (the timestamp checks, the log audit, the signer, the verifier, the local service).
//
// It behaves as a TSA of this system does: POST /timestamp answers a token signed with an Ed25519 key that its
// did:web document (GET /.well-known/did.json, or Resolver() in memory) publishes; every token is appended to
// an RFC 9162 tree whose signed heads and proofs it serves at GET /log/sth, /log/proof?tokenHash=… (404
// {"error":"Not Found"} for a token it never logged) and /log/consistency?first=…&second=…. Its DID is
// did:web:127.0.0.1%3A<port>. The document lists the current key and, in its key history, a key retired an
// hour before the double started; tokens and heads are signed with the key valid at their time.
//
// Switches make it misbehave in each way a client must notice; they may be flipped while it runs.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/didcore/document.h"
#include "platform/errors/errors.h"
#include "internal/timestamp/exchange.h"
#include "internal/timestamp/log_records.h"

namespace quorvane::test {

enum class TsaRoute : std::size_t { kTimestamp, kProof, kConsistency, kHead, kDidDocument };
inline constexpr std::size_t kTsaRouteCount = 5;

struct TsaDoubleOptions {
  // https with a certificate from a fresh test CA (CaFile()); off: plain http on loopback.
  bool tls = true;
};

// A request as the double received it.
struct TsaReceived {
  std::string target;  // path and query
  std::string body;
  std::map<std::string, std::string> headers;  // names as sent
};

class TsaDouble {
 public:
  static errors::Result<std::unique_ptr<TsaDouble>> Start(const TsaDoubleOptions& options = {});
  ~TsaDouble();
  TsaDouble(const TsaDouble&) = delete;
  TsaDouble& operator=(const TsaDouble&) = delete;

  // Url is the origin, "https://127.0.0.1:<port>" ("http://" without TLS); Endpoint is Url() + "/timestamp".
  std::string Url() const;
  std::string Endpoint() const;
  std::string Did() const;
  std::string KeyFragment() const { return "tsa-key-1"; }
  std::string RetiredKeyFragment() const { return "tsa-key-0"; }
  // Document and DidDocument give the DID document as it is served now (see omit_log_service).
  didcore::DIDDocument Document() const;
  std::string DidDocument() const;
  // CaFile is the PEM of the CA to trust (empty without TLS); Client is an HttpClient that trusts it.
  std::string CaFile() const;
  timestamp::HttpClient Client() const;
  // Resolver answers Did() with Document() in memory and fails for any other DID; each call is counted in
  // Requests(TsaRoute::kDidDocument).
  timestamp::DIDResolver Resolver() const;

  // Issue makes and logs a token as POST /timestamp would (the token switches apply).
  vrfy::TimestampProof Issue(std::string_view imprint, std::string_view nonce);
  // TreeSize is the number of logged tokens; Head the signed head of the tree as it is served now.
  std::uint64_t TreeSize() const;
  timestamp::TreeHead Head() const;
  // HeadAt is the signed head of the first `size` leaves as served now.
  timestamp::TreeHead HeadAt(std::uint64_t size) const;
  // LogToken appends any token, a crafted one too; ProofFor and ConsistencyFor give what /log/proof and
  // /log/consistency would answer (none where those answer 404 or 400).
  void LogToken(const vrfy::TimestampProof& token);
  std::optional<timestamp::InclusionProof> ProofFor(const vrfy::TimestampProof& token) const;
  std::optional<timestamp::ConsistencyProof> ConsistencyFor(std::uint64_t first, std::uint64_t second) const;
  // SignHead and SignToken sign a record anew with the key valid at its time, for tests that craft them.
  timestamp::TreeHead SignHead(timestamp::TreeHead head) const;
  vrfy::TimestampProof SignToken(vrfy::TimestampProof token) const;

  // Token switches.
  std::atomic<bool> foreign_nonce{false};    // the token carries another nonce than the request's
  std::atomic<bool> wrong_type{false};       // type "RFC3161TimeStampToken"
  std::atomic<bool> wrong_algorithm{false};  // hashAlgorithm "sha-256"
  std::atomic<bool> bad_signature{false};    // one bit of proofValue flipped
  std::atomic<bool> retired_key{false};      // signed with the key retired before the token's time
  std::atomic<bool> log_tokens{true};        // off: tokens are issued but never logged
  // Log switches.
  std::atomic<bool> fork{false};             // the first leaf rewritten: another root at the same size
  // Not 0: heads and inclusion proofs cover the first `serve_size` leaves only (consistency proofs still
  // cover them all), as a stale replica of the log would answer.
  std::atomic<std::uint64_t> serve_size{0};
  std::atomic<bool> bad_consistency{false};  // consistency paths with one bit flipped
  std::atomic<bool> omit_log_service{false}; // the document lists no "TimestampAuthority" service
  // Every 200 answer carries an unknown member of this many bytes (a body over a client's cap).
  std::atomic<std::size_t> pad_bytes{0};

  // ReplaceKeys puts fresh keys in place of both, as whoever took the authority's DID document over would:
  // the document, every token and every head from now on name the new keys under the same fragments, and
  // what the double signed before no longer verifies against its document.
  errors::Status ReplaceKeys();

  // SetTokenEdit changes every token after it is signed and before it is logged and sent (SignToken signs
  // an edited one anew); an empty function stops.
  void SetTokenEdit(std::function<void(vrfy::TimestampProof&)> edit);

  // SetClockOffset moves the double's clock (token times and heads); SetHeadClockOffset moves heads further.
  void SetClockOffset(std::chrono::nanoseconds offset);
  void SetHeadClockOffset(std::chrono::nanoseconds offset);
  // SetDelay holds every answer this long, or until the double stops.
  void SetDelay(std::chrono::milliseconds delay);
  // FailWith makes a route answer `status` with `body` until ClearFailure.
  void FailWith(TsaRoute route, int status, std::string body, std::string content_type = "application/json");
  void ClearFailure(TsaRoute route);
  // RedirectTo makes every route answer `status` to `origin` followed by the request's path and query; empty
  // stops.
  void RedirectTo(std::string origin, int status = 302);

  // Canned failures: a rate limit with a JSON error, and a plain body longer than a client shows.
  static constexpr std::string_view kRateLimitBody = R"({"error":"rate limit exceeded, retry in 30s"})";
  static std::string LongBody(std::size_t size = 300);

  int Requests(TsaRoute route) const;
  // LastRequest is the latest request to the route as received (empty before the first).
  TsaReceived LastRequest(TsaRoute route) const;

 private:
  struct Impl;
  TsaDouble();
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::test
