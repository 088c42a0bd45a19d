// The program tests of the operations on published files: the built quorvane-setup in a temporary home with
// the enrolment-service double, and nginx serving did:web documents where a test needs them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/quorvane-setup/file_facts.h"
#include "cmd/quorvane-setup/program_run_fixture.h"
#include "internal/config/key_folder.h"
#include "test/nginx_harness.h"
#include "test/profile_home.h"

namespace quorvane::setupcli::testing {

inline constexpr std::string_view kCustomer = "cust-1";
inline constexpr std::string_view kOrgToken = "org-token-0123456789abcdef";

class OpsProgramTest : public SetupProgramTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartService());
    auto started = test::NginxServer::Start(NginxOptions());
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    nginx_ = std::move(*started);
    Trust(nginx_->CaFile());
    service_->AddBusiness({.uuid = std::string(kCustomer), .token = std::string(kOrgToken), .name = "Acme",
                           .org_did = OrgDid(), .domain = "acme.example"});
  }
  virtual test::NginxConfig NginxOptions() const { return {}; }

  // OrgDid is the organisation's DID: nginx's, so that its document can be published there.
  std::string OrgDid() const { return nginx_ != nullptr ? nginx_->Did() : std::string(); }
  fs::path Home() const { return home_.Path(); }
  fs::path KeysDir() const { return config::KeysDir(home_.Path()); }

  // Run runs the program against the double and nginx.
  test::RunResult Run(const std::vector<std::string>& args, std::string_view answers = "",
                      std::vector<std::string> extra_env = {}) const {
    extra_env.push_back("QUORVANE_API_URL=" + service_->Url());
    return Setup(args, answers, std::move(extra_env));
  }

  // OrgIdentity is the business identity of the organisation at the double.
  config::Identity OrgIdentity() const {
    return config::Identity{.kind = "business",
                            .role = "org",
                            .did = OrgDid(),
                            .org_did = OrgDid(),
                            .customer_id = std::string(kCustomer),
                            .api_token = std::string(kOrgToken),
                            .api_url = service_->Url()};
  }

  std::unique_ptr<test::NginxServer> nginx_;
};

// Lines joins lines, each with its line end.
inline std::string Lines(std::initializer_list<std::string> lines) {
  std::string out;
  for (const std::string& line : lines) {
    out += line + "\n";
  }
  return out;
}

}  // namespace quorvane::setupcli::testing
