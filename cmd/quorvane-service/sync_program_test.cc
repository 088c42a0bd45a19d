// The built quorvane-service in a business member's home: the sync line at start, POST /sync against the
// enrolment-service double and nginx, and the members of /health.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <future>
#include <thread>

#include "internal/sync/state.h"
#include "platform/json/reader.h"
#include "test/member_machine.h"
#include "test/service_process.h"
#include "test/testing.h"

namespace quorvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using test::EnrolRoute;
using test::Fetch;
using test::ServiceProcess;

constexpr std::string_view kQueryToken = "registry-query-token-9876";

class SyncServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = test::MemberMachine::Start();
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    machine_ = std::move(*m);
  }
  void TearDown() override {
    machine_->Enrolment().Release();
    if (service_ && service_->Running()) {
      EXPECT_EQ(service_->Stop(SIGTERM), 0) << service_->Stderr();
    }
  }

  // StartService starts the service in the member's home. Without `member_at_start` the home has no member
  // identity while the service starts, so that no loop runs beside the test's own passes; the member's
  // config.json is written right after (every pass reads it afresh).
  void StartService(bool member_at_start = false) {
    config::Config cfg = machine_->MemberConfig();
    if (!member_at_start) {
      config::Config bare = cfg;
      bare.identities.clear();
      ASSERT_TRUE(machine_->WriteConfig(bare));
    } else {
      ASSERT_TRUE(machine_->WriteConfig(cfg));
    }
    service_ = ServiceProcess::Start(machine_->Home(), {.env = machine_->Env()});
    ASSERT_TRUE(service_->Running()) << service_->Stderr();
    token_ = machine_->Home().Read("session-token");
    ASSERT_TRUE(machine_->WriteConfig(cfg));
  }

  http::Response Call(std::string method, std::string_view path, bool bearer = true) {
    http::Headers headers;
    if (bearer) {
      headers = {{"Authorization", "Bearer " + token_}};
    }
    auto res = Fetch(*service_, std::move(method), service_->ApiUrl(path), headers, "");
    EXPECT_TRUE(res) << res.error().Text();
    if (res) {
      replies_ += res->body;
    }
    return res ? *res : http::Response{};
  }
  std::string PostSync(std::string_view query = "") {
    http::Response res = Call("POST", "/sync" + std::string(query));
    EXPECT_EQ(res.status, 200);
    return res.body;
  }
  static std::string One(std::string_view fields) {
    return R"({"results":[{)" + std::string(fields) + R"(}],"status":"done"})" + "\n";
  }

  std::unique_ptr<test::MemberMachine> machine_;
  std::unique_ptr<ServiceProcess> service_;
  std::string token_;
  std::string replies_;  // every reply body, for the check that no token leaks
};

TEST_F(SyncServiceTest, SyncLineNamesTheIntervalAndTheMembers) {
  config::Config cfg = machine_->MemberConfig();
  cfg.service = config::ServiceConfig{.sync_interval_minutes = 1};
  ASSERT_TRUE(machine_->WriteConfig(cfg));
  service_ = ServiceProcess::Start(machine_->Home(), {.env = machine_->Env()});
  ASSERT_TRUE(service_->Running());
  EXPECT_THAT(service_->Stderr(), HasSubstr("  Sync:   every 5m0s for " + machine_->MemberDid() + "\n"));
  // The loop waits 20 s before its first pass; stopping now ends it at once.
  EXPECT_EQ(service_->Stop(SIGTERM), 0);
  EXPECT_THAT(service_->Stderr(), Not(HasSubstr("sync: ")));
}

TEST_F(SyncServiceTest, PassesInstallUpdateAndRemoveAndHealthShowsTheMember) {
  machine_->Enrolment().SetTrustRegistries(std::string(test::kBusiness),
                                           {{"did:web:r1.test", "R1", "https://r1.test", std::string(kQueryToken)}});
  ASSERT_TRUE(machine_->Grant({.name = "sales", .pq = true}).has_value());
  StartService();

  EXPECT_EQ(PostSync(), One(R"("identity":"acme","installed":["sales@1"],"member_status":"active",)"
                            R"("not_modified":false,"pending_grants":null,"reason":"up to date","removed":null,)"
                            R"("skipped":false)"));
  EXPECT_TRUE(fs::exists(machine_->Home().Path() / "keys" / "sales" / "signing_pq.pem"));

  // The acknowledgement changed the grant's state at the service, so the next answer is a full one; the one
  // after that is unchanged.
  EXPECT_EQ(PostSync(), One(R"("identity":"acme","installed":null,"member_status":"active","not_modified":false,)"
                            R"("pending_grants":null,"reason":"up to date","removed":null,"skipped":false)"));
  EXPECT_EQ(PostSync(), One(R"("identity":"acme","installed":null,"member_status":"active","not_modified":true,)"
                            R"("pending_grants":null,"reason":"no change","removed":null,"skipped":false)"));
  // "force" other than "1" is an ordinary pass with the stored ETag.
  EXPECT_THAT(PostSync("?force=true"), HasSubstr(R"("not_modified":true)"));
  EXPECT_TRUE(machine_->Enrolment().Requests(EnrolRoute::kMemberSync).back().Has("If-None-Match"));

  auto state = sync::LoadState(machine_->Home().Path(), "acme");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(Call("GET", "/health", false).body,
            R"({"did_configured":false,"environment":"prod","members":[{"did":")" + machine_->MemberDid() +
                R"(","identity":"acme","last_ok":")" + state->last_ok + R"(","org":")" + machine_->OrgDid() +
                R"(","status":"active"}],"plugins":{"chrome":{"enabled":true,"type":"browser_extension"},)"
                R"("outlook":{"enabled":false,"type":"office_addin"},"thunderbird":{"enabled":false,)"
                R"("type":"mail_addon"}},"status":"running","version":"2.2.0"})"
                "\n");

  // A new key version reaches the member: the old keys are backed up, the new ones installed.
  const std::string old_key = machine_->Home().Read("keys/sales/signing.pem");
  ASSERT_TRUE(machine_->Grant({.name = "sales", .version = 2, .state = "installed"}).has_value());
  EXPECT_THAT(PostSync("?force=1"), HasSubstr(R"("installed":["sales@2"])"));
  EXPECT_FALSE(machine_->Enrolment().Requests(EnrolRoute::kMemberSync).back().Has("If-None-Match"));
  EXPECT_NE(machine_->Home().Read("keys/sales/signing.pem"), old_key);
  EXPECT_FALSE(fs::is_empty(machine_->Home().Path() / "keys" / "backup"));

  // Revoked: removed and acknowledged.
  machine_->Enrolment().AddGrant(std::string(test::kBusiness), std::string(test::kMemberUUID),
                                 {.profile = "sales", .version = 2, .state = "revoked"});
  EXPECT_THAT(PostSync(), HasSubstr(R"("removed":["sales"])"));
  EXPECT_FALSE(fs::exists(machine_->Home().Path() / "keys" / "sales"));

  // A failed poll: its reason in the reply and in /health.
  machine_->Enrolment().ExpireMemberToken(std::string(test::kBusiness), std::string(test::kMemberUUID));
  EXPECT_EQ(PostSync(), One(R"("error":"sync poll failed: API error 401 GET: {\"reason\":\"token_expired\"}",)"
                            R"("identity":"acme","installed":null,"member_status":"","not_modified":false,)"
                            R"("pending_grants":null,"reason":"","removed":null,"skipped":false)"));
  EXPECT_THAT(Call("GET", "/health", false).body,
              HasSubstr(R"("last_error":"member token expired; rotate it or re-enrol with a new invite")"));

  const std::string log = service_->Stderr();
  EXPECT_THAT(log, HasSubstr("sync: acme: up to date (status=active, pending=0)\n"));
  EXPECT_THAT(log, HasSubstr("sync: acme: no change\n"));
  EXPECT_THAT(log, HasSubstr("sync: acme: sync poll failed: API error 401 GET: {\"reason\":\"token_expired\"}\n"));
  EXPECT_THAT(log, HasSubstr("POST /sync 200"));
  // No bearer or query token in any log line or reply.
  for (const std::string& secret : {std::string(test::kMemberToken), std::string(kQueryToken), token_}) {
    EXPECT_THAT(log, Not(HasSubstr(secret)));
    EXPECT_THAT(replies_, Not(HasSubstr(secret)));
  }
}

// What a grant leaves alone reaches the reply and the log: an address that stands for the member's own
// profile keeps it.
TEST_F(SyncServiceTest, AnAddressOfAnotherProfileIsLeftAndSaidSo) {
  ASSERT_TRUE(machine_->Grant({.name = "sales", .emails = {"alice@acme.test", "sales@acme.test"}}).has_value());
  StartService();
  const std::string note = "alice@acme.test already stands for profile alice; not mapped to sales";
  EXPECT_EQ(PostSync(), One(R"("identity":"acme","installed":["sales@1"],"member_status":"active",)"
                            R"("not_modified":false,"notes":[")" + note + R"("],"pending_grants":null,)"
                            R"("reason":"up to date","removed":null,"skipped":false)"));
  EXPECT_THAT(service_->Stderr(), HasSubstr("sync: acme: " + note + "\n"));
  auto cfg = config::Load(machine_->Home().Path() / "config.json");
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->email_map.at("alice@acme.test"), "alice");
  EXPECT_EQ(cfg->email_map.at("sales@acme.test"), "sales");
}

// A revocation of an older version than the one installed removes nothing: the keys, the profile and its
// document stay, and the reply and the log say so; a revocation of the installed version then removes it.
TEST_F(SyncServiceTest, AStaleRevocationKeepsTheNewerInstall) {
  ASSERT_TRUE(machine_->Grant({.name = "sales", .version = 4}).has_value());
  StartService();
  ASSERT_THAT(PostSync(), HasSubstr(R"("installed":["sales@4"])"));
  const auto installed = machine_->Snapshot();

  machine_->Enrolment().ClearGrants(std::string(test::kBusiness), std::string(test::kMemberUUID));
  machine_->Enrolment().AddGrant(std::string(test::kBusiness), std::string(test::kMemberUUID),
                                 {.profile = "sales", .version = 1, .state = "revoked"});
  const std::string note = "revoked sales v1: v4 is installed here and stays";
  EXPECT_EQ(PostSync(), One(R"("identity":"acme","installed":null,"member_status":"active",)"
                            R"("not_modified":false,"notes":[")" + note + R"("],"pending_grants":null,)"
                            R"("reason":"up to date","removed":null,"skipped":false)"));
  EXPECT_THAT(service_->Stderr(), HasSubstr("sync: acme: " + note + "\n"));
  EXPECT_EQ(machine_->Snapshot(), installed);
  EXPECT_EQ(sync::LoadState(machine_->Home().Path(), "acme")->grants.at("sales").version, 4);

  machine_->Enrolment().AddGrant(std::string(test::kBusiness), std::string(test::kMemberUUID),
                                 {.profile = "sales", .version = 4, .state = "revoked"});
  EXPECT_THAT(PostSync(), HasSubstr(R"("removed":["sales"])"));
  EXPECT_FALSE(fs::exists(machine_->Home().Path() / "keys" / "sales"));
  EXPECT_FALSE(fs::exists(machine_->Home().Path() / "public" / "sales"));
}

// An error page with a line break and escape bytes writes one log line, without them.
TEST_F(SyncServiceTest, TheServicesTextsWriteOneSafeLogLine) {
  StartService();
  machine_->Enrolment().ScriptOnce(
      EnrolRoute::kMemberSync,
      test::EnrolAnswer::Json(500, "oops\r\nsync: acme-member: FORGED LOG LINE\x1b[2J"));
  EXPECT_THAT(PostSync(), HasSubstr(R"("error":"sync poll failed: API error 500 GET: oops  sync: acme-member: )"
                                    R"(FORGED LOG LINE [2J")"));
  const std::string log = service_->Stderr();
  EXPECT_THAT(log, HasSubstr(" sync: acme: sync poll failed: API error 500 GET: oops  sync: acme-member: FORGED "
                             "LOG LINE [2J\n"));
  EXPECT_THAT(log, Not(HasSubstr("\nsync: acme-member")));
  EXPECT_EQ(std::ranges::count(log, '\x1b'), 0);
}

// A forced pass sends no ETag, so a 304 to it tells nothing: it is a failed poll, not "no change".
TEST_F(SyncServiceTest, A304ToAForcedPassIsNoNoChange) {
  StartService();
  machine_->Enrolment().ScriptOnce(EnrolRoute::kMemberSync, test::EnrolAnswer::Empty(304));
  const std::string error = "sync poll failed: the service answered 304 (not modified) to a poll that named no "
                            "earlier answer";
  EXPECT_EQ(PostSync("?force=1"),
            One(R"("error":")" + error + R"(","identity":"acme","installed":null,"member_status":"",)"
                R"("not_modified":false,"pending_grants":null,"reason":"","removed":null,"skipped":false)"));
  EXPECT_THAT(service_->Stderr(), HasSubstr("sync: acme: " + error + "\n"));
  EXPECT_THAT(service_->Stderr(), Not(HasSubstr("sync: acme: no change")));
}

TEST_F(SyncServiceTest, SecondPassDuringOneIsBusyAtOnce) {
  StartService();
  machine_->Enrolment().Script(EnrolRoute::kMemberSync, test::EnrolAnswer::Hold());
  auto first = std::async(std::launch::async, [&] { return PostSync(); });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (machine_->Enrolment().Requests(EnrolRoute::kMemberSync).empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(machine_->Enrolment().Requests(EnrolRoute::kMemberSync).empty());
  EXPECT_EQ(PostSync(), "{\"status\":\"busy\"}\n");
  machine_->Enrolment().Unscript(EnrolRoute::kMemberSync);
  machine_->Enrolment().Release();
  EXPECT_THAT(first.get(), HasSubstr(R"("status":"done")"));
  // The flag was cleared: the next pass runs.
  EXPECT_THAT(PostSync(), HasSubstr(R"("status":"done")"));
}

// Identity ids of a hand-edited config.json that would lead out of identities/ (one inside the home, one out
// of it): the pass refuses each before it polls, so no sync-state.json is written anywhere, and /health
// says why instead of reading a state file there.
TEST_F(SyncServiceTest, IdentityIdsThatLeaveTheirFolderAreRefusedByThePassAndHealth) {
  StartService();
  config::Config cfg = machine_->MemberConfig();
  const config::Identity member = cfg.identities.at(std::string(test::kMemberIdentity));
  cfg.identities.clear();
  for (const char* id : {"../x", "../../x"}) {
    cfg.identities[id] = member;
  }
  cfg.profiles[std::string(test::kMemberSlug)].identity = "../x";
  ASSERT_TRUE(machine_->WriteConfig(cfg));
  const fs::path user_home = machine_->Home().UserHome();
  const auto outside_before = test::DirNames(user_home);

  const std::string reply = PostSync();
  http::Response health = Call("GET", "/health", false);
  EXPECT_EQ(health.status, 200);
  for (const std::string id : {"../x", "../../x"}) {
    SCOPED_TRACE(id);
    const std::string refusal = R"(identity id \")" + id + R"(\" cannot name a folder of its own below identities)";
    EXPECT_THAT(reply, HasSubstr(R"("error":")" + refusal + R"(","identity":")" + id + R"(")"));
    EXPECT_THAT(health.body, HasSubstr(R"("identity":")" + id + R"(","last_error":")" + refusal + R"(")"));
  }
  EXPECT_TRUE(machine_->Enrolment().Requests(EnrolRoute::kMemberSync).empty());
  EXPECT_FALSE(fs::exists(machine_->Home().Path() / "x"));
  EXPECT_FALSE(fs::exists(user_home / "x"));
  EXPECT_EQ(test::DirNames(user_home), outside_before);
}

TEST_F(SyncServiceTest, WithoutMemberAndWithAnUnreadableState) {
  config::Config bare = machine_->MemberConfig();
  bare.identities.clear();
  ASSERT_TRUE(machine_->WriteConfig(bare));
  service_ = ServiceProcess::Start(machine_->Home(), {.env = machine_->Env()});
  ASSERT_TRUE(service_->Running());
  token_ = machine_->Home().Read("session-token");
  EXPECT_EQ(PostSync(), One(R"("identity":"","installed":null,"member_status":"","not_modified":false,)"
                            R"("pending_grants":null,"reason":"not a member installation (no member identity in )"
                            R"j(config.json)","removed":null,"skipped":true)j"));
  EXPECT_THAT(service_->Stderr(),
              HasSubstr("sync: skipped (not a member installation (no member identity in config.json))\n"));

  ASSERT_TRUE(machine_->WriteConfig());
  fs::create_directories(sync::StateFileFor(machine_->Home().Path(), "acme"));
  http::Response health = Call("GET", "/health", false);
  EXPECT_EQ(health.status, 200);
  EXPECT_THAT(health.body, HasSubstr(R"("members":[{"did":")" + machine_->MemberDid() +
                                     R"(","identity":"acme","last_error":"failed to read sync state: open )" +
                                     sync::StateFileFor(machine_->Home().Path(), "acme").native() +
                                     R"(: not a regular file","org":")" + machine_->OrgDid() + R"(","status":""}])"));
}

}  // namespace
}  // namespace quorvane::service
