/*
 * Tells whether a base64 signature over a message holds under a public key, for Ed25519 and
 * ML-DSA-44. Both take the same path: key size, base64 decoding, then the signature check, and the
 * first step that fails gives false. The text overloads only view the message as bytes and pass it
 * on.
 */
#include "internal/crypto/verify.h"

#include "internal/crypto/ed25519.h"
#include "platform/mldsa44/mldsa44.h"
#include "platform/text/base64.h"

namespace quorvane::crypto {
namespace {

// The span points into the characters of s and is good only while they live.
std::span<const std::uint8_t> BytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

bool VerifyEd25519(std::span<const std::uint8_t> message, std::string_view signature,
                   std::span<const std::uint8_t> public_key) {
  if (public_key.size() != kEd25519PublicKeySize) {
    return false;
  }
  auto sig = text::Base64Decode(signature, text::Base64::kStd);
  // The decoded value is tested first, so a failed decoding is never dereferenced.
  return sig && VerifyEd25519Signature(public_key, message, *sig);
}

bool VerifyEd25519(std::string_view message, std::string_view signature, std::span<const std::uint8_t> public_key) {
  return VerifyEd25519(BytesOf(message), signature, public_key);
}

bool VerifyMLDSA44(std::span<const std::uint8_t> message, std::string_view signature,
                   std::span<const std::uint8_t> public_key) {
  if (public_key.size() != mldsa44::kPublicKeySize) {
    return false;
  }
  auto sig = text::Base64Decode(signature, text::Base64::kStd);
  return sig && mldsa44::Verify(public_key, message, *sig);
}

bool VerifyMLDSA44(std::string_view message, std::string_view signature, std::span<const std::uint8_t> public_key) {
  return VerifyMLDSA44(BytesOf(message), signature, public_key);
}

}  // namespace quorvane::crypto
