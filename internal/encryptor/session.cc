/*
 * Agrees on a key for one file and runs AES-256-GCM over its payload in pieces. The sender starts
 * from NewSessionKey and writes Header first; the recipient rebuilds the same SessionKey from
 * those 44 bytes and a private key. Both then go through GcmStream::Create, any number of Update
 * calls in payload order, and a single finishing call for their direction.
 */
#include "internal/encryptor/session.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/params.h>

#include <algorithm>
#include <climits>

#include "internal/crypto/hkdf.h"
#include "internal/crypto/random.h"

namespace quorvane::encryptor {

std::array<std::uint8_t, kHeaderSize> SessionKey::Header() const {
  std::array<std::uint8_t, kHeaderSize> header{};
  std::ranges::copy(ephemeral.bytes, header.begin());
  // E fills bytes 0 to 31 and the nonce bytes 32 to 43; SessionKeyFromHeader splits at the same
  // place.
  std::ranges::copy(nonce, header.begin() + crypto::kX25519KeySize);
  return header;
}

errors::Result<SessionKey> NewSessionKey(const crypto::X25519PublicKey& recipient) {
  auto ephemeral = crypto::X25519PrivateKey::Generate();
  if (!ephemeral) {
    return errors::FailWrap(std::move(ephemeral.error()), "failed to generate ephemeral key");
  }
  auto shared = crypto::X25519(*ephemeral, recipient);
  if (!shared) {
    return errors::FailWrap(std::move(shared.error()), "ECDH key exchange failed");
  }
  // Only the public half of the ephemeral key leaves this function; the recipient needs no more to
  // reach the same secret.
  SessionKey key{.ephemeral = ephemeral->PublicKey(), .shared = *shared};
  if (auto s = crypto::RandomBytes(key.nonce); !s) {
    return errors::FailWrap(std::move(s.error()), "nonce generation failed");
  }
  return key;
}

errors::Result<SessionKey> SessionKeyFromHeader(std::span<const std::uint8_t, kHeaderSize> header,
                                                const crypto::X25519PrivateKey& key) {
  SessionKey out;
  std::ranges::copy(header.first<crypto::kX25519KeySize>(), out.ephemeral.bytes.begin());
  std::ranges::copy(header.last<crypto::kGcmNonceSize>(), out.nonce.begin());
  // Called only for its check: the parsed key is discarded, and a bad E gets its own error text
  // before the exchange is tried.
  if (auto parsed = out.ephemeral.ToPKey(); !parsed) {
    return errors::FailWrap(std::move(parsed.error()), "failed to parse ephemeral public key");
  }
  auto shared = crypto::X25519(key, out.ephemeral);
  if (!shared) {
    return errors::FailWrap(std::move(shared.error()), "ECDH key exchange failed");
  }
  out.shared = *shared;
  return out;
}

errors::Result<GcmStream> GcmStream::Create(const SessionKey& key, Mode mode) {
  const std::span info(reinterpret_cast<const std::uint8_t*>(kHkdfInfo.data()), kHkdfInfo.size());
  // Both sides have to pass the same secret, salt E and info text; a difference in any of them
  // gives another key and shows up only as a failed tag.
  auto content_key = crypto::HkdfSha256(key.shared.span(), key.ephemeral.bytes, info, crypto::kAes256KeySize);
  if (!content_key) {
    return errors::FailWrap(std::move(content_key.error()), "HKDF derivation failed");
  }
  // The derived key is wiped on every way out.
  struct Wipe {
    // A reference, so the destructor clears the vector that was really used and not a copy. It is
    // declared after content_key and so runs before that memory is released.
    std::vector<std::uint8_t>& bytes;
    ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  } wipe{*content_key};

  crypto::Cipher cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  if (!cipher) {
    return errors::FailWrap(crypto::OpenSslError("EVP_CIPHER_fetch"), "AES cipher creation failed");
  }
  crypto::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    return errors::FailWrap(crypto::OpenSslError("EVP_CIPHER_CTX_new"), "GCM creation failed");
  }
  // A named variable because the parameter list stores its address; it has to live until the init
  // call below.
  std::size_t nonce_size = crypto::kGcmNonceSize;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &nonce_size),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_CipherInit_ex2(ctx.get(), cipher.get(), content_key->data(), key.nonce.data(), mode == Mode::kSeal ? 1 : 0,
                         params) != 1) {
    return errors::FailWrap(crypto::OpenSslError("EVP_CipherInit_ex2"), "GCM creation failed");
  }
  return GcmStream(std::move(ctx));
}

errors::Status GcmStream::Update(std::span<const std::uint8_t> in, std::uint8_t* out) {
  if (in.empty()) {
    return {};
  }
  // OpenSSL takes lengths as int. With a 32-bit int the limit is 1,073,741,823 bytes; one more is
  // refused before the cast.
  if (in.size() > INT_MAX / 2) {
    return errors::Fail("GCM piece too large");
  }
  int len = 0;
  // GCM gives out one byte for each byte taken in, so any other length is an error.
  if (EVP_CipherUpdate(ctx_.get(), out, &len, in.data(), static_cast<int>(in.size())) != 1 ||
      static_cast<std::size_t>(len) != in.size()) {
    return errors::FailWrap(crypto::OpenSslError("EVP_CipherUpdate"), "GCM creation failed");
  }
  return {};
}

errors::Result<Tag> GcmStream::FinishSeal() {
  int tail = 0;
  std::uint8_t none[kTagSize];  // GCM writes nothing at the end; OpenSSL still wants a buffer
  if (EVP_CipherFinal_ex(ctx_.get(), none, &tail) != 1 || tail != 0) {
    return errors::FailWrap(crypto::OpenSslError("EVP_CipherFinal_ex"), "GCM creation failed");
  }
  Tag tag{};
  // The tag exists only once the final call has run, so this order can't be swapped.
  if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, tag.data()) != 1) {
    return errors::FailWrap(crypto::OpenSslError("EVP_CTRL_AEAD_GET_TAG"), "GCM creation failed");
  }
  return tag;
}

// The plaintext that Update has already handed out is unverified until this succeeds, so a caller
// must not treat it as genuine before then.
errors::Status GcmStream::FinishOpen(const Tag& tag) {
  // The control call takes a non-const pointer, hence the copy.
  Tag copy = tag;
  // The expected tag has to be set first, because the final call is what compares it.
  if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, copy.data()) != 1) {
    return errors::FailWrap(crypto::OpenSslError("EVP_CTRL_AEAD_SET_TAG"), "GCM creation failed");
  }
  int tail = 0;
  std::uint8_t none[kTagSize];
  if (EVP_CipherFinal_ex(ctx_.get(), none, &tail) != 1) {
    // A mismatch is an ordinary outcome here; clearing OpenSSL's error queue keeps it from being
    // reported by a later, unrelated call.
    ERR_clear_error();
    return errors::Fail(errors::Typed(crypto::AuthenticationFailed{}, "message authentication failed"));
  }
  return {};
}

}  // namespace quorvane::encryptor
