// The key text of TLSA records: an Ed25519 public key's SubjectPublicKeyInfo DER (RFC 8410, 44 bytes) as 88
// upper-case hex digits, and how the active signing key of a DID document is found.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/crypto/ed25519.h"
#include "platform/errors/errors.h"

namespace quorvane::dns {

inline constexpr std::string_view kActiveFragment = "#active";
inline constexpr std::string_view kEd25519MethodType = "Ed25519VerificationKey2020";

// PubKeyDERHex gives the key text of a raw 32-byte Ed25519 public key.
errors::Result<std::string> PubKeyDERHex(std::span<const std::uint8_t> raw);

// KeyOfDERHex is the Ed25519 key a record's key text carries (hex digits of either case); none for text that
// is no Ed25519 SubjectPublicKeyInfo.
std::optional<crypto::Ed25519PublicKey> KeyOfDERHex(std::string_view hex);

// MethodView is what the active-key lookup reads of one verification method of a DID document.
struct MethodView {
  std::string_view id;
  std::string_view type;
  std::string_view public_key_multibase;
};

// ActiveKeyDERHex takes the first method whose id ends with "#active" and whose type is exactly
// "Ed25519VerificationKey2020", and gives its key text. The key history is not looked at.
errors::Result<std::string> ActiveKeyDERHex(std::span<const MethodView> methods);

}  // namespace quorvane::dns
