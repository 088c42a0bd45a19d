/*
 * Turns X25519 keys into OpenSSL key objects and back, and derives shared secrets from them. Keys
 * are held as raw bytes, and an OpenSSL object is built from them when an operation needs one.
 * Generate and the private FromPKey both end in FromBytes, which computes the public key from the
 * scalar, so the two halves of a private key match. X25519 builds both objects, derives the secret
 * and checks it before handing it out.
 */
#include "internal/crypto/x25519.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "internal/crypto/random.h"

namespace quorvane::crypto {

errors::Result<X25519PublicKey> X25519PublicKey::FromPKey(const EVP_PKEY* pkey) {
  // Null is tested first because the key type is read through the pointer.
  if (pkey == nullptr || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_X25519) {
    return errors::Fail("not an X25519 key");
  }
  X25519PublicKey key;
  std::size_t len = key.bytes.size();
  // The length goes in as the room in the buffer and comes back as the bytes written, so it is
  // compared again after the call.
  if (EVP_PKEY_get_raw_public_key(pkey, key.bytes.data(), &len) != 1 || len != key.bytes.size()) {
    return errors::Fail(OpenSslError("EVP_PKEY_get_raw_public_key"));
  }
  return key;
}

errors::Result<PKey> X25519PublicKey::ToPKey() const {
  PKey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes.data(), bytes.size()));
  if (!pkey) {
    return errors::Fail(OpenSslError("EVP_PKEY_new_raw_public_key"));
  }
  return pkey;
}

errors::Result<X25519PrivateKey> X25519PrivateKey::Generate() {
  // Being a SecretBytes, this local scalar is wiped on each way out, after FromBytes has made its
  // own copy.
  SecretBytes<kX25519KeySize> scalar;
  if (auto s = RandomBytes(scalar.mutable_span()); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return FromBytes(scalar.span());
}

errors::Result<X25519PrivateKey> X25519PrivateKey::FromBytes(std::span<const std::uint8_t> scalar) {
  // The span may have any length, and the copy into the fixed 32-byte array below relies on this
  // check.
  if (scalar.size() != kX25519KeySize) {
    return errors::Failf("X25519 private key is %d bytes, want %d", scalar.size(), kX25519KeySize);
  }
  PKey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  if (!pkey) {
    return errors::Fail(OpenSslError("EVP_PKEY_new_raw_private_key"));
  }
  // OpenSSL works out the public key when it loads the scalar; reading it back here also confirms
  // its size.
  auto pub = X25519PublicKey::FromPKey(pkey.get());
  if (!pub) {
    return std::unexpected(std::move(pub.error()));
  }
  X25519PrivateKey key;
  std::ranges::copy(scalar, key.scalar_.mutable_span().begin());
  key.public_ = *pub;
  return key;
}

errors::Result<X25519PrivateKey> X25519PrivateKey::FromPKey(const EVP_PKEY* pkey) {
  if (pkey == nullptr || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_X25519) {
    return errors::Fail("not an X25519 key");
  }
  SecretBytes<kX25519KeySize> scalar;
  std::size_t len = kX25519KeySize;
  if (EVP_PKEY_get_raw_private_key(pkey, scalar.mutable_span().data(), &len) != 1 || len != kX25519KeySize) {
    return errors::Fail(OpenSslError("EVP_PKEY_get_raw_private_key"));
  }
  // The public key is computed again from the scalar instead of being taken from pkey.
  return FromBytes(scalar.span());
}

errors::Result<PKey> X25519PrivateKey::ToPKey() const {
  PKey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, Bytes().data(), Bytes().size()));
  if (!pkey) {
    return errors::Fail(OpenSslError("EVP_PKEY_new_raw_private_key"));
  }
  return pkey;
}

errors::Result<X25519SharedSecret> X25519(const X25519PrivateKey& key, const X25519PublicKey& peer) {
  auto own = key.ToPKey();
  if (!own) {
    return std::unexpected(std::move(own.error()));
  }
  auto other = peer.ToPKey();
  if (!other) {
    return std::unexpected(std::move(other.error()));
  }
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own->get(), nullptr));
  // The order matters: the context must be set up for derivation before it accepts a peer.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), other->get()) != 1) {
    return errors::Fail(OpenSslError("EVP_PKEY_derive_init"));
  }
  X25519SharedSecret secret;
  std::size_t len = kX25519KeySize;
  if (EVP_PKEY_derive(ctx.get(), secret.mutable_span().data(), &len) != 1 || len != kX25519KeySize) {
    return errors::Fail(OpenSslError("EVP_PKEY_derive"));
  }
  // OpenSSL refuses the all-zero secret itself; the check stays so the rule does not hang on that.
  static constexpr std::array<std::uint8_t, kX25519KeySize> kZero{};
  // A peer key of small order gives zero whatever the private key is, so such a secret would be
  // known to anyone. The comparison takes constant time because it reads the secret.
  if (CRYPTO_memcmp(secret.span().data(), kZero.data(), kX25519KeySize) == 0) {
    return errors::Fail("X25519 shared secret is all zero (peer key of small order)");
  }
  return secret;
}

}  // namespace quorvane::crypto
