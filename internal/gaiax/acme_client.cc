/*
 * Speaks the ACME protocol: JSON requests signed with the account key, answers read into plain
 * structs. Everything after Discover passes through Post, which takes a nonce, signs, sends, and
 * keeps the nonce of the answer for the next call. Discover must come first because it supplies
 * the endpoint URLs, then Register, whose account URL replaces the full key in later requests. The
 * two Wait methods poll through Post, with Pause spacing the rounds and obeying the context's stop
 * and deadline. The nonce, account URL and last reported wait are plain shared state without a
 * lock, so calls must not overlap.
 */
#include "internal/gaiax/acme_client.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>

#include "build_settings.h"
#include "internal/crypto/sha256.h"
#include "internal/gaiax/credential.h"
#include "platform/handle/handle.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/base64.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::gaiax::acme {
namespace {

using Clock = std::chrono::steady_clock;

// ACME answers are small JSON objects and a certificate chain of a few kilobytes.
constexpr std::size_t kMaxAnswerBytes = std::size_t{1} << 20;
// Caps the wait an authority can ask for: a Retry-After of 3600 counts as 60 seconds.
constexpr auto kMaxPause = std::chrono::seconds(60);
constexpr std::string_view kUserAgentPrefix = "quorvane-gaiax/";

// JWS parts use the URL alphabet without padding; ordinary Base64 would be refused.
std::string B64(std::string_view s) { return text::Base64Encode(s, text::Base64::kRawUrl); }

// Tolerates a missing or malformed list: null or a non-array gives an empty result, and items that
// are not strings are skipped.
std::vector<std::string> Strings(const json::Value* list) {
  std::vector<std::string> out;
  if (list != nullptr && list->is_array()) {
    for (const json::Value& v : list->items()) {
      if (v.is_string()) {
        out.push_back(v.text());
      }
    }
  }
  return out;
}

}  // namespace

// Gives "type: detail", or whichever of the two is present; an empty result means that no problem
// was reported.
std::string ProblemText(const json::Value* problem) {
  if (problem == nullptr || !problem->is_object()) {
    return "";
  }
  std::string type(problem->StringAt("type"));
  std::string detail(problem->StringAt("detail"));
  if (type.empty()) {
    return detail;
  }
  return detail.empty() ? type : type + ": " + detail;
}

// The error keeps the Problem as its typed value, which is how Post recognises a bad nonce without
// parsing text. A full message reads "HTTP 403 type: detail".
errors::Error ProblemError(const http::Response& response, const json::Value& body) {
  Problem p{.status = response.status};
  if (body.is_object()) {
    p.type = std::string(body.StringAt("type"));
    p.detail = std::string(body.StringAt("detail"));
  }
  std::string message = text::Sprintf("HTTP %d", response.status);
  if (!p.type.empty()) {
    message += " " + p.type;
  }
  if (!p.detail.empty()) {
    message += ": " + p.detail;
  } else if (!body.is_object()) {
    // An answer that is not a JSON object, such as a proxy's HTML page, is quoted by at most its
    // first 200 bytes.
    message += ": " + std::string(text::TrimSpace(std::string_view(response.body).substr(0, 200)));
  }
  return errors::Typed(std::move(p), std::move(message));
}

// The URL comes from the caller because the body does not hold it: NewOrder takes it from the
// Location header, later reads pass on the one they know.
Order ReadOrder(std::string url, const json::Value& body) {
  return Order{
      .url = std::move(url),
      .status = std::string(body.StringAt("status")),
      .authorizations = Strings(body.Find("authorizations")),
      .finalize = std::string(body.StringAt("finalize")),
      .certificate = std::string(body.StringAt("certificate")),
      .problem = ProblemText(body.Find("error")),
  };
}

Authorization ReadAuthorization(const json::Value& body) {
  Authorization a{.status = std::string(body.StringAt("status"))};
  if (const json::Value* id = body.Find("identifier"); id != nullptr && id->is_object()) {
    a.identifier = std::string(id->StringAt("value"));
  }
  if (const json::Value* list = body.Find("challenges"); list != nullptr && list->is_array()) {
    for (const json::Value& c : list->items()) {
      if (!c.is_object()) {
        continue;
      }
      a.challenges.push_back({std::string(c.StringAt("type")), std::string(c.StringAt("url")),
                              std::string(c.StringAt("token")), std::string(c.StringAt("status"))});
      // When several challenges carry an error, the last one is kept.
      if (std::string problem = ProblemText(c.Find("error")); !problem.empty()) {
        a.problem = std::move(problem);
      }
    }
  }
  return a;
}

// Accepts only a whole, non-negative number of seconds. The header's HTTP date form gives nullopt,
// and the caller then falls back to its own interval.
std::optional<std::chrono::seconds> RetryAfter(const http::Response& response) {
  const std::string_view value = text::TrimSpace(response.Header("Retry-After"));
  long long seconds = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // The end check refuses trailing text, so "5s" does not pass as 5; a number too large for long
  // long fails through `ec`.
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || seconds < 0) {
    return std::nullopt;
  }
  return std::chrono::seconds(std::min<long long>(seconds, kMaxPause.count()));
}

errors::Result<Directory> ReadDirectory(const json::Value& body, std::string_view url) {
  if (!body.is_object()) {
    return errors::Failf("the ACME directory at %s is not a JSON object", url);
  }
  Directory directory{
      .new_nonce = std::string(body.StringAt("newNonce")),
      .new_account = std::string(body.StringAt("newAccount")),
      .new_order = std::string(body.StringAt("newOrder")),
  };
  if (const json::Value* meta = body.Find("meta"); meta != nullptr && meta->is_object()) {
    directory.terms_of_service = std::string(meta->StringAt("termsOfService"));
  }
  // Without these three no later step could run, so their absence is reported here by name. The
  // terms are optional and stay empty when not given.
  if (directory.new_nonce.empty() || directory.new_account.empty() || directory.new_order.empty()) {
    return errors::Failf("the ACME directory at %s lacks newNonce, newAccount or newOrder", url);
  }
  return directory;
}

// The context's stop token is tied to canceled_, the flag BaseRequest hands to each request. A key
// that yields no JWK is not reported here: Post and DNS01Value check jwk_ and fail then.
Client::Client(const Context& ctx, const EVP_PKEY* account_key, std::string directory_url, ClientOptions options)
    : ctx_(ctx),
      on_stop_(ctx.stop, Cancel{&canceled_}),
      signer_(account_key, ""),
      jwk_(PublicJWK(account_key)),
      directory_url_(std::move(directory_url)),
      options_(std::move(options)) {}

// Two limits apply together: the context's deadline bounds the whole run, the timeout each single
// request.
http::Request Client::BaseRequest() const {
  http::Request r;
  r.headers = {{"User-Agent", std::string(kUserAgentPrefix) + std::string(build::kVersion)}};
  r.deadline = ctx_.deadline;
  r.timeout = options_.request_timeout;
  r.cancel = &canceled_;
  r.body_stays_at_origin = true;
  r.max_body_bytes = kMaxAnswerBytes;
  r.ca_file = options_.ca_file;
  return r;
}

// An answer without the header leaves nonce_ alone. TakeNonce has emptied it before each POST, so
// no used value can linger.
void Client::KeepNonce(const http::Response& response) {
  if (std::string_view nonce = response.Header("Replay-Nonce"); !nonce.empty()) {
    nonce_ = std::string(nonce);
  }
}

errors::Status Client::Discover() {
  http::Request r = BaseRequest();
  r.url = directory_url_;
  auto response = http::Do(r);
  if (!response) {
    return std::unexpected(std::move(response.error()));
  }
  // A body that does not parse is not an error yet: the status is judged first, so a 503 with an
  // HTML page is reported as HTTP 503 and not as bad JSON.
  auto body = json::Parse(response->body);
  if (response->status != 200) {
    return std::unexpected(ProblemError(*response, body ? *body : json::Value()));
  }
  auto directory = ReadDirectory(body ? *body : json::Value(), directory_url_);
  if (!directory) {
    return std::unexpected(std::move(directory.error()));
  }
  directory_ = std::move(*directory);
  return {};
}

// Uses the nonce left by the previous answer when there is one, which saves a round trip;
// otherwise it asks the newNonce endpoint with HEAD.
errors::Result<std::string> Client::TakeNonce() {
  if (nonce_.empty()) {
    http::Request r = BaseRequest();
    r.method = "HEAD";
    r.url = directory_.new_nonce;
    auto response = http::Do(r);
    if (!response) {
      return std::unexpected(std::move(response.error()));
    }
    KeepNonce(*response);
    if (nonce_.empty()) {
      return errors::Failf("no Replay-Nonce from %s (HTTP %d)", directory_.new_nonce, response->status);
    }
  }
  // The exchange empties the member as it hands the value out, because the authority accepts a
  // nonce only once.
  return std::exchange(nonce_, "");
}

// A null `payload` sends an empty payload string, ACME's way to read a resource, while an empty
// object is sent as "{}" and acts on it. The two must not be swapped.
errors::Result<Client::Posted> Client::Post(std::string_view url, const json::Value* payload, std::string_view accept,
                                            bool with_key) {
  if (!jwk_) {
    return errors::Fail("the ACME account key must be a P-256 key");
  }
  const std::string payload_b64 = payload != nullptr ? B64(json::WriteCompact(*payload)) : "";
  // Each attempt builds and signs a new header, since the nonce is part of what is signed.
  for (int attempt = 0;; ++attempt) {
    auto nonce = TakeNonce();
    if (!nonce) {
      return std::unexpected(std::move(nonce.error()));
    }
    json::Value protected_header = json::Value::MakeObject({{"alg", json::Value::String(signer_.Alg())}});
    // A request names its signer by "jwk" or "kid", not both. Register forces the key because the
    // authority looks up the account by it; other calls use the account URL once it is known.
    if (with_key || account_url_.empty()) {
      protected_header.Set("jwk", *jwk_);
    } else {
      protected_header.Set("kid", json::Value::String(account_url_));
    }
    protected_header.Set("nonce", json::Value::String(std::move(*nonce)));
    protected_header.Set("url", json::Value::String(std::string(url)));
    const std::string protected_b64 = B64(json::WriteCompact(protected_header));
    // The signature covers the encoded text, so the very same two strings must go into the body
    // below; encoding the header anew could break it.
    const std::string input = protected_b64 + "." + payload_b64;
    auto sig = signer_.Sign(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
    if (!sig) {
      return std::unexpected(std::move(sig.error()));
    }
    const json::Value jws = json::Value::MakeObject({
        {"protected", json::Value::String(protected_b64)},
        {"payload", json::Value::String(payload_b64)},
        {"signature", json::Value::String(text::Base64Encode(*sig, text::Base64::kRawUrl))},
    });
    http::Request r = BaseRequest();
    r.method = "POST";
    r.url = std::string(url);
    r.body = json::WriteCompact(jws);
    r.headers.push_back({"Content-Type", "application/jose+json"});
    if (!accept.empty()) {
      r.headers.push_back({"Accept", std::string(accept)});
    }
    auto response = http::Do(r);
    if (!response) {
      return std::unexpected(std::move(response.error()));
    }
    // Done before the status is looked at, because error answers bring a nonce too and the retry
    // depends on it.
    KeepNonce(*response);
    auto parsed = json::Parse(response->body);
    json::Value body = parsed ? std::move(*parsed) : json::Value();
    if (response->status < 400) {
      return Posted{std::move(*response), std::move(body)};
    }
    errors::Error failure = ProblemError(*response, body);
    const Problem* problem = errors::Find<Problem>(failure);
    // A nonce can expire between two calls, so this refusal gets a second attempt. A second bad
    // nonce, or a different problem, goes to the caller.
    if (problem != nullptr && problem->type == kBadNonce && attempt == 0) {
      ++bad_nonce_retries_;
      continue;  // once, with the nonce this answer brought
    }
    return std::unexpected(std::move(failure));
  }
}

// Sends the public key itself, as no account URL exists yet. An empty email leaves out "contact",
// and a refusal of the terms leaves out the member instead of sending false.
errors::Status Client::Register(std::string_view email, bool agree_to_terms) {
  json::Value account = json::Value::MakeObject();
  if (!email.empty()) {
    account.Set("contact", json::Value::MakeArray({json::Value::String("mailto:" + std::string(email))}));
  }
  if (agree_to_terms) {
    account.Set("termsOfServiceAgreed", json::Value::Bool(true));
  }
  auto posted = Post(directory_.new_account, &account, "", true);
  if (!posted) {
    return std::unexpected(std::move(posted.error()));
  }
  // 201 for a new account, 200 for the one this key already has: the same to us.
  const std::string_view location = posted->response.Header("Location");
  // Without this URL later requests would have no "kid", so an otherwise successful answer is
  // still a failure.
  if (location.empty()) {
    return errors::Failf("the CA gave no account URL (HTTP %d)", posted->response.status);
  }
  account_url_ = std::string(location);
  return {};
}

errors::Result<Order> Client::NewOrder(std::string_view domain) {
  const json::Value request = json::Value::MakeObject({
      {"identifiers", json::Value::MakeArray({json::Value::MakeObject({
                          {"type", json::Value::String("dns")},
                          {"value", json::Value::String(std::string(domain))},
                      })})},
  });
  auto posted = Post(directory_.new_order, &request);
  if (!posted) {
    return std::unexpected(std::move(posted.error()));
  }
  Order order = ReadOrder(std::string(posted->response.Header("Location")), posted->body);
  // WaitOrder polls this URL, so an order that lacks it could not be followed.
  if (order.url.empty()) {
    return errors::Failf("the CA gave no order URL (HTTP %d)", posted->response.status);
  }
  return order;
}

// Reads the state once without waiting, so that the caller can skip a valid authorization or pick
// a challenge.
errors::Result<Authorization> Client::GetAuthorization(std::string_view url) {
  auto posted = Post(url, nullptr);
  if (!posted) {
    return std::unexpected(std::move(posted.error()));
  }
  return ReadAuthorization(posted->body);
}

// Computes the TXT record's value: SHA-256 over "token.thumbprint", where the thumbprint is itself
// the encoded SHA-256 of the public key. The 32-byte digest always encodes to 43 characters.
errors::Result<std::string> Client::DNS01Value(const Challenge& challenge) const {
  if (!jwk_) {
    return errors::Fail("the ACME account key must be a P-256 key");
  }
  // RFC 7638 thumbprint: the required members in sorted order, no white space; the canonical writer's form.
  auto thumbprint = crypto::Sha256(json::WriteCanonical(*jwk_));
  if (!thumbprint) {
    return std::unexpected(std::move(thumbprint.error()));
  }
  const std::string key_authorization = challenge.token + "." + text::Base64Encode(*thumbprint, text::Base64::kRawUrl);
  auto digest = crypto::Sha256(key_authorization);
  if (!digest) {
    return std::unexpected(std::move(digest.error()));
  }
  return text::Base64Encode(*digest, text::Base64::kRawUrl);
}

// Tells the authority to start checking, so the record must be in place before the call. Success
// means only that the request was taken; WaitAuthorization learns the outcome.
errors::Status Client::Accept(const Challenge& challenge) {
  const json::Value empty = json::Value::MakeObject();
  auto posted = Post(challenge.url, &empty);
  if (!posted) {
    return std::unexpected(std::move(posted.error()));
  }
  return {};
}

// Waits for the longer of Retry-After and the poll interval. With an interval of 1000 ms, "5"
// waits 5 s and "0" waits 1 s; a nearer deadline shortens either.
errors::Status Client::Pause(const http::Response& response) {
  const std::chrono::milliseconds pause = std::max<std::chrono::milliseconds>(
      RetryAfter(response).value_or(std::chrono::seconds(0)), options_.poll_interval);
  Clock::time_point until = Clock::now() + pause;
  if (ctx_.deadline) {
    until = std::min(until, *ctx_.deadline);
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is always false, so spurious wakeups do not end the wait: only a stop request or
  // the time limit does. ctx_.Err() then tells whether polling may go on.
  cv.wait_until(lock, ctx_.stop, until, [] { return false; });
  if (auto ended = ctx_.Err()) {
    return std::unexpected(std::move(*ended));
  }
  return {};
}

// Reports only a change of text, so an order that stays "processing" over ten polls is announced
// once.
void Client::Waiting(std::string awaited) {
  if (options_.waiting && awaited != last_awaited_) {
    options_.waiting(awaited);
  }
  last_awaited_ = std::move(awaited);
}

// Polls until the status is "valid". Other ends are a failed request, an ended context, or a
// status that cannot become valid any more.
errors::Result<Authorization> Client::WaitAuthorization(std::string_view url) {
  for (;;) {
    auto posted = Post(url, nullptr);
    if (!posted) {
      return std::unexpected(std::move(posted.error()));
    }
    Authorization a = ReadAuthorization(posted->body);
    if (a.status == "valid") {
      return a;
    }
    // Statuses such as "invalid" or "expired" are final, and an unknown or missing one is treated
    // the same way, since polling on might never end.
    if (a.status != "pending" && a.status != "processing") {
      std::string message = text::Sprintf("authorization is %s", a.status.empty() ? "without status" : a.status);
      if (!a.problem.empty()) {
        message += ": " + a.problem;
      }
      return errors::Fail(std::move(message));
    }
    Waiting(text::Sprintf("the authorization of %s is %s", a.identifier.empty() ? "the name" : a.identifier, a.status));
    if (auto paused = Pause(posted->response); !paused) {
      return std::unexpected(std::move(paused.error()));
    }
  }
}

// `valid` selects the goal: false stops at "ready", before Finalize; true goes on until the
// certificate is issued. An order already "valid" satisfies both.
errors::Result<Order> Client::WaitOrder(std::string_view url, bool valid) {
  for (;;) {
    auto posted = Post(url, nullptr);
    if (!posted) {
      return std::unexpected(std::move(posted.error()));
    }
    Order order = ReadOrder(std::string(url), posted->body);
    if (order.status == "valid" || (!valid && order.status == "ready")) {
      return order;
    }
    // "ready" gets here only when `valid` is true; it counts as still in progress, as the
    // authority may not have moved the order on yet.
    if (order.status != "pending" && order.status != "processing" && order.status != "ready") {
      std::string message = text::Sprintf("order is %s", order.status.empty() ? "without status" : order.status);
      if (!order.problem.empty()) {
        message += ": " + order.problem;
      }
      return errors::Fail(std::move(message));
    }
    Waiting(text::Sprintf("the order is %s", order.status));
    if (auto paused = Pause(posted->response); !paused) {
      return std::unexpected(std::move(paused.error()));
    }
  }
}

// The answer may still say "processing" with no certificate URL, so the caller must check both
// before downloading. The order's own URL is carried over.
errors::Result<Order> Client::Finalize(const Order& order, const std::vector<std::uint8_t>& csr_der) {
  const json::Value request =
      json::Value::MakeObject({{"csr", json::Value::String(text::Base64Encode(csr_der, text::Base64::kRawUrl))}});
  auto posted = Post(order.finalize, &request);
  if (!posted) {
    return std::unexpected(std::move(posted.error()));
  }
  return ReadOrder(order.url, posted->body);
}

// The Accept header asks for the PEM chain. The body is returned as received, without a check that
// it holds certificates.
errors::Result<std::string> Client::FetchCertificate(std::string_view url) {
  auto posted = Post(url, nullptr, "application/pem-certificate-chain");
  if (!posted) {
    return std::unexpected(std::move(posted.error()));
  }
  return std::move(posted->response.body);
}

// Builds a PKCS#10 request in DER, signed with the certificate's own key. The subject stays empty
// and the domain appears only as a subject alternative name.
errors::Result<std::vector<std::uint8_t>> CertificateRequest(const EVP_PKEY* key, std::string_view domain) {
  using Req = std::unique_ptr<X509_REQ, handle::Deleter<X509_REQ_free>>;
  using Name = std::unique_ptr<X509_NAME, handle::Deleter<X509_NAME_free>>;
  using Names = std::unique_ptr<GENERAL_NAMES, handle::Deleter<GENERAL_NAMES_free>>;
  using Ext = std::unique_ptr<X509_EXTENSION, handle::Deleter<X509_EXTENSION_free>>;
  Req req(X509_REQ_new());
  Name subject(X509_NAME_new());
  // Version 0 is how PKCS#10 encodes version 1. The casts are needed because OpenSSL takes a
  // non-const key here.
  if (!req || !subject || X509_REQ_set_version(req.get(), 0) != 1 || X509_REQ_set_subject_name(req.get(), subject.get()) != 1 ||
      X509_REQ_set_pubkey(req.get(), const_cast<EVP_PKEY*>(key)) != 1) {
    return errors::Fail(crypto::OpenSslError("X509_REQ_set_pubkey"));
  }
  // The name goes in as one DNS entry built by hand: a configuration string would read a comma in it
  // as the start of another entry.
  Names names(GENERAL_NAMES_new());
  // These two are raw pointers because ownership moves on below; until then each failure path must
  // free them itself. The free functions accept null, so a partial allocation is covered.
  GENERAL_NAME* dns = GENERAL_NAME_new();
  ASN1_IA5STRING* value = ASN1_IA5STRING_new();
  if (!names || dns == nullptr || value == nullptr ||
      ASN1_STRING_set(value, domain.data(), static_cast<int>(domain.size())) != 1) {
    GENERAL_NAME_free(dns);
    ASN1_IA5STRING_free(value);
    return errors::Fail(crypto::OpenSslError("ASN1_STRING_set"));
  }
  // From here `dns` owns `value`, so freeing `dns` frees both, and freeing `value` as well would
  // be a double free.
  GENERAL_NAME_set0_value(dns, GEN_DNS, value);
  // A successful push hands `dns` over to `names`; only a failed one leaves it to be freed here.
  if (sk_GENERAL_NAME_push(names.get(), dns) == 0) {
    GENERAL_NAME_free(dns);
    return errors::Fail(crypto::OpenSslError("sk_GENERAL_NAME_push"));
  }
  Ext san(X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get()));
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  // The stack merely borrows the extension, and the request takes its own copy. So the stack alone
  // is freed next, not its elements.
  const bool added = san && exts != nullptr && sk_X509_EXTENSION_push(exts, san.get()) != 0 &&
                     X509_REQ_add_extensions(req.get(), exts) == 1;
  sk_X509_EXTENSION_free(exts);  // the extension itself stays with `san`
  if (!added) {
    return errors::Fail(crypto::OpenSslError("X509_REQ_add_extensions"));
  }
  // Signing comes last, since it covers the key and extensions set above. The call returns the
  // signature's length, hence the test against zero rather than for 1.
  if (X509_REQ_sign(req.get(), const_cast<EVP_PKEY*>(key), EVP_sha256()) <= 0) {
    return errors::Fail(crypto::OpenSslError("X509_REQ_sign"));
  }
  // A null pointer makes OpenSSL allocate the buffer itself, which is why it is copied out and
  // released with OPENSSL_free.
  unsigned char* der = nullptr;
  const int len = i2d_X509_REQ(req.get(), &der);
  if (len <= 0) {
    return errors::Fail(crypto::OpenSslError("i2d_X509_REQ"));
  }
  std::vector<std::uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

}  // namespace quorvane::gaiax::acme
