// A machine on which join runs end to end: the organisation did:web:org.localhost served by a real nginx on
// 127.0.0.1:443 (a domain DID has no port), its enrolment service, a clearing house and a trust registry as
// doubles, and a home whose config.json holds the organisation's identity and signing profile. Tests that use
// it hold the CTest resource lock of port 443.
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/quorvane-gaiax/wallet_fixture.h"
#include "internal/config/config.h"
#include "internal/config/key_folder.h"
#include "internal/gaiax/keys.h"
#include "internal/gaiax/wallet.h"
#include "test/clearing_house_double.h"
#include "test/enrolment_double.h"
#include "test/nginx_harness.h"
#include "test/profile_home.h"
#include "test/scoped_env.h"
#include "test/test_ca.h"
#include "test/testing.h"
#include "test/trust_registry_double.h"

namespace quorvane::gaiaxcli::testing {

inline constexpr std::string_view kOrgDid = "did:web:org.localhost";
inline constexpr std::string_view kDomain = "org.localhost";
inline constexpr std::string_view kBusiness = "biz-1";
inline constexpr std::string_view kOrgToken = "qvd_org_secret_token_5f2a";
inline constexpr std::string_view kRecord =
    R"({"corporationId":"1234567","found":true,"active":true,"status":"Active","names":["Widgets Ltd."],)"
    R"("formerNames":["Sprockets Inc."],"registeredOffice":{"city":"Ottawa","province":"ON"},)"
    R"("source":"corporations-canada"})";

class JoinFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto nginx = test::NginxServer::Start({.port = 443, .names = {"org.localhost", "localhost", "127.0.0.1"}});
    ASSERT_TRUE(nginx.has_value()) << nginx.error().Text();
    nginx_ = std::move(*nginx);
    auto house = test::ClearingHouseDouble::Start();
    ASSERT_TRUE(house.has_value()) << house.error().Text();
    house_ = std::move(*house);
    house_->Register("CA12345678");
    house_->SetRecord("CA12345678", std::string(kRecord));
    auto registry = test::TrustRegistryDouble::Start();
    ASSERT_TRUE(registry.has_value()) << registry.error().Text();
    registry_ = std::move(*registry);
    registry_->ServeSigningDocument();
    auto enrol = test::EnrolmentDouble::Start();
    ASSERT_TRUE(enrol.has_value()) << enrol.error().Text();
    enrol_ = std::move(*enrol);
    enrol_->AddBusiness({.uuid = std::string(kBusiness), .token = std::string(kOrgToken), .name = "Widgets",
                         .org_did = std::string(kOrgDid), .domain = std::string(kDomain)});
    enrol_->SetGaiaXSite(std::string(kBusiness), nginx_->DocRoot());

    auto profile = test::WriteProfile(home_.Path(), {.name = "org", .did = std::string(kOrgDid)});
    ASSERT_TRUE(profile.has_value()) << profile.error().Text();
    profile_ = *profile;
    WriteConfig();
    const std::string document = test::DocumentText(kOrgDid, {profile_});
    nginx_->Publish("/.well-known/did.json", document);
    enrol_->SetDocument(std::string(kBusiness), "", document);

    // The doubles fetch the organisation's DID document from nginx too.
    bundle_ = WriteBundle();
    ca_env_ = std::make_unique<test::ScopedEnv>("SSL_CERT_FILE", bundle_.c_str());
  }

  // WriteConfig writes config.json: the profile "org" of the organisation's identity, whose token and role
  // are given.
  void WriteConfig(std::string_view token = kOrgToken, std::string_view role = "org",
                   std::string_view did = kOrgDid) {
    config::Config c = test::ConfigOf({profile_}, "org");
    c.identities["org.localhost"] = config::Identity{.kind = "business",
                                                      .role = std::string(role),
                                                      .did = std::string(did),
                                                      .customer_id = std::string(kBusiness),
                                                      .api_token = std::string(token)};
    c.profiles["org"].identity = "org.localhost";
    test::SaveConfig(std::move(c), home_.Path());
  }

  // StoreCertificate puts a #gx key and a chain for org.localhost, `days` long, in the key folder, so that
  // join keeps them and asks no ACME server.
  void StoreCertificate(int days = 60, std::vector<std::string> names = {"org.localhost"}) {
    auto ca = test::TestCa::Create("Test Gaia-X CA");
    ASSERT_TRUE(ca.has_value());
    auto issued = ca->IssueServer(names, {.not_after = std::chrono::hours(24 * days)});
    ASSERT_TRUE(issued.has_value());
    std::filesystem::create_directories(KeyDir());
    std::ofstream(KeyDir() / "gx-key.pem") << issued->key_pem;
    std::ofstream(KeyDir() / "chain.pem") << issued->cert_pem;
  }

  std::filesystem::path KeyDir() const { return config::KeyFolder(home_.Path(), "gaia-x") / "org.localhost"; }
  std::filesystem::path WalletDir() const { return home_.Path() / "credentials" / "gaia-x" / "org.localhost"; }
  std::string Settings() const { return Read(WalletDir() / "join.json"); }

  static std::string Read(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  virtual std::vector<std::filesystem::path> CaFiles() const {
    return {nginx_->CaFile(), house_->CaFile(), registry_->CaFile(), enrol_->CaFile()};
  }
  std::filesystem::path WriteBundle() const {
    std::string bundle;
    for (const std::filesystem::path& pem : CaFiles()) {
      bundle += Read(pem) + "\n";
    }
    return tmp_.Write("ca-bundle.pem", bundle);
  }

  test::EnvVars Env(std::vector<std::string> extra = {}) const {
    extra.insert(extra.begin(), "QUORVANE_API_URL=" + enrol_->Url());
    return ChildEnv(home_, tmp_, CaFiles(), std::move(extra));
  }

  // JoinArgs are the words of a join that asks nothing: the clearing house, the answers, --yes, and `more`.
  std::vector<std::string> JoinArgs(std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {"join", "--clearing-house", house_->Domain(), "--legal-name", "Widgets Ltd.",
                                     "--registration", "1234567-8", "--yes"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  test::RunResult Gaiax(const std::vector<std::string>& args, std::string_view stdin_text = "",
                        std::vector<std::string> extra_env = {}) const {
    return test::Run(test::ProgramPath("quorvane-gaiax"), args, Env(std::move(extra_env)), stdin_text,
                     std::chrono::seconds(180));
  }

  gaiax::Wallet Wallet() const { return gaiax::Open(home_.Path() / "credentials" / "gaia-x", kOrgDid).value(); }

  test::TempHome home_;
  test::TempDir tmp_;
  std::unique_ptr<test::NginxServer> nginx_;
  std::unique_ptr<test::ClearingHouseDouble> house_;
  std::unique_ptr<test::TrustRegistryDouble> registry_;
  std::unique_ptr<test::EnrolmentDouble> enrol_;
  test::ProfileKeys profile_;
  std::filesystem::path bundle_;
  std::unique_ptr<test::ScopedEnv> ca_env_;
};

}  // namespace quorvane::gaiaxcli::testing
