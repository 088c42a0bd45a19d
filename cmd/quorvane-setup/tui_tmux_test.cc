// The full-screen menu in a real terminal emulator (tmux), the built program started without arguments in a
// fresh home and driven by keys as a person would: a self-managed set-up, a pull that finds nothing, the
// removal's question, leaving a finished runner with Ctrl+C, and a console left as it was found.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "test/pty.h"
#include "test/testing.h"
#include "test/tmux_session.h"

namespace quorvane::setupcli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kTitle = "Quorvane Setup";

class SetupTmuxTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> extra_env = {}) {
    session_ = std::make_unique<test::TmuxSession>(tmp_.Path(), "tmux-" + std::to_string(++runs_));
    std::vector<std::string> env = home_.Env();
    for (const std::string name : {"QUORVANE_ENV", "QUORVANE_API_URL", "QUORVANE_CACHE_MAX_AGE"}) {
      env.push_back(name);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    auto started = session_->Start(test::ProgramPath("quorvane-setup"), {}, test::EnvVars(env));
    ASSERT_TRUE(started.has_value()) << started.error().Text();
  }
  std::string Screen() const { return session_->Screen(); }
  bool WaitFor(std::string_view needle) const { return session_->WaitFor(needle); }
  void Keys(std::vector<std::string> keys) const { ASSERT_TRUE(session_->Keys(keys)); }
  std::string Ended() const { return session_->Ended(kTitle); }
  std::optional<config::Config> Config() const {
    auto loaded = config::Load(home_.Path() / "config.json");
    return loaded ? std::optional<config::Config>(std::move(*loaded)) : std::nullopt;
  }
  // Open goes to the entry at `position` of the menu and opens it.
  void Open(int position) const {
    Keys({"Home"});
    for (int i = 0; i < position; ++i) {
      Keys({"Down"});
    }
    Keys({"Enter"});
  }
  // Back leaves a finished runner with `key` and waits for the menu.
  void Back(std::string key) const {
    Keys({key});
    ASSERT_TRUE(WaitFor("q: quit")) << Screen();
  }

  test::TempHome home_;
  test::TempDir tmp_;
  std::unique_ptr<test::TmuxSession> session_;
  int runs_ = 0;
};

// Started from a script, or with its output redirected, the menu draws nothing (no escape byte where a
// terminal is not) and says in one line why it cannot run; nothing is written to the home.
TEST_F(SetupTmuxTest, WithoutATerminalTheMenuDrawsNothingAndSaysWhy) {
  const test::EnvVars env(home_.Env());
  const std::string tail = ", and the menu (quorvane-setup without a command) needs one; quorvane-setup help "
                           "lists the commands\n";
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--tui"}}) {
    auto piped = test::Run(test::ProgramPath("quorvane-setup"), args, env, "q");
    EXPECT_EQ(piped.exit_status, 1);
    EXPECT_EQ(piped.stdout_text, "");
    EXPECT_EQ(piped.stderr_text, "Error: neither standard input nor standard output is a terminal" + tail);
  }
  // Typed at a console, its output into a file.
  auto typed = test::PtyProcess::Start(test::ProgramPath("quorvane-setup"), {}, env,
                                       {.stdout_file = tmp_.Path() / "out.txt"});
  ASSERT_TRUE(typed.has_value()) << typed.error().Text();
  EXPECT_EQ((*typed)->Wait(), 1) << (*typed)->Output();
  EXPECT_EQ(tmp_.Read("out.txt"), "");
  EXPECT_EQ((*typed)->Output(), "Error: standard output is not a terminal" +
                                    tail.substr(0, tail.size() - 1) + "\r\n");
  EXPECT_FALSE(std::filesystem::exists(home_.Path() / "config.json"));
}

TEST_F(SetupTmuxTest, SelfManagedPullAndRemovalFromAFreshHome) {
  // The organisation's did:web host is a loopback port nothing listens on: its document is never published.
  const std::string domain = "127.0.0.1%3A" + std::to_string(test::ClosedPort());
  Start();
  ASSERT_TRUE(WaitFor("q: quit")) << Screen();
  EXPECT_THAT(Screen(), HasSubstr("5 items"));
  EXPECT_THAT(Screen(), Not(HasSubstr("[DEV]")));

  Keys({"Enter"});
  ASSERT_TRUE(WaitFor("Create a fresh DID identity")) << Screen();
  Keys({"-l", domain});
  Keys({"BTab"});  // the last field: nothing is published there yet
  Keys({"-l", "y"});
  Keys({"Tab"});
  Keys({"Tab"});
  Keys({"-l", "Ada Admin"});
  Keys({"Tab"});
  Keys({"-l", "ada@acme.example"});
  Keys({"Enter"});
  ASSERT_TRUE(WaitFor("COMPLETE")) << Screen();
  std::string result = Screen();
  EXPECT_THAT(result, HasSubstr("[PASS] Generate Ed25519 signing key"));
  EXPECT_THAT(result, HasSubstr("[PASS] Create backup archive"));
  EXPECT_THAT(result, HasSubstr("Domain:   " + domain));
  EXPECT_THAT(result, HasSubstr("DID:      did:web:" + domain));
  EXPECT_THAT(result, HasSubstr("╭"));
  ASSERT_TRUE(Config().has_value());
  Back("Enter");
  ASSERT_TRUE(WaitFor("10 items")) << Screen();

  // The pull finds nothing and says so with its lines; nothing was written.
  Open(5);  // Pull Latest DID
  ASSERT_TRUE(WaitFor("Press Enter to return to menu")) << Screen();
  result = Screen();
  EXPECT_THAT(result, HasSubstr("✗ Error: no DID document was pulled"));
  EXPECT_THAT(result, HasSubstr("Pulling DID for profile 'active'..."));
  EXPECT_THAT(result, HasSubstr("Warning: "));
  EXPECT_THAT(result, Not(HasSubstr("pulled successfully")));
  Back("Enter");

  // The removal asks; n keeps the profile and its keys.
  Open(7);  // Remove Profile
  ASSERT_TRUE(WaitFor("Select a profile:")) << Screen();
  Keys({"Enter"});
  ASSERT_TRUE(WaitFor("Remove profile 'active' and delete its keys? [y/N]")) << Screen();
  Keys({"n"});
  ASSERT_TRUE(WaitFor("q: quit")) << Screen();
  ASSERT_TRUE(Config()->profiles.contains("active"));
  EXPECT_TRUE(std::filesystem::exists(home_.Path() / "keys" / "active" / "signing.pem"));
  // y removes them; Ctrl+C on the finished runner goes back to the menu, it does not end the program.
  Open(7);  // Remove Profile
  ASSERT_TRUE(WaitFor("Select a profile:")) << Screen();
  Keys({"Enter"});
  ASSERT_TRUE(WaitFor("[y/N]")) << Screen();
  Keys({"y"});
  ASSERT_TRUE(WaitFor("COMPLETE")) << Screen();
  EXPECT_THAT(Screen(), HasSubstr("Removed:  active"));
  EXPECT_FALSE(Config()->profiles.contains("active"));
  EXPECT_FALSE(std::filesystem::exists(home_.Path() / "keys" / "active"));
  Back("C-c");
  EXPECT_THAT(Screen(), HasSubstr(std::string(kTitle)));

  Keys({"q"});
  EXPECT_EQ(Ended(), "exit=0\n");
}

// The form keeps a domain that no did:web DID can name and says why; a domain with a port becomes the DID
// that writes the port's colon as "%3A".
TEST_F(SetupTmuxTest, TheDomainIsCheckedAtTheFormAndAPortIsWrittenAsTheDIDWritesIt) {
  const std::string port = std::to_string(test::ClosedPort());
  Start();
  ASSERT_TRUE(WaitFor("q: quit")) << Screen();
  Keys({"Enter"});
  ASSERT_TRUE(WaitFor("Create a fresh DID identity")) << Screen();
  Keys({"-l", "acme.example#frag"});
  Keys({"BTab"});  // the last field: nothing is published there yet
  Keys({"-l", "y"});
  Keys({"Tab"});
  Keys({"Tab"});
  Keys({"-l", "Ada Admin"});
  Keys({"Tab"});
  Keys({"-l", "ada@acme.example"});
  Keys({"Enter"});
  ASSERT_TRUE(WaitFor("✗ invalid domain")) << Screen();
  EXPECT_THAT(Screen(), HasSubstr("invalid did:web host in"));
  EXPECT_THAT(Screen(), HasSubstr("Create a fresh DID identity"));
  EXPECT_FALSE(std::filesystem::exists(home_.Path() / "config.json"));
  EXPECT_FALSE(std::filesystem::exists(home_.Path() / "keys"));

  // The refused field has the focus: its text is replaced there.
  for (std::size_t i = 0; i < std::string_view("acme.example#frag").size(); ++i) {
    Keys({"BSpace"});
  }
  Keys({"-l", "127.0.0.1:" + port});
  Keys({"Enter"});
  ASSERT_TRUE(WaitFor("COMPLETE")) << Screen();
  EXPECT_THAT(Screen(), HasSubstr("Domain:   127.0.0.1%3A" + port));
  EXPECT_THAT(Screen(), HasSubstr("DID:      did:web:127.0.0.1%3A" + port));
  ASSERT_TRUE(Config().has_value());
  EXPECT_EQ(Config()->profiles.at("active").did, "did:web:127.0.0.1%3A" + port);
  Back("Enter");
  Keys({"q"});
  EXPECT_EQ(Ended(), "exit=0\n");
}

TEST_F(SetupTmuxTest, TheTokenShowsAsBulletsAndEveryWayOutLeavesTheConsoleAsFound) {
  const struct {
    std::string key;
    std::vector<std::string> env;
  } kCases[] = {{"q", {}}, {"Escape", {"QUORVANE_ENV=dev"}}, {"C-c", {}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    Start(c.env);
    ASSERT_TRUE(WaitFor("q: quit")) << Screen();
    EXPECT_EQ(Screen().find("Quorvane Setup [DEV]") != std::string::npos, !c.env.empty()) << Screen();
    Open(1);  // Managed Setup
    ASSERT_TRUE(WaitFor("Setup from Quorvane web enrollment")) << Screen();
    Keys({"-l", "qvd_secret"});
    ASSERT_TRUE(WaitFor("••••••••••")) << Screen();
    EXPECT_THAT(Screen(), Not(HasSubstr("qvd_secret")));
    Keys({"Escape"});
    ASSERT_TRUE(WaitFor("5 items")) << Screen();
    Keys({c.key});
    EXPECT_EQ(Ended(), "exit=0\n");
    EXPECT_FALSE(std::filesystem::exists(home_.Path() / "config.json"));
  }
}

}  // namespace
}  // namespace quorvane::setupcli
