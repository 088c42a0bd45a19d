/*
 * Finds a verification method in a DID document by the fragment of its id and decodes its
 * multibase text into a raw public key. The two lookups treat a matching but unusable method
 * differently: the Ed25519 one returns that method's error, the ML-DSA-44 one moves on to the next
 * match.
 */
#include "internal/crypto/did_keys.h"

#include <algorithm>

#include "internal/multibase/multibase.h"

namespace quorvane::crypto {

errors::Result<Ed25519PublicKey> ExtractEd25519PublicKey(const didcore::DIDDocument& doc, std::string_view key_id) {
  for (const auto& vm : didcore::Items(doc.verification_method)) {
    if (didcore::FragmentFromID(vm.id) == key_id) {
      // The first match decides, even when it fails to decode; a later method with the same
      // fragment is not tried.
      return ExtractEd25519PublicKeyFromVM(vm);
    }
  }
  return errors::Failf("Ed25519 key '%s' not found in DID document", key_id);
}

errors::Result<Ed25519PublicKey> ExtractEd25519PublicKeyFromVM(const didcore::VerificationMethod& vm) {
  if (vm.public_key_multibase.empty()) {
    return errors::Fail("verification method has no publicKeyMultibase");
  }
  auto raw = multibase::DecodeKey(multibase::Kind::kEd25519, vm.public_key_multibase);
  if (!raw) {
    return errors::FailWrap(std::move(raw.error()), "failed to decode multibase key");
  }
  Ed25519PublicKey key;
  std::ranges::copy(*raw, key.bytes.begin());  // DecodeKey gives exactly 32 bytes
  return key;
}

errors::Result<std::vector<std::uint8_t>> ExtractMLDSA44PublicKey(const didcore::DIDDocument& doc,
                                                                  std::string_view fragment) {
  for (const auto& vm : didcore::Items(doc.verification_method)) {
    if (didcore::FragmentFromID(vm.id) != fragment || vm.type != didcore::kTypeMultikey) {
      continue;
    }
    // A decoding error is dropped here, so if no other method fits, the caller sees "not found"
    // and not the reason.
    if (auto key = ExtractMLDSA44PublicKeyFromVM(vm)) {
      return key;
    }
  }
  return errors::Failf("ML-DSA-44 key '%s' not found in DID document", fragment);
}

errors::Result<std::vector<std::uint8_t>> ExtractMLDSA44PublicKeyFromVM(const didcore::VerificationMethod& vm) {
  // The lookup has already tested the type, but this function can also be called directly with any
  // method.
  if (vm.type != didcore::kTypeMultikey) {
    return errors::Failf("verification method '%s' is not a Multikey", vm.id);
  }
  auto raw = multibase::DecodeKey(multibase::Kind::kMLDSA44, vm.public_key_multibase);
  if (!raw) {
    return errors::FailWrap(std::move(raw.error()), "failed to decode ML-DSA-44 multibase key");
  }
  return raw;
}

}  // namespace quorvane::crypto
