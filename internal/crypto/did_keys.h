// The public keys a DID document publishes for checking signatures: the Ed25519 key of a signature and the
// ML-DSA-44 key of a post-quantum proof, looked up by the fragment of their verification method's id among the
// document's current keys (never the key history).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/crypto/ed25519.h"
#include "internal/didcore/document.h"
#include "platform/errors/errors.h"

namespace quorvane::crypto {

// ExtractEd25519PublicKey takes the first current method whose id fragment is `key_id` (its type is not
// looked at). None: "Ed25519 key '%s' not found in DID document".
errors::Result<Ed25519PublicKey> ExtractEd25519PublicKey(const didcore::DIDDocument& doc, std::string_view key_id);
// ExtractEd25519PublicKeyFromVM decodes the method's publicKeyMultibase as Ed25519.
errors::Result<Ed25519PublicKey> ExtractEd25519PublicKeyFromVM(const didcore::VerificationMethod& vm);

// ExtractMLDSA44PublicKey takes the first current method with the fragment, of type "Multikey" and with a key
// that decodes as ML-DSA-44; methods with the fragment that fail either test are passed over. None:
// "ML-DSA-44 key '%s' not found in DID document".
errors::Result<std::vector<std::uint8_t>> ExtractMLDSA44PublicKey(const didcore::DIDDocument& doc,
                                                                  std::string_view fragment);
errors::Result<std::vector<std::uint8_t>> ExtractMLDSA44PublicKeyFromVM(const didcore::VerificationMethod& vm);

}  // namespace quorvane::crypto
