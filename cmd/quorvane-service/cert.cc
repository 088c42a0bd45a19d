#include "cmd/quorvane-service/cert.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>

#include "build_settings.h"
#include "cmd/quorvane-service/fsutil.h"
#include "cmd/quorvane-service/logfile.h"
#include "internal/config/config.h"
#include "internal/servicefiles/localhost_cert.h"
#include "platform/errors/openssl.h"
#include "platform/files/files.h"
#include "platform/handle/handle.h"
#include "platform/handle/openssl.h"

namespace quorvane::service {
namespace {

namespace fs = std::filesystem;
using errors::OpenSslFailure;
using handle::BioPtr;
using https::PKeyPtr;
using https::X509Ptr;

using Pkcs12Ptr = std::unique_ptr<PKCS12, handle::Deleter<PKCS12_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, handle::Deleter<PKCS8_PRIV_KEY_INFO_free>>;

constexpr std::string_view kCrtName = "localhost.crt";
constexpr std::string_view kKeyName = "localhost.key";
constexpr std::string_view kPfxName = "localhost.pfx";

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
  if (files::Exists(cert_path) && files::Exists(key_path)) {
    return {};
  }
  Logf("Generating self-signed TLS cert at %s", cert_path);
  if (auto made = servicefiles::MakeLocalhostCert(cert_path, key_path); !made) {
    return made;
  }
  Logf("  cert: %s", cert_path);
  Logf("  key : %s", key_path);
  return {};
}

std::optional<ServerCert> LoadServerCert(const CertSearch& search) {
  for (const fs::path& dir : CandidateDirs(search)) {
    const fs::path crt = dir / kCrtName;
    const fs::path key = dir / kKeyName;
    if (files::Exists(crt) && files::Exists(key)) {
      auto pair = LoadPemPair(crt, key);
      if (pair) {
        return ServerCert{std::move(*pair), crt.native()};
      }
      Logf("Warning: cert pair in %s unusable: %v", dir, pair.error());
    }
    const fs::path pfx = dir / kPfxName;
    if (files::Exists(pfx)) {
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
