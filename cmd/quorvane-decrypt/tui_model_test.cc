// The full-screen interface as a value: the decryption's outcomes, the steps and what is drawn, with the
// decryption replaced by a fake.
#include "cmd/quorvane-decrypt/tui_model.h"


#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/tui_drive.h"
#include "test/view_fit.h"

namespace quorvane::decrypt {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using test::FitsAndKeepsEveryWord;
using test::Plain;

// The step details and the box lines expected below come from these values: the sender, the key id
// and the original file name.
const encryptor::Meta kModelMeta{.version = "2.0",
                            .algorithm = "X25519-HKDF-AES256GCM-v1",
                            .sender = "did:web:acme.example",
                            .recipient = "did:web:bob.example",
                            .recipient_key_id = "bob-encrypt",
                            .original_file = "contract.pdf",
                            .has_signature = true};

// Builds models whose two jobs are fakes that record their calls and return canned messages, so no
// file or key is touched. A test changes answer_ or asked_ to pick the outcome, then checks the
// drawn text or the recorded calls.
class DecryptTUIModelTest : public ::testing::Test {
 protected:
  DecryptTUIModel Make(Request request) {
    DecryptTUIDeps deps;
    // The fakes capture the fixture and read the canned messages when called, so a change made
    // after Make still takes effect, as long as the job has not run yet.
    deps.decrypt = [this](const Request& r) {
      jobs_.push_back(r);
      // A message with existing files leads to the question; the outcome then comes from the
      // finish fake, which returns answer_.
      return asked_.existing.empty() ? answer_ : asked_;
    };
    deps.finish = [this](const std::shared_ptr<encryptor::PreparedDecryption>&, bool replace) {
      finished_.push_back(replace);
      return answer_;
    };
    // Lets a test pass an empty request and still get a file name in the header and the first
    // step.
    if (request.enc_path.empty()) {
      request.enc_path = "/in/contract.pdf.enc";
    }
    return NewDecryptTUIModel(request, std::move(deps));
  }
  // Run carries out the first command and every reveal tick.
  DecryptTUIModel Run(Request request) {
    DecryptTUIModel m = Make(std::move(request));
    return test::Drive(m, m.Init());
  }

  std::vector<Request> jobs_;
  // One entry for each finishing call, holding its replace flag; empty means that no replacement
  // was started.
  std::vector<bool> finished_;
  DecryptDoneMsg asked_;  // with `existing` set, what the decryption gives first
  DecryptDoneMsg answer_{
      .result = encryptor::DecryptResult{.output_path = "/out/contract.pdf",
                                         .vrfy_path = "/out/contract.pdf.vrfy",
                                         .meta = kModelMeta},
      .sender = {.has_meta = true,
                 .claimed = "did:web:acme.example",
                 .signer = "did:web:acme.example",
                 .match = SignerMatch::kMatches}};
};

TEST_F(DecryptTUIModelTest, TheDecryptionStartsAtOnceAndQLeavesWhileItRuns) {
  DecryptTUIModel m = Make({.enc_path = "/in/contract.pdf.enc", .meta = "/in/m.meta", .profile = "bob",
                            .key = "/k.pem", .out = "/out"});
  EXPECT_TRUE(m.decrypting);
  const std::string view = Plain(m.View());
  // The job has not run yet, so this is the working view built from the request alone.
  EXPECT_THAT(view, HasSubstr(" Quorvane Decrypt   \n  File: contract.pdf.enc\n\n  "));
  EXPECT_THAT(view, HasSubstr(" Decrypting...\n"));
  EXPECT_THAT(view, EndsWith("\n  Press q to cancel"));
  const tui::Cmd init = m.Init();
  ASSERT_EQ(init.kind(), tui::Cmd::Kind::kBatch);
  // The order matters to these tests: part 0 is the spinner's tick and part 1 is the decryption,
  // which they run by index.
  ASSERT_EQ(init.Parts().size(), 2u);
  EXPECT_EQ(init.Parts()[0].kind(), tui::Cmd::Kind::kTick);
  EXPECT_EQ(init.Parts()[1].kind(), tui::Cmd::Kind::kRun);
  // Update leaves m as it was and returns a changed copy, so each key meets a model that is still
  // decrypting.
  for (std::string key : {"q", "esc", "ctrl+c"}) {
    auto [left, cmd] = m.Update(tui::KeyMsg{.name = key});
    EXPECT_TRUE(left.quitting) << key;
    EXPECT_EQ(cmd.kind(), tui::Cmd::Kind::kQuit) << key;
  }
  // Building the command did not start the job; carrying it out does, and exactly one request is
  // recorded with its fields unchanged.
  tui::RunNow(init.Parts()[1]);
  ASSERT_EQ(jobs_.size(), 1u);
  EXPECT_EQ(jobs_[0].meta, "/in/m.meta");
  EXPECT_EQ(jobs_[0].profile, "bob");
  EXPECT_EQ(jobs_[0].key, "/k.pem");
  EXPECT_EQ(jobs_[0].out, "/out");
}

TEST_F(DecryptTUIModelTest, ASignedBundleRevealsItsStepsAndTheBoxNamesSignatureClaimAndSigner) {
  DecryptTUIModel m = Make({});
  // Only the job is run here, not the tick, so the test can stop at the first message and look at
  // the screen before the reveal.
  std::vector<tui::Msg> msgs = tui::RunNow(m.Init().Parts()[1]);
  ASSERT_EQ(msgs.size(), 1u);
  tui::Cmd cmd;
  std::tie(m, cmd) = m.Update(msgs[0]);
  EXPECT_FALSE(m.decrypting);
  // A result alone does not finish the screen: the box waits until the last step has been
  // revealed.
  EXPECT_FALSE(m.all_done);
  EXPECT_EQ(cmd.Delay(), console::kRevealInterval);
  // The details are already filled in by now, yet the steps are drawn as pending because no reveal
  // tick has arrived.
  EXPECT_THAT(Plain(m.View()), HasSubstr("  [ .. ] Read encrypted file\n  [ .. ] Load metadata\n"));
  // Carries out the remaining ticks, which reveal the steps and then set all_done.
  m = test::Drive(m, cmd);
  EXPECT_TRUE(m.all_done);
  const std::string view = Plain(m.View());
  EXPECT_THAT(view, HasSubstr("  [PASS] Read encrypted file — contract.pdf.enc\n"
                              "  [PASS] Load metadata — from did:web:acme.example (claimed)\n"
                              "  [PASS] Detect decryption profile — #bob-encrypt\n"
                              "  [PASS] Decrypt document — X25519-HKDF-AES256GCM-v1\n"
                              "  [PASS] Write output file — contract.pdf\n"));
  EXPECT_THAT(view, HasSubstr("│  Output: contract.pdf"));
  EXPECT_THAT(view, HasSubstr("│  Signed: contract.pdf.vrfy  (verify: POST /verify-attachment)"));
  EXPECT_THAT(view, HasSubstr("│  From:   did:web:acme.example (claimed by the .meta, not authenticated)"));
  EXPECT_THAT(view, HasSubstr("│  File:   contract.pdf"));
  EXPECT_THAT(view, HasSubstr("│  Signer: did:web:acme.example (matches the claimed sender)"));
  EXPECT_THAT(view, HasSubstr("  DOCUMENT DECRYPTED  \n"));
  EXPECT_THAT(view, EndsWith("\n\n  Press q to quit"));
  // The title and the box are drawn in the decryption interface's own brown.
  EXPECT_THAT(m.View(), HasSubstr("48;2;142;91;45m"));
}

TEST_F(DecryptTUIModelTest, LegacyModeWithAKeyFile) {
  // Replacing the whole message also drops the description, the sidecar path and the sender check,
  // so the box lines that depend on them must disappear.
  answer_ = {.result = encryptor::DecryptResult{.output_path = "/in/document"}};
  const std::string view = Plain(Run({.key = "/k.pem"}).View());
  EXPECT_THAT(view, HasSubstr("  [PASS] Load metadata — no .meta file\n"
                              "  [PASS] Detect decryption profile — direct key\n"));
  EXPECT_THAT(view, HasSubstr("│  Output: document"));
  EXPECT_THAT(view, Not(HasSubstr("From:")));
  EXPECT_THAT(view, Not(HasSubstr("Signed:")));
  EXPECT_THAT(view, Not(HasSubstr("Signer:")));
  // Without a key file and without a key id in the description the step has no detail.
  answer_.result->meta = encryptor::Meta{.sender = "did:web:a"};
  // The line break straight after the label shows that no dash and no empty detail are drawn.
  EXPECT_THAT(Plain(Run({}).View()), HasSubstr("  [PASS] Detect decryption profile\n"));
}

TEST_F(DecryptTUIModelTest, AMismatchedSignerAndAWarningAreShown) {
  // Only the sender check is altered; the model shows the match it is given and does not compare
  // the names again.
  answer_.sender.signer = "did:web:mallory.example";
  answer_.sender.match = SignerMatch::kDiffers;
  answer_.warnings = "Warning: failed to write .vrfy: permission denied";
  const std::string view = Plain(Run({}).View());
  EXPECT_THAT(view, HasSubstr("│  Signer: did:web:mallory.example (does not match the claimed sender)"));
  // The warning stands directly below the last step, whose detail is the output name, and above
  // the box.
  EXPECT_THAT(view, HasSubstr("— contract.pdf\n  Warning: failed to write .vrfy: permission denied\n"));
}

TEST_F(DecryptTUIModelTest, AFailureIsShownWrappedInRedWithoutSteps) {
  // An error without a result ends the screen at once, so no reveal ticks are needed for all_done.
  answer_ = {.err = errors::NewLines(
                 "decryption authentication failed.\nPossible causes:\n"
                 "  - Wrong private key -- this file may not be encrypted for this profile\n"
                 "  - File is corrupt or was tampered with")};
  DecryptTUIModel m = Run({});
  EXPECT_TRUE(m.all_done);
  // Looks at the raw view, because the colour sequence is what is being tested; the text checks
  // below use the plain one.
  EXPECT_THAT(m.View(), HasSubstr("\x1b[1;38;2;255;68;68m"));
  const std::string view = Plain(m.View());
  EXPECT_THAT(view, HasSubstr("  File: contract.pdf.enc\n\n  Error: decryption authentication failed.\n"
                              "  Possible causes:\n    - Wrong private key"));
  EXPECT_THAT(view, Not(HasSubstr("[PASS]")));
  EXPECT_THAT(view, Not(HasSubstr("DOCUMENT DECRYPTED")));
  EXPECT_THAT(view, EndsWith("tampered with\n\n  Press q to quit"));
}

// A terminal narrower than forty columns gets the file line and the box wrapped to its own width.
TEST_F(DecryptTUIModelTest, ANarrowTerminalWrapsToItsWidth) {
  // A name of 45 characters without a space cannot fit in 20 columns, so it has to be broken
  // inside the word.
  answer_.result->output_path = "/out/" + std::string(45, 'o');
  DecryptTUIModel m = Make({.enc_path = "/in/" + std::string(45, 'e') + ".enc"});
  // The size arrives before the job runs, as the width starts at 0 and every later view is drawn
  // from the stored value.
  std::tie(m, std::ignore) = m.Update(tui::WindowSizeMsg{.width = 20, .height = 10});
  m = test::Drive(m, m.Init());
  const std::string view = Plain(m.View());
  // The expected text is written without spaces, so it does not depend on where the wrapping
  // breaks the lines.
  FitsAndKeepsEveryWord(view, 20, "File:" + std::string(45, 'e') + ".enc");
  FitsAndKeepsEveryWord(view, 20, "Output:" + std::string(45, 'o'));
}

// Outputs that would replace files there wait for the user: keep (the default) writes nothing and shows why,
// replace puts them in place; the question fits a narrow screen with every word.
TEST_F(DecryptTUIModelTest, AnExistingFileIsReplacedOnlyWhenTheUserSaysSo) {
  // No prepared outputs are set: the model only passes the pointer on, and the finish fake ignores
  // it.
  asked_.existing = {"/out/contract.pdf", "/out/contract.pdf.vrfy"};
  const struct {
    std::vector<std::string> keys;
    // The last case moves down and up again before the space bar confirms, so the cursor is back
    // at 0 and the file is kept.
    bool replaced;
  } kCases[] = {{{"enter"}, false}, {{"1"}, false}, {{"2"}, true}, {{"down", "enter"}, true}, {{"j", "k", " "}, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.keys));
    // The cases share one fixture, so calls recorded for an earlier case would otherwise count in
    // this one.
    finished_.clear();
    DecryptTUIModel m = Run({});
    // The run stops here by itself, since the message that opens the question returns no further
    // command.
    ASSERT_TRUE(m.asking);
    const std::string question = Plain(m.View());
    EXPECT_THAT(question, HasSubstr("  The decrypted output would replace files that are already there:\n"
                                    "    /out/contract.pdf\n    /out/contract.pdf.vrfy\n\n  Replace them?\n\n"
                                    "  > 1) keep  leave it as it is and write nothing\n"
                                    "    2) replace  write the decrypted output over it\n"));
    for (const std::string& key : c.keys) {
      tui::Cmd cmd;
      std::tie(m, cmd) = m.Update(tui::KeyMsg{.name = key});
      // For keep and for plain cursor moves the command is empty; for replace it runs the finish
      // fake and then the reveal.
      m = test::Drive(m, cmd);
    }
    EXPECT_FALSE(m.asking);
    if (c.replaced) {
      // Exactly one finishing call, with permission to replace.
      EXPECT_EQ(finished_, std::vector<bool>{true});
      EXPECT_THAT(Plain(m.View()), HasSubstr("DOCUMENT DECRYPTED"));
    } else {
      // Keep must not reach the finishing job at all, and the refusal is shown as an error that
      // names both files.
      EXPECT_TRUE(finished_.empty());
      ASSERT_TRUE(m.err.has_value());
      EXPECT_THAT(Plain(m.View()), HasSubstr("Error: not replacing the existing /out/contract.pdf and\n"
                                             "  /out/contract.pdf.vrfy: nothing was written"));
    }
  }
  // Both widths are narrower than the question, a choice line and the footer, so each of them has
  // to wrap without losing a word.
  for (int width : {30, 20}) {
    SCOPED_TRACE(width);
    DecryptTUIModel m = Make({});
    std::tie(m, std::ignore) = m.Update(tui::WindowSizeMsg{.width = width, .height = 14});
    m = test::Drive(m, m.Init());
    const std::string view = Plain(m.View());
    FitsAndKeepsEveryWord(view, width, "Thedecryptedoutputwouldreplacefilesthatarealreadythere:");
    FitsAndKeepsEveryWord(view, width, "2)replacewritethedecryptedoutputoverit");
    FitsAndKeepsEveryWord(view, width, "↑/↓or1-2tochoose·Entertoconfirm·qtocancel");
  }
}

}  // namespace
}  // namespace quorvane::decrypt
