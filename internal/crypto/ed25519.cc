/*
 * Makes, converts and uses Ed25519 keys through OpenSSL's EVP interface. Private keys from random
 * bytes, from the 64-byte form or from an OpenSSL key all pass through FromSeed, which derives the
 * public half and builds the handle that SignEd25519 later uses. Failures come back as error
 * values, except in verification, which answers just true or false and leaves OpenSSL's error
 * queue empty.
 */
#include "internal/crypto/ed25519.h"

#include <openssl/err.h>

#include <algorithm>

#include "internal/crypto/random.h"

namespace quorvane::crypto {

errors::Result<Ed25519PublicKey> Ed25519PublicKey::FromPKey(const EVP_PKEY* pkey) {
  // The type is checked first so that a null or foreign key gets a plain message instead of an
  // OpenSSL reason.
  if (pkey == nullptr || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_ED25519) {
    return errors::Fail("not an Ed25519 key");
  }
  Ed25519PublicKey key;
  std::size_t len = key.bytes.size();
  // len goes in as the room in the buffer and comes out as the bytes written, so both the return
  // code and the length must be right.
  if (EVP_PKEY_get_raw_public_key(pkey, key.bytes.data(), &len) != 1 || len != key.bytes.size()) {
    return errors::Fail(OpenSslError("EVP_PKEY_get_raw_public_key"));
  }
  return key;
}

errors::Result<PKey> Ed25519PublicKey::ToPKey() const {
  PKey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes.data(), bytes.size()));
  if (!pkey) {
    return errors::Fail(OpenSslError("EVP_PKEY_new_raw_public_key"));
  }
  return pkey;
}

errors::Result<Ed25519PrivateKey> Ed25519PrivateKey::Generate() {
  SecretBytes<kEd25519SeedSize> seed;
  if (auto s = RandomBytes(seed.mutable_span()); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return FromSeed(seed.span());
}

// Every private key is completed here: OpenSSL computes the public key from the seed, so the two
// halves in bytes_ match by construction.
errors::Result<Ed25519PrivateKey> Ed25519PrivateKey::FromSeed(std::span<const std::uint8_t, kEd25519SeedSize> seed) {
  PKey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!pkey) {
    return errors::Fail(OpenSslError("EVP_PKEY_new_raw_private_key"));
  }
  auto pub = Ed25519PublicKey::FromPKey(pkey.get());
  if (!pub) {
    return std::unexpected(std::move(pub.error()));
  }
  Ed25519PrivateKey key;
  auto out = key.bytes_.mutable_span();
  std::ranges::copy(seed, out.begin());
  std::ranges::copy(pub->bytes, out.begin() + kEd25519SeedSize);
  // Ownership moves from the unique handle to the shared one; release() keeps the handle from
  // being freed twice. Copies of the key then share it, and the last one frees it.
  key.pkey_ = std::shared_ptr<EVP_PKEY>(pkey.release(), EVP_PKEY_free);
  return key;
}

errors::Result<Ed25519PrivateKey> Ed25519PrivateKey::FromBytes(std::span<const std::uint8_t> bytes) {
  // The size must be settled before first and subspan below, which require that many bytes to be
  // there.
  if (bytes.size() != kEd25519PrivateKeySize) {
    return errors::Failf("Ed25519 private key is %d bytes, want %d", bytes.size(), kEd25519PrivateKeySize);
  }
  // Only the seed is taken from the input; the public half is derived anew and then compared with
  // bytes 32 to 63.
  auto key = FromSeed(bytes.first<kEd25519SeedSize>());
  if (!key) {
    return key;
  }
  if (!std::ranges::equal(key->PublicKey().bytes, bytes.subspan(kEd25519SeedSize))) {
    return errors::Fail("Ed25519 private key holds a public key that does not belong to its seed");
  }
  return key;
}

errors::Result<Ed25519PrivateKey> Ed25519PrivateKey::FromPKey(const EVP_PKEY* pkey) {
  if (pkey == nullptr || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_ED25519) {
    return errors::Fail("not an Ed25519 key");
  }
  SecretBytes<kEd25519SeedSize> seed;
  std::size_t len = kEd25519SeedSize;
  if (EVP_PKEY_get_raw_private_key(pkey, seed.mutable_span().data(), &len) != 1 || len != kEd25519SeedSize) {
    return errors::Fail(OpenSslError("EVP_PKEY_get_raw_private_key"));
  }
  // Going back through the seed gives the new key a signing handle of its own, independent of the
  // lifetime of the caller's pkey.
  return FromSeed(seed.span());
}

Ed25519PublicKey Ed25519PrivateKey::PublicKey() const {
  Ed25519PublicKey pub;
  std::ranges::copy(Bytes().subspan<kEd25519SeedSize>(), pub.bytes.begin());
  return pub;
}

// Builds a separate handle that the caller owns, rather than handing out the shared pkey_.
errors::Result<PKey> Ed25519PrivateKey::ToPKey() const {
  PKey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Seed().data(), Seed().size()));
  if (!pkey) {
    return errors::Fail(OpenSslError("EVP_PKEY_new_raw_private_key"));
  }
  return pkey;
}

errors::Result<Ed25519Signature> SignEd25519(const Ed25519PrivateKey& key, std::span<const std::uint8_t> message) {
  // A context of its own for each signature (it costs a twentieth of one), so that threads never wait.
  MdCtx ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a digest
  // here and takes the message in one call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.pkey_.get()) != 1) {
    return errors::Fail(OpenSslError("EVP_DigestSignInit"));
  }
  Ed25519Signature sig{};
  std::size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != sig.size()) {
    return errors::Fail(OpenSslError("EVP_DigestSign"));
  }
  return sig;
}

bool VerifyEd25519Signature(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                            std::span<const std::uint8_t> signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  PKey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  // The && chain stops at the first failure, so a null pkey or ctx is not used. EVP_DigestVerify
  // can return 0 or a negative number, hence the comparison with 1 instead of a test for non-zero.
  bool ok = pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  // A refused signature leaves a reason on the queue that nobody will read.
  ERR_clear_error();
  return ok;
}

}  // namespace quorvane::crypto
