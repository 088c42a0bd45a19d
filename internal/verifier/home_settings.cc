/*
 * Builds the options of a verification from the config file in a home folder. LoadVerifySettings
 * reads the lasting settings, MakeVerifyOptions joins them with one call's choices and the DNS
 * options from the environment, and HomeVerifyOptions chains the two.
 */
#include "internal/verifier/home_settings.h"

#include "internal/config/key_folder.h"
#include "internal/dns/check.h"

namespace quorvane::verifier {

VerifySettings LoadVerifySettings(const std::filesystem::path& home) {
  VerifySettings s;
  const auto cfg = config::Load(home / config::kConfigFileName);
  if (!cfg) {
    // A config that does not load is no error here: the caller gets default settings.
    return s;
  }
  s.trust_registries = cfg->ActiveTrustRegistries();
  s.trusted_tsas = cfg->TrustedTSAs();
  s.tsa_max_drift = cfg->TSAMaxDrift();
  return s;
}

VerifyOptions MakeVerifyOptions(const VerifySettings& settings, bool audit, std::string local_did_path) {
  VerifyOptions o;
  o.local_did_path = std::move(local_did_path);
  o.trusted_tsas = settings.trusted_tsas;
  o.tsa_max_drift = settings.tsa_max_drift;
  o.audit = audit;
  o.trust_registries = settings.trust_registries;
  o.dns = dns::OptionsFromEnvironment();
  return o;
}

VerifyOptions HomeVerifyOptions(const std::filesystem::path& home, bool audit) {
  return MakeVerifyOptions(LoadVerifySettings(home), audit, (home / config::kDocumentFileName).native());
}

}  // namespace quorvane::verifier
