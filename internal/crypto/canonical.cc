/*
 * Turns a JSON value into its canonical text and signs such text with Ed25519 or ML-DSA-44. The
 * signing functions take the bytes as given and do not canonicalize them, so callers must pass the
 * result of CanonicalizeValue if a verifier is to rebuild the same bytes.
 */
#include "internal/crypto/canonical.h"

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/mldsa44/mldsa44.h"
#include "platform/text/base64.h"

namespace quorvane::crypto {
namespace {

// A view without a copy: it is valid only as long as the characters behind `s`.
std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

errors::Result<std::string> CanonicalizeValue(const json::Value& value) {
  // The round trip through text is the definition: it settles repeated keys, replaces bad bytes and checks
  // number literals exactly as a verifier that starts from the written text will.
  const std::string written = json::WriteCompact(value, /*escape_html=*/false);
  auto parsed = json::Parse(written);
  if (!parsed) {
    return errors::FailWrap(std::move(parsed.error()), "JSON re-parse failed");
  }
  std::string canonical = json::WriteCanonical(*parsed);
  // Line feeds inside JSON strings are written as escapes, so this strips layout and never
  // content.
  while (!canonical.empty() && canonical.back() == '\n') {
    canonical.pop_back();
  }
  return canonical;
}

errors::Result<std::string> SignCanonical(std::string_view canonical, const Ed25519PrivateKey& key) {
  auto sig = SignEd25519(key, AsBytes(canonical));
  if (!sig) {
    return errors::FailWrap(std::move(sig.error()), "Ed25519 signing failed");
  }
  return text::Base64Encode(*sig);
}

errors::Result<std::string> SignCanonicalPQ(std::string_view canonical, std::span<const std::uint8_t> private_key) {
  // Checked ahead of signing so that a key of the wrong size gets its own message, apart from a
  // failure of the signing itself.
  if (private_key.size() != mldsa44::kPrivateKeySize) {
    return errors::FailWrap(errors::Newf("ML-DSA-44 private key is %d bytes, want %d", private_key.size(),
                                         mldsa44::kPrivateKeySize),
                            "failed to unmarshal ML-DSA-44 secret key");
  }
  auto sig = mldsa44::Sign(private_key, AsBytes(canonical));
  if (!sig) {
    return errors::FailWrap(std::move(sig.error()), "ML-DSA-44 signing failed");
  }
  return text::Base64Encode(*sig);
}

}  // namespace quorvane::crypto
