// The full-screen interface in a real terminal emulator (tmux), driven by keys as a user would: the
// recipient input, the key menu, the steps and result box, and a console left as it was found.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/encryptor/records.h"
#include "test/program_fixture.h"
#include "test/tmux_session.h"

namespace quorvane::encrypt {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class EncryptTmuxTest : public test::ProgramFixture {
 protected:
  // Start opens a 100x40 tmux window running quorvane-encrypt with `args` in this home.
  void Start(const std::vector<std::string>& args) {
    session_ = std::make_unique<test::TmuxSession>(tmp_.Path(), "tmux-" + std::to_string(++runs_));
    auto started = session_->Start(test::ProgramPath("quorvane-encrypt"), args, Env());
    ASSERT_TRUE(started.has_value()) << started.error().Text();
  }
  std::string Screen() const { return session_->Screen(); }
  bool WaitFor(std::string_view needle) const { return session_->WaitFor(needle); }
  void Keys(std::vector<std::string> keys) const { ASSERT_TRUE(session_->Keys(keys)); }
  std::string Ended() const { return session_->Ended("Quorvane Encrypt"); }
  encryptor::Meta MetaOf(const std::filesystem::path& path) const {
    auto meta = encryptor::ParseMeta(ReadFile(path));
    EXPECT_TRUE(meta.has_value()) << path;
    return meta ? *meta : encryptor::Meta{};
  }
  void TwoKeys() {
    AddProfile("beta", "beta");
    AddProfile("acme", "active");
    Install("acme");
  }

  std::unique_ptr<test::TmuxSession> session_;
  int runs_ = 0;
};

TEST_F(EncryptTmuxTest, TheRecipientTypedInTheInputIsEncryptedForAndQLeavesTheConsoleAsItWas) {
  InstallOne();
  Start({doc_.native()});
  ASSERT_TRUE(WaitFor("Enter to continue, Esc to cancel")) << Screen();
  EXPECT_THAT(Screen(), HasSubstr("Document:  contract.pdf"));
  EXPECT_THAT(Screen(), HasSubstr("alice@example.com or did:web:example.com"));
  // q is typed into the input, not taken as leaving; backspace takes it out again.
  Keys({"q"});
  ASSERT_TRUE(WaitFor("Recipient: q")) << Screen();
  Keys({"BSpace"});
  Keys({"-l", nginx_->Did()});
  Keys({"Enter"});
  ASSERT_TRUE(WaitFor("DOCUMENT ENCRYPTED")) << Screen();
  const std::string screen = Screen();
  EXPECT_THAT(screen, HasSubstr("[PASS] Resolve recipient DID — " + nginx_->Did()));
  EXPECT_THAT(screen, HasSubstr("[PASS] Fetch DID document\n"));
  EXPECT_THAT(screen, HasSubstr("[PASS] Select encryption key — #active-encrypt"));
  EXPECT_THAT(screen, HasSubstr("[PASS] Encrypt document — X25519-HKDF-AES256GCM-v1"));
  EXPECT_THAT(screen, HasSubstr("[PASS] Write .enc + .meta files — contract.pdf.enc"));
  EXPECT_THAT(screen, HasSubstr("╭"));
  EXPECT_THAT(screen, HasSubstr("│  Encrypted: contract.pdf.enc"));
  EXPECT_THAT(screen, HasSubstr("│  Metadata:  contract.pdf.meta"));
  // The routine's progress lines went to a sink of the interface, not over the screen.
  EXPECT_THAT(screen, Not(HasSubstr("Resolving DID:")));
  EXPECT_THAT(screen, Not(HasSubstr("Using key:")));
  Keys({"q"});
  EXPECT_EQ(Ended(), "exit=0\n");
  EXPECT_THAT(Screen(), Not(HasSubstr("Resolving DID:")));
  EXPECT_EQ(MetaOf(doc_.native() + ".meta").recipient, nginx_->Did());
  EXPECT_EQ(Files(), (std::vector<std::string>{"contract.pdf", "contract.pdf.enc", "contract.pdf.meta"}));
}

TEST_F(EncryptTmuxTest, TwoKeysShowTheMenuWhereOnlyADigitChooses) {
  TwoKeys();
  Start({doc_.native(), nginx_->Did()});
  ASSERT_TRUE(WaitFor("Press 1-2 to select, Esc to cancel")) << Screen();
  EXPECT_THAT(Screen(), HasSubstr("[1] #beta-encrypt             (dept or personal)"));
  EXPECT_THAT(Screen(), HasSubstr("[2] #active-encrypt           (org key)"));
  Keys({"q"});
  Keys({"3"});
  ASSERT_TRUE(WaitFor("Select encryption key:")) << Screen();
  Keys({"1"});
  ASSERT_TRUE(WaitFor("DOCUMENT ENCRYPTED")) << Screen();
  EXPECT_THAT(Screen(), HasSubstr("[PASS] Select encryption key — #beta-encrypt"));
  Keys({"Escape"});
  EXPECT_EQ(Ended(), "exit=0\n");
  EXPECT_EQ(MetaOf(doc_.native() + ".meta").recipient_key_id, "beta-encrypt");
}

TEST_F(EncryptTmuxTest, TheOutputPathIsHonouredWithRecipientAndKeyGivenAtOnce) {
  InstallOne();
  const std::string out = (docs_ / "sealed.bin").native();
  Start({doc_.native(), nginx_->Did(), "--key", "active", "--tui", "--out", out});
  ASSERT_TRUE(WaitFor("DOCUMENT ENCRYPTED")) << Screen();
  EXPECT_THAT(Screen(), HasSubstr("│  Encrypted: sealed.bin"));
  EXPECT_THAT(Screen(), HasSubstr("│  Metadata:  sealed.bin.meta"));
  Keys({"C-c"});
  EXPECT_EQ(Ended(), "exit=0\n");
  EXPECT_EQ(Files(), (std::vector<std::string>{"contract.pdf", "sealed.bin", "sealed.bin.meta"}));
}

TEST_F(EncryptTmuxTest, AFailureIsShownWithoutStepsAndEscInTheInputLeaves) {
  InstallOne();
  // The document of the root DID, served for another: its keys are not the recipient's.
  nginx_->PublishDid("mallory", test::DocumentText(nginx_->Did(), profiles_));
  const test::NoDocuments special = test::MakeNoDocuments(tmp_.Path());
  // A failure ends the program with status 1, whether it was shown or the user left while the encryption
  // ran (a pipe is no document: that encryption fails after the interface is gone).
  const struct {
    std::vector<std::string> args;
    std::string shown;  // empty: leave at once
  } kCases[] = {
      {{doc_.native(), "acme"}, "Error: invalid recipient format: \"acme\""},
      {{doc_.native(), nginx_->Did("mallory")}, "Error: DID mismatch: DID document id \"" + nginx_->Did() + "\""},
      {{special.pipe.native(), nginx_->Did(), "--key", "active"}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[1]);
    Start(c.args);
    if (!c.shown.empty()) {
      ASSERT_TRUE(WaitFor("Press q to quit")) << Screen();
      EXPECT_THAT(Screen(), HasSubstr(c.shown));
      EXPECT_THAT(Screen(), Not(HasSubstr("[PASS]")));
    } else {
      ASSERT_TRUE(WaitFor("Document:  pipe")) << Screen();
    }
    Keys({"q"});
    EXPECT_EQ(Ended(), "exit=1\n");
  }

  Start({doc_.native()});
  ASSERT_TRUE(WaitFor("Enter to continue, Esc to cancel")) << Screen();
  Keys({"Escape"});
  EXPECT_EQ(Ended(), "exit=0\n");
  EXPECT_EQ(Files(), std::vector<std::string>{"contract.pdf"});
}

TEST_F(EncryptTmuxTest, QuitWhileEncryptingLetsTheEncryptionFinishAndLeavesNoTemporaryFile) {
  InstallOne();
  const std::vector<std::uint8_t> big = test::Pattern(std::size_t{64} << 20);
  std::ofstream(doc_, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(big.data()), static_cast<std::streamsize>(big.size()));
  Start({doc_.native(), nginx_->Did(), "--key", "active"});
  ASSERT_TRUE(WaitFor("Document:  contract.pdf")) << Screen();
  Keys({"q"});
  EXPECT_EQ(Ended(), "exit=0\n");
  // The encryption was started with the interface and is waited for: both files whole, nothing half-made.
  EXPECT_EQ(Files(), (std::vector<std::string>{"contract.pdf", "contract.pdf.enc", "contract.pdf.meta"}));
  EXPECT_GT(std::filesystem::file_size(doc_.native() + ".enc"), big.size());
  EXPECT_EQ(MetaOf(doc_.native() + ".meta").original_file, "contract.pdf");
}

}  // namespace
}  // namespace quorvane::encrypt
