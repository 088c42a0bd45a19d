// The server certificate of both listeners: one an installer placed (a PEM pair localhost.crt and
// localhost.key, or a PKCS #12 bundle localhost.pfx) beside the program, under the program-files folder or
// in the home directory, else a self-signed one made in the home directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/https/certificate.h"

namespace quorvane::service {

// The bundle password is a setting: this variable when set (the installer puts it in the service's
// environment), else the build's default.
inline constexpr std::string_view kPKCS12PasswordVariable = "QUORVANE_PKCS12_PASSWORD";
std::string PKCS12Password();

// CertSearch says where to look.
struct CertSearch {
  // The running program's folder; none when its path is unknown (then its folders are not searched:
  // nothing is ever loaded from the working directory).
  std::optional<std::filesystem::path> exe_dir;
  // ProgramFiles when it is set to an absolute path.
  std::optional<std::filesystem::path> program_files;
  // The home directory (absolute); the self-signed pair is made here.
  std::filesystem::path home;
  std::string pfx_password;
};

// DefaultCertSearch fills the search from this process: its executable, ProgramFiles, QuorvaneDir and the
// bundle password setting.
CertSearch DefaultCertSearch();

// CandidateDirs lists the folders in search order: windows, the program's folder and src under it,
// Quorvane under the program-files folder, the home directory.
std::vector<std::filesystem::path> CandidateDirs(const CertSearch& search);

struct ServerCert {
  https::Certificate cert;
  std::string source;  // the file it came from
};

// LoadServerCert gives the first usable certificate of the search, or makes the self-signed pair; none when
// nothing serves. Each candidate that fails is logged and passed over.
std::optional<ServerCert> LoadServerCert(const CertSearch& search);

// LoadPemPair reads a PEM certificate chain and its key.
errors::Result<https::Certificate> LoadPemPair(const std::filesystem::path& cert_path,
                                               const std::filesystem::path& key_path);

// LoadPFX opens a PKCS #12 bundle: the last private key, the last leaf (a certificate that is not a CA)
// and the last CA certificate, which follows the leaf in the chain.
errors::Result<https::Certificate> LoadPFX(const std::filesystem::path& path, std::string_view password);

// EnsureLocalhostCert makes a self-signed certificate for localhost (P-256, ten years) and its key unless
// both files exist; the folder is made with mode 0700, the certificate gets 0644 and the key 0600.
errors::Status EnsureLocalhostCert(const std::filesystem::path& cert_path, const std::filesystem::path& key_path);

}  // namespace quorvane::service
