/*
 * Sends the requests of the test program and decides when the session token goes with them.
 * Ordinary requests accept an unverified certificate on loopback. A POST that carries the token
 * goes first over a connection whose certificate must verify or equal the home's own, and is
 * repeated without the token if TLS fails. The token is shared state: FetchAuthToken has to run
 * before AuthPost, or the POSTs go out without a bearer header.
 */
#include "cmd/quorvane-test-local/client.h"

#include "platform/files/files.h"
#include "platform/http/url.h"
#include "platform/json/lenient.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::testlocal {
namespace {

namespace fs = std::filesystem;

std::string HostPortOf(const std::string& url) {
  auto parsed = http::ParseUrl(url);
  return parsed ? parsed->HostPort() : url;
}

// Pinned makes `request` go only over a connection whose certificate is trusted for its host or is exactly
// the home's own.
http::Request Pinned(http::Request request, const fs::path& own) {
  // A missing or unreadable file gives an empty pin instead of an error.
  request.pinned_cert_pem = files::ReadFile(own).value_or("");
  return request;
}

}  // namespace

errors::Result<http::Response> ServiceClient::Get(const std::string& url) const {
  http::Request req;
  req.url = url;
  return Do(std::move(req));
}

errors::Result<http::Response> ServiceClient::Do(http::Request request) const {
  request.timeout = kRequestTimeout;
  request.unverified_loopback_tls = true;
  return http::Do(request);
}

errors::Status ServiceClient::ServesOwnCertificate(const std::string& url) const {
  http::Request req;
  req.url = url;
  req.timeout = kRequestTimeout;
  auto answer = http::Do(Pinned(std::move(req), OwnCertificate()));
  if (!answer) {
    return std::unexpected(std::move(answer.error()));
  }
  return {};
}

errors::Result<http::Response> ServiceClient::AuthPost(const std::string& url, const std::string& content_type,
                                                       const std::string& body) const {
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", content_type}};
  req.body = body;
  req.timeout = kRequestTimeout;
  if (!token_.empty()) {
    // The token is added to a copy, so the request used for the fallback below never contains it.
    http::Request with_token = req;
    with_token.headers.push_back({"Authorization", "Bearer " + token_});
    const fs::path own = OwnCertificate();
    auto answer = http::Do(Pinned(std::move(with_token), own));
    // Any HTTP answer is returned, even a 401, and so is any error other than a TLS failure. After
    // a timeout, for example, the service may already have acted on the POST, and a second one
    // could repeat it.
    if (answer || errors::Find<http::TlsFailed>(answer.error()) == nullptr) {
      return answer;
    }
    report_.Info(text::Sprintf(
        "Session token withheld: the certificate on %s is neither trusted for localhost nor %s (%v)",
        HostPortOf(url), own, answer.error()));
  }
  req.unverified_loopback_tls = true;
  return http::Do(req);
}

void ServiceClient::FetchAuthToken(const std::string& auth_token_url) {
  const fs::path file = home_ / "session-token";
  // The file comes first and is trimmed, so a final newline does not end up in the header. A
  // missing or blank file leads on to the endpoint.
  token_ = std::string(text::TrimSpace(files::ReadFile(file).value_or("")));
  if (!token_.empty()) {
    report_.Info(text::Sprintf("Auth token loaded from %s", file));
    return;
  }
  auto answer = Get(auth_token_url);
  if (!answer) {
    return;
  }
  token_ = json::ObjectOrEmpty(answer->body).StringAt("token");
  if (!token_.empty()) {
    report_.Info("Auth token loaded from /auth-token endpoint");
  }
}

}  // namespace quorvane::testlocal
