/*
 * Supplies the pieces that retire a profile's old keys and append new ones under the same ids, so
 * size check and rotation build alike.
 */
#include "internal/profilekeys/rotated_document.h"

#include <utility>

#include "internal/profilekeys/profile_files.h"

namespace quorvane::profilekeys {

// Call this before MoveKeysToHistory, while the old signing key is still among the verification
// methods.
std::string ControllerOf(const didcore::DIDDocument& doc, std::string_view key_id) {
  for (const didcore::VerificationMethod& vm : didcore::Items(doc.verification_method)) {
    if (KeyFragment(vm.id) == key_id) {
      return vm.controller;
    }
  }
  return "";
}

std::set<std::string> RetiredFragments(const config::Profile& profile) {
  std::set<std::string> retired = {"#" + profile.key_id};
  // Without this test an empty id would add a bare "#" to the set.
  if (!profile.encrypt_key_id.empty()) {
    retired.insert("#" + profile.encrypt_key_id);
  }
  if (!profile.pq_key_id.empty()) {
    retired.insert("#" + profile.pq_key_id);
  }
  return retired;
}

didcore::KeySetOptions NewKeySet(const config::Profile& profile, const NewKeyTexts& keys, std::string controller) {
  // The ML-DSA-44 id goes in only with a key text, even if the profile names one.
  return {.public_key_multibase = keys.signing,
          .encrypt_key_multibase = keys.encryption,
          .key_id = profile.key_id,
          .encrypt_key_id = profile.encrypt_key_id,
          .pq_key_multibase = keys.pq,
          .pq_key_id = keys.pq.empty() ? "" : profile.pq_key_id,
          .controller = std::move(controller)};
}

}  // namespace quorvane::profilekeys
