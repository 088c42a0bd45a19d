#include "internal/pemio/der.h"

#include <openssl/x509.h>

#include <algorithm>
#include <climits>

#include "platform/handle/handle.h"

namespace quorvane::pemio {
namespace {

// Output of an i2d_* call: a buffer OpenSSL allocated (OPENSSL_free is a macro, so a function stands in).
void FreeOpenSslBuffer(unsigned char* p) { OPENSSL_free(p); }
using DerBuffer = handle::Owned<unsigned char, FreeOpenSslBuffer>;

std::vector<std::uint8_t> Take(unsigned char* der, int len) {
  DerBuffer owned(der);
  return {owned.get(), owned.get() + len};
}

// The whole PKCS #8 structure of an Ed25519 or X25519 private key in the one form RFC 8410 gives for it
// (version 0, the algorithm without parameters, the 32-byte key, nothing else) is 48 bytes: these 16, then
// the key.
constexpr std::size_t kRfc8410PrefixSize = 16;
constexpr std::uint8_t kEd25519Prefix[kRfc8410PrefixSize] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                                             0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::uint8_t kX25519Prefix[kRfc8410PrefixSize] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                                            0x03, 0x2b, 0x65, 0x6e, 0x04, 0x22, 0x04, 0x20};

// ParseRfc8410PrivateKey (and ParseRfc8410PublicKey below) read that form straight into a key, without
// OpenSSL's general decoders, which take far longer than the key's own arithmetic; anything else gives null
// and goes the general way.
crypto::PKey ParseRfc8410PrivateKey(std::span<const std::uint8_t> der) {
  if (der.size() != kRfc8410PrefixSize + 32) {
    return nullptr;
  }
  const auto prefix = der.first(kRfc8410PrefixSize);
  int type = 0;
  if (std::ranges::equal(prefix, kEd25519Prefix)) {
    type = EVP_PKEY_ED25519;
  } else if (std::ranges::equal(prefix, kX25519Prefix)) {
    type = EVP_PKEY_X25519;
  } else {
    return nullptr;
  }
  const auto key = der.subspan(kRfc8410PrefixSize);
  return crypto::PKey(EVP_PKEY_new_raw_private_key(type, nullptr, key.data(), key.size()));
}

// The SubjectPublicKeyInfo of an Ed25519 or X25519 key (RFC 8410) is 44 bytes: these 12, then the key.
constexpr std::size_t kSpkiPrefixSize = 12;
constexpr std::uint8_t kEd25519SpkiPrefix[kSpkiPrefixSize] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                              0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr std::uint8_t kX25519SpkiPrefix[kSpkiPrefixSize] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                             0x2b, 0x65, 0x6e, 0x03, 0x21, 0x00};

crypto::PKey ParseRfc8410PublicKey(std::span<const std::uint8_t> der) {
  if (der.size() != kSpkiPrefixSize + 32) {
    return nullptr;
  }
  const auto prefix = der.first(kSpkiPrefixSize);
  int type = 0;
  if (std::ranges::equal(prefix, kEd25519SpkiPrefix)) {
    type = EVP_PKEY_ED25519;
  } else if (std::ranges::equal(prefix, kX25519SpkiPrefix)) {
    type = EVP_PKEY_X25519;
  } else {
    return nullptr;
  }
  const auto key = der.subspan(kSpkiPrefixSize);
  return crypto::PKey(EVP_PKEY_new_raw_public_key(type, nullptr, key.data(), key.size()));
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
  if (crypto::PKey key = ParseRfc8410PrivateKey(der)) {
    return key;
  }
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
  if (crypto::PKey key = ParseRfc8410PublicKey(der)) {
    return key;
  }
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
