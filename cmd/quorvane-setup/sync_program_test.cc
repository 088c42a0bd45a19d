// --sync as a member runs it: the built quorvane-setup on a member's machine (the enrolment-service double
// holding the member and its grants, nginx serving the organisation's documents).
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quorvane-setup/program_run_fixture.h"
#include "internal/didcore/document.h"
#include "internal/keygen/keygen.h"
#include "internal/pemio/keyfile.h"
#include "internal/sync/state.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "test/member_machine.h"
#include "test/testing.h"

namespace quorvane::setupcli {
namespace {

namespace testutil = sharedprofile::testutil;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class SyncProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = test::MemberMachine::Start();
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    machine_ = std::move(*m);
    ASSERT_TRUE(machine_->WriteConfig());
  }
  test::RunResult Sync(std::vector<std::string> args = {"--sync"}) const {
    return test::Run(test::ProgramPath("quorvane-setup"), args, test::EnvVars(machine_->Env()));
  }
  void Grant(const test::GrantSpec& wanted) {
    auto granted = machine_->Grant(wanted);
    ASSERT_TRUE(granted.has_value()) << granted.error().Text();
  }
  test::EnrolmentDouble& Enrolment() const { return machine_->Enrolment(); }

  std::unique_ptr<test::MemberMachine> machine_;
};

TEST_F(SyncProgramTest, InstallsAndReportsWhatIsStillPending) {
  Grant({.name = "sales"});
  Grant({.name = "hashed", .sha256 = std::string(64, '0')});
  auto run = Sync();
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_EQ(run.stderr_text, "");
  // Progress lines of the pass, each indented, then the identity's summary.
  EXPECT_THAT(run.stdout_text, StartsWith("  member " + machine_->MemberDid() + " is active\n"));
  EXPECT_THAT(run.stdout_text, HasSubstr("  installed shared profile sales (v1)\n"));
  EXPECT_THAT(run.stdout_text,
              EndsWith("  Identity: acme\n"
                       "  Member status: active\n"
                       "  Installed shared profile: sales@1\n"
                       "  Pending grants: [hashed@1 (failed: grant bytes do not match the announced sha256)]\n"
                       "  up to date\n"));
  ASSERT_FALSE(Enrolment().Acks().empty());
  for (const auto& ack : Enrolment().Acks()) {
    EXPECT_EQ(ack.agent, "quorvane-setup/1.6.0 windows");
  }
}

// The pass rewrites keys, documents and config.json: a rotation left staged is finished or cleared first and
// said, and what the pass wrote stays.
TEST_F(SyncProgramTest, APassClearsAStaleRotationFirst) {
  Grant({.name = "sales"});
  auto run = Sync();
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  const std::string published = machine_->Home().Read("public/sales/did.json");
  testing::WriteStaleJournal(machine_->Home().Path(), "sales", "public/sales/did.json");
  run = Sync({"--sync", "--force"});
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text, StartsWith("  Cleared an interrupted key rotation of profile 'sales': "
                                          "public/sales/did.json changed after the rotation was staged"));
  EXPECT_FALSE(std::filesystem::exists(machine_->Home().Path() / "keys" / "sales" / ".rotation"));
  EXPECT_EQ(machine_->Home().Read("public/sales/did.json"), published);
}

// A writer killed while it held the config lock leaves the lock file naming a dead process: the next pass
// runs at once and installs what it is granted.
TEST_F(SyncProgramTest, AWriterKilledUnderTheConfigLockBlocksNoPass) {
  Grant({.name = "sales"});
  test::LeaveLockOfAKilledHolder(machine_->Home().Path() / ".quorvane.lock");
  auto run = Sync();
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_EQ(run.stderr_text, "");
  EXPECT_THAT(run.stdout_text, HasSubstr("  installed shared profile sales (v1)\n"));
  EXPECT_TRUE(std::filesystem::exists(machine_->Home().Path() / "keys" / "sales"));
  EXPECT_FALSE(std::filesystem::exists(machine_->Home().Path() / ".quorvane.lock"));
}

TEST_F(SyncProgramTest, NothingChangedUntilForced) {
  auto run = Sync();
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text, EndsWith("  Identity: acme\n  Member status: active\n  up to date\n"));

  run = Sync();
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_THAT(run.stdout_text, EndsWith("  Identity: acme\n  Up to date (nothing changed since the last pass).\n"));

  run = Sync({"--sync", "--force", "--identity", "acme"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_THAT(run.stdout_text, HasSubstr("  Member status: active\n"));
}

TEST_F(SyncProgramTest, SuspendedMemberIsShownWithTheReason) {
  Enrolment().ScriptOnce(test::EnrolRoute::kMemberSync,
                         test::EnrolAnswer::Json(200, R"({"member":{"did":")" + machine_->MemberDid() +
                                                          R"(","status":"suspended"},"grants":[]})"));
  auto run = Sync();
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text,
              EndsWith("  Identity: acme\n  Member status: suspended\n"
                       "  member is suspended by the business admin; signing as this member is refused until "
                       "reactivated\n"));
}

TEST_F(SyncProgramTest, AFailedIdentityIsAnErrorAndTheNextStillRuns) {
  config::Config c = machine_->MemberConfig();
  config::Identity other = c.identities.at(std::string(test::kMemberIdentity));
  other.api_token = "not-a-token";
  c.identities["aaa"] = other;
  ASSERT_TRUE(machine_->WriteConfig(c));
  auto run = Sync();
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.stderr_text, StartsWith("  Error: sync poll failed: API error 401 GET: "));
  EXPECT_EQ(std::ranges::count(run.stderr_text, '\n'), 1);
  const auto first = run.stdout_text.find("  Identity: aaa\n");
  const auto second = run.stdout_text.find("  Identity: acme\n  Member status: active\n");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
}

TEST_F(SyncProgramTest, WithoutConfigOrWithoutSyncNothingIsPolled) {
  std::filesystem::remove(machine_->Home().Path() / "config.json");
  auto run = Sync();
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.stdout_text, "  Skipped: no config.json\n");
  EXPECT_EQ(run.stderr_text, "");

  ASSERT_TRUE(machine_->WriteConfig());
  run = Sync({"--force", "--identity", "acme"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_THAT(run.stderr_text, StartsWith("Quorvane Setup v1.6.0"));
  EXPECT_TRUE(Enrolment().Requests(test::EnrolRoute::kMemberSync).empty());
}

// A grant whose signing key the service made, with a signer document and a profile document that only the
// service holds: nothing is installed, the grant stays pending with the reason, and once the signer's own
// domain serves its document the grant installs.
TEST_F(SyncProgramTest, OnlyTheSignersOwnDomainAuthenticatesAGrant) {
  auto ghost = testutil::MakeSigner(machine_->OrgDid() + ":public:ghost", "ghost");
  ASSERT_TRUE(ghost.has_value());
  Grant({.name = "evil", .publish = false, .staged_profile = true, .staged_signer = true, .signer = &*ghost});
  const auto before = machine_->Snapshot();
  auto run = Sync();
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  const std::string reason = "signer " + ghost->did +
                             " is not served by its own domain (a copy from the service does not count): HTTP 404 "
                             "fetching https://";
  EXPECT_THAT(run.stdout_text, HasSubstr("  Pending grants: [evil@1 (failed: " + reason));
  EXPECT_THAT(run.stdout_text, Not(HasSubstr("installed shared profile evil")));
  EXPECT_EQ(machine_->Snapshot(), before);
  ASSERT_FALSE(Enrolment().Acks().empty());
  EXPECT_EQ(Enrolment().Acks().back().state, "failed");

  machine_->Nginx().PublishDid("public:ghost", didcore::MarshalDIDDocument(ghost->document, true));
  run = Sync();
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text, HasSubstr("  Installed shared profile: evil@1\n"));
  EXPECT_TRUE(std::filesystem::exists(machine_->Home().Path() / "keys" / "evil" / "signing.pem"));
}

// The bundle's addresses take none that already stand for another profile: the member's own stays the
// member's, and the line says which was left.
TEST_F(SyncProgramTest, AGrantMapsOnlyAddressesNoOtherProfileHolds) {
  Grant({.name = "sales", .emails = {"alice@acme.test", "sales@acme.test", "bad\x1b[2J@acme.test"}});
  auto run = Sync();
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  const std::string note = "alice@acme.test already stands for profile alice; not mapped to sales";
  EXPECT_THAT(run.stdout_text, HasSubstr("  installed shared profile sales (v1)\n  " + note + "\n"));
  EXPECT_THAT(run.stdout_text, HasSubstr("  Note: " + note + "\n"));
  EXPECT_THAT(run.stdout_text, HasSubstr("  Note: address \"bad\\x1b[2J@acme.test\" is not an e-mail address; "
                                         "not mapped to sales\n"));
  auto cfg = config::Load(machine_->Home().Path() / "config.json");
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->email_map.size(), 2u);
  EXPECT_EQ(cfg->email_map.at("alice@acme.test"), "alice");
  EXPECT_EQ(cfg->email_map.at("sales@acme.test"), "sales");
}

// A shared profile that another identity of this machine holds is neither replaced by this identity's grant
// of the same name nor removed by its revocation.
TEST_F(SyncProgramTest, AGrantLeavesAnotherIdentitysProfileAlone) {
  config::Config c = machine_->MemberConfig();
  const std::filesystem::path keys = machine_->Home().Path() / "keys" / "sales";
  c.profiles["sales"] = config::Profile{.did = machine_->ProfileDid("sales"),
                                        .key_type = "shared",
                                        .key_id = "sales",
                                        .private_key_path = (keys / "signing.pem").native(),
                                        .identity = "other-member",
                                        .grant_version = 1};
  c.email_map["sales@acme.test"] = "sales";
  ASSERT_TRUE(machine_->WriteConfig(c));
  for (const char* file : {"signing.pem", "signing.pub", "encryption.pem", "encryption.pub"}) {
    machine_->Home().Write(std::string("keys/sales/") + file, "the other member's key");
  }
  machine_->Home().Write("public/sales/did.json", "{}");
  const auto before = machine_->Snapshot();
  const std::string refusal = R"(profile "sales" on this machine belongs to identity "other-member"; leaving it alone)";

  Grant({.name = "sales", .version = 2});
  auto run = Sync();
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text, HasSubstr("  Pending grants: [sales@2 (failed: " + refusal + ")]\n"));
  EXPECT_EQ(machine_->Snapshot(), before);

  Enrolment().AddGrant(std::string(test::kBusiness), std::string(test::kMemberUUID),
                       {.profile = "sales", .version = 2, .state = "revoked"});
  run = Sync({"--sync", "--force"});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text, HasSubstr("  remove sales: " + refusal + "\n"));
  EXPECT_THAT(run.stdout_text, HasSubstr("  Pending grants: [sales@2 (remove failed)]\n"));
  EXPECT_EQ(machine_->Snapshot(), before);
}

// A sync answer that would make the member someone else (a DID of another domain, escape bytes in it, a
// managed registry with a line break in its token) is refused whole: config.json, the keys and the
// documents stay, and the line names the field.
TEST_F(SyncProgramTest, AnAnswerThatRewritesTheMemberIsRefusedWhole) {
  Grant({.name = "sales"});
  const auto answer = [&](std::string_view did, std::string_view registry_token) {
    return test::EnrolAnswer::Json(
        200, R"({"member":{"did":)" + json::WriteCompact(json::Value::String(std::string(did))) +
                 R"(,"status":"active"},"grants":[{"profile":"sales","version":1,"state":"pending"}],)"
                 R"("trust_registries":[{"did":"did:web:r.test","name":"R","endpoint":"https://r.test",)"
                 R"("query_token":)" + json::WriteCompact(json::Value::String(std::string(registry_token))) + "}]}");
  };
  const struct {
    std::string name;
    test::EnrolAnswer answer;
    std::string error;
  } kCases[] = {
      {"member DID of another domain", answer("did:web:evil.example:user:x\x1b[31m", ""),
       R"(member DID "did:web:evil.example:user:x\x1b[31m" (not a valid did:web DID))"},
      {"member DID of another domain, well formed", answer("did:web:evil.example:user:x", ""),
       R"(member DID "did:web:evil.example:user:x" (not under the organisation's domain, )" + machine_->OrgDid() +
           ")"},
      {"registry token with a line break", answer(machine_->MemberDid(), "t\r\nX: 1"),
       R"(trust registry query token "t\r\nX: 1" (control characters))"},
  };
  const auto before = machine_->Snapshot();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Enrolment().ScriptOnce(test::EnrolRoute::kMemberSync, c.answer);
    auto run = Sync();
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.stderr_text,
              "  Error: the enrolment service sent an unusable " + c.error + "; nothing was written\n");
    EXPECT_EQ(machine_->Snapshot(), before);
  }
  EXPECT_TRUE(Enrolment().Requests(test::EnrolRoute::kMemberGrant).empty());
  EXPECT_TRUE(Enrolment().Acks().empty());
}

// A text too large to store (3,000,000 "<", each written \u003c in config.json: 18 MB, more than the programs
// read) or one with a bidirectional control is refused before anything is written, and every program goes on
// reading the home.
TEST_F(SyncProgramTest, ARegistryTextTooLargeToStoreIsRefusedAndTheProgramsGoOn) {
  const auto answer = [&](std::string_view name) {
    return test::EnrolAnswer::Json(
        200, R"({"member":{"did":")" + machine_->MemberDid() + R"(","status":"active"},"grants":[],)"
                 R"("trust_registries":[{"did":"did:web:r.test","name":")" + std::string(name) +  // as sent: raw
                 R"(","endpoint":"https://r.test","query_token":"t"}]})");
  };
  const struct {
    std::string name;
    std::string registry_name;
    std::string error;
  } kCases[] = {
      {"3 MB name", std::string(3'000'000, '<'), "trust registry name of 3000000 bytes (longer than 4096)"},
      {"right-to-left override", "Registry\xE2\x80\xAE" "evil", R"(trust registry name "Registry\u202eevil" )"
                                                                   R"((control characters))"},
  };
  const auto before = machine_->Snapshot();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Enrolment().ScriptOnce(test::EnrolRoute::kMemberSync, answer(c.registry_name));
    auto run = Sync();
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.stderr_text,
              "  Error: the enrolment service sent an unusable " + c.error + "; nothing was written\n");
    EXPECT_EQ(machine_->Snapshot(), before);
  }
  auto run = Sync();
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  const std::filesystem::path document = machine_->Home().UserHome() / "letter.txt";
  std::ofstream(document) << "Dear Ann";
  auto signed_run = test::Run(test::ProgramPath("quorvane-sign"), {document.native(), "--no-timestamp"},
                              test::EnvVars(machine_->Env()));
  EXPECT_EQ(signed_run.exit_status, 0) << signed_run.stderr_text;
  EXPECT_TRUE(std::filesystem::exists(document.native() + ".vrfy"));
}

// Only a valid entity tag is stored and sent back: one with control characters (or one stored before that
// rule) is not, and a 4xx to a conditional poll is asked again once without the condition, so no tag keeps
// the passes failing.
TEST_F(SyncProgramTest, OnlyAValidEntityTagIsStoredAndARefusedConditionIsDropped) {
  const std::string body = R"({"member":{"did":")" + machine_->MemberDid() + R"(","status":"active"},"grants":[]})";
  test::EnrolAnswer hostile = test::EnrolAnswer::Json(200, body);
  hostile.headers.emplace("ETag", "\"v1\x01\x1b[2J\"");
  Enrolment().ScriptOnce(test::EnrolRoute::kMemberSync, hostile);
  auto run = Sync();
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  auto state = sync::LoadState(machine_->Home().Path(), test::kMemberIdentity);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->etag, "");
  run = Sync();
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_FALSE(Enrolment().Requests(test::EnrolRoute::kMemberSync).back().Has("If-None-Match"));
  state = sync::LoadState(machine_->Home().Path(), test::kMemberIdentity);
  const std::string good = Enrolment().SyncETag(std::string(test::kBusiness), std::string(test::kMemberUUID));
  EXPECT_EQ(state->etag, good);

  // A tag a former version stored with control characters is not sent.
  state->etag = "\"old\x01\"";
  ASSERT_TRUE(sync::SaveState(machine_->Home().Path(), test::kMemberIdentity, *state));
  Enrolment().ClearRequests();
  run = Sync();
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  ASSERT_EQ(Enrolment().Requests(test::EnrolRoute::kMemberSync).size(), 1u);
  EXPECT_FALSE(Enrolment().Requests(test::EnrolRoute::kMemberSync)[0].Has("If-None-Match"));

  // A valid tag the service refuses: asked again without it, once.
  Enrolment().ClearRequests();
  Enrolment().ScriptOnce(test::EnrolRoute::kMemberSync, test::EnrolAnswer::Reason(400, "bad_request"));
  run = Sync();
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text, HasSubstr("  Member status: active\n  up to date\n"));
  const auto polls = Enrolment().Requests(test::EnrolRoute::kMemberSync);
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0].Header("If-None-Match"), good);
  EXPECT_FALSE(polls[1].Has("If-None-Match"));
}

// A grant of version 0 (or below) would have its bundle's key version go unchecked: it is refused before
// it is fetched.
TEST_F(SyncProgramTest, AGrantBelowVersionOneIsRefused) {
  Grant({.name = "sales", .version = 0});
  const auto before = machine_->Snapshot();
  auto run = Sync();
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text, HasSubstr("  Pending grants: [sales@0 (failed: invalid grant version)]\n"));
  EXPECT_EQ(machine_->Snapshot(), before);
  EXPECT_TRUE(Enrolment().Requests(test::EnrolRoute::kMemberGrant).empty());
  EXPECT_TRUE(Enrolment().Acks().empty());
}

// A redirect from https down to plain http (on this very machine) is refused: neither the poll nor a grant
// fetch follows it, and nothing reaches the plain port.
TEST_F(SyncProgramTest, ARedirectToPlainHttpIsRefused) {
  Grant({.name = "sales"});
  Enrolment().ScriptOnce(test::EnrolRoute::kMemberSync, test::EnrolAnswer::RedirectToPlain());
  const auto before = machine_->Snapshot();
  auto run = Sync();
  EXPECT_EQ(run.exit_status, 1);
  const std::string target = Enrolment().PlainUrl("/api/business/biz-1/member/sync");
  EXPECT_EQ(run.stderr_text,
            "  Error: sync poll failed: HTTP request failed: redirect to \"" + target + "\" refused: not https\n");

  Enrolment().ScriptOnce(test::EnrolRoute::kMemberGrant, test::EnrolAnswer::RedirectToPlain(302));
  run = Sync();
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text, HasSubstr("  Pending grants: [sales@1 (failed: fetch grant: HTTP request failed: "
                                         "redirect to \"" + Enrolment().PlainUrl("/api/business/biz-1/member/"
                                                                                 "grants/sales/1") +
                                         "\" refused: not https)]\n"));
  EXPECT_EQ(machine_->Snapshot(), before);
  for (const auto& request : Enrolment().Requests()) {
    EXPECT_NE(request.port, Enrolment().PlainPort());
  }
}

// What the service writes (an error page, an ETag) reaches the terminal without its control characters and
// on one line.
TEST_F(SyncProgramTest, TheServicesTextsReachTheTerminalSafeAndOnOneLine) {
  Enrolment().ScriptOnce(test::EnrolRoute::kMemberSync,
                         test::EnrolAnswer::Json(502, "<h1>down\r\n  Member status: FORGED\x1b[2J\x9b" "1m</h1>"));
  auto run = Sync();
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.stderr_text, "  Error: sync poll failed: API error 502 GET: <h1>down    Member status: FORGED [2J"
                             "\xEF\xBF\xBD" "1m</h1>\n");

  ASSERT_EQ(Sync().exit_status, 0);  // stores the service's tag
  test::EnrolAnswer unchanged = test::EnrolAnswer::Empty(304);
  unchanged.headers.emplace("ETag", "\"x\x1b]0;owned\x07\"");
  Enrolment().ScriptOnce(test::EnrolRoute::kMemberSync, unchanged);
  run = Sync();
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_THAT(run.stdout_text, HasSubstr("  acme: no change (ETag \"x ]0;owned \")\n"));
  EXPECT_EQ(std::ranges::count(run.stdout_text + run.stderr_text, '\x1b'), 0);
}

// The smaller reports: a 304 to a first pass is no "nothing changed"; a member the business removed does not
// read "up to date"; an answer cut at 16 MiB is too large, not invalid JSON; a grant that does not decrypt
// is pending with the whole explanation on one line.
TEST_F(SyncProgramTest, ReportsSayWhatHappened) {
  Enrolment().ScriptOnce(test::EnrolRoute::kMemberSync, test::EnrolAnswer::Empty(304));
  auto run = Sync();
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.stderr_text, "  Error: sync poll failed: the service answered 304 (not modified) to a poll that "
                             "named no earlier answer\n");
  EXPECT_THAT(run.stdout_text, Not(HasSubstr("nothing changed")));

  Enrolment().ScriptOnce(test::EnrolRoute::kMemberSync,
                         test::EnrolAnswer::Json(200, R"({"member":{"did":")" + machine_->MemberDid() +
                                                          R"(","status":"removed"},"grants":[]})"));
  run = Sync();
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text, EndsWith("  Member status: removed\n"
                                        "  member status is \"removed\", not active; ask the business admin\n"));

  test::EnrolAnswer huge = test::EnrolAnswer::Long(200, (std::size_t{16} << 20) + 100);
  Enrolment().ScriptOnce(test::EnrolRoute::kMemberSync, huge);
  run = Sync({"--sync", "--force"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.stderr_text, "  Error: sync poll failed: invalid sync response: the enrolment service's answer is "
                             "larger than 16 MiB\n");
  Grant({.name = "sales"});
  Enrolment().ScriptOnce(test::EnrolRoute::kMemberGrant, huge);
  run = Sync({"--sync", "--force"});
  EXPECT_THAT(run.stdout_text, HasSubstr("  Pending grants: [sales@1 (failed: fetch grant: the enrolment service's "
                                         "answer is larger than 16 MiB)]\n"));

  // The member's encryption key changed since the grant was sealed: it does not open.
  auto other = keygen::GenerateX25519();
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(pemio::SaveX25519PrivateKey(other->private_key,
                                          machine_->Home().Path() / "keys" / "alice" / "encryption.pem"));
  run = Sync({"--sync", "--force"});
  auto state = sync::LoadState(machine_->Home().Path(), test::kMemberIdentity);
  ASSERT_TRUE(state.has_value());
  ASSERT_EQ(state->pending.size(), 1u);
  EXPECT_THAT(state->pending[0], StartsWith("sales@1 (failed: decryption authentication failed. Possible causes: "
                                            "- Wrong private key"));
  EXPECT_EQ(state->pending[0].find('\n'), std::string::npos);
  EXPECT_EQ(Enrolment().Acks().back().error.find('\n'), std::string::npos);
  EXPECT_THAT(run.stdout_text, HasSubstr("  Pending grants: [" + state->pending[0] + "]\n"));
}

}  // namespace
}  // namespace quorvane::setupcli
