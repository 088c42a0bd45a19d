#include "internal/pemio/der.h"

#include <openssl/x509.h>

#include <climits>

namespace quorvane::pemio {
namespace {

// Output of an i2d_* call: a buffer OpenSSL allocated.
struct OpenSslFree {
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
using DerBuffer = std::unique_ptr<unsigned char, OpenSslFree>;

std::vector<std::uint8_t> Take(unsigned char* der, int len) {
  DerBuffer owned(der);
  return {owned.get(), owned.get() + len};
}

}  // namespace

errors::Result<std::vector<std::uint8_t>> MarshalPKCS8PrivateKey(const EVP_PKEY* key) {
  crypto::Pkcs8Info info(EVP_PKEY2PKCS8(key));
  if (!info) {
    return errors::Fail(crypto::OpenSslError("EVP_PKEY2PKCS8"));
  }
  unsigned char* der = nullptr;
  const int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  if (len <= 0) {
    return errors::Fail(crypto::OpenSslError("i2d_PKCS8_PRIV_KEY_INFO"));
  }
  return Take(der, len);
}

errors::Result<std::vector<std::uint8_t>> MarshalPKIXPublicKey(const EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(key, &der);
  if (len <= 0) {
    return errors::Fail(crypto::OpenSslError("i2d_PUBKEY"));
  }
  return Take(der, len);
}

errors::Result<crypto::PKey> ParsePKCS8PrivateKey(std::span<const std::uint8_t> der) {
  if (der.size() > LONG_MAX) {
    return errors::Fail("key structure too large");
  }
  const unsigned char* p = der.data();
  crypto::Pkcs8Info info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info) {
    return errors::Fail(crypto::OpenSslError("d2i_PKCS8_PRIV_KEY_INFO"));
  }
  if (p != der.data() + der.size()) {
    return errors::Fail("trailing data after PKCS #8 structure");
  }
  crypto::PKey key(EVP_PKCS82PKEY(info.get()));
  if (!key) {
    return errors::Fail(crypto::OpenSslError("EVP_PKCS82PKEY"));
  }
  return key;
}

errors::Result<crypto::PKey> ParsePKIXPublicKey(std::span<const std::uint8_t> der) {
  if (der.size() > LONG_MAX) {
    return errors::Fail("key structure too large");
  }
  const unsigned char* p = der.data();
  crypto::PKey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) {
    return errors::Fail(crypto::OpenSslError("d2i_PUBKEY"));
  }
  if (p != der.data() + der.size()) {
    return errors::Fail("trailing data after public key structure");
  }
  return key;
}

std::string KeyTypeName(const EVP_PKEY* key, bool is_private) {
  std::string name;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_ED25519:
      name = "Ed25519";
      break;
    case EVP_PKEY_X25519:
      name = "X25519";
      break;
    case EVP_PKEY_ED448:
      name = "Ed448";
      break;
    case EVP_PKEY_X448:
      name = "X448";
      break;
    default: {
      const char* type = EVP_PKEY_get0_type_name(key);
      name = type != nullptr ? type : "unknown";
    }
  }
  return name + (is_private ? " private key" : " public key");
}

}  // namespace quorvane::pemio
