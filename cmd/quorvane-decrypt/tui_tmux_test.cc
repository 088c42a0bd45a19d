// The full-screen interface in a real terminal emulator (tmux): the steps and result box of a signed
// document, legacy mode with a key file, a failure, and a console left as it was found.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/crypto/x25519.h"
#include "internal/pemio/keyfile.h"
#include "test/program_fixture.h"
#include "test/tmux_session.h"

namespace quorvane::decrypt {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the built programs in a tmux session against files made for the test. Each test calls
// Prepare to make the encrypted document, then Start, and reads the screen before it sends keys;
// Ended gives the exit status once the program has stopped.
class DecryptTmuxTest : public test::ProgramFixture {
 protected:
  void SetUp() override {
    ProgramFixture::SetUp();
    // Created up front, since is_empty, used on it after the failed runs, throws for a path that
    // does not exist.
    std::filesystem::create_directories(out_);
  }
  void Start(const std::vector<std::string>& args) {
    // The number gives each start in a test its own session name. The new session is built before
    // the assignment destroys the old one, so for a moment both exist.
    session_ = std::make_unique<test::TmuxSession>(tmp_.Path(), "tmux-" + std::to_string(++runs_));
    auto started = session_->Start(test::ProgramPath("quorvane-decrypt"), args, Env());
    ASSERT_TRUE(started.has_value()) << started.error().Text();
  }
  std::string Screen() const { return session_->Screen(); }
  bool WaitFor(std::string_view needle) const { return session_->WaitFor(needle); }
  void Keys(std::vector<std::string> keys) const { ASSERT_TRUE(session_->Keys(keys)); }
  std::string Ended() const { return session_->Ended("Quorvane Decrypt"); }
  // Signing comes before encrypting, so that the sidecar is there to go into the encrypted file
  // and can be restored from it.
  void Prepare(bool sign) {
    InstallOne();
    if (sign) {
      auto signed_run = Sign({doc_.native(), "--no-timestamp"});
      ASSERT_EQ(signed_run.exit_status, 0) << signed_run.stderr_text;
    }
    // The recipient is the same identity the tests expect as the sender, which is why one DID
    // appears in both roles.
    auto run = RunProgram("quorvane-encrypt", {doc_.native(), nginx_->Did()});
    ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  }
  std::string Enc() const { return doc_.native() + ".enc"; }

  // Built from a member of the base class, which is initialised before this one.
  std::filesystem::path out_ = home_.UserHome() / "out";
  std::unique_ptr<test::TmuxSession> session_;
  int runs_ = 0;
};

TEST_F(DecryptTmuxTest, ASignedDocumentShowsItsStepsAndTheBoxAndQLeavesTheConsoleAsItWas) {
  Prepare(/*sign=*/true);
  // Neither --tui nor a key is given: the interface has to start by itself on a terminal, and the
  // profile has to be found from the description.
  Start({Enc(), "--out", out_.native()});
  ASSERT_TRUE(WaitFor("DOCUMENT DECRYPTED")) << Screen();
  const std::string screen = Screen();
  EXPECT_THAT(screen, HasSubstr("  File: contract.pdf.enc"));
  EXPECT_THAT(screen, HasSubstr("[PASS] Read encrypted file — contract.pdf.enc"));
  EXPECT_THAT(screen, HasSubstr("[PASS] Load metadata — from " + nginx_->Did() + " (claimed)"));
  EXPECT_THAT(screen, HasSubstr("[PASS] Detect decryption profile — #active-encrypt"));
  EXPECT_THAT(screen, HasSubstr("[PASS] Decrypt document — X25519-HKDF-AES256GCM-v1"));
  EXPECT_THAT(screen, HasSubstr("[PASS] Write output file — contract.pdf"));
  EXPECT_THAT(screen, HasSubstr("│  Output: contract.pdf"));
  EXPECT_THAT(screen, HasSubstr("│  Signed: contract.pdf.vrfy  (verify: POST /verify-attachment)"));
  EXPECT_THAT(screen, HasSubstr("│  From:   " + nginx_->Did() + " (claimed by the .meta, not authenticated)"));
  EXPECT_THAT(screen, HasSubstr("│  Signer: " + nginx_->Did() + " (matches the claimed sender)"));
  // The routine's progress lines went to a sink of the interface, not over the screen.
  EXPECT_THAT(screen, Not(HasSubstr("Auto-detected profile")));
  EXPECT_THAT(screen, Not(HasSubstr("Sender:    ")));
  Keys({"q"});
  // The document was already written, so leaving the finished screen with q is a success.
  EXPECT_EQ(Ended(), "exit=0\n");
  EXPECT_THAT(Screen(), Not(HasSubstr("Auto-detected profile")));
  // The screen only compares names, so the restored files are checked here with a real
  // verification.
  auto verified = signer::testutil::VerifySidecar(out_ / "contract.pdf", out_ / "contract.pdf.vrfy", profiles_[0],
                                                  Resolver());
  EXPECT_TRUE(verified.has_value()) << verified.error().Text();
}

TEST_F(DecryptTmuxTest, LegacyModeWithAKeyFileAndTheInterfaceAskedFor) {
  Prepare(/*sign=*/false);
  // Takes away the sender and the key id, which leaves the key file as the only way to the
  // document.
  std::filesystem::remove(doc_.native() + ".meta");
  Start({Enc(), "--tui", "--key", profiles_[0].profile.encrypt_key_path, "--out", out_.native()});
  ASSERT_TRUE(WaitFor("DOCUMENT DECRYPTED")) << Screen();
  EXPECT_THAT(Screen(), HasSubstr("[PASS] Load metadata — no .meta file"));
  EXPECT_THAT(Screen(), HasSubstr("[PASS] Detect decryption profile — direct key"));
  EXPECT_THAT(Screen(), Not(HasSubstr("From:")));
  Keys({"Escape"});
  EXPECT_EQ(Ended(), "exit=0\n");
  EXPECT_EQ(ReadFile(out_ / "contract.pdf"), "the agreed terms\n");
}

// A failed decryption ends the program with status 1, whether it was shown or the user left while it ran;
// one the user left that succeeded ends with 0 and its document whole.
TEST_F(DecryptTmuxTest, TheWrongKeyIsShownInRedWithoutStepsAndIsAFailureHoweverTheUserLeaves) {
  Prepare(/*sign=*/false);
  // A freshly made key that the document was not encrypted for, so decryption has to fail its
  // authentication.
  auto other = crypto::X25519PrivateKey::Generate();
  ASSERT_TRUE(other.has_value());
  const std::filesystem::path key = tmp_.Path() / "other.pem";
  ASSERT_TRUE(pemio::SaveX25519PrivateKey(*other, key).has_value());
  Start({Enc(), "--tui", "--key", key.native(), "--profile", "acme", "--out", out_.native()});
  // This footer belongs to the finished screen; a running job offers q to cancel instead. Seeing
  // it means that the decryption has ended.
  ASSERT_TRUE(WaitFor("Press q to quit")) << Screen();
  EXPECT_THAT(Screen(), HasSubstr("  Error: decryption authentication failed."));
  EXPECT_THAT(Screen(), HasSubstr("    - Wrong private key"));
  EXPECT_THAT(Screen(), Not(HasSubstr("[PASS]")));
  Keys({"C-c"});
  EXPECT_EQ(Ended(), "exit=1\n");

  Start({Enc(), "--tui", "--key", key.native(), "--profile", "acme", "--out", out_.native()});
  // The file line is drawn from the first view on, so q may arrive before or after the job ends;
  // the expected status is the same for both.
  ASSERT_TRUE(WaitFor("File: contract.pdf.enc")) << Screen();
  Keys({"q"});
  EXPECT_EQ(Ended(), "exit=1\n");
  // Neither of the two failed runs may leave a document or a temporary file behind.
  EXPECT_TRUE(std::filesystem::is_empty(out_));

  Start({Enc(), "--tui", "--out", out_.native()});
  ASSERT_TRUE(WaitFor("File: contract.pdf.enc")) << Screen();
  // Leaving early does not cut the job short: the program waits for it, so the status is 0 and the
  // text is complete.
  Keys({"q"});
  EXPECT_EQ(Ended(), "exit=0\n");
  EXPECT_EQ(ReadFile(out_ / "contract.pdf"), "the agreed terms\n");
}

}  // namespace
}  // namespace quorvane::decrypt
