// The business set-up modes as a user runs them: self-managed and profile from scripted answers, activate
// and deploy against the enrolment-service double.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

#include "cmd/quorvane-setup/program_run_fixture.h"
#include "cmd/quorvane-setup/prompt_fixture.h"
#include "internal/config/lock.h"
#include "internal/didcore/document.h"
#include "internal/multibase/multibase.h"
#include "internal/pemio/keyfile.h"
#include "test/enrolment_double.h"
#include "test/https_peer.h"
#include "test/nginx_harness.h"
#include "test/test_ca.h"

namespace quorvane::setupcli {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using test::EnrolRoute;

constexpr std::string_view kToken = "qvd_business0123456789abcdef";
constexpr std::string_view kCID = "cust-1";
constexpr std::string_view kBusinessOrgDID = "did:web:acme.example";

using testing::OrgDocument;

class BusinessProgramTest : public testing::SetupProgramTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartService());
    service_->AddBusiness({.uuid = std::string(kCID), .token = std::string(kToken), .name = "Acme",
                           .org_did = std::string(kBusinessOrgDID), .contact_email = "it@acme.example",
                           .contact_name = "Ada Admin", .domain = "acme.example"});
  }
  test::RunResult Business(std::vector<std::string> args, std::string_view answers = "") const {
    args.insert(args.begin(), "business");
    return Enrol(args, answers);
  }
  static std::string DeadDomain() { return "127.0.0.1%3A" + std::to_string(test::ClosedPort()); }

  // ExpectOneIdentity checks that the home holds one organisation identity, made by one run: the key pair on
  // disk is one pair, did.json's #active is its public key, config.json's profile is did.json's DID with
  // that run's e-mail address alone, and the run's key backup is there.
  void ExpectOneIdentity(std::string_view email) const {
    const std::filesystem::path keys = home_.Path() / "keys" / "active";
    auto pem = pemio::LoadEd25519PrivateKey(keys / "signing.pem");
    auto pub = pemio::LoadEd25519PublicKey(keys / "signing.pub");
    ASSERT_TRUE(pem.has_value() && pub.has_value());
    EXPECT_EQ(pem->PublicKey().bytes, pub->bytes) << "signing.pub is not signing.pem's";
    auto document = didcore::ParseDIDDocument(home_.Read("did.json"));
    ASSERT_TRUE(document.has_value()) << document.error().Text();
    std::string active;
    for (const didcore::VerificationMethod& method : didcore::Items(document->verification_method)) {
      if (method.id.ends_with("#active")) {
        active = method.public_key_multibase;
      }
    }
    EXPECT_EQ(active, multibase::EncodeKey(multibase::Kind::kEd25519, pub->bytes)) << "#active is not the key on disk";
    const config::Config c = LoadConfig();
    ASSERT_EQ(c.profiles.size(), 1u);
    EXPECT_EQ(c.profiles.at("active").did, document->id);
    EXPECT_EQ(c.email_map.size(), 1u);
    EXPECT_EQ(c.email_map.at(std::string(email)), "active");
    std::size_t backups = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(home_.Path() / "keys" / "backup")) {
      ++backups;
    }
    EXPECT_EQ(backups, 1u);
  }
  std::string BusyLine() const {
    return "Error: another set-up is running on this home (" + home_.Path().native() +
           "); nothing was changed, try again when it has finished\n";
  }
};

TEST_F(BusinessProgramTest, SelfManagedFromAnswers) {
  const std::string domain = DeadDomain();
  for (std::string_view tui : {"", "--tui"}) {
    SCOPED_TRACE(tui);
    std::filesystem::remove_all(home_.Path());
    std::filesystem::create_directories(home_.Path());
    std::vector<std::string> args = {"--self-managed"};
    if (!tui.empty()) {
      args.push_back(std::string(tui));
    }
    auto run = Business(args, domain + "\ny\nAda Admin\nada@acme.example\nAcme\nn\nn\nn\n");
    ASSERT_EQ(run.exit_status, 0) << run.stderr_text << run.stdout_text;
    EXPECT_THAT(run.stdout_text, StartsWith("Quorvane Setup — Business Identity\n"));
    EXPECT_THAT(run.stdout_text, HasSubstr("  could not check https://127.0.0.1:"));
    EXPECT_THAT(run.stdout_text, HasSubstr("  Fresh install.\n"));
    EXPECT_THAT(run.stdout_text, HasSubstr("  Add a trust registry your verifier should trust? [y/N] "));
    EXPECT_THAT(run.stdout_text, HasSubstr("  Next steps:\n"));
    const config::Config c = LoadConfig();
    EXPECT_EQ(c.profiles.at("active").did, "did:web:" + domain);
    EXPECT_TRUE(c.identities.empty());
  }
  EXPECT_TRUE(service_->Requests().empty());
}

TEST_F(BusinessProgramTest, TwoSelfManagedSetUpsAtOnceLeaveOneIdentity) {
  // Both runs have begun their questions on the empty home before either answers, so neither may take the
  // other's work for its own: exactly one installs, the other stops, and the home holds one identity.
  const std::string domain = DeadDomain();
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove_all(home_.Path());
    std::filesystem::create_directories(home_.Path());
    std::array<std::unique_ptr<test::PtyProcess>, 2> runs;
    for (auto& run : runs) {
      run = OnTerminal({"business", "--self-managed"});
      ASSERT_TRUE(run);
    }
    for (auto& run : runs) {
      ASSERT_TRUE(run->WaitForOutput("Domain name")) << run->Output();
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
      runs[i]->Type(text::Sprintf("%s\ny\nAda %d\nada%d@acme.example\nAcme\nn\nn\nn\n", domain, i, i));
    }
    std::array<int, 2> status{};
    for (std::size_t i = 0; i < runs.size(); ++i) {
      status[i] = runs[i]->Wait();
    }
    ASSERT_EQ(status[0] + status[1], 1) << runs[0]->Output() << "\n----\n" << runs[1]->Output();
    const std::size_t winner = status[0] == 0 ? 0 : 1;
    EXPECT_THAT(runs[1 - winner]->Output(), HasSubstr("Error: another set-up "));
    EXPECT_THAT(runs[1 - winner]->Output(), Not(HasSubstr("Generating")));
    ExpectOneIdentity(text::Sprintf("ada%d@acme.example", winner));
  }
}

TEST_F(BusinessProgramTest, ASetUpRunningElsewhereStopsTheOthersBeforeTheyWrite) {
  auto held = config::SetupLock::Take(home_.Path());  // as another set-up in the middle of its work
  ASSERT_TRUE(held.has_value()) << held.error().Text();
  // A set-up with questions stops before the first of them.
  auto run = Business({"--self-managed"}, DeadDomain() + "\nAda Admin\nada@acme.example\nAcme\nn\nn\nn\n");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.stdout_text, "");
  EXPECT_EQ(run.stderr_text, BusyLine());
  // One without questions waits for it a bounded time, then stops the same way.
  config::Config c;
  c.version = "3.5";
  c.environment = "dev";
  c.profiles["active"] = {.did = std::string(kBusinessOrgDID), .key_type = "org"};
  SaveConfig(c);
  const std::string before = ConfigText();
  run = Business({"--activate", std::string(kToken), std::string(kCID)});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.stdout_text, "  Activating managed mode for: Acme\n");
  EXPECT_EQ(run.stderr_text, BusyLine());
  EXPECT_EQ(ConfigText(), before);
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(home_.Path())) {
    entries.push_back(entry.path().filename().native());
  }
  std::ranges::sort(entries);
  EXPECT_EQ(entries, (std::vector<std::string>{".quorvane-setup.lock", "config.json"}));
}

TEST_F(BusinessProgramTest, AnEnrolmentFindsTheIdentityAnotherMadeWhileItAsked) {
  // The guard passed on the empty home; while this run waits at its DNSSEC question, another enrols the
  // same business. Answered, it looks again under the set-up lock and leaves that enrolment alone.
  auto first = OnTerminal({"business", "--managed", std::string(kToken), std::string(kCID)}, service_->ClientEnv());
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->WaitForOutput("have DNSSEC?")) << first->Output();
  auto second = Business({"--managed", std::string(kToken), std::string(kCID)}, "n\nn\nn\n");
  ASSERT_EQ(second.exit_status, 0) << second.stderr_text;
  const std::string keys = home_.Read("keys/active/signing.pub");
  const std::string config = ConfigText();

  first->Type("n\nn\nn\n");
  EXPECT_EQ(first->Wait(), 0) << first->Output();
  EXPECT_THAT(first->Output(), HasSubstr("This machine is already enrolled for did:web:acme.example"));
  EXPECT_THAT(first->Output(), Not(HasSubstr("Generating")));
  EXPECT_EQ(home_.Read("keys/active/signing.pub"), keys);
  EXPECT_EQ(ConfigText(), config);
  EXPECT_EQ(Count(EnrolRoute::kPushDocument), 1u);
}

TEST_F(BusinessProgramTest, SelfManagedInputEndsBeforeARequiredAnswer) {
  auto run = Business({"--self-managed"}, DeadDomain() + "\ny\nAda Admin\n");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.stderr_text, "Error: input ended before \"Email address\" was answered\n");
  EXPECT_TRUE(std::filesystem::is_empty(home_.Path()));
}

// The domain answer becomes the DID as did:web writes it, and the deploy address is the one resolvers look
// at; an answer that no did:web DID can name is refused at the question, before anything is written.
TEST_F(BusinessProgramTest, SelfManagedDomainAnswers) {
  const std::string port = std::to_string(test::ClosedPort());
  const struct {
    std::string name;
    std::string domain;
    std::string did;  // empty: refused
    std::string url;
  } kCases[] = {
      {"host", "127.0.0.1", "did:web:127.0.0.1", "https://127.0.0.1/.well-known/did.json"},
      {"host:port", "127.0.0.1:" + port, "did:web:127.0.0.1%3A" + port,
       "https://127.0.0.1:" + port + "/.well-known/did.json"},
      {"host%3Aport", "127.0.0.1%3A" + port, "did:web:127.0.0.1%3A" + port,
       "https://127.0.0.1:" + port + "/.well-known/did.json"},
      {"host/path", "acme.example/path", "", ""},
      {"blanks", "a b.example", "", ""},
      {"#", "acme.example#frag", "", ""},
      {"..", "x/../../y", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home_.Path());
    std::filesystem::create_directories(home_.Path());
    auto run = Business({"--self-managed"}, c.domain + "\ny\nAda Admin\nada@acme.example\nAcme\nn\nn\nn\n");
    if (c.did.empty()) {
      EXPECT_EQ(run.exit_status, 1);
      EXPECT_EQ(run.stderr_text, "Error: invalid domain \"" + c.domain + "\": invalid did:web host in \"did:web:" +
                                     c.domain + "\"\n");
      EXPECT_THAT(run.stdout_text, Not(HasSubstr("Checking for existing DID")));
      EXPECT_TRUE(std::filesystem::is_empty(home_.Path()));
      continue;
    }
    ASSERT_EQ(run.exit_status, 0) << run.stderr_text << run.stdout_text;
    EXPECT_EQ(LoadConfig().profiles.at("active").did, c.did);
    auto document = didcore::ParseDIDDocument(home_.Read("did.json"));
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(document->id, c.did);
    EXPECT_THAT(run.stdout_text, HasSubstr("  DID:         " + c.did + "\n"));
    // The last step is the deployment: each file of the home at the address it must answer at.
    const std::string local = (home_.Path() / "did.json").native();
    EXPECT_THAT(run.stdout_text, EndsWith("\n  Next steps:\n    1. Deploy these files to your web server:\n"
                                          "         " + local + "       \u2192  " + c.url + "\n"
                                          "         " + local + ".vrfy  \u2192  " + c.url + ".vrfy\n"));
  }
}

// Only a 404 says that nothing is published at the DID's address. A site that is silent, a name that does not
// resolve, a refused connection or a failing server is said as what it is, and a fresh document (which,
// deployed, would replace whatever is published) is made only when the user confirms that nothing is
// published there; answered no, or with the input at its end, the set-up stops having written nothing.
TEST_F(BusinessProgramTest, SelfManagedBuildsFreshOnlyWhereTheSiteSaysNothingIsPublished) {
  auto ca = test::TestCa::Create();
  ASSERT_TRUE(ca.has_value()) << ca.error().Text();
  auto cert = ca->IssueServer();
  ASSERT_TRUE(cert.has_value()) << cert.error().Text();
  const std::filesystem::path ca_file = tmp_.Write("site-ca.pem", ca->CertPem());
  Trust(ca_file);
  auto answering = [&](int status) {
    auto peer = test::HttpsPeer::Start(*cert, [status](const test::SeenRequest&, https::Response& res) {
      res.status = status;
      res.body = status == 404 ? "not found" : "down for maintenance";
    });
    EXPECT_TRUE(peer.has_value()) << peer.error().Text();
    return peer ? std::move(*peer) : nullptr;
  };
  const auto failing = answering(503);
  const auto empty = answering(404);
  ASSERT_TRUE(failing && empty);
  // A site that takes the connection and never answers.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } close_silent{silent};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  auto port_domain = [](int port) { return "127.0.0.1%3A" + std::to_string(port); };
  const struct {
    std::string name;
    std::string domain;
    std::string said;  // the start of the line that says why the address could not be checked
  } kSites[] = {
      {"silent", port_domain(ntohs(address.sin_port)),
       "  could not check https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/.well-known/did.json: "},
      {"unresolvable", "quorvane-nowhere.invalid", "  could not check https://quorvane-nowhere.invalid/.well-known/did.json: "},
      {"refusing", DeadDomain(), "  could not check https://127.0.0.1:"},
      {"503", port_domain(failing->Port()),
       "  could not check " + failing->Url("/.well-known/did.json") + ": HTTP 503;"},
  };
  const std::string fresh_answers = "Ada Admin\nada@acme.example\nAcme\nn\nn\nn\n";
  for (const auto& site : kSites) {
    for (std::string_view answer : {"n\n", ""}) {
      SCOPED_TRACE(site.name + (answer.empty() ? ", input ended" : ", answered no"));
      std::filesystem::remove_all(home_.Path());
      std::filesystem::create_directories(home_.Path());
      auto run = Setup({"business", "--self-managed"}, site.domain + "\n" + std::string(answer),
                       {"QUORVANE_SITE_CHECK_TIMEOUT=1"});
      EXPECT_EQ(run.exit_status, 1) << run.stdout_text << run.stderr_text;
      EXPECT_THAT(run.stdout_text, HasSubstr(site.said.substr(0, site.said.size() - (site.said.ends_with(';') ? 1 : 0))));
      EXPECT_THAT(run.stdout_text, HasSubstr("  Is nothing published there yet"));
      EXPECT_THAT(run.stdout_text, Not(HasSubstr("fresh install")));
      EXPECT_THAT(run.stderr_text, StartsWith("Error: " + site.said.substr(2)));
      EXPECT_THAT(run.stderr_text, EndsWith("; nothing was changed\n"));
      EXPECT_TRUE(std::filesystem::is_empty(home_.Path()));
    }
  }
  // Confirmed: a domain whose web server does not exist yet is a real first set-up.
  std::filesystem::remove_all(home_.Path());
  std::filesystem::create_directories(home_.Path());
  auto confirmed = Setup({"business", "--self-managed"}, DeadDomain() + "\ny\n" + fresh_answers);
  ASSERT_EQ(confirmed.exit_status, 0) << confirmed.stderr_text << confirmed.stdout_text;
  EXPECT_THAT(confirmed.stdout_text, HasSubstr("  Fresh install.\n"));
  ExpectOneIdentity("ada@acme.example");
  // The server's own answer that there is nothing: no question.
  std::filesystem::remove_all(home_.Path());
  std::filesystem::create_directories(home_.Path());
  auto fresh = Setup({"business", "--self-managed"}, port_domain(empty->Port()) + "\n" + fresh_answers);
  ASSERT_EQ(fresh.exit_status, 0) << fresh.stderr_text << fresh.stdout_text;
  EXPECT_THAT(fresh.stdout_text, HasSubstr("  No existing DID found — fresh install.\n"));
  EXPECT_THAT(fresh.stdout_text, Not(HasSubstr("Is nothing published")));
  ExpectOneIdentity("ada@acme.example");
}

// On a console a refused domain is asked again; the answer that follows is taken.
TEST_F(BusinessProgramTest, SelfManagedAsksAgainForARefusedDomainOnAConsole) {
  const std::string domain = DeadDomain();
  auto program = OnTerminal({"business", "--self-managed"});
  ASSERT_NE(program, nullptr);
  ASSERT_TRUE(program->WaitForOutput("Domain name (e.g. example.com): ")) << program->Output();
  program->Type("a b.example\n");
  ASSERT_TRUE(program->WaitForOutput("  Invalid: invalid domain \"a b.example\": invalid did:web host in"))
      << program->Output();
  program->Type(domain + "\n");
  ASSERT_TRUE(program->WaitForOutput("Is nothing published there yet")) << program->Output();
  program->Type("y\n");
  ASSERT_TRUE(program->WaitForOutput("Full name: ")) << program->Output();
  program->Type("Ada Admin\nada@acme.example\nAcme\nn\nn\nn\n");
  EXPECT_EQ(program->Wait(), 0) << program->Output();
  EXPECT_EQ(LoadConfig().profiles.at("active").did, "did:web:" + domain);
}

// A document published at the DID's address under another DID is not taken over: keys added to it would be
// published under that DID while config.json named this one.
TEST_F(BusinessProgramTest, APublishedDocumentOfAnotherDIDIsRefused) {
  auto started = test::NginxServer::Start();
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  const std::unique_ptr<test::NginxServer> nginx = std::move(*started);
  Trust(nginx->CaFile());
  nginx->PublishDid("", OrgDocument("did:web:evil.example"));
  const std::string refusal = "Error: published document is did:web:evil.example, not " + nginx->Did() + " (" +
                              nginx->Url("/.well-known/did.json") + ")\n";

  // The trust store of Setup (not Enrol's, which trusts the enrolment service alone) holds nginx's CA.
  const std::string domain = nginx->Did().substr(std::string_view("did:web:").size());
  auto run = Setup({"business", "--self-managed"}, domain + "\n1\nsales\nsales@acme.example\nSam\n");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.stderr_text, refusal);
  EXPECT_TRUE(std::filesystem::is_empty(home_.Path()));

  // A staff profile is added to the home's own did.json, never to what the address serves: without one here
  // the addition stops before its questions, whatever is published.
  config::Config c;
  c.profiles["active"] = {.did = nginx->Did(), .key_type = "org", .key_id = "active"};
  c.active_profile = "active";
  SaveConfig(c);
  const std::string before = ConfigText();
  run = Setup({"business", "--profile"}, "1\nsales\nsales@acme.example\nSam\n");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.stderr_text, "Error: adding keys to an existing DID document needs that document: open " +
                                 (home_.Path() / "did.json").native() + ": no such file or directory\n");
  EXPECT_EQ(ConfigText(), before);
  EXPECT_FALSE(std::filesystem::exists(home_.Path() / "keys"));
  EXPECT_FALSE(std::filesystem::exists(home_.Path() / "did.json"));
}

// The end of the input at the key-purpose choice is said as at every other question.
TEST_F(BusinessProgramTest, InputEndingAtTheKeyPurposeChoice) {
  config::Config c;
  c.profiles["active"] = {.did = "did:web:" + DeadDomain(), .key_type = "org", .key_id = "active"};
  SaveConfig(c);
  home_.Write("did.json", OrgDocument(c.profiles["active"].did));
  auto run = Business({"--profile"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.stderr_text, "Error: input ended before \"Select (1/2)\" was answered\n");
  EXPECT_FALSE(std::filesystem::exists(home_.Path() / "keys"));
}

TEST_F(BusinessProgramTest, ProfileUnderALocalOrganisation) {
  const std::string org = "did:web:" + DeadDomain();
  auto run = Business({"--self-managed"}, org.substr(8) + "\ny\nAda\nada@acme.example\n\nn\nn\nn\n");
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  // The organisation's document is not reachable: the local did.json is the one keys are added to.
  run = Business({"--profile"}, "1\nsales\nsales@acme.example\nSam\n");
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text << run.stdout_text;
  EXPECT_THAT(run.stdout_text, StartsWith("  Quorvane — Add Staff / Department Profile\n"));
  EXPECT_THAT(run.stdout_text, ::testing::Not(HasSubstr("Add a trust registry")));
  const config::Config c = LoadConfig();
  EXPECT_EQ(c.profiles.at("sales").key_type, "department");
  auto document = didcore::ParseDIDDocument(home_.Read("did.json"));
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(didcore::Items(document->verification_method).size(), 6u);
  // The new profile is not the active one, so signing with it names it; and the organisation's document,
  // which now holds its keys, must go up again with its sidecar, each to its address.
  EXPECT_THAT(run.stdout_text, HasSubstr("  Sign documents with:\n      quorvane-sign <document> --profile sales\n"));
  const std::string local = (home_.Path() / "did.json").native();
  const std::string url = "https://127.0.0.1:" + org.substr(org.rfind("%3A") + 3) + "/.well-known/did.json";
  EXPECT_THAT(run.stdout_text,
              EndsWith("\n  Next steps:\n"
                       "    1. did.json changed (it now holds this profile's keys): deploy these files again:\n"
                       "         " + local + "       \u2192  " + url + "\n"
                       "         " + local + ".vrfy  \u2192  " + url + ".vrfy\n"));

  auto refused = Business({"--profile", "--deploy"});
  EXPECT_EQ(refused.exit_status, 2);
}

// A full disk while the key backup is written: the set-up ends with its warning and leaves no archive that
// looks like a backup (a truncated one under an archive's name), and no temporary file either.
TEST_F(BusinessProgramTest, ABackupThatFailsOnAFullDiskLeavesNoArchive) {
  const std::filesystem::path backups = home_.Path() / "keys" / "backup";
  std::filesystem::create_directories(backups);
  if (::mount("tmpfs", backups.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{backups};
  {
    std::ofstream filler(backups / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size())) {
    }
  }
  const std::string domain = DeadDomain();
  auto run = Business({"--self-managed"}, domain + "\ny\nAda\nada@acme.example\n\nn\nn\nn\n");
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text + run.stderr_text, HasSubstr("Warning: backup failed: "));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(backups)) {
    left.push_back(e.path().filename().native());
  }
  EXPECT_EQ(left, std::vector<std::string>{"filler"});
}

// A local did.json that cannot be the document the new keys go into is named with why, before any question.
TEST_F(BusinessProgramTest, AProfileAdditionNamesADocumentItCannotUse) {
  const std::string org = "did:web:" + DeadDomain();
  auto run = Business({"--self-managed"}, org.substr(8) + "\ny\nAda\nada@acme.example\n\nn\nn\nn\n");
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  const std::filesystem::path doc = home_.Path() / "did.json";
  std::filesystem::rename(doc, tmp_.Path() / "did.json");
  const struct {
    std::string_view name;
    std::function<void()> make;
    std::string cause;
  } kCases[] = {
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(doc.c_str(), 0600), 0); }, "open " + doc.native() + ": not a regular file"},
      {"a folder", [&] { std::filesystem::create_directory(doc); }, "open " + doc.native() + ": not a regular file"},
      {"missing", [] {}, "open " + doc.native() + ": no such file or directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    c.make();
    const std::string config_before = ConfigText();
    auto refused = Business({"--profile"}, "1\nhr\nhr@acme.example\nHal\n");
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.stderr_text,
              "Error: adding keys to an existing DID document needs that document: " + c.cause + "\n");
    EXPECT_EQ(ConfigText(), config_before);
    EXPECT_FALSE(std::filesystem::exists(home_.Path() / "keys" / "hr"));
    std::filesystem::remove_all(doc);
  }
}

TEST_F(BusinessProgramTest, ActivateWithoutConfigFails) {
  auto run = Business({"--activate", std::string(kToken), std::string(kCID)});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.stdout_text, "  Activating managed mode for: Acme\n");
  EXPECT_THAT(run.stderr_text, StartsWith("Error: failed to read config.json"));
  EXPECT_EQ(Count(EnrolRoute::kPushDocument), 0u);
}

TEST_F(BusinessProgramTest, Activate) {
  config::Config c;
  c.version = "3.1";
  c.environment = "dev";  // a dev token may only activate a dev installation
  c.profiles["active"] = {.did = "did:web:ACME.example", .key_type = "org"};
  c.profiles["hr"] = {.did = "did:web:hr.acme.example", .key_type = "department"};
  c.profiles["other"] = {.did = "did:web:notacme.example", .key_type = "org"};
  SaveConfig(c);
  home_.Write("did.json", "{not a document");
  auto run = Business({std::string(kToken), std::string(kCID), "--activate"});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_EQ(run.stdout_text,
            "  Activating managed mode for: Acme\n  Identity: acme.example (business, org)\n"
            "  Managed mode activated!\n");
  EXPECT_EQ(run.stderr_text, "");
  EXPECT_EQ(Count(EnrolRoute::kPushDocument), 0u);
  c = LoadConfig();
  EXPECT_EQ(c.version, "3.5");
  EXPECT_EQ(c.environment, "dev");
  EXPECT_EQ(c.Identity("acme.example")->api_token, kToken);
  EXPECT_EQ(c.profiles.at("active").identity, "acme.example");
  EXPECT_EQ(c.profiles.at("hr").identity, "acme.example");
  EXPECT_EQ(c.profiles.at("other").identity, "");

  // A readable document is pushed once; a failed push is a warning only.
  home_.Write("did.json", OrgDocument(kBusinessOrgDID));
  run = Business({"--activate", std::string(kToken), std::string(kCID)});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text, EndsWith("  DID pushed to managed service\n  Managed mode activated!\n"));
  EXPECT_EQ(Count(EnrolRoute::kPushDocument), 1u);
  service_->ScriptOnce(EnrolRoute::kPushDocument, test::EnrolAnswer::Reason(500, "down"));
  run = Business({"--activate", std::string(kToken), std::string(kCID)});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_THAT(run.stderr_text, StartsWith("Warning: failed to push DID: "));
  EXPECT_THAT(run.stdout_text, EndsWith("  Managed mode activated!\n"));
}

TEST_F(BusinessProgramTest, DeployRefusals) {
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::string answers;
    std::string document;  // what the service holds for the organisation; empty: nothing
    int status;
    std::string err;
  } kCases[] = {
      {"nothing published", {"--profile-name", "hr"}, "\n", "", 1, "Error pulling org DID: "},
      {"hyphen", {"--profile-name", "hr-team"}, "", OrgDocument(kBusinessOrgDID), 1,
       "Error: invalid profile name 'hr-team' (must be lowercase letters/digits)\n"},
      {"capital", {"--profile-name", "Server"}, "", OrgDocument(kBusinessOrgDID), 1,
       "Error: invalid profile name 'Server' (must be lowercase letters/digits)\n"},
      {"no name", {}, "\n", OrgDocument(kBusinessOrgDID), 1, "Error: profile name is required\n"},
      {"identity flag", {"--identity", "x"}, "", OrgDocument(kBusinessOrgDID), 2, ""},
      {"another organisation's document", {"--profile-name", "hr", "--email", "hr@acme.example"}, "",
       OrgDocument("did:web:evil.example"), 1,
       "Error pulling org DID: document is did:web:evil.example, not did:web:acme.example\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (!c.document.empty()) {
      service_->SetDocument(std::string(kCID), "", c.document);
    }
    std::vector<std::string> args = {"--deploy", std::string(kToken), std::string(kCID)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    service_->ClearRequests();
    auto run = Business(args, c.answers);
    EXPECT_EQ(run.exit_status, c.status);
    if (c.status == 1) {
      EXPECT_THAT(run.stderr_text, StartsWith(c.err));
    }
    EXPECT_EQ(Count(EnrolRoute::kPushDocument), 0u);
    if (c.name == "hyphen" || c.name == "capital" || c.name == "identity flag") {
      EXPECT_TRUE(service_->Requests().empty());
    } else if (c.name == "no name") {
      EXPECT_EQ(Count(EnrolRoute::kPullDocument), 0u);
    }
    EXPECT_FALSE(std::filesystem::exists(home_.Path() / "keys"));
    EXPECT_FALSE(std::filesystem::exists(ConfigFile()));
  }
}

TEST_F(BusinessProgramTest, DeployWithTheDefaultEmail) {
  service_->SetDocument(std::string(kCID), "", OrgDocument(kBusinessOrgDID));
  auto run = Business({"--deploy", std::string(kToken), std::string(kCID)}, "hr extra words\n\n");
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text << run.stdout_text;
  EXPECT_THAT(run.stdout_text, HasSubstr("  Business: Acme\n  Domain:   acme.example\n\n"
                                         "  Profile name (e.g. server, api, hr):   Email address [hr@acme.example]: "));
  EXPECT_THAT(run.stdout_text, EndsWith("  Department profile 'hr' deployed.\n"));
  const config::Config c = LoadConfig();
  EXPECT_EQ(c.profiles.at("hr").key_type, "department");
  EXPECT_EQ(c.profiles.at("hr").identity, "acme.example");
  EXPECT_EQ(c.email_map.at("hr@acme.example"), "hr");
  EXPECT_EQ(Count(EnrolRoute::kPushDocument), 1u);
}

}  // namespace
}  // namespace quorvane::setupcli
