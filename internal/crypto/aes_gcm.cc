/*
 * Encrypts and decrypts whole messages with AES-256-GCM through OpenSSL's EVP interface. Create
 * fetches the cipher once, and the object keeps it with the key; each Seal or Open then sets up a
 * context of its own through Init, so no message state is shared between calls. The order is
 * fixed: key and nonce, additional data, message, final step. The tag is read after the final step
 * when sealing and set before it when opening. The nonce is not part of the sealed output, so the
 * caller has to keep it, and must not use one twice under the same key.
 */
#include "internal/crypto/aes_gcm.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/params.h>

#include <climits>

namespace quorvane::crypto {
namespace {

// Plaintexts are held whole in memory; OpenSSL counts lengths in int.
constexpr std::size_t kMaxLength = INT_MAX - kGcmTagSize;

// Init prepares a context for one message in direction `encrypt` with the key and nonce.
errors::Result<CipherCtx> Init(const EVP_CIPHER* cipher, std::span<const std::uint8_t, kAes256KeySize> key,
                               std::span<const std::uint8_t, kGcmNonceSize> nonce, int encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    return errors::Fail(OpenSslError("EVP_CIPHER_CTX_new"));
  }
  // The parameter array holds the address of this variable, so it has to live until the init call
  // has returned.
  std::size_t nonce_size = kGcmNonceSize;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &nonce_size),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), encrypt, params) != 1) {
    return errors::Fail(OpenSslError("EVP_CipherInit_ex2"));
  }
  return ctx;
}

// A null output pointer tells OpenSSL that the input is additional data, authenticated but not
// encrypted. This must run after Init and before the first message byte. The cast to int relies on
// the callers' kMaxLength check.
errors::Status AddAad(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> aad) {
  int len = 0;
  if (!aad.empty() && EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return errors::Fail(OpenSslError("EVP_CipherUpdate"));
  }
  return {};
}

}  // namespace

errors::Result<Aes256Gcm> Aes256Gcm::Create(std::span<const std::uint8_t> key) {
  // first<kAes256KeySize>() below is undefined for a shorter span, so the size is settled here.
  if (key.size() != kAes256KeySize) {
    return errors::Failf("AES-256 key is %d bytes, want %d", key.size(), kAes256KeySize);
  }
  // Copies of the object share the one fetched cipher, and the last of them frees it.
  // EVP_CIPHER_free takes a non-const pointer, hence the cast.
  std::shared_ptr<const EVP_CIPHER> cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr),
                                           [](const EVP_CIPHER* c) { EVP_CIPHER_free(const_cast<EVP_CIPHER*>(c)); });
  if (!cipher) {
    return errors::Fail(OpenSslError("EVP_CIPHER_fetch"));
  }
  return Aes256Gcm(std::move(cipher), key.first<kAes256KeySize>());
}

errors::Result<std::vector<std::uint8_t>> Aes256Gcm::Seal(std::span<const std::uint8_t, kGcmNonceSize> nonce,
                                                          std::span<const std::uint8_t> plaintext,
                                                          std::span<const std::uint8_t> aad) const {
  // Checked before the lengths are cast to int; the limit also leaves room for the 16 tag bytes
  // within INT_MAX.
  if (plaintext.size() > kMaxLength || aad.size() > kMaxLength) {
    return errors::Fail("message too large for AES-GCM");
  }
  auto ctx = Init(cipher_.get(), key_.span(), nonce, 1);
  if (!ctx) {
    return std::unexpected(std::move(ctx.error()));
  }
  if (auto s = AddAad(ctx->get(), aad); !s) {
    return std::unexpected(std::move(s.error()));
  }
  std::vector<std::uint8_t> out(plaintext.size() + kGcmTagSize);
  int len = 0;
  // An empty plaintext skips the update and leaves len at 0; the result is then the 16-byte tag
  // alone.
  if (!plaintext.empty() &&
      EVP_CipherUpdate(ctx->get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
    return errors::Fail(OpenSslError("EVP_CipherUpdate"));
  }
  int tail = 0;
  // GCM adds no padding, so the ciphertext must be as long as the plaintext; the tag's place in
  // the buffer depends on that.
  if (EVP_CipherFinal_ex(ctx->get(), out.data() + len, &tail) != 1 ||
      static_cast<std::size_t>(len + tail) != plaintext.size()) {
    return errors::Fail(OpenSslError("EVP_CipherFinal_ex"));
  }
  // The tag exists only once the final step has run.
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_AEAD_GET_TAG, kGcmTagSize, out.data() + plaintext.size()) != 1) {
    return errors::Fail(OpenSslError("EVP_CTRL_AEAD_GET_TAG"));
  }
  return out;
}

errors::Result<std::vector<std::uint8_t>> Aes256Gcm::Open(std::span<const std::uint8_t, kGcmNonceSize> nonce,
                                                          std::span<const std::uint8_t> sealed,
                                                          std::span<const std::uint8_t> aad) const {
  // Input too short to hold a tag fails with the same type as a wrong tag, so callers handle one
  // case. It also keeps the subtraction below from wrapping around.
  if (sealed.size() < kGcmTagSize) {
    return errors::Fail(errors::Typed(AuthenticationFailed{}, "message authentication failed"));
  }
  if (sealed.size() > kMaxLength || aad.size() > kMaxLength) {
    return errors::Fail("message too large for AES-GCM");
  }
  // For 20 sealed bytes, the first 4 are ciphertext and the last 16 the tag.
  const auto ciphertext = sealed.first(sealed.size() - kGcmTagSize);
  const auto tag = sealed.last<kGcmTagSize>();
  auto ctx = Init(cipher_.get(), key_.span(), nonce, 0);
  if (!ctx) {
    return std::unexpected(std::move(ctx.error()));
  }
  if (auto s = AddAad(ctx->get(), aad); !s) {
    return std::unexpected(std::move(s.error()));
  }
  // Filled before the tag has been checked, so it must not be returned until the final step
  // succeeds.
  std::vector<std::uint8_t> out(ciphertext.size());
  int len = 0;
  if (!ciphertext.empty() &&
      EVP_CipherUpdate(ctx->get(), out.data(), &len, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1) {
    return errors::Fail(OpenSslError("EVP_CipherUpdate"));
  }
  // The final step compares against this tag, so it has to be set first. The control call takes a
  // non-const pointer, hence the cast.
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_AEAD_SET_TAG, kGcmTagSize, const_cast<std::uint8_t*>(tag.data())) !=
      1) {
    return errors::Fail(OpenSslError("EVP_CTRL_AEAD_SET_TAG"));
  }
  int tail = 0;
  std::uint8_t none[kGcmTagSize];  // GCM writes nothing at the end; OpenSSL still wants a buffer
  if (EVP_CipherFinal_ex(ctx->get(), out.empty() ? none : out.data() + len, &tail) != 1) {
    // A tag mismatch is reported through its own type; entries left in OpenSSL's error queue could
    // otherwise show up in a later, unrelated error.
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());  // nothing of an unauthenticated message leaves
    return errors::Fail(errors::Typed(AuthenticationFailed{}, "message authentication failed"));
  }
  return out;
}

}  // namespace quorvane::crypto
