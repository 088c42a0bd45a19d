/*
 * Makes a fresh P-256 key and a certificate for localhost signed with that same key, and puts both
 * on disk as PEM. MakeLocalhostCert takes the steps in order: key, random serial, signed
 * certificate, the two PEM texts, and only then the folder and the files, so a failure in the
 * cryptographic steps leaves the disk untouched. The OpenSSL objects made here sit in owning
 * pointers, so an early return frees what exists so far. The helpers return the bare OpenSSL
 * failure and MakeLocalhostCert wraps it with the step's name.
 */
#include "internal/servicefiles/localhost_cert.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include "build_settings.h"
#include "internal/crypto/random.h"
#include "platform/errors/openssl.h"
#include "platform/files/atomic_file.h"
#include "platform/files/files.h"
#include "platform/handle/handle.h"
#include "platform/handle/openssl.h"
#include "platform/https/certificate.h"

namespace quorvane::servicefiles {
namespace {

namespace fs = std::filesystem;
using errors::OpenSslFailure;
using handle::BioPtr;
using https::PKeyPtr;
using https::X509Ptr;

using BignumPtr = std::unique_ptr<BIGNUM, handle::Deleter<BN_free>>;
using Asn1IntPtr = std::unique_ptr<ASN1_INTEGER, handle::Deleter<ASN1_INTEGER_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, handle::Deleter<X509_EXTENSION_free>>;

// The validity starts five minutes before now, so that a client whose clock runs slightly behind
// does not reject the certificate as not yet valid.
constexpr long kBackdateSeconds = 5 * 60;
// Counted from the backdated start: the certificate ends 3650 days less five minutes from now.
constexpr int kValidDays = 3650;

errors::Result<std::string> PemOf(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
    return std::unexpected(OpenSslFailure("PEM_write_bio_X509"));
  }
  // BIO_get_mem_data only points into the BIO's own buffer, so the text must be copied out before
  // the BIO is freed on return.
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Sec1PemOf writes an EC key as one "EC PRIVATE KEY" block (SEC 1).
errors::Result<std::string> Sec1PemOf(EVP_PKEY* key) {
  // Passed in as null, so i2d_PrivateKey allocates the buffer and this function has to free it.
  unsigned char* der = nullptr;
  const int len = i2d_PrivateKey(key, &der);
  if (len <= 0) {
    return std::unexpected(OpenSslFailure("i2d_PrivateKey"));
  }
  BioPtr bio(BIO_new(BIO_s_mem()));
  // A failure is only remembered here and returned further down, so that the DER buffer is
  // released on both outcomes.
  const bool ok = bio && PEM_write_bio(bio.get(), "EC PRIVATE KEY", "", der, len) > 0;
  // The buffer holds the private key, so it is wiped as well as freed.
  OPENSSL_clear_free(der, static_cast<std::size_t>(len));
  if (!ok) {
    return std::unexpected(OpenSslFailure("PEM_write_bio"));
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  std::string out(data, static_cast<std::size_t>(n));
  return out;
}

// Builds a version 3 certificate whose subject and issuer are the same name. Key and serial stay
// the caller's: the certificate takes its own reference to the key and its own copy of the serial.
errors::Result<X509Ptr> SelfSigned(EVP_PKEY* key, ASN1_INTEGER* serial) {
  X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1 || X509_set_serialNumber(x.get(), serial) != 1) {
    return std::unexpected(OpenSslFailure("X509_new"));
  }
  // This pointer belongs to the certificate: entries added through it go straight into the
  // subject, and it must not be freed.
  X509_NAME* name = X509_get_subject_name(x.get());
  const std::string org(build::kCertOrganization);
  auto add = [&](const char* field, const std::string& value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                                      -1, -1, 0) == 1;
  };
  // The issuer is a copy of the subject, so it is set after both entries are in; set earlier, it
  // would lack them and the two names would differ.
  if (!add("O", org) || !add("CN", "localhost") || X509_set_issuer_name(x.get(), name) != 1) {
    return std::unexpected(OpenSslFailure("X509_NAME_add_entry_by_txt"));
  }
  const std::time_t not_before = std::time(nullptr) - kBackdateSeconds;
  if (ASN1_TIME_set(X509_getm_notBefore(x.get()), not_before) == nullptr ||
      ASN1_TIME_adj(X509_getm_notAfter(x.get()), not_before, kValidDays, 0) == nullptr ||
      X509_set_pubkey(x.get(), key) != 1) {
    return std::unexpected(OpenSslFailure("X509 validity"));
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is given as both issuer and subject, since it signs itself.
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  // Clients match the host they connect to against the alternative names, and a numeric address
  // matches only an IP entry; so the loopback addresses are listed beside the DNS names.
  const std::pair<int, const char*> kExtensions[] = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_alt_name, "DNS:localhost,DNS:localhost.localdomain,IP:127.0.0.1,IP:::1"},
  };
  for (const auto& [nid, value] : kExtensions) {
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    // X509_add_ext stores a copy, so `ext` still frees its own object on each pass.
    if (!ext || X509_add_ext(x.get(), ext.get(), -1) != 1) {
      return std::unexpected(OpenSslFailure("X509V3_EXT_conf_nid"));
    }
  }
  // The signature covers everything set above, so it comes last; a later change to the certificate
  // would invalidate it.
  if (X509_sign(x.get(), key, EVP_sha256()) <= 0) {
    return std::unexpected(OpenSslFailure("X509_sign"));
  }
  return x;
}

}  // namespace

errors::Status MakeLocalhostCert(const fs::path& cert_path, const fs::path& key_path) {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) {
    return std::unexpected(errors::Wrap(OpenSslFailure("EVP_EC_gen"), "ecdsa keygen"));
  }
  // The bytes are read as an unsigned number, so the serial is never negative. With the top bit
  // set, its DER form takes a 17th byte, still within the 20 that X.509 certificates allow.
  std::array<std::uint8_t, 16> raw{};
  if (auto drawn = crypto::RandomBytes(raw); !drawn) {
    return std::unexpected(errors::Wrap(drawn.error(), "serial"));
  }
  BignumPtr bn(BN_bin2bn(raw.data(), static_cast<int>(raw.size()), nullptr));
  Asn1IntPtr serial(bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr);
  if (!serial) {
    return std::unexpected(errors::Wrap(OpenSslFailure("BN_to_ASN1_INTEGER"), "serial"));
  }
  auto cert = SelfSigned(key.get(), serial.get());
  if (!cert) {
    return std::unexpected(errors::Wrap(cert.error(), "create cert"));
  }
  auto cert_pem = PemOf(cert->get());
  if (!cert_pem) {
    return std::unexpected(errors::Wrap(cert_pem.error(), "create cert"));
  }
  auto key_pem = Sec1PemOf(key.get());
  if (!key_pem) {
    return std::unexpected(errors::Wrap(key_pem.error(), "marshal key"));
  }
  // Only the certificate's folder is made; a key path in another folder needs that folder to exist
  // already.
  if (auto made = files::MkdirAll(cert_path.parent_path(), 0700); !made) {
    return std::unexpected(errors::Wrap(made.error(), "mkdir cert dir"));
  }
  if (auto written = files::WriteFileAtomic(cert_path, *cert_pem, 0644); !written) {
    return std::unexpected(errors::Wrap(written.error(), "write cert"));
  }
  if (auto written = files::WriteFileAtomic(key_path, *key_pem, 0600); !written) {
    return std::unexpected(errors::Wrap(written.error(), "write key"));
  }
  return {};
}

}  // namespace quorvane::servicefiles
