// Signature checks over exact bytes. They answer yes or no and never fail: a malformed signature or key is
// simply not valid.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quorvane::crypto {

// VerifyEd25519 checks a pure Ed25519 signature given as standard base64 (padding required, line breaks
// ignored) over `message` under a 32-byte public key.
bool VerifyEd25519(std::span<const std::uint8_t> message, std::string_view signature,
                   std::span<const std::uint8_t> public_key);
bool VerifyEd25519(std::string_view message, std::string_view signature, std::span<const std::uint8_t> public_key);

// VerifyMLDSA44 checks an ML-DSA-44 signature (standard base64 with padding, empty context) over `message`
// under a 1312-byte public key.
bool VerifyMLDSA44(std::span<const std::uint8_t> message, std::string_view signature,
                   std::span<const std::uint8_t> public_key);
bool VerifyMLDSA44(std::string_view message, std::string_view signature, std::span<const std::uint8_t> public_key);

}  // namespace quorvane::crypto
