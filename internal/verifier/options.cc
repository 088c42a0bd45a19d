#include "internal/verifier/options.h"

#include "build_settings.h"
#include "internal/verifier/budget.h"

namespace quorvane::verifier {

const std::vector<std::string>& DefaultTrustedTSAs() {
  static const std::vector<std::string> kDids = {std::string(build::kProdTSADID)};
  return kDids;
}

std::vector<std::string> VerifyOptions::TrustedTSAs() const {
  return trusted_tsas.empty() ? DefaultTrustedTSAs() : trusted_tsas;
}

std::chrono::nanoseconds VerifyOptions::TSAMaxDrift() const {
  return tsa_max_drift > std::chrono::nanoseconds::zero() ? tsa_max_drift
                                                          : std::chrono::nanoseconds(kDefaultTSAMaxDrift);
}

timestamp::DIDResolver VerifyOptions::TSAResolver() const {
  if (tsa_resolver) {
    return tsa_resolver;
  }
  return internal::NetworkTSAResolver(local_did_path, internal::Budget(Context{}));
}

}  // namespace quorvane::verifier
