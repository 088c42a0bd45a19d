// An ACME (RFC 8555) client of our own, with exactly what a DNS-01 order for one name needs: the
// directory, nonces, the account, the order and its authorizations, the challenge, finalization and the
// certificate. Requests are JWS signed with the account key (ES256); a badNonce answer is retried once
// with the fresh nonce it brings; polls follow Retry-After and say what they wait for; each request has a
// time-out of its own, and everything ends with the context. No request follows a redirect of its body to
// another origin.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "internal/gaiax/context.h"
#include "internal/gaiax/sign.h"
#include "platform/http/http.h"
#include "platform/json/value.h"

namespace quorvane::gaiax::acme {

// Problem is the detail of an error answer (RFC 7807), found with errors::Find<Problem>.
struct Problem {
  int status = 0;
  std::string type;  // "urn:ietf:params:acme:error:badNonce", ...
  std::string detail;
};

inline constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";

struct Directory {
  std::string new_nonce;
  std::string new_account;
  std::string new_order;
  std::string terms_of_service;  // meta.termsOfService; may be empty
};

struct Challenge {
  std::string type;
  std::string url;
  std::string token;
  std::string status;
};

struct Authorization {
  std::string status;
  std::string identifier;  // the "value" of its identifier
  std::vector<Challenge> challenges;
  std::string problem;  // what a failed challenge reports, for messages
};

struct Order {
  std::string url;
  std::string status;
  std::vector<std::string> authorizations;
  std::string finalize;
  std::string certificate;
  std::string problem;  // the order's "error", for messages
};

inline constexpr std::chrono::seconds kDefaultRequestTimeout{30};

struct ClientOptions {
  std::string ca_file;  // trusted CAs in place of the system's (tests)
  // Between two polls when the server names no Retry-After; polls never come closer than this either.
  std::chrono::milliseconds poll_interval{1000};
  // Of each request, within the context's deadline: a server that answers slowly, or trickles its
  // answer, ends the exchange early instead of holding it to the deadline.
  std::chrono::milliseconds request_timeout = kDefaultRequestTimeout;
  // Told, when a poll has to wait, what it waits for ("the order is processing"); once for each state.
  std::function<void(std::string_view awaited)> waiting;
};

class Client {
 public:
  // The account key must be an EC P-256 private key.
  Client(const Context& ctx, const EVP_PKEY* account_key, std::string directory_url, ClientOptions options = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Discover reads the directory.
  errors::Status Discover();
  const Directory& directory() const { return directory_; }
  // Register makes the account, or finds the one of this key; either way it is then the requests' key id.
  errors::Status Register(std::string_view email, bool agree_to_terms);
  errors::Result<Order> NewOrder(std::string_view domain);
  errors::Result<Authorization> GetAuthorization(std::string_view url);
  // DNS01Value is the TXT value of a dns-01 challenge: base64url of SHA-256 of its key authorization.
  errors::Result<std::string> DNS01Value(const Challenge& challenge) const;
  errors::Status Accept(const Challenge& challenge);
  // WaitAuthorization polls until the authorization is valid; any other final status fails.
  errors::Result<Authorization> WaitAuthorization(std::string_view url);
  // WaitOrder polls until the order is "ready" (or already "valid"), or with `valid` until it is "valid".
  errors::Result<Order> WaitOrder(std::string_view url, bool valid);
  errors::Result<Order> Finalize(const Order& order, const std::vector<std::uint8_t>& csr_der);
  // FetchCertificate gives the PEM chain (leaf first) at the order's certificate URL.
  errors::Result<std::string> FetchCertificate(std::string_view url);

  // For tests: the nonce the next request uses, and how many badNonce answers were retried so far.
  void SetNonce(std::string nonce) { nonce_ = std::move(nonce); }
  int bad_nonce_retries() const { return bad_nonce_retries_; }

 private:
  struct Posted {
    http::Response response;
    json::Value body;  // the answer as JSON when it is JSON, else null
  };
  http::Request BaseRequest() const;
  errors::Result<std::string> TakeNonce();
  void KeepNonce(const http::Response& response);
  // Post sends a signed request; a null payload is a POST-as-GET (the empty payload). Requests name the
  // account by its URL once it is known, except those that must carry the key itself.
  errors::Result<Posted> Post(std::string_view url, const json::Value* payload, std::string_view accept = "",
                              bool with_key = false);
  errors::Status Pause(const http::Response& response);
  // Waiting tells the options' `waiting` what a poll waits for, when that changed.
  void Waiting(std::string awaited);

  struct Cancel {
    std::atomic<bool>* flag;
    void operator()() const { flag->store(true); }
  };

  Context ctx_;
  std::atomic<bool> canceled_{false};
  std::stop_callback<Cancel> on_stop_;
  ES256Signer signer_;
  std::optional<json::Value> jwk_;
  std::string directory_url_;
  ClientOptions options_;
  Directory directory_;
  std::string account_url_;
  std::string nonce_;
  std::string last_awaited_;
  int bad_nonce_retries_ = 0;
};

// The readers of the authority's answers, each given the answer's JSON (null when it is none).
// ReadDirectory: the directory's three addresses (all needed) and its terms. Failures: "the ACME directory
// at %s is not a JSON object", "... lacks newNonce, newAccount or newOrder".
errors::Result<Directory> ReadDirectory(const json::Value& body, std::string_view url);
Order ReadOrder(std::string url, const json::Value& body);
Authorization ReadAuthorization(const json::Value& body);
// ProblemText is what a problem document says: "type: detail"; empty for none.
std::string ProblemText(const json::Value* problem);
// ProblemError is the error of an answer that is not a success: "HTTP %d <type>: <detail>", or the start
// of the body when it is no problem document, with the Problem found by errors::Find.
errors::Error ProblemError(const http::Response& response, const json::Value& body);
// RetryAfter reads a Retry-After of whole seconds, at most a minute; none for a date or nothing.
std::optional<std::chrono::seconds> RetryAfter(const http::Response& response);

// CertificateRequest is the DER of a PKCS #10 request with an empty subject and `domain` as its only DNS
// name, signed with `key`.
errors::Result<std::vector<std::uint8_t>> CertificateRequest(const EVP_PKEY* key, std::string_view domain);

}  // namespace quorvane::gaiax::acme
