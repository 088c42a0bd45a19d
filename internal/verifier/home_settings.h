// The settings a verification on this machine takes from its home, the same for the local service and
// quorvane-test-local: config.json's trusted timestamp authorities, their drift and the trust registries,
// read afresh for every verification so that edits take effect without a restart; the resolver the
// environment names (dns::OptionsFromEnvironment); and the home's did.json as the copy to fall back on when
// the signer's published document cannot be had (an identity not published yet).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/verifier/options.h"

namespace quorvane::verifier {

// VerifySettings is what one verification takes from config.json; a file that cannot be loaded gives no
// registries, no TSA DIDs (the verifier's default list) and 60 s of drift.
struct VerifySettings {
  std::vector<config::TrustRegistryRef> trust_registries;  // ConfiguredTrustRegistries
  std::vector<std::string> trusted_tsas;                   // ConfiguredTrustedTSAs
  std::chrono::seconds tsa_max_drift{60};                  // ConfiguredTSAMaxDrift
};

// LoadVerifySettings loads config.json of `home` once for all three readers.
VerifySettings LoadVerifySettings(const std::filesystem::path& home);

// MakeVerifyOptions gives the options of a verification: the settings, the audit flag, the DNS resolver,
// and `local_did_path` (the home's did.json for Verify; empty for VerifyManifestBytes).
VerifyOptions MakeVerifyOptions(const VerifySettings& settings, bool audit, std::string local_did_path);

// HomeVerifyOptions is MakeVerifyOptions for a verification of files on this machine: the settings of
// `home`, and its did.json to fall back on.
VerifyOptions HomeVerifyOptions(const std::filesystem::path& home, bool audit = false);

}  // namespace quorvane::verifier
