// The menu's forms as values: the inputs each field kind gets, focus, the Enter rule, the values collected
// and what is drawn.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quorvane-setup/tui_form.h"
#include "test/tui_drive.h"

namespace quorvane::setupcli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using test::Plain;

// Names a key without runes, as fits tab, enter or esc; printable characters go through Type,
// which fills in the runes as well.
tui::KeyMsg Key(std::string name) { return tui::KeyMsg{.name = std::move(name)}; }

// Press sends one key and gives the next form and its command.
std::pair<FormModel, tui::Cmd> Press(const FormModel& m, std::string name) { return m.Update(tui::Msg(Key(std::move(name)))); }

// Type types `text` into the focused input, one key per character.
FormModel Type(FormModel m, std::string_view text) {
  // The text must be ASCII: each char is cast on its own to one code point, so a multi-byte UTF-8
  // character would arrive as several wrong ones.
  for (char c : text) {
    m = m.Update(tui::Msg(tui::KeyMsg{.name = std::string(1, c), .runes = {static_cast<char32_t>(c)}})).first;
  }
  return m;
}

// Sent is the one message a command delivers at once (a Send), or an empty message.
tui::Msg Sent(const tui::Cmd& cmd) {
  // A cursor blink is a kTick command and so comes out as an empty Msg. Is<FormDoneMsg>() is then
  // false for it, which lets the tests ask the same question of a refused Enter and of a submitted
  // one.
  if (cmd.kind() != tui::Cmd::Kind::kSend) {
    return {};
  }
  return cmd.Message();
}

// Fill types each text into the field of that index, moving with Tab from the first field.
FormModel Fill(FormModel m, const std::vector<std::string>& texts) {
  // The form must come in with its first field focused, since texts[i] goes to wherever the focus
  // stands. An empty text leaves its field as it was, and fields beyond the list are not typed
  // into.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    m = Type(m, texts[i]);
    if (i + 1 < texts.size()) {
      m = Press(m, "tab").first;
    }
  }
  // At least one Tab is pressed before the focus is looked at. With two texts in a five-field form
  // the focus stands at 1 and passes 2, 3 and 4 before it reaches 0; with a single text it makes
  // the whole round.
  do {
    m = Press(m, "tab").first;  // round to the first field again
  } while (m.focused != 0);
  return m;
}

// Pins the contract between a form's field list and its inputs. The limits and widths are written
// as plain numbers here, so a change to the header's constants shows up as a failure.
TEST(FormTest, EachKindGetsItsInput) {
  const FormModel m = NewSelfManagedForm();
  ASSERT_EQ(m.inputs.size(), 10u);
  struct Want {
    std::string label;
    std::string placeholder;
    int limit;
    int width;
    tui::EchoMode echo;
  };
  // Three placeholders are read back from the form itself, so for these rows the loop only proves
  // that the field's placeholder reached its input. Their wording is tested loosely after the
  // loop.
  const std::vector<Want> want = {
      {"Domain", m.fields[0].placeholder, 256, 50, tui::EchoMode::kNormal},
      {"Full Name", "your name", 256, 50, tui::EchoMode::kNormal},
      {"Email", m.fields[2].placeholder, 256, 50, tui::EchoMode::kNormal},
      {"Organisation", "optional", 256, 50, tui::EchoMode::kNormal},
      {"DNSSEC", "y/n", 1, 10, tui::EchoMode::kNormal},
      {"Trust Registry DID", m.fields[5].placeholder, 256, 50, tui::EchoMode::kNormal},
      {"Trust Registry API", "optional, derived from the DID when blank", 256, 50, tui::EchoMode::kNormal},
      {"Key Type", "if the domain has a DID: department or personal", 256, 50, tui::EchoMode::kNormal},
      {"Profile Name", "its name (personal: blank for an id)", 256, 50, tui::EchoMode::kNormal},
      {"Nothing Published", "y/n", 1, 10, tui::EchoMode::kNormal},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].label);
    EXPECT_EQ(m.fields[i].label, want[i].label);
    EXPECT_EQ(m.inputs[i].placeholder, want[i].placeholder);
    EXPECT_EQ(m.inputs[i].char_limit, want[i].limit);
    EXPECT_EQ(m.inputs[i].width, want[i].width);
    EXPECT_EQ(m.inputs[i].echo, want[i].echo);
    // Exactly one input has the focus in a new form, the one at index 0.
    EXPECT_EQ(m.inputs[i].Focused(), i == 0);
    EXPECT_EQ(m.inputs[i].Value(), "");
  }
  EXPECT_THAT(m.fields[0].placeholder, HasSubstr("example"));
  EXPECT_THAT(m.fields[2].placeholder, ::testing::StartsWith("contact@"));
  // The default stays in the field and is not typed into the input, whose value was empty above.
  // CollectValues brings the two together.
  EXPECT_EQ(m.fields[4].value, "n");

  const FormModel managed = NewManagedForm();
  EXPECT_EQ(managed.inputs[0].echo, tui::EchoMode::kPassword);
  EXPECT_EQ(managed.inputs[0].echo_char, "•");
  EXPECT_EQ(managed.inputs[0].char_limit, 256);
  // Init blinks the focused input's cursor.
  EXPECT_EQ(managed.Init().kind(), tui::Cmd::Kind::kTick);

  // Labels are spelt out instead of taken from the labels namespace, since they are also the keys
  // of the submitted values. Their order counts too: Tab and Fill go by index.
  const struct {
    FormModel form;
    MenuAction action;
    std::string title;
    std::vector<std::string> labels;
    std::vector<FieldKind> kinds;
  } kForms[] = {
      {NewManagedForm(), MenuAction::kManaged, "Managed Setup",
       {"API Token", "Account ID", "DNSSEC", "Trust Registry DID", "Trust Registry API"},
       {FieldKind::kSecret, FieldKind::kRequired, FieldKind::kYesNo, FieldKind::kOptional, FieldKind::kOptional}},
      {NewProfileForm(), MenuAction::kAddProfile, "Add Profile", {"Key Type", "Profile Name", "Email", "Full Name"},
       {FieldKind::kRequired, FieldKind::kRequired, FieldKind::kRequired, FieldKind::kRequired}},
      {NewActivateForm(), MenuAction::kActivate, "Activate Managed Mode", {"API Token", "Customer ID"},
       {FieldKind::kSecret, FieldKind::kRequired}},
      {NewDeployForm(), MenuAction::kDeploy, "Deploy Department", {"API Token", "Customer ID", "Profile Name", "Email"},
       {FieldKind::kSecret, FieldKind::kRequired, FieldKind::kRequired, FieldKind::kOptional}},
  };
  for (const auto& f : kForms) {
    SCOPED_TRACE(f.title);
    EXPECT_EQ(f.form.action, f.action);
    EXPECT_EQ(f.form.title, f.title);
    // Gathering whole vectors makes a missing or an extra field fail the comparison, which a loop
    // over the expected entries would not notice.
    std::vector<std::string> labels;
    std::vector<FieldKind> kinds;
    for (const FormField& field : f.form.fields) {
      labels.push_back(field.label);
      kinds.push_back(field.kind);
    }
    EXPECT_EQ(labels, f.labels);
    EXPECT_EQ(kinds, f.kinds);
  }
}

// Enter acts on the whole form and not on the focused field. When a mandatory field is empty, the
// form stays open and the focus goes to the first such field, even if that lies before the current
// one.
TEST(FormTest, EnterSubmitsFromAnyFieldOrFocusesTheFirstEmptyMandatoryOne) {
  const struct {
    std::string name;
    std::vector<std::string> texts;  // the managed form's fields in order
    int focused_before;
    bool submitted;
    int focused_after;
  } kCases[] = {
      {"all filled, Enter on the first field", {"qvd_tok", "31852706", "y", "did:web:r.example", ""}, 0, true, 0},
      {"all filled, Enter on the last field", {"qvd_tok", "31852706", "", "", ""}, 4, true, 4},
      {"token empty", {"", "31852706"}, 3, false, 0},
      {"two mandatory empty: the first in field order", {"", ""}, 4, false, 0},
      {"account id only blanks", {"qvd_tok", "   "}, 0, false, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FormModel m = Fill(NewManagedForm(), c.texts);
    // Fill leaves the focus at 0, so this many Tabs put it at focused_before.
    for (int i = 0; i < c.focused_before; ++i) {
      m = Press(m, "tab").first;
    }
    ASSERT_EQ(m.focused, c.focused_before);
    // Kept for the refused cases: an added message would make the later view longer, while a moved
    // focus changes no visible length once Plain has taken the styling off.
    const std::string before = Plain(m.View());
    auto [next, cmd] = Press(m, "enter");
    EXPECT_EQ(next.submitted, c.submitted);
    EXPECT_EQ(next.focused, c.focused_after);
    EXPECT_TRUE(next.inputs[c.focused_after].Focused());
    const tui::Msg sent = Sent(cmd);
    EXPECT_EQ(sent.Is<FormDoneMsg>(), c.submitted);
    if (!c.submitted) {
      // Nothing is said: only the focus moved.
      EXPECT_EQ(Plain(next.View()).size(), before.size());
      EXPECT_THAT(Plain(next.View()), Not(HasSubstr("required")));
    }
  }
}

// A domain that no did:web DID can name keeps the form open with the focus on it and the reason shown; the
// next Enter with a good one submits.
TEST(FormTest, TheSelfManagedDomainIsCheckedBeforeSubmitting) {
  const struct {
    std::string domain;
    bool submitted;
  } kCases[] = {
      {"acme.example", true},        {"127.0.0.1:18443", true},   {"127.0.0.1%3A18443", true},
      {"acme.example/path", false},  {"a b.example", false},      {"acme.example#frag", false},
      {"x/../../y", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.domain);
    // Three texts are enough to submit this form, so none of the seven fields after Email is
    // mandatory.
    FormModel m = Fill(NewSelfManagedForm(), {c.domain, "Ada", "ada@acme.example"});
    m = Press(m, "tab").first;  // Enter from another field
    auto [next, cmd] = Press(m, "enter");
    EXPECT_EQ(next.submitted, c.submitted);
    EXPECT_EQ(Sent(cmd).Is<FormDoneMsg>(), c.submitted);
    if (c.submitted) {
      continue;
    }
    // Enter was pressed on field 1, so a focus at 0 proves that the refusal moved it to the
    // domain.
    EXPECT_EQ(next.focused, 0);
    EXPECT_THAT(Plain(next.View()), HasSubstr("✗ invalid domain"));
  }
}

// Submitted values hold every label, including those left empty, so the expected map has five
// entries. Blanks are cut at both ends: " 31852706" becomes "31852706".
TEST(FormTest, CollectedValuesAreTrimmedWithYesNoDefaults) {
  FormModel m = Fill(NewManagedForm(), {"  qvd_secret  ", " 31852706", "", "", "  https://r.example/api "});
  auto [next, cmd] = Press(m, "enter");
  const tui::Msg sent = Sent(cmd);
  ASSERT_TRUE(sent.Is<FormDoneMsg>());
  const FormDoneMsg& done = *sent.Get<FormDoneMsg>();
  EXPECT_EQ(done.action, MenuAction::kManaged);
  EXPECT_EQ(done.values, (FormValues{{"API Token", "qvd_secret"},
                                     {"Account ID", "31852706"},
                                     {"DNSSEC", "n"},
                                     {"Trust Registry DID", ""},
                                     {"Trust Registry API", "https://r.example/api"}}));

  // A typed answer wins over the default and keeps its case, so code reading the value meets "Y"
  // as well as "y". CollectValues is called directly here, without an Enter.
  FormModel yes = Fill(NewManagedForm(), {"t", "i", "Y"});
  EXPECT_EQ(yes.CollectValues().at("DNSSEC"), "Y");
}

TEST(FormTest, FocusWrapsBothWaysAndArrowsNeverReachTheInput) {
  // Two fields are required by the loop, which finds the other input as 1 - want. Each step
  // continues from the form the previous one left, so every pair of equal keys goes one step and
  // then wraps or returns.
  FormModel m = NewActivateForm();  // two fields
  for (const auto& [key, want] : std::vector<std::pair<std::string, int>>{
           {"tab", 1}, {"tab", 0}, {"shift+tab", 1}, {"shift+tab", 0}, {"down", 1}, {"down", 0}, {"up", 1}, {"up", 0}}) {
    SCOPED_TRACE(key);
    auto [next, cmd] = Press(m, key);
    EXPECT_EQ(next.focused, want);
    EXPECT_TRUE(next.inputs[want].Focused());
    EXPECT_FALSE(next.inputs[1 - want].Focused());
    EXPECT_EQ(cmd.kind(), tui::Cmd::Kind::kTick);  // the newly focused cursor blinks
    // Both values joined are empty only if neither input took the key as text.
    EXPECT_EQ(next.inputs[0].Value() + next.inputs[1].Value(), "");
    m = next;
  }
  // A window size is kept and reaches no input; ctrl+c goes to the input, which ignores it.
  m = m.Update(tui::Msg(tui::WindowSizeMsg{.width = 77, .height = 20})).first;
  EXPECT_EQ(m.width, 77);
  auto [after, cmd] = Press(m, "ctrl+c");
  EXPECT_FALSE(cmd);
  EXPECT_FALSE(after.submitted || after.cancelled);
}

TEST(FormTest, LimitsHoldAndTheSecretShowsBullets) {
  // The 257th character is dropped and the first 256 stay; nothing is refused or shifted out.
  FormModel m = Type(NewManagedForm(), std::string(257, 'a'));
  EXPECT_EQ(m.inputs[0].Value(), std::string(256, 'a'));
  // Two Tabs lead from the token to DNSSEC at index 2. Its limit is one character, so the "n"
  // after "y" has no effect.
  m = Type(Press(Press(m, "tab").first, "tab").first, "yn");
  EXPECT_EQ(m.inputs[2].Value(), "y");

  FormModel secret = Type(NewManagedForm(), "qvd_abc");
  const std::string view = Plain(secret.View());
  EXPECT_THAT(view, HasSubstr("•••••••"));
  EXPECT_THAT(view, Not(HasSubstr("qvd_abc")));
  // The focus is still on the token, and the empty first text leaves it alone while "42" fills the
  // mandatory Customer ID. The submitted token is the real text: bullets exist in the view only.
  secret = Fill(secret, {"", "42"});
  const tui::Msg sent = Sent(Press(secret, "enter").second);
  ASSERT_TRUE(sent.Is<FormDoneMsg>());
  EXPECT_EQ(sent.Get<FormDoneMsg>()->values.at("API Token"), "qvd_abc");
}

// FormCancelMsg has no members, so the typed token cannot travel back to the menu with it.
TEST(FormTest, EscCancelsAndDiscardsWhatWasTyped) {
  FormModel m = Type(NewDeployForm(), "qvd_typed");
  auto [next, cmd] = Press(m, "esc");
  EXPECT_TRUE(next.cancelled);
  EXPECT_FALSE(next.submitted);
  const tui::Msg sent = Sent(cmd);
  EXPECT_TRUE(sent.Is<FormCancelMsg>());
}

TEST(FormTest, ViewDrawsTitleSubtitleMarkedLabelsAndHint) {
  FormModel m = Type(NewActivateForm(), "x");
  // Layout is compared on the plain text and colours on the raw view. A label is padded to 24
  // columns: "API Token" has 9 characters and gets 15 blanks, then one more before the input. An
  // optional label has blanks where a mandatory one has its star.
  const std::string view = Plain(m.View());
  EXPECT_EQ(view.substr(0, view.find('\n')), "   Activate Managed Mode   ");
  EXPECT_THAT(view, HasSubstr("\n  Enable managed mode on existing DID\n\n\n"));
  EXPECT_THAT(view, HasSubstr("  * API Token" + std::string(24 - 9, ' ') + " •"));
  EXPECT_THAT(view, HasSubstr("  * Customer ID" + std::string(24 - 11, ' ') + " business UUID\n"));
  EXPECT_THAT(view, HasSubstr("\n\n  Tab: next field • Shift+Tab: prev • Enter: submit • Esc: back"));
  const std::string deploy = Plain(NewDeployForm().View());
  EXPECT_THAT(deploy, HasSubstr("    Email" + std::string(24 - 5, ' ') + " leave blank for default\n"));
  // The focused label is bold white, the others blue.
  EXPECT_THAT(m.View(), HasSubstr("\x1b[1;38;2;255;255;255mAPI Token"));
  EXPECT_THAT(m.View(), HasSubstr("\x1b[38;2;91;155;213mCustomer ID"));
}

}  // namespace
}  // namespace quorvane::setupcli
