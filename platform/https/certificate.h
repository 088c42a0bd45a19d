// The one certificate a server presents: the leaf, the further certificates of its chain, and the leaf's
// private key, checked to belong together.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/handle/openssl.h"

namespace quorvane::https {

using handle::PKeyPtr;
using handle::X509Ptr;

class Certificate {
 public:
  // FromPEM reads the chain (every "CERTIFICATE" block, leaf first; other blocks are skipped) and the
  // first private key block of `key_pem` ("PRIVATE KEY", "EC PRIVATE KEY", "RSA PRIVATE KEY").
  // Failures: "no certificate in PEM data", "no private key in PEM data", "encrypted private keys are not
  // supported", a block that does not parse, and "private key does not match the certificate".
  static errors::Result<Certificate> FromPEM(std::string_view chain_pem, std::string_view key_pem);
  // FromParts takes the leaf, the rest of the chain and the key; it fails when the key is not the leaf's.
  static errors::Result<Certificate> FromParts(X509Ptr leaf, std::vector<X509Ptr> chain, PKeyPtr key);

  X509* Leaf() const { return leaf_.get(); }
  const std::vector<std::shared_ptr<X509>>& Chain() const { return chain_; }
  EVP_PKEY* Key() const { return key_.get(); }

 private:
  Certificate() = default;

  std::shared_ptr<X509> leaf_;
  std::vector<std::shared_ptr<X509>> chain_;
  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace quorvane::https
