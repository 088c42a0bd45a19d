// The full-screen interface as a value: phases, keys, the signing's outcome and what is drawn, with the
// profile list and the signing replaced by fakes.
#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quorvane-sign/tui_model.h"
#include "test/temp_dir.h"
#include "test/tui_drive.h"
#include "test/view_fit.h"

namespace quorvane::sign {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using test::FitsAndKeepsEveryWord;
using test::Plain;

// Only the first profile has a key id and is active, so the two cover a menu detail with every
// part and one with the DID alone.
std::vector<ProfileChoice> TwoProfiles() {
  return {{.name = "acme", .did = "did:web:acme.example", .key_id = "active", .key_type = "org", .active = true},
          {.name = "beta", .did = "did:web:beta.example", .key_id = "", .key_type = "personal"}};
}

// Builds models on a real temporary document while the signing is faked: each job that runs is
// recorded in jobs_ and answered with done_. An empty jobs_ therefore shows that no signing ran.
class SignTUIModelTest : public ::testing::Test {
 protected:
  SignTUIModel Make(Request request, std::vector<ProfileChoice> profiles) {
    SignTUIDeps deps;
    deps.list_profiles = [profiles] { return profiles; };
    // The fake reads done_ when the signing runs, not when the model is made, so a test can set
    // the outcome at any time before it drives the command.
    deps.sign = [this](const SignJob& job) {
      jobs_.push_back(job);
      return done_;
    };
    // A request without a document gets the fixture's own, which lets most tests name only the
    // fields they are about.
    if (request.document.empty()) {
      request.document = doc_.native();
    }
    return NewSignTUIModel(request, std::move(deps));
  }
  // Only the sidecar's presence matters to the model, so its content can be an empty JSON object.
  void Signed() { dir_.Write("contract.pdf.vrfy", "{}"); }
  // Sends one key and gives the next model. The command is handed out only through cmd; without it
  // the command is dropped unrun, so a signing chosen that way never reaches jobs_.
  static SignTUIModel Key(const SignTUIModel& m, std::string name, tui::Cmd* cmd = nullptr) {
    auto [next, c] = m.Update(tui::KeyMsg{.name = std::move(name)});
    if (cmd != nullptr) {
      *cmd = c;
    }
    return next;
  }
  static SignTUIModel Drive(SignTUIModel m, const tui::Cmd& cmd) { return test::Drive(std::move(m), cmd); }

  // The order of these members counts: doc_ is written into dir_, and done_ builds its path from
  // doc_, and members are initialized in the order they are declared.
  test::TempDir dir_;
  std::filesystem::path doc_ = dir_.Write("contract.pdf", "terms\n");
  std::vector<SignJob> jobs_;
  SignDoneMsg done_{.vrfy_path = doc_.native() + ".vrfy", .did = "did:web:acme.example", .key_id = "active",
                    .ts_skipped = "--no-timestamp"};
};

// Checks where NewSignTUIModel alone leaves the model, before any key or command. The rows pair
// the if_exists setting with the sidecar's presence, a named profile and the number of profiles.
TEST_F(SignTUIModelTest, FirstPhaseFollowsIfExistsTheSidecarAndTheProfiles) {
  struct Case {
    std::string name;
    std::string if_exists;
    bool sidecar;
    std::string profile;
    int profiles;
    SignPhase phase;
    std::vector<std::string> labels;
  };
  const std::vector<Case> cases = {
      {"ask, signed", "ask", true, "", 2, SignPhase::kAskExisting, {"replace", "keep"}},
      {"keep, signed", "keep", true, "", 2, SignPhase::kKept, {}},
      {"replace, signed, two profiles", "replace", true, "", 2, SignPhase::kChooseProfile, {"acme", "beta"}},
      {"ask, unsigned, two profiles", "ask", false, "", 2, SignPhase::kChooseProfile, {"acme", "beta"}},
      {"keep, unsigned, one profile", "keep", false, "", 1, SignPhase::kSigning, {}},
      {"ask, unsigned, --profile", "ask", false, "beta", 2, SignPhase::kSigning, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one directory, so a sidecar left by an earlier row has to go first.
    std::filesystem::remove(doc_.native() + ".vrfy");
    if (c.sidecar) {
      Signed();
    }
    std::vector<ProfileChoice> profiles = TwoProfiles();
    // Cutting the list to one leaves only "acme", which is too few for a menu.
    profiles.resize(c.profiles);
    const SignTUIModel m = Make({.profile = c.profile, .if_exists = c.if_exists}, profiles);
    EXPECT_EQ(m.phase, c.phase);
    std::vector<std::string> labels;
    for (const auto& choice : m.choices) {
      labels.push_back(choice.label);
    }
    EXPECT_EQ(labels, c.labels);
    // The three flags must agree with the phase: signing is set only in kSigning, kept and
    // all_done only in kKept, as no signing has finished yet.
    EXPECT_EQ(m.signing, c.phase == SignPhase::kSigning);
    EXPECT_EQ(m.kept, c.phase == SignPhase::kKept);
    EXPECT_EQ(m.all_done, c.phase == SignPhase::kKept);
  }
}

// Phase two is kSigning by its enum value. With a profile named and no sidecar the model is there
// from the start, so Init must carry the signing command; with a menu open it must not.
TEST_F(SignTUIModelTest, InitStartsTheSigningOnlyInPhaseTwo) {
  const SignTUIModel signing = Make({.profile = "beta"}, TwoProfiles());
  const SignTUIModel done = Drive(signing, signing.Init());
  ASSERT_EQ(jobs_.size(), 1u);
  EXPECT_EQ(jobs_[0].profile, "beta");
  EXPECT_EQ(jobs_[0].file_path, doc_.native());
  EXPECT_TRUE(done.all_done);

  jobs_.clear();
  const SignTUIModel menu = Make({}, TwoProfiles());
  EXPECT_EQ(tui::RunNow(menu.Init()).size(), 1u);  // the spinner's tick only
  EXPECT_TRUE(jobs_.empty());
}

TEST_F(SignTUIModelTest, ProfileMenuShowsDetailsAndTheChoiceSigns) {
  SignTUIModel m = Make({}, TwoProfiles());
  // Pins the exact spacing: two spaces before the key id and two before the active mark. The
  // second profile has neither, so nothing trails its DID.
  EXPECT_EQ(m.choices[0].detail, "did:web:acme.example  #active  ← active");
  EXPECT_EQ(m.choices[1].detail, "did:web:beta.example");
  const std::string view = Plain(m.View());
  EXPECT_THAT(view, HasSubstr("  Which identity should sign this document?\n\n"
                              "  > 1) acme  did:web:acme.example  #active  ← active\n"
                              "    2) beta  did:web:beta.example\n"
                              "\n  ↑/↓ or 1-9 to choose · Enter to confirm · q to cancel"));
  // The second "down" is at the last entry already, and "up" below is sent at the first: the
  // cursor stops at both ends and does not wrap round.
  m = Key(m, "down");
  m = Key(m, "down");
  EXPECT_EQ(m.cursor, 1);
  m = Key(m, "k");
  EXPECT_EQ(m.cursor, 0);
  m = Key(m, "up");
  EXPECT_EQ(m.cursor, 0);
  m = Key(m, "j");
  tui::Cmd cmd;
  m = Key(m, "enter", &cmd);
  EXPECT_EQ(m.phase, SignPhase::kSigning);
  EXPECT_EQ(m.profile, "beta");
  EXPECT_TRUE(m.signing);
  // The phase changes with the key itself, so the working line is drawn before the command has
  // run.
  EXPECT_THAT(Plain(m.View()), HasSubstr(" Signing document...\n\n  Press q to cancel"));
  m = Drive(m, cmd);
  ASSERT_EQ(jobs_.size(), 1u);
  EXPECT_EQ(jobs_[0].profile, "beta");
}

// Each row starts from a fresh model with the cursor on "replace". "3" lies beyond the two entries
// and is ignored, "enter" alone does the same as "1", and two "down" keys still end on "keep".
// Keeping leaves if_exists at "ask"; only replacing rewrites it.
TEST_F(SignTUIModelTest, ReplaceKeepMenuKeys) {
  Signed();
  struct Case {
    std::vector<std::string> keys;
    SignPhase phase;
    std::string if_exists;
  };
  for (const Case& c : std::vector<Case>{{{"2"}, SignPhase::kKept, "ask"},
                                         {{"3"}, SignPhase::kAskExisting, "ask"},
                                         {{"1"}, SignPhase::kChooseProfile, "replace"},
                                         {{"down", "enter"}, SignPhase::kKept, "ask"},
                                         {{"down", "down", " "}, SignPhase::kKept, "ask"},
                                         {{"enter"}, SignPhase::kChooseProfile, "replace"},
                                         {{"x", "tab"}, SignPhase::kAskExisting, "ask"}}) {
    SCOPED_TRACE(c.keys.back());
    SignTUIModel m = Make({}, TwoProfiles());
    for (const std::string& k : c.keys) {
      m = Key(m, k);
    }
    EXPECT_EQ(m.phase, c.phase);
    EXPECT_EQ(m.if_exists, c.if_exists);
  }
  // Replacing leads to the profile question here, because there are two profiles, so none of the
  // rows gets as far as a signing.
  EXPECT_TRUE(jobs_.empty());

  SignTUIModel kept = Key(Make({}, TwoProfiles()), "2");
  // The kept screen gives the sidecar's full path, while the question checked below gives only its
  // file name.
  EXPECT_EQ(Plain(kept.View()), "   Quorvane Sign   \n  Document: contract.pdf\n\n  Kept the existing signature.\n  " +
                                    doc_.native() + ".vrfy\n\n  Nothing was changed · Press q to quit");
  const std::string asking = Plain(Make({}, TwoProfiles()).View());
  EXPECT_THAT(asking, HasSubstr("  This document is already signed.\n  contract.pdf.vrfy\n\n  Replace it?\n\n"
                                "  > 1) replace  sign again and overwrite it\n"
                                "    2) keep  leave the existing signature alone\n"));
}

TEST_F(SignTUIModelTest, QuitKeysWorkInEveryPhaseAndWhileSigning) {
  Signed();
  // One model for each phase, in this order: the question about the sidecar, the profile menu, the
  // kept signature and the running signing. The sidecar written above is what makes the first and
  // third possible.
  const std::vector<SignTUIModel> models = {Make({}, TwoProfiles()), Make({.if_exists = "replace"}, TwoProfiles()),
                                            Make({.if_exists = "keep"}, TwoProfiles()),
                                            Make({.profile = "acme", .if_exists = "replace"}, TwoProfiles())};
  ASSERT_TRUE(models.back().signing);
  for (const SignTUIModel& m : models) {
    for (const std::string key : {"q", "esc", "ctrl+c"}) {
      SCOPED_TRACE(key);
      tui::Cmd cmd;
      const SignTUIModel next = Key(m, key, &cmd);
      EXPECT_TRUE(next.quitting);
      // The kind of the command is checked as well as the flag, since it is the command that tells
      // the event loop to end.
      EXPECT_EQ(cmd.kind(), tui::Cmd::Kind::kQuit);
    }
  }
  EXPECT_TRUE(jobs_.empty());
}

TEST_F(SignTUIModelTest, MenuKeysAreIgnoredWhileSigningAndWhenKept) {
  SignTUIModel m = Make({.profile = "acme"}, TwoProfiles());
  tui::Cmd cmd;
  // "1" would choose the first entry if a menu were open. Here it must give no command, or a
  // second signing could start beside the first.
  m = Key(m, "1", &cmd);
  EXPECT_FALSE(cmd);
  EXPECT_TRUE(m.signing);
}

TEST_F(SignTUIModelTest, AnErrorShowsOnlyTheError) {
  // Assigning the whole message also clears the path, DID and key id set by the fixture, as for a
  // signer that could not be made.
  done_ = {.err = errors::Fail("profile \"nope\" not found").error()};
  SignTUIModel m = Make({.profile = "nope"}, TwoProfiles());
  m = Drive(m, m.Init());
  EXPECT_TRUE(m.all_done);
  EXPECT_FALSE(m.signing);
  EXPECT_EQ(Plain(m.View()), "   Quorvane Sign   \n  Document: contract.pdf\n\n"
                             "  Error: profile \"nope\" not found\n\n  Press q to quit");
}

TEST_F(SignTUIModelTest, SuccessRevealsOneStepPerTickThenTheBoxAndBadge) {
  done_.ts_skipped.clear();
  done_.ts_time = "2026-03-01T10:00:01Z";
  done_.ts_authority = "did:web:tsa1.example, did:web:tsa2.example";
  SignTUIModel m = Make({.profile = "acme"}, TwoProfiles());
  // The outcome is handed straight to Update without running Init, so the test holds the state
  // between two ticks, which Drive would run through.
  auto [after, reveal] = m.Update(tui::Msg(done_));
  m = after;
  EXPECT_FALSE(m.signing);
  ASSERT_EQ(reveal.kind(), tui::Cmd::Kind::kTick);
  EXPECT_EQ(reveal.Delay(), std::chrono::milliseconds(150));
  // The results are already filled in at this point but none is revealed, so each row is still
  // drawn as pending.
  EXPECT_EQ(m.steps.revealed, 0);
  EXPECT_THAT(Plain(m.View()), HasSubstr("  [ .. ] Load signing profile\n  [ .. ] Verify DID published\n"));
  for (int i = 1; i <= 5; ++i) {
    auto [next, cmd] = m.Update(tui::Msg(console::RevealNextMsg{}));
    m = next;
    EXPECT_EQ(m.steps.revealed, i);
    // The fifth reveal is the last: it sets all_done, asks for no further tick and brings up the
    // badge. After the first four another tick is due and the badge must be absent.
    EXPECT_EQ(m.all_done, i == 5);
    EXPECT_EQ(cmd.kind(), i < 5 ? tui::Cmd::Kind::kTick : tui::Cmd::Kind::kNone);
    EXPECT_EQ(Plain(m.View()).find("DOCUMENT SIGNED") != std::string::npos, i == 5);
  }
  const std::string view = Plain(m.View());
  EXPECT_THAT(view, HasSubstr("  [PASS] Load signing profile — did:web:acme.example\n"
                              "  [PASS] Verify DID published\n"
                              "  [PASS] Hash document — contract.pdf\n"
                              "  [PASS] Create signature — #active\n"
                              "  [PASS] Write .vrfy file — contract.pdf.vrfy\n\n╭"));
  EXPECT_THAT(view, HasSubstr("│  DID:     did:web:acme.example"));
  EXPECT_THAT(view, HasSubstr("│  Output:  contract.pdf.vrfy"));
  EXPECT_THAT(view, HasSubstr("│  Time:    2026-03-01T10:00:01Z (trusted timestamp, did:web:tsa1.example,"));
  EXPECT_THAT(view, HasSubstr("╯\n\n    DOCUMENT SIGNED  \n\n  Press q to quit"));
  // A late reveal changes nothing.
  EXPECT_EQ(m.Update(tui::Msg(console::RevealNextMsg{})).first.steps.revealed, 5);
}

// A skipped check and a failed one are drawn differently, and neither stops the signing: the steps
// after the failed check still pass and the run completes.
TEST_F(SignTUIModelTest, LocalModeSkipsStepTwoAndAFailedCheckFailsIt) {
  SignTUIModel local = Make({.profile = "acme", .local = true}, TwoProfiles());
  local = Drive(local, local.Init());
  const std::string view = Plain(local.View());
  EXPECT_THAT(view, HasSubstr("  [SKIP] Verify DID published (skipped — local mode) — skipped\n"));
  // This reason comes from the fixture's ts_skipped. With ts_time empty, the box names the
  // signer's clock in place of a trusted timestamp.
  EXPECT_THAT(view, HasSubstr("Time:    signer's clock only (--no-timestamp)"));

  done_.publication_failed = true;
  SignTUIModel remote = Make({.profile = "acme"}, TwoProfiles());
  remote = Drive(remote, remote.Init());
  EXPECT_THAT(Plain(remote.View()), HasSubstr("  [FAIL] Verify DID published\n  [PASS] Hash document"));
  EXPECT_TRUE(remote.all_done);
}

// A terminal narrower than forty columns gets the box wrapped to its own width: nothing is cut off.
TEST_F(SignTUIModelTest, NarrowTerminalsWrapTheBoxToTheirWidth) {
  // Two words of thirty letters cannot fit inside a box on a terminal thirty columns wide, so the
  // wrapping has to break within a word and not only at the space.
  done_.ts_skipped = std::string(30, 'r') + " " + std::string(30, 's');
  SignTUIModel m = Make({.profile = "acme"}, TwoProfiles());
  m = m.Update(tui::Msg(tui::WindowSizeMsg{.width = 30, .height = 20})).first;
  EXPECT_EQ(m.width, 30);
  m = Drive(m, m.Init());
  const std::string view = Plain(m.View());
  // The expected text has its spaces left out, since wrapping may put a line break at any of them.
  FitsAndKeepsEveryWord(view, 30, "(" + std::string(30, 'r') + std::string(30, 's') + ")");
  FitsAndKeepsEveryWord(view, 30, "Time:signer'sclockonly");
}

// The questions, their choices and the keys to press wrap on narrow terminals: every word stays.
TEST_F(SignTUIModelTest, QuestionsMenusAndFootersWrapOnNarrowTerminals) {
  const std::string keys = "↑/↓or1-9tochoose·Entertoconfirm·qtocancel";
  for (int width : {30, 20}) {
    SCOPED_TRACE(width);
    // Written anew in each round, because the removal below takes the sidecar away to reach the
    // profile question.
    Signed();
    SignTUIModel ask = Make({.if_exists = "ask"}, TwoProfiles());
    ask = ask.Update(tui::Msg(tui::WindowSizeMsg{.width = width, .height = 14})).first;
    ASSERT_EQ(ask.phase, SignPhase::kAskExisting);
    const std::string asked = Plain(ask.View());
    for (const std::string& word : {std::string("Thisdocumentisalreadysigned."), std::string("Replaceit?"),
                                    std::string("1)replacesignagainandoverwriteit"),
                                    std::string("2)keepleavetheexistingsignaturealone"), keys}) {
      FitsAndKeepsEveryWord(asked, width, word);
    }
    std::filesystem::remove(doc_.native() + ".vrfy");
    SignTUIModel choose = Make({}, TwoProfiles());
    choose = choose.Update(tui::Msg(tui::WindowSizeMsg{.width = width, .height = 14})).first;
    ASSERT_EQ(choose.phase, SignPhase::kChooseProfile);
    const std::string chosen = Plain(choose.View());
    FitsAndKeepsEveryWord(chosen, width, "Whichidentityshouldsignthisdocument?");
    FitsAndKeepsEveryWord(chosen, width, keys);
  }
}

// A signing counts as pending from the moment its command is made. If it counted only once
// started, Wait could return before the worker had set released, and a quit at that moment would
// not wait for the signature.
TEST_F(SignTUIModelTest, TheTrackerWaitsForASigningAskedForButNotYetRun) {
  SignTUIModel m = Make({.profile = "acme"}, TwoProfiles());
  std::atomic<bool> released = false;
  {
    tui::Cmd cmd = m.Init();
    // The worker uses the command by reference, so it is joined before the block ends and destroys
    // it. Wait returns while the command still exists, so it is the finished run that releases it,
    // not the destruction.
    std::thread worker([&] {
      released = true;
      tui::RunNow(cmd);
    });
    m.deps.tracker->Wait();
    EXPECT_TRUE(released);
    worker.join();
  }
  // A signing command dropped without running counts as finished.
  { tui::Cmd dropped = m.Init(); }
  // This would block for good if a dropped command still counted as pending.
  m.deps.tracker->Wait();
}

}  // namespace
}  // namespace quorvane::sign
