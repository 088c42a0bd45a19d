// The section "Remote DID Documents": each distinct profile DID's published document, fetched once.
#include <set>
#include <string>

#include "cmd/quorvane-check/checks.h"
#include "internal/console/safe_text.h"
#include "internal/didcore/resolve.h"
#include "platform/http/http.h"
#include "platform/json/reader.h"
#include "platform/text/format.h"

namespace quorvane::check {

// Turns one URL into a parsed JSON object or an error whose text FetchRemoteDIDs prints after the
// URL. The tests run from transport to content, so the error names the first thing that is wrong:
// no answer, status, page type, size, JSON, then the "id".
errors::Result<json::Value> FetchRemoteDoc(std::string_view url) {
  http::Request options;
  options.headers = {{"User-Agent", std::string(kUserAgent)}, {"Accept", "application/json"}};
  options.timeout = kFetchTimeout;
  options.max_body_bytes = didcore::kMaxDocumentBytes;
  auto response = http::Get(url, std::move(options));
  if (!response) {
    return std::unexpected(std::move(response.error()));
  }
  // Other 2xx answers fail here too: a 204 gives "HTTP 204".
  if (response->status != 200) {
    return errors::Failf("HTTP %d", response->status);
  }
  const std::string content_type(response->Header("Content-Type"));
  // A substring search, because the header may carry parameters, as in "text/html; charset=utf-8".
  if (content_type.find("text/html") != std::string::npos) {
    return errors::Fail("HTTP 200 but an HTML page, not a DID document (parked domain or a catch-all page?)");
  }
  // A body past the cap is cut: whatever it is, no verifier reads it.
  if (response->truncated) {
    // This must come before the parse, where a cut body would be reported as "not JSON". The typed
    // error lets the caller tell this case from the others.
    return errors::Fail(errors::Typed(didcore::DocumentTooLarge{.size = response->body.size()},
                                      "HTTP 200 but larger than the 1 MiB a verifier reads of a DID document"));
  }
  auto body = json::Parse(response->body);
  if (!body || !body->is_object()) {
    return errors::Failf("HTTP 200 but not JSON (%s)", content_type);
  }
  const json::Value* id = body->Find("id");
  if (id == nullptr || !id->is_string() || !id->text().starts_with("did:")) {
    return errors::Fail("HTTP 200 but the JSON has no DID id");
  }
  return *std::move(body);
}

Documents FetchRemoteDIDs(const config::Config& config, Report& report) {
  Documents documents;
  std::set<std::string> handled;
  for (const std::string& name : SortedProfileNames(config)) {
    const config::Profile& profile = config.profiles.at(name);
    // The DID is marked before the fetch, so one that fails is also tried and reported only once,
    // under the first profile name in sorted order that has it.
    if (profile.did.empty() || !handled.insert(profile.did).second) {
      continue;
    }
    const std::string url = didcore::DIDToURL(profile.did).value_or("");
    if (url.empty()) {
      report.Fail(console::SprintfBlanked("Invalid DID: %s", profile.did));
      continue;
    }
    auto fetched = FetchRemoteDoc(url);
    if (fetched) {
      report.Ok(console::SprintfBlanked("Fetched: %s", url));
      documents.emplace(profile.did, *std::move(fetched));
      continue;
    }
    // No staged copy is tried here: the domain does answer for this DID, but with a document no
    // verifier reads whole.
    if (errors::Find<didcore::DocumentTooLarge>(fetched.error()) != nullptr) {
      report.Fail(console::SprintfBlanked(
          "Published did.json is larger than the %d bytes (1 MiB) a verifier reads of a DID document: %s\n"
          "    Nothing of this DID verifies until the domain serves a smaller one",
          didcore::kMaxDocumentBytes, url));
      continue;
    }
    if (auto staged = StagedRemoteDoc(config, profile, name)) {
      report.Warn(console::SprintfBlanked(
          "Not published on the domain: %s (%v)\n    Using the service's staged copy for the key checks: %s\n"
          "    Verifiers cannot resolve this DID until the domain serves the document",
          url, fetched.error(), staged->address));
      // Staged and fetched documents share the map, so the warning above is the only trace of
      // where this one came from.
      documents.emplace(profile.did, std::move(staged->document));
    } else {
      report.Warn(console::SprintfBlanked("Could not fetch %s: %v", url, fetched.error()));
    }
  }
  return documents;
}

}  // namespace quorvane::check
