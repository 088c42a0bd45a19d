// The transparency-log audit of a token: an inclusion proof against a signed tree head, and that head
// compared with the one remembered from earlier audits of the same log (a consistency proof when the sizes
// differ).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/didcore/document.h"
#include "platform/errors/errors.h"
#include "internal/timestamp/exchange.h"
#include "internal/timestamp/head_store.h"
#include "internal/timestamp/log_records.h"
#include "platform/json/binding.h"
#include "platform/json/reader.h"

namespace quorvane::timestamp {

inline constexpr std::size_t kMaxLogAnswerBytes = 256 * 1024;
inline constexpr std::string_view kVerifyUserAgent = "quorvane-verify";
inline constexpr std::string_view kServiceTypeTimestampAuthority = "TimestampAuthority";

// AuditResult is the outcome of one audit. `error` texts begin "audit: ".
struct AuditResult {
  std::string authority;  // the token's verificationMethod
  std::string log_id;     // the TSA's DID
  std::string token_hash;
  bool included = false;
  std::uint64_t leaf_index = 0;
  std::uint64_t tree_size = 0;
  std::string root_hash;
  std::string head_timestamp;
  std::optional<bool> consistent;  // none: nothing to compare, or the comparison could not be made
  std::uint64_t previous_tree_size = 0;
  bool first_contact = false;
  bool unavailable = false;  // neither proves nor disproves
  std::string error;

  // Proven: available, no error, included, and not found inconsistent.
  bool Proven() const { return !unavailable && error.empty() && included && consistent.value_or(true); }
  // Disproven: the log answered and the answer contradicts the token or the remembered history.
  bool Disproven() const { return !unavailable && !error.empty(); }

  static constexpr auto JsonFields() {
    using A = AuditResult;
    return std::tuple{json::Field("authority", &A::authority),
                      json::Field("logId", &A::log_id, json::kOmitEmpty),
                      json::Field("tokenHash", &A::token_hash, json::kOmitEmpty),
                      json::Field("included", &A::included),
                      json::Field("leafIndex", &A::leaf_index, json::kOmitEmpty),
                      json::Field("treeSize", &A::tree_size, json::kOmitEmpty),
                      json::Field("rootHash", &A::root_hash, json::kOmitEmpty),
                      json::Field("headTimestamp", &A::head_timestamp, json::kOmitEmpty),
                      json::Field("consistent", &A::consistent, json::kOmitEmpty),
                      json::Field("previousTreeSize", &A::previous_tree_size, json::kOmitEmpty),
                      json::Field("firstContact", &A::first_contact, json::kOmitEmpty),
                      json::Field("unavailable", &A::unavailable, json::kOmitEmpty),
                      json::Field("error", &A::error, json::kOmitEmpty)};
  }
};

// AuditToken audits one token and never fails as a call: every problem is an AuditResult with an error,
// marked unavailable when the log or the store could not be consulted. `log_base` empty means the log is
// found from the TSA's DID document; a time-out of zero or less means 10 s per log request; `store` and
// `client` may be null. Within one process, audits of the same log take turns from loading the remembered
// head to saving the new one, so concurrent audits never let the remembered head shrink.
AuditResult AuditToken(const Context& ctx, const TimestampProof& token, const DIDResolver& resolver,
                       std::string_view log_base, std::chrono::nanoseconds timeout, HeadStore* store,
                       const HttpClient* client);

// EvidenceAgainst gives what `store` holds against the log of `log_id`, as a sentence ending without a full
// stop: a record that proved the log rewrote its history, or a remembered head that the log's published key
// (as `resolver` gives its document) no longer verifies, the evidence that the key changed. Empty when it
// holds neither; a head that cannot be read, or a document that cannot be had, is no evidence.
std::string EvidenceAgainst(HeadStore& store, std::string_view log_id, const DIDResolver& resolver);

// LogBaseURL gives the base URL of the TSA's log: from the first "TimestampAuthority" service at an https
// URL (or http to a loopback host), its path without a final "/timestamp"; else the origin of the DID's
// document URL. Failures: "cannot locate the TSA's log" (with the cause) and "cannot locate the TSA's log
// from %q".
errors::Result<std::string> LogBaseURL(const didcore::DIDDocument& doc);

// IsLoopback is true for "localhost" and for loopback IP address literals (IPv6 without brackets).
bool IsLoopback(std::string_view host);

// LogSaysNotFound: the body is a JSON object whose `error` text contains "not found" in any letter case.
bool LogSaysNotFound(std::string_view body);

// LogAnswer is what a log request gave: its status and body.
struct LogAnswer {
  int status = 0;
  std::string body;
};

// LogClient makes the GET requests of an audit to one log.
class LogClient {
 public:
  LogClient(std::string base_url, std::chrono::nanoseconds timeout, const HttpClient* client)
      : base_url_(std::move(base_url)), timeout_(timeout), client_(client) {}

  // Get asks for base + path + "?" + the query as a form (keys sorted). A failure to send is an error; a 200
  // answer must be JSON of T ("%s: response is not JSON: <cause>"), which is then decoded into `target`.
  template <class T>
  errors::Result<LogAnswer> Get(const Context& ctx, std::string_view path,
                                const std::map<std::string, std::string>& query, T& target) const {
    auto answer = Fetch(ctx, path, query);
    if (!answer || answer->status != 200) {
      return answer;
    }
    auto decoded = json::DecodeText<T>(answer->body);
    if (!decoded) {
      return errors::Fail(errors::Wrapf(std::move(decoded.error()), "%s: response is not JSON", path));
    }
    target = std::move(*decoded);
    return answer;
  }

 private:
  errors::Result<LogAnswer> Fetch(const Context& ctx, std::string_view path,
                                  const std::map<std::string, std::string>& query) const;

  std::string base_url_;
  std::chrono::nanoseconds timeout_;
  const HttpClient* client_;
};

}  // namespace quorvane::timestamp
