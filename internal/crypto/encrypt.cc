/*
 * Encrypts a byte string to an X25519 public key and opens it again with the private key. Encrypt
 * makes a one-time key pair, agrees on a secret with the recipient, derives an AES key from it and
 * writes ephemeral key, nonce and sealed bytes one after another. Decrypt cuts the input at the
 * same offsets and repeats the derivation from the other side. Both go through ContentCipher, so a
 * change to the derivation there makes data encrypted earlier unreadable.
 */
#include "internal/crypto/encrypt.h"

#include <string_view>

#include "internal/crypto/aes_gcm.h"
#include "internal/crypto/hkdf.h"
#include "internal/crypto/random.h"

namespace quorvane::crypto {
namespace {

// Where each part starts: the ephemeral key at 0, the nonce at 32, the ciphertext with its tag at
// 44. Encrypt appends the parts in this order and Decrypt reads them by these offsets, so the two
// must change together.
constexpr std::size_t kEphemeralOffset = 0;
constexpr std::size_t kNonceOffset = kEphemeralOffset + kX25519KeySize;
constexpr std::size_t kSealedOffset = kNonceOffset + kGcmNonceSize;

// ContentCipher derives the message's AES-GCM key from the shared secret and the ephemeral public key.
errors::Result<Aes256Gcm> ContentCipher(const X25519SharedSecret& shared, const X25519PublicKey& ephemeral) {
  const std::span info(reinterpret_cast<const std::uint8_t*>(kEncryptionHkdfInfo.data()), kEncryptionHkdfInfo.size());
  // With the ephemeral key as salt, the content key depends on the exact 32 bytes sent and not
  // just on the shared secret they lead to.
  auto key = HkdfSha256(shared.span(), ephemeral.bytes, info, kAes256KeySize);
  if (!key) {
    return errors::FailWrap(std::move(key.error()), "HKDF derivation failed");
  }
  auto cipher = Aes256Gcm::Create(*key);
  // The derived key is wiped once the cipher has been created from it, and before the result is
  // checked, so the failure path wipes it too.
  OPENSSL_cleanse(key->data(), key->size());
  if (!cipher) {
    return errors::FailWrap(std::move(cipher.error()), "AES cipher creation failed");
  }
  return cipher;
}

}  // namespace

errors::Error TooShort(std::uint64_t size) {
  return errors::Newf("encrypted data too short (%d bytes). File may be corrupt or truncated", size);
}

errors::Error AuthenticationFailure() {
  return errors::KeepLines(errors::Typed(AuthenticationFailed{},
                                         "decryption authentication failed.\n"
                                         "Possible causes:\n"
                                         "  - Wrong private key -- this file may not be encrypted for this profile\n"
                                         "  - File is corrupt or was tampered with"));
}

errors::Result<std::vector<std::uint8_t>> Encrypt(std::span<const std::uint8_t> plaintext,
                                                  const X25519PublicKey& recipient) {
  auto ephemeral = X25519PrivateKey::Generate();
  if (!ephemeral) {
    return errors::FailWrap(std::move(ephemeral.error()), "failed to generate ephemeral key");
  }
  auto shared = X25519(*ephemeral, recipient);
  if (!shared) {
    return errors::FailWrap(std::move(shared.error()), "ECDH key exchange failed");
  }
  auto cipher = ContentCipher(*shared, ephemeral->PublicKey());
  if (!cipher) {
    return std::unexpected(std::move(cipher.error()));
  }
  // The nonce is not secret; it travels in the output because Decrypt needs the same one.
  std::array<std::uint8_t, kGcmNonceSize> nonce{};
  if (auto s = RandomBytes(nonce); !s) {
    return errors::FailWrap(std::move(s.error()), "nonce generation failed");
  }
  auto sealed = cipher->Seal(nonce, plaintext);
  if (!sealed) {
    return errors::FailWrap(std::move(sealed.error()), "GCM creation failed");
  }
  std::vector<std::uint8_t> out;
  out.reserve(kSealedOffset + sealed->size());
  out.insert(out.end(), ephemeral->PublicKey().bytes.begin(), ephemeral->PublicKey().bytes.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

errors::Result<std::vector<std::uint8_t>> Decrypt(std::span<const std::uint8_t> encrypted,
                                                  const X25519PrivateKey& key) {
  // This must come before the input is cut up, since subspan and first do not check their bounds.
  // An input of 59 bytes stops here, while 60 leaves exactly the 16-byte tag of an empty
  // plaintext.
  if (encrypted.size() < kEncryptionOverhead) {
    return errors::Fail(TooShort(encrypted.size()));
  }
  X25519PublicKey ephemeral;
  std::ranges::copy(encrypted.subspan(kEphemeralOffset, kX25519KeySize), ephemeral.bytes.begin());
  // The parsed handle is dropped; the call serves to report an unusable ephemeral key as such,
  // before the key exchange.
  if (auto parsed = ephemeral.ToPKey(); !parsed) {
    return errors::FailWrap(std::move(parsed.error()), "failed to parse ephemeral public key");
  }
  auto shared = X25519(key, ephemeral);
  if (!shared) {
    return errors::FailWrap(std::move(shared.error()), "ECDH key exchange failed");
  }
  auto cipher = ContentCipher(*shared, ephemeral);
  if (!cipher) {
    return std::unexpected(std::move(cipher.error()));
  }
  auto plain = cipher->Open(encrypted.subspan(kNonceOffset).first<kGcmNonceSize>(), encrypted.subspan(kSealedOffset));
  if (!plain) {
    // A tag mismatch is replaced by the fixed text with the possible causes; other failures keep
    // their own error under a prefix.
    if (errors::Find<AuthenticationFailed>(plain.error()) != nullptr) {
      return errors::Fail(AuthenticationFailure());
    }
    return errors::FailWrap(std::move(plain.error()), "GCM creation failed");
  }
  return plain;
}

}  // namespace quorvane::crypto
