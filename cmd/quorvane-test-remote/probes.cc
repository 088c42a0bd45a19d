// The tests of quorvane-test-remote: health of both APIs, DID resolution, the sidecar check, advanced
// verification, CORS and the public pages.
#include "cmd/quorvane-test-remote/probes.h"

#include "internal/console/safe_text.h"
#include "internal/didcore/web_host.h"
#include "platform/json/lenient.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"

namespace quorvane::testremote {
namespace {

using console::ansi::kCyan;
using console::ansi::kGreen;
using console::ansi::kReset;
using console::ansi::kYellow;

// TestDIDResolveInvalid sends this to see an identifier of a method other than did:web turned
// down.
constexpr std::string_view kDIDKey = "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";

// Health is the shared part of both health tests; it gives the reply when the test got that far.
std::optional<json::Value> Health(const Client& client, console::Report& r, std::string_view title,
                                  const std::string& url, bool* passed) {
  r.Header(title);
  r.Info(console::SprintfBlanked("GET %s", url));
  *passed = false;
  // `passed` is already false here, so leaving early without a reply counts as a failed test.
  auto reply = GetReply(client, r, url);
  if (!reply) {
    return std::nullopt;
  }
  const std::string_view status = reply->StringAt("status");
  if (status == "ok") {
    r.Ok(console::SprintfBlanked("Status: %s", status));
  } else {
    // A wrong status does not end the test: the version is still printed and the reply still
    // returned, so the caller can report the rest of it. Only `passed` carries the verdict.
    r.Fail(console::SprintfBlanked("Status: %s", status));
  }
  // Own sets the program's colour codes apart from the version text, which comes from the server
  // and goes in as an ordinary argument.
  r.Ok(console::SprintfBlanked("Version: %s%s%s", console::Own{kCyan}, reply->StringAt("version"),
                               console::Own{kReset}));
  *passed = status == "ok";
  return reply;
}

// A missing key and a value of another type both give nullptr, so callers need one check before
// they use items(). The result points at what Find returned for `object`, so use it only while
// that object lives.
const json::Value* ArrayAt(const json::Value& object, std::string_view key) {
  const json::Value* v = object.Find(key);
  return v != nullptr && v->is_array() ? v : nullptr;
}

// The Origin and Access-Control-Request-Method headers are what make an OPTIONS request a CORS
// preflight. It goes through Send and not SendOrSay, so nothing is printed here on failure;
// `error` is written only in that case, and the caller words the message with the name of the API.
std::optional<http::Response> Preflight(const Client& client, const std::string& url, const std::string& origin,
                                      errors::Error* error) {
  http::Request req;
  req.method = "OPTIONS";
  req.url = url;
  req.headers = {{"Origin", origin}, {"Access-Control-Request-Method", "POST"}};
  auto answer = client.Send(std::move(req));
  if (!answer) {
    *error = answer.error();
    return std::nullopt;
  }
  return std::move(*answer);
}

}  // namespace

// Both empty results have had their failure reported, by the client when no answer came and here
// when the status is not 200, so callers just return false. A 200 whose body is not a JSON object
// becomes an empty object, in which later lookups such as "resolved" find nothing.
std::optional<json::Value> GetReply(const Client& client, console::Report& r, const std::string& url) {
  auto answer = client.Get(url);
  if (!answer) {
    return std::nullopt;
  }
  if (answer->status != 200) {
    r.Fail(console::SprintfBlanked("HTTP %d", answer->status));
    return std::nullopt;
  }
  return json::ObjectOrEmpty(answer->body);
}

bool TestRegHealth(const Site& site, const Client& client, console::Report& r) {
  bool passed = false;
  // The returned reply is not needed here, as the verdict comes back through `passed`.
  Health(client, r, "Registration API — Health (/api/health)", site.base + "/api/health", &passed);
  return passed;
}

bool TestVerifyHealth(const Site& site, const Client& client, console::Report& r) {
  bool passed = false;
  // The reply is present even when its status was not "ok", so the post-quantum line appears then
  // too. That line is for information: a NO leaves `passed` as Health set it.
  if (auto reply = Health(client, r, "Verification API — Health (/health)", site.base + "/health", &passed)) {
    const bool pq = json::TrueAt(*reply, "pq_available");
    r.Ok(text::Sprintf("Post-quantum (ML-DSA-44): %s",
                       pq ? text::Sprintf("%sYES%s", kGreen, kReset) : text::Sprintf("%sNO%s", kYellow, kReset)));
  }
  return passed;
}

bool TestDIDResolveOrg(const Site& site, const Client& client, console::Report& r) {
  const std::string domain = didcore::WebHost(site.org_did);
  r.Header(console::SprintfBlanked("DID Resolution — Path-Based (%s)", domain));
  const std::string url = site.base + "/api/v1/did-resolve?" + DIDQuery(site.org_did);
  r.Info(console::SprintfBlanked("GET %s", url));
  const auto reply = GetReply(client, r, url);
  if (!reply) {
    return false;
  }
  // This flag alone decides the test. The document and its count of verification methods below are
  // extra information, and a reply without them still passes.
  if (!json::TrueAt(*reply, "resolved")) {
    r.Fail(domain + " DID not resolved: " + std::string(reply->StringAt("error")));
    return false;
  }
  r.Ok(domain + " org DID resolved");
  if (const json::Value* doc = reply->Find("did_document"); doc != nullptr && doc->is_object()) {
    if (const json::Value* methods = ArrayAt(*doc, "verificationMethod")) {
      r.Info(console::SprintfBlanked("%d verification method(s)", methods->items().size()));
    }
  }
  return true;
}

// Two identifiers are tried in turn, one of the wrong method and one for a domain that should not
// exist, and the second is sent only once the first has been turned down. Both use Get directly
// and not GetReply, because a refusal may come with a status other than 200, which GetReply would
// report as a failure.
bool TestDIDResolveInvalid(const Site& site, const Client& client, console::Report& r) {
  r.Header("DID Resolution — Invalid DID Handling");
  const std::string endpoint = site.base + "/api/v1/did-resolve";
  // The line shows a shortened identifier; the request below sends kDIDKey in full.
  r.Info(console::SprintfBlanked("GET %s?did=did:key:z6Mk...", endpoint));
  auto key = client.Get(endpoint + "?" + DIDQuery(kDIDKey));
  if (!key) {
    return false;
  }
  // Only "resolved" set to true fails here. A reply of {"resolved": false} passes, and so does an
  // error reply that lacks the key.
  if (json::TrueAt(json::ObjectOrEmpty(key->body), "resolved")) {
    r.Fail("Should have rejected non-did:web identifier");
    return false;
  }
  r.Ok("Correctly rejected did:key (only did:web supported)");
  const std::string unknown = endpoint + "?" + DIDQuery(site.unknown_did);
  r.Info("GET " + unknown);
  auto none = client.Get(unknown);
  if (!none) {
    return false;
  }
  if (json::TrueAt(json::ObjectOrEmpty(none->body), "resolved")) {
    r.Fail("Should have failed for nonexistent domain");
    return false;
  }
  r.Ok("Correctly returned resolved=false for nonexistent domain");
  return true;
}

bool TestDIDResolveCustom(const Site& site, const Client& client, console::Report& r) {
  r.Header("DID Resolution (/api/v1/did-resolve)");
  const std::string url = text::Sprintf("%s/api/v1/did-resolve?%s", site.base, DIDQuery(site.custom_did));
  r.Info(console::SprintfBlanked("GET %s", url));
  const auto reply = GetReply(client, r, url);
  if (!reply) {
    return false;
  }
  if (!json::TrueAt(*reply, "resolved")) {
    r.Fail(console::SprintfBlanked("Not resolved: %s", reply->StringAt("error")));
    return false;
  }
  r.Ok(console::SprintfBlanked("Resolved: %s", site.custom_did));
  r.Info(console::SprintfBlanked("Source: %s", reply->StringAt("source")));
  const json::Value* doc = reply->Find("did_document");
  // A resolved identifier passes even without a document, since what follows only lists its
  // contents.
  if (doc == nullptr || !doc->is_object()) {
    return true;
  }
  if (const json::Value* methods = ArrayAt(*doc, "verificationMethod")) {
    r.Ok(console::SprintfBlanked("%d verification method(s)", methods->items().size()));
    for (const json::Value& vm : methods->items()) {
      r.Dim(console::SprintfBlanked("%s  [%s]", vm.StringAt("id"), vm.StringAt("type")));
    }
  }
  // An empty service list prints nothing, unlike an empty method list above, which is reported as
  // 0.
  if (const json::Value* services = ArrayAt(*doc, "service"); services != nullptr && !services->items().empty()) {
    r.Info(console::SprintfBlanked("%d service(s)", services->items().size()));
    for (const json::Value& s : services->items()) {
      r.Dim(console::SprintfBlanked("%s  → %s", s.StringAt("id"), s.StringAt("serviceEndpoint")));
    }
  }
  return true;
}

bool TestVRFYCheck(const Site& site, const Client& client, console::Report& r) {
  r.Header("VRFY Check (/api/v1/check)");
  http::Request head;
  head.method = "HEAD";
  head.url = text::Sprintf("%s/api/v1/check?asset_url=%s", site.base, site.signed_asset_url);
  r.Info(console::SprintfBlanked("HEAD %s", head.url));
  // Passed by copy, not moved, because the same request is used again below with only its address
  // changed. Send is called directly, so a connection error has to be printed here.
  auto signed_page = client.Send(head);
  if (!signed_page) {
    r.Fail(console::SprintfBlanked("Error: %v", signed_page.error()));
    return false;
  }
  if (signed_page->status == 200) {
    // Both 200 and 404 let the test go on: the page may simply not be signed, so 404 is only
    // noted. Another status, such as 500, ends the test as failed before the second request.
    r.Ok(console::SprintfBlanked("VRFY found for %s", site.signed_asset_url));
  } else if (signed_page->status == 404) {
    r.Info(console::SprintfBlanked("No VRFY for %s (HTTP 404 — expected if page not signed)", site.signed_asset_url));
  } else {
    r.Fail(console::SprintfBlanked("Unexpected HTTP %d", signed_page->status));
    return false;
  }
  // The method is still HEAD from the first request. This address is the non-HTTPS one, for which
  // the endpoint is expected to answer 400.
  head.url = site.base + "/api/v1/check?asset_url=" + site.plain_asset_url;
  r.Info(console::SprintfBlanked("HEAD %s", head.url));
  auto plain = client.Send(head);
  if (!plain) {
    return true;
  }
  if (plain->status == 400) {
    r.Ok("Correctly rejected non-HTTPS URL (HTTP 400)");
    return true;
  }
  r.Fail(console::SprintfBlanked("Expected 400 for non-HTTPS, got %d", plain->status));
  return false;
}

bool TestVerifyAdvanced(const Site& site, const Client& client, console::Report& r) {
  r.Header("Verify-Advanced (/api/v1/verify-advanced)");
  const std::string endpoint = site.base + "/api/v1/verify-advanced";
  r.Info(console::SprintfBlanked("POST %s  (empty body)", endpoint));
  auto empty = client.Post(endpoint, "{}");
  if (!empty) {
    return false;
  }
  // Either status shows that the missing field was noticed, so both pass. Another status, 200
  // included, ends the test before the two requests with an address are sent.
  if (empty->status == 422) {
    r.Ok("Missing vrfy_url → HTTP 422 (validation error, correct)");
  } else if (empty->status == 400) {
    r.Ok("Missing vrfy_url → HTTP 400 (correct)");
  } else {
    r.Fail(console::SprintfBlanked("Missing vrfy_url → HTTP %d (expected 422)", empty->status));
    return false;
  }

  // Builds the object {"vrfy_url": url}. Going through a JSON value leaves the escaping of the
  // address to the writer, where joining strings by hand would not.
  auto body = [](const std::string& url) {
    json::Value v = json::Value::MakeObject();
    v.Set("vrfy_url", json::Value::String(url));
    return v;
  };
  r.Info(console::SprintfBlanked("POST %s  (non-.vrfy URL)", endpoint));
  auto page = client.Post(endpoint, json::WriteCompact(body(site.non_sidecar_url)));
  if (!page) {
    return false;
  }
  const json::Value page_reply = json::ObjectOrEmpty(page->body);
  // The endpoint may turn the address down in two ways: a 200 whose reply does not say "valid" is
  // true, or a plain 400 or 422. The "error" text is printed only if it is a string.
  if (page->status == 200) {
    if (!json::TrueAt(page_reply, "valid")) {
      r.Ok("Non-.vrfy URL → valid=false (correct)");
      if (const json::Value* error = page_reply.Find("error"); error != nullptr && error->is_string()) {
        r.Dim(console::SprintfBlanked("error: %s", error->text()));
      }
    }
  } else if (page->status == 400 || page->status == 422) {
    r.Ok(console::SprintfBlanked("Non-.vrfy URL → HTTP %d (rejected, correct)", page->status));
  } else {
    r.Info(console::SprintfBlanked("Non-.vrfy URL → HTTP %d", page->status));
  }

  r.Info(console::SprintfBlanked("POST %s  (unreachable .vrfy URL)", endpoint));
  auto away = client.Post(endpoint, json::WriteCompact(body(site.unreachable_sidecar_url)));
  if (!away) {
    return false;
  }
  if (away->status == 200) {
    if (!json::TrueAt(json::ObjectOrEmpty(away->body), "valid")) {
      r.Ok("Unreachable URL → valid=false (correct)");
    }
  } else {
    r.Info(console::SprintfBlanked("Unreachable URL → HTTP %d", away->status));
  }
  return true;
}

bool TestCORS(const Site& site, const Client& client, console::Report& r) {
  r.Header("CORS Headers");
  // Shared by both preflights. Preflight overwrites it when it fails, and it is read only in those
  // branches.
  errors::Error error = errors::New("");
  const std::string reg_url = site.base + "/api/health";
  r.Info(console::SprintfBlanked("OPTIONS %s", reg_url));
  // Each API is asked with a different origin: the webmail site for registration, the browser
  // extension for verification.
  auto reg = Preflight(client, reg_url, site.webmail_origin, &error);
  if (!reg) {
    r.Fail(console::SprintfBlanked("Registration API CORS error: %v", error));
    return false;
  }
  // A missing header is noted and does not fail the test; the test fails only when a preflight
  // gets no answer at all. The verification API below is judged the same way.
  if (auto origin = reg->Header("Access-Control-Allow-Origin"); !origin.empty()) {
    r.Ok(console::SprintfBlanked("Registration API — Allow-Origin: %s", origin));
  } else {
    r.Info("Registration API — no CORS headers on /api/health");
  }
  const std::string verify_url = site.base + "/health";
  r.Info(console::SprintfBlanked("OPTIONS %s", verify_url));
  auto verify = Preflight(client, verify_url, site.extension_origin, &error);
  if (!verify) {
    r.Fail(console::SprintfBlanked("Verification API CORS error: %v", error));
    return false;
  }
  if (auto origin = verify->Header("Access-Control-Allow-Origin"); !origin.empty()) {
    r.Ok(console::SprintfBlanked("Verification API — Allow-Origin: %s", origin));
    if (auto methods = verify->Header("Access-Control-Allow-Methods"); !methods.empty()) {
      r.Dim(console::SprintfBlanked("Allow-Methods: %s", methods));
    }
  } else {
    r.Info("Verification API — no CORS headers on OPTIONS");
  }
  return true;
}

// Every page is tried, whatever happened to the ones before it, so one run shows the state of them
// all. The result is false if at least one page gave no answer or a status the switch does not
// name, such as 503.
bool TestWebPages(const Site& site, const Client& client, console::Report& r) {
  r.Header("Web Page Reachability");
  const std::pair<std::string_view, std::string_view> kPages[] = {
      {"/register/", "Registration form"},
      {"/quietlane/", "Quietlane landing page"},
      {"/quietlane/verify/", "Browser verification page"},
      {"/quietlane/user-guides/", "User guides index"},
      {"/docs", site.docs_label},
      {"/redoc", site.redoc_label},
  };
  bool passed = true;
  for (const auto& [path, label] : kPages) {
    auto answer = client.Get(site.base + std::string(path));
    // The client has already printed the connection failure, so only the verdict is recorded here.
    if (!answer) {
      passed = false;
      continue;
    }
    switch (answer->status) {
      case 200:
        // The two %-30s fields pad the label and path to 30 columns, so the lines stay aligned:
        // "Registration form" has 17 characters and gets 13 spaces.
        r.Ok(console::SprintfBlanked("%-30s %-30s (%d bytes)", label, path, answer->body.size()));
        break;
      case 301:
      // A redirect counts as reachable. Its target is shown so the reader can judge it, and is not
      // requested by this loop.
      case 302:
        r.Info(console::SprintfBlanked("%-30s %-30s → redirect %s", label, path, answer->Header("Location")));
        break;
      // A demand for a login shows that something is served at the path, so it passes.
      case 401:
        r.Ok(console::SprintfBlanked("%-30s %-30s (auth-protected)", label, path));
        break;
      // Only noted, because a deployment may leave some of these pages out; `passed` keeps its
      // value.
      case 404:
        r.Info(console::SprintfBlanked("%-30s %-30s (not found — may not be deployed)", label, path));
        break;
      default:
        r.Fail(console::SprintfBlanked("%-30s %-30s HTTP %d", label, path, answer->status));
        passed = false;
    }
  }
  return passed;
}

}  // namespace quorvane::testremote
