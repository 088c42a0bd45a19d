// How signing and verification read the tsa section of config.json.
#include <set>
#include <string>
#include <vector>

#include "build_settings.h"
#include "internal/config/config.h"
#include "internal/config/strings.h"

namespace quorvane::config {
namespace {

// Turns the optional tsa section into effective settings, trimming text and filling in defaults on
// each call, so the stored configuration stays as written. The authority list comes from the
// configured entries, else from the section's single endpoint, else from the recorded
// environment's default. The trusted DIDs build on that same list, so an authority that signing
// asks is also trusted when its DID is not empty.
constexpr std::chrono::milliseconds kDefaultTSATimeout = std::chrono::seconds(10);
constexpr std::chrono::seconds kDefaultTSAMaxDrift{60};

// An absent section reads as empty strings and zeros, which the getters turn into defaults. The
// result may point into config, so it must not outlive it.
const TSAConfig& Section(const Config& config) {
  static const TSAConfig kEmpty;
  return config.tsa ? *config.tsa : kEmpty;
}

}  // namespace

std::string DefaultTSAEndpointFor(Environment environment) {
  return "https://" + std::string(environment.IsDev() ? build::kDevTSAHost : build::kProdTSAHost) + "/timestamp";
}

std::string Config::DefaultTSAEndpoint() const {
  // Without a recorded environment the production host is used.
  auto recorded = RecordedEnvironment();
  return DefaultTSAEndpointFor(recorded && recorded->environment.IsDev() ? Environment::Dev() : Environment::Prod());
}

std::vector<TSAAuthority> Config::TSAAuthorities() const {
  const TSAConfig& tsa = Section(*this);
  std::vector<TSAAuthority> out;
  for (const auto& authority : tsa.authorities) {
    std::string endpoint(internal::TrimSpace(authority.endpoint));
    // An entry with a blank endpoint is dropped, even when marked required.
    if (endpoint.empty()) {
      continue;
    }
    std::string did(internal::TrimSpace(authority.did));
    if (did.empty()) {
      did = DIDWebForURL(endpoint);
    }
    out.push_back(TSAAuthority{std::move(endpoint), std::move(did), authority.required});
  }
  // One usable entry is enough for the section's own endpoint and did to be ignored.
  if (!out.empty()) {
    return out;
  }
  std::string endpoint(internal::TrimSpace(tsa.endpoint));
  if (endpoint.empty()) {
    endpoint = DefaultTSAEndpoint();
  }
  std::string did(internal::TrimSpace(tsa.did));
  if (did.empty()) {
    did = DIDWebForURL(endpoint);
  }
  out.push_back(TSAAuthority{std::move(endpoint), std::move(did), false});
  return out;
}

// " Required " gives "required"; a misspelling such as "require" gives "best-effort".
std::string Config::TSAMode() const {
  std::string mode = internal::ToLowerASCII(internal::TrimSpace(Section(*this).mode));
  if (mode == "off" || mode == "required") {
    return mode;
  }
  return "best-effort";
}

std::chrono::milliseconds Config::TSATimeout() const {
  const std::int64_t ms = Section(*this).timeout_ms;
  // Zero and negative values give 10 seconds; 1 is taken as 1 ms.
  return ms >= 1 ? std::chrono::milliseconds(ms) : kDefaultTSATimeout;
}

std::chrono::seconds Config::TSAMaxDrift() const {
  const std::int64_t s = Section(*this).max_drift_seconds;
  return s >= 1 ? std::chrono::seconds(s) : kDefaultTSAMaxDrift;
}

std::vector<std::string> Config::TrustedTSAs() const {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  auto add = [&](std::string_view raw) {
    std::string_view did = internal::TrimSpace(raw);
    // A repeated DID keeps its first position.
    if (!did.empty() && seen.insert(std::string(did)).second) {
      out.emplace_back(did);
    }
  };
  for (const auto& authority : TSAAuthorities()) {
    add(authority.did);
  }
  // Added in a dev environment too.
  add(build::kProdTSADID);
  for (const auto& did : Section(*this).trusted_dids) {
    add(did);
  }
  return out;
}

}  // namespace quorvane::config
