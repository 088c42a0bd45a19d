// The full-screen interface as a value: its phases, keys, the lookup's and the encryption's outcomes and
// what is drawn, with both background commands replaced by fakes.
#include "cmd/quorvane-encrypt/tui_model.h"


#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/tui_drive.h"
#include "test/view_fit.h"

namespace quorvane::encrypt {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using test::FitsAndKeepsEveryWord;
using test::Plain;

// The format and value are fixed because the tests tell keys apart by id and label.
encryptor::RecipientKey Key(std::string id, std::string label) {
  return {.key_id = std::move(id), .key_format = "multibase", .key_value = "z6LS", .label = std::move(label)};
}

// Builds models whose two background jobs are fakes: each records what it was asked and returns
// the answer stored in the fixture. The answers are read when a fake is called, so a test may
// change them up to that moment. The fakes hold a pointer to the fixture, so a model's commands
// must run while the fixture lives.
class EncryptTUIModelTest : public ::testing::Test {
 protected:
  EncryptTUIModel Make(Request request) {
    EncryptTUIDeps deps;
    deps.resolve = [this](const std::string& recipient) {
      resolved_.push_back(recipient);
      return resolve_answer_;
    };
    deps.encrypt = [this](const EncryptJob& job) {
      jobs_.push_back(job);
      return encrypt_answer_;
    };
    // A test that does not care about the document gets this path, which is also the one the
    // default encryption answer is named after.
    if (request.document.empty()) {
      request.document = "/docs/contract.pdf";
    }
    return NewEncryptTUIModel(request, std::move(deps));
  }
  // Sends one key through Update and runs nothing: the resulting command is handed out through
  // cmd, or dropped when cmd is null. This lets a test look at a phase before its background work
  // is done.
  static EncryptTUIModel Press(const EncryptTUIModel& m, std::string name, tui::Cmd* cmd = nullptr) {
    tui::KeyMsg key{.name = name};
    // One-character names also carry their character as a rune, as typed text does; names such as
    // "enter" carry none.
    if (name.size() == 1) {
      key.runes = {static_cast<char32_t>(name[0])};
    }
    auto [next, c] = m.Update(key);
    if (cmd != nullptr) {
      *cmd = c;
    }
    return next;
  }
  // PressAndDrive presses a key and carries out what follows.
  static EncryptTUIModel PressAndDrive(const EncryptTUIModel& m, std::string name) {
    tui::Cmd cmd;
    EncryptTUIModel next = Press(m, std::move(name), &cmd);
    return test::Drive(std::move(next), cmd);
  }
  // The command after each character is dropped, so typing does not run any cursor blinking.
  static EncryptTUIModel Type(EncryptTUIModel m, std::string_view text) {
    for (char c : text) {
      m = Press(m, std::string(1, c));
    }
    return m;
  }

  std::vector<std::string> resolved_;
  std::vector<EncryptJob> jobs_;
  // A single key by default, so a look-up goes on to the encryption without a menu unless a test
  // supplies more keys.
  KeysResolvedMsg resolve_answer_{.keys = {Key("active-encrypt", "(org key)")}};
  EncryptDoneMsg encrypt_answer_{.enc_path = "/docs/contract.pdf.enc", .meta_path = "/docs/contract.pdf.meta"};
};

TEST_F(EncryptTUIModelTest, TheCommandLineDecidesTheFirstPhase) {
  EXPECT_EQ(Make({}).phase, EncryptPhase::kRecipient);
  EXPECT_TRUE(Make({}).text_input.Focused());
  EXPECT_EQ(Make({.recipient = "bob@acme.example"}).phase, EncryptPhase::kResolving);
  EXPECT_EQ(Make({.recipient = "bob@acme.example", .key = "active"}).phase, EncryptPhase::kEncrypting);
  EXPECT_EQ(Make({.key = "active"}).phase, EncryptPhase::kRecipient);  // a key without recipient waits
}

TEST_F(EncryptTUIModelTest, RecipientAndKeyGoStraightToTheEncryptionWithTheOutputPath) {
  // All five job fields are given distinct values, so a mix-up between any two of them would show
  // in the checks below.
  EncryptTUIModel m = Make({.recipient = "did:web:acme.example#x", .key = "legacy", .out = "/out/x.enc",
                            .profile = "acme"});
  EXPECT_THAT(Plain(m.View()), HasSubstr("Encrypting..."));
  m = test::Drive(m, m.Init());
  // No recorded look-up proves that the given key went directly into the job.
  EXPECT_TRUE(resolved_.empty());
  ASSERT_EQ(jobs_.size(), 1u);
  EXPECT_EQ(jobs_[0].document, "/docs/contract.pdf");
  EXPECT_EQ(jobs_[0].recipient, "did:web:acme.example#x");
  EXPECT_EQ(jobs_[0].key_id, "legacy");
  EXPECT_EQ(jobs_[0].output, "/out/x.enc");
  EXPECT_EQ(jobs_[0].profile, "acme");
  EXPECT_EQ(m.phase, EncryptPhase::kResult);
  EXPECT_TRUE(m.all_done);
  m.deps.pending->Wait();  // the encryption was counted and has ended
}

TEST_F(EncryptTUIModelTest, OneKeyEncryptsWithoutAMenuAndTheStepsAreRevealedOneByOne) {
  EncryptTUIModel m = Make({.recipient = "bob@acme.example"});
  EXPECT_THAT(Plain(m.View()), HasSubstr("Resolving recipient..."));
  EXPECT_THAT(Plain(m.View()), HasSubstr("Press Esc to cancel"));
  // The lookup answers, the encryption runs; the reveal ticks are followed by hand.
  std::vector<tui::Msg> first = tui::RunNow(m.Init());
  ASSERT_EQ(resolved_, std::vector<std::string>{"bob@acme.example"});
  tui::Cmd cmd;
  // The first command is a batch that also holds a spinner tick. Passing on just the look-up's
  // answer keeps the test at the point where the encryption has been requested but not run.
  for (const tui::Msg& msg : first) {
    if (msg.Is<KeysResolvedMsg>()) {
      std::tie(m, cmd) = m.Update(msg);
    }
  }
  EXPECT_EQ(m.phase, EncryptPhase::kEncrypting);
  EXPECT_EQ(m.key_id, "active-encrypt");
  for (const tui::Msg& msg : tui::RunNow(cmd)) {
    if (msg.Is<EncryptDoneMsg>()) {
      std::tie(m, cmd) = m.Update(msg);
    }
  }
  ASSERT_EQ(jobs_.size(), 1u);
  EXPECT_EQ(jobs_[0].key_id, "active-encrypt");
  EXPECT_EQ(jobs_[0].output, "");
  EXPECT_EQ(m.phase, EncryptPhase::kResult);
  // Success alone does not finish the screen: the result box has to wait until the steps have been
  // revealed.
  EXPECT_FALSE(m.all_done);
  EXPECT_EQ(cmd.kind(), tui::Cmd::Kind::kTick);
  EXPECT_EQ(cmd.Delay(), console::kRevealInterval);
  EXPECT_THAT(Plain(m.View()), HasSubstr("  [ .. ] Resolve recipient DID\n"));
  // Reveals 1 to 4 each return a command for the next one; the fifth sets all_done and returns
  // none, which ends the chain.
  for (int i = 1; i <= 5; ++i) {
    std::tie(m, cmd) = m.Update(console::RevealNextMsg{});
    EXPECT_EQ(m.steps.revealed, i);
    EXPECT_EQ(m.all_done, i == 5);
    EXPECT_EQ(static_cast<bool>(cmd), i < 5);
  }
  const std::string view = Plain(m.View());
  EXPECT_THAT(view, HasSubstr("  [PASS] Resolve recipient DID — bob@acme.example\n"
                              "  [PASS] Fetch DID document\n"
                              "  [PASS] Select encryption key — #active-encrypt\n"
                              "  [PASS] Encrypt document — X25519-HKDF-AES256GCM-v1\n"
                              "  [PASS] Write .enc + .meta files — contract.pdf.enc\n"));
  EXPECT_THAT(view, HasSubstr("│  Encrypted: contract.pdf.enc"));
  EXPECT_THAT(view, HasSubstr("│  Metadata:  contract.pdf.meta"));
  EXPECT_THAT(view, HasSubstr("DOCUMENT ENCRYPTED"));
  EXPECT_THAT(view, ::testing::EndsWith("Press q to quit"));
}

TEST_F(EncryptTUIModelTest, TwoKeysShowTheMenuAndADigitChooses) {
  resolve_answer_.keys = {Key("active-encrypt", "(org key)"), Key("a1b2c3d4-encrypt", "(personal — UUID)")};
  // With both recipient and key given the model starts in the encrypting phase, which would skip
  // the menu, so the phase is set back by hand.
  EncryptTUIModel m = Make({.recipient = "did:web:acme.example", .key = "ignored-later"});
  m.phase = EncryptPhase::kResolving;  // as after typing: the key from the command line is replaced
  m = test::Drive(m, tui::Cmd([r = resolve_answer_]() -> tui::Msg { return r; }));
  ASSERT_EQ(m.phase, EncryptPhase::kKeyMenu);
  const std::string view = Plain(m.View());
  EXPECT_THAT(view, HasSubstr("\n  Select encryption key:\n\n"
                              "    [1] #active-encrypt           (org key)\n"
                              "    [2] #a1b2c3d4-encrypt         (personal — UUID)\n"));
  EXPECT_THAT(view, HasSubstr("Press 1-2 to select, Esc to cancel"));
  // Nothing but a digit of a listed key does anything here: not q, not 3, not a spinner tick.
  for (std::string key : {"q", "3", "0", "enter"}) {
    tui::Cmd cmd;
    EncryptTUIModel same = Press(m, key, &cmd);
    EXPECT_EQ(same.phase, EncryptPhase::kKeyMenu) << key;
    EXPECT_FALSE(cmd) << key;
    EXPECT_FALSE(same.quitting) << key;
  }
  // A tick that arrives late in the menu must not ask for another, or the spinner would go on
  // turning unseen.
  auto [ticked, tick_cmd] = m.Update(tui::SpinnerTickMsg{.id = m.spinner.Id()});
  EXPECT_FALSE(tick_cmd);
  // With two keys 2 * 10 is greater than 2, so the digit is taken without Enter and the job runs
  // to its end.
  m = PressAndDrive(m, "2");
  ASSERT_EQ(jobs_.size(), 1u);
  EXPECT_EQ(jobs_[0].key_id, "a1b2c3d4-encrypt");
  EXPECT_EQ(m.key_id, "a1b2c3d4-encrypt");
  EXPECT_TRUE(m.all_done);
}

// Of twelve keys every one can be chosen by its number, typed digit by digit: a number that no longer one
// starts with is taken at once, a shorter one with Enter. A long menu opens at its first keys.
TEST_F(EncryptTUIModelTest, TwelveKeysAreEachReachedByTheirNumber) {
  resolve_answer_.keys.clear();
  for (int i = 1; i <= 12; ++i) {
    resolve_answer_.keys.push_back(Key("k" + std::to_string(i), "(org key)"));
  }
  // The look-up's answer is delivered directly instead of through Init. The resulting menu is
  // const and serves as the common starting point of the cases below.
  const EncryptTUIModel menu = [&] {
    EncryptTUIModel m = Make({.recipient = "did:web:acme.example"});
    return test::Drive(m, tui::Cmd([r = resolve_answer_]() -> tui::Msg { return r; }));
  }();
  ASSERT_EQ(menu.phase, EncryptPhase::kKeyMenu);
  const std::string view = Plain(menu.View());
  // Numbers are padded to the width of "12", which keeps the key ids in one column.
  EXPECT_THAT(view, HasSubstr("    [ 9] #k9 "));
  EXPECT_THAT(view, HasSubstr("\n    [12] #k12 "));
  EXPECT_THAT(view, HasSubstr("Type a number from 1 to 12 (Enter to take it), Esc to cancel"));

  // "1" alone waits because 10 to 12 start with it, so it needs Enter or a second digit. "1" then
  // "3" makes 13, which is refused and leaves the menu open. After a backspace "3" stands alone
  // and is taken, since 30 is out of range. "0", and Enter with nothing typed, do nothing.
  const struct {
    std::vector<std::string> keys;
    std::string want;  // empty: still in the menu
  } kCases[] = {
      {{"1", "2"}, "k12"},         {{"1", "enter"}, "k1"},    {{"9"}, "k9"},
      {{"1", "0"}, "k10"},         {{"1", "3"}, ""},          {{"0"}, ""},
      {{"1", "backspace", "3"}, "k3"}, {{"enter"}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.keys));
    // The fixture keeps its job list across cases, so it is emptied to let each case expect
    // exactly one job or none.
    jobs_.clear();
    EncryptTUIModel m = menu;
    for (const std::string& key : c.keys) {
      m = PressAndDrive(m, key);
    }
    if (c.want.empty()) {
      EXPECT_EQ(m.phase, EncryptPhase::kKeyMenu);
      EXPECT_TRUE(jobs_.empty());
    } else {
      ASSERT_EQ(jobs_.size(), 1u);
      EXPECT_EQ(jobs_[0].key_id, c.want);
    }
  }
  // A waiting number is shown in the long menu, so the user can see what Enter would take.
  EXPECT_THAT(Plain(PressAndDrive(menu, "1").View()), HasSubstr("\n  Key number: 1\n"));

  // On a screen too short for the menu, the window starts at the title and the first keys.
  console::Scrolling<EncryptTUIModel> shown(menu);
  shown = shown.Update(tui::WindowSizeMsg{.width = 80, .height = 12}).first;
  EXPECT_THAT(Plain(shown.View()), testing::StartsWith("   Quorvane Encrypt   \n"));
  EXPECT_THAT(Plain(shown.View()), HasSubstr("[ 1] #k1 "));
}

TEST_F(EncryptTUIModelTest, TheRecipientInputTakesQAndIgnoresABlankEnter) {
  EncryptTUIModel m = Make({});
  std::string view = Plain(m.View());
  EXPECT_THAT(view, HasSubstr("  Document:  contract.pdf\n\n  Recipient: "));
  EXPECT_THAT(view, HasSubstr("alice@example.com or did:web:example.com"));
  EXPECT_THAT(view, ::testing::EndsWith("\n\n  Enter to continue, Esc to cancel"));
  tui::Cmd cmd;
  // Three spaces are trimmed to nothing, so Enter must neither leave the phase nor return a
  // command.
  m = Press(Type(m, "   "), "enter", &cmd);
  EXPECT_EQ(m.phase, EncryptPhase::kRecipient);
  EXPECT_FALSE(cmd);
  // The q must arrive as text and not as a request to leave; an address may well contain it.
  m = Type(Make({}), "q@");
  EXPECT_FALSE(m.quitting);
  EXPECT_EQ(m.text_input.Value(), "q@");
  // Two backspaces remove "q@", so the next text starts from an empty input.
  m = Press(m, "backspace");
  m = Press(m, "backspace");
  // The surrounding spaces are there on purpose: the look-up and the model must both receive the
  // trimmed address.
  m = Type(m, "  bob@acme.example ");
  m = PressAndDrive(m, "enter");
  EXPECT_EQ(resolved_, std::vector<std::string>{"bob@acme.example"});
  EXPECT_EQ(m.recipient, "bob@acme.example");
  // The single default key lets one Enter carry the run through look-up and encryption to the
  // result.
  ASSERT_EQ(jobs_.size(), 1u);
  EXPECT_EQ(m.phase, EncryptPhase::kResult);
}

TEST_F(EncryptTUIModelTest, ALookupFailureIsShownWrappedInRedWithoutSteps) {
  // The message has two lines, to check that the second keeps an indentation of its own under the
  // first.
  resolve_answer_ = {.err = errors::NewLines("invalid recipient format: \"acme\"\n  Expected: email or DID")};
  EncryptTUIModel m = PressAndDrive(Type(Make({}), "acme"), "enter");
  EXPECT_EQ(m.phase, EncryptPhase::kResult);
  EXPECT_TRUE(m.all_done);
  // A failed look-up must end the run before any encryption is asked for.
  EXPECT_TRUE(jobs_.empty());
  const std::string view = m.View();
  // Checked on the raw view, because the escape codes are not in the text that the other checks
  // compare.
  EXPECT_THAT(view, HasSubstr("\x1b[1;38;2;255;68;68m"));  // bold #FF4444
  EXPECT_THAT(Plain(view), HasSubstr("  Recipient: acme\n\n  Error: invalid recipient format: \"acme\"\n"
                                     "    Expected: email or DID\n"));
  EXPECT_THAT(Plain(view), Not(HasSubstr("[PASS]")));
  EXPECT_THAT(Plain(view), ::testing::EndsWith("\n  Press q to quit"));
}

TEST_F(EncryptTUIModelTest, AnEncryptionFailureIsShownAndQLeaves) {
  encrypt_answer_ = {.err = errors::New("failed to read file: open /docs/contract.pdf: no such file")};
  EncryptTUIModel m = Make({.recipient = "bob@acme.example", .key = "active"});
  // A given key skips the look-up, so the error can come from the encryption alone.
  m = test::Drive(m, m.Init());
  EXPECT_THAT(Plain(m.View()), HasSubstr("Error: failed to read file"));
  EXPECT_THAT(Plain(m.View()), Not(HasSubstr("DOCUMENT ENCRYPTED")));
  tui::Cmd cmd;
  // In the result phase q is a quit key, unlike in the input, the look-up and the menu.
  m = Press(m, "q", &cmd);
  EXPECT_TRUE(m.quitting);
  EXPECT_EQ(cmd.kind(), tui::Cmd::Kind::kQuit);
}

TEST_F(EncryptTUIModelTest, WhichKeysLeaveInWhichPhase) {
  struct Case {
    std::string name;
    Request request;
    EncryptPhase phase;
    std::string key;
    bool leaves;
  };
  const std::vector<Case> cases = {
      {"esc in the input", {}, EncryptPhase::kRecipient, "esc", true},
      {"ctrl+c in the input", {}, EncryptPhase::kRecipient, "ctrl+c", true},
      {"q in the input is typed", {}, EncryptPhase::kRecipient, "q", false},
      {"esc while resolving", {.recipient = "b@a"}, EncryptPhase::kResolving, "esc", true},
      {"q while resolving", {.recipient = "b@a"}, EncryptPhase::kResolving, "q", false},
      {"ctrl+c in the menu", {.recipient = "b@a"}, EncryptPhase::kKeyMenu, "ctrl+c", true},
      {"q while encrypting", {.recipient = "b@a", .key = "k"}, EncryptPhase::kEncrypting, "q", true},
      {"esc on the result", {.recipient = "b@a", .key = "k"}, EncryptPhase::kResult, "esc", true},
  };
  for (const Case& c : cases) {
    EncryptTUIModel m = Make(c.request);
    // The phase is set directly, which reaches each one without running a job; the requests just
    // need to be plausible for it.
    m.phase = c.phase;
    tui::Cmd cmd;
    m = Press(m, c.key, &cmd);
    EXPECT_EQ(m.quitting, c.leaves) << c.name;
    // The flag and the command are both checked: the flag marks the model as leaving, and the
    // command is what ends the loop. A typed q may return some other command, so the kind is
    // compared rather than its presence.
    EXPECT_EQ(cmd.kind() == tui::Cmd::Kind::kQuit, c.leaves) << c.name;
  }
}

// A terminal narrower than forty columns gets the result box wrapped to its own width: nothing is cut off.
TEST_F(EncryptTUIModelTest, ANarrowTerminalWrapsTheResultBoxToItsWidth) {
  // A run of 50 letters has no place to break and is wider than the 30 columns, so it has to be
  // split inside the word.
  encrypt_answer_ = {.enc_path = "/docs/" + std::string(50, 'a') + ".enc", .meta_path = "/docs/m.meta"};
  EncryptTUIModel m = Make({.recipient = "bob@acme.example", .key = "active"});
  // The size is sent before the job runs, as wrapping depends on the width stored in the model.
  std::tie(m, std::ignore) = m.Update(tui::WindowSizeMsg{.width = 30, .height = 20});
  EXPECT_EQ(m.width, 30);
  m = test::Drive(m, m.Init());
  // The expected text is written without spaces because wrapping changes where the gaps and line
  // breaks fall.
  FitsAndKeepsEveryWord(Plain(m.View()), 30, "Encrypted:" + std::string(50, 'a') + ".enc");
}

// The recipient's input, the key menu and the keys to press fit narrow terminals: the input gives up
// columns, and the menu's entries and footers wrap with every word kept.
TEST_F(EncryptTUIModelTest, TheInputMenuAndFootersFitNarrowTerminals) {
  // After the 13-column label and one spare column, width 30 leaves the input 16 columns and width
  // 20 leaves 6, both far shorter than the address typed below.
  for (int width : {30, 20}) {
    SCOPED_TRACE(width);
    EncryptTUIModel input = Make({});
    std::tie(input, std::ignore) = input.Update(tui::WindowSizeMsg{.width = width, .height = 14});
    input = Type(input, "someone.with.a.long.name@acme.example");
    FitsAndKeepsEveryWord(Plain(input.View()), width, "Entertocontinue,Esctocancel");

    // Two keys and twelve keys stand on either side of the limit of nine, so both footers and both
    // number widths are covered.
    for (int count : {2, 12}) {
      SCOPED_TRACE(count);
      // The answer outlives one pass of the loop, so keys from the pass before have to be removed.
      resolve_answer_.keys.clear();
      for (int i = 1; i <= count; ++i) {
        resolve_answer_.keys.push_back(Key("department-" + std::to_string(i) + "-encrypt", "(dept or personal)"));
      }
      EncryptTUIModel menu = Make({.recipient = "did:web:acme.example"});
      std::tie(menu, std::ignore) = menu.Update(tui::WindowSizeMsg{.width = width, .height = 14});
      menu = test::Drive(menu, tui::Cmd([r = resolve_answer_]() -> tui::Msg { return r; }));
      ASSERT_EQ(menu.phase, EncryptPhase::kKeyMenu);
      const std::string view = Plain(menu.View());
      FitsAndKeepsEveryWord(view, width, "Selectencryptionkey:");
      // The last key is the one checked, as it carries the longest number and would be the first
      // to be lost if the menu were cut short.
      FitsAndKeepsEveryWord(view, width, "#department-" + std::to_string(count) + "-encrypt(deptorpersonal)");
      FitsAndKeepsEveryWord(view, width,
                            count > 9 ? "Typeanumberfrom1to12(Entertotakeit),Esctocancel"
                                      : "Press1-2toselect,Esctocancel");
    }
  }
}

}  // namespace
}  // namespace quorvane::encrypt
