// Test support for the signer and the signing programs: a check that a written sidecar verifies under the
// keys of a profile made by test::ProfileHome.
#pragma once

#include <filesystem>

#include "platform/errors/errors.h"
#include "internal/timestamp/exchange.h"
#include "test/profile_home.h"

namespace quorvane::signer::testutil {

// VerifySidecar checks a written sidecar as a verifier would: the document's hash and size, the payload and
// manifest proofs under the profile's published key, the ML-DSA-44 proof when there is one, and every
// timestamp token under its authority's key (found with `resolver`).
errors::Status VerifySidecar(const std::filesystem::path& document, const std::filesystem::path& sidecar,
                             const test::ProfileKeys& profile, const timestamp::DIDResolver& resolver);

}  // namespace quorvane::signer::testutil
