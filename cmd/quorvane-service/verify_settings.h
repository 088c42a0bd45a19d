// The settings of the service's verifications, read from config.json afresh for every request so that
// edits take effect without a restart, and the VerifyOptions made from them.
//
// The DNS checks ask the resolver that dns::OptionsFromEnvironment names (and say when its setting cannot be
// used); the verification's time limit is QUORVANE_VERIFY_DEADLINE's, 30 s by default.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/verifier/options.h"
#include "platform/https/https.h"

namespace quorvane::service {

// VerifySettings is what one verification takes from config.json; a file that cannot be loaded gives no
// registries, no TSA DIDs (the verifier's default list) and 60 s of drift.
struct VerifySettings {
  std::vector<config::TrustRegistryRef> trust_registries;  // ConfiguredTrustRegistries
  std::vector<std::string> trusted_tsas;                   // ConfiguredTrustedTSAs
  std::chrono::seconds tsa_max_drift{60};                  // ConfiguredTSAMaxDrift
};

// LoadVerifySettings loads config.json of `home` once for all three readers.
VerifySettings LoadVerifySettings(const std::filesystem::path& home);

// AuditRequested holds when the request's own flag is set, or the first value of the query parameter
// "audit", lower-cased, is "1", "yes" or "true".
bool AuditRequested(const https::Request& req, bool flag);

// MakeVerifyOptions gives the options of a verification: the settings, the audit flag, the DNS resolver,
// and `local_did_path` (the home's did.json for Verify; empty for VerifyManifestBytes).
verifier::VerifyOptions MakeVerifyOptions(const VerifySettings& settings, bool audit, std::string local_did_path);

}  // namespace quorvane::service
