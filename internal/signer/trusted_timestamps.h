// The timestamp step of a signing (private to the package).
#pragma once

#include "internal/config/config.h"
#include "platform/errors/errors.h"
#include "internal/signer/signer.h"
#include "internal/timestamp/exchange.h"
#include "internal/vrfy/vrfy.h"

namespace quorvane::signer::internal {

// TSAResolver gives the resolver signings use now.
timestamp::DIDResolver TSAResolver();

// AddTrustedTimestamps settles whether timestamps are wanted, asks every authority of the configuration at
// once (one task per authority, each writing only its own slot), waits for all of them, and only then applies
// the required flags and the drift limit. It adds the tokens to `doc` and fills the timestamp fields of
// `result`; an error means that no sidecar may be written. With `failed` (a run's memory) a best-effort
// signing leaves out the authorities that failed earlier in the run and records those that fail now.
errors::Status AddTrustedTimestamps(const config::Config& config, bool no_timestamp, bool require_timestamp,
                                    AuthorityFailures* failed, vrfy::VrfyDocument& doc, SignResult& result);

}  // namespace quorvane::signer::internal
