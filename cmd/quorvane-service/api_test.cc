// The small endpoints, the staging directory and the JSON replies, called directly.
#include "cmd/quorvane-service/api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cmd/quorvane-service/signed_dir.h"
#include "test/scoped_env.h"
#include "test/testing.h"

namespace quorvane::service {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Uses lstat so that a link would show its own mode, not its target's; the mask drops the file
// type and keeps the permission bits.
mode_t Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(JsonReplyTest, CompactSortedEscapedWithLineFeed) {
  https::Response res;
  JsonErr(res, "a <b> & \"c\"", 404);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(res.body, "{\"error\":\"a \\u003cb\\u003e \\u0026 \\\"c\\\"\"}\n");
}

// Gives each test its own empty home folder and state. Call invokes a handler directly, past the
// router, so body limits and the check for other sites play no part in these tests.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override { state_.home = home_.Path(); }

  https::Response Call(void (*handler)(const ServiceState&, https::Request&, https::Response&),
                       std::vector<std::pair<std::string, std::string>> query = {}) {
    https::Request req;
    req.method = "GET";
    req.query = std::move(query);
    https::Response res;
    handler(state_, req, res);
    return res;
  }

  test::TempDir home_;
  ServiceState state_;
};

TEST_F(ApiTest, CleanupRemovesEntriesWithoutFollowingLinks) {
  test::TempDir staging;
  state_.signed_dir = staging.Path();
  staging.Write("a.vrfy", "a");
  staging.Write("b.vrfy", "b");
  staging.Write("keep/inner.vrfy", "kept");
  const fs::path outside = home_.Write("outside.txt", "must survive");
  fs::create_symlink(outside, staging.Path() / "link.vrfy");
  // This link leads to the folder holding outside.txt, so a cleanup that went through it would
  // delete that file and fail the checks below.
  fs::create_symlink(home_.Path(), staging.Path() / "dirlink");
  https::Response res = Call(HandleCleanup);
  // The four are the two plain files and the two links themselves; the folder "keep" is neither
  // counted nor entered.
  EXPECT_EQ(res.body, "{\"deleted\":4,\"success\":true}\n");
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(home_.Path() / "outside.txt"));
  EXPECT_TRUE(fs::exists(staging.Path() / "keep" / "inner.vrfy"));
  // symlink_status looks at the link itself, while a plain exists would answer for its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(staging.Path() / "link.vrfy")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(staging.Path() / "dirlink")));
  // Only "keep" is left by now, and it still doesn't count.
  EXPECT_EQ(Call(HandleCleanup).body, "{\"deleted\":0,\"success\":true}\n");
}

TEST_F(ApiTest, CleanupOfMissingOrDisabledStaging) {
  state_.signed_dir = home_.Path() / "absent";
  EXPECT_EQ(Call(HandleCleanup).body, "{\"deleted\":0,\"success\":true}\n");
  // An empty path stands for disabled staging and must delete nothing.
  state_.signed_dir.clear();
  EXPECT_EQ(Call(HandleCleanup).body, "{\"deleted\":0,\"success\":true}\n");
  // A link in the staging folder's place is not followed either.
  test::TempDir elsewhere;
  elsewhere.Write("victim", "x");
  fs::create_symlink(elsewhere.Path(), home_.Path() / "linked");
  state_.signed_dir = home_.Path() / "linked";
  EXPECT_EQ(Call(HandleCleanup).body, "{\"deleted\":0,\"success\":true}\n");
  EXPECT_TRUE(fs::exists(elsewhere.Path() / "victim"));
}

TEST_F(ApiTest, ResolveDID) {
  const struct {
    std::string name;
    std::string config;
    std::string email;
    int status;
    std::string body;
  } kCases[] = {
      {"no email", "", "", 400, "{\"error\":\"Missing ?email= parameter\"}\n"},
      {"no config", "", "a@b.c", 404, "{\"error\":\"config.json not found\"}\n"},
      {"mapped", R"({"activeProfile":"main","emailMap":{"Sales@Example.com":"sales"},
                     "profiles":{"sales":{"did":"did:web:example.com:sales"},"main":{"did":"did:web:example.com"}}})",
       "Bob <sales@EXAMPLE.com>", 200, "{\"did\":\"did:web:example.com:sales\",\"profile\":\"sales\"}\n"},
      {"unmapped takes the active profile", R"({"activeProfile":"main","profiles":{"main":{"did":"did:web:x"}}})",
       "who@x.org", 200, "{\"did\":\"did:web:x\",\"profile\":\"main\"}\n"},
      {"no active profile", R"({"profiles":{}})", "a<b>&c", 404,
       "{\"error\":\"No profile mapped for a\\u003cb\\u003e\\u0026c\"}\n"},
      {"mapped to a missing profile", R"({"emailMap":{"a@b.c":"gone"},"profiles":{}})", "a@b.c", 404,
       "{\"error\":\"Profile 'gone' not found\"}\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The cases share one home folder, so the file of the case before must go; removing one that
    // doesn't exist is no error.
    fs::remove(home_.Path() / "config.json");
    if (!c.config.empty()) {
      home_.Write("config.json", c.config);
    }
    std::vector<std::pair<std::string, std::string>> query;
    if (!c.email.empty()) {
      query.emplace_back("email", c.email);
    }
    https::Response res = Call(HandleResolveDID, query);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
}

TEST_F(ApiTest, HealthAndDid) {
  state_.environment = "dev";
  state_.plugins = BuildPluginRegistry(8000, std::nullopt, std::nullopt);
  // The whole text is compared, so the key order counts as well, and a change of kVersion has to
  // be made here too. No "members" key appears because this bare home folder gives SyncHealth
  // nothing to list.
  EXPECT_EQ(Call(HandleHealth).body,
            "{\"did_configured\":false,\"environment\":\"dev\",\"plugins\":{\"chrome\":{\"enabled\":true,\"type\":"
            "\"browser_extension\"},\"outlook\":{\"enabled\":false,\"type\":\"office_addin\"},\"thunderbird\":{"
            "\"enabled\":false,\"type\":\"mail_addon\"}},\"status\":\"running\",\"version\":\"2.2.0\"}\n");
  https::Response did = Call(HandleGetDID);
  EXPECT_EQ(did.status, 404);
  EXPECT_EQ(did.body, "{\"error\":\"DID not configured\"}\n");

  fs::create_symlink(home_.Path() / "nowhere", home_.Path() / "did.json");  // any entry of the name counts
  EXPECT_THAT(Call(HandleHealth).body, HasSubstr("\"did_configured\":true"));
  // The link leads nowhere, so opening it fails although the entry exists.
  EXPECT_EQ(Call(HandleGetDID).status, 404);
}

TEST(SignedDirTest, PrivateToTheUser) {
  test::TempDir tmp;
  const fs::path dir = tmp.Path() / "Quorvane-1" / "signed";
  // Neither folder exists yet: the call has to create both levels, and both must end up closed to
  // other users. The checks of their modes mean nothing if it fails, hence the assertion.
  ASSERT_TRUE(PrepareSignedDir(dir));
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(dir.parent_path()), 0700u);
  EXPECT_TRUE(PrepareSignedDir(dir));  // again: still fine

  // The parent is set to 0755 explicitly, since the mode create_directories leaves depends on the
  // umask. A folder others can read is refused with an error, not quietly tightened.
  const fs::path open = tmp.Path() / "open" / "signed";
  fs::create_directories(open);
  ::chmod(open.parent_path().c_str(), 0755);
  auto refused = PrepareSignedDir(open);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("is not a private directory of this user"));

  // Both real folders are 0700 and belong to this user, so the link in the parent's place is the
  // one thing left to refuse.
  const fs::path planted = tmp.Path() / "planted";
  fs::create_directories(tmp.Path() / "target" / "signed");
  ::chmod((tmp.Path() / "target").c_str(), 0700);
  ::chmod((tmp.Path() / "target" / "signed").c_str(), 0700);
  fs::create_symlink(tmp.Path() / "target", planted);
  EXPECT_FALSE(PrepareSignedDir(planted / "signed"));

  if (::geteuid() == 0) {
    // Only root can hand a folder to someone else: one of another user is refused.
    const fs::path theirs = tmp.Path() / "theirs" / "signed";
    fs::create_directories(theirs);
    ::chmod(theirs.parent_path().c_str(), 0700);
    ::chmod(theirs.c_str(), 0700);
    // Only the parent changes hands, to user 65534; the inner folder stays root's, so the refusal
    // shows that the parent's owner is checked too. Were the chown to fail, the check after it
    // would prove nothing.
    ASSERT_EQ(::chown(theirs.parent_path().c_str(), 65534, 65534), 0);
    EXPECT_FALSE(PrepareSignedDir(theirs));
  }
}

// Walks through the choice of folder in order: a private XDG_RUNTIME_DIR, then TMPDIR, then /tmp.
// The blocks limit how long each override of the environment lives.
TEST(SignedDirTest, RuntimeDirFirstThenTemporary) {
  test::TempDir tmp;
  const fs::path runtime = tmp.Path() / "run";
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  {
    test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.c_str());
    EXPECT_EQ(SignedDirPath(), runtime / "Quorvane" / "signed");
  }
  ::chmod(runtime.c_str(), 0755);
  {
    test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.c_str());
    test::ScopedEnv tmpdir("TMPDIR", tmp.Path().c_str());
    // At 0755 the runtime folder is passed over. The name under the temporary folder carries the
    // user id, so user 1000 gets Quorvane-1000 and users sharing that folder don't collide.
    EXPECT_EQ(SignedDirPath(), tmp.Path() / ("Quorvane-" + std::to_string(::geteuid())) / "signed");
  }
  {
    test::ScopedEnv env("XDG_RUNTIME_DIR", "relative/run");
    test::ScopedEnv tmpdir("TMPDIR", "relative");
    // Relative paths are ignored in both variables, as they would depend on the working directory,
    // which leaves /tmp.
    EXPECT_EQ(SignedDirPath(), fs::path("/tmp") / ("Quorvane-" + std::to_string(::geteuid())) / "signed");
  }
}

}  // namespace
}  // namespace quorvane::service
