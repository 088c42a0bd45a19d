// Tier 2: whether a trust registry that the user configured vouches for the signer, directly or through the
// organisation that controls the signer's domain.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "internal/config/records.h"
#include "internal/didcore/document.h"
#include "internal/trustregistry/trustregistry.h"
#include "internal/verifier/result.h"

namespace quorvane::verifier {

// RegistryQuery asks one registry about one entity; it must always give an answer (problems as is_error).
using RegistryQuery = std::function<trustregistry::AuthResult(
    const trustregistry::Client& client, std::string_view authority_did, std::string_view entity_did)>;

// EvaluateTrust asks the usable references (not disabled, with an endpoint) in list order, first about the
// signer and then, when none revoked it, about its controlling domain. It never fails: registry problems end
// in UNDETERMINED when nothing else decides. `signer_doc` may be null; `query` empty asks the registries.
Trust EvaluateTrust(std::string_view signer_did, const didcore::DIDDocument* signer_doc,
                    std::span<const config::TrustRegistryRef> registries, const RegistryQuery& query = {});

}  // namespace quorvane::verifier
