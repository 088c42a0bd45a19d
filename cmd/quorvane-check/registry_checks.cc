// The section "Trust Registries": each configured registry's endpoint, its own DID document, and how it
// answers a TRQP v2.0 query (publicly, or with its query token when it is private).
#include <string>
#include <tuple>
#include <vector>

#include "cmd/quorvane-check/checks.h"
#include "internal/console/safe_text.h"
#include "internal/trustregistry/trustregistry.h"
#include "platform/http/http.h"
#include "platform/json/binding.h"
#include "platform/text/format.h"

namespace quorvane::check {
namespace {

// Every query asks about a DID no registry lists: only the registry's way of answering is tested.
constexpr std::string_view kProbeEntity = "did:web:quorvane-check.invalid";

// Takes each configured registry in turn, works out its endpoint, fetches the DID document served
// there and then sends a TRQP query to see how it answers. The two structs name the JSON fields
// the decoder fills from that document. A finding that leaves nothing more to test ends the entry
// and the loop goes on, so one broken registry does not hide the others. A served DID that differs
// from the configured one does not end it: the query still runs.
struct RegistryService {
  std::string type;
  static constexpr auto JsonFields() { return std::tuple{json::Field("type", &RegistryService::type)}; }
};

struct RegistryDIDDoc {
  std::string id;
  std::vector<RegistryService> service;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &RegistryDIDDoc::id), json::Field("service", &RegistryDIDDoc::service)};
  }
};

// Transport errors, statuses other than 200 and undecodable bodies all come back as errors, which
// the caller prints in one message. The status is tested before decoding, so an error page shows
// up as, for example, "HTTP 404" and not as an invalid document.
errors::Result<RegistryDIDDoc> FetchRegistryDIDDoc(const std::string& endpoint) {
  http::Request options;
  // The time and size limits are set before the request, so a slow endpoint or a huge answer
  // cannot hold up the whole check.
  options.timeout = kRegistryTimeout;
  options.max_body_bytes = kMaxBodyBytes;
  auto response = http::Get(endpoint + "/.well-known/did.json", std::move(options));
  if (!response) {
    return std::unexpected(std::move(response.error()));
  }
  if (response->status != 200) {
    return errors::Failf("HTTP %d", response->status);
  }
  auto document = json::DecodeText<RegistryDIDDoc>(response->body);
  if (!document) {
    return errors::FailWrap(std::move(document.error()), "invalid DID document");
  }
  return document;
}

// Answered tells whether an answer is a registry's own, given now: not an error and not read back from the
// answer cache. A registry that stopped answering is not responding, whatever it said last time.
bool Answered(const trustregistry::AuthResult& answer) { return !answer.is_error && !answer.from_cache; }

}  // namespace

void CheckTrustRegistries(const config::Config& config, Report& report) {
  if (config.trust_registries.empty()) {
    report.Info("No trust registries configured (optional)");
    return;
  }
  for (const config::TrustRegistryRef& entry : config.trust_registries) {
    if (entry.did.empty()) {
      report.Fail("Trust registry entry has no DID");
      continue;
    }
    // Refers to a string inside `entry`, without a copy; an entry with no name is shown by its
    // DID.
    const std::string& label = entry.name.empty() ? entry.did : entry.name;
    // Information only, so the entry goes on; a managed entry that is also disabled prints both
    // lines.
    if (!entry.identity.empty()) {
      report.Info(
          console::SprintfBlanked("%s: managed by identity %s (the business's dashboard list)", label, entry.identity));
    }
    if (entry.disabled) {
      report.Info(console::SprintfBlanked("%s: disabled in config", label));
      continue;
    }
    const std::string endpoint = entry.ResolveEndpoint();
    if (endpoint.empty()) {
      report.Fail(console::SprintfBlanked("%s: cannot derive an endpoint from %s — add an \"endpoint\" field", label,
                                          entry.did));
      continue;
    }
    auto document = FetchRegistryDIDDoc(endpoint);
    if (!document) {
      report.Fail(console::SprintfBlanked("%s: nothing reachable at %s (%v)", label, endpoint, document.error()));
      continue;
    }
    if (document->id == entry.did) {
      report.Ok(console::SprintfBlanked("%s: DID document resolves (%s)", label, endpoint));
      bool advertised = false;
      for (const RegistryService& service : document->service) {
        // One service of either type is enough, and once true the flag stays true.
        advertised = advertised || service.type == "TrustRegistry" || service.type == "TRQP";
      }
      if (!advertised) {
        report.Warn(console::SprintfBlanked(
            "%s: DID document advertises no TrustRegistry/TRQP service — other verifiers cannot discover it", label));
      }
    } else {
      report.Fail(
          console::SprintfBlanked("%s: endpoint serves %s, but config says %s", label, document->id, entry.did));
    }

    const trustregistry::Client client = trustregistry::NewClient(endpoint);
    const trustregistry::AuthResult answer = client.QueryAuthorization(entry.did, kProbeEntity);
    // A live error in the TRQP protocol is taken to mean that the registry wants a token. Errors
    // from the cache or in another protocol do not count as that and fall through to the Answered
    // test below.
    if (answer.is_error && !answer.from_cache && answer.protocol == trustregistry::kProtocolTRQP) {
      if (entry.query_token.empty()) {
        report.Fail(console::SprintfBlanked("%s: registry is private — add its \"queryToken\" to config.json", label));
        continue;
      }
      // Puts the same question as before, so the token is the only difference between the two
      // queries.
      const trustregistry::AuthResult with_token =
          trustregistry::NewClientWithToken(endpoint, entry.query_token).QueryAuthorization(entry.did, kProbeEntity);
      // Tested before the error flag, because a cached answer need not be an error and would
      // otherwise be reported as an accepted token.
      if (with_token.from_cache) {
        report.Fail(console::SprintfBlanked("%s: no queryable trust registry at %s", label, endpoint));
      } else if (with_token.is_error) {
        report.Fail(console::SprintfBlanked(
            "%s: query token rejected — re-copy it from the dashboard (rotating tokens invalidates the old one)",
            label));
      } else {
        report.Ok(console::SprintfBlanked("%s: TRQP v2.0 responding (private, token accepted)", label));
      }
      continue;
    }
    // What remains here is a cached answer, or an error in another protocol.
    if (!Answered(answer)) {
      report.Fail(console::SprintfBlanked("%s: no queryable trust registry at %s", label, endpoint));
      continue;
    }
    if (answer.protocol == trustregistry::kProtocolLegacy) {
      report.Warn(console::SprintfBlanked("%s: answers the legacy protocol, not ToIP TRQP v2.0", label));
      continue;
    }
    report.Ok(console::SprintfBlanked("%s: TRQP v2.0 responding (public)", label));
    // Reached only when the query without a token was answered, so the configured token was never
    // needed.
    if (!entry.query_token.empty()) {
      report.Warn(console::SprintfBlanked(
          "%s: a queryToken is configured but this registry is public — the token is ignored", label));
    }
  }
}

}  // namespace quorvane::check
