// The member sync pass against the enrolment-service double and nginx, in a member's home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <future>
#include <thread>

#include "internal/config/config.h"
#include "internal/config/lock.h"
#include "internal/sync/state.h"
#include "internal/sync/sync.h"
#include "test/member_machine.h"
#include "test/scoped_env.h"
#include "test/testing.h"

namespace quorvane::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using test::EnrolRoute;
using test::GrantSpec;

// Fixture for the sync pass tests: SetUp gives each test its own machine with a fresh service
// double, environment and config.json. A test arranges grants or scripted answers on the double,
// runs a pass through Pass() or RunAll(), then compares four views of the outcome: the returned
// Result, the state saved under the home, config.json and the files, and the requests and
// acknowledgements the double recorded. Both those records and lines_ build up over a test, so a
// check after a second pass also sees what the first one left.
class SyncPassTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so tests may dereference machine_ without
  // checking it.
  void SetUp() override {
    auto m = test::MemberMachine::Start();
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    machine_ = std::move(*m);
    // Entries have the form NAME=value. For "A=b", eq is 1, the name is "A" and the value starts
    // at index 2. With no '=' eq is npos, substr yields the whole entry as the name, and nullptr
    // goes in as the value.
    for (const std::string& entry : machine_->Env()) {
      const std::size_t eq = entry.find('=');
      const std::string name = entry.substr(0, eq);
      env_.push_back(std::make_unique<test::ScopedEnv>(
          name, eq == std::string::npos ? nullptr : entry.c_str() + eq + 1));
    }
    // Comes after the loop so that it has the last word over an entry of the same name from Env().
    // The address then comes from SyncOptions::api_url, except where a test sets the variable
    // itself.
    env_.push_back(std::make_unique<test::ScopedEnv>("QUORVANE_API_URL", nullptr));
    ASSERT_TRUE(machine_->WriteConfig());
  }

  const fs::path& Home() const { return machine_->Home().Path(); }
  test::EnrolmentDouble& Enrolment() const { return machine_->Enrolment(); }

  // The log callback captures this and appends to lines_, so the options must not outlive the
  // fixture. Tests change single fields of the returned copy, such as time_limit or api_url,
  // before calling RunAll.
  SyncOptions Options(bool force = false) {
    return {.agent = "test-agent/1",
            .force = force,
            .logf = [this](std::string_view line) { lines_.emplace_back(line); },
            .api_url = Enrolment().Url(),
            .dir = Home()};
  }
  // Pass runs one pass for every member identity and expects one result.
  Result Pass(bool force = false) {
    // The size check is not fatal because this helper returns a value. The fallback to a default
    // Result keeps front() from being called on an empty vector, which would be undefined
    // behaviour.
    std::vector<Result> results = RunAll(Options(force), "");
    EXPECT_EQ(results.size(), 1u);
    return results.empty() ? Result{} : results.front();
  }
  // ASSERT_TRUE returns from this helper alone. After a failed grant the calling test is marked
  // failed but runs on.
  void Grant(const GrantSpec& wanted) {
    auto granted = machine_->Grant(wanted);
    ASSERT_TRUE(granted.has_value()) << granted.error().Text();
  }
  // Reads the file back from disk, so it shows what a pass really wrote rather than what the
  // fixture set up. A file that does not load fails the test and yields an empty Config.
  config::Config Config() const {
    auto cfg = config::Load(Home() / "config.json");
    EXPECT_TRUE(cfg.has_value()) << cfg.error().Text();
    return cfg ? *cfg : config::Config{};
  }
  // Starts from the machine's MemberConfig() rather than from the file on disk, then writes the
  // whole edited config in its place.
  void EditConfig(const std::function<void(config::Config&)>& edit) {
    config::Config cfg = machine_->MemberConfig();
    edit(cfg);
    ASSERT_TRUE(machine_->WriteConfig(cfg));
  }
  // Loads the state saved for one identity, the usual member by default. As in Config(), a load
  // failure is recorded and a default State returned, so the checks that follow still run.
  State StateOf(std::string_view id = test::kMemberIdentity) const {
    auto st = LoadState(Home(), id);
    EXPECT_TRUE(st.has_value());
    return st ? *st : State{};
  }
  // Gives "profile@version" for each grant request, in the order the double recorded them. Repeats
  // are kept, so a grant fetched twice shows up twice.
  std::vector<std::string> Fetched() const {
    std::vector<std::string> out;
    for (const auto& r : Enrolment().Requests(EnrolRoute::kMemberGrant)) {
      out.push_back(r.params[1] + "@" + r.params[2]);
    }
    return out;
  }
  // Renders an acknowledgement as "sales@1 installed", or as "sales@1 failed: <text>" when it
  // carries an error. Since has_error decides, an error sent along with "installed" would show and
  // break the comparison.
  std::vector<std::string> Acks() const {
    std::vector<std::string> out;
    for (const auto& a : Enrolment().Acks()) {
      out.push_back(a.profile + "@" + std::to_string(a.version) + " " + a.state + (a.has_error ? ": " + a.error : ""));
    }
    return out;
  }
  // Backups lists the key backup archives.
  std::vector<fs::path> Backups() const {
    // Uses the error_code forms throughout: a missing backup folder sets ec, the loop does not run
    // and the list is empty, which is what tests expect when nothing was backed up. Directory
    // order is unspecified, so tests look at the count, or at the one entry there is.
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(Home() / "keys" / "backup", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      out.push_back(it->path());
    }
    return out;
  }
  bool Logged(std::string_view line) const { return std::ranges::find(lines_, line) != lines_.end(); }
  // HoldElsewhere has another process take a lock of the home (the lock helper's `mode`, "hold" or
  // "setup-hold") until Release() exists, and gives back once `held` says it has it.
  std::future<test::RunResult> HoldElsewhere(std::string mode, const std::function<bool()>& held) {
    // The helper process runs on its own thread because it stays alive until the release file
    // appears. The mode is captured by copy since that thread can outlive this call's parameter. A
    // future from std::async blocks in its destructor until the task ends, so a caller has to
    // create Release() before letting the future go.
    auto holder = std::async(std::launch::async, [this, mode] {
      return test::Run(QUORVANE_LOCK_HELPER, {mode, Home().native(), Release().native(), "120"});
    });
    // Polls every 10 ms for up to 60 s, on the steady clock so that a change of the wall clock
    // cannot shorten or stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!held() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    // Asks once more, so a deadline that passed without the lock is reported here. The check is
    // not fatal: the future is returned either way and the caller can still release the helper.
    EXPECT_TRUE(held()) << "the other process never took the lock";
    return holder;
  }
  fs::path Release() const { return machine_->Home().UserHome() / "release"; }

  // Members are destroyed in reverse order of declaration, so the scoped variables in env_ go
  // before the machine whose values they hold.
  std::unique_ptr<test::MemberMachine> machine_;
  std::vector<std::unique_ptr<test::ScopedEnv>> env_;
  std::vector<std::string> lines_;
};

// Homes with nothing to sync. A home that is simply not a member's is reported as skipped with a
// reason, while naming an identity that is not a member is an error. In both cases the pass must
// stop before it polls or creates state.
TEST_F(SyncPassTest, NothingToServe) {
  const struct {
    std::string name;
    std::function<void(const fs::path&)> home;
    std::string identity;
    std::string want_identity;
    std::string want_reason;
    std::string want_error;
  } kCases[] = {
      {"no config.json", [](const fs::path& h) { fs::remove(h / "config.json"); }, "", "", "no config.json", ""},
      {"config.json that does not load",
       [](const fs::path& h) { std::ofstream(h / "config.json") << "{broken"; }, "", "", "no config.json", ""},
      {"no member identity",
       [this](const fs::path&) { EditConfig([](config::Config& c) { c.identities.clear(); }); }, "", "",
       "not a member installation (no member identity in config.json)", ""},
      {"named identity that is no member",
       [this](const fs::path&) {
         // The identity does exist in config.json, but as the business itself. The row therefore
         // tests the check on the kind of identity, not a failed lookup.
         EditConfig([](config::Config& c) {
           c.identities["org"] = config::Identity{.kind = "business", .role = "org", .did = "did:web:x.test"};
         });
       },
       "org", "org", "", "identity \"org\" is not a business membership"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Restores config.json, which the previous row may have deleted or broken, and clears any
    // saved state. Without the second step, the check below that no "identities" folder appears
    // could fail because of an earlier row.
    ASSERT_TRUE(machine_->WriteConfig());
    fs::remove_all(Home() / "identities");
    c.home(Home());
    const std::vector<Result> results = RunAll(Options(), c.identity);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].identity, c.want_identity);
    EXPECT_EQ(results[0].reason, c.want_reason);
    // Skipped and failed exclude each other here: a row with no expected error must be skipped,
    // and the row with one must not be.
    EXPECT_EQ(results[0].skipped, c.want_error.empty());
    EXPECT_EQ(results[0].err ? results[0].err->Text() : "", c.want_error);
    EXPECT_FALSE(fs::exists(Home() / "identities"));
  }
  // Checked after the loop, so it covers all the rows: none of them may have reached the service
  // on any route.
  EXPECT_THAT(Enrolment().Requests(), IsEmpty());
}

// Follows the ETag through three polls. The first has none to send and gets the full answer, the
// second sends the saved one and is told nothing changed, and the forced one leaves it out to get
// the full answer again.
TEST_F(SyncPassTest, FullAnswerThenNotModifiedThenForced) {
  const Result first = Pass();
  // The text after << is evaluated only when the check fails, which is exactly when err holds a
  // value, so the dereference never meets an empty optional.
  EXPECT_FALSE(first.err.has_value()) << first.err->Text();
  EXPECT_EQ(first.identity, "acme");
  EXPECT_EQ(first.reason, "up to date");
  EXPECT_EQ(first.member_status, "active");
  EXPECT_FALSE(first.not_modified);
  const std::string etag = Enrolment().SyncETag(std::string(test::kBusiness), std::string(test::kMemberUUID));
  State st = StateOf();
  EXPECT_EQ(st.etag, etag);
  EXPECT_EQ(st.member_status, "active");
  EXPECT_EQ(st.member_did, machine_->MemberDid());
  EXPECT_EQ(st.token_expires, "2099-01-01T00:00:00Z");
  EXPECT_FALSE(st.last_run.empty());
  EXPECT_FALSE(st.last_ok.empty());
  EXPECT_TRUE(Logged("member " + machine_->MemberDid() + " is active"));

  const Result second = Pass();
  EXPECT_TRUE(second.not_modified);
  EXPECT_EQ(second.reason, "no change");
  EXPECT_EQ(second.member_status, "active");
  st = StateOf();
  // An unchanged answer counts as a success too: last_ok moves up to the time of this run instead
  // of staying at the last full answer.
  EXPECT_EQ(st.last_ok, st.last_run);
  EXPECT_EQ(st.etag, etag);
  EXPECT_TRUE(Logged("acme: no change (ETag " + etag + ")"));

  const Result forced = Pass(/*force=*/true);
  EXPECT_FALSE(forced.not_modified);
  EXPECT_EQ(forced.reason, "up to date");

  const auto polls = Enrolment().Requests(EnrolRoute::kMemberSync);
  ASSERT_EQ(polls.size(), 3u);
  // The saved ETag is sent by the unforced second poll alone. The forced one has to omit it
  // although the state still holds it, or the service could answer "not modified" again.
  EXPECT_FALSE(polls[0].Has("If-None-Match"));
  EXPECT_EQ(polls[1].Header("If-None-Match"), etag);
  EXPECT_FALSE(polls[2].Has("If-None-Match"));
  for (const auto& poll : polls) {
    EXPECT_EQ(poll.Header("User-Agent"), "test-agent/1");
    EXPECT_EQ(poll.Header("Authorization"), "Bearer " + std::string(test::kMemberToken));
    EXPECT_EQ(poll.path, "/api/business/biz-1/member/sync");
  }

  // The service's URL with trailing slashes, given in the options or by QUORVANE_API_URL, reaches the same
  // endpoint.
  Enrolment().ClearRequests();
  SyncOptions slashes = Options(true);
  slashes.api_url += "//";
  EXPECT_FALSE(RunAll(slashes, "").front().err.has_value());
  // Stays set until the end of the test. It takes effect for from_env because that copy's api_url
  // is cleared below.
  test::ScopedEnv api_url("QUORVANE_API_URL", (Enrolment().Url() + "/").c_str());
  SyncOptions from_env = Options(true);
  from_env.api_url.clear();
  EXPECT_FALSE(RunAll(from_env, "").front().err.has_value());
  for (const auto& poll : Enrolment().Requests(EnrolRoute::kMemberSync)) {
    EXPECT_EQ(poll.path, "/api/business/biz-1/member/sync");
  }
  // Keeps the loop above from passing on nothing: if neither call had reached the endpoint, there
  // would be no path to compare.
  EXPECT_EQ(Enrolment().Requests(EnrolRoute::kMemberSync).size(), 2u);
}

// A first good pass fills the state. Each failing poll after it may change last_error but must
// leave the last success, the ETag and the member status as they were, so one bad answer does not
// wipe out what is known.
TEST_F(SyncPassTest, FailedPollsAreDescribedAndKeepTheLastSuccess) {
  ASSERT_FALSE(Pass().err.has_value());
  const State before = StateOf();
  const struct {
    std::string name;
    std::function<void()> arrange;
    std::string want_last_error;
  } kCases[] = {
      {"token expired",
       [&] { Enrolment().ExpireMemberToken(std::string(test::kBusiness), std::string(test::kMemberUUID)); },
       "member token expired; rotate it or re-enrol with a new invite"},
      {"member suspended",
       [&] { Enrolment().ScriptOnce(EnrolRoute::kMemberSync, test::EnrolAnswer::Reason(403, "member_suspended")); },
       "member suspended"},
      {"not a member token",
       [&] { Enrolment().ScriptOnce(EnrolRoute::kMemberSync, test::EnrolAnswer::Reason(403, "member_scope")); },
       "this installation's token is not a member token"},
      {"another reason",
       [&] { Enrolment().ScriptOnce(EnrolRoute::kMemberSync, test::EnrolAnswer::Json(500, "{\"reason\":\"x\"}")); },
       "API error 500 GET: {\"reason\":\"x\"}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Forced, so the poll carries no ETag and the scripted or expired answer is what the pass has
    // to deal with.
    const Result r = Pass(/*force=*/true);
    ASSERT_TRUE(r.err.has_value());
    // The caller's error begins with the raw API error, while the state's last_error carries the
    // readable explanation, such as "member suspended" for a 403 with reason member_suspended. An
    // unknown reason keeps the status and body: "API error 500 GET: ...".
    EXPECT_THAT(r.err->Text(), StartsWith("sync poll failed: API error "));
    const State st = StateOf();
    EXPECT_THAT(st.last_error, HasSubstr(c.want_last_error));
    EXPECT_EQ(st.last_ok, before.last_ok);
    EXPECT_EQ(st.etag, before.etag);
    EXPECT_EQ(st.member_status, before.member_status);
  }
}

// "aaa" is added after "acme" but sorts before it, so the results show id order and not insertion
// order. It is also the one that fails, which proves that a failure does not end the run for the
// members after it.
TEST_F(SyncPassTest, TwoMembersInIdOrderTheSecondAlsoWhenTheFirstFails) {
  EditConfig([&](config::Config& c) {
    config::Identity other = c.identities.at("acme");
    // A copy of the working identity with just the token spoiled, so the 401 comes from the token
    // and from nothing else.
    other.api_token = "not-a-token";
    c.identities["aaa"] = other;
  });
  const std::vector<Result> results = RunAll(Options(), "");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].identity, "aaa");
  ASSERT_TRUE(results[0].err.has_value());
  EXPECT_THAT(results[0].err->Text(), StartsWith("sync poll failed: API error 401 GET: "));
  EXPECT_EQ(results[1].identity, "acme");
  EXPECT_FALSE(results[1].err.has_value());
  // The state stores the cause without the "sync poll failed: " prefix that the returned error
  // wraps around it.
  EXPECT_EQ(StateOf("aaa").last_error, results[0].err->Cause()->Text());
  EXPECT_FALSE(StateOf("acme").last_ok.empty());
}

// A DID the service reports for the member is written in three places in config.json, the
// identity, its member block and the member's own profile, and also in the state. If one were
// missed, parts of the installation would go on using the old DID.
TEST_F(SyncPassTest, NewMemberDidIsRecordedAndAnEmptyOneChangesNothing) {
  const std::string fresh = machine_->OrgDid() + ":members:alice-2";
  // Keeps the UUID and token and changes the DID, so the same installation is recognised and sees
  // a new identity for itself.
  Enrolment().AddMember(std::string(test::kBusiness), {.uuid = std::string(test::kMemberUUID),
                                                       .token = std::string(test::kMemberToken),
                                                       .slug = "alice",
                                                       .did = fresh});
  const Result r = Pass();
  EXPECT_TRUE(r.did_changed);
  EXPECT_TRUE(Logged("identity changed: " + machine_->MemberDid() + " -> " + fresh));
  config::Config cfg = Config();
  EXPECT_EQ(cfg.identities.at("acme").did, fresh);
  EXPECT_EQ(cfg.identities.at("acme").member->did, fresh);
  EXPECT_EQ(cfg.profiles.at("alice").did, fresh);
  EXPECT_EQ(StateOf().member_did, fresh);

  // Compares the raw bytes, so even a rewrite that changed nothing but the formatting would show.
  // An empty DID in the answer has to be read as "not given", not as a new value.
  const std::string before = machine_->Home().Read("config.json");
  Enrolment().ScriptOnce(EnrolRoute::kMemberSync,
                         test::EnrolAnswer::Json(200, R"({"member":{"did":"","status":"active"},"grants":[]})"));
  const Result empty = Pass(true);
  EXPECT_FALSE(empty.err.has_value());
  EXPECT_FALSE(empty.did_changed);
  EXPECT_EQ(machine_->Home().Read("config.json"), before);
}

// Registries from the service are marked with the identity they came from, "acme", and the user's
// own entry has none. That mark lets a pass replace or remove its own entries while the user's
// stays first and untouched.
TEST_F(SyncPassTest, ManagedRegistriesAreReplacedAndEmptiedLeavingTheUsersOwn) {
  const config::TrustRegistryRef own{.did = "did:web:own.test", .name = "Mine", .endpoint = "https://own.test"};
  EditConfig([&](config::Config& c) { c.trust_registries = {own}; });
  Enrolment().SetTrustRegistries(std::string(test::kBusiness),
                                 {{"did:web:r1.test", "R1", "https://r1.test", "qt-1"},
                                  {"did:web:r2.test", "R2", "https://r2.test", ""}});
  // registries_changed adds up the added, updated and removed entries: 2 + 0 + 0 here, and 0 + 0 +
  // 2 once the service's list is empty.
  EXPECT_EQ(Pass().registries_changed, 2);
  EXPECT_TRUE(Logged("trusted registries from acme: 2 added, 0 updated, 0 removed"));
  EXPECT_THAT(Config().trust_registries,
              ElementsAre(own,
                          config::TrustRegistryRef{.did = "did:web:r1.test",
                                                   .name = "R1",
                                                   .endpoint = "https://r1.test",
                                                   .query_token = "qt-1",
                                                   .identity = "acme"},
                          config::TrustRegistryRef{.did = "did:web:r2.test",
                                                   .name = "R2",
                                                   .endpoint = "https://r2.test",
                                                   .identity = "acme"}));

  const std::string before = machine_->Home().Read("config.json");
  // Forced on purpose: with the saved ETag the service could answer "not modified", and the
  // comparison of an identical list would never run.
  EXPECT_EQ(Pass(true).registries_changed, 0);
  EXPECT_EQ(machine_->Home().Read("config.json"), before);  // nothing to change: nothing written

  Enrolment().SetTrustRegistries(std::string(test::kBusiness), {});
  // Not forced, so the emptied list has to reach the pass as a full answer even though the saved
  // ETag is sent along.
  EXPECT_EQ(Pass().registries_changed, 2);
  EXPECT_TRUE(Logged("trusted registries from acme: 0 added, 0 updated, 2 removed"));
  // An empty list from the service means "remove what you manage", not "no information", and still
  // spares the user's entry.
  EXPECT_THAT(Config().trust_registries, ElementsAre(own));
}

// The lock on config.json is needed for the pass as a whole, so failing to get it is an error of
// the pass and not of one grant. Nothing may be fetched or acknowledged, which leaves the grant at
// the service for a later pass.
TEST_F(SyncPassTest, LockHeldLongerThanFiveSecondsFailsThePassBeforeAnyGrant) {
  Grant({.name = "sales"});
  // The lock file's existence is the signal that the helper has started, so nothing in this test
  // may create that file earlier.
  auto holder = HoldElsewhere("hold", [&] { return fs::exists(Home() / ".quorvane.lock"); });
  const Result r = Pass();
  // The helper is released and joined before the fatal check below. An early return with the lock
  // still held would leave the future's destructor waiting for the helper.
  std::ofstream(Release()) << "go";
  EXPECT_EQ(holder.get().exit_status, 0);

  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ(r.err->Text(), "config.json is locked by another Quorvane process (" +
                               (Home() / ".quorvane.lock").native() + "); try again shortly");
  // The failure is recorded even though the config lock was never obtained, so saving the state
  // cannot depend on that lock.
  EXPECT_EQ(StateOf().last_error, r.err->Text());
  EXPECT_THAT(Fetched(), IsEmpty());
  EXPECT_THAT(Acks(), IsEmpty());
  EXPECT_FALSE(fs::exists(Home() / "keys" / "sales"));
}

// Unlike the config lock, a busy set-up lock fails the single grant and not the pass: the grant is
// listed as pending with the reason, and the home stays as it was.
TEST_F(SyncPassTest, AGrantWaitsForASetUpRunningOnTheHome) {
  Grant({.name = "sales"});
  // Another set-up holds the set-up lock, longer than a grant waits for it.
  auto holder = HoldElsewhere("setup-hold", [&] { return !config::ObserveSetups(Home()).has_value(); });
  // Taken once the other process has the lock, so that anything the helper itself did to the home
  // is not mistaken for a change made by the pass.
  const auto before = machine_->Snapshot();
  const Result busy = Pass();
  std::ofstream(Release()) << "go";
  EXPECT_EQ(holder.get().exit_status, 0);

  const std::string text = "another set-up is running on this home (" + Home().native() +
                           "); nothing was changed, try again when it has finished";
  EXPECT_THAT(busy.pending_grants, ElementsAre("sales@1 (failed: " + text + ")"));
  EXPECT_EQ(machine_->Snapshot(), before);
  // Once it has finished, the next pass installs the grant.
  EXPECT_THAT(Pass().installed, ElementsAre("sales@1"));
  EXPECT_TRUE(fs::exists(Home() / "keys" / "sales" / "signing.pem"));
}

// Suspension stops signing, not delivery: the grant is still installed and the reason tells the
// user why signing is refused. The scripted answer replaces the poll alone, while the grant itself
// is fetched from the double as usual.
TEST_F(SyncPassTest, SuspendedMemberStillGetsItsGrants) {
  Grant({.name = "sales"});
  Enrolment().ScriptOnce(EnrolRoute::kMemberSync,
                         test::EnrolAnswer::Json(200, R"({"member":{"did":")" + machine_->MemberDid() +
                                                          R"(","status":"suspended"},"grants":[{"profile":"sales",)"
                                                          R"("version":1,"state":"pending"}]})"));
  const Result r = Pass();
  EXPECT_EQ(r.member_status, "suspended");
  EXPECT_EQ(r.reason,
            "member is suspended by the business admin; signing as this member is refused until reactivated");
  EXPECT_THAT(r.installed, ElementsAre("sales@1"));
  EXPECT_EQ(StateOf().member_status, "suspended");
}

// A pass has a deadline: the grant under way when it passes is cut, the rest are not started, and all of
// them stay pending for the next pass, which polls in full and installs them.
TEST_F(SyncPassTest, ThePassDeadlineLeavesWhatItDidNotReachForTheNextPass) {
  for (const char* name : {"a", "b", "c", "d", "e"}) {
    Grant({.name = name});
  }
  const auto before = machine_->Snapshot();
  // Keeps grant requests unanswered, so the first grant uses up the 2 s limit and the other four
  // never get their turn.
  Enrolment().Script(EnrolRoute::kMemberGrant, test::EnrolAnswer::Hold());
  SyncOptions options = Options();
  options.time_limit = 2s;
  std::vector<Result> results = RunAll(options, "");
  // The script is removed before the held request is let go, so that later grant requests get
  // their normal answers.
  Enrolment().Unscript(EnrolRoute::kMemberGrant);
  Enrolment().Release();
  ASSERT_EQ(results.size(), 1u);
  const Result& r = results[0];
  // Running out of time is an unfinished pass, not a failed one: err stays empty and out_of_time
  // reports it.
  EXPECT_FALSE(r.err.has_value());
  EXPECT_TRUE(r.out_of_time);
  ASSERT_EQ(r.pending_grants.size(), 5u);
  // Matched by its beginning because the rest is the transport's own error text. The other entries
  // are fixed text and compared in full.
  EXPECT_THAT(r.pending_grants[0], StartsWith("a@1 (failed: fetch grant: HTTP request failed: "));
  // The names follow from the index: i = 1 gives 'b' and i = 4 gives 'e'. Of the five grants one
  // was started, so the note below counts 5 - 1 = 4 waiting.
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(r.pending_grants[i], std::string(1, static_cast<char>('a' + i)) +
                                       "@1 (not reached: the pass ran out of time)");
  }
  EXPECT_THAT(r.notes, ElementsAre("the pass ran out of time (2s); 4 grants wait for the next pass"));
  EXPECT_EQ(Enrolment().Requests(EnrolRoute::kMemberGrant).size(), 1u);
  // The grant that was cut is not acknowledged as failed either. The service must go on seeing it
  // as outstanding, since nothing was wrong with the grant itself.
  EXPECT_THAT(Acks(), IsEmpty());
  EXPECT_EQ(StateOf().pending, r.pending_grants);
  // Saving the ETag would let the next poll be answered "not modified", with no grant list, and
  // the five grants would be stranded. An empty one forces a full answer.
  EXPECT_EQ(StateOf().etag, "");
  // The pending list was saved just above, so the snapshot cannot cover the sync state. It speaks
  // for the rest of the home.
  EXPECT_EQ(machine_->Snapshot(), before);

  const Result next = Pass();
  EXPECT_FALSE(Enrolment().Requests(EnrolRoute::kMemberSync).back().Has("If-None-Match"));
  EXPECT_THAT(next.installed, ElementsAre("a@1", "b@1", "c@1", "d@1", "e@1"));
  EXPECT_THAT(next.pending_grants, IsEmpty());
  EXPECT_FALSE(next.out_of_time);
}

// Masks out the file type and keeps the permission bits. The struct starts zeroed, so if stat
// fails the result is 0, which matches none of the expected modes.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Both rounds run on one machine, so the second pass also sees the first grant. It must install
// "research@2" alone, because "sales" is already here at version 2.
TEST_F(SyncPassTest, InstallsAGrantWithAndWithoutThePostQuantumPair) {
  for (bool pq : {false, true}) {
    SCOPED_TRACE(pq);
    const std::string name = pq ? "research" : "sales";
    Grant({.name = name, .version = 2, .pq = pq});
    const Result r = Pass();
    EXPECT_FALSE(r.err.has_value());
    EXPECT_THAT(r.installed, ElementsAre(name + "@2"));
    EXPECT_THAT(r.pending_grants, IsEmpty());
    EXPECT_TRUE(Logged("installed shared profile " + name + " (v2)"));

    const fs::path dir = Home() / "keys" / name;
    // The entry is compared as a whole, so without the post-quantum pair its two fields must be
    // empty, and an unexpected value in any other compared field fails too.
    config::Profile want{.did = machine_->ProfileDid(name),
                         .key_type = "shared",
                         .key_id = name,
                         .private_key_path = (dir / "signing.pem").native(),
                         .encrypt_key_id = name + "-encrypt",
                         .encrypt_key_path = (dir / "encryption.pem").native(),
                         .identity = "acme",
                         .grant_version = 2};
    if (pq) {
      want.pq_key_id = name + "-pq";
      want.pq_private_key_path = (dir / "signing_pq.pem").native();
    }
    const config::Config cfg = Config();
    EXPECT_EQ(cfg.profiles.at(name), want);
    EXPECT_EQ(cfg.email_map.at(name + "@acme.test"), name);
    // Installing a grant adds a profile but does not switch to it: the member's own stays active.
    EXPECT_EQ(cfg.active_profile, "alice");
    for (const char* file : {"signing.pem", "signing.pub", "encryption.pem", "encryption.pub"}) {
      EXPECT_EQ(Mode(dir / file), 0600u) << file;
    }
    EXPECT_EQ(fs::exists(dir / "signing_pq.pem") && fs::exists(dir / "signing_pq.pub"), pq);
    EXPECT_EQ(Mode(dir), 0700u);
    const fs::path published = Home() / "public" / name / "did.json";
    // The published document is readable by everyone, while the key folder is 0700 and the files
    // in it are 0600, public halves included.
    EXPECT_EQ(Mode(published), 0644u);
    auto doc = didcore::ParseDIDDocument(machine_->Home().Read("public/" + name + "/did.json"));
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->id, machine_->ProfileDid(name));
    EXPECT_EQ(StateOf().grants.at(name).version, 2);
    EXPECT_FALSE(fs::exists(dir.parent_path() / "backup"));  // nothing was there to back up
  }
  const auto acks = Enrolment().Acks();
  // Two acknowledgements for two passes: the second pass did not acknowledge "sales" again, since
  // the service already had it as installed.
  ASSERT_EQ(acks.size(), 2u);
  for (const auto& a : acks) {
    EXPECT_EQ(a.state, "installed");
    EXPECT_FALSE(a.has_error);
    EXPECT_EQ(a.agent, "test-agent/1");
  }
}

// One pass over a grant in each service state, with or without the grant present here.
TEST_F(SyncPassTest, EachServiceStateGetsItsActionAndAcknowledgement) {
  // Present here: a shared profile installed by an earlier pass (keys, document, entry, state).
  const std::vector<std::string> present = {"pending-here", "failed-here", "installed-here", "revoked-here",
                                            "newer-here"};
  EditConfig([&](config::Config& c) {
    for (const std::string& name : present) {
      c.profiles[name] = config::Profile{.did = machine_->ProfileDid(name), .key_type = "shared", .key_id = name,
                                         .identity = std::string(test::kMemberIdentity)};
      c.email_map[name + "@acme.test"] = name;
    }
    // Makes the profile about to be revoked the active one, so that removing it has to choose
    // another.
    c.active_profile = "revoked-here";
  });
  State seeded;
  for (const std::string& name : present) {
    // "newer-here" is at version 3 while the service offers version 2 below. This is the case
    // where an older grant must not replace newer keys.
    seeded.grants[name] = {name == "newer-here" ? 3 : 1, "2026-01-01T00:00:00Z"};
    machine_->Home().Write("keys/" + name + "/signing.pem", "old key");
    machine_->Home().Write("public/" + name + "/did.json", "{}");
  }
  ASSERT_TRUE(SaveState(Home(), "acme", seeded));
  // Files without a config entry or saved state, as an interrupted removal could leave them. The
  // revoked grant still has to clear them away.
  machine_->Home().Write("keys/revoked-gone/signing.pem", "left behind");
  machine_->Home().Write("public/revoked-gone/did.json", "{}");

  Grant({.name = "pending-new"});
  Grant({.name = "pending-here"});
  Grant({.name = "failed-new", .state = "failed"});
  Grant({.name = "failed-here", .state = "failed"});
  Grant({.name = "installed-new", .state = "installed"});
  Grant({.name = "installed-here", .state = "installed"});
  Grant({.name = "revoked-here", .state = "revoked"});
  Grant({.name = "revoked-gone", .state = "revoked"});
  Grant({.name = "newer-here", .version = 2, .state = "pending"});
  Grant({.name = "expired-new", .state = "expired"});

  const Result r = Pass();
  EXPECT_FALSE(r.err.has_value());
  // Whether a grant is fetched depends on its presence here and not on the service's state:
  // pending, failed and installed ones are all fetched when absent and skipped when present.
  EXPECT_THAT(Fetched(), ElementsAre("pending-new@1", "failed-new@1", "installed-new@1"));
  // Eight acknowledgements for ten grants. "installed-here" needs none because both sides already
  // agree, and "expired-new" is ignored. A grant that is present but listed as pending or failed
  // is acknowledged without a fetch, which corrects the service. "newer-here@2" is acknowledged
  // under the version offered, not the 3 held here.
  EXPECT_THAT(Acks(), ElementsAre("pending-new@1 installed", "pending-here@1 installed", "failed-new@1 installed",
                                  "failed-here@1 installed", "installed-new@1 installed", "revoked-here@1 removed",
                                  "revoked-gone@1 removed", "newer-here@2 installed"));
  EXPECT_THAT(r.installed, ElementsAre("pending-new@1", "failed-new@1", "installed-new@1"));
  // "revoked-gone" was acknowledged as removed but is not listed, because removed names profiles
  // that were taken out of config.json.
  EXPECT_THAT(r.removed, ElementsAre("revoked-here"));
  EXPECT_THAT(r.pending_grants, IsEmpty());

  const config::Config cfg = Config();
  EXPECT_FALSE(cfg.profiles.contains("revoked-here"));
  EXPECT_FALSE(cfg.email_map.contains("revoked-here@acme.test"));
  EXPECT_EQ(cfg.active_profile, "alice");  // the member's own profile is active again
  for (const std::string gone : {"revoked-here", "revoked-gone"}) {
    EXPECT_FALSE(fs::exists(Home() / "keys" / gone)) << gone;
    EXPECT_FALSE(fs::exists(Home() / "public" / gone)) << gone;
  }
  // The placeholder text survives, which proves the version 2 grant did not overwrite the newer
  // keys.
  EXPECT_EQ(machine_->Home().Read("keys/newer-here/signing.pem"), "old key");
  EXPECT_FALSE(fs::exists(Home() / "keys" / "expired-new"));
  // Each removal backed up the keys first; the second one, likely in the same second as the first, waited for
  // a name of its own rather than failing.
  EXPECT_EQ(Backups().size(), 2u);
  const State st = StateOf();
  EXPECT_FALSE(st.grants.contains("revoked-here"));
  // The saved version stays at 3. Lowering it to the 2 that was acknowledged would make a later
  // version 3 look new.
  EXPECT_EQ(st.grants.at("newer-here").version, 3);
  EXPECT_EQ(st.grants.at("installed-new").version, 1);
}

TEST_F(SyncPassTest, NewVersionReplacesTheKeysAfterABackup) {
  Grant({.name = "sales", .version = 2, .pq = true});
  ASSERT_THAT(Pass().installed, ElementsAre("sales@2"));
  // Read before the second pass, which replaces the file, so that the new key can be compared with
  // it.
  const std::string old_key = machine_->Home().Read("keys/sales/signing.pem");

  // The administrator rotates: version 3 with new keys and no post-quantum pair, already "installed" for
  // another machine of the member.
  Grant({.name = "sales", .version = 3, .state = "installed"});
  const Result r = Pass();
  EXPECT_THAT(r.installed, ElementsAre("sales@3"));
  EXPECT_NE(machine_->Home().Read("keys/sales/signing.pem"), old_key);
  EXPECT_EQ(Config().profiles.at("sales").grant_version, 3);
  // The entry stops naming the post-quantum key although the old file is still there: the config
  // decides what is in use, not the folder's contents.
  EXPECT_TRUE(Config().profiles.at("sales").pq_key_id.empty());
  EXPECT_TRUE(fs::exists(Home() / "keys" / "sales" / "signing_pq.pem"));  // files the new bundle lacks stay
  // One archive after two installs: the first found no keys to save, the second saved version 2
  // before replacing it.
  ASSERT_EQ(Backups().size(), 1u);
  EXPECT_THAT(Backups()[0].filename().native(), StartsWith("quorvane_profile_backup_"));
  EXPECT_EQ(StateOf().grants.at("sales").version, 3);
  EXPECT_THAT(Fetched(), ElementsAre("sales@2", "sales@3"));  // version 2 is present: not fetched again
}

TEST_F(SyncPassTest, RevokedGrantNotInConfigStillRemovesItsFiles) {
  machine_->Home().Write("keys/sales/signing.pem", "left behind");
  machine_->Home().Write("public/sales/did.json", "{}");
  Grant({.name = "sales", .state = "revoked"});
  config::Config before = Config();
  const Result r = Pass();
  EXPECT_THAT(r.removed, IsEmpty());
  EXPECT_THAT(Acks(), ElementsAre("sales@1 removed"));
  EXPECT_FALSE(fs::exists(Home() / "keys" / "sales"));
  EXPECT_FALSE(fs::exists(Home() / "public" / "sales"));
  EXPECT_EQ(Backups().size(), 1u);
  // config.json gains nothing but the memory of the revocation.
  config::Config after = Config();
  // A copy, so clearing the list in "after" below does not empty it. The count is asserted first
  // because at() throws for a missing name.
  const auto revoked = after.Identity("acme")->member->revoked_grants;
  ASSERT_EQ(revoked.count("sales"), 1u);
  EXPECT_EQ(revoked.at("sales").version, 1);
  // With the remembered revocation taken out, the config must serialise exactly as before the
  // pass, so no other change can go unnoticed.
  after.Identity("acme")->member->revoked_grants.clear();
  EXPECT_EQ(config::MarshalConfig(after), config::MarshalConfig(before));
  EXPECT_TRUE(Logged("removed shared profile sales"));
}

// The key type, here "org" and not "shared", tells that the profile did not come from a grant.
// Obeying the revocation would delete the organisation's own key over a mere clash of names, so
// the removal is refused and not acknowledged as done.
TEST_F(SyncPassTest, RevokedGrantOfAProfileThatIsNoGrantIsLeftAlone) {
  EditConfig([&](config::Config& c) {
    c.profiles["ops"] = config::Profile{.did = machine_->OrgDid(), .key_type = "org", .key_id = "ops"};
  });
  machine_->Home().Write("keys/ops/signing.pem", "the organisation's key");
  Grant({.name = "ops", .version = 4, .state = "revoked"});
  const auto before = machine_->Snapshot();
  const Result r = Pass();
  EXPECT_THAT(r.pending_grants, ElementsAre("ops@4 (remove failed)"));
  EXPECT_THAT(StateOf().pending, ElementsAre("ops@4 (remove failed)"));
  EXPECT_THAT(Acks(), IsEmpty());
  EXPECT_TRUE(Logged("remove ops: profile \"ops\" on this machine is org, not a shared grant; leaving it alone"));
  EXPECT_EQ(machine_->Snapshot(), before);
}

// Each row is an install that fails: acknowledged "failed" with its text, listed as pending, the home as it
// was.
TEST_F(SyncPassTest, FailedInstallsAreAcknowledgedAndLeaveTheHomeAsItWas) {
  auto foreign = sharedprofile::testutil::MakeSigner("did:web:127.0.0.1%3A1", "active");
  ASSERT_TRUE(foreign.has_value());
  // The 1000 x's alone exceed the 400-byte limit, so the expected text is cut inside this id and
  // never gets as far as ", expected ...".
  const std::string long_id = machine_->OrgDid() + ":public:" + std::string(1000, 'x');
  const struct {
    std::string name;
    GrantSpec wanted;
    std::function<void()> arrange;
    std::string want;
  } kCases[] = {
      {"bytes do not match the announced hash",
       {.name = "hashed", .sha256 = std::string(64, '0')},
       [] {},
       "grant bytes do not match the announced sha256"},
      {"no encrypt key for the member's own profile",
       {.name = "nokey"},
       [&] { EditConfig([](config::Config& c) { c.profiles.at("alice").encrypt_key_path.clear(); }); },
       "this installation has no encrypt key for member profile \"alice\""},
      {"profile document nowhere", {.name = "nowhere", .publish = false}, [] {},
       "cannot resolve " + machine_->ProfileDid("nowhere") + " and the service sent no staged copy"},
      {"signed by another organisation",
       {.name = "foreign", .staged_signer = true, .signer = &*foreign},
       [] {},
       "grant signed by did:web:127.0.0.1%3A1, which is not an identity of " + machine_->OrgDid()},
      {"staged profile document of another DID, its error cut to 400 bytes",
       {.name = "staged", .publish = false},
       [&] {
         // Grant() runs before arrange() in the loop, so the last grant of the member is the one
         // this row just added. Its copy gets a document with the wrong id and is put back.
         auto grants = Enrolment().Grants(std::string(test::kBusiness), std::string(test::kMemberUUID));
         test::EnrolGrant g = grants.back();
         g.profile_document = R"({"id":")" + long_id + R"("})";
         Enrolment().AddGrant(std::string(test::kBusiness), std::string(test::kMemberUUID), g);
       },
       ("staged document is " + long_id + ", expected " + machine_->ProfileDid("staged")).substr(0, 400)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Resets config.json and the saved state, since one row clears the encrypt key path and the
    // checks below expect a state without grants.
    ASSERT_TRUE(machine_->WriteConfig());
    fs::remove_all(Home() / "identities");
    Enrolment().ClearRequests();
    Grant(c.wanted);
    c.arrange();
    // Taken after arrange(), so the row's own edits to config.json are part of the baseline.
    const auto before = machine_->Snapshot();
    // Acknowledgements from earlier rows are still in the list, so the check is for exactly one
    // more and not for a total.
    const std::size_t acks_before = Enrolment().Acks().size();
    const Result r = Pass();
    // A grant that cannot be installed does not fail the pass. It shows in pending_grants and in
    // the acknowledgement.
    EXPECT_FALSE(r.err.has_value());
    EXPECT_THAT(r.installed, IsEmpty());
    ASSERT_EQ(r.pending_grants.size(), 1u);
    EXPECT_EQ(r.pending_grants[0], c.wanted.name + "@1 (failed: " + c.want + ")");
    EXPECT_EQ(StateOf().pending, r.pending_grants);
    EXPECT_TRUE(StateOf().grants.empty());
    const auto acks = Enrolment().Acks();
    ASSERT_EQ(acks.size(), acks_before + 1);
    EXPECT_EQ(acks.back().state, "failed");
    EXPECT_EQ(acks.back().error, c.want);
    EXPECT_LE(acks.back().error.size(), 400u);
    EXPECT_EQ(machine_->Snapshot(), before);
    // The grant is still there for the next pass, now marked "failed" by the acknowledgement.
    Enrolment().AddGrant(std::string(test::kBusiness), std::string(test::kMemberUUID),
                         {.profile = c.wanted.name, .state = "revoked"});
    (void)Pass();
  }
}

// The shared profile's own document may come as the service's copy (the sealed keys are checked against
// it); the signer's never does: only the document its own domain serves authenticates it.
TEST_F(SyncPassTest, StagedCopiesServeTheProfileButNeverTheSigner) {
  // The signer's DID lies under the organisation's own, so the grant gets past the check that
  // refuses a foreign organisation and fails purely for want of a document served by the signer's
  // domain.
  auto department = sharedprofile::testutil::MakeSigner(machine_->OrgDid() + ":public:hr", "hr");
  ASSERT_TRUE(department.has_value());
  Grant({.name = "sales", .publish = false, .staged_profile = true, .staged_signer = true, .signer = &*department});
  const auto before = machine_->Snapshot();
  Result r = Pass();
  EXPECT_THAT(r.installed, IsEmpty());
  ASSERT_EQ(r.pending_grants.size(), 1u);
  EXPECT_THAT(r.pending_grants[0], StartsWith("sales@1 (failed: signer " + department->did +
                                              " is not served by its own domain (a copy from the service does "
                                              "not count): HTTP 404 fetching https://"));
  // The staged signer copy was sent with the grant, yet the log must not claim that it was used.
  EXPECT_FALSE(Logged("using the staged copy of " + department->did + " (not yet resolvable on its own domain)"));
  EXPECT_EQ(machine_->Snapshot(), before);

  // Once its domain serves the signer's document, the same grant installs from the profile's staged copy.
  machine_->Nginx().PublishDid("public:hr", didcore::MarshalDIDDocument(department->document, true));
  r = Pass();
  EXPECT_THAT(r.installed, ElementsAre("sales@1"));
  EXPECT_TRUE(Logged("using the staged copy of " + machine_->ProfileDid("sales") +
                     " (not yet resolvable on its own domain)"));
  auto doc = didcore::ParseDIDDocument(machine_->Home().Read("public/sales/did.json"));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->id, machine_->ProfileDid("sales"));
}

// A grant's name becomes a folder under keys and public: a name that is not one plain profile name, or
// that names the backups' folder, is never fetched, acknowledged, installed or removed.
TEST_F(SyncPassTest, GrantsWithUnusableNamesAreNeverTouched) {
  // Bait for a careless removal: this archive would go with a profile called "backup", and both
  // files would go with an empty name, since a folder joined with "" is the folder itself.
  machine_->Home().Write("keys/backup/quorvane_profile_backup_20260101_000000.tar.gz", "an old backup");
  machine_->Home().Write("public/other/did.json", "{}");
  const std::vector<std::string> names = {"", "..", ".", "backup", "Sales", "a/b", "../keys", "x\ny"};
  // Each name comes both as revoked and as pending, so the removal path and the install path both
  // have to refuse it.
  for (const std::string& name : names) {
    Grant({.name = name, .state = "revoked"});
    Grant({.name = name, .version = 2, .state = "pending"});
  }
  const auto before = machine_->Snapshot();
  const Result r = Pass();
  EXPECT_FALSE(r.err.has_value());
  std::vector<std::string> want;
  for (const std::string& name : names) {
    // Both states give the same text, in the order the grants were added: 8 names with 2 versions
    // each make 16 entries.
    want.push_back(name + "@1 (failed: invalid profile name)");
    want.push_back(name + "@2 (failed: invalid profile name)");
  }
  EXPECT_EQ(r.pending_grants, want);
  EXPECT_EQ(StateOf().pending, want);
  EXPECT_THAT(Fetched(), IsEmpty());
  // Nothing is acknowledged, not even as failed, unlike a grant with a usable name that cannot be
  // installed.
  EXPECT_THAT(Acks(), IsEmpty());
  EXPECT_EQ(machine_->Snapshot(), before);
  // ".." under keys is the home itself, so removing that "profile" would have taken config.json
  // with it.
  EXPECT_TRUE(fs::exists(Home() / "config.json"));
}

// A grant named like a profile of this machine that is not a shared grant would overwrite its keys and
// entry: it is refused with removal's text and acknowledged "failed".
TEST_F(SyncPassTest, GrantNamedLikeAProfileThatIsNoGrantIsRefused) {
  const struct {
    std::string name;
    std::string key_type;
  } kCases[] = {{"alice", "member"}, {"mine", "individual"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // "alice" is the member's own profile and already in the config. The other name needs an entry
    // and a key file that an install could overwrite.
    if (c.name != "alice") {
      EditConfig([&](config::Config& cfg) {
        cfg.profiles[c.name] = config::Profile{.did = "did:web:mine.test", .key_type = c.key_type, .key_id = "k"};
      });
      machine_->Home().Write("keys/" + c.name + "/signing.pem", "my own key");
    }
    Grant({.name = c.name});
    const auto before = machine_->Snapshot();
    const Result r = Pass();
    const std::string text =
        "profile \"" + c.name + "\" on this machine is " + c.key_type + ", not a shared grant; leaving it alone";
    // Contains rather than an exact list: in the second round the refused "alice" grant may still
    // be listed beside "mine".
    EXPECT_THAT(r.pending_grants, Contains(c.name + "@1 (failed: " + text + ")"));
    EXPECT_THAT(Acks(), Contains(c.name + "@1 failed: " + text));
    EXPECT_EQ(machine_->Snapshot(), before);
  }
}
}  // namespace
}  // namespace quorvane::sync
