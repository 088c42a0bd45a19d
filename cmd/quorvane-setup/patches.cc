#include "cmd/quorvane-setup/patches.h"

#include <cstdlib>
#include <string>

#include "cmd/quorvane-setup/did_json_patch.h"
#include "internal/config/atomic_file.h"
#include "internal/config/config.h"
#include "internal/config/files.h"
#include "internal/dns/check.h"
#include "internal/dns/key_text.h"
#include "internal/pemio/keyfile.h"
#include "internal/setup/install.h"
#include "platform/text/format.h"

namespace quorvane::setupcli {
namespace {

constexpr mode_t kPublishedFileMode = 0644;

errors::Result<config::Profile> ActiveProfile() {
  auto loaded = config::Load(config::ConfigPath());
  if (!loaded) {
    return std::unexpected(std::move(loaded.error()));
  }
  auto profile = config::LoadProfile(*loaded, "");
  if (!profile) {
    return errors::Fail("no active profile");
  }
  return std::move(*profile);
}

// PublicKeyPath is the private key's path with its first "signing.pem" made "signing.pub"; a path without
// it stays as it is.
std::string PublicKeyPath(std::string path) {
  constexpr std::string_view kPrivate = "signing.pem";
  if (const auto at = path.find(kPrivate); at != std::string::npos) {
    path.replace(at, kPrivate.size(), "signing.pub");
  }
  return path;
}

}  // namespace

setup::AnchorOptions AnchorOptionsFromEnvironment() {
  setup::AnchorOptions options;
  if (const char* resolver = std::getenv(std::string(dns::kResolverVariable).c_str());
      resolver != nullptr && *resolver != '\0') {
    options.first_resolver = resolver;
  }
  return options;
}

errors::Status DoUpdateDNSSEC(const Streams& streams, const setup::AnchorOptions& anchor_options) {
  auto profile = ActiveProfile();
  if (!profile) {
    return std::unexpected(std::move(profile.error()));
  }
  const std::string domain = dns::DomainFromDID(profile->did);
  streams.out << text::Sprintf("  Fetching DNSSEC anchor for %s...\n", domain) << std::flush;
  auto anchor = setup::FetchDNSSECAnchor(domain, anchor_options);
  if (!anchor) {
    return std::unexpected(std::move(anchor.error()));
  }
  streams.out << text::Sprintf("  DNSSEC anchor: keyTag=%d, algorithm=%d\n", anchor->key_tag, anchor->algorithm);

  const std::filesystem::path path = config::QuorvaneDir() / "did.json";
  auto text = config::ReadFile(path);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  auto document = ParseDocumentForPatch(*text);
  if (!document) {
    return errors::FailWrap(std::move(document.error()), "parsing did.json");
  }
  SetDNSSecAnchor(document->value, *anchor);
  if (auto written = config::WriteFileAtomic(path, DocumentText(document->value), kPublishedFileMode); !written) {
    return errors::FailWrap(std::move(written.error()), "writing did.json");
  }
  streams.out << text::Sprintf("  Updated: %s\n", path);
  streams.out << "  Re-sign did.json with: quorvane-sign --local did.json\n";
  return {};
}

errors::Status DoDNSRecords(const Streams& streams) {
  auto profile = ActiveProfile();
  if (!profile) {
    return std::unexpected(std::move(profile.error()));
  }
  const std::string domain = dns::DomainFromDID(profile->did);
  auto key = pemio::LoadEd25519PublicKey(PublicKeyPath(profile->private_key_path));
  if (!key) {
    return errors::FailWrap(std::move(key.error()), "loading public key");
  }
  auto hex = dns::PubKeyDERHex(key->bytes);
  if (!hex) {
    return std::unexpected(std::move(hex.error()));
  }
  const std::string records = setup::BuildDNSRecords(domain, profile->did, *hex);
  const std::filesystem::path path = config::QuorvaneDir() / setup::kDNSRecordsFileName;
  if (auto written = config::WriteFileAtomic(path, records, kPublishedFileMode); !written) {
    return errors::FailWrap(std::move(written.error()), "failed to write dns_records.txt");
  }
  streams.out << text::Sprintf("  DNS records saved: %s\n", path);
  return {};
}

}  // namespace quorvane::setupcli
