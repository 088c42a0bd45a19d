// The installation's closing steps: dns_records.txt, the key backup, and what the user is told at the end.
#include "internal/dns/key_text.h"
#include "internal/setup/deploy_files.h"
#include "internal/setup/install.h"
#include "platform/files/atomic_file.h"

namespace quorvane::setup {
namespace {

constexpr mode_t kRecordsMode = 0644;

std::string Rule() {
  std::string out;
  for (int i = 0; i < 60; ++i) {
    out += "\u2500";
  }
  return out;
}

}  // namespace

errors::Status Setup::GenerateDNSRecords() {
  if (!info.is_new_did || !info.has_dnssec) {
    return {};
  }
  if (!signing_priv_key) {
    return errors::Fail("failed to compute public key DER hex: no signing key was generated");
  }
  const auto key = signing_priv_key->PublicKey();
  auto hex = dns::PubKeyDERHex(key.bytes);
  if (!hex) {
    return errors::FailWrap(std::move(hex.error()), "failed to compute public key DER hex");
  }
  const std::filesystem::path path = td / std::string(kDNSRecordsFileName);
  if (auto written = files::WriteFileAtomic(path, BuildDNSRecords(info.domain, info.did, *hex), kRecordsMode);
      !written) {
    return errors::FailWrap(std::move(written.error()), "failed to write dns_records.txt");
  }
  Log("  DNS records saved: %s", path.native());
  return {};
}

errors::Result<std::filesystem::path> Setup::CreateBackupArchive() {
  Log("  Creating key backup archive...");
  auto archived = CreateBackup(keys_dir, info.profile_id, backup);
  if (!archived) {
    return archived;
  }
  Log("  Backup created: %s", archived->native());
  return archived;
}

void Setup::PrintNextSteps(std::ostream& out) const {
  const std::string rule = Rule();
  out << rule << '\n';
  out << console::Sprintf("  Profile '%s' created!\n", info.profile_id);
  out << console::Sprintf("  DID:         %s\n", info.did);
  out << console::Sprintf("  Profile ID:  %s\n", info.profile_id);
  out << console::Sprintf("  Key type:    %s\n", info.key_type);
  out << console::Sprintf("  Domain:      %s\n", info.domain);
  if (!info.email.empty()) {
    out << console::Sprintf("  Email:       %s\n", info.email);
  }
  out << "  Sign documents with:\n";
  if (!active_profile.empty() && active_profile != info.profile_id) {
    out << console::Sprintf("      quorvane-sign <document> --profile %s\n", info.profile_id);
  } else {
    out << "      quorvane-sign <document>\n";
  }
  out << console::Sprintf("  Key ID: #%s\n", BaseKeyID());
  out << rule << '\n';
  if (!info.api_token.empty()) {
    return;  // the enrolment service publishes the document
  }
  // Nothing publishes a self-hosted document but its owner: what changed must reach the web server.
  const std::vector<DeployedFile> files = DeployedFiles(info.did, did_path);
  const std::string list = files.empty() ? console::Sprintf("         (%s names no web address)\n", info.did)
                                         : DeployList(files, "         ");
  out << "\n  Next steps:\n";
  if (!info.is_new_did) {
    out << "    1. did.json changed (it now holds this profile's keys): deploy these files again:\n"
        << list;
    return;
  }
  out << "    1. Deploy these files to your web server:\n" << list;
  if (info.has_dnssec) {
    out << "    2. Add DNS records from dns_records.txt to your DNS zone\n";
  }
}

}  // namespace quorvane::setup
