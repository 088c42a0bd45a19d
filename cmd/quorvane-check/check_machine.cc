/*
 * Builds the world that one run of quorvane-check sees and then runs the program in it. Start must
 * come first: it brings up nginx and the certificate files that the registry and enrolment doubles
 * share. Managed then makes keys, documents, service answers and identities that name the running
 * servers' ports, and saves config_ last, so a test that wants another home edits files or doubles
 * afterwards. Check runs the program with the environment from Env, and Tree lets a test compare
 * the home before and after.
 */
#include "cmd/quorvane-check/check_machine.h"

#include <fstream>
#include <iterator>

#include "internal/config/key_folder.h"
#include "platform/files/files.h"
#include "platform/text/format.h"
#include "test/testing.h"

namespace quorvane::check::testutil {

// A failure is handed back as the error of the step that failed. If the certificates fail, nginx_
// is already set and stays running until the Machine is destroyed.
errors::Status Machine::Start() {
  auto nginx = test::NginxServer::Start();
  if (!nginx) {
    return std::unexpected(std::move(nginx.error()));
  }
  nginx_ = std::move(*nginx);
  auto tls = test::WriteTestTls(tmp_.Path());
  if (!tls) {
    return std::unexpected(std::move(tls.error()));
  }
  shared_tls_ = *tls;
  return {};
}

std::string Machine::WebDid(std::string_view path) const {
  std::string did = text::Sprintf("did:web:127.0.0.1%%3A%d", via(nginx_->Port()));
  return path.empty() ? did : did + ":" + std::string(path);
}

std::string Machine::WebOrigin() const { return UrlOf(nginx_->Port()); }

// The port goes through `via` at the moment of the call, and Managed stores the result in
// config.json, so a proxy has to be set in `via` before Managed runs.
std::string Machine::UrlOf(int port) const { return text::Sprintf("https://127.0.0.1:%d", via(port)); }

test::TrustRegistryDouble& Machine::StartRegistry() {
  test::TrustRegistryDoubleOptions options;
  options.tls_files = shared_tls_;
  auto started = test::TrustRegistryDouble::Start(options);
  EXPECT_TRUE(started.has_value()) << started.error().Text();
  // The vector holds pointers, so the reference returned here stays good when later registries
  // make the vector grow.
  registries_.push_back(std::move(*started));
  return *registries_.back();
}

void Machine::Managed() {
  auto enrol = test::EnrolmentDouble::Start({.tls_files = shared_tls_});
  ASSERT_TRUE(enrol.has_value()) << enrol.error().Text();
  enrol_ = std::move(*enrol);

  keys_.reserve(4);  // the references below stay valid
  const test::ProfileKeys& acme =
      keys_.emplace_back(MakeKeys(home_.Path(), {.name = "acme", .did = WebDid(), .identity = "acme"}));
  const test::ProfileKeys& sales = keys_.emplace_back(MakeKeys(home_.Path(), {.name = "sales",
                                                                              .did = WebDid("public:sales"),
                                                                              .key_type = "department",
                                                                              .key_id = "sales",
                                                                              .identity = "acme"}));
  // Only the .pub file is swapped; the private key and the multibase text in `sales` stay its own.
  // The department's documents therefore still match, and this file gives the report its single
  // error.
  std::filesystem::copy_file(acme.dir / "encryption.pub", sales.dir / "encryption.pub",
                             std::filesystem::copy_options::overwrite_existing);

  std::vector<KeyEntry> published = EntriesOf(acme);
  // Index 1 is the encryption key only because acme has no ML-DSA key, which EntriesOf would place
  // between the two. The local did.json below keeps the standard encoding.
  published[1].multibase = Legacy(acme.encryption_multibase);
  nginx_->PublishDid("", Document(acme.profile.did, published));
  home_.Write("did.json", Document(acme.profile.did, EntriesOf(acme),
                                   {{"2024-key", "Ed25519VerificationKey2020", "z6Mkold", "2024-02-01T09:00:00Z"}}));
  // This copy is local and is not published on nginx, so the domain answers 404 for the department
  // and the check turns to the copy staged below.
  home_.Write("public/sales/did.json", DocumentFor(sales.profile.did, {&sales}));

  enrol_->AddBusiness({.uuid = std::string(kBusiness), .token = std::string(kOrgToken), .org_did = acme.profile.did});
  enrol_->SetDocument(std::string(kBusiness), "public/sales", DocumentFor(sales.profile.did, {&sales}));
  // No profile in config_ is called retired, which makes this staged document a remote orphan.
  enrol_->SetDocument(std::string(kBusiness), "public/retired",
                      text::Sprintf(R"({"id":%q})", WebDid("public:retired")));

  config_ = Configured({&acme, &sales}, "acme");
  config_.identities["acme"] = config::Identity{.kind = "business",
                                                .role = "org",
                                                .did = acme.profile.did,
                                                .org_did = acme.profile.did,
                                                .customer_id = std::string(kBusiness),
                                                .api_token = std::string(kOrgToken),
                                                .api_url = UrlOf(enrol_->Port())};
  config_.identities["member"] = config::Identity{
      .kind = "business",
      .role = "member",
      .did = "did:web:members.acme.test:m-1",
      .org_did = acme.profile.did,
      .customer_id = std::string(kBusiness),
      .api_token = "qvp_member-token",
      .api_url = UrlOf(enrol_->Port()),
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
  // The 404 makes the TRQP query fail while the registry's DID document still resolves, so the
  // check goes on to read the list at "/".
  legacy.SetFault({.kind = test::TrqpFault::kStatus, .status = 404});
  legacy.ServeDocument("/", R"({"name":"Old List","members":[]})");
  config_.trust_registries = {
      {.did = open.Did(), .name = "Open Registry", .endpoint = UrlOf(open.Port()), .query_token = "spare"},
      {.did = closed.Did(),
       .name = "Closed Registry",
       .endpoint = UrlOf(closed.Port()),
       .query_token = "registry-secret"},
      {.did = legacy.Did(), .name = "Old List", .endpoint = UrlOf(legacy.Port())},
      {.did = "did:web:dashboard.acme.test", .name = "Dashboard", .disabled = true, .identity = "acme"},
  };
  // The member's last sync pass: it ran, the business reports the member active, one grant installed and
  // one waiting.
  home_.Write("identities/member/sync-state.json",
              R"({"version":1,"lastRun":"2026-03-01T10:00:00Z","lastOk":"2026-03-01T10:00:03Z",)"
              R"x("memberStatus":"active","pendingGrants":["hr@2 (failed: no key)"],)x"
              R"("grants":{"support":{"version":3,"installedAt":"2026-02-01T09:00:00Z"}}})");
  // Both folders lack a profile, yet the report names gaia-x alone as an orphan.
  std::filesystem::create_directories(config::KeyFolder(home_.Path(), "backup"));
  std::filesystem::create_directories(config::KeyFolder(home_.Path(), "gaia-x"));
  test::SaveConfig(config_, home_.Path());
}

test::EnvVars Machine::Env(std::vector<std::string> extra) const {
  std::string bundle;
  auto add = [&bundle](const std::filesystem::path& pem) {
    std::ifstream in(pem);
    bundle.append(std::istreambuf_iterator<char>(in), {});
    // The newline keeps one file's END line apart from the next file's BEGIN line when a file does
    // not end in one.
    bundle += "\n";
  };
  add(nginx_->CaFile());
  add(shared_tls_.ca_file);
  tmp_.Write("ca-bundle.pem", bundle);
  std::vector<std::string> env = home_.Env();
  env.push_back("SSL_CERT_FILE=" + CaBundle().native());
  // These go in as bare names, without "=" and a value, to keep inherited settings out of the run.
  for (const char* name : {"SSL_CERT_DIR", "QUORVANE_ENV", "QUORVANE_API_URL", "QUORVANE_CACHE_MAX_AGE"}) {
    env.push_back(name);
  }
  // The caller's settings come after the bare names, so a test can still pass QUORVANE_ENV=prod.
  env.insert(env.end(), extra.begin(), extra.end());
  return test::EnvVars(env);
}

std::filesystem::path Machine::CaBundle() const { return tmp_.Path() / "ca-bundle.pem"; }

test::RunResult Machine::Check(const std::vector<std::string>& args, std::vector<std::string> extra) const {
  return test::Run(test::ProgramPath("quorvane-check"), args, Env(std::move(extra)));
}

std::map<std::string, std::string> Machine::Tree() const {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.Path())) {
    // Directories are skipped, so an empty folder does not show in a comparison. A file that
    // cannot be read appears with empty content.
    if (entry.is_regular_file()) {
      out[std::filesystem::relative(entry.path(), home_.Path()).native()] = files::ReadFile(entry.path()).value_or("");
    }
  }
  return out;
}

}  // namespace quorvane::check::testutil
