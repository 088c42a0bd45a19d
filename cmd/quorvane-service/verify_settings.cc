#include "cmd/quorvane-service/verify_settings.h"

#include "cmd/quorvane-service/fsutil.h"
#include "cmd/quorvane-service/startup.h"
#include "internal/dns/check.h"

namespace quorvane::service {

VerifySettings LoadVerifySettings(const std::filesystem::path& home) {
  VerifySettings s;
  const auto cfg = ServiceConfig(home);
  if (!cfg) {
    return s;
  }
  s.trust_registries = cfg->ActiveTrustRegistries();
  s.trusted_tsas = cfg->TrustedTSAs();
  s.tsa_max_drift = cfg->TSAMaxDrift();
  return s;
}

bool AuditRequested(const https::Request& req, bool flag) {
  if (flag) {
    return true;
  }
  std::string value(req.Query("audit"));
  for (char& c : value) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return value == "1" || value == "yes" || value == "true";
}

verifier::VerifyOptions MakeVerifyOptions(const VerifySettings& settings, bool audit, std::string local_did_path) {
  verifier::VerifyOptions o;
  o.local_did_path = std::move(local_did_path);
  o.trusted_tsas = settings.trusted_tsas;
  o.tsa_max_drift = settings.tsa_max_drift;
  o.audit = audit;
  o.trust_registries = settings.trust_registries;
  o.dns = dns::OptionsFromEnvironment();
  return o;
}

}  // namespace quorvane::service
