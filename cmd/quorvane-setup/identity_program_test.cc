// The identity commands as a user runs them: --identities, --active and --remove-identity.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_settings.h"
#include "cmd/quorvane-setup/program_run_fixture.h"
#include "internal/config/lock.h"

namespace quorvane::setupcli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Starts each test from a saved configuration in which "a" is in use and "b" is not, so one
// identity can be removed and the other must be refused. Profile "solo" has no identity and covers
// the listing's last line and the "none" report.
class IdentityProgramTest : public testing::SetupProgramTest {
 protected:
  // Machine holds two identities, a and b, with a's folder; profile "main" uses a.
  config::Config Machine() const {
    config::Config c;
    c.version = "3.5";
    c.environment = "dev";
    c.active_profile = "main";
    // The DID and the organisation's DID are equal, so the listing shows no Org line. The token
    // has 28 bytes, enough for its ends to be shown as "qvd_0123…klmn".
    c.identities["a"] = config::Identity{.kind = "business", .role = "org", .did = "did:web:a.example",
                                         .org_did = "did:web:a.example", .customer_id = "cust-a",
                                         .api_token = "qvd_0123456789abcdefghijklmn"};
    // At 8 bytes this token is below the 24 needed to show any of it, so it lists as "****".
    // Without a role, the label is plain "professional".
    c.identities["b"] = config::Identity{.kind = "professional", .did = "did:web:users.h:user:u1",
                                         .customer_id = "u1", .api_token = "qvd_tiny"};
    c.profiles["main"] = {.did = "did:web:a.example", .key_type = "org", .identity = "a"};
    c.profiles["solo"] = {.did = "did:web:solo.example", .key_type = "org"};
    return c;
  }
  void SetUp() override {
    SaveConfig(Machine());
    // Both identities get a folder with a file in it, so the tests can see which folder a removal
    // takes and which it leaves.
    home_.Write("identities/a/sync-state.json", "{}");
    home_.Write("identities/b/sync-state.json", "{}");
  }
};

TEST_F(IdentityProgramTest, ListingGolden) {
  auto run = Setup({"--identities"});
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_EQ(run.stdout_text,
            "  Environment: dev (config.json)\n"
            "  a: business (org)  ← active\n"
            "    DID:      did:web:a.example\n"
            "    Customer: cust-a\n"
            "    Token:    qvd_0123…klmn\n"
            "    Profiles: main\n"
            "  b: professional\n"
            "    DID:      did:web:users.h:user:u1\n"
            "    Customer: u1\n"
            "    Token:    ****\n"
            "    Profiles: (none)\n"
            "  Profiles under no identity: solo\n");
  EXPECT_EQ(run.stderr_text, "");
  // No line shows a token whole.
  EXPECT_THAT(run.stdout_text, ::testing::Not(HasSubstr("qvd_tiny")));

  // There is a profile but no identity, which leads to the self-managed message. No environment is
  // set in this configuration, and the expected output has no Environment line either.
  SaveConfig(config::Config{.version = "3.5", .profiles = {{"solo", {.did = "did:web:solo.example"}}}});
  run = Setup({"--identities"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.stdout_text, "  No identities: this installation is self-managed (no Quorvane credential).\n");

  // For the listing a missing config.json is an error, unlike a file that holds no identities.
  std::filesystem::remove(ConfigFile());
  run = Setup({"--identities"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.stderr_text, StartsWith("Error: failed to read config.json"));
}

TEST_F(IdentityProgramTest, Active) {
  // "solo" has no identity while the configuration does hold some, so the report includes the
  // "none" line.
  auto run = Setup({"--active", "solo"});
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_EQ(run.stdout_text,
            "  Active profile: solo (did:web:solo.example, org)\n"
            "  Identity:       none (this profile is not under any credential)\n");
  EXPECT_EQ(LoadConfig().active_profile, "solo");

  // Comparing the whole text of the file shows that a refused change leaves config.json exactly as
  // it was, not merely with the same active profile.
  const std::string before = ConfigText();
  run = Setup({"--active", "nope"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.stderr_text, "Error: profile \"nope\" not found in config.json (have: main, solo)\n");
  EXPECT_EQ(ConfigText(), before);
}

TEST_F(IdentityProgramTest, RemovalOutcomes) {
  const std::string before = ConfigText();
  // Of the answers tried, only "y" confirms: "yes" and the end of input cancel just as "n" does.
  // The rows for an identity in use and an unknown one expect no standard output, which shows that
  // they are refused before the question even though a "y" is waiting.
  const struct {
    std::string name;
    std::string id;
    std::string answers;
    int status;
    std::string out;
    std::string err;
  } kRefused[] = {
      {"answered n", "b", "n\n", 1,
       "  Removing identity b (professional, did:web:users.h:user:u1)\n  Are you sure? [y/N] ",
       "Error: cancelled\n"},
      {"answered yes", "b", "yes\n", 1,
       "  Removing identity b (professional, did:web:users.h:user:u1)\n  Are you sure? [y/N] ",
       "Error: cancelled\n"},
      {"input ended", "b", "", 1,
       "  Removing identity b (professional, did:web:users.h:user:u1)\n  Are you sure? [y/N] ",
       "Error: cancelled\n"},
      {"in use", "a", "y\n", 1, "",
       "Error: identity \"a\" is still used by profile(s) main; remove them first (quorvane-setup --remove NAME)\n"},
      {"unknown", "zz", "y\n", 1, "", "Error: no identity \"zz\" (have: a, b)\n"},
      {"empty", "", "y\n", 0, "", ""},  // an empty value gives no action: the usage
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    auto run = Setup({"--remove-identity", c.id}, c.answers);
    EXPECT_EQ(run.exit_status, c.status);
    // The usage goes to standard error with status 0, and only its beginning is compared so that
    // the rest of the text can change freely.
    if (c.id.empty()) {
      EXPECT_THAT(run.stderr_text, StartsWith("Quorvane Setup v1.6.0"));
    } else {
      EXPECT_EQ(run.stdout_text, c.out);
      EXPECT_EQ(run.stderr_text, c.err);
    }
    // One snapshot serves all rows because no refusal may change the file or b's folder; a row
    // that did would also spoil those after it.
    EXPECT_EQ(ConfigText(), before);
    EXPECT_TRUE(std::filesystem::exists(home_.Path() / "identities/b/sync-state.json"));
  }

  // The refusals above left "b" in place, so the same identity can now be removed. The checks on
  // "a" show that the removal stays within b's own entry and folder.
  auto run = Setup({"--remove-identity", "b"}, "y\n");
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_EQ(run.stdout_text,
            "  Removing identity b (professional, did:web:users.h:user:u1)\n  Are you sure? [y/N] "
            "  Identity b removed. The account itself still exists on the service.\n");
  EXPECT_EQ(LoadConfig().identities.count("b"), 0u);
  EXPECT_EQ(LoadConfig().identities.count("a"), 1u);
  EXPECT_FALSE(std::filesystem::exists(home_.Path() / "identities/b"));
  EXPECT_TRUE(std::filesystem::exists(home_.Path() / "identities/a/sync-state.json"));
}

// An id in a hand-edited config.json that would name the home directory itself is refused before the
// question, and nothing is deleted.
TEST_F(IdentityProgramTest, RemovalRefusesAnIdOutsideIdentities) {
  config::Config c = Machine();
  c.identities[".."] = config::Identity{.kind = "business", .role = "org", .customer_id = "x"};
  SaveConfig(c);
  const std::string before = ConfigText();
  auto run = Setup({"--remove-identity", ".."}, "y\n");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.stderr_text, "Error: identity id \"..\" cannot name a folder of its own below identities\n");
  // Empty output means that the question was never shown, although a "y" was ready on the input.
  EXPECT_EQ(run.stdout_text, "");
  EXPECT_EQ(ConfigText(), before);
  EXPECT_TRUE(std::filesystem::exists(home_.Path() / "identities/a/sync-state.json"));
}

// The question waits without the config lock; what another process changes meanwhile is kept, and the
// identity is checked again under the lock.
TEST_F(IdentityProgramTest, RemovalAsksBeforeItLocks) {
  {
    auto program = OnTerminal({"--remove-identity", "b"});
    ASSERT_NE(program, nullptr);
    // Waiting for the prompt fixes the order of events: the program has loaded its first copy of
    // the configuration and is now held at the question.
    ASSERT_TRUE(program->WaitForOutput("Are you sure? [y/N] ")) << program->Output();
    // Another process edits config.json while the question waits: it gets the lock at once.
    auto edited = config::WithLock(home_.Path(), std::chrono::milliseconds(0), [&]() -> errors::Status {
      config::Config c = LoadConfig();
      c.profiles["added"] = {.did = "did:web:added.example", .key_type = "org"};
      return config::Save(c, ConfigFile());
    });
    ASSERT_TRUE(edited.has_value()) << edited.error().Text();
    program->Type("y\n");
    EXPECT_EQ(program->Wait(), 0) << program->Output();
    // Both changes must survive. Had the program saved the copy it loaded before the question, "b"
    // would be gone but "added" would be lost too.
    const config::Config after = LoadConfig();
    EXPECT_EQ(after.identities.count("b"), 0u);
    EXPECT_EQ(after.profiles.count("added"), 1u);
  }
  {
    // Meanwhile a profile came to use the identity: the removal is refused after all.
    config::Config c = LoadConfig();
    // Freeing "a" lets it pass the first check, so the program gets as far as the question.
    c.profiles.at("main").identity = "";
    SaveConfig(c);
    auto program = OnTerminal({"--remove-identity", "a"});
    ASSERT_NE(program, nullptr);
    ASSERT_TRUE(program->WaitForOutput("Are you sure? [y/N] ")) << program->Output();
    // The profile takes the identity back before the answer is typed, so only the second check,
    // made under the lock, can refuse the removal.
    c.profiles.at("main").identity = "a";
    SaveConfig(c);
    program->Type("y\n");
    EXPECT_EQ(program->Wait(), 1);
    EXPECT_THAT(program->Output(), HasSubstr("Error: identity \"a\" is still used by profile(s) main"));
    // A refusal this late must still come before anything is deleted, so the entry and its folder
    // are both looked for.
    EXPECT_EQ(LoadConfig().identities.count("a"), 1u);
    EXPECT_TRUE(std::filesystem::exists(home_.Path() / "identities/a/sync-state.json"));
  }
}

}  // namespace
}  // namespace quorvane::setupcli
