#include "test/acme_double.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>

#include "platform/handle/handle.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"
#include "test/jws_peer.h"

namespace quorvane::test {
namespace {

using json::Value;

constexpr std::string_view kProblemPrefix = "urn:ietf:params:acme:error:";
constexpr auto kTrickleEvery = std::chrono::milliseconds(200);

Value Str(std::string_view s) { return Value::String(std::string(s)); }

// Sends an ACME error as a problem document. `type` is the short name: "malformed" goes out as
// "urn:ietf:params:acme:error:malformed".
void Problem(httplib::Response& res, int status, std::string_view type, std::string_view detail) {
  res.status = status;
  res.set_content(json::WriteCompact(Value::MakeObject(
                      {{"type", Str(std::string(kProblemPrefix) + std::string(type))}, {"detail", Str(detail)}})),
                  "application/problem+json");
}

void Answer(httplib::Response& res, int status, const Value& body) {
  res.status = status;
  res.set_content(json::WriteCompact(body), "application/json");
}

// The public key of a DER certificate request.
errors::Result<PKeyPtr> RequestKey(std::string_view der) {
  // d2i_X509_REQ advances the pointer it is given, so it gets a local one.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509_REQ, handle::Deleter<X509_REQ_free>> req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
  if (!req) {
    return errors::Fail("not a DER certificate request");
  }
  PKeyPtr key(X509_REQ_get_pubkey(req.get()));
  // The request is signed with the private half of the key it carries, so this shows that the
  // sender holds that key. Only 1 means a good signature; 0 and negative results are both
  // failures.
  if (!key || X509_REQ_verify(req.get(), key.get()) != 1) {
    return errors::Fail("the certificate request is not signed by its key");
  }
  return key;
}

}  // namespace

errors::Result<std::unique_ptr<AcmeDouble>> AcmeDouble::Start() {
  std::unique_ptr<AcmeDouble> d(new AcmeDouble());
  auto ca = TestCa::Create("Quorvane Test ACME CA", {.not_before = -std::chrono::hours(72),
                                                     .not_after = std::chrono::hours(24 * 365)});
  if (!ca) {
    return std::unexpected(std::move(ca.error()));
  }
  auto issued = ca->IssueServer();
  if (!issued) {
    return std::unexpected(std::move(issued.error()));
  }
  // SSLServer below takes file paths, so the PEM texts are written to the double's own directory
  // first. The CA's certificate is written too, for clients to trust.
  d->tls_ = {d->dir_.Write("ca.pem", ca->CertPem()), d->dir_.Write("server.pem", issued->cert_pem),
             d->dir_.Write("server.key", issued->key_pem)};
  // The CA is kept after the server certificate is made, as Finalize issues the client's
  // certificates from it.
  d->ca_ = std::make_unique<TestCa>(std::move(*ca));
  d->server_ = std::make_unique<httplib::SSLServer>(d->tls_.cert_file.c_str(), d->tls_.key_file.c_str());
  if (!d->server_->is_valid()) {
    return errors::Fail("ACME double: server not valid");
  }
  d->server_->set_keep_alive_max_count(1);
  // The handlers hold a plain pointer to the double. It stays valid because the object lives on
  // the heap and its destructor joins the listener thread before the members go.
  auto handle = [raw = d.get()](const httplib::Request& req, httplib::Response& res) { raw->Handle(req, res); };
  // httplib sends HEAD requests to the Get handlers as well, which is why Handle tests for both
  // methods.
  d->server_->Get(".*", handle);
  d->server_->Post(".*", handle);
  // The port is known before the thread starts, so no handler can build a URL without it.
  d->port_ = d->server_->bind_to_any_port("127.0.0.1");
  if (d->port_ <= 0) {
    return errors::Fail("ACME double: cannot bind a port on 127.0.0.1");
  }
  d->thread_ = std::thread([server = d->server_.get()] { server->listen_after_bind(); });
  // Start returns only once the listener runs, so the caller can connect at once.
  while (!d->server_->is_running()) {
    std::this_thread::yield();
  }
  return d;
}

AcmeDouble::~AcmeDouble() {
  {
    // The flag is set under the mutex, so a trickling answer cannot miss the notification between
    // testing the flag and going to sleep. The lock is let go before the join, because handlers
    // still finishing need it.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // Wakes a trickling answer before the server is stopped, so that its thread ends without waiting
  // out the interval.
  stopped_cv_.notify_all();
  if (server_) {
    server_->stop();
  }
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::string AcmeDouble::DirectoryUrl() const { return Url("/dir"); }
std::string AcmeDouble::Url(std::string_view path) const {
  return text::Sprintf("https://127.0.0.1:%d%s", port_, path);
}

// The setters lock because handlers read these fields on the server's threads. A change counts
// from the next request that reads the field; the issue and the number of polls are read when an
// order is finalized.
void AcmeDouble::SetIssue(AcmeIssue issue) {
  std::lock_guard lock(mu_);
  issue_ = issue;
}
void AcmeDouble::SetTerms(std::string url) {
  std::lock_guard lock(mu_);
  terms_ = std::move(url);
}
void AcmeDouble::SetProcessingPolls(int polls) {
  std::lock_guard lock(mu_);
  processing_polls_ = polls;
}
void AcmeDouble::TrickleDirectory(bool trickle) {
  std::lock_guard lock(mu_);
  trickle_ = trickle;
}

std::vector<AcmeRequest> AcmeDouble::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// The caller must hold mu_. A nonce stays in the set until Signed takes it out, so each works
// once.
std::string AcmeDouble::Nonce() {
  std::string nonce = text::Sprintf("nonce-%d", ++next_nonce_);
  nonces_.insert(nonce);
  return nonce;
}

// Checks a POST's JWS and gives its payload, with the key that signed it in `jwk`. The caller must
// hold mu_. The nonce is used up before the signature is checked, so a request refused after that
// point needs a new one.
errors::Result<Value> AcmeDouble::Signed(const httplib::Request& req, Value* jwk) {
  auto body = json::Parse(req.body);
  if (!body || !body->is_object()) {
    return errors::Fail("the body is not a flattened JWS");
  }
  const std::string protected_b64(body->StringAt("protected"));
  const std::string payload_b64(body->StringAt("payload"));
  auto header_bytes = Base64UrlDecode(protected_b64);
  auto payload_bytes = Base64UrlDecode(payload_b64);
  auto signature = Base64UrlDecode(body->StringAt("signature"));
  if (!header_bytes || !payload_bytes || !signature) {
    return errors::Fail("a part of the JWS is not base64url");
  }
  auto header = json::Parse(*header_bytes);
  if (!header || !header->is_object()) {
    return errors::Fail("the protected header is not a JSON object");
  }
  // The signed header must name the very URL the request came to, so a request signed for one
  // resource is refused at another.
  if (header->StringAt("url") != Url(req.path)) {
    return errors::Failf("the header's url is %s", header->StringAt("url"));
  }
  if (nonces_.erase(std::string(header->StringAt("nonce"))) == 0) {
    // Handle compares this exact text to choose the error type; the two must change together.
    return errors::Fail("badNonce");
  }
  // The header either carries the key itself, as when an account is made, or names the account
  // whose key /new-account stored. Before that, no "kid" is accepted.
  if (const Value* key = header->Find("jwk"); key != nullptr) {
    *jwk = *key;
  } else if (account_jwk_ && header->StringAt("kid") == Url("/account/1")) {
    *jwk = *account_jwk_;
  } else {
    return errors::Fail("the request names no known account");
  }
  // The signature covers the two base64url texts as they arrived, joined by a dot. Encoding the
  // decoded bytes again might not give the same text.
  Jws jws{.header = *header,
          .payload = Value(),
          .payload_bytes = *payload_bytes,
          .signing_input = protected_b64 + "." + payload_b64,
          .signature = *signature};
  if (auto verified = VerifyJws(jws, *jwk); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  // An empty payload gives a null value, not an error, so the code in Handle and Finalize tests
  // is_object() before looking for members.
  if (payload_bytes->empty()) {
    return Value();  // POST-as-GET
  }
  auto payload = json::Parse(*payload_bytes);
  if (!payload) {
    return errors::Fail("the payload is not JSON");
  }
  return std::move(*payload);
}

void AcmeDouble::Handle(const httplib::Request& req, httplib::Response& res) {
  // Held until Handle returns, which is what Nonce, Signed and Finalize rely on, as they do not
  // lock for themselves.
  std::unique_lock lock(mu_);
  AcmeRequest seen{.method = req.method, .path = req.path, .payload = Value()};
  // Set before anything can fail, so error answers carry a fresh nonce too and a client can retry
  // after badNonce.
  res.set_header("Replay-Nonce", Nonce());
  if (req.method == "GET" || req.method == "HEAD") {
    requests_.push_back(std::move(seen));
    if (req.path == "/nonce") {
      res.status = 200;
      return;
    }
    if (req.path != "/dir") {
      Problem(res, 404, "malformed", "no such resource");
      return;
    }
    if (trickle_) {
      // httplib calls this provider again and again after Handle has returned and released mu_, so
      // it takes the lock itself. Each call sends one blank, which is legal before a JSON value;
      // the document never comes, and only a client that gives up or the double's shutdown ends
      // the answer.
      res.set_chunked_content_provider("application/json", [this](std::size_t, httplib::DataSink& sink) {
        std::unique_lock wait(mu_);
        if (stopped_cv_.wait_for(wait, kTrickleEvery, [this] { return stopping_; })) {
          return false;
        }
        // The write can block on a slow client, and the other handlers and the destructor need the
        // mutex meanwhile.
        wait.unlock();
        return sink.write(" ", 1);
      });
      return;
    }
    Value meta = Value::MakeObject();
    if (!terms_.empty()) {
      meta.Set("termsOfService", Str(terms_));
    }
    Answer(res, 200,
           Value::MakeObject({{"newNonce", Str(Url("/nonce"))},
                              {"newAccount", Str(Url("/new-account"))},
                              {"newOrder", Str(Url("/new-order"))},
                              {"meta", std::move(meta)}}));
    return;
  }

  Value jwk;
  auto payload = Signed(req, &jwk);
  if (!payload) {
    // Refused requests are recorded as well, with a null payload.
    requests_.push_back(std::move(seen));
    const bool bad_nonce = payload.error().Text() == "badNonce";
    Problem(res, 400, bad_nonce ? "badNonce" : "malformed", payload.error().Text());
    return;
  }
  seen.payload = *payload;
  requests_.push_back(std::move(seen));

  if (req.path == "/new-account") {
    const Value* agreed = payload->is_object() ? payload->Find("termsOfServiceAgreed") : nullptr;
    // A missing member, one that is not a boolean and false all count as not agreed. With no terms
    // set, the member is not looked at.
    if (!terms_.empty() && (agreed == nullptr || !agreed->is_bool() || !agreed->bool_value())) {
      Problem(res, 403, "userActionRequired", "the terms of service must be agreed to");
      return;
    }
    // There is one account: registering again replaces its key, and requests signed with the old
    // key under "kid" then fail.
    account_jwk_ = jwk;
    res.set_header("Location", Url("/account/1"));
    Answer(res, 201, Value::MakeObject({{"status", Str("valid")}}));
    return;
  }
  if (req.path == "/new-order") {
    const Value* ids = payload->is_object() ? payload->Find("identifiers") : nullptr;
    if (ids == nullptr || !ids->is_array() || ids->items().size() != 1) {
      Problem(res, 400, "malformed", "one identifier");
      return;
    }
    domain_ = std::string(ids->items()[0].StringAt("value"));
    // The order starts out ready, since its authorization is reported as valid with no challenges
    // to meet. A new order replaces the last one, and clearing the certificate makes /cert/1
    // answer 404 until the next finalize.
    order_status_ = "ready";
    certificate_.clear();
    res.set_header("Location", Url("/order/1"));
  }
  if (req.path == "/new-order" || req.path == "/order/1") {
    // The counter goes down only while the order is processing. With two polls set, the first sees
    // 2 and the second 1, and both answer "processing"; the third sees 0 and turns the order
    // valid.
    if (order_status_ == "processing" && polls_left_-- <= 0) {
      order_status_ = "valid";
    }
    Value order = Value::MakeObject(
        {{"status", Str(order_status_)},
         {"identifiers", Value::MakeArray({Value::MakeObject({{"type", Str("dns")}, {"value", Str(domain_)}})})},
         {"authorizations", Value::MakeArray({Str(Url("/authz/1"))})},
         {"finalize", Str(Url("/finalize/1"))}});
    if (order_status_ == "valid") {
      order.Set("certificate", Str(Url("/cert/1")));
    }
    // Zero lets the client poll again without a pause.
    res.set_header("Retry-After", "0");
    Answer(res, req.path == "/new-order" ? 201 : 200, order);
    return;
  }
  if (req.path == "/authz/1") {
    Answer(res, 200,
           Value::MakeObject({{"status", Str("valid")},
                              {"identifier", Value::MakeObject({{"type", Str("dns")}, {"value", Str(domain_)}})},
                              {"challenges", Value::MakeArray()}}));
    return;
  }
  if (req.path == "/finalize/1") {
    Finalize(*payload, res);
    return;
  }
  if (req.path == "/cert/1" && !certificate_.empty()) {
    res.status = 200;
    res.set_content(certificate_, "application/pem-certificate-chain");
    return;
  }
  Problem(res, 404, "malformed", "no such resource");
}

void AcmeDouble::Finalize(const Value& payload, httplib::Response& res) {
  // An order can be finalized once; after that its status is no longer "ready" and a second try
  // gets 403.
  if (order_status_ != "ready") {
    Problem(res, 403, "orderNotReady", "the order is " + order_status_);
    return;
  }
  auto der = Base64UrlDecode(payload.is_object() ? payload.StringAt("csr") : "");
  // Carries over either the decoding error or the one from RequestKey, so a single check below
  // answers both with badCSR.
  auto key = der ? RequestKey(*der) : errors::Result<PKeyPtr>(std::unexpected(std::move(der.error())));
  if (!key) {
    Problem(res, 400, "badCSR", key.error().Text());
    return;
  }
  std::vector<std::string> names = {domain_};
  // Starting an hour back makes the certificate valid as soon as it is issued.
  Validity validity{.not_before = -std::chrono::hours(1), .not_after = std::chrono::hours(24 * 90)};
  PKeyPtr own;
  // Each wrong kind differs from the honest one in a single respect, the name, the key or the
  // dates, so a client that refuses it has noticed just that.
  switch (issue_) {
    case AcmeIssue::kHonest:
      break;
    case AcmeIssue::kOtherName:
      names = {"evil.localhost"};
      break;
    case AcmeIssue::kOtherKey:
      own.reset(EVP_EC_gen("P-256"));
      break;
    case AcmeIssue::kExpired:
      validity = {.not_before = -std::chrono::hours(24 * 90), .not_after = -std::chrono::hours(24)};
      break;
  }
  // `own` is set only for kOtherKey; otherwise the certificate gets the key from the request. Both
  // owners live to the end of the method, past this use of the plain pointer.
  auto cert = ca_->IssueFor(own ? own.get() : key->get(), names, validity);
  if (!cert) {
    Problem(res, 500, "serverInternal", cert.error().Text());
    return;
  }
  // The issued certificate comes first and the CA's after it, the order in which a PEM chain is
  // read.
  certificate_ = *cert + ca_->CertPem();
  order_status_ = processing_polls_ > 0 ? "processing" : "valid";
  polls_left_ = processing_polls_;
  Value order = Value::MakeObject({{"status", Str(order_status_)},
                                   {"authorizations", Value::MakeArray({Str(Url("/authz/1"))})},
                                   {"finalize", Str(Url("/finalize/1"))}});
  // While the order is processing, the answer leaves out the certificate's URL; the client learns
  // it from a later poll.
  if (order_status_ == "valid") {
    order.Set("certificate", Str(Url("/cert/1")));
  }
  Answer(res, 200, order);
}

}  // namespace quorvane::test
