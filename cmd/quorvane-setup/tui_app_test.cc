// The menu's application model as a value, in a temporary home, with its operations replaced by recorders:
// the entries, the keys of the menu and their order, the screens each action opens, the values handed to
// the operations, the return to a rebuilt menu, and what is drawn.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quorvane-setup/tui_app.h"
#include "internal/setup/install.h"
#include "test/scoped_env.h"
#include "test/temp_dir.h"
#include "test/tui_drive.h"

namespace quorvane::setupcli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using test::Plain;

// A one-character name also carries that character as its rune, so "q" or "/" arrives as typed
// text, while "enter" or "ctrl+c" arrives as a name alone. The cast takes a single char, so pass
// plain ASCII characters here.
tui::Msg AppKey(std::string name) {
  tui::KeyMsg key{.name = name};
  if (name.size() == 1) {
    key.runes = {static_cast<char32_t>(name[0])};
  }
  return tui::Msg(std::move(key));
}

// Looks at the kind of the command without carrying it out, so a test can check that a key would
// end the program and go on using the models it holds.
bool Quits(const tui::Cmd& cmd) { return cmd.kind() == tui::Cmd::Kind::kQuit; }

// Each test gets an empty temporary home and a set of recording operations. A test may write
// config.json, builds a model with App(), sends it messages and then compares the model, calls_
// and the recorded inputs. The recorders hold a pointer to the fixture, so copies of ops_ inside a
// model still write here, and no model may outlive its test.
class TUIAppTest : public ::testing::Test {
 protected:
  TUIAppTest() {
    ops_.self_managed = [this](const SelfManagedInput& in) { return Record("self_managed", in.domain, in); };
    ops_.managed = [this](const ManagedInput& in) { return Record("managed", in.token, in); };
    ops_.add_profile = [this](const AddProfileInput& in) { return Record("add_profile", in.key_type, in); };
    ops_.activate = [this](const ActivateInput& in) { return Record("activate", in.customer_id, in); };
    ops_.deploy = [this](const DeployInput& in) { return Record("deploy", in.profile_name, in); };
    // Keeps the pointer itself, not just the fact that there was one, so that a test can check
    // that the pull was given the very object the menu holds.
    ops_.pull = [this](std::shared_ptr<const config::Config> c) {
      pulled_ = c;
      return Record("pull", c ? "config" : "none", 0);
    };
    ops_.remove_profile = [this](const std::string& p) { return Record("remove_profile", p, 0); };
    ops_.update_dnssec = [this] { return Record("update_dnssec", "", 0); };
    ops_.dns_records = [this] { return Record("dns_records", "", 0); };
    ops_.switch_profile = [this](const std::string& p) { return Record("switch_profile", p, 0); };
  }

  template <class In>
  OperationOutcome Record(std::string op, std::string arg, const In& in) {
    // A call is logged as operation, colon, argument: deploying profile hr gives "deploy:hr".
    // Operations without an argument keep the colon, as in "dns_records:", and the expected
    // strings below must have it too.
    calls_.push_back(op + ":" + arg);
    // The input's type picks the field at compile time. The branches must be constexpr, since a
    // plain if would have to compile every assignment for every type, such as an int to
    // self_managed_. ActivateInput and the placeholder 0 match no branch and leave their trace in
    // calls_ alone.
    if constexpr (std::is_same_v<In, SelfManagedInput>) {
      self_managed_ = in;
    } else if constexpr (std::is_same_v<In, ManagedInput>) {
      managed_ = in;
    } else if constexpr (std::is_same_v<In, AddProfileInput>) {
      add_profile_ = in;
    } else if constexpr (std::is_same_v<In, DeployInput>) {
      deploy_ = in;
    }
    // Runs before the outcome is returned, so a test can change the home while the operation is
    // still under way, as a set-up that writes config.json would.
    if (on_call_) {
      on_call_();
    }
    // Read when the operation runs, not when the model is built, so a test may set outcome_ after
    // App() and still see it take effect.
    return outcome_;
  }

  // WriteConfig gives the home a config.json with these profiles.
  void WriteConfig(std::vector<std::string> names) {
    // Every profile gets the same DID and its own name as key id; no active profile is set. A
    // failed ASSERT below leaves this function but not the calling test, which then carries on
    // without the file.
    config::Config c;
    c.version = "3.5";
    for (const std::string& name : names) {
      c.profiles[name] = {.did = "did:web:acme.example", .key_type = "org", .key_id = name};
    }
    ASSERT_TRUE(config::Save(c, home_.Path() / "config.json").has_value());
  }

  // The configuration is read while the model is built, so a test must call WriteConfig before
  // App() for the menu to show it.
  TUIAppModel App() { return NewTUIApp(ops_); }

  // Do sends `msg` and carries out what follows (the runner's operation and reveals included).
  static TUIAppModel Do(const TUIAppModel& m, const tui::Msg& msg) {
    // Update is const and gives a new model, so `m` stays as it was. The tests rely on this when
    // they send different keys to one saved state.
    auto [next, cmd] = m.Update(msg);
    return test::Drive(std::move(next), cmd);
  }
  static TUIAppModel Keys(TUIAppModel m, const std::vector<std::string>& keys) {
    for (const std::string& k : keys) {
      m = Do(m, AppKey(k));
    }
    return m;
  }
  static TUIAppModel Type(TUIAppModel m, std::string_view text) {
    // Sends one key message per character, since AppKey gives a rune to one-character names only;
    // a whole word in one message would carry no text.
    for (char c : text) {
      m = Do(m, AppKey(std::string(1, c)));
    }
    return m;
  }
  static std::vector<std::string> Titles(const TUIAppModel& m) {
    std::vector<std::string> out;
    for (const tui::ListItem& item : m.menu.Items()) {
      out.push_back(item.title);
    }
    return out;
  }

  // The home must be declared before home_env_, which takes its path. Members are destroyed in
  // reverse order, so the variable's guard ends before the directory does.
  test::TempHome home_;
  test::ScopedEnv home_env_{"QUORVANE_HOME", home_.Path().c_str()};
  test::ScopedEnv env_{"QUORVANE_ENV", nullptr};
  MenuOperations ops_;
  OperationOutcome outcome_{.summary = "done"};
  std::function<void()> on_call_;
  std::vector<std::string> calls_;
  std::shared_ptr<const config::Config> pulled_;
  SelfManagedInput self_managed_;
  ManagedInput managed_;
  AddProfileInput add_profile_;
  DeployInput deploy_;
};

const std::vector<std::string> kFive = {"Self-Managed Setup", "Managed Setup", "Add Profile", "Activate Managed Mode",
                                        "Deploy Department"};
// The first five entries are those of kFive in the same order. Positions count from 0 and are used
// by the key sequences and Select calls below: 6 is Switch Active Profile, 7 is Remove Profile and
// 9 is the last.
const std::vector<std::string> kTen = {"Self-Managed Setup", "Managed Setup",         "Add Profile",
                                       "Activate Managed Mode", "Deploy Department", "Pull Latest DID",
                                       "Switch Active Profile", "Remove Profile",      "Update DNSSEC",
                                       "Regenerate DNS Records"};

// A config.json that does not parse counts as no configuration: the menu has five entries, cfg is
// null and no error is shown.
TEST_F(TUIAppTest, FiveEntriesWithoutAUsableConfigAndTenWithOne) {
  EXPECT_EQ(Titles(App()), kFive);
  home_.Write("config.json", "{ not json");
  const TUIAppModel invalid = App();
  EXPECT_EQ(Titles(invalid), kFive);
  EXPECT_FALSE(invalid.cfg);
  EXPECT_FALSE(invalid.err);
  WriteConfig({"active"});
  const TUIAppModel m = App();
  EXPECT_EQ(Titles(m), kTen);
  EXPECT_EQ(m.menu.Items()[6].description, "Choose which profile (and identity) signs by default");
  const std::vector<MenuItem> items = BuildMenuItems(m.cfg.get());
  std::vector<int> codes;
  for (const MenuItem& item : items) {
    codes.push_back(static_cast<int>(item.action));
  }
  // Position and action code part ways from position 6 on: Switch Active Profile stands there with
  // code 9, and Remove Profile follows at position 7 with code 6. A position must therefore be
  // looked up in the items, never cast to an action.
  EXPECT_EQ(codes, (std::vector<int>{0, 1, 2, 3, 4, 5, 9, 6, 7, 8}));
  EXPECT_EQ(m.menu.Width(), 60);
  EXPECT_EQ(m.menu.Height(), 20);
  EXPECT_EQ(m.phase, TUIPhase::kMenu);
  EXPECT_FALSE(m.Init());
}

TEST_F(TUIAppTest, TitleAndHintFollowTheEnvironment) {
  const std::string prod = Plain(App().View());
  EXPECT_THAT(prod, ::testing::StartsWith("    Quorvane Setup  \n"));
  EXPECT_THAT(prod, Not(HasSubstr("[DEV]")));
  EXPECT_THAT(prod, ::testing::EndsWith("\n    q: quit"));

  // Set for the rest of the test. The application is built anew below because the title and the
  // hint are made when the menu is built.
  test::ScopedEnv dev("QUORVANE_ENV", "dev");
  const std::string banner = setup::EnvBanner();
  ASSERT_FALSE(banner.empty());
  const std::string view = Plain(App().View());
  EXPECT_THAT(view, ::testing::StartsWith("    Quorvane Setup [DEV]  \n"));
  EXPECT_THAT(view, ::testing::EndsWith("\n    q: quit • " + banner));
}

TEST_F(TUIAppTest, WindowSizeReachesTheListTheFormAndTheRunner) {
  TUIAppModel m = Do(App(), tui::Msg(tui::WindowSizeMsg{.width = 100, .height = 30}));
  // The list gets four columns and four rows less than the window: 100 by 30 becomes 96 by 26, and
  // the width of 90 further down becomes 86.
  EXPECT_EQ(m.menu.Width(), 96);
  EXPECT_EQ(m.menu.Height(), 26);
  m = Do(m, AppKey("enter"));  // Self-Managed Setup
  ASSERT_EQ(m.phase, TUIPhase::kForm);
  EXPECT_EQ(std::get<FormModel>(*m.form).width, 100);
  // A resize while a form is open goes to the form and also to the menu behind it, so the menu
  // already fits the window when the user comes back.
  m = Do(m, tui::Msg(tui::WindowSizeMsg{.width = 90, .height = 25}));
  EXPECT_EQ(std::get<FormModel>(*m.form).width, 90);
  EXPECT_EQ(m.menu.Width(), 86);

  // A runner starts with the width the application knows, not 0.
  auto [running, cmd] = m.Update(tui::Msg(FormDoneMsg{.action = MenuAction::kSelfManaged}));
  ASSERT_TRUE(running.runner);
  EXPECT_EQ(running.runner->width, 90);
  running = Do(running, tui::Msg(tui::WindowSizeMsg{.width = 70, .height = 25}));
  EXPECT_EQ(running.runner->width, 70);
}

TEST_F(TUIAppTest, QuitKeysOfTheMenuAndTheFilter) {
  const TUIAppModel m = App();
  for (const std::string key : {"q", "ctrl+c", "esc"}) {
    EXPECT_TRUE(Quits(m.Update(AppKey(key)).second)) << key;
  }
  // Typing q into the filter ends the program too.
  TUIAppModel filtering = Type(m, "/ma");
  // Makes sure the filter is still being typed; otherwise the q below would be the menu's ordinary
  // quit key and prove nothing about the filter.
  ASSERT_EQ(filtering.menu.filter_state(), tui::FilterState::kFiltering);
  EXPECT_TRUE(Quits(filtering.Update(AppKey("q")).second));
  // Esc cancels a filter being typed, removes an applied one, and only then quits.
  TUIAppModel cancelled = Do(filtering, AppKey("esc"));
  EXPECT_EQ(cancelled.menu.filter_state(), tui::FilterState::kUnfiltered);
  TUIAppModel applied = Keys(filtering, {"tab"});
  ASSERT_EQ(applied.menu.filter_state(), tui::FilterState::kApplied);
  // Update is called directly here, not through Do, because the command itself must be examined:
  // the first Esc removes the filter without quitting, the second one quits.
  auto [unfiltered, none] = applied.Update(AppKey("esc"));
  EXPECT_FALSE(Quits(none));
  EXPECT_EQ(unfiltered.menu.filter_state(), tui::FilterState::kUnfiltered);
  EXPECT_TRUE(Quits(unfiltered.Update(AppKey("esc")).second));
}

TEST_F(TUIAppTest, EnterOpensTheHighlightedEntryOfTheFilteredList) {
  WriteConfig({"active"});
  // "dns" matches "Update DNSSEC" and "Regenerate DNS Records"; the second of them is highlighted.
  TUIAppModel m = Keys(Type(App(), "/dns"), {"down"});
  // Enter acts on the highlighted match even while the filter is still being typed. The highlight
  // is at 1 among the two matches, but the entry is at 9 in the full menu; using 1 on the full
  // list would open Managed Setup.
  TUIAppModel opened = Do(m, AppKey("enter"));
  ASSERT_EQ(opened.phase, TUIPhase::kRunner);
  EXPECT_EQ(opened.runner->title, "Regenerate DNS Records");
  EXPECT_EQ(calls_, std::vector<std::string>{"dns_records:"});

  // The same with the filter applied; and one that matches nothing leaves the menu as it is.
  opened = Do(Keys(Type(App(), "/deploy"), {"tab"}), AppKey("enter"));
  ASSERT_EQ(opened.phase, TUIPhase::kForm);
  EXPECT_EQ(std::get<FormModel>(*opened.form).title, "Deploy Department");
  auto [nothing, cmd] = Type(App(), "/zzz").Update(AppKey("enter"));
  EXPECT_EQ(nothing.phase, TUIPhase::kMenu);
  EXPECT_FALSE(cmd);
}

TEST_F(TUIAppTest, EscInAFormReturnsAndCtrlCThereIsIgnored) {
  TUIAppModel m = Do(App(), AppKey("enter"));
  ASSERT_EQ(m.phase, TUIPhase::kForm);
  // In the menu the same key quits; in a form it must neither quit nor close the form, so what has
  // been typed is kept.
  auto [same, cmd] = m.Update(AppKey("ctrl+c"));
  EXPECT_FALSE(Quits(cmd));
  EXPECT_EQ(same.phase, TUIPhase::kForm);
  m = Type(m, "acme.example");
  m = Do(m, AppKey("esc"));
  EXPECT_EQ(m.phase, TUIPhase::kMenu);
  EXPECT_FALSE(m.form);
  // Leaving by Esc drops the typed domain: the form is gone and no operation has seen it.
  EXPECT_TRUE(calls_.empty());
}

TEST_F(TUIAppTest, SubmittedValuesReachTheOperations) {
  const struct {
    std::string name;
    MenuAction action;
    // Label and text pairs as a form would submit them. The application finds values by label, so
    // these must match the labels it reads; "Profile Name" fills key_name for a self-managed
    // set-up and profile_name for a deployment.
    FormValues values;
    std::string call;
    std::string title;
  } kCases[] = {
      {"self-managed, DNSSEC Y",
       MenuAction::kSelfManaged,
       {{"Domain", "acme.example"}, {"Full Name", "Ada"}, {"Email", "a@acme.example"}, {"Organisation", "Acme"},
        {"DNSSEC", "Y"}, {"Trust Registry DID", "did:web:r.example"}, {"Trust Registry API", ""},
        {"Key Type", " department "}, {"Profile Name", "it "}},
       "self_managed:acme.example",
       "Self-Managed Setup"},
      {"managed, DNSSEC n", MenuAction::kManaged, {{"API Token", "qvd_x"}, {"Account ID", "31852706"}, {"DNSSEC", "n"}},
       "managed:qvd_x", "Managed Setup"},
      {"key type Personal", MenuAction::kAddProfile, {{"Key Type", "Personal"}, {"Profile Name", "bob"}},
       "add_profile:personal", "Add Profile"},
      {"key type staff", MenuAction::kAddProfile, {{"Key Type", "staff"}}, "add_profile:department", "Add Profile"},
      {"key type missing", MenuAction::kAddProfile, {}, "add_profile:department", "Add Profile"},
      {"activate", MenuAction::kActivate, {{"API Token", "t"}, {"Customer ID", "cid"}}, "activate:cid",
       "Activate Managed Mode"},
      {"deploy", MenuAction::kDeploy, {{"API Token", "t"}, {"Customer ID", "cid"}, {"Profile Name", "hr"}},
       "deploy:hr", "Deploy Department"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    // The message goes straight to the application without a form, which allows values such as a
    // missing key type. For a new profile "Personal" in any such case-folded form gives personal,
    // while "staff" or nothing gives department.
    const TUIAppModel m = Do(App(), tui::Msg(FormDoneMsg{c.action, c.values}));
    EXPECT_EQ(calls_, std::vector<std::string>{c.call});
    ASSERT_EQ(m.phase, TUIPhase::kRunner);
    EXPECT_EQ(m.runner->title, c.title);
    EXPECT_TRUE(m.runner->all_done);
  }
  // The recorded inputs outlive calls_.clear(). One case each is self-managed, managed and deploy,
  // so these fields still hold that case's values after the loop.
  EXPECT_EQ(self_managed_.full_name, "Ada");
  EXPECT_EQ(self_managed_.organisation, "Acme");
  EXPECT_TRUE(self_managed_.dnssec);
  EXPECT_EQ(self_managed_.trust_registry_did, "did:web:r.example");
  // Submitted as " department " and "it " in the first case: the spaces around both values are
  // removed before the operation gets them.
  EXPECT_EQ(self_managed_.key_type, "department");
  EXPECT_EQ(self_managed_.key_name, "it");
  EXPECT_FALSE(managed_.dnssec);
  EXPECT_EQ(managed_.account_id, "31852706");
  EXPECT_EQ(deploy_.email, "");  // a missing label reads as empty
  // A form of another action only returns to the menu.
  const TUIAppModel other = Do(App(), tui::Msg(FormDoneMsg{MenuAction::kPull, {}}));
  EXPECT_EQ(other.phase, TUIPhase::kMenu);
}

TEST_F(TUIAppTest, ASuccessfulRunReturnsToARebuiltMenuAndCtrlCWaitsForTheEnd) {
  outcome_ = {.summary = "Domain:   acme.example"};
  // The configuration appears during the run, after the five-entry menu was built, so the ten
  // entries at the end can come only from reading config.json again.
  on_call_ = [this] { WriteConfig({"active"}); };
  TUIAppModel m = App();
  EXPECT_EQ(Titles(m), kFive);
  auto [running, cmd] = m.Update(tui::Msg(FormDoneMsg{MenuAction::kSelfManaged, {{"Domain", "acme.example"}}}));
  // While the operation runs, ctrl+c neither quits nor returns.
  auto [still, none] = running.Update(AppKey("ctrl+c"));
  EXPECT_FALSE(none);
  EXPECT_EQ(still.phase, TUIPhase::kRunner);
  // The command was held back until now, which is what kept the runner in its running state for
  // the ctrl+c above. That key gave a separate model, so `running` can still be driven from where
  // it stood.
  m = test::Drive(running, cmd);
  EXPECT_THAT(Plain(m.View()), HasSubstr("COMPLETE"));
  EXPECT_THAT(Plain(m.View()), HasSubstr("Domain:   acme.example"));
  auto [back, cancel] = m.Update(AppKey("ctrl+c"));
  EXPECT_FALSE(Quits(cancel));
  m = test::Drive(back, cancel);
  EXPECT_EQ(m.phase, TUIPhase::kMenu);
  EXPECT_FALSE(m.runner);
  EXPECT_EQ(Titles(m), kTen);
  ASSERT_TRUE(m.cfg);
  EXPECT_TRUE(m.cfg->profiles.contains("active"));
}

TEST_F(TUIAppTest, ProfileSelectorsNeedAConfigAndRemovalAsksFirst) {
  // Without config.json the selectors cannot open (they are not in the menu then, but their action says so).
  TUIAppModel m = App();
  // Called directly because the five-entry menu offers no such entry to highlight.
  m = m.HandleMenuSelect({MenuAction::kRemoveProfile, "Remove Profile", ""}).first;
  EXPECT_EQ(m.phase, TUIPhase::kMenu);
  ASSERT_TRUE(m.err);
  EXPECT_THAT(Plain(m.View()), HasSubstr("\n\n    ⚠ no config.json found\n    q: quit"));
  m = Keys(m, {"down", "enter"});  // the next Enter clears it
  EXPECT_FALSE(m.err);

  WriteConfig({"active", "hr"});
  const TUIAppModel menu = App();
  // End goes to position 9 and each k moves up one, so two of them reach 7, Remove Profile. With a
  // third k, as further down, it is 6, Switch Active Profile.
  const TUIAppModel selector = Keys(menu, {"end", "k", "k", "enter"});  // Remove Profile
  ASSERT_EQ(selector.phase, TUIPhase::kForm);
  ASSERT_TRUE(std::holds_alternative<ProfileSelectorModel>(*selector.form));
  EXPECT_THAT(Plain(selector.View()), HasSubstr(" Remove Profile "));
  // n (or any key but y) goes back to the menu and removes nothing.
  const TUIAppModel declined = Keys(selector, {"j", "enter", "n"});
  EXPECT_EQ(declined.phase, TUIPhase::kMenu);
  EXPECT_TRUE(calls_.empty());
  // Starts again from the saved selector, untouched by the declined attempt. j moves from active
  // to hr, Enter asks for confirmation and y starts the removal.
  const TUIAppModel removed = Keys(selector, {"j", "enter", "y"});
  EXPECT_EQ(calls_, std::vector<std::string>{"remove_profile:hr"});
  ASSERT_EQ(removed.phase, TUIPhase::kRunner);
  EXPECT_EQ(removed.runner->title, "Remove Profile: hr");
  EXPECT_EQ(removed.runner->steps,
            (std::vector<std::string>{"Remove key files", "Update configuration", "Remote cleanup"}));

  calls_.clear();
  // The first Enter opens the selector and the second picks its first profile, active. Switching
  // runs at once, without the question that removal asks.
  const TUIAppModel switched = Keys(menu, {"end", "k", "k", "k", "enter", "enter"});  // Switch Active Profile
  EXPECT_EQ(calls_, std::vector<std::string>{"switch_profile:active"});
  EXPECT_EQ(switched.runner->title, "Switch Active Profile: active");
  EXPECT_EQ(switched.runner->steps, std::vector<std::string>{"Update configuration"});
  // Esc in a selector returns without running anything.
  calls_.clear();
  EXPECT_EQ(Keys(menu, {"end", "k", "k", "enter", "esc"}).phase, TUIPhase::kMenu);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(TUIAppTest, MaintenanceActionsRunAtOnceAndThePullGetsTheMenusConfig) {
  WriteConfig({"active"});
  const TUIAppModel menu = App();
  const struct {
    // The position in the ten-entry menu, not the action code: Update DNSSEC is at 8 but has code
    // 7. Positions 6 and 7 are left out because they open a selector first.
    int position;
    std::string call;
    std::string title;
    std::vector<std::string> steps;
  } kCases[] = {
      {5, "pull:config", "Pull Latest DID", {"Load configuration", "Pull DID document(s)", "Save to disk"}},
      {8, "update_dnssec:", "Update DNSSEC", {"Load configuration", "Fetch DNSSEC anchor", "Patch did.json"}},
      {9, "dns_records:", "Regenerate DNS Records", {"Load configuration", "Derive public key", "Generate records"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.title);
    calls_.clear();
    // A fresh copy for each case, so that the highlight and the runner of one case do not carry
    // over into the next.
    TUIAppModel m = menu;
    m.menu.Select(c.position);
    m = Do(m, AppKey("enter"));
    EXPECT_EQ(calls_, std::vector<std::string>{c.call});
    EXPECT_EQ(m.runner->title, c.title);
    EXPECT_EQ(m.runner->steps, c.steps);
  }
  // Compares pointers, so an equal configuration read again from disk would fail. The pull must
  // work on the object the menu was built from.
  EXPECT_EQ(pulled_, menu.cfg);

  // A failing operation shows its error; Enter returns at once.
  outcome_ = Failed(errors::Fail("no active profile").error());
  TUIAppModel m = menu;
  m.menu.Select(8);
  m = Do(m, AppKey("enter"));
  EXPECT_THAT(Plain(m.View()), HasSubstr("✗ Error: no active profile"));
  EXPECT_EQ(Do(m, AppKey("enter")).phase, TUIPhase::kMenu);
}

}  // namespace
}  // namespace quorvane::setupcli
