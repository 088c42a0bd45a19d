// A user's machine for quorvane-check's tests and benchmark: a temporary home, nginx serving the published
// DID documents, trust registry doubles and the enrolment-service double, all on loopback over HTTPS, and
// the built program run in it as a user runs it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/quorvane-check/check_profiles.h"
#include "test/enrolment_double.h"
#include "test/nginx_harness.h"
#include "test/run.h"
#include "test/temp_dir.h"
#include "test/trust_registry_double.h"

namespace quorvane::check::testutil {

inline constexpr std::string_view kBusiness = "b-1";
inline constexpr std::string_view kOrgToken = "qvp_org-token-secret";

class Machine {
 public:
  // Start starts nginx and makes the certificate files the doubles share.
  errors::Status Start();

  // StartRegistry starts a registry double that shares one test CA with the others and the enrolment double.
  test::TrustRegistryDouble& StartRegistry();

  // Managed is the machine of a business: the organisation "acme" (active, published on nginx with its
  // encryption key in the older encoding, a key history in its local did.json) and its department "sales"
  // (not on the domain, staged at the enrolment service, its encryption.pub another key's), three
  // identities (the organisation, a member with its last sync pass, a professional), four registries (public with a needless
  // token, private with its token, legacy, disabled), a profile "retired" staged at the service alone, and
  // key folders backup and gaia-x. It costs 13 requests: 3 to nginx, 2 to the enrolment service, 8 to the
  // registries.
  void Managed();

  // Via gives the port the home names for a peer on `port` (the port itself, or a proxy's in front of it).
  std::function<int(int)> via = [](int port) { return port; };
  // The addresses the home names: nginx's DID and origin, a double's URL, each through Via.
  std::string WebDid(std::string_view path = "") const;
  std::string WebOrigin() const;
  std::string UrlOf(int port) const;

  // Env is the child's environment: this home, a trust store of every test CA, nothing inherited that
  // would change the run.
  test::EnvVars Env(std::vector<std::string> extra = {}) const;
  test::RunResult Check(const std::vector<std::string>& args = {}, std::vector<std::string> extra = {}) const;
  // CaBundle is the file of every test CA that Env trusts.
  std::filesystem::path CaBundle() const;

  // Tree gives every file under the home directory with its content, by path relative to it.
  std::map<std::string, std::string> Tree() const;

  test::TempHome home_;
  test::TempDir tmp_;
  std::unique_ptr<test::NginxServer> nginx_;
  std::unique_ptr<test::EnrolmentDouble> enrol_;
  std::vector<std::unique_ptr<test::TrustRegistryDouble>> registries_;
  test::TlsFiles shared_tls_;  // of the registries and the enrolment double
  config::Config config_;
  std::vector<test::ProfileKeys> keys_;
};

// CheckMachine is a Machine for each test.
class CheckMachine : public ::testing::Test, public Machine {
 protected:
  void SetUp() override {
    auto started = Start();
    ASSERT_TRUE(started.has_value()) << started.error().Text();
  }
};

}  // namespace quorvane::check::testutil
