/*
 * Turns Ed25519 public keys into the upper-case hex of their DER form and back. Writing goes
 * through OpenSSL in SPKIDER, shared by the raw-key function and the active-method lookup. Reading
 * needs no DER parser: it compares the fixed prefix and decodes the digits after it.
 */
#include "internal/dns/key_text.h"

#include <openssl/x509.h>

#include <vector>

#include "internal/crypto/ed25519.h"
#include "internal/crypto/openssl.h"
#include "internal/multibase/multibase.h"
#include "platform/dns/rdata.h"
#include "platform/text/hex.h"
#include "platform/text/strings.h"

namespace quorvane::dns {
namespace {

errors::Result<std::vector<std::uint8_t>> SPKIDER(std::span<const std::uint8_t> raw) {
  // Has to come before the copy, which would run past the fixed-size key buffer on longer input.
  if (raw.size() != crypto::kEd25519PublicKeySize) {
    return errors::Failf("Ed25519 public key is %d bytes, want %d", raw.size(), crypto::kEd25519PublicKeySize);
  }
  crypto::Ed25519PublicKey key;
  std::copy(raw.begin(), raw.end(), key.bytes.begin());
  auto pkey = key.ToPKey();
  if (!pkey) {
    return std::unexpected(std::move(pkey.error()));
  }
  // A null output only measures. The second call writes and moves its pointer past the end, so it
  // gets a separate variable.
  const int size = i2d_PUBKEY(pkey->get(), nullptr);
  if (size <= 0) {
    return errors::Fail(crypto::OpenSslError("i2d_PUBKEY"));
  }
  std::vector<std::uint8_t> der(static_cast<std::size_t>(size));
  unsigned char* out = der.data();
  if (i2d_PUBKEY(pkey->get(), &out) != size) {
    return errors::Fail(crypto::OpenSslError("i2d_PUBKEY"));
  }
  return der;
}

// The SubjectPublicKeyInfo DER of an Ed25519 key is this prefix and the 32 key bytes.
constexpr std::string_view kEd25519SPKIPrefix = "302A300506032B6570032100";
// 24 prefix digits and 2 * 32 key digits make 88.
constexpr std::size_t kKeyTextSize = kEd25519SPKIPrefix.size() + 2 * crypto::kEd25519PublicKeySize;

}  // namespace

std::optional<crypto::Ed25519PublicKey> KeyOfDERHex(std::string_view hex) {
  // The size test comes first and keeps the later indexing in range: 64 digits remain after the
  // prefix, and the last one read is 2 * 31 + 1 = 63.
  if (hex.size() != kKeyTextSize || !text::EqualFoldASCII(hex.substr(0, kEd25519SPKIPrefix.size()), kEd25519SPKIPrefix)) {
    return std::nullopt;
  }
  crypto::Ed25519PublicKey key;
  hex.remove_prefix(kEd25519SPKIPrefix.size());
  for (std::size_t i = 0; i < key.bytes.size(); ++i) {
    const int hi = text::HexDigitValue(hex[2 * i]);
    const int lo = text::HexDigitValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    // "D7" gives 13 * 16 + 7 = 215.
    key.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return key;
}

errors::Result<std::string> PubKeyDERHex(std::span<const std::uint8_t> raw) {
  auto der = SPKIDER(raw);
  if (!der) {
    return errors::FailWrap(std::move(der.error()), "failed to marshal public key");
  }
  return dnsclient::UpperHex(*der);
}

errors::Result<std::string> ActiveKeyDERHex(std::span<const MethodView> methods) {
  for (const MethodView& m : methods) {
    if (!m.id.ends_with(kActiveFragment) || m.type != kEd25519MethodType) {
      continue;
    }
    auto raw = multibase::DecodeKey(multibase::Kind::kEd25519, m.public_key_multibase);
    // A fitting method with an undecodable key ends the search with an error; later methods are
    // not tried.
    if (!raw) {
      return errors::FailWrap(std::move(raw.error()), "failed to decode active key multibase");
    }
    auto der = SPKIDER(*raw);
    if (!der) {
      return errors::FailWrap(std::move(der.error()), "failed to marshal public key to SPKI DER");
    }
    return dnsclient::UpperHex(*der);
  }
  return errors::Fail("no #active Ed25519 key found in DID document");
}

}  // namespace quorvane::dns
