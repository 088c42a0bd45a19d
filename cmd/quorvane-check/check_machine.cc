#include "cmd/quorvane-check/check_machine.h"

#include <fstream>
#include <iterator>

#include "platform/text/format.h"
#include "test/testing.h"

namespace quorvane::check::testutil {

void CheckMachine::SetUp() {
  auto nginx = test::NginxServer::Start();
  ASSERT_TRUE(nginx.has_value()) << nginx.error().Text();
  nginx_ = std::move(*nginx);
  auto tls = test::WriteTestTls(tmp_.Path());
  ASSERT_TRUE(tls.has_value()) << tls.error().Text();
  shared_tls_ = *tls;
}

test::TrustRegistryDouble& CheckMachine::StartRegistry() {
  test::TrustRegistryDoubleOptions options;
  options.tls_files = shared_tls_;
  auto started = test::TrustRegistryDouble::Start(options);
  EXPECT_TRUE(started.has_value()) << started.error().Text();
  registries_.push_back(std::move(*started));
  return *registries_.back();
}

void CheckMachine::Managed() {
  auto enrol = test::EnrolmentDouble::Start({.tls_files = shared_tls_});
  ASSERT_TRUE(enrol.has_value()) << enrol.error().Text();
  enrol_ = std::move(*enrol);

  keys_.reserve(4);  // the references below stay valid
  const Keys& acme = keys_.emplace_back(MakeKeys(home_.Path(), {.name = "acme", .did = nginx_->Did(), .identity = "acme"}));
  const Keys& sales = keys_.emplace_back(MakeKeys(
      home_.Path(),
      {.name = "sales", .did = nginx_->Did("public:sales"), .key_type = "department", .key_id = "sales", .identity = "acme"}));
  std::filesystem::copy_file(acme.dir / "encryption.pub", sales.dir / "encryption.pub",
                             std::filesystem::copy_options::overwrite_existing);

  std::vector<KeyEntry> published = EntriesOf(acme);
  published[1].multibase = Legacy(acme.encryption);
  nginx_->PublishDid("", Document(acme.profile.did, published));
  home_.Write("did.json", Document(acme.profile.did, EntriesOf(acme),
                                   {{"2024-key", "Ed25519VerificationKey2020", "z6Mkold", "2024-02-01T09:00:00Z"}}));
  home_.Write("public/sales/did.json", DocumentFor(sales.profile.did, {&sales}));

  enrol_->AddBusiness({.uuid = std::string(kBusiness), .token = std::string(kOrgToken), .org_did = acme.profile.did});
  enrol_->SetDocument(std::string(kBusiness), "public/sales", DocumentFor(sales.profile.did, {&sales}));
  enrol_->SetDocument(std::string(kBusiness), "public/retired",
                      text::Sprintf(R"({"id":%q})", nginx_->Did("public:retired")));

  config_ = Configured({&acme, &sales}, "acme");
  config_.identities["acme"] = config::Identity{.kind = "business",
                                                .role = "org",
                                                .did = acme.profile.did,
                                                .org_did = acme.profile.did,
                                                .customer_id = std::string(kBusiness),
                                                .api_token = std::string(kOrgToken),
                                                .api_url = enrol_->Url()};
  config_.identities["member"] = config::Identity{
      .kind = "business",
      .role = "member",
      .did = "did:web:members.acme.test:m-1",
      .org_did = acme.profile.did,
      .customer_id = std::string(kBusiness),
      .api_token = "qvp_member-token",
      .api_url = enrol_->Url(),
      .member = config::MemberConfig{.uuid = "m-1", .did = "did:web:members.acme.test:m-1", .email = "m@acme.test"}};
  config_.identities["pro"] = config::Identity{
      .kind = "professional", .did = "did:web:users.acme.test:p-1", .customer_id = "p-1", .api_token = "qvp_pro-token"};

  test::TrustRegistryDouble& open = StartRegistry();
  open.ServeOwnDocument(text::Sprintf(R"({"id":%q,"service":[{"type":"TRQP"}]})", open.Did()));
  test::TrustRegistryDouble& closed = StartRegistry();
  closed.ServeOwnDocument(text::Sprintf(R"({"id":%q,"service":[{"type":"TrustRegistry"}]})", closed.Did()));
  closed.RequireToken("registry-secret");
  test::TrustRegistryDouble& legacy = StartRegistry();
  legacy.ServeOwnDocument(text::Sprintf(R"({"id":%q,"service":[{"type":"TrustRegistry"}]})", legacy.Did()));
  legacy.SetFault({.kind = test::TrqpFault::kStatus, .status = 404});
  legacy.ServeDocument("/", R"({"name":"Old List","members":[]})");
  config_.trust_registries = {
      {.did = open.Did(), .name = "Open Registry", .endpoint = open.Url(), .query_token = "spare"},
      {.did = closed.Did(), .name = "Closed Registry", .endpoint = closed.Url(), .query_token = "registry-secret"},
      {.did = legacy.Did(), .name = "Old List", .endpoint = legacy.Url()},
      {.did = "did:web:dashboard.acme.test", .name = "Dashboard", .disabled = true, .identity = "acme"},
  };
  std::filesystem::create_directories(home_.Path() / "keys" / "backup");
  std::filesystem::create_directories(home_.Path() / "keys" / "gaia-x");
  SaveConfig(config_, home_.Path());
}

test::EnvVars CheckMachine::Env(std::vector<std::string> extra) const {
  std::string bundle;
  auto add = [&bundle](const std::filesystem::path& pem) {
    std::ifstream in(pem);
    bundle.append(std::istreambuf_iterator<char>(in), {});
    bundle += "\n";
  };
  add(nginx_->CaFile());
  add(shared_tls_.ca_file);
  const std::filesystem::path ca = tmp_.Write("ca-bundle.pem", bundle);
  std::vector<std::string> env = home_.Env();
  env.push_back("SSL_CERT_FILE=" + ca.native());
  for (const char* name : {"SSL_CERT_DIR", "QUORVANE_ENV", "QUORVANE_API_URL", "QUORVANE_CACHE_MAX_AGE"}) {
    env.push_back(name);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return test::EnvVars(env);
}

test::RunResult CheckMachine::Check(const std::vector<std::string>& args, std::vector<std::string> extra) const {
  return test::Run(test::ProgramPath("quorvane-check"), args, Env(std::move(extra)));
}

std::map<std::string, std::string> CheckMachine::Tree() const {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.Path())) {
    if (entry.is_regular_file()) {
      std::ifstream in(entry.path(), std::ios::binary);
      out[std::filesystem::relative(entry.path(), home_.Path()).native()] =
          std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

}  // namespace quorvane::check::testutil
