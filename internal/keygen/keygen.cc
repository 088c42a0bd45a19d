/*
 * Makes fresh key pairs and short random ids. Each pair generator asks its crypto library for a
 * key, returns a wrapped error if that fails, and otherwise encodes the public half as text, so
 * private key and text come from the same generation.
 */
#include "internal/keygen/keygen.h"

#include <openssl/crypto.h>

#include "internal/crypto/random.h"
#include "internal/crypto/sha256.h"
#include "internal/multibase/multibase.h"

namespace quorvane::keygen {

errors::Result<Ed25519KeyPair> GenerateEd25519() {
  auto key = crypto::Ed25519PrivateKey::Generate();
  if (!key) {
    return errors::FailWrap(std::move(key.error()), "Ed25519 key generation failed");
  }
  // The text must be built before the return, because the return moves the key out of the result.
  std::string text = multibase::EncodeKey(multibase::Kind::kEd25519, key->PublicKey().bytes);
  return Ed25519KeyPair{*std::move(key), std::move(text)};
}

errors::Result<X25519KeyPair> GenerateX25519() {
  auto key = crypto::X25519PrivateKey::Generate();
  if (!key) {
    return errors::FailWrap(std::move(key.error()), "X25519 key generation failed");
  }
  std::string text = multibase::EncodeKey(multibase::Kind::kX25519, key->PublicKey().bytes);
  return X25519KeyPair{*std::move(key), std::move(text)};
}

errors::Result<MLDSA44KeyPair> GenerateMLDSA44() {
  auto pair = mldsa44::GenerateKey();
  if (!pair) {
    return errors::FailWrap(std::move(pair.error()), "ML-DSA-44 key generation failed");
  }
  MLDSA44KeyPair out{
      .private_key = {pair->private_key.begin(), pair->private_key.end()},
      .public_key = {pair->public_key.begin(), pair->public_key.end()},
      .public_multibase = multibase::EncodeKey(multibase::Kind::kMLDSA44, pair->public_key),
  };
  // Wipes the local private key once out holds its own copy. Done any earlier, out would receive
  // the wiped bytes; OPENSSL_cleanse is used because a plain memset on a dying buffer may be
  // optimized away.
  OPENSSL_cleanse(pair->private_key.data(), pair->private_key.size());
  return out;
}

std::string GenerateShortID() {
  std::array<std::uint8_t, 4> bytes{};
  // RAND_bytes fails only without any entropy source, where nothing else of the system would work either;
  // the id is a proposal the user sees and may change.
  (void)crypto::RandomBytes(bytes);
  return crypto::HexLower(bytes);
}

}  // namespace quorvane::keygen
