// A user's machine for the tests of quorvane-gaiax: a temporary home, the issuers of Gaia-X credentials
// with their DID documents on a real nginx, a trust registry double, and the built program run in it.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/gaiax/credential.h"
#include "internal/gaiax/test_support.h"
#include "internal/gaiax/wallet.h"
#include "platform/json/writer.h"
#include "test/nginx_harness.h"
#include "test/testing.h"
#include "test/trust_registry_double.h"

namespace quorvane::gaiaxcli::testing {

namespace gt = gaiax::testing;

// Zip writes a zip archive of `files` (name to content) with libarchive.
inline std::string Zip(const std::map<std::string, std::string>& files) {
  std::vector<char> buffer(std::size_t{4} << 20);
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const auto& [name, content] : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

// ChildEnv is the environment of a run of quorvane-gaiax: `home`, a trust store of `ca_files` (written into
// `dir`), none of the variables that would send it elsewhere, then `extra`.
inline test::EnvVars ChildEnv(const test::TempHome& home, const test::TempDir& dir,
                              const std::vector<std::filesystem::path>& ca_files, std::vector<std::string> extra) {
  std::string bundle;
  for (const std::filesystem::path& pem : ca_files) {
    std::ifstream in(pem);
    bundle.append(std::istreambuf_iterator<char>(in), {});
    bundle += "\n";
  }
  std::vector<std::string> env = home.Env();
  for (std::string name : {"SSL_CERT_DIR", "GAIAX_HOME", "QUORVANE_API_URL", "QUORVANE_ENV", "QUORVANE_CACHE_MAX_AGE",
                           "QUORVANE_ACME_DNS_RESOLVERS"}) {
    env.push_back(name);
  }
  // An ACME order a test did not mean to make goes nowhere, never to the public authority.
  env.push_back("QUORVANE_ACME_DIRECTORY=https://127.0.0.1:1/directory");
  env.push_back("SSL_CERT_FILE=" + dir.Write("ca-bundle.pem", bundle).native());
  env.insert(env.end(), extra.begin(), extra.end());
  return test::EnvVars(env);
}

class GaiaXProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto nginx = test::NginxServer::Start();
    ASSERT_TRUE(nginx.has_value()) << nginx.error().Text();
    nginx_ = std::move(*nginx);
    auto registry = test::TrustRegistryDouble::Start();
    ASSERT_TRUE(registry.has_value()) << registry.error().Text();
    registry_ = std::move(*registry);
    registry_->ServeSigningDocument();
    org_ = std::make_unique<gt::Issuer>(nginx_->Did("org"));
    notary_ = std::make_unique<gt::Issuer>(nginx_->Did("notary"));
    compliance_ = std::make_unique<gt::Issuer>(nginx_->Did("compliance"));
    for (const auto& [path, issuer] : {std::pair{"org", org_.get()}, {"notary", notary_.get()},
                                       {"compliance", compliance_.get()}}) {
      nginx_->PublishDid(path, json::WriteCompact(issuer->Document()));
    }
  }

  // Claim gives the four tokens of a Gaia-X claim of the organisation, valid for `days` more days; `change`
  // alters each credential's claims before it is signed.
  std::map<std::string, std::string> Claim(int days = 30, std::string_view legal_name = "Widgets Ltd.",
                                           const std::function<void(json::Value&)>& change = {}) const {
    const gt::Span span = gt::ValidFor(days);
    const std::string holder = org_->Did();
    auto sign = [&](const gt::Issuer& issuer, json::Value claims) {
      if (change) {
        change(claims);
      }
      return issuer.Sign(claims);
    };
    std::map<std::string, std::string> out = {
        {"lrn.jwt", sign(*notary_, gt::LRNClaims(notary_->Did(), holder, span))},
        {"legal-person.jwt", sign(*org_, gt::LegalPersonClaims(holder, legal_name, span))},
        {"terms-and-conditions.jwt", sign(*org_, gt::TermsClaims(holder, span))},
    };
    std::vector<gaiax::Credential> vouched;
    for (const auto& [name, token] : out) {
      vouched.push_back(gaiax::Parse(token).value());
    }
    out["compliance.jwt"] = sign(*compliance_, gt::ComplianceClaims(compliance_->Did(), holder, span, vouched));
    return out;
  }

  // WalletDir is the organisation's wallet folder.
  std::filesystem::path WalletDir() const { return WalletRoot() / gaiax::FolderName(org_->Did()).value(); }

  // WalletFiles gives every file under the wallet root with its content.
  std::map<std::string, std::string> WalletFiles() const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(WalletRoot(), ec)) {
      if (e.is_regular_file()) {
        std::ifstream in(e.path());
        out[e.path().native()] = std::string(std::istreambuf_iterator<char>(in), {});
      }
    }
    return out;
  }

  test::EnvVars Env(std::vector<std::string> extra = {}) const {
    return ChildEnv(home_, tmp_, CaFiles(), std::move(extra));
  }
  virtual std::vector<std::filesystem::path> CaFiles() const { return {nginx_->CaFile(), registry_->CaFile()}; }

  test::RunResult Gaiax(const std::vector<std::string>& args, std::string_view stdin_text = "",
                        std::vector<std::string> extra_env = {}) const {
    return test::Run(test::ProgramPath("quorvane-gaiax"), args, Env(std::move(extra_env)), stdin_text,
                     std::chrono::seconds(120));
  }

  std::filesystem::path WalletRoot() const { return home_.Path() / "credentials" / "gaia-x"; }

  test::TempHome home_;
  test::TempDir tmp_;
  std::unique_ptr<test::NginxServer> nginx_;
  std::unique_ptr<test::TrustRegistryDouble> registry_;
  std::unique_ptr<gt::Issuer> org_;
  std::unique_ptr<gt::Issuer> notary_;
  std::unique_ptr<gt::Issuer> compliance_;
};

}  // namespace quorvane::gaiaxcli::testing
