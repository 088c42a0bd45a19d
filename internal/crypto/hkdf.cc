#include "internal/crypto/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <array>

#include "internal/crypto/openssl.h"

namespace quorvane::crypto {
namespace {

// The salt an empty one stands for: as many zero bytes as the hash gives.
constexpr std::array<std::uint8_t, 32> kDefaultSalt{};

// OSSL_PARAM wants non-const pointers even for inputs it only reads. An empty span may have no pointer at all,
// which OpenSSL refuses even with length 0, so it gets one that is never read.
void* Mutable(std::span<const std::uint8_t> s) {
  static std::uint8_t nothing = 0;
  return s.data() != nullptr ? const_cast<std::uint8_t*>(s.data()) : &nothing;
}

}  // namespace

errors::Result<std::vector<std::uint8_t>> HkdfSha256(std::span<const std::uint8_t> ikm,
                                                     std::span<const std::uint8_t> salt,
                                                     std::span<const std::uint8_t> info, std::size_t length) {
  if (length == 0 || length > 255 * 32) {
    return errors::Failf("HKDF-SHA-256 cannot give %d bytes", length);
  }
  Kdf kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) {
    return errors::Fail(OpenSslError("EVP_KDF_fetch"));
  }
  KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) {
    return errors::Fail(OpenSslError("EVP_KDF_CTX_new"));
  }
  if (salt.empty()) {
    salt = kDefaultSalt;
  }
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, Mutable(ikm), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, Mutable(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, Mutable(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  std::vector<std::uint8_t> out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return errors::Fail(OpenSslError("EVP_KDF_derive"));
  }
  return out;
}

}  // namespace quorvane::crypto
