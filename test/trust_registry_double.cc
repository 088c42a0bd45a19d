#include "test/trust_registry_double.h"

#include <algorithm>

#include "platform/json/reader.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"
#include "platform/text/time.h"

namespace quorvane::test {
namespace {

constexpr std::string_view kTrqpSuffix = "/authorization";

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  // Changes A to Z only and ignores the locale; other bytes pass through as they are.
  std::ranges::transform(out, out.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; });
  return out;
}

// The status is given twice, as the HTTP status and inside the problem body, and the two agree.
void Problem(httplib::Response& res, int status, std::string_view title) {
  json::Value body = json::Value::MakeObject({
      {"title", json::Value::String(std::string(title))},
      {"status", json::Value::Int(status)},
  });
  res.status = status;
  res.set_content(json::WriteCompact(body), "application/problem+json");
}

}  // namespace

std::string RegistryRequest::Header(const std::string& name) const {
  auto it = headers.find(name);
  // A missing header and an empty one look the same to the caller.
  return it == headers.end() ? std::string() : it->second;
}

errors::Result<std::unique_ptr<TrustRegistryDouble>> TrustRegistryDouble::Start(
    TrustRegistryDoubleOptions options) {
  std::unique_ptr<TrustRegistryDouble> d(new TrustRegistryDouble());
  d->tls_on_ = options.tls;
  if (options.tls) {
    if (options.tls_files) {
      d->tls_ = *options.tls_files;
    } else {
      // With no files given, a test certificate is written to the double's own folder.
      auto files = WriteTestTls(d->dir_.Path());
      if (!files) {
        return errors::FailWrap(std::move(files.error()), "trust registry double: test tls");
      }
      d->tls_ = std::move(*files);
    }
    d->server_ = std::make_unique<httplib::SSLServer>(d->tls_.cert_file.c_str(), d->tls_.key_file.c_str());
  } else {
    d->server_ = std::make_unique<httplib::Server>();
  }
  // An SSLServer reports a certificate or key it could not load only here, not from its
  // constructor.
  if (!d->server_->is_valid()) {
    return errors::Fail("trust registry double: server not valid (certificate files?)");
  }
  // One answer per connection: an idle connection kept by an in-process client would otherwise hold the
  // double's stop for the server's keep-alive time-out.
  d->server_->set_keep_alive_max_count(1);
  auto key = PeerKey::Generate();
  if (!key) {
    return std::unexpected(std::move(key.error()));
  }
  d->key_ = std::move(*key);
  d->resolve_applicant_ = [](std::string_view did) { return FetchDidDocument(did); };
  // The routes are set before the server listens, so no early request can miss them.
  d->Route();
  d->port_ = d->server_->bind_to_any_port("127.0.0.1");
  if (d->port_ <= 0) {
    return errors::Fail("trust registry double: cannot bind a port on 127.0.0.1");
  }
  // Did contains the port, so this must come after the bind. It must also come before the thread
  // starts, because Answer reads authority_did_ without the lock.
  d->authority_did_ = options.authority_did.empty() ? d->Did() : options.authority_did;
  // The thread uses the server by raw pointer; the destructor joins it before the members are
  // destroyed.
  d->thread_ = std::thread([server = d->server_.get()] { server->listen_after_bind(); });
  // Waits for the accept loop, so that a request or a stop straight after Start meets a running
  // server.
  while (!d->server_->is_running()) {
    std::this_thread::yield();
  }
  return d;
}

TrustRegistryDouble::~TrustRegistryDouble() {
  // released_ stays true from here on, so a request that arrives during the stop is not held
  // either.
  Release();  // a held answer would keep the server from stopping
  if (server_) {
    server_->stop();
  }
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::string TrustRegistryDouble::Url(std::string_view path) const {
  // `path` follows the port directly, so it has to begin with a slash.
  return text::Sprintf("%s://127.0.0.1:%d%s", tls_on_ ? "https" : "http", port_, path);
}

std::string TrustRegistryDouble::LocalhostUrl(std::string_view path) const {
  return text::Sprintf("%s://localhost:%d%s", tls_on_ ? "https" : "http", port_, path);
}

std::string TrustRegistryDouble::Did() const { return text::Sprintf("did:web:127.0.0.1%%3A%d", port_); }

std::string TrustRegistryDouble::AuthorityDid() const { return authority_did_; }

void TrustRegistryDouble::SetEntity(std::string did, std::string status, std::vector<std::string> actions) {
  std::lock_guard lock(mu_);
  // Replaces an earlier entry for the same DID. An empty `actions` list allows every action, as
  // Answer reads it.
  entities_[std::move(did)] = Entity{std::move(status), std::move(actions)};
}

void TrustRegistryDouble::RemoveEntity(const std::string& did) {
  std::lock_guard lock(mu_);
  entities_.erase(did);
}

void TrustRegistryDouble::RequireToken(std::string token) {
  std::lock_guard lock(mu_);
  // An empty token turns the check in Admit off.
  token_ = std::move(token);
}

void TrustRegistryDouble::SetFault(Fault fault) {
  std::lock_guard lock(mu_);
  fault_ = std::move(fault);
  // Arms the hold again after an earlier Release. Changing to another fault does not free requests
  // that are already held; only Release does.
  if (fault_.kind == TrqpFault::kHold) {
    released_ = false;
  }
}

void TrustRegistryDouble::ServeDocument(std::string path, std::string body, int status) {
  std::lock_guard lock(mu_);
  documents_[std::move(path)] = {std::move(body), status};
}

void TrustRegistryDouble::ServeOwnDocument(std::string body) {
  std::lock_guard lock(mu_);
  own_document_ = std::move(body);
}

void TrustRegistryDouble::ServeSigningDocument() {
  // ServeOwnDocument takes the lock itself, so this method does not.
  ServeOwnDocument(json::WriteCompact(DidDocument(Did(), {{"key", key_->Jwk()}})));
}

void TrustRegistryDouble::Release() {
  std::lock_guard lock(mu_);
  // Set under the lock, so a handler between its check of released_ and its sleep cannot miss the
  // wake-up.
  released_ = true;
  released_cv_.notify_all();
}

std::vector<RegistryRequest> TrustRegistryDouble::Requests() const {
  std::lock_guard lock(mu_);
  // Gives a copy, since server threads may add requests once the lock is gone.
  return requests_;
}

void TrustRegistryDouble::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void TrustRegistryDouble::Route() {
  // Admit returns false once it has answered, and a request that ApplicationsRoute takes goes no
  // further. What is left of the POSTs are queries, and of the GETs documents.
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    if (Admit(req, res) && !ApplicationsRoute(req, res)) {
      Authorization(req, res);
    }
  });
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    if (Admit(req, res) && !ApplicationsRoute(req, res)) {
      Document(req, res);
    }
  });
}

// Admit records the request and applies the private mode; false when it has already been answered.
bool TrustRegistryDouble::Admit(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mu_);
  // Recorded before the token check, so Requests shows refused requests too.
  requests_.push_back({req.method, req.path, req.target, req.headers, req.body});
  // The query token guards the query interface; applying, and the registry's own document when one is
  // served, are open to anyone.
  if (token_.empty() || req.path.starts_with("/api/v1/applications") ||
      (req.method == "GET" && req.path == kOwnDocumentPath && own_document_)) {
    return true;
  }
  auto it = req.headers.find("Authorization");
  if (it == req.headers.end()) {
    res.set_header("WWW-Authenticate", "Bearer");
    Problem(res, 401, "a query token is required");
    return false;
  }
  // No header gives 401 and a wrong one 403. The comparison is exact, so "bearer" in lower case is
  // refused as well.
  if (it->second != "Bearer " + token_) {
    Problem(res, 403, "query token not accepted");
    return false;
  }
  return true;
}

void TrustRegistryDouble::Authorization(const httplib::Request& req, httplib::Response& res) {
  // Any path with this ending takes queries. The check comes before the fault, so a fault set on
  // another path has no effect on a POST.
  if (!std::string_view(req.path).ends_with(kTrqpSuffix)) {
    Problem(res, 404, "not found");
    return;
  }
  Fault fault;
  {
    // The fault is copied and the lock dropped at the end of this block, because kHold locks mu_
    // again below. The fault's path must equal the request's exactly.
    std::lock_guard lock(mu_);
    if (req.path == fault_.path) {
      fault = fault_;
    }
  }
  switch (fault.kind) {
    case TrqpFault::kNone:
      break;
    case TrqpFault::kStatus:
      // A fault status of 0 means the default for its kind: 500 here, 307 for a redirect and 200
      // for a given body.
      Problem(res, fault.status != 0 ? fault.status : 500, "registry failure");
      return;
    // The three kinds from here fail a client at different depths: JSON that breaks off, valid
    // JSON without an `authorized` member, and one whose `authorized` is a string instead of a
    // boolean.
    case TrqpFault::kBadJson:
      res.set_content(R"({"authorized": tru)", "application/json");
      return;
    case TrqpFault::kNotTrqp:
      res.set_content(R"({"status":"ok","service":"registry"})", "application/json");
      return;
    case TrqpFault::kWrongType:
      res.set_content(R"({"authorized":"yes","status":"current"})", "application/json");
      return;
    case TrqpFault::kHold: {
      std::unique_lock lock(mu_);
      // The wait gives up mu_ while it sleeps, so Release and other requests can go on.
      released_cv_.wait(lock, [this] { return released_; });
      break;  // then answer as usual, to whoever still listens
    }
    case TrqpFault::kRedirect:
      res.status = fault.status != 0 ? fault.status : 307;
      res.set_header("Location", fault.location);
      return;
    case TrqpFault::kBody:
      res.status = fault.status != 0 ? fault.status : 200;
      res.set_content(fault.body, "application/json");
      return;
  }
  Answer(req, res);
}

// Answer gives the TRQP answer from the listed entities.
void TrustRegistryDouble::Answer(const httplib::Request& req, httplib::Response& res) {
  auto query = json::Parse(req.body);
  if (!query || !query->is_object()) {
    Problem(res, 400, "body is not a JSON object");
    return;
  }
  const std::string entity(query->StringAt("entity_id"));
  const std::string authorization(query->StringAt("authorization_id"));
  if (entity.empty()) {
    Problem(res, 400, "entity_id is required");
    return;
  }
  // An entity that is not listed is no error: the answer is a normal one with the unknown status
  // and `authorized` false.
  std::string status(kRegistryStatusUnknown);
  bool authorized = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = entities_.find(entity); it != entities_.end()) {
      const Entity& e = it->second;
      status = e.status;
      // With the actions {"issue", "verify"}, a query for "issue" is allowed and one for "revoke"
      // is not.
      const bool allowed = e.actions.empty() || std::ranges::find(e.actions, authorization) != e.actions.end();
      // Needs both a current status and an allowed action. Case is ignored for the comparison, but
      // the status goes back as the test wrote it.
      authorized = LowerASCII(e.status) == kRegistryStatusCurrent && allowed;
    }
  }
  json::Value body = json::Value::MakeObject({
      {"entity_id", json::Value::String(entity)},
      {"authorization_id", json::Value::String(authorization)},
      {"authorized", json::Value::Bool(authorized)},
      {"status", json::Value::String(status)},
      {"authority_id", json::Value::String(authority_did_)},
      {"time", json::Value::String(text::Time::Now().UTC().FormatRFC3339())},
  });
  res.set_content(json::WriteCompact(body), "application/json");
}

void TrustRegistryDouble::Document(const httplib::Request& req, httplib::Response& res) {
  // Held to the end, because the bodies are read straight from the shared members.
  std::lock_guard lock(mu_);
  // The registry's own document wins over one that ServeDocument put at the same path.
  if (req.path == kOwnDocumentPath && own_document_) {
    res.set_content(*own_document_, "application/json");
    return;
  }
  auto it = documents_.find(req.path);
  if (it == documents_.end()) {
    Problem(res, 404, "not found");
    return;
  }
  // Each stored pair is the body first and the status second, so a test can serve an error with a
  // body of its choice.
  res.status = it->second.second;
  res.set_content(it->second.first, "application/json");
}

}  // namespace quorvane::test
