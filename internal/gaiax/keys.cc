/*
 * Loads or creates an organisation's P-256 key, judges the certificate chain that goes with it,
 * and puts chains together from DER certificates and known roots. A key is made only when its file
 * is absent, while SaveChain replaces the chain file on each call. OpenSSL's error queue is shared
 * by all calls on a thread, so steps that may leave entries in it clear it, lest a later failure
 * report an old reason.
 */
#include "internal/gaiax/keys.h"

#include <arpa/inet.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <ctime>

#include "internal/config/config.h"
#include "internal/config/key_folder.h"
#include "internal/gaiax/wallet.h"
#include "internal/pemio/der.h"
#include "internal/pemio/pem.h"
#include "platform/files/atomic_file.h"
#include "platform/files/files.h"
#include "platform/handle/openssl.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::gaiax {
namespace {

namespace fs = std::filesystem;

using handle::X509Ptr;

constexpr mode_t kKeyDirMode = 0700;
constexpr mode_t kKeyFileMode = 0600;

errors::Result<crypto::PKey> DecodeKey(const fs::path& path, std::string_view text) {
  auto decoded = pemio::DecodeBlock(text);
  if (!decoded) {
    return errors::Failf("%s: not PEM", path);
  }
  auto key = pemio::ParsePKCS8PrivateKey(decoded->block.bytes);
  if (!key) {
    return errors::FailWrap(std::move(key.error()), path.native());
  }
  // PKCS#8 can hold other kinds of key, such as RSA, so a file that parses still has to be checked
  // for its curve.
  if (!IsP256Key(key->get())) {
    return errors::Failf("%s is not a P-256 key", path);
  }
  return std::move(*key);
}

// NewKeyFile makes a P-256 key and its PEM text.
errors::Result<std::pair<crypto::PKey, std::string>> NewKeyFile() {
  crypto::PKey key(EVP_EC_gen("P-256"));
  if (!key) {
    return errors::Fail(crypto::OpenSslError("EVP_EC_gen"));
  }
  auto der = pemio::MarshalPKCS8PrivateKey(key.get());
  if (!der) {
    return std::unexpected(std::move(der.error()));
  }
  auto pem = pemio::EncodeBlock({.type = "PRIVATE KEY", .bytes = std::move(*der)});
  if (!pem) {
    return std::unexpected(std::move(pem.error()));
  }
  return std::pair{std::move(key), std::move(*pem)};
}

// ParseCertificate reads one DER certificate; the error is the parser's reason, after "is not a readable
// X.509 certificate: ".
errors::Result<X509Ptr> ParseCertificate(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  // d2i_X509 moves p past what it read, which is how the check below finds trailing bytes: a
  // 900-byte certificate in a 903-byte input leaves 3.
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) {
    return errors::FailWrap(crypto::OpenSslError("d2i_X509"), "is not a readable X.509 certificate");
  }
  ERR_clear_error();
  if (p != der.data() + der.size()) {
    return errors::Failf("is not a readable X.509 certificate: %d bytes after it", der.data() + der.size() - p);
  }
  return cert;
}

std::string NameDER(const X509_NAME* name) {
  unsigned char* der = nullptr;
  // With der null, i2d_X509_NAME allocates the buffer itself, so it has to be freed here once
  // copied.
  const int len = i2d_X509_NAME(name, &der);
  if (len <= 0) {
    return "";
  }
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

text::Time NotAfter(const X509* cert) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) {
    return {};
  }
  return text::Time::FromUnix(::timegm(&tm));
}

bool ValidFor(X509* cert, std::string_view domain) {
  std::string host(domain);
  // A fully qualified name may end in a dot, which certificates leave out: "example.org." is
  // checked as "example.org".
  if (host.ends_with(".")) {
    host.pop_back();
  }
  in6_addr addr{};
  if (::inet_pton(AF_INET, host.c_str(), &addr) == 1 || ::inet_pton(AF_INET6, host.c_str(), &addr) == 1) {
    return X509_check_ip_asc(cert, host.c_str(), 0) == 1;
  }
  // The flag leaves the subject's common name out, so only the certificate's subject alternative
  // names count.
  return X509_check_host(cert, host.data(), host.size(), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr) == 1;
}

}  // namespace

bool IsP256Key(const EVP_PKEY* key) {
  char name[64] = {};
  std::size_t len = 0;
  // A null key ends here as false; prime256v1 is OpenSSL's name for P-256.
  return key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_EC &&
         EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) == 1 &&
         std::string_view(name, len) == "prime256v1";
}

errors::Result<fs::path> KeyDir(std::string_view did) {
  return HolderKeyFolder(KeyRootBeside(Root()), Root(), did);
}

errors::Status SaveChain(const fs::path& key_dir, std::string_view chain_pem) {
  return files::WriteFileAtomic(key_dir / kChainFile, chain_pem, kKeyFileMode);
}

errors::Result<LoadedKey> LoadOrCreateKey(const fs::path& path) {
  // Two rounds at most: when another run's key appears while ours is being made, the second reads it.
  for (int round = 0;; ++round) {
    auto text = files::ReadFile(path);
    if (text) {
      auto key = DecodeKey(path, *text);
      if (!key) {
        return std::unexpected(std::move(key.error()));
      }
      return LoadedKey{std::move(*key), false};
    }
    // Only a missing file leads to a new key; any other read failure is returned, so that a key
    // that exists but cannot be read is not taken for absent. In the second round a missing file
    // is an error too, which ends the loop.
    if (!errors::IsNotExist(text.error()) || round > 0) {
      return std::unexpected(std::move(text.error()));
    }
    auto made = NewKeyFile();
    if (!made) {
      return std::unexpected(std::move(made.error()));
    }
    if (auto dir = files::MkdirAll(path.parent_path().empty() ? fs::path(".") : path.parent_path(), kKeyDirMode);
        !dir) {
      return std::unexpected(std::move(dir.error()));
    }
    auto written = files::WriteNewFileAtomic(path, made->second, kKeyFileMode);
    if (written) {
      return LoadedKey{std::move(made->first), true};
    }
    const auto* sys = errors::Find<errors::SystemError>(written.error());
    // Any failure but EEXIST is final; on EEXIST the key made here is discarded and the loop reads
    // the file that came first.
    if (sys == nullptr || sys->code != EEXIST) {
      return std::unexpected(std::move(written.error()));
    }
  }
}

// Only the first PEM block is judged, and the first test that fails gives the reason: an expired
// certificate for another key says "certifies another key". Once the certificate parses, its
// expiry is returned whatever the verdict.
ChainCheck ChainStatus(std::string_view chain_pem, const EVP_PKEY* key, std::string_view domain,
                       const text::Time& now) {
  auto decoded = pemio::DecodeBlock(chain_pem);
  if (!decoded) {
    return {{}, false, "no certificate"};
  }
  auto parsed = ParseCertificate(decoded->block.bytes);
  if (!parsed) {
    return {{}, false, parsed.error().Text()};
  }
  const X509Ptr cert = std::move(*parsed);
  const text::Time not_after = NotAfter(cert.get());
  const EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  if (pub == nullptr || key == nullptr || EVP_PKEY_get_base_id(pub) != EVP_PKEY_EC || EVP_PKEY_eq(pub, key) != 1) {
    ERR_clear_error();
    return {not_after, false, "certifies another key"};
  }
  if (!ValidFor(cert.get(), domain)) {
    return {not_after, false, "is for another domain"};
  }
  // A time equal to the expiry still passes; the certificate counts as expired only after it.
  if (now > not_after) {
    return {not_after, false, "expired"};
  }
  return {not_after, true, ""};
}

errors::Result<std::string> ChainWithRoot(const std::vector<std::vector<std::uint8_t>>& ders,
                                          std::span<const std::string_view> roots) {
  std::string out;
  X509Ptr last;
  for (const auto& der : ders) {
    auto parsed = ParseCertificate(der);
    if (!parsed) {
      return errors::Failf("certificate in the chain %s", parsed.error().Text());
    }
    // After the loop this is the end of the chain, whose issuer is looked up among the roots, so
    // ders must run from the leaf upwards.
    last = std::move(*parsed);
    auto block = pemio::EncodeBlock({.type = "CERTIFICATE", .bytes = der});
    if (!block) {
      return std::unexpected(std::move(block.error()));
    }
    out += *block;
  }
  if (!last) {
    return errors::Fail("empty certificate chain");
  }
  const std::string issuer = NameDER(X509_get_issuer_name(last.get()));
  if (issuer == NameDER(X509_get_subject_name(last.get()))) {
    return out;  // self-issued: the chain already ends with its root
  }
  for (std::string_view root_pem : roots) {
    auto decoded = pemio::DecodeBlock(root_pem);
    if (!decoded) {
      continue;
    }
    auto parsed = ParseCertificate(decoded->block.bytes);
    if (!parsed || NameDER(X509_get_subject_name(parsed->get())) != issuer) {
      continue;
    }
    const X509Ptr root = std::move(*parsed);
    EVP_PKEY* root_key = X509_get0_pubkey(root.get());
    // Two roots can carry the same name with different keys, so the signature decides, and when it
    // does not verify the next root is tried. If none fits, the chain is returned without a root
    // and without an error.
    const bool signs = root_key != nullptr && X509_verify(last.get(), root_key) == 1;
    ERR_clear_error();
    if (signs) {
      out += std::string(text::TrimSpace(root_pem)) + "\n";
      break;
    }
  }
  return out;
}

std::vector<std::vector<std::uint8_t>> CertificatesOf(std::string_view pem) {
  std::vector<std::vector<std::uint8_t>> out;
  // Blocks of other types are skipped, and reading stops where no further block decodes; the
  // certificates found before that are still returned, in their order.
  while (auto decoded = pemio::DecodeBlock(pem)) {
    if (decoded->block.type == "CERTIFICATE") {
      out.push_back(std::move(decoded->block.bytes));
    }
    pem = decoded->rest;
  }
  return out;
}

}  // namespace quorvane::gaiax
