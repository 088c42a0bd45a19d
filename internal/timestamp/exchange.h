// The exchange with a timestamp authority (TSA) and the checks of its tokens.
//
// The client posts {"messageImprint","hashAlgorithm","nonce"} and gets back a token (vrfy::TimestampProof)
// signed with an Ed25519 key that the TSA publishes in its did:web document. The signature covers the
// canonical JSON of four members only: hashAlgorithm, messageImprint, nonce, time.
//
// Nothing here keeps state between calls; every function may run in many threads at once, and the resolver a
// caller passes must allow that too.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/didcore/document.h"
#include "platform/errors/errors.h"
#include "internal/vrfy/vrfy.h"
#include "platform/json/binding.h"
#include "platform/text/time.h"

namespace quorvane::timestamp {

using vrfy::TimestampProof;

inline constexpr std::string_view kTokenType = "QuorvaneTimestamp2026";
inline constexpr std::string_view kHashAlgorithm = "SHA-256";
inline constexpr std::chrono::seconds kDefaultTimeout{10};
// A longer answer is cut here, so an over-long token fails to parse.
inline constexpr std::size_t kMaxTokenAnswerBytes = 64 * 1024;
// Texts of failure answers are cut to this many bytes (at a character boundary) and "…" added.
inline constexpr std::size_t kMaxAuthorityTextBytes = 200;
inline constexpr std::size_t kNonceBytes = 16;
inline constexpr std::string_view kSignUserAgent = "quorvane-sign";

// Context is what a caller hands down to bound a call: a deadline and a cancel flag, both optional.
struct Context {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  const std::atomic<bool>* cancel = nullptr;
};

// HttpClient is the caller's choice of how requests reach a TSA or its log. Passing none means a client with
// the call's own time-out, the system's trust store and plain http allowed to loopback hosts only.
struct HttpClient {
  std::chrono::milliseconds timeout{0};  // the client's own limit of one exchange; zero is none
  std::string ca_file;                   // PEM of trusted CAs in place of the system's
  // Plain http (first URL and redirects) to 127.0.0.0/8, [::1] and localhost. Never to another host, so a
  // redirect cannot take a request from https into the clear.
  bool allow_loopback_http = true;
  std::function<bool(const sockaddr*, socklen_t)> allow_address;  // see http::Request
};

// DIDResolver gives the DID document of a DID. Called from many threads at once.
using DIDResolver = std::function<errors::Result<didcore::DIDDocument>(std::string_view did)>;

// ResolveError is the detail of a failure to resolve a TSA's DID; the resolver's error is the cause. The
// error's text is "failed to resolve TSA DID <did>: <cause>". Found with errors::Find<ResolveError>.
struct ResolveError {
  std::string did;
};

// Request is the body posted to the TSA, written compactly in this member order.
struct Request {
  std::string message_imprint;
  std::string hash_algorithm;
  std::string nonce;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("messageImprint", &Request::message_imprint),
                      json::Field("hashAlgorithm", &Request::hash_algorithm),
                      json::Field("nonce", &Request::nonce)};
  }
};

// Token is the signed body of a token: its canonical JSON is what the TSA signs.
struct Token {
  std::string message_imprint;
  std::string hash_algorithm;
  std::string time;
  std::string nonce;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("messageImprint", &Token::message_imprint),
                      json::Field("hashAlgorithm", &Token::hash_algorithm), json::Field("time", &Token::time),
                      json::Field("nonce", &Token::nonce)};
  }
};
Token SignedBody(const TimestampProof& token);

// ImprintOf is the lower-case hex SHA-256 of the text's bytes. Applied to the manifest proof's proofValue,
// the base64 text itself.
std::string ImprintOf(std::string_view text);

// RequestTimestamp asks the TSA at `endpoint` for a token over ImprintOf(manifest_signature) and checks the
// answer: type, nonce, imprint, hash algorithm, the presence of time/proofValue/verificationMethod, the
// signer's DID when `expected_did` is not empty, and the signature against the published key when a resolver
// is given. A time-out below 1 ns means 10 s; it bounds the request (not the later DID resolution). The token
// comes back as the TSA sent it. Every failure text begins "tsa: ".
errors::Result<TimestampProof> RequestTimestamp(const Context& ctx, std::string_view manifest_signature,
                                                std::string_view endpoint, std::chrono::nanoseconds timeout,
                                                std::string_view expected_did, const DIDResolver& resolver,
                                                const HttpClient* client);

// VerifyTimestamp checks a stored token against the manifest signature it claims to cover and the key its
// TSA published for the token's time, and gives that time. A failure to resolve the TSA's DID carries
// ResolveError; the other failures are plain errors. It does not look at type, nonce or proofPurpose.
errors::Result<text::Time> VerifyTimestamp(const TimestampProof& token, std::string_view manifest_signature,
                                           const DIDResolver& resolver);

// TokenSpread is the range of the times of several tokens.
struct TokenSpread {
  std::chrono::nanoseconds spread{0};  // latest minus earliest
  std::size_t earliest = 0;            // index of the earliest token (the first among equals)
  std::size_t latest = 0;              // index of the latest token (the first among equals)
};
// Spread fails with "no timestamp tokens" for none, or "token %d time %q: <parse error>" for the first time
// that does not parse.
errors::Result<TokenSpread> Spread(std::span<const TimestampProof> tokens);

// SortByTime orders tokens by time, stably; tokens whose time does not parse go last.
void SortByTime(std::vector<TimestampProof>& tokens);

// SplitVM splits a verification method at its last "#" into DID and fragment; without "#" both are empty.
std::pair<std::string_view, std::string_view> SplitVM(std::string_view verification_method);

// ParseTime reads an RFC 3339 time, with or without fractional seconds.
errors::Result<text::Time> ParseTime(std::string_view text);

// NewNonce gives 16 random bytes as standard base64 (24 characters); failure "tsa: nonce: <cause>".
errors::Result<std::string> NewNonce();

// ErrorText is what a failure answer says: the `error` text of a JSON object when it is not empty, else the
// body trimmed of white space. Either is cut to 200 bytes at a character boundary (with "…" added when cut)
// and made terminal-safe (control characters become blanks, bytes that are not UTF-8 become U+FFFD).
std::string ErrorText(std::string_view body);

// ParseToken reads a token as the TSA's answer carries it; unknown members are ignored.
errors::Result<TimestampProof> ParseToken(std::string_view body);

}  // namespace quorvane::timestamp
