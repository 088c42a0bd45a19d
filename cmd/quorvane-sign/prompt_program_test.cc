// quorvane-sign at a console: the profile and existing-signature prompts and the wait before the window
// closes, on a pseudo-terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/program_fixture.h"
#include "test/pty.h"

namespace quorvane::sign {
namespace {

using SignProgramFixture = test::ProgramFixture;

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Drives the built program on a pseudo-terminal and checks what a person at a console is shown and
// can answer. A test installs its profiles, starts the program with OnTerminal, waits for the
// prompt, types, and then checks the exit status, the output and the sidecar. Waiting before
// typing ties each answer to the question it is meant for. The order in which profiles are added
// fixes the indexes into profiles_ that ExpectVerifies is given later.
class SignConsoleTest : public SignProgramFixture {
 protected:
  std::unique_ptr<test::PtyProcess> OnTerminal(const std::vector<std::string>& args,
                                               const test::PtyOptions& options = {}) {
    auto started = test::PtyProcess::Start(test::ProgramPath("quorvane-sign"), args, Env(), options);
    // A failed start is recorded here without ending the test, and the caller gets null, so it
    // must assert on the pointer before using it. The error text is evaluated only when the
    // expectation fails.
    EXPECT_TRUE(started.has_value()) << started.error().Text();
    return started ? std::move(*started) : nullptr;
  }
  // TwoProfiles installs "acme" (active) and "beta"; both published.
  void TwoProfiles() {
    // beta goes in first, so it is profiles_[0] and acme is profiles_[1], the reverse of the menu,
    // which puts the active profile on top.
    AddProfile("beta", "beta");
    AddProfile("acme", "active");
    Install("acme");
  }
};

// On a terminal the lines end in "\r\n".
std::string Crlf(std::string_view lines) {
  std::string out;
  for (char c : lines) {
    out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  }
  return out;
}

TEST_F(SignConsoleTest, TheProfilePromptListsTheActiveProfileFirstAndEnterTakesIt) {
  TwoProfiles();
  auto term = OnTerminal({doc_.native(), "--no-tui", "--no-timestamp"});
  ASSERT_NE(term, nullptr);
  ASSERT_TRUE(term->WaitForOutput("Choice [1]: ")) << term->Output();
  EXPECT_THAT(term->Output(), HasSubstr(Crlf("\nWhich identity should sign this document?\n"
                                             "  * 1) acme  " + nginx_->Did() + "  #active  (org)  ← active\n"
                                             "    2) beta  " + nginx_->Did() + "  #beta  (org)\n"
                                             "Choice [1]: ")));
  // Enter alone takes the default shown in brackets, entry 1, which is acme.
  term->Type("\r");
  EXPECT_EQ(term->Wait(), 0) << term->Output();
  EXPECT_THAT(term->Output(), HasSubstr(Crlf("  Key ID:  active\n")));
  ExpectVerifies(profiles_[1]);
}

TEST_F(SignConsoleTest, TheProfilePromptTakesANumberAndRejectsNonsense) {
  TwoProfiles();
  auto term = OnTerminal({doc_.native(), "--no-tui", "--no-timestamp"});
  ASSERT_NE(term, nullptr);
  ASSERT_TRUE(term->WaitForOutput("Choice [1]: ")) << term->Output();
  // The menu has two entries, so 7 must bring a message and another chance to answer, not an exit.
  // Waiting for that message makes sure the 2 is read as the second answer.
  term->Type("7\r");
  ASSERT_TRUE(term->WaitForOutput(Crlf("  Please enter 1-2.\n"))) << term->Output();
  term->Type("2\r");
  EXPECT_EQ(term->Wait(), 0) << term->Output();
  EXPECT_THAT(term->Output(), HasSubstr(Crlf("  Key ID:  beta\n")));
  ExpectVerifies(profiles_[0]);
}

TEST_F(SignConsoleTest, AnExistingSignatureIsAskedAbout) {
  InstallOne();
  std::ofstream(Sidecar()) << "mark";
  const struct {
    std::string_view name;
    // An answer may be the number of an entry or its word, and capitals are accepted too.
    std::string_view answer;
    bool kept;
  } kCases[] = {{"enter replaces", "\r", false}, {"2 keeps", "2\r", true}, {"KEEP keeps", "KEEP\r", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, because the replacing case leaves a real signature behind.
    // Finding "mark" unchanged afterwards shows that keeping wrote nothing.
    std::ofstream(Sidecar()) << "mark";
    auto term = OnTerminal({doc_.native(), "--no-tui", "--no-timestamp"});
    ASSERT_NE(term, nullptr);
    ASSERT_TRUE(term->WaitForOutput("Choice [1]: ")) << term->Output();
    EXPECT_THAT(term->Output(), HasSubstr(Crlf("\nA signature already exists for contract.pdf:\n  " + Sidecar() +
                                               "\n  * 1) replace  sign again and overwrite it\n"
                                               "    2) keep  leave the existing signature alone\n")));
    term->Type(c.answer);
    EXPECT_EQ(term->Wait(), 0) << term->Output();
    if (c.kept) {
      EXPECT_THAT(term->Output(), HasSubstr(Crlf("Kept existing signature: " + Sidecar() + "\n")));
      EXPECT_EQ(ReadFile(Sidecar()), "mark");
    } else {
      EXPECT_THAT(term->Output(), HasSubstr("Signed: " + Sidecar()));
      ExpectVerifies(profiles_[0]);
    }
  }
}

TEST_F(SignConsoleTest, WithStandardOutputRedirectedTheMenuStillShows) {
  TwoProfiles();
  const std::filesystem::path out = tmp_.Path() / "stdout.txt";
  auto term = OnTerminal({doc_.native(), "--no-timestamp"}, {.stdout_file = out});
  ASSERT_NE(term, nullptr);
  // No terminal on standard output: plain output without --no-tui, but the user is still asked.
  ASSERT_TRUE(term->WaitForOutput("Choice [1]: ")) << term->Output();
  term->Type("2\r");
  EXPECT_EQ(term->Wait(), 0) << term->Output();
  // The question belongs on the terminal and the result in the file, so the result lines must not
  // show up here.
  EXPECT_THAT(term->Output(), ::testing::Not(HasSubstr("Signed:")));
  EXPECT_THAT(ReadFile(out), ::testing::StartsWith("Signed: " + Sidecar() + "\n  DID:     " + nginx_->Did() +
                                                   "\n  Key ID:  beta\n"));
}

TEST_F(SignConsoleTest, StartedWithNoArgumentItWaitsForAQuitKey) {
  InstallOne();
  const struct {
    std::string_view name;
    // The arrow key typed below begins with the same 0x1b byte as Esc, so the program has to tell
    // a lone Esc from the start of a longer sequence.
    std::string_view key;
  } kCases[] = {{"q", "q"}, {"Esc", "\x1b"}, {"Ctrl+C", "\x03"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto term = OnTerminal({});
    ASSERT_NE(term, nullptr);
    ASSERT_TRUE(term->WaitForOutput("\r\n  Press q to quit...")) << term->Output();
    EXPECT_THAT(term->Output(), HasSubstr(Crlf("Active profile: acme\n")));
    // Enter, a letter and an arrow key do not end the wait.
    term->Type("\rx\x1b[A");
    // Gives the program time to act on those keys; without the pause it could still be running
    // simply because it had not read them yet.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(term->Running());
    term->Type(c.key);
    EXPECT_EQ(term->Wait(), 0) << term->Output();
  }
}

}  // namespace
}  // namespace quorvane::sign
