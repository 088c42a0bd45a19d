// A user's machine for quorvane-check's program tests: a temporary home, nginx serving the published DID
// documents, trust registry doubles and the enrolment-service double, all on loopback over HTTPS, and the
// built program run in it as a user runs it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/quorvane-check/test_home.h"
#include "test/enrolment_double.h"
#include "test/nginx_harness.h"
#include "test/run.h"
#include "test/temp_dir.h"
#include "test/trust_registry_double.h"

namespace quorvane::check::testutil {

inline constexpr std::string_view kBusiness = "b-1";
inline constexpr std::string_view kOrgToken = "qvp_org-token-secret";

class CheckMachine : public ::testing::Test {
 protected:
  void SetUp() override;

  // StartRegistry starts a registry double that shares one test CA with the others and the enrolment double.
  test::TrustRegistryDouble& StartRegistry();

  // Managed is the machine of a business: the organisation "acme" (active, published on nginx with its
  // encryption key in the older encoding, a key history in its local did.json) and its department "sales"
  // (not on the domain, staged at the enrolment service, its encryption.pub another key's), three
  // identities (the organisation, a member, a professional), four registries (public with a needless
  // token, private with its token, legacy, disabled), a profile "retired" staged at the service alone, and
  // key folders backup and gaia-x.
  void Managed();

  // Env is the child's environment: this home, a trust store of every test CA, nothing inherited that
  // would change the run.
  test::EnvVars Env(std::vector<std::string> extra = {}) const;
  test::RunResult Check(const std::vector<std::string>& args = {}, std::vector<std::string> extra = {}) const;

  // Tree gives every file under the home directory with its content, by path relative to it.
  std::map<std::string, std::string> Tree() const;

  test::TempHome home_;
  test::TempDir tmp_;
  std::unique_ptr<test::NginxServer> nginx_;
  std::unique_ptr<test::EnrolmentDouble> enrol_;
  std::vector<std::unique_ptr<test::TrustRegistryDouble>> registries_;
  test::TlsFiles shared_tls_;  // of the registries and the enrolment double
  config::Config config_;
  std::vector<Keys> keys_;
};

}  // namespace quorvane::check::testutil
