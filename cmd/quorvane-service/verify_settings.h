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
#include "internal/verifier/home_settings.h"
#include "internal/verifier/options.h"
#include "platform/https/https.h"

namespace quorvane::service {

// The settings of a verification on this home, shared with quorvane-test-local so that both follow one rule.
using verifier::LoadVerifySettings;
using verifier::MakeVerifyOptions;
using verifier::VerifySettings;

// AuditRequested holds when the request's own flag is set, or the first value of the query parameter
// "audit", lower-cased, is "1", "yes" or "true".
bool AuditRequested(const https::Request& req, bool flag);

}  // namespace quorvane::service
