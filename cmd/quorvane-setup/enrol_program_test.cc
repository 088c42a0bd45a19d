// Enrolment by token as a user runs it, against the enrolment-service double: business, member invite and
// professional accounts, the re-enrolment guard, and the refusals that come before any request.
#include <csignal>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_settings.h"
#include "cmd/quorvane-setup/program.h"
#include "cmd/quorvane-setup/program_run_fixture.h"
#include "internal/cache/cache.h"
#include "internal/config/lock.h"
#include "internal/didcore/document.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"
#include "platform/text/time.h"
#include "test/daemon.h"
#include "test/enrolment_double.h"

namespace quorvane::setupcli {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using test::EnrolRoute;

constexpr std::string_view kBizToken = "qvd_business0123456789abcdef";
constexpr std::string_view kBizUUID = "b7d1c0de-0000-4000-8000-000000000001";
constexpr std::string_view kOrgDID = "did:web:acme.example";
constexpr std::string_view kInviteToken = "qvd_invite0123456789abcdef";
constexpr std::string_view kProToken = "qvd_professional0123456789";
constexpr std::string_view kProUUID = "u-1234";

// NextSecond waits until the clock has reached the next whole second.
void NextSecond() {
  using std::chrono::system_clock;
  const auto now = std::chrono::floor<std::chrono::seconds>(system_clock::now());
  while (std::chrono::floor<std::chrono::seconds>(system_clock::now()) == now) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class EnrolProgramTest : public testing::SetupProgramTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartService());
    service_->AddBusiness({.uuid = std::string(kBizUUID), .token = std::string(kBizToken), .name = "Acme",
                           .org_did = std::string(kOrgDID), .contact_email = "it@acme.example",
                           .contact_name = "Ada Admin", .domain = "acme.example"});
    service_->AddProfessional({.uuid = std::string(kProUUID), .token = std::string(kProToken), .name = "Pat Pro",
                               .email = "pat@pro.example"});
  }
  void Invite(std::string slug) {
    service_->AddInvite(std::string(kBizUUID),
                        {.token = std::string(kInviteToken),
                         .member = {.uuid = "m-1", .email = "ann@acme.example", .display_name = "Ann Member",
                                    .slug = slug, .did = "did:web:acme.example:user:" + slug}});
  }
  // Written lists what the home directory holds, config.json's bytes included.
  std::vector<std::string> Written() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.Path())) {
      out.push_back(std::filesystem::relative(entry.path(), home_.Path()).native());
    }
    std::sort(out.begin(), out.end());
    out.push_back(ConfigText());
    return out;
  }
};

// The environment line names what chose the run's environment; a variable nobody set is never named.
TEST_F(EnrolProgramTest, TheEnvironmentLineNamesWhatChoseIt) {
  const struct {
    std::string name;
    std::vector<std::string> env;    // besides the fixture's, which unsets QUORVANE_ENV
    std::vector<std::string> flags;  // before the command
    bool recorded;                   // config.json records dev
    std::string line;
  } kCases[] = {
      {"the token", {}, {}, false, "  Environment: dev (the token's qvd_ prefix)\n"},
      {"the variable", {"QUORVANE_ENV=dev"}, {}, false, "  Environment: dev (QUORVANE_ENV)\n"},
      {"the flag", {}, {"--env", "dev"}, false, "  Environment: dev (--env)\n"},
      {"config.json", {}, {}, true, "  Environment: dev (config.json)\n"},
      {"the variable repeating config.json", {"QUORVANE_ENV=dev"}, {}, true, "  Environment: dev (QUORVANE_ENV)\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home_.Path());
    std::filesystem::create_directories(home_.Path());
    if (c.recorded) {
      config::Config recorded;
      recorded.environment = "dev";
      SaveConfig(recorded);
    }
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"--managed", std::string(kBizToken), "no-such-account"});
    std::vector<std::string> env = c.env;
    const std::vector<std::string> client = service_->ClientEnv();
    env.insert(env.end(), client.begin(), client.end());
    // An account the service does not know: the run ends after the environment line.
    auto run = Setup(args, "", env);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_THAT(run.stdout_text, EndsWith(c.line));
    EXPECT_THAT(run.stderr_text, StartsWith("Error: "));
  }
}

TEST_F(EnrolProgramTest, BusinessEnrolsOnceThenSaysSo) {
  auto run = Enrol({"--managed", std::string(kBizToken), std::string(kBizUUID)}, "n\nn\nn\n");
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text << run.stdout_text;
  EXPECT_THAT(run.stdout_text, StartsWith("  Environment: dev (the token's qvd_ prefix)\n"
                                          "  Detected: Business account (Acme)\n"
                                          "  Business: Acme\n  DID:      did:web:acme.example\n"
                                          "  Does acme.example have DNSSEC? [y/N] "
                                          "  Publish a TrustRegistry service in your DID document (a registry "
                                          "acme.example is a member of)? [y/N] "));
  EXPECT_THAT(run.stdout_text, HasSubstr("  Identity: acme.example (business, org)\n\n"));
  EXPECT_THAT(run.stdout_text, HasSubstr("  Add a trust registry your verifier should trust? [y/N] "));
  EXPECT_EQ(Count(EnrolRoute::kPushDocument), 1u);
  config::Config c = LoadConfig();
  EXPECT_EQ(c.environment, "dev");
  ASSERT_NE(c.Identity("acme.example"), nullptr);
  EXPECT_EQ(c.Identity("acme.example")->api_token, kBizToken);
  EXPECT_EQ(c.Identity("acme.example")->customer_id, kBizUUID);
  EXPECT_EQ(c.profiles.at("active").did, kOrgDID);
  EXPECT_EQ(c.profiles.at("active").identity, "acme.example");

  // Again: already enrolled, nothing changes and nothing is pushed.
  const std::vector<std::string> before = Written();
  run = Enrol({"--managed", std::string(kBizToken), std::string(kBizUUID)});
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_EQ(run.stdout_text,
            "  Environment: dev (config.json)\n  Detected: Business account (Acme)\n"
            "  Business: Acme\n  DID:      did:web:acme.example\n"
            "  This machine is already enrolled for did:web:acme.example (profile \"active\", identity business "
            "(org)).\n  Nothing was changed. To rotate its keys:  quorvane-keytool --rotate active\n"
            "  To check the installation:                quorvane-check\n");
  EXPECT_EQ(Written(), before);
  EXPECT_EQ(Count(EnrolRoute::kPushDocument), 1u);

  // The key file is gone and the document is published: the keys are somebody else's now.
  std::filesystem::remove(c.profiles.at("active").private_key_path);
  const std::vector<std::string> without_key = Written();
  run = Enrol({"--managed", std::string(kBizToken), std::string(kBizUUID)});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.stderr_text, StartsWith("Error: did:web:acme.example already has published keys (#active, "
                                          "#active-pq, #active-encrypt) — "));
  EXPECT_THAT(run.stderr_text, HasSubstr("it was enrolled on another machine.\n"));
  EXPECT_THAT(run.stderr_text,
              EndsWith("\n  To proceed anyway:  quorvane-setup --managed TOKEN UUID --replace-keys\n"));
  EXPECT_EQ(Written(), without_key);
  EXPECT_EQ(Count(EnrolRoute::kPushDocument), 1u);

  // With --replace-keys: the warning, and the enrolment goes on.
  run = Enrol({"--managed", std::string(kBizToken), std::string(kBizUUID), "--replace-keys"}, "n\nn\nn\n");
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stderr_text, StartsWith("  WARNING: did:web:acme.example already has published keys ("));
  EXPECT_THAT(run.stderr_text, EndsWith("\n  --replace-keys given: proceeding.\n\n"));
  EXPECT_EQ(Count(EnrolRoute::kPushDocument), 2u);
  EXPECT_TRUE(std::filesystem::exists(LoadConfig().profiles.at("active").private_key_path));
}

// An enrolment rewrites keys, did.json and config.json: a rotation left staged is finished or cleared first,
// and said, so that nothing of it waits to be put in place over what the enrolment wrote.
TEST_F(EnrolProgramTest, AnEnrolmentClearsAStaleRotationFirst) {
  auto run = Enrol({"--managed", std::string(kBizToken), std::string(kBizUUID)}, "n\nn\nn\n");
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  testing::WriteStaleJournal(home_.Path(), "active", "did.json");
  std::filesystem::remove(LoadConfig().profiles.at("active").private_key_path);  // so that it enrols again
  run = Enrol({"--managed", std::string(kBizToken), std::string(kBizUUID), "--replace-keys"}, "n\nn\nn\n");
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text, HasSubstr("  Cleared an interrupted key rotation of profile 'active': did.json "
                                         "changed after the rotation was staged, so what it staged was not put in "
                                         "place and the keys and did.json are as they are now;"));
  EXPECT_FALSE(std::filesystem::exists(home_.Path() / "keys" / "active" / ".rotation"));
  // did.json is the enrolment's: it publishes the key config.json signs with, and the check keeps it.
  const std::string written = home_.Read("did.json");
  auto doc = didcore::ParseDIDDocument(written);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->id, kOrgDID);
  auto check = test::Run(test::ProgramPath("quorvane-check"), {}, Env());
  EXPECT_THAT(check.stdout_text, Not(HasSubstr("Interrupted Key Rotations")));
  EXPECT_EQ(home_.Read("did.json"), written);
}

TEST_F(EnrolProgramTest, BusinessManagedModeTakesNoReplaceKeys) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"business", "--managed", "T", "C", "--replace-keys"},
        std::vector<std::string>{"professional", "--managed", "T", "U", "--replace-keys"}}) {
    auto run = Enrol(args);
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_THAT(run.stderr_text, HasSubstr("flag provided but not defined: -replace-keys"));
  }
  auto run = Enrol({"--pull", "--managed", "T", "U"});
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_THAT(run.stderr_text, HasSubstr("flag provided but not defined: -pull"));
  run = Enrol({"--managed", "T"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.stderr_text,
            "Usage: quorvane-setup --managed TOKEN UUID [--replace-keys]\n\n"
            "  TOKEN  API token from your Quorvane enrollment page\n"
            "  UUID   the ID shown beside it (your organisation's, or your hosted identity's)\n");
  EXPECT_TRUE(service_->Requests().empty());
}

// An account id that would name folders, DID parts or request paths is refused before any request.
TEST_F(EnrolProgramTest, AccountIdsAreCheckedFirst) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } kCases[] = {
      {{"--managed", "qvd_t", "../evil"}, "Error: UUID \"../evil\" is not an account id"},
      {{"professional", "--managed", "qvd_t", "u/1"}, "Error: UUID \"u/1\" is not an account id"},
      {{"business", "--managed", "qvd_t", "a b"}, "Error: CUSTOMER_ID \"a b\" is not an account id"},
      {{"business", "--activate", "qvd_t", ".."}, "Error: CUSTOMER_ID \"..\" is not an account id"},
      {{"business", "--deploy", "qvd_t", std::string(65, 'c')}, "Error: CID \"" + std::string(65, 'c') +
                                                                     "\" is not an account id"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.err);
    auto run = Enrol(c.args);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_THAT(run.stderr_text, StartsWith(c.err));
    EXPECT_EQ(std::count(run.stderr_text.begin(), run.stderr_text.end(), '\n'), 1);
  }
  EXPECT_TRUE(service_->Requests().empty());
  EXPECT_TRUE(std::filesystem::is_empty(home_.Path()));
}

TEST_F(EnrolProgramTest, TokenOfTheOtherEnvironment) {
  SaveConfig(config::Config{.version = "3.5", .environment = "prod", .profiles = {}});
  const std::string before = ConfigText();
  auto run = Enrol({"--managed", std::string(kBizToken), std::string(kBizUUID)});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.stderr_text, text::Sprintf("Error: this token was issued by %s, but this installation is prod\n"
                                           "  Use a prod token, or move the installation first: quorvane-setup "
                                           "--env dev\n",
                                           build::kDevAPIHost));
  EXPECT_TRUE(service_->Requests().empty());
  EXPECT_EQ(ConfigText(), before);
}

TEST_F(EnrolProgramTest, MemberSlugThatIsNoLabelIsRefused) {
  Invite("hr-team");
  auto run = Enrol({"--managed", std::string(kInviteToken), std::string(kBizUUID)});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.stderr_text, "Error: the service proposed an invalid profile label \"hr-team\"\n");
  EXPECT_EQ(run.stdout_text, "  Environment: dev (the token's qvd_ prefix)\n  Detected: Member invite (Acme)\n" +
                                 Rule(50, kDoubleRule) + "\n");
  EXPECT_TRUE(std::filesystem::is_empty(home_.Path()));
  EXPECT_EQ(Count(EnrolRoute::kInviteRedeem), 0u);
}

// What the invite look-up sends is held to the command line's rules before anything is shown or written:
// each row is refused with a line naming the field, and the home stays as it was.
TEST_F(EnrolProgramTest, HostileInviteAnswersAreRefusedBeforeAnythingIsWritten) {
  const auto invite = [](std::string_view business, std::string_view did, std::string_view name,
                         std::string_view slug) {
    return test::EnrolAnswer::Json(
        200, text::Sprintf(R"({"type":"member_invite","business_uuid":%s,"business_name":"Acme","org_did":)"
                           R"("did:web:acme.example","member":{"uuid":"m-1","email":"ann@acme.example",)"
                           R"("display_name":%s,"slug":"%s","did":%s,"visibility":"private"}})",
                           json::WriteCompact(json::Value::String(std::string(business))),
                           json::WriteCompact(json::Value::String(std::string(name))), slug,
                           json::WriteCompact(json::Value::String(std::string(did)))));
  };
  const std::string biz(kBizUUID);
  const struct {
    std::string name;
    test::EnrolAnswer answer;
    std::string error;
  } kCases[] = {
      {"member DID of another domain", invite(biz, "did:web:evil.example:user:ann", "Ann", "ann"),
       R"(unusable member DID "did:web:evil.example:user:ann" (not under the organisation's domain, )"
       R"(did:web:acme.example))"},
      {"member DID with escape bytes", invite(biz, "did:web:acme.example:user:x\x1b[2J", "Ann", "ann"),
       R"(unusable member DID "did:web:acme.example:user:x\x1b[2J" (not a valid did:web DID))"},
      {"member DID of the organisation itself", invite(biz, "did:web:acme.example", "Ann", "ann"),
       R"(unusable member DID "did:web:acme.example" (not under the organisation's domain, )"
       R"(did:web:acme.example))"},
      {"customer id that is a path", invite("other-biz/../x", "did:web:acme.example:user:ann", "Ann", "ann"),
       R"(unusable business id "other-biz/../x" (want 1 to 64 ASCII letters, digits and "-"))"},
      {"name with a line break", invite(biz, "did:web:acme.example:user:ann", "Ann\r\nFORGED", "ann"),
       R"(unusable member name "Ann\r\nFORGED" (control characters))"},
      {"slug of another profile", invite(biz, "did:web:acme.example:user:personal", "Ann", "personal"),
       R"(unusable member slug "personal" (it names another profile on this machine))"},
      // A ".." part is outside what any did:web DID may hold, so the DID is refused as such.
      {"member DID leading up", invite(biz, "did:web:acme.example:user:..", "Ann", "ann"),
       R"(unusable member DID "did:web:acme.example:user:.." (not a valid did:web DID))"},
      {"member DID leading up, escaped", invite(biz, "did:web:acme.example:user:%2e%2e", "Ann", "ann"),
       R"(unusable member DID "did:web:acme.example:user:%2e%2e" (not a valid did:web DID))"},
      {"member DID of the organisation's document", invite(biz, "did:web:acme.example:.well-known", "Ann", "ann"),
       R"(unusable member DID "did:web:acme.example:.well-known" (a part of its path leads out of the member's )"
       R"(own place))"},
      {"member DID with an empty part", invite(biz, "did:web:acme.example:user::ann", "Ann", "ann"),
       R"(unusable member DID "did:web:acme.example:user::ann" (not a valid did:web DID))"},
      {"5 MB name", invite(biz, "did:web:acme.example:user:ann", std::string(5'000'000, 'A'), "ann"),
       "unusable member name of 5000000 bytes (longer than 4096)"},
      {"name with a right-to-left override",
       invite(biz, "did:web:acme.example:user:ann", "Ann\xE2\x80\xAE" "gpj.exe", "ann"),
       R"(unusable member name "Ann\u202egpj.exe" (control characters))"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home_.Path());
    std::filesystem::create_directories(home_.Path());
    if (c.name == "slug of another profile") {
      config::Config mine;
      mine.version = std::string(config::kConfigVersion);
      mine.profiles.Make();
      mine.profiles["personal"] = {.did = "did:web:me.example", .key_type = "individual", .key_id = "personal"};
      mine.active_profile = "personal";
      mine.environment = "dev";
      ASSERT_TRUE(config::Save(mine, ConfigFile()).has_value());
    }
    const auto before = Written();
    service_->ScriptOnce(EnrolRoute::kInviteLookup, c.answer);
    auto run = Enrol({"--managed", std::string(kInviteToken), std::string(kBizUUID)});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.stderr_text, "Error: the enrolment service sent an " + c.error + "; nothing was written\n");
    EXPECT_THAT(run.stdout_text, Not(HasSubstr("Member:")));
    EXPECT_EQ(Written(), before);
    EXPECT_EQ(Count(EnrolRoute::kInviteRedeem), 0u);
  }
}

// Bytes that are no UTF-8 (a lone 0x9b, which an 8-bit terminal reads as CSI) pass the control-character
// rule but reach the terminal replaced.
TEST_F(EnrolProgramTest, InviteNamesReachTheTerminalSafe) {
  service_->AddInvite(std::string(kBizUUID),
                      {.token = std::string(kInviteToken),
                       .member = {.uuid = "m-1", .email = "ann@acme.example", .display_name = "Ann\x9b" "2J",
                                  .slug = "ann", .did = "did:web:acme.example:user:ann"}});
  auto run = Enrol({"--managed", std::string(kInviteToken), std::string(kBizUUID)});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text, HasSubstr("  Member:   Ann\xEF\xBF\xBD" "2J <ann@acme.example>\n"));
  EXPECT_THAT(run.stdout_text, HasSubstr("  Member:    Ann\xEF\xBF\xBD" "2J <ann@acme.example>\n"));
  EXPECT_EQ(run.stdout_text.find('\x9b'), std::string::npos);
}

// What the redemption answers is held to the same rules: the keys the installation made stay, config.json
// gets none of the answer (no token, no other customer, slug or DID), and the line names the field.
TEST_F(EnrolProgramTest, HostileRedeemAnswersAreRefusedAndNotStored) {
  const auto redeemed = [](std::string_view token, std::string_view business, std::string_view slug,
                           std::string_view did, std::string_view org = "did:web:acme.example") {
    return test::EnrolAnswer::Json(
        200, text::Sprintf(R"({"token":%s,"role":"member","business_uuid":"%s","org_did":"%s",)"
                           R"("member":{"uuid":"m-1","email":"ann@acme.example","slug":"%s","did":"%s"}})",
                           json::WriteCompact(json::Value::String(std::string(token))), business, org, slug, did));
  };
  const std::string biz(kBizUUID);
  const std::string did = "did:web:acme.example:user:ann";
  const struct {
    std::string name;
    test::EnrolAnswer answer;
    std::string error;
  } kCases[] = {
      {"token with a header in it", redeemed("tok\r\nX-Evil: 1", biz, "ann", did),
       R"(unusable member token "tok\r\nX-Evil: 1" (control characters))"},
      {"no token", redeemed("", biz, "ann", did), R"(unusable member token "" (empty))"},
      {"customer id that is a path", redeemed("tok", "other-biz/../x", "ann", did),
       R"(unusable business id "other-biz/../x" (want 1 to 64 ASCII letters, digits and "-"))"},
      {"slug of another profile", redeemed("tok", biz, "personal", did),
       R"(unusable member slug "personal" (the profile installed is ann))"},
      {"member DID of another domain", redeemed("tok", biz, "ann", "did:web:evil.example:user:x"),
       R"(unusable member DID "did:web:evil.example:user:x" (not under the organisation's domain, )"
       R"(did:web:acme.example))"},
      {"3 MB token", redeemed(std::string(3'000'000, 't'), biz, "ann", did),
       "unusable member token of 3000000 bytes (longer than 4096)"},
      // An answer that would move the member: another business, another organisation, another member.
      {"another business of another domain",
       redeemed("tok", "b-other", "ann", "did:web:evil.example:user:ann", "did:web:evil.example"),
       R"(unusable business id "b-other" (the invite names b7d1c0de-0000-4000-8000-000000000001))"},
      {"another organisation", redeemed("tok", biz, "ann", "did:web:evil.example:user:ann", "did:web:evil.example"),
       R"(unusable organisation DID "did:web:evil.example" (the invite names did:web:acme.example))"},
      {"another member", redeemed("tok", biz, "ann", "did:web:acme.example:user:bob"),
       R"(unusable member DID "did:web:acme.example:user:bob" (the invite names did:web:acme.example:user:ann))"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home_.Path());
    std::filesystem::create_directories(home_.Path());
    Invite("ann");
    service_->ScriptOnce(EnrolRoute::kInviteRedeem, c.answer);
    auto run = Enrol({"--managed", std::string(kInviteToken), std::string(kBizUUID)});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_THAT(run.stderr_text, StartsWith("Error: the invite was redeemed, but its answer is refused; your keys "
                                            "are in " + (home_.Path() / "keys" / "ann").native() + ": "));
    EXPECT_THAT(run.stderr_text, EndsWith("the enrolment service sent an " + c.error + "; nothing was written\n"));
    EXPECT_THAT(run.stdout_text, Not(HasSubstr("Member token saved")));
    const config::Config cfg = LoadConfig();
    const config::Identity* identity = cfg.Identity("acme.example");
    ASSERT_NE(identity, nullptr);
    EXPECT_EQ(identity->api_token, "");
    EXPECT_EQ(identity->customer_id, kBizUUID);
    EXPECT_EQ(identity->did, did);
    EXPECT_FALSE(identity->member.has_value());  // the member block comes from a redemption's answer only
    EXPECT_EQ(cfg.profiles.at("ann").did, did);
    EXPECT_EQ(cfg.profiles.count("personal"), 0u);
    // The one did.json is the member's own, as invited.
    int documents = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.Path())) {
      if (entry.path().filename() == "did.json") {
        const std::string rel = std::filesystem::relative(entry.path(), home_.Path()).native();
        auto doc = didcore::ParseDIDDocument(home_.Read(rel));
        ASSERT_TRUE(doc.has_value());
        EXPECT_EQ(doc->id, did);
        ++documents;
      }
    }
    EXPECT_EQ(documents, 1);
  }
}

// A business whose record carries control characters is refused before a question is asked; a name with
// C1-free but odd bytes still reaches the terminal safe.
TEST_F(EnrolProgramTest, BusinessRecordsAreCheckedAndShownSafe) {
  service_->AddBusiness({.uuid = std::string(kBizUUID), .token = std::string(kBizToken),
                         .name = "Acme\x1b[2J\r\nFORGED", .org_did = std::string(kOrgDID),
                         .contact_email = "it@acme.example", .contact_name = "Ada Admin", .domain = "acme.example"});
  auto run = Enrol({"--managed", std::string(kBizToken), std::string(kBizUUID)}, "n\nn\nn\n");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.stdout_text, HasSubstr("  Detected: Business account (Acme [2J  FORGED)\n"));
  EXPECT_EQ(run.stderr_text, "Error: the enrolment service sent an unusable business name "
                             "\"Acme\\x1b[2J\\r\\nFORGED\" (control characters); nothing was written\n");
  EXPECT_EQ(std::ranges::count(run.stdout_text + run.stderr_text, '\x1b'), 0);
  EXPECT_TRUE(std::filesystem::is_empty(home_.Path()));
}

TEST_F(EnrolProgramTest, MemberRedemptionFailsThenSucceeds) {
  Invite("ann");
  service_->ScriptOnce(EnrolRoute::kInviteRedeem, test::EnrolAnswer::Reason(500, "boom"));
  auto run = Enrol({"--managed", std::string(kInviteToken), std::string(kBizUUID)});
  EXPECT_EQ(run.exit_status, 1);
  const std::string keys = (home_.Path() / "keys" / "ann").native();
  EXPECT_THAT(run.stderr_text, StartsWith("Error: failed to redeem invite: "));
  EXPECT_THAT(run.stderr_text, EndsWith("\n  Your keys were generated in " + keys +
                                        "; the invite is still valid, run the same command again\n"));
  EXPECT_TRUE(std::filesystem::exists(keys + "/signing.pem"));
  ASSERT_NE(LoadConfig().Identity("acme.example"), nullptr);
  EXPECT_EQ(LoadConfig().Identity("acme.example")->api_token, "");
  // The profile is there, but the member is not yet: the sync says so, and how to finish.
  auto sync = Enrol({"--sync"});
  EXPECT_EQ(sync.exit_status, 0) << sync.stderr_text;
  EXPECT_THAT(sync.stdout_text, HasSubstr("  Skipped: the member enrolment of identity acme.example is not finished: "
                                          "its invite was never redeemed. Finish it with the invite: quorvane-setup "
                                          "--managed INVITE_TOKEN b7d1c0de-0000-4000-8000-000000000001\n"));
  EXPECT_EQ(Count(EnrolRoute::kMemberSync), 0u);

  // Run again (in a later second: the key backups are named by it): installs afresh and redeems. The test
  // changes config.json while the redemption is under way; the token is stored into the file as it is then.
  NextSecond();
  service_->ScriptOnce(EnrolRoute::kInviteRedeem, test::EnrolAnswer::HoldThenAnswer());
  auto running = std::async(std::launch::async, [&] {
    return Enrol({"--managed", std::string(kInviteToken), std::string(kBizUUID)});
  });

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Count(EnrolRoute::kInviteRedeem) < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(Count(EnrolRoute::kInviteRedeem), 2u);
  ASSERT_TRUE(config::Update(ConfigFile(), [](config::Config& c) -> errors::Status {
                c.profiles["meanwhile"] = {.did = "did:web:meanwhile.example", .key_type = "org"};
                return {};
              }).has_value());
  service_->Release();
  run = running.get();
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  const auto member = service_->Member(std::string(kBizUUID), "m-1");
  ASSERT_TRUE(member.has_value());
  const config::Config c = LoadConfig();
  const config::Identity* identity = c.Identity("acme.example");
  ASSERT_NE(identity, nullptr);
  EXPECT_EQ(identity->api_token, member->token);
  EXPECT_EQ(identity->customer_id, kBizUUID);
  ASSERT_TRUE(identity->member.has_value());
  EXPECT_EQ(identity->member->slug, "ann");
  EXPECT_EQ(identity->member->org_did, kOrgDID);
  EXPECT_EQ(c.profiles.count("meanwhile"), 1u);
  EXPECT_EQ(c.version, "3.5");
  EXPECT_EQ(c.environment, "dev");
  EXPECT_THAT(run.stdout_text, HasSubstr("  Member token saved to config.json (identity acme.example)\n"));
  EXPECT_THAT(run.stdout_text, HasSubstr("  Member:    Ann Member <ann@acme.example>\n  Business:  Acme\n"
                                         "  DID:       did:web:acme.example:user:ann\n"
                                         "  Profile:   ann (private)\n  Identity:  acme.example\n  \n"
                                         "  Sign with: quorvane-sign <document>\n"));
  const auto redeems = service_->Requests(EnrolRoute::kInviteRedeem);
  EXPECT_THAT(redeems.back().body, HasSubstr("\"agent\":\"quorvane-setup/1.6.0 windows\""));
}

// A member DID without a ":user:" or ":public:" part would have its document written as the home's did.json:
// on the organisation's machine it is refused, and the organisation's files stay byte for byte.
TEST_F(EnrolProgramTest, AMemberDIDWithoutAFolderOfItsOwnLeavesTheOrganisationsFiles) {
  ASSERT_EQ(Enrol({"--managed", std::string(kBizToken), std::string(kBizUUID)}, "n\nn\nn\n").exit_status, 0);
  const std::string document = home_.Read("did.json");
  const std::string sidecar = home_.Read("did.json.vrfy");
  const std::vector<std::string> before = Written();
  service_->AddInvite(std::string(kBizUUID),
                      {.token = std::string(kInviteToken),
                       .member = {.uuid = "m-2", .email = "bob@acme.example", .display_name = "Bob",
                                  .slug = "bob", .did = "did:web:acme.example:staff:bob"}});
  auto run = Enrol({"--managed", std::string(kInviteToken), std::string(kBizUUID)});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.stderr_text, "Error: the enrolment service sent an unusable member DID "
                             "\"did:web:acme.example:staff:bob\" (no \":user:\" or \":public:\" part: its document "
                             "would replace the organisation's did.json); nothing was written\n");
  EXPECT_EQ(home_.Read("did.json"), document);
  EXPECT_EQ(home_.Read("did.json.vrfy"), sidecar);
  EXPECT_EQ(Written(), before);
  EXPECT_EQ(Count(EnrolRoute::kInviteRedeem), 0u);
}

// An invite's address that already stands for another profile (in any capitals) stays that profile's, and
// the enrolment says so.
TEST_F(EnrolProgramTest, AnInvitesAddressHeldByAnotherProfileStaysItsOwn) {
  config::Config mine;
  mine.version = std::string(config::kConfigVersion);
  mine.environment = "dev";
  mine.profiles["ops"] = {.did = "did:web:ops.example", .key_type = "personal", .key_id = "ops"};
  mine.email_map["ANN@Acme.example"] = "ops";
  mine.active_profile = "ops";
  SaveConfig(mine);
  Invite("ann");
  auto run = Enrol({"--managed", std::string(kInviteToken), std::string(kBizUUID)});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text, HasSubstr("  Note: ann@acme.example already stands for profile ops; not mapped to "
                                         "ann\n"));
  const config::Config c = LoadConfig();
  EXPECT_EQ(c.email_map.size(), 1u);
  EXPECT_EQ(c.email_map.at("ANN@Acme.example"), "ops");
  EXPECT_EQ(c.profiles.count("ann"), 1u);
}

// When the published document cannot be read (an error answer, a body that is no document, another DID's),
// nothing says no keys are published: the enrolment stops and writes nothing, unless --replace-keys.
TEST_F(EnrolProgramTest, TheGuardStopsWhenThePublishedDocumentCannotBeChecked) {
  service_->SetDocument(std::string(kBizUUID), "",
                        R"({"id":"did:web:acme.example","verificationMethod":[{"id":"did:web:acme.example#active",)"
                        R"("type":"Ed25519VerificationKey2020"}]})");
  const struct {
    std::string name;
    test::EnrolAnswer answer;
    std::string why;
  } kCases[] = {
      {"503", test::EnrolAnswer::Reason(503, "busy"), R"(API error 503 GET: {"reason":"busy"})"},
      {"an id that is no text", test::EnrolAnswer::Json(200, R"({"id":5})"), "failed to parse API response"},
      {"an empty 200", test::EnrolAnswer::Empty(200), R"(the enrolment service's copy is of "")"},
      {"another DID's document", test::EnrolAnswer::Json(200, R"({"id":"did:web:other.example"})"),
       R"(the enrolment service's copy is of "did:web:other.example")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    service_->ScriptOnce(EnrolRoute::kPullDocument, c.answer);
    auto run = Enrol({"--managed", std::string(kBizToken), std::string(kBizUUID)}, "n\nn\nn\n");
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_THAT(run.stderr_text,
                StartsWith("Error: the published document of did:web:acme.example could not be checked: " + c.why));
    EXPECT_THAT(run.stderr_text, EndsWith("Nothing was written;\n  try again when the enrolment service answers.\n"
                                          "  To proceed anyway:  quorvane-setup --managed TOKEN UUID "
                                          "--replace-keys\n"));
    EXPECT_THAT(run.stdout_text, Not(HasSubstr("DNSSEC")));
    EXPECT_TRUE(std::filesystem::is_empty(home_.Path()));
  }
  EXPECT_EQ(Count(EnrolRoute::kPushDocument), 0u);

  service_->ScriptOnce(EnrolRoute::kPullDocument, test::EnrolAnswer::Reason(503, "busy"));
  auto run = Enrol({"--managed", std::string(kBizToken), std::string(kBizUUID), "--replace-keys"}, "n\nn\nn\n");
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stderr_text, StartsWith("  WARNING: the published document of did:web:acme.example could not be "
                                          "checked: API error 503 GET"));
  EXPECT_THAT(run.stderr_text, EndsWith("\n  --replace-keys given: proceeding.\n\n"));
  EXPECT_EQ(Count(EnrolRoute::kPushDocument), 1u);
}

// An enrolment killed while its push is under way leaves keys and config.json but no published document: the
// same command run again publishes the did.json of this machine instead of saying nothing needs doing.
TEST_F(EnrolProgramTest, AnEnrolmentKilledDuringItsPushIsPublishedByTheRerun) {
  service_->Script(EnrolRoute::kPushDocument, test::EnrolAnswer::Hold());
  auto enrolment = test::Daemon::Spawn(
      {test::ProgramPath("quorvane-setup").native(), "--managed", std::string(kBizToken), std::string(kBizUUID)},
      tmp_.Path() / "enrolment.log", Env(service_->ClientEnv()));
  ASSERT_TRUE(enrolment.has_value()) << enrolment.error().Text();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Count(EnrolRoute::kPushDocument) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(Count(EnrolRoute::kPushDocument), 1u);
  ASSERT_TRUE(enrolment->Signal(SIGKILL));
  while (!enrolment->Ended() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  service_->Unscript(EnrolRoute::kPushDocument);
  service_->Release();  // the held push ends unanswered: nothing was stored
  ASSERT_FALSE(service_->Document(std::string(kBizUUID), "").has_value());
  ASSERT_TRUE(std::filesystem::exists(LoadConfig().profiles.at("active").private_key_path));

  auto run = Enrol({"--managed", std::string(kBizToken), std::string(kBizUUID)});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text,
              EndsWith("  DID:      did:web:acme.example\n"
                       "  This machine is enrolled for did:web:acme.example, but the enrolment service holds no "
                       "did.json for it:\n  the enrolment stopped before its push. Publishing the did.json of this "
                       "machine...\n  Pushing DID to Quorvane managed service...\n  DID pushed to API\n"
                       "  did.json of did:web:acme.example is published.\n"));
  auto published = service_->Document(std::string(kBizUUID), "");
  ASSERT_TRUE(published.has_value());
  auto doc = didcore::ParseDIDDocument(*published);
  auto local = didcore::ParseDIDDocument(home_.Read("did.json"));
  ASSERT_TRUE(doc.has_value() && local.has_value());
  EXPECT_EQ(didcore::MarshalDIDDocument(*doc, false), didcore::MarshalDIDDocument(*local, false));

  // Published now: the next run finds nothing to do.
  run = Enrol({"--managed", std::string(kBizToken), std::string(kBizUUID)});
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text, HasSubstr("  This machine is already enrolled for did:web:acme.example"));
  EXPECT_EQ(Count(EnrolRoute::kPushDocument), 2u);
}

TEST_F(EnrolProgramTest, ProfessionalDIDAndProfile) {
  auto run = Enrol({"individual", "--managed", std::string(kProToken), std::string(kProUUID)}, "n\n");
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text << run.stdout_text;
  EXPECT_THAT(run.stderr_text, StartsWith("Note: 'individual' is now 'professional'; either works.\n"));
  const std::string did = text::Sprintf("did:web:users.%s:user:%s", build::kDevAPIHost, kProUUID);
  EXPECT_THAT(run.stdout_text, StartsWith("  Name:  Pat Pro\n  Email: pat@pro.example\n  UUID:  u-1234\n"));
  EXPECT_THAT(run.stdout_text, HasSubstr("  Identity: professional (professional)\n\n"));
  const config::Config c = LoadConfig();
  ASSERT_EQ(c.profiles.count(std::string(kProUUID)), 1u);
  EXPECT_EQ(c.profiles.at(std::string(kProUUID)).did, did);
  EXPECT_EQ(c.profiles.at(std::string(kProUUID)).identity, "professional");
  EXPECT_TRUE(service_->UserFile(std::string(kProUUID), "did.json").has_value());
}

// A professional's published document is found in the cache (its users domain does not resolve here); with
// no key file on this machine the enrolment is refused as another machine's.
TEST_F(EnrolProgramTest, ProfessionalPublishedElsewhereIsRefused) {
  const std::string did = text::Sprintf("did:web:users.%s:user:%s", build::kDevAPIHost, kProUUID);
  const std::string document = text::Sprintf(
      R"({"id": "%s", "verificationMethod": [{"id": "%s#active", "type": "Ed25519VerificationKey2020"}]})", did,
      did);
  ASSERT_TRUE(cache::PutAt(home_.Path() / "cache", cache::kKindDID, did, document, text::Time::Now()).has_value());
  const std::vector<std::string> before = Written();
  auto run = Enrol({"--managed", std::string(kProToken), std::string(kProUUID)});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.stderr_text,
              StartsWith("Error: " + did + " already has published keys (#active) — it was enrolled on another"));
  EXPECT_EQ(Written(), before);
  EXPECT_EQ(Count(EnrolRoute::kPushUserFile), 0u);
}

}  // namespace
}  // namespace quorvane::setupcli
