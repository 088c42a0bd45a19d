/*
 * Answers HTTPS requests on loopback as a small site with two health endpoints, DID resolution,
 * signature checks and a few HTML pages. Start makes a CA and a server certificate, then gives the
 * listener a callback into Serve, which picks the answer by method and path and passes the larger
 * API calls on to Resolve, Check and VerifyAdvanced. Tests steer the answers through Set and
 * ServeDomain while the server runs, so mu_ guards switches_ and domains_. Locks are held just
 * long enough to copy, replace or look up a value, because the handlers lock again and Resolve
 * goes out to the network.
 */
#include "test/site_double.h"

#include "internal/didcore/resolve.h"
#include "internal/didcore/web_host.h"
#include "platform/http/http.h"
#include "platform/json/lenient.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"

namespace quorvane::test {
namespace {

using json::Value;

// Paths are matched exactly, slash included: "/docs" is a page, while "/docs/" falls through to
// the 404. An entry in Switches::pages for a path outside this set has no effect.
const std::set<std::string, std::less<>> kPages = {"/register/", "/quietlane/", "/quietlane/verify/",
                                                   "/quietlane/user-guides/", "/docs", "/redoc"};

void Json(https::Response& res, int status, const Value& body) {
  res.status = status;
  res.headers.Set("Content-Type", "application/json");
  res.body = json::WriteCompact(body) + "\n";
}

Value Obj(Value::Object members) { return Value::MakeObject(std::move(members)); }
Value Str(std::string_view s) { return Value::String(std::string(s)); }

void Down(https::Response& res) { https::Plain(res, 503, "Service Unavailable\n"); }

// A DID that cannot be resolved is still an answered call: Resolve sends this body with status
// 200, so a client has to read "resolved" and not the status.
Value NotResolved(std::string_view did, std::string error) {
  return Obj({{"did", Str(did)}, {"resolved", Value::Bool(false)}, {"error", Str(error)}});
}

}  // namespace

errors::Result<std::unique_ptr<SiteDouble>> SiteDouble::Start(std::filesystem::path resolve_ca) {
  auto ca = TestCa::Create("Site Double CA");
  if (!ca) {
    return std::unexpected(std::move(ca.error()));
  }
  auto cert = ca->IssueServer();
  if (!cert) {
    return std::unexpected(std::move(cert.error()));
  }
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<SiteDouble> site(new SiteDouble);
  site->ca_file_ = site->dir_.Write("site-ca.pem", ca->CertPem());
  site->resolve_ca_ = std::move(resolve_ca);
  // The callback keeps a plain pointer. It stays good when the unique_ptr is moved to the caller,
  // because the object itself stays where it is on the heap.
  SiteDouble* self = site.get();
  // The listener may call Serve from here on, before peer_ is set below. That works because
  // ca_file_ and resolve_ca_ are already filled in and no handler touches peer_.
  auto peer = HttpsPeer::Start(*cert, [self](const SeenRequest& seen, https::Response& res) { self->Serve(seen, res); });
  if (!peer) {
    return std::unexpected(std::move(peer.error()));
  }
  site->peer_ = std::move(*peer);
  return site;
}

void SiteDouble::ServeDomain(std::string domain, std::string origin) {
  std::lock_guard lock(mu_);
  // A second call for the same domain replaces its origin. An empty origin makes the domain
  // unresolvable again, as Resolve treats it like an unknown one.
  domains_[std::move(domain)] = std::move(origin);
}

// Replaces the whole state and merges nothing: a field the caller leaves alone goes back to its
// default, even if an earlier Set changed it.
void SiteDouble::Set(Switches switches) {
  std::lock_guard lock(mu_);
  switches_ = std::move(switches);
}

void SiteDouble::Reset() {
  Set({});
  peer_->ClearRequests();
}

void SiteDouble::Serve(const SeenRequest& seen, https::Response& res) {
  // Working on a copy gives the branches below one consistent state. The lock must be released
  // before Check and VerifyAdvanced run, since they take mu_ themselves and std::mutex is not
  // recursive.
  Switches s;
  {
    std::lock_guard lock(mu_);
    s = switches_;
  }
  const https::Request& req = seen.request;
  const bool registration = req.path == "/api/health";
  const bool verification = req.path == "/health" || req.path.starts_with("/api/v1/");
  // Tested before anything else, so an API that is down also answers 503 to OPTIONS and to its
  // unknown paths, such as /api/v1/other.
  if ((registration && s.registration_down) || (verification && s.verification_down)) {
    Down(res);
    return;
  }
  if (req.method == "OPTIONS" && (registration || req.path == "/health")) {
    res.status = 200;
    // With cors off, or without an Origin header, the answer is still 200 but carries no CORS
    // headers, which a browser takes as a refusal.
    if (const std::string_view origin = req.headers.Get("Origin"); s.cors && !origin.empty()) {
      res.headers.Set("Access-Control-Allow-Origin", std::string(origin));
      res.headers.Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
      res.headers.Set("Access-Control-Allow-Headers", "Content-Type");
      res.headers.Set("Vary", "Origin");
    }
    return;
  }
  const bool read = req.method == "GET" || req.method == "HEAD";
  if (read && registration) {
    Json(res, 200, Obj({{"status", Str(s.registration_status)}, {"version", Str("1.4.2")}}));
  } else if (read && req.path == "/health") {
    Json(res, 200,
         Obj({{"status", Str(s.verification_status)}, {"version", Str("2.3.0")},
              {"pq_available", Value::Bool(s.pq_available)}}));
  } else if (read && req.path == "/api/v1/did-resolve") {
    Resolve(seen, res);
  } else if (read && req.path == "/api/v1/check") {
    Check(seen, res);
  } else if (req.method == "POST" && req.path == "/api/v1/verify-advanced") {
    VerifyAdvanced(seen, res);
  } else if (read && kPages.contains(req.path)) {
    const auto it = s.pages.find(req.path);
    const Page page = it == s.pages.end() ? Page{} : it->second;
    if (!page.location.empty()) {
      res.headers.Set("Location", page.location);
    }
    res.status = page.status;
    res.headers.Set("Content-Type", "text/html; charset=utf-8");
    res.body = text::Sprintf("<!doctype html><title>%s</title><p>%d</p>\n", req.path, page.status);
  } else {
    https::NotFound(res);
  }
}

void SiteDouble::Resolve(const SeenRequest& seen, https::Response& res) {
  const std::string did(seen.request.Query("did"));
  if (did.empty()) {
    Json(res, 422, Obj({{"detail", Str("query parameter did is required")}}));
    return;
  }
  auto url = didcore::DIDToURL(did);
  if (!did.starts_with(didcore::kWebPrefix) || !url) {
    Json(res, 200, NotResolved(did, "only did:web identifiers are supported"));
    return;
  }
  const std::string domain = didcore::WebHost(did);
  std::string origin;
  {
    // The lock ends with the lookup. Held over the fetch below, it could block Set, ServeDomain
    // and other requests for up to the ten-second timeout.
    std::lock_guard lock(mu_);
    if (auto it = domains_.find(domain); it != domains_.end()) {
      origin = it->second;
    }
  }
  if (origin.empty()) {
    Json(res, 200, NotResolved(did, text::Sprintf("could not resolve domain %s", domain)));
    return;
  }
  // The document's path on the domain, fetched from the origin that serves the domain here.
  const std::string path = url->substr(url->find('/', std::string_view("https://").size()));
  http::Request fetch;
  // Read without the lock: Start sets resolve_ca_ before the server runs and nothing changes it
  // afterwards.
  fetch.ca_file = resolve_ca_.native();
  fetch.timeout = std::chrono::seconds(10);
  auto answer = http::Get(origin + path, fetch);
  if (!answer || answer->status != 200) {
    // A null answer means the fetch itself failed, so its error text is reported; otherwise the
    // status was something other than 200.
    Json(res, 200, NotResolved(did, answer ? text::Sprintf("HTTP %d fetching %s", answer->status, *url)
                                           : answer.error().Text()));
    return;
  }
  auto doc = json::Parse(answer->body);
  // A document that parses is still refused unless its "id" is the very DID asked for, so one
  // domain's document cannot answer for another DID.
  if (!doc || !doc->is_object() || doc->StringAt("id") != did) {
    Json(res, 200, NotResolved(did, "the document at " + *url + " is not the DID's"));
    return;
  }
  Json(res, 200,
       Obj({{"did", Str(did)}, {"resolved", Value::Bool(true)}, {"did_document", std::move(*doc)},
            {"source", Str(*url)}}));
}

void SiteDouble::Check(const SeenRequest& seen, https::Response& res) {
  const std::string asset(seen.request.Query("asset_url"));
  if (asset.empty()) {
    Json(res, 422, Obj({{"detail", Str("query parameter asset_url is required")}}));
    return;
  }
  if (!asset.starts_with("https://")) {
    Json(res, 400, Obj({{"detail", Str("asset_url must be an https URL")}}));
    return;
  }
  bool is_signed = false;
  {
    std::lock_guard lock(mu_);
    // The whole URL is compared as a string, so a signed asset must be listed exactly as the
    // client sends it. The result goes out as a bare status with no JSON body.
    is_signed = switches_.signed_assets.contains(asset);
  }
  res.status = is_signed ? 200 : 404;
}

void SiteDouble::VerifyAdvanced(const SeenRequest& seen, https::Response& res) {
  bool valid = false;
  {
    std::lock_guard lock(mu_);
    valid = switches_.advanced_valid;
  }
  const Value body = json::ObjectOrEmpty(seen.body);
  const Value* url = body.Find("vrfy_url");
  // A value of the wrong type, such as the number 5, gets the same 422 as a missing field.
  if (url == nullptr || !url->is_string()) {
    Json(res, 422,
         Obj({{"detail", Value::MakeArray({Obj({{"loc", Value::MakeArray({Str("body"), Str("vrfy_url")})},
                                               {"msg", Str("field required")}})})}}));
    return;
  }
  if (!url->text().starts_with("https://")) {
    Json(res, 400, Obj({{"detail", Str("vrfy_url must be an https URL")}}));
    return;
  }
  // The switch is consulted before the suffix, so when it is on even an https URL that does not
  // end in ".vrfy" is valid. When it is off, the suffix only chooses which error is given.
  if (valid) {
    Json(res, 200, Obj({{"valid", Value::Bool(true)}}));
  } else if (!url->text().ends_with(".vrfy")) {
    Json(res, 200, Obj({{"valid", Value::Bool(false)}, {"error", Str("the URL does not name a .vrfy sidecar")}}));
  } else {
    Json(res, 200, Obj({{"valid", Value::Bool(false)}, {"error", Str("could not fetch the sidecar")}}));
  }
}

}  // namespace quorvane::test
