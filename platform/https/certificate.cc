#include "platform/https/certificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <string>

#include "platform/errors/openssl.h"
#include "platform/handle/handle.h"

namespace quorvane::https {
namespace {

using handle::BioPtr;

// PemBlock is one block of PEM text as OpenSSL decodes it.
struct PemBlock {
  std::string type;
  std::string header;
  std::string bytes;
};

// Blocks gives every well-formed block of `text`, in order; reading stops at the first that is not.
std::vector<PemBlock> Blocks(std::string_view text) {
  std::vector<PemBlock> out;
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) {
    return out;
  }
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      ERR_clear_error();  // the end of the text, or junk after the last block
      break;
    }
    out.push_back(PemBlock{name, header, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return out;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

template <class T, auto Free>
std::shared_ptr<T> Shared(std::unique_ptr<T, handle::Deleter<Free>> p) {
  return std::shared_ptr<T>(p.release(), handle::Deleter<Free>());
}

}  // namespace

errors::Result<Certificate> Certificate::FromPEM(std::string_view chain_pem, std::string_view key_pem) {
  X509Ptr leaf;
  std::vector<X509Ptr> chain;
  int index = 0;
  for (const PemBlock& b : Blocks(chain_pem)) {
    if (b.type != "CERTIFICATE") {
      continue;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(b.bytes.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(b.bytes.size())));
    if (!cert || p != reinterpret_cast<const unsigned char*>(b.bytes.data()) + b.bytes.size()) {
      return errors::Failf("certificate %d does not parse: %s", index, errors::TakeOpenSslReasons());
    }
    if (!leaf) {
      leaf = std::move(cert);
    } else {
      chain.push_back(std::move(cert));
    }
    ++index;
  }
  if (!leaf) {
    return errors::Fail("no certificate in PEM data");
  }
  for (const PemBlock& b : Blocks(key_pem)) {
    if (b.type != "PRIVATE KEY" && !EndsWith(b.type, " PRIVATE KEY")) {
      continue;
    }
    if (b.type == "ENCRYPTED PRIVATE KEY" || b.header.find("ENCRYPTED") != std::string::npos) {
      return errors::Fail("encrypted private keys are not supported");
    }
    const auto* p = reinterpret_cast<const unsigned char*>(b.bytes.data());
    PKeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(b.bytes.size())));
    if (!key) {
      return errors::Failf("private key does not parse: %s", errors::TakeOpenSslReasons());
    }
    return FromParts(std::move(leaf), std::move(chain), std::move(key));
  }
  return errors::Fail("no private key in PEM data");
}

errors::Result<Certificate> Certificate::FromParts(X509Ptr leaf, std::vector<X509Ptr> chain, PKeyPtr key) {
  if (!leaf || !key) {
    return errors::Fail("certificate and private key are both needed");
  }
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return errors::Fail("private key does not match the certificate");
  }
  Certificate c;
  c.leaf_ = Shared(std::move(leaf));
  for (X509Ptr& x : chain) {
    c.chain_.push_back(Shared(std::move(x)));
  }
  c.key_ = Shared(std::move(key));
  return c;
}

}  // namespace quorvane::https
