/*
 * Publishes an organisation's Gaia-X key and credentials to its enrolment service over HTTP.
 * BusinessAPI turns a configured identity into a client, whose two publishing methods build a JSON
 * body and send it through Put. Put reports failures to get an answer, and the methods themselves
 * turn a status other than 200 into a "refused" error. FetchText is a plain GET without the token,
 * used to find out which credentials are already online.
 */
#include "cmd/quorvane-gaiax/bizapi.h"

#include <cstdlib>

#include "cmd/quorvane-gaiax/cli.h"
#include "internal/gaiax/sign.h"
#include "platform/http/http.h"
#include "platform/http/url.h"
#include "platform/json/lenient.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::gaiaxcli {
namespace {

// These two limits apply to FetchText only; a PUT takes its timeout from the client.
constexpr std::chrono::seconds kFetchTimeout{15};
constexpr std::size_t kMaxFetchBytes = std::size_t{1} << 20;

struct Answer {
  int status = 0;
  json::Value body;  // an object; a body that is not one reads as empty
};

// Put sends one PUT of compact JSON to `path` under the base. `what` names the call in its errors.
errors::Result<Answer> Put(const BizAPI& api, std::string_view path, const json::Value& body, std::string_view what) {
  const std::string url = api.base + std::string(path);
  // The parsed form is discarded: this check stops a malformed address before a request carrying
  // the token is built, and its error is passed on without the `what` prefix.
  if (auto parsed = http::ParseUrl(url); !parsed) {
    return std::unexpected(std::move(parsed.error()));
  }
  http::Request request;
  request.method = "PUT";
  request.url = url;
  request.timeout = api.timeout;
  request.body = json::Write(body, {.indent = false, .escape_html = true, .sort_keys = true});
  request.headers = {{"Content-Type", "application/json"},
                     {"Authorization", "Bearer " + api.token},
                     {"User-Agent", "quorvane-gaiax/" + std::string(kVersion)}};
  auto response = http::Do(request);
  if (!response) {
    return errors::FailWrap(std::move(response.error()), std::string(what));
  }
  // Any HTTP status counts as an answer here, so callers must check it. Reading a non-object body
  // as empty lets them look up "error" even when the reply is, say, an HTML page.
  return Answer{response->status, json::ObjectOrEmpty(response->body)};
}

}  // namespace

BizAPI BusinessAPI(const config::Identity& identity) {
  BizAPI api;
  api.base = text::TrimTrailingSlashes(identity.api_url);
  // Trimming comes first, so an address of just "/" also counts as empty and falls back to the
  // token's environment. Paths are later appended with their own leading "/".
  if (api.base.empty()) {
    api.base = config::EnvironmentOfToken(identity.api_token).APIURL();
  }
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary. A
  // variable that is set but empty is treated as unset.
  if (const char* override_url = std::getenv(std::string(kAPIURLVariable).c_str());
      override_url != nullptr && *override_url != '\0') {
    api.base = text::TrimTrailingSlashes(override_url);
  }
  api.uuid = identity.customer_id;
  api.token = identity.api_token;
  return api;
}

errors::Status BizAPI::PublishGX(const EVP_PKEY* key, std::string_view chain_pem) const {
  json::Value jwk = gaiax::PublicJWK(key).value_or(json::Value::MakeObject());
  json::Value body = json::Value::MakeObject(
      {{"certificateChain", json::Value::String(std::string(chain_pem))}, {"publicKeyJwk", std::move(jwk)}});
  // The id is encoded so that a character such as "/" in it cannot change the path.
  auto answer = Put(*this, "/api/business/" + http::PercentEncode(uuid) + "/gaia-x/key", body, "publish #gx");
  if (!answer) {
    return std::unexpected(std::move(answer.error()));
  }
  if (answer->status != 200) {
    return errors::Failf("publish #gx refused (HTTP %d): %v", answer->status, json::ValueText(answer->body.Find("error")));
  }
  return {};
}

errors::Result<int> BizAPI::PublishCredentials(const gaiax::Wallet& wallet, std::string_view domain) const {
  json::Value::Object upload;
  for (gaiax::Kind kind : gaiax::kKindOrder) {
    const auto held = wallet.creds.find(kind);
    // The end check must come before `held->second` is read. Kinds that are not public are never
    // uploaded, and an entry with an empty id counts as not held.
    if (!gaiax::Public(kind) || held == wallet.creds.end() || held->second.id.empty()) {
      continue;
    }
    const gaiax::Credential& c = held->second;
    std::string name(gaiax::FileName(kind));
    // Swaps the last four characters for the new extension: "lrn.jwt" has seven, so the
    // replacement starts at index 3 and gives "lrn.json". It relies on FileName ending in ".jwt".
    name.replace(name.size() - std::string_view(".jwt").size(), std::string::npos, ".json");
    const std::string url = "https://" + std::string(domain) + "/.well-known/gaia-x/" + name;
    // Any failed fetch, a 404 or a timeout alike, counts as not online and leads to an upload.
    // Only the fetched text is trimmed, so a trailing newline added by the web server does not
    // force one.
    if (auto online = FetchText(url); online && text::TrimSpace(*online) == c.raw) {
      continue;  // up to date
    }
    upload.emplace_back(std::move(name), json::Value::String(c.raw));
  }
  if (upload.empty()) {
    return 0;
  }
  // Counted before `upload` is moved into the body, after which its size can no longer be relied
  // on.
  const int count = static_cast<int>(upload.size());
  json::Value body = json::Value::MakeObject({{"credentials", json::Value::MakeObject(std::move(upload))}});
  auto answer =
      Put(*this, "/api/business/" + http::PercentEncode(uuid) + "/gaia-x/credentials", body, "publish credentials");
  if (!answer) {
    return std::unexpected(std::move(answer.error()));
  }
  if (answer->status != 200) {
    return errors::Failf("publish credentials refused (HTTP %d): %v", answer->status,
                         json::ValueText(answer->body.Find("error")));
  }
  return count;
}

errors::Result<std::string> FetchText(std::string_view url) {
  http::Request request;
  request.timeout = kFetchTimeout;
  request.max_body_bytes = kMaxFetchBytes;
  auto response = http::Get(url, request);
  if (!response) {
    return std::unexpected(std::move(response.error()));
  }
  if (response->status != 200) {
    return errors::Failf("HTTP %d", response->status);
  }
  // The body is a member of a local result, so without the explicit move it would be copied.
  return std::move(response->body);
}

}  // namespace quorvane::gaiaxcli
