#include "cmd/quorvane-service/cert.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>

#include "build_settings.h"
#include "cmd/quorvane-service/fsutil.h"
#include "cmd/quorvane-service/logfile.h"
#include "internal/config/config.h"
#include "internal/crypto/random.h"
#include "platform/files/atomic_file.h"
#include "platform/files/files.h"
#include "platform/handle/handle.h"

namespace quorvane::service {
namespace {

namespace fs = std::filesystem;
using https::PKeyPtr;
using https::X509Ptr;

using BioPtr = std::unique_ptr<BIO, handle::Deleter<BIO_free>>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, handle::Deleter<PKCS12_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, handle::Deleter<BN_free>>;
using Asn1IntPtr = std::unique_ptr<ASN1_INTEGER, handle::Deleter<ASN1_INTEGER_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, handle::Deleter<X509_EXTENSION_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, handle::Deleter<PKCS8_PRIV_KEY_INFO_free>>;

constexpr std::string_view kCrtName = "localhost.crt";
constexpr std::string_view kKeyName = "localhost.key";
constexpr std::string_view kPfxName = "localhost.pfx";
constexpr long kBackdateSeconds = 5 * 60;
constexpr int kValidDays = 3650;

errors::Error OpenSslFailure(std::string_view call) {
  const std::string reason = https::OpenSslText();
  return errors::New(reason.empty() ? std::string(call) : std::string(call) + ": " + reason);
}

bool Exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Bundles written by older tools use ciphers that OpenSSL keeps in its legacy provider.
void LoadLegacyProvider() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
    ERR_clear_error();
  });
}

// BagWalk collects what the bundle's bags hold, in order; later finds replace earlier ones.
struct BagWalk {
  PKeyPtr key;
  X509Ptr leaf;
  X509Ptr ca;
  const char* pass;
  int pass_len;

  errors::Status Walk(const STACK_OF(PKCS12_SAFEBAG) * bags) {
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
      const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
      switch (PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_keyBag: {
          const PKCS8_PRIV_KEY_INFO* p8 = PKCS12_SAFEBAG_get0_p8inf(bag);
          PKeyPtr k(p8 == nullptr ? nullptr : EVP_PKCS82PKEY(p8));
          if (!k) {
            return errors::Fail(OpenSslFailure("read key bag"));
          }
          key = std::move(k);
          break;
        }
        case NID_pkcs8ShroudedKeyBag: {
          P8Ptr p8(PKCS12_decrypt_skey(bag, pass, pass_len));
          PKeyPtr k(p8 ? EVP_PKCS82PKEY(p8.get()) : nullptr);
          if (!k) {
            return errors::Fail(OpenSslFailure("decrypt key bag"));
          }
          key = std::move(k);
          break;
        }
        case NID_certBag: {
          if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) {
            break;
          }
          X509Ptr cert(PKCS12_SAFEBAG_get1_cert(bag));
          if (!cert) {
            return errors::Fail(OpenSslFailure("read certificate bag"));
          }
          const bool is_ca = (X509_get_extension_flags(cert.get()) & EXFLAG_CA) != 0;
          (is_ca ? ca : leaf) = std::move(cert);
          break;
        }
        case NID_safeContentsBag:
          if (auto nested = Walk(PKCS12_SAFEBAG_get0_safes(bag)); !nested) {
            return nested;
          }
          break;
        default:
          break;  // CRLs, secrets: not ours to use
      }
    }
    return {};
  }
};

errors::Status DecodeBundle(PKCS12* p12, std::string_view password, BagWalk& walk) {
  const std::string pass(password);
  walk.pass = pass.c_str();
  walk.pass_len = static_cast<int>(pass.size());
  if (PKCS12_mac_present(p12) == 1) {
    bool ok = PKCS12_verify_mac(p12, walk.pass, walk.pass_len) == 1;
    if (!ok && pass.empty()) {
      // An empty password is written either as no password or as an empty one.
      walk.pass = nullptr;
      walk.pass_len = 0;
      ok = PKCS12_verify_mac(p12, nullptr, 0) == 1;
    }
    if (!ok) {
      ERR_clear_error();
      return errors::Fail("wrong password or damaged bundle (MAC check failed)");
    }
  }
  using SafesPtr =
      std::unique_ptr<STACK_OF(PKCS7), decltype([](STACK_OF(PKCS7) * s) { sk_PKCS7_pop_free(s, PKCS7_free); })>;
  using BagsPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), decltype([](STACK_OF(PKCS12_SAFEBAG) * s) {
                                    sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free);
                                  })>;
  SafesPtr safes(PKCS12_unpack_authsafes(p12));
  if (!safes) {
    return errors::Fail(OpenSslFailure("PKCS12_unpack_authsafes"));
  }
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
    BagsPtr bags;
    if (PKCS7_type_is_data(p7)) {
      bags.reset(PKCS12_unpack_p7data(p7));
    } else if (PKCS7_type_is_encrypted(p7)) {
      bags.reset(PKCS12_unpack_p7encdata(p7, walk.pass, walk.pass_len));
    } else {
      continue;
    }
    if (!bags) {
      return errors::Fail(OpenSslFailure("unpack bundle contents"));
    }
    if (auto walked = walk.Walk(bags.get()); !walked) {
      return walked;
    }
  }
  return {};
}

errors::Result<std::string> PemOf(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
    return std::unexpected(OpenSslFailure("PEM_write_bio_X509"));
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Sec1PemOf writes an EC key as one "EC PRIVATE KEY" block (SEC 1).
errors::Result<std::string> Sec1PemOf(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int len = i2d_PrivateKey(key, &der);
  if (len <= 0) {
    return std::unexpected(OpenSslFailure("i2d_PrivateKey"));
  }
  BioPtr bio(BIO_new(BIO_s_mem()));
  const bool ok = bio && PEM_write_bio(bio.get(), "EC PRIVATE KEY", "", der, len) > 0;
  OPENSSL_clear_free(der, static_cast<std::size_t>(len));
  if (!ok) {
    return std::unexpected(OpenSslFailure("PEM_write_bio"));
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  std::string out(data, static_cast<std::size_t>(n));
  return out;
}

errors::Result<X509Ptr> SelfSigned(EVP_PKEY* key, ASN1_INTEGER* serial) {
  X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1 || X509_set_serialNumber(x.get(), serial) != 1) {
    return std::unexpected(OpenSslFailure("X509_new"));
  }
  X509_NAME* name = X509_get_subject_name(x.get());
  const std::string org(build::kCertOrganization);
  auto add = [&](const char* field, const std::string& value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                                      -1, -1, 0) == 1;
  };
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
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  const std::pair<int, const char*> kExtensions[] = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_alt_name, "DNS:localhost,DNS:localhost.localdomain,IP:127.0.0.1,IP:::1"},
  };
  for (const auto& [nid, value] : kExtensions) {
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    if (!ext || X509_add_ext(x.get(), ext.get(), -1) != 1) {
      return std::unexpected(OpenSslFailure("X509V3_EXT_conf_nid"));
    }
  }
  if (X509_sign(x.get(), key, EVP_sha256()) <= 0) {
    return std::unexpected(OpenSslFailure("X509_sign"));
  }
  return x;
}

}  // namespace

std::string PKCS12Password() {
  const std::string set = Env(std::string(kPKCS12PasswordVariable).c_str());
  return set.empty() ? std::string(build::kDefaultPKCS12Password) : set;
}

CertSearch DefaultCertSearch() {
  CertSearch s;
  if (auto exe = ExecutablePath()) {
    s.exe_dir = exe->parent_path();
  }
  const fs::path program_files = Env("ProgramFiles");
  if (program_files.is_absolute()) {
    s.program_files = program_files;
  }
  fs::path home = config::QuorvaneDir();
  if (!home.is_absolute() && !Env(std::string(config::kHomeVariable).c_str()).empty()) {
    std::error_code ec;
    home = fs::absolute(home, ec);
  }
  if (home.is_absolute()) {
    s.home = home;  // a home that only the working directory could hold is not used for certificates
  }
  s.pfx_password = PKCS12Password();
  return s;
}

std::vector<fs::path> CandidateDirs(const CertSearch& search) {
  std::vector<fs::path> dirs;
  if (search.exe_dir && search.exe_dir->is_absolute()) {
    dirs.push_back(*search.exe_dir / "windows");
    dirs.push_back(*search.exe_dir);
    dirs.push_back(*search.exe_dir / "src");
  }
  if (search.program_files && search.program_files->is_absolute()) {
    dirs.push_back(*search.program_files / "Quorvane");
  }
  if (search.home.is_absolute()) {
    dirs.push_back(search.home);
  }
  return dirs;
}

errors::Result<https::Certificate> LoadPemPair(const fs::path& cert_path, const fs::path& key_path) {
  auto chain = files::ReadFile(cert_path);
  if (!chain) {
    return std::unexpected(chain.error());
  }
  auto key = files::ReadFile(key_path);
  if (!key) {
    return std::unexpected(key.error());
  }
  return https::Certificate::FromPEM(*chain, *key);
}

errors::Result<https::Certificate> LoadPFX(const fs::path& path, std::string_view password) {
  auto data = files::ReadFile(path);
  if (!data) {
    return std::unexpected(data.error());
  }
  LoadLegacyProvider();
  BioPtr bio(BIO_new_mem_buf(data->data(), static_cast<int>(data->size())));
  Pkcs12Ptr p12(bio ? d2i_PKCS12_bio(bio.get(), nullptr) : nullptr);
  if (!p12) {
    return std::unexpected(errors::Wrap(OpenSslFailure("not a PKCS #12 bundle"), "decode pkcs12"));
  }
  BagWalk walk;
  if (auto decoded = DecodeBundle(p12.get(), password, walk); !decoded) {
    return std::unexpected(errors::Wrap(decoded.error(), "decode pkcs12"));
  }
  if (!walk.leaf || !walk.key) {
    return errors::Failf("pkcs12 %s: missing leaf certificate or private key", path);
  }
  std::vector<X509Ptr> chain;
  if (walk.ca) {
    chain.push_back(std::move(walk.ca));
  }
  auto cert = https::Certificate::FromParts(std::move(walk.leaf), std::move(chain), std::move(walk.key));
  if (!cert) {
    return std::unexpected(errors::Wrapf(cert.error(), "build keypair from pkcs12 %s", path));
  }
  return cert;
}

errors::Status EnsureLocalhostCert(const fs::path& cert_path, const fs::path& key_path) {
  if (Exists(cert_path) && Exists(key_path)) {
    return {};
  }
  Logf("Generating self-signed TLS cert at %s", cert_path);
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) {
    return std::unexpected(errors::Wrap(OpenSslFailure("EVP_EC_gen"), "ecdsa keygen"));
  }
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
  if (auto made = files::MkdirAll(cert_path.parent_path(), 0700); !made) {
    return std::unexpected(errors::Wrap(made.error(), "mkdir cert dir"));
  }
  if (auto written = files::WriteFileAtomic(cert_path, *cert_pem, 0644); !written) {
    return std::unexpected(errors::Wrap(written.error(), "write cert"));
  }
  if (auto written = files::WriteFileAtomic(key_path, *key_pem, 0600); !written) {
    return std::unexpected(errors::Wrap(written.error(), "write key"));
  }
  Logf("  cert: %s", cert_path);
  Logf("  key : %s", key_path);
  return {};
}

std::optional<ServerCert> LoadServerCert(const CertSearch& search) {
  for (const fs::path& dir : CandidateDirs(search)) {
    const fs::path crt = dir / kCrtName;
    const fs::path key = dir / kKeyName;
    if (Exists(crt) && Exists(key)) {
      auto pair = LoadPemPair(crt, key);
      if (pair) {
        return ServerCert{std::move(*pair), crt.native()};
      }
      Logf("Warning: cert pair in %s unusable: %v", dir, pair.error());
    }
    const fs::path pfx = dir / kPfxName;
    if (Exists(pfx)) {
      auto bundle = LoadPFX(pfx, search.pfx_password);
      if (bundle) {
        return ServerCert{std::move(*bundle), pfx.native()};
      }
      Logf("Warning: pfx in %s unusable: %v", dir, bundle.error());
    }
  }
  if (!search.home.is_absolute()) {
    Logf("Warning: could not generate self-signed cert: %v", errors::New("no absolute home directory to hold it"));
    return std::nullopt;
  }
  const fs::path crt = search.home / kCrtName;
  const fs::path key = search.home / kKeyName;
  if (auto made = EnsureLocalhostCert(crt, key); !made) {
    Logf("Warning: could not generate self-signed cert: %v", made.error());
    return std::nullopt;
  }
  auto pair = LoadPemPair(crt, key);
  if (!pair) {
    Logf("Warning: generated self-signed cert unusable: %v", pair.error());
    return std::nullopt;
  }
  return ServerCert{std::move(*pair), crt.native()};
}

}  // namespace quorvane::service
