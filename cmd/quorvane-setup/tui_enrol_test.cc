// The menu's enrolments and set-ups called directly in a temporary home against the enrolment-service
// double, with standard output and error captured: summaries, the guard's and the token check's texts as
// errors, refusals before any request, how the activation's push went, and config.json written as the
// command-line twin writes it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "build_settings.h"
#include "cmd/quorvane-setup/captured_output.h"
#include "cmd/quorvane-setup/program_run_fixture.h"
#include "cmd/quorvane-setup/prompt_fixture.h"
#include "cmd/quorvane-setup/tui_operations.h"
#include "internal/config/environment.h"
#include "internal/setup/install.h"
#include "platform/text/strings.h"
#include "test/enrolment_double.h"
#include "test/testing.h"

namespace quorvane::setupcli {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using test::EnrolRoute;

constexpr std::string_view kToken = "qvd_business0123456789abcdef";
constexpr std::string_view kCID = "b7d1c0de-0000-4000-8000-000000000001";
constexpr std::string_view kOrgDID = "did:web:acme.example";
constexpr std::string_view kInviteToken = "qvd_invite0123456789abcdef";
constexpr std::string_view kProToken = "qvd_professional0123456789";
constexpr std::string_view kProUUID = "u-1234";

using testing::OrgDocument;

using testing::Quietly;

std::string Text(const OperationOutcome& out) { return out.err ? out.err->Text() : std::string(); }

class MenuEnrolTest : public testing::SetupFixture {
 protected:
  void SetUp() override {
    SetupFixture::SetUp();
    auto started = test::EnrolmentDouble::Start();
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    service_ = std::move(*started);
    api_url_.emplace("QUORVANE_API_URL", service_->Url().c_str());
    trust_.emplace("SSL_CERT_FILE", service_->CaFile().c_str());
    service_->AddBusiness({.uuid = std::string(kCID), .token = std::string(kToken), .name = "Acme",
                           .org_did = std::string(kOrgDID), .contact_email = "it@acme.example",
                           .contact_name = "Ada Admin", .domain = "acme.example"});
    service_->AddProfessional({.uuid = std::string(kProUUID), .token = std::string(kProToken), .name = "Pat Pro",
                               .email = "pat@pro.example"});
  }
  std::size_t Count(EnrolRoute route) const { return service_->Requests(route).size(); }
  void Invite(std::string slug) const {
    service_->AddInvite(std::string(kCID), {.token = std::string(kInviteToken),
                                            .member = {.uuid = "m-1", .email = "ann@acme.example",
                                                       .display_name = "Ann Member", .slug = slug,
                                                       .did = "did:web:acme.example:user:" + slug}});
  }
  OperationOutcome EnrolBusiness() const {
    return Quietly([] { return DoManagedSetup({.token = std::string(kToken), .account_id = std::string(kCID)}); });
  }
  config::Config LoadConfig() const {
    auto loaded = config::Load(ConfigFile());
    EXPECT_TRUE(loaded.has_value()) << loaded.error().Text();
    return loaded ? std::move(*loaded) : config::Config{};
  }
  void SaveConfig(config::Config c) const { ASSERT_TRUE(config::Save(c, ConfigFile()).has_value()); }
  // Written lists what the home directory holds, config.json's bytes included.
  std::vector<std::string> Written() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(home_.Path())) {
      out.push_back(fs::relative(entry.path(), home_.Path()).native());
    }
    std::sort(out.begin(), out.end());
    out.push_back(fs::exists(ConfigFile()) ? home_.Read("config.json") : "");
    return out;
  }

  std::unique_ptr<test::EnrolmentDouble> service_;
  std::optional<test::ScopedEnv> api_url_;
  std::optional<test::ScopedEnv> trust_;
};

// An enrolment whose push did not happen (the service refused it) is published when the menu enrols again,
// as the command line does.
TEST_F(MenuEnrolTest, AnEnrolmentWhosePushFailedIsPublishedTheNextTime) {
  service_->ScriptOnce(EnrolRoute::kPushDocument, test::EnrolAnswer::Reason(503, "busy"));
  OperationOutcome out = EnrolBusiness();
  EXPECT_THAT(Text(out), StartsWith("failed to push DID to API: API error 503 PUT"));
  ASSERT_FALSE(service_->Document(std::string(kCID), "").has_value());

  out = EnrolBusiness();
  ASSERT_FALSE(out.err) << Text(out);
  EXPECT_EQ(out.summary, "Account:  Business\nBusiness: Acme\nDID:      did:web:acme.example\n\n"
                         "This machine was enrolled already; its did.json is published now.");
  auto published = service_->Document(std::string(kCID), "");
  ASSERT_TRUE(published.has_value());
  auto doc = didcore::ParseDIDDocument(*published);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->id, kOrgDID);
  EXPECT_EQ(Count(EnrolRoute::kPushDocument), 2u);
}

TEST_F(MenuEnrolTest, BusinessEnrolsThenIsAlreadyEnrolledThenPublishedKeysAreRefused) {
  OperationOutcome out = EnrolBusiness();
  ASSERT_FALSE(out.err) << Text(out);
  EXPECT_EQ(out.summary, "Account:  Business\nBusiness: Acme\nDomain:   acme.example\nDID:      did:web:acme.example\n"
                         "Profile:  active\nIdentity: acme.example");
  EXPECT_EQ(Count(EnrolRoute::kPushDocument), 1u);
  const config::Config c = LoadConfig();
  EXPECT_EQ(c.environment, "dev");  // a fresh machine took the token's environment
  EXPECT_EQ(c.profiles.at("active").identity, "acme.example");
  EXPECT_EQ(c.Identity("acme.example")->api_token, kToken);
  // For the rest of the session (the menu's hint line names it), through the run's own setting: no setenv
  // from the worker.
  EXPECT_EQ(setup::EnvBanner(), "Environment: dev (the token's qvd_ prefix)");
  EXPECT_EQ(std::getenv("QUORVANE_ENV"), nullptr);

  const std::vector<std::string> before = Written();
  out = EnrolBusiness();
  EXPECT_EQ(Text(out), "This machine is already enrolled for did:web:acme.example (profile \"active\", identity "
                       "business (org)).\n  Nothing was changed. To rotate its keys:  quorvane-keytool --rotate "
                       "active\n  To check the installation:                quorvane-check");
  EXPECT_TRUE(out.summary.empty());
  EXPECT_EQ(Written(), before);

  fs::remove(c.profiles.at("active").private_key_path);
  const std::vector<std::string> without_key = Written();
  out = EnrolBusiness();
  EXPECT_THAT(Text(out), StartsWith("did:web:acme.example already has published keys (#active, "));
  EXPECT_THAT(Text(out), HasSubstr("it was enrolled on another machine.\n"));
  EXPECT_THAT(Text(out), EndsWith("\n  To proceed anyway:  quorvane-setup --managed TOKEN UUID --replace-keys"));
  EXPECT_EQ(Written(), without_key);
  EXPECT_EQ(Count(EnrolRoute::kPushDocument), 1u);
}

TEST_F(MenuEnrolTest, RefusalsComeBeforeAnyRequestAndWriteNothing) {
  const struct {
    std::string name;
    bool prod_installation;
    std::function<OperationOutcome()> run;
    std::string err;
  } kCases[] = {
      {"token of the other environment", true,
       [] { return DoManagedSetup({.token = std::string(kToken), .account_id = std::string(kCID)}); },
       text::Sprintf("this token was issued by %s, but this installation is prod\n  Use a prod token, or move the "
                     "installation first: quorvane-setup --env dev",
                     build::kDevAPIHost)},
      {"activation with a token of the other environment", true,
       [] { return DoActivate({.token = std::string(kToken), .customer_id = std::string(kCID)}); },
       text::Sprintf("this token was issued by %s, but this installation is prod", build::kDevAPIHost)},
      {"account id with a path", false, [] { return DoManagedSetup({.token = "qvd_t", .account_id = "../evil"}); },
       "Account ID \"../evil\" is not an account id"},
      {"customer id with a blank", false, [] { return DoActivate({.token = "qvd_t", .customer_id = "a b"}); },
       "Customer ID \"a b\" is not an account id"},
      {"deploy hr-team", false,
       [] { return DoDeploySetup({.token = std::string(kToken), .customer_id = std::string(kCID),
                                  .profile_name = "hr-team"}); },
       "invalid profile name 'hr-team' (must be lowercase letters/digits)"},
      {"deploy Server", false,
       [] { return DoDeploySetup({.token = std::string(kToken), .customer_id = std::string(kCID),
                                  .profile_name = "Server"}); },
       "invalid profile name 'Server' (must be lowercase letters/digits)"},
      {"add profile hr-team", true, [] { return DoAddProfile({.profile_name = "hr-team", .key_type = "department"}); },
       "invalid profile name 'hr-team' (must be lowercase letters/digits)"},
      {"add profile without config.json", false,
       [] { return DoAddProfile({.profile_name = "hr", .key_type = "department"}); },
       "no config.json found — run self-managed or managed setup first"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.Path());
    fs::create_directories(home_.Path());
    config::SetRunEnvironment(config::Environment());
    if (c.prod_installation) {
      SaveConfig({.version = "3.5", .environment = "prod", .profiles = {}});
    }
    const std::vector<std::string> before = Written();
    service_->ClearRequests();
    const OperationOutcome out = Quietly(c.run);
    EXPECT_THAT(Text(out), StartsWith(c.err));
    EXPECT_TRUE(service_->Requests().empty());
    EXPECT_EQ(Written(), before);
  }
}

TEST_F(MenuEnrolTest, MemberAndProfessionalAccounts) {
  Invite("hr-team");
  OperationOutcome out =
      Quietly([] { return DoManagedSetup({.token = std::string(kInviteToken), .account_id = std::string(kCID)}); });
  EXPECT_EQ(Text(out), "the service proposed an invalid profile label \"hr-team\"");
  EXPECT_TRUE(fs::is_empty(home_.Path()));

  Invite("ann");
  out = Quietly([] { return DoManagedSetup({.token = std::string(kInviteToken), .account_id = std::string(kCID)}); });
  ASSERT_FALSE(out.err) << Text(out);
  EXPECT_THAT(out.summary, StartsWith("Member:    Ann Member <ann@acme.example>\nBusiness:  Acme\n"
                                      "DID:       did:web:acme.example:user:ann\nProfile:   ann (private)\n"
                                      "Identity:  acme.example\n\nSign with: quorvane-sign <document>\n"));
  EXPECT_EQ(LoadConfig().Identity("acme.example")->api_token, service_->Member(std::string(kCID), "m-1")->token);

  // A professional on another machine (its own home).
  fs::remove_all(home_.Path());
  fs::create_directories(home_.Path());
  out = Quietly([] { return DoManagedSetup({.token = std::string(kProToken), .account_id = std::string(kProUUID)}); });
  ASSERT_FALSE(out.err) << Text(out);
  const std::string did = text::Sprintf("did:web:users.%s:user:%s", build::kDevAPIHost, kProUUID);
  EXPECT_EQ(out.summary, "Account:  Professional\nName:     Pat Pro\nEmail:    pat@pro.example\nDID:      " + did +
                             "\nProfile:  u-1234\nIdentity: professional");
  EXPECT_EQ(LoadConfig().profiles.at(std::string(kProUUID)).did, did);
  EXPECT_TRUE(service_->UserFile(std::string(kProUUID), "did.json").has_value());
}

// A member enrolment from the menu finishes or clears a pending rotation first, and the outcome says so as
// the menu's other set-ups do; the installer's own progress stays out of it.
TEST_F(MenuEnrolTest, AMemberEnrolmentSaysWhatBecameOfAPendingRotation) {
  Invite("ann");
  testing::WriteStaleJournal(home_.Path(), "active", "did.json");
  const OperationOutcome out =
      Quietly([] { return DoManagedSetup({.token = std::string(kInviteToken), .account_id = std::string(kCID)}); });
  ASSERT_FALSE(out.err) << Text(out);
  EXPECT_THAT(out.output, StartsWith("  Cleared an interrupted key rotation of profile 'active': did.json "
                                     "changed after the rotation was staged"));
  EXPECT_THAT(out.output, Not(HasSubstr("Business:")));
  EXPECT_FALSE(fs::exists(home_.Path() / "keys" / "active" / ".rotation"));
  EXPECT_TRUE(LoadConfig().profiles.contains("ann"));
}

TEST_F(MenuEnrolTest, TheActivationsStepsShowHowThePushWent) {
  OperationOutcome out =
      Quietly([] { return DoActivate({.token = std::string(kToken), .customer_id = std::string(kCID)}); });
  EXPECT_THAT(Text(out), StartsWith("no existing config.json: failed to read config.json"));

  config::Config c;
  c.version = "3.1";
  c.environment = "dev";
  c.profiles["active"] = {.did = "did:web:ACME.example", .key_type = "org"};
  c.profiles["hr"] = {.did = "did:web:hr.acme.example", .key_type = "department"};
  SaveConfig(c);
  const std::string base = text::Sprintf("Business: Acme\nCustomer: %s\nIdentity: acme.example\nMode:     MANAGED", kCID);
  const struct {
    std::string name;
    bool did_json;
    bool push_fails;
    bool passed;
    bool failed;
    std::string tail;
  } kCases[] = {
      {"no did.json: nothing pushed, the step skipped", false, false, false, false, ""},
      {"pushed", true, false, true, false, "\nDID:      pushed to service"},
      {"the push failed", true, true, false, true, "\nDID:      not pushed (API error 500 PUT: "},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    if (k.did_json) {
      home_.Write("did.json", OrgDocument(kOrgDID));
    }
    if (k.push_fails) {
      service_->ScriptOnce(EnrolRoute::kPushDocument, test::EnrolAnswer::Reason(500, "down"));
    }
    out = Quietly([] { return DoActivate({.token = std::string(kToken), .customer_id = std::string(kCID)}); });
    ASSERT_FALSE(out.err) << Text(out);
    EXPECT_THAT(out.summary, StartsWith(base + k.tail));
    ASSERT_EQ(out.steps.size(), 3u);
    EXPECT_TRUE(out.steps[0].passed && out.steps[1].passed);
    EXPECT_EQ(out.steps[2].passed, k.passed);
    EXPECT_EQ(out.steps[2].failed, k.failed);
  }
  c = LoadConfig();
  EXPECT_EQ(c.version, "3.5");
  EXPECT_EQ(c.profiles.at("active").identity, "acme.example");
  EXPECT_EQ(c.profiles.at("hr").identity, "acme.example");
  EXPECT_EQ(Count(EnrolRoute::kPushDocument), 2u);
}

TEST_F(MenuEnrolTest, DeployAddsADepartmentToTheOrganisationsDocument) {
  const DeployInput hr{.token = std::string(kToken), .customer_id = std::string(kCID), .profile_name = "hr"};
  OperationOutcome out = Quietly([&] { return DoDeploySetup(hr); });
  EXPECT_THAT(Text(out), StartsWith("pulling org DID: "));
  service_->SetDocument(std::string(kCID), "", OrgDocument("did:web:evil.example"));
  out = Quietly([&] { return DoDeploySetup(hr); });
  EXPECT_EQ(Text(out), "pulling org DID: document is did:web:evil.example, not did:web:acme.example");
  EXPECT_TRUE(fs::is_empty(home_.Path()));

  service_->SetDocument(std::string(kCID), "", OrgDocument(kOrgDID));
  out = Quietly([&] { return DoDeploySetup(hr); });
  ASSERT_FALSE(out.err) << Text(out);
  // No e-mail given: the profile name at the organisation's host.
  EXPECT_EQ(out.summary, "Profile:  hr\nType:     department\nEmail:    hr@acme.example\nDID:      did:web:acme.example");
  const config::Config c = LoadConfig();
  EXPECT_EQ(c.profiles.at("hr").key_type, "department");
  EXPECT_EQ(c.profiles.at("hr").identity, "acme.example");
  EXPECT_EQ(c.email_map.at("hr@acme.example"), "hr");
  ASSERT_EQ(Count(EnrolRoute::kPushDocument), 1u);
  EXPECT_THAT(*service_->Document(std::string(kCID), ""), HasSubstr("did:web:acme.example#hr"));
}

TEST_F(MenuEnrolTest, AddedProfilesFindTheirOrganisation) {
  // Only a professional identity: no business to publish for.
  SaveConfig({.version = "3.5",
              .profiles = {{"u-1", {.did = "did:web:users.x:user:u-1", .key_type = "individual",
                                    .identity = "professional"}}},
              .identities = {{"professional", {.kind = "professional", .did = "did:web:users.x:user:u-1"}}}});
  OperationOutcome out = Quietly([] { return DoAddProfile({.profile_name = "hr", .key_type = "department"}); });
  EXPECT_THAT(Text(out), HasSubstr("business identity"));
  // Self-managed, its only profile an individual one: no organisation.
  SaveConfig({.version = "3.5", .profiles = {{"u-1", {.did = "did:web:users.x:user:u-1", .key_type = "individual"}}}});
  out = Quietly([] { return DoAddProfile({.profile_name = "hr", .key_type = "department"}); });
  EXPECT_EQ(Text(out), "no organisation DID found in existing configuration");

  // Under an enrolled business: the business identity's credentials, keys added to the home did.json.
  fs::remove(ConfigFile());
  ASSERT_FALSE(EnrolBusiness().err);
  out = Quietly([] {
    return DoAddProfile({.profile_name = "bob", .email = "bob@acme.example", .full_name = "Bob", .key_type = "personal"});
  });
  ASSERT_FALSE(out.err) << Text(out);
  EXPECT_EQ(out.summary, "Profile:  bob\nType:     personal\nEmail:    bob@acme.example\nDID:      did:web:acme.example");
  const config::Config c = LoadConfig();
  EXPECT_EQ(c.profiles.at("bob").key_type, "personal");
  EXPECT_EQ(c.profiles.at("bob").identity, "acme.example");
  EXPECT_THAT(home_.Read("did.json"), HasSubstr("did:web:acme.example#bob"));
}

// The command line's twin of each set-up writes the same config.json, apart from its creation time and the
// home it lies in.
class TwinTest : public MenuEnrolTest {
 protected:
  std::string Normalised(const fs::path& home) const {
    std::ifstream in(home / "config.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    text = std::regex_replace(text, std::regex(R"("created": "[^"]*")"), R"("created": "")");
    return text::ReplaceAll(text, home.native(), "HOME");
  }
  // Cli runs the built program in its own home with `answers` on standard input.
  test::RunResult Cli(const test::TempHome& home, const std::vector<std::string>& args, std::string_view answers) {
    std::vector<std::string> env = home.Env();
    for (const std::string& e : service_->ClientEnv()) {
      env.push_back(e);
    }
    env.push_back("QUORVANE_ENV");
    env.push_back("QUORVANE_CACHE_MAX_AGE");
    return test::Run(test::ProgramPath("quorvane-setup"), args, test::EnvVars(env), answers);
  }
};

TEST_F(TwinTest, EachSetUpWritesWhatItsCommandLineTwinWrites) {
  const std::string dead = "127.0.0.1%3A" + std::to_string(test::ClosedPort());
  // An installation some set-ups start from: a self-managed organisation of that domain, recorded as dev.
  auto organisation = [](std::string domain) {
    return [domain] {
      test::ScopedEnv dev("QUORVANE_ENV", "dev");
      return DoSelfManagedSetup(
          {.domain = domain, .full_name = "Ada Admin", .email = "ada@acme.example", .nothing_published = true});
    };
  };
  const struct {
    std::string name;
    std::function<OperationOutcome()> prepare;  // in each home first; none: a fresh machine
    std::vector<std::string> args;
    std::string answers;
    std::function<OperationOutcome()> menu;
    bool org_document;  // the service holds the organisation's document
  } kCases[] = {
      {"self-managed", nullptr, {"business", "--self-managed"},
       dead + "\ny\nAda Admin\nada@acme.example\nAcme\nn\nn\nn\n",
       [&] {
         return DoSelfManagedSetup(
             {.domain = dead, .full_name = "Ada Admin", .email = "ada@acme.example", .organisation = "Acme",
              .nothing_published = true});
       },
       false},
      {"managed business", nullptr, {"--managed", std::string(kToken), std::string(kCID)}, "n\nn\nn\n",
       [] { return DoManagedSetup({.token = std::string(kToken), .account_id = std::string(kCID)}); }, false},
      {"deploy", nullptr,
       {"business", "--deploy", std::string(kToken), std::string(kCID), "--profile-name", "hr", "--email",
        "hr@acme.example"},
       "",
       [] {
         return DoDeploySetup({.token = std::string(kToken), .customer_id = std::string(kCID), .profile_name = "hr",
                               .email = "hr@acme.example"});
       },
       true},
      {"added department profile", organisation(dead), {"business", "--profile"}, "1\nsales\nsales@acme.example\nSam\n",
       [] {
         return DoAddProfile(
             {.profile_name = "sales", .email = "sales@acme.example", .full_name = "Sam", .key_type = "department"});
       },
       false},
      {"activation", organisation("acme.example"), {"business", "--activate", std::string(kToken), std::string(kCID)},
       "", [] { return DoActivate({.token = std::string(kToken), .customer_id = std::string(kCID)}); }, false},
  };
  // Each run starts with what the case has published: the organisation's document, or nothing (a pull answers
  // 404), not what the previous run pushed.
  const auto Publish = [&](bool org_document) {
    if (org_document) {
      service_->SetDocument(std::string(kCID), "", OrgDocument(kOrgDID));
    } else {
      service_->RemoveDocument(std::string(kCID), "");
    }
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test::TempHome cli_home;
    test::TempHome menu_home;
    for (const test::TempHome* home : {&cli_home, &menu_home}) {
      if (c.prepare) {
        test::ScopedEnv in_home("QUORVANE_HOME", home->Path().c_str());
        ASSERT_FALSE(Quietly(c.prepare).err);
      }
    }
    Publish(c.org_document);
    const test::RunResult run = Cli(cli_home, c.args, c.answers);
    ASSERT_EQ(run.exit_status, 0) << run.stderr_text << run.stdout_text;

    test::ScopedEnv in_menu_home("QUORVANE_HOME", menu_home.Path().c_str());
    config::SetRunEnvironment(config::Environment());
    Publish(c.org_document);
    const OperationOutcome out = Quietly(c.menu);
    ASSERT_FALSE(out.err) << Text(out);
    EXPECT_THAT(Normalised(cli_home.Path()), HasSubstr("\"privateKeyPath\": \"HOME/keys/"));
    EXPECT_EQ(Normalised(menu_home.Path()), Normalised(cli_home.Path()));
  }
}

}  // namespace
}  // namespace quorvane::setupcli
