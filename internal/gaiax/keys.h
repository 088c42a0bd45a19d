// The organisation's Gaia-X key (a P-256 key published as "#gx") and the certificate chain that ties it to
// the organisation's domain.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/crypto/openssl.h"
#include "platform/errors/errors.h"
#include "platform/text/time.h"

namespace quorvane::gaiax {

// IsP256Key tells whether `key` is an EC key on P-256.
bool IsP256Key(const EVP_PKEY* key);

// KeyDir is the key folder of an organisation: keys/gaia-x/<its folder name> in the home directory (the
// folder name as the wallet's, FolderName; an earlier release's folder is settled as HolderKeyFolder says).
errors::Result<std::filesystem::path> KeyDir(std::string_view did);

// The files of an organisation's key folder: the #gx key, its certificate chain and the ACME account key.
inline constexpr std::string_view kGXKeyFile = "gx-key.pem";
inline constexpr std::string_view kChainFile = "chain.pem";
inline constexpr std::string_view kACMEAccountKeyFile = "acme-account.pem";

// SaveChain replaces the PEM certificate chain of the #gx key in `key_dir` whole (chain.pem, 0600).
errors::Status SaveChain(const std::filesystem::path& key_dir, std::string_view chain_pem);

struct LoadedKey {
  crypto::PKey key;
  bool created = false;  // made by this call
};

// LoadOrCreateKey reads the P-256 key of a PEM file holding a PKCS #8 "PRIVATE KEY". A missing file gets a
// new key, written whole (0600, its folders 0700) and never over a key file that another run wrote in the
// meantime: that run's key is read instead. Failures: "%s: not PEM", "%s: %w", "%s is not a P-256 key"
// (the path), and those of reading and writing as they are.
errors::Result<LoadedKey> LoadOrCreateKey(const std::filesystem::path& path);

struct ChainCheck {
  text::Time not_after;  // the leaf's end of validity; zero when it could not be read
  bool usable = false;
  std::string problem;  // empty when usable
};

// ChainStatus looks at the first certificate of a PEM chain only: it must certify `key` (an EC key with
// the same public point) for `domain` and not have expired at `now`. Problems: "no certificate", the parse
// error, "certifies another key", "is for another domain", "expired". The rest of the chain and the
// issuer's signature are not examined.
ChainCheck ChainStatus(std::string_view chain_pem, const EVP_PKEY* key, std::string_view domain,
                       const text::Time& now);

// BuiltInRoots are the PEM roots a chain may be completed with: ISRG Root X1, then ISRG Root X2.
std::span<const std::string_view> BuiltInRoots();

// ChainWithRoot writes DER certificates, leaf first, as PEM; when the last one is not self-issued, the
// first of `roots` whose subject is its issuer and whose key verifies its signature is appended. Failures:
// "empty certificate chain" and the parse error of a certificate.
errors::Result<std::string> ChainWithRoot(const std::vector<std::vector<std::uint8_t>>& ders,
                                          std::span<const std::string_view> roots = BuiltInRoots());

// CertificatesOf gives the DER of every "CERTIFICATE" block of a PEM text, in order.
std::vector<std::vector<std::uint8_t>> CertificatesOf(std::string_view pem);

}  // namespace quorvane::gaiax
