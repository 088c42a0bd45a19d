/*
 * Makes P-256 keys and X.509 certificates with OpenSSL and returns them as PEM. A certificate goes
 * through fixed steps: NewCert fills in the basic fields, AddExtensions adds the rest, and
 * X509_sign comes last because the signature covers everything before it. TestCa::Create does this
 * for a root that signs itself, and IssueServer and IssueFor then sign with the key and
 * certificate it keeps. WriteTestTls runs the whole chain and stores the results as files. Each
 * failing step ends the work and comes back as an error value.
 */
#include "test/test_ca.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <initializer_list>
#include <tuple>
#include <utility>

#include "platform/errors/openssl.h"
#include "platform/handle/handle.h"
#include "platform/text/format.h"

namespace quorvane::test {
namespace {

using handle::BioPtr;
using BnPtr = std::unique_ptr<BIGNUM, handle::Deleter<BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, handle::Deleter<X509_EXTENSION_free>>;

std::unexpected<errors::Error> OpenSslFail(std::string_view op) {
  return errors::Fail(errors::OpenSslFailure(op, errors::OpenSslReasons::kOldest, ": unknown reason"));
}

errors::Result<PKeyPtr> NewKey() {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) {
    return OpenSslFail("EVP_EC_gen");
  }
  return key;
}

// Works for certificates and keys alike: `write` is a callable that writes `object` to the BIO and
// returns 1 on success.
errors::Result<std::string> Pem(auto write, auto* object) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get(), object) != 1) {
    return OpenSslFail("PEM_write_bio");
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // The data belongs to the BIO and has no terminating zero, so it is copied by length before
  // `bio` is freed.
  return std::string(data, static_cast<std::size_t>(len));
}

errors::Result<std::string> CertToPem(X509* cert) {
  return Pem([](BIO* b, X509* c) { return PEM_write_bio_X509(b, c); }, cert);
}

errors::Result<std::string> KeyToPem(EVP_PKEY* key) {
  return Pem(
      [](BIO* b, EVP_PKEY* k) { return PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); },
      key);
}

// NewCert fills what every certificate here has: version 3, a random serial, the validity window, the
// subject's common name and public key, and the issuer's name.
errors::Result<X509Ptr> NewCert(std::string_view common_name, EVP_PKEY* key, X509* issuer, Validity validity) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return OpenSslFail("X509_new");
  }
  BnPtr serial(BN_new());
  // A fresh random serial keeps certificates of one issuer distinct. At 120 bits it takes at most
  // 15 bytes, within the 20 that X.509 allows. BN_to_ASN1_INTEGER writes it straight into the
  // certificate.
  if (!serial || BN_rand(serial.get(), 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return OpenSslFail("serial number");
  }
  // Both offsets count in seconds from now: the defaults give -3600 and 86400. Two negative
  // offsets make a certificate that has already expired.
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(validity.not_before.count())) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(validity.not_after.count())) == nullptr) {
    return OpenSslFail("X509_gmtime_adj");
  }
  // The call below gets length -1 and so looks for a terminating zero, which a string_view need
  // not have.
  const std::string cn(common_name);
  // This points at the name inside the certificate, so adding an entry changes the certificate
  // directly.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                 -1, -1, 0) != 1) {
    return OpenSslFail("X509_NAME_add_entry_by_txt");
  }
  // Without an issuer the certificate names itself. The common name has to be in place by now,
  // because X509_set_issuer_name copies the name as it stands.
  X509_NAME* issuer_name = issuer == nullptr ? name : X509_get_subject_name(issuer);
  if (X509_set_issuer_name(cert.get(), issuer_name) != 1 || X509_set_pubkey(cert.get(), key) != 1) {
    return OpenSslFail("X509_set_issuer_name");
  }
  return cert;
}

// Builds one extension from OpenSSL's configuration syntax, such as "critical,CA:TRUE", and
// appends it to the certificate.
errors::Status AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells values like "hash" and "keyid:always" which certificates to take the key
  // identifiers from. The subject's public key must therefore be set already.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  // X509_add_ext stores a copy, so `ext` is still ours to free.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return OpenSslFail(text::Sprintf("extension %s=%s", OBJ_nid2sn(nid), value));
  }
  return {};
}

errors::Status AddExtensions(X509* cert, X509* issuer,
                             std::initializer_list<std::pair<int, std::string>> extensions) {
  // The order given by the caller matters. In a self-signed certificate the authority key
  // identifier is read from the certificate itself, so the subject key identifier has to be added
  // before it.
  for (const auto& [nid, value] : extensions) {
    if (auto added = AddExtension(cert, issuer, nid, value); !added) {
      return added;
    }
  }
  return {};
}

std::string AltNames(std::span<const std::string> names) {
  std::string out;
  for (const std::string& n : names) {
    // Only inet_pton's verdict is used. The buffer is sized for IPv6, which also holds the shorter
    // IPv4 form.
    unsigned char buf[sizeof(in6_addr)];
    const bool ip = ::inet_pton(AF_INET, n.c_str(), buf) == 1 || ::inet_pton(AF_INET6, n.c_str(), buf) == 1;
    if (!out.empty()) {
      out += ",";
    }
    out += (ip ? "IP:" : "DNS:") + n;
  }
  return out;
}

// `mode` applies when open creates the file, less the bits the umask takes away.
errors::Status WriteFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    return std::unexpected(errors::PathError("open", path.native(), errno));
  }
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from `done`. A call interrupted by
  // a signal wrote nothing and is repeated.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int code = errno;
      ::close(fd);
      return std::unexpected(errors::PathError("write", path.native(), code));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) {
    return std::unexpected(errors::PathError("close", path.native(), errno));
  }
  return {};
}

// SignServerCert adds the extensions of a server certificate to `cert`, signs it with the issuer's key and
// gives it as PEM.
errors::Result<std::string> SignServerCert(X509* cert, X509* issuer, EVP_PKEY* issuer_key,
                                           std::span<const std::string> names) {
  if (auto ext = AddExtensions(cert, issuer,
                               {{NID_basic_constraints, "critical,CA:FALSE"},
                                {NID_key_usage, "critical,digitalSignature"},
                                {NID_ext_key_usage, "serverAuth"},
                                {NID_subject_key_identifier, "hash"},
                                {NID_authority_key_identifier, "keyid:always"},
                                {NID_subject_alt_name, AltNames(names)}});
      !ext) {
    return std::unexpected(std::move(ext.error()));
  }
  // X509_sign returns the signature's size, not 1, and zero on failure, hence a different test
  // from the calls above.
  if (X509_sign(cert, issuer_key, EVP_sha256()) <= 0) {
    return OpenSslFail("X509_sign");
  }
  return CertToPem(cert);
}

// SignServer is SignServerCert that gives `key` as PEM too.
errors::Result<IssuedCert> SignServer(X509* cert, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                                      std::span<const std::string> names) {
  // Both PEMs are made before either is checked. If both fail, the certificate's error is the one
  // returned.
  auto cert_pem = SignServerCert(cert, issuer, issuer_key, names);
  auto key_pem = KeyToPem(key);
  if (!cert_pem || !key_pem) {
    return std::unexpected(!cert_pem ? std::move(cert_pem.error()) : std::move(key_pem.error()));
  }
  return IssuedCert{std::move(*cert_pem), std::move(*key_pem)};
}

}  // namespace

errors::Result<TestCa> TestCa::Create(std::string_view common_name, Validity validity) {
  auto key = NewKey();
  if (!key) {
    return std::unexpected(std::move(key.error()));
  }
  auto cert = NewCert(common_name, key->get(), nullptr, validity);
  if (!cert) {
    return std::unexpected(std::move(cert.error()));
  }
  // `c` stays usable until `cert` is moved into the TestCa at the end, so the PEM is made before
  // that.
  X509* c = cert->get();
  // Subject and issuer are the same certificate, which makes this a root. keyCertSign is what lets
  // verifiers accept the certificates it signs.
  if (auto ext = AddExtensions(c, c,
                               {{NID_basic_constraints, "critical,CA:TRUE"},
                                {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                {NID_subject_key_identifier, "hash"},
                                {NID_authority_key_identifier, "keyid:always"}});
      !ext) {
    return std::unexpected(std::move(ext.error()));
  }
  if (X509_sign(c, key->get(), EVP_sha256()) <= 0) {
    return OpenSslFail("X509_sign");
  }
  auto pem = CertToPem(c);
  if (!pem) {
    return std::unexpected(std::move(pem.error()));
  }
  return TestCa(std::move(*key), std::move(*cert), std::move(*pem));
}

errors::Result<IssuedCert> TestCa::IssueServer(std::span<const std::string> names, Validity validity) const {
  auto key = NewKey();
  if (!key) {
    return std::unexpected(std::move(key.error()));
  }
  // With no names at all the common name falls back to "server".
  auto cert = NewCert(names.empty() ? "server" : names.front(), key->get(), cert_.get(), validity);
  if (!cert) {
    return std::unexpected(std::move(cert.error()));
  }
  return SignServer(cert->get(), key->get(), cert_.get(), key_.get(), names);
}

// Only the public half of the key is needed here, as the signature is made with the CA's key. The
// caller keeps ownership of `public_key`.
errors::Result<std::string> TestCa::IssueFor(EVP_PKEY* public_key, std::span<const std::string> names,
                                             Validity validity) const {
  auto cert = NewCert(names.empty() ? "server" : names.front(), public_key, cert_.get(), validity);
  if (!cert) {
    return std::unexpected(std::move(cert.error()));
  }
  return SignServerCert(cert->get(), cert_.get(), key_.get(), names);
}

errors::Result<IssuedCert> TestCa::SelfSignedServer(std::string_view common_name, std::span<const std::string> names,
                                                    Validity validity) {
  auto key = NewKey();
  if (!key) {
    return std::unexpected(std::move(key.error()));
  }
  auto cert = NewCert(common_name, key->get(), nullptr, validity);
  if (!cert) {
    return std::unexpected(std::move(cert.error()));
  }
  // The certificate and its own key stand in for the issuer, so a client can verify it only by
  // trusting this very certificate.
  return SignServer(cert->get(), key->get(), cert->get(), key->get(), names);
}

// The CA's private key is not written and goes away when this returns, so no more certificates can
// be issued under ca.pem. `dir` must already exist, since open does not make folders.
errors::Result<TlsFiles> WriteTestTls(const std::filesystem::path& dir, std::span<const std::string> names) {
  auto ca = TestCa::Create();
  if (!ca) {
    return std::unexpected(std::move(ca.error()));
  }
  auto issued = ca->IssueServer(names);
  if (!issued) {
    return std::unexpected(std::move(issued.error()));
  }
  TlsFiles files{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  // Files are written in this order and the first failure stops the loop, leaving those already
  // written in place.
  for (const auto& [path, bytes, mode] : {std::tuple{files.ca_file, ca->CertPem(), 0644},
                                          std::tuple{files.cert_file, issued->cert_pem, 0644},
                                          std::tuple{files.key_file, issued->key_pem, 0600}}) {
    if (auto written = WriteFile(path, bytes, static_cast<mode_t>(mode)); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  return files;
}

}  // namespace quorvane::test
