/*
 * Drives the full-screen menu as a state machine with three phases: menu, form and runner.
 * Messages enter through Update, which acts on the ones that change the phase and hands the rest
 * to the current screen. A chosen item opens a form, a profile selector or a runner, and a
 * finished form comes back as a message whose values become the input of an operation. The
 * handlers work on a copy of the model and return it with the next command. The configuration is a
 * read-only snapshot, and the menu items are built from it.
 */
#include "cmd/quorvane-setup/tui_app.h"

#include <iostream>

#include "cmd/quorvane-setup/tui_styles.h"
#include "internal/config/environment.h"
#include "internal/console/console.h"
#include "internal/console/job_screen.h"
#include "internal/console/safe_text.h"
#include "internal/setup/install.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"
#include "platform/tui/program.h"

namespace quorvane::setupcli {
namespace {

constexpr std::string_view kMenuTitle = "Quorvane Setup";
constexpr std::string_view kNoConfig = "no config.json found";

// The runners: title and step labels by action. The steps are revealed after the operation succeeded; they
// do not follow its progress.
struct RunnerLayout {
  // Two titles end in ": " because HandleProfileSelect appends the profile: "Remove Profile: " and
  // "alice" give "Remove Profile: alice".
  std::string_view title;
  std::vector<std::string> steps;
};

// The table is built on the first call and lives as long as the program, so the returned reference
// stays valid. at() throws for an action without an entry, and HandleMenuSelect looks up the
// layout before its switch, so a new MenuAction needs a row here even if it only opens a form.
const RunnerLayout& LayoutFor(MenuAction action) {
  static const std::map<MenuAction, RunnerLayout> kLayouts = {
      {MenuAction::kSelfManaged,
       {"Self-Managed Setup",
        {"Generate Ed25519 signing key", "Generate X25519 encryption key", "Generate ML-DSA-44 PQ key",
         "Create DID document", "Save configuration", "Create backup archive"}}},
      {MenuAction::kManaged,
       {"Managed Setup",
        {"Detect account type", "Generate Ed25519 signing key", "Generate X25519 encryption key",
         "Generate ML-DSA-44 PQ key", "Create DID document", "Save configuration", "Push to Quorvane service"}}},
      {MenuAction::kAddProfile,
       {"Add Profile",
        {"Load existing DID", "Generate keys", "Add to DID document", "Save configuration", "Create backup"}}},
      {MenuAction::kActivate,
       {"Activate Managed Mode", {"Validate API token", "Update configuration", "Push DID to service"}}},
      {MenuAction::kDeploy,
       {"Deploy Department",
        {"Validate API token", "Pull org DID", "Generate keys", "Add to DID document", "Save configuration",
         "Push to service"}}},
      {MenuAction::kPull, {"Pull Latest DID", {"Load configuration", "Pull DID document(s)", "Save to disk"}}},
      {MenuAction::kRemoveProfile,
       {"Remove Profile: ", {"Remove key files", "Update configuration", "Remote cleanup"}}},
      {MenuAction::kUpdateDNSSEC, {"Update DNSSEC", {"Load configuration", "Fetch DNSSEC anchor", "Patch did.json"}}},
      {MenuAction::kDNSRecords,
       {"Regenerate DNS Records", {"Load configuration", "Derive public key", "Generate records"}}},
      {MenuAction::kSwitchProfile, {"Switch Active Profile: ", {"Update configuration"}}},
  };
  return kLayouts.at(action);
}

// A label the form did not have reads the same as a field left blank, so callers need no separate
// check.
std::string Value(const FormValues& values, std::string_view label) {
  auto it = values.find(std::string(label));
  return it == values.end() ? std::string() : it->second;
}

// Only a single "y" or "Y" counts. "yes", a blank field and a "y" with spaces around it all mean
// no.
bool YesValue(const FormValues& values) { return text::ToLowerASCII(Value(values, labels::kDNSSEC)) == "y"; }

std::shared_ptr<const config::Config> LoadMenuConfig() {
  auto loaded = config::Load(config::ConfigPath());
  if (!loaded) {
    return nullptr;  // missing, unreadable or invalid: the five set-up entries, and no word about it
  }
  // Shared and const, so an operation that is still running can keep this snapshot after Rebuild
  // has put a new one in the model.
  return std::make_shared<const config::Config>(std::move(*loaded));
}

// Unsupported guards a missing operation: the menu then says so instead of running nothing.
template <class F, class... Args>
OperationOutcome Call(const F& fn, const Args&... args) {
  if (!fn) {
    // The failure is returned as an ordinary outcome, so the runner receives it in the same way as
    // one from an operation that did run.
    return Failed(errors::Fail("this action is not available").error());
  }
  return fn(args...);
}

}  // namespace

// Null stands for "no usable configuration" and gives the five set-up entries; otherwise five more
// follow that work on an existing identity. The order here is the order on screen, and UpdateMenu
// depends on it when it turns a selected index into an item.
std::vector<MenuItem> BuildMenuItems(const config::Config* config) {
  std::vector<MenuItem> items = {
      {MenuAction::kSelfManaged, "Self-Managed Setup", "Create a fresh DID identity (interactive)"},
      {MenuAction::kManaged, "Managed Setup", "Setup from Quorvane web enrollment (TOKEN + ID)"},
      {MenuAction::kAddProfile, "Add Profile", "Add staff or department signing profile"},
      {MenuAction::kActivate, "Activate Managed Mode", "Enable managed mode on existing DID (TOKEN + CID)"},
      {MenuAction::kDeploy, "Deploy Department", "Deploy department profile to a server (TOKEN + CID)"},
  };
  if (config != nullptr) {
    items.insert(items.end(), {
                                  {MenuAction::kPull, "Pull Latest DID", "Fetch latest did.json from server"},
                                  {MenuAction::kSwitchProfile, "Switch Active Profile",
                                   "Choose which profile (and identity) signs by default"},
                                  {MenuAction::kRemoveProfile, "Remove Profile", "Remove a profile by name or email"},
                                  {MenuAction::kUpdateDNSSEC, "Update DNSSEC", "Patch dnsSecAnchor into did.json"},
                                  {MenuAction::kDNSRecords, "Regenerate DNS Records", "Regenerate dns_records.txt"},
                              });
  }
  return items;
}

TUIAppModel NewTUIApp(MenuOperations ops) {
  TUIAppModel m;
  m.ops = std::move(ops);
  // Starts empty with a provisional size; the first WindowSizeMsg replaces the size and Rebuild
  // supplies the entries.
  m.menu = tui::List({}, kMenuWidth, kMenuHeight);
  m.menu.styles.title = styles::kTitle;
  m.menu.styles.selected_title = styles::kMenuSelectedTitle;
  m.menu.styles.selected_desc = styles::kMenuSelectedDesc;
  m.menu.styles.selection_bar = styles::kMenuSelectionBar;
  m.menu.show_status_bar = true;
  m.menu.filtering_enabled = true;
  m.menu.show_help = true;
  // Comes after the list is created, since assigning a new list later would throw away the entries
  // and title set here.
  m.Rebuild();
  return m;
}

// Reads the configuration again and derives items, title and banner from it. It changes the model
// in place, so Update calls it on its copy.
void TUIAppModel::Rebuild() {
  cfg = LoadMenuConfig();
  items = BuildMenuItems(cfg.get());
  std::vector<tui::ListItem> list_items;
  // `items` and the list must match position by position, because the list gives back only an
  // index, which UpdateMenu applies to `items`.
  for (const MenuItem& item : items) {
    list_items.push_back({.title = item.title, .description = item.desc});
  }
  menu.SetItems(std::move(list_items));
  // An enrolment may have settled the environment during the session; the title and hint follow it.
  menu.title = config::EffectiveEnvironment().IsDev() ? std::string(kMenuTitle) + " [DEV]" : std::string(kMenuTitle);
  banner = setup::EnvBanner();
}

// The order of the checks is the routing rule. Messages about cancelling, size, a chosen profile
// and a finished form are taken first, whatever the phase, and only what is left goes to the form,
// the runner or the menu.
std::pair<TUIAppModel, tui::Cmd> TUIAppModel::Update(const tui::Msg& msg) const {
  // The way back to the menu from any screen. Dropping the form and the runner discards their
  // state, and Rebuild picks up what an operation has just written, such as a first config.json
  // that brings in the five further entries.
  if (msg.Is<FormCancelMsg>()) {
    TUIAppModel m = *this;
    m.phase = TUIPhase::kMenu;
    m.form.reset();
    m.runner.reset();
    m.err.reset();
    m.Rebuild();
    return {std::move(m), {}};
  }
  if (const auto* size = msg.Get<tui::WindowSizeMsg>()) {
    TUIAppModel m = *this;
    m.width = size->width;
    m.height = size->height;
    // The menu is resized even while another screen covers it, so it fits on return. A window of
    // 100 by 30 gives it 96 by 26.
    m.menu.SetSize(size->width - 4, size->height - 4);
    if (m.form) {
      // The open screen gets the size message too, since this branch returns before the phase
      // dispatch below. Only the updated screen is kept; a command it returns is dropped.
      std::visit([&](auto& screen) { screen = screen.Update(msg).first; }, *m.form);
    }
    if (m.runner) {
      m.runner = m.runner->Update(msg).first;
    }
    return {std::move(m), {}};
  }
  // Has to be caught before the kForm branch: the selector is still the current screen when its
  // choice arrives, and the message would otherwise go back into it. The same holds for
  // FormDoneMsg below.
  if (const auto* chosen = msg.Get<ProfileSelectMsg>()) {
    return HandleProfileSelect(chosen->action, chosen->profile_name);
  }
  if (const auto* done = msg.Get<FormDoneMsg>()) {
    return HandleFormDone(done->action, done->values);
  }
  if (phase == TUIPhase::kForm) {
    // The phase without its screen is tolerated: the message is swallowed and the model stays as
    // it is.
    if (!form) {
      return {*this, {}};
    }
    TUIAppModel m = *this;
    // `screen` refers to the form held in the variant, so the assignment updates it in place and
    // the kind of form does not change.
    tui::Cmd cmd = std::visit(
        [&](auto& screen) {
          auto [next, c] = screen.Update(msg);
          screen = std::move(next);
          return c;
        },
        *m.form);
    return {std::move(m), std::move(cmd)};
  }
  if (phase == TUIPhase::kRunner) {
    if (!runner) {
      return {*this, {}};
    }
    TUIAppModel m = *this;
    auto [next, cmd] = m.runner->Update(msg);
    m.runner = std::move(next);
    return {std::move(m), std::move(cmd)};
  }
  return UpdateMenu(msg);
}

std::pair<TUIAppModel, tui::Cmd> TUIAppModel::UpdateMenu(const tui::Msg& msg) const {
  const std::string_view key = tui::KeyName(msg);
  // Acted on before the list sees them, also while a filter is being typed.
  if (console::IsQuitKey(key, console::QuitKeys::kQCtrlC)) {
    return console::Leave(*this);
  }
  // Enter is handled here and does not reach the list. With nothing selected, or an index outside
  // `items`, the model is returned unchanged.
  if (key == "enter") {
    const std::optional<int> selected = menu.SelectedIndex();
    if (!selected || *selected < 0 || *selected >= static_cast<int>(items.size())) {
      return {*this, {}};
    }
    TUIAppModel m = *this;
    // Clears the message of an earlier attempt, so it does not stay under the menu once another
    // item is chosen. HandleMenuSelect is called on this copy for that reason.
    m.err.reset();
    return m.HandleMenuSelect(items[*selected]);
  }
  TUIAppModel m = *this;
  auto [list, cmd] = m.menu.Update(msg);
  m.menu = std::move(list);
  return {std::move(m), std::move(cmd)};
}

// The single way into the runner phase, from the menu, a form or a selector. It drops the form and
// passes on the known width, so the runner can lay itself out without waiting for another size
// message.
std::pair<TUIAppModel, tui::Cmd> TUIAppModel::StartRunner(std::string title, std::vector<std::string> steps,
                                                          Operation op) const {
  TUIAppModel m = *this;
  m.form.reset();
  m.runner = NewRunnerModel(std::move(title), std::move(steps), std::move(op), m.width);
  m.phase = TUIPhase::kRunner;
  // The command from Init has to travel back with the model, since Update's caller is what runs
  // commands.
  tui::Cmd cmd = m.runner->Init();
  return {std::move(m), std::move(cmd)};
}

std::pair<TUIAppModel, tui::Cmd> TUIAppModel::HandleMenuSelect(const MenuItem& item) const {
  TUIAppModel m = *this;
  // Both lambdas capture `m` by reference and move it into their result, so at most one of them
  // may be called, once, and its result returned at once, as the cases below do.
  auto open_form = [&](FormModel form) {
    form.width = m.width;
    // Init is called while `form` still holds the screen; the next line moves it away.
    tui::Cmd blink = form.Init();
    m.form = std::move(form);
    m.phase = TUIPhase::kForm;
    return std::pair<TUIAppModel, tui::Cmd>{std::move(m), std::move(blink)};
  };
  auto open_selector = [&](std::string title) {
    // Without a configuration there are no profiles to offer. The phase stays kMenu, and View
    // shows the error under the list.
    if (!m.cfg) {
      m.err = std::string(kNoConfig);
      return std::pair<TUIAppModel, tui::Cmd>{std::move(m), {}};
    }
    m.form = NewProfileSelector(item.action, std::move(title), m.cfg.get());
    m.phase = TUIPhase::kForm;
    return std::pair<TUIAppModel, tui::Cmd>{std::move(m), {}};
  };
  const RunnerLayout& layout = LayoutFor(item.action);
  switch (item.action) {
    case MenuAction::kSelfManaged:
      return open_form(NewSelfManagedForm());
    case MenuAction::kManaged:
      return open_form(NewManagedForm());
    case MenuAction::kAddProfile:
      return open_form(NewProfileForm());
    case MenuAction::kActivate:
      return open_form(NewActivateForm());
    case MenuAction::kDeploy:
      return open_form(NewDeployForm());
    case MenuAction::kRemoveProfile:
      return open_selector("Remove Profile");
    case MenuAction::kSwitchProfile:
      return open_selector("Switch Active Profile");
    case MenuAction::kPull:
      // The pull reads the configuration the menu holds; a return to the menu replaces it, never changes it.
      return StartRunner(std::string(layout.title), layout.steps, [fn = ops.pull, cfg = cfg] { return Call(fn, cfg); });
    case MenuAction::kUpdateDNSSEC:
      // The operation is captured by value, so the job does not depend on this model, which later
      // updates replace.
      return StartRunner(std::string(layout.title), layout.steps, [fn = ops.update_dnssec] { return Call(fn); });
    case MenuAction::kDNSRecords:
      return StartRunner(std::string(layout.title), layout.steps, [fn = ops.dns_records] { return Call(fn); });
  }
  return {std::move(m), {}};
}

// Turns the field texts, keyed by label, into the input struct of the chosen operation and starts
// its runner. The input is captured by value, because `values` belongs to a message that may be
// gone when the job runs.
std::pair<TUIAppModel, tui::Cmd> TUIAppModel::HandleFormDone(MenuAction action, const FormValues& values) const {
  const RunnerLayout& layout = LayoutFor(action);
  const std::string title(layout.title);
  // Read for every action, though only the self-managed and managed set-ups use the registry
  // fields; for the others both come out empty or unused. Spaces around them are cut, so a field
  // of blanks counts as not given.
  const std::string registry_did = std::string(text::TrimSpace(Value(values, labels::kTrustRegistryDID)));
  const std::string registry_api = std::string(text::TrimSpace(Value(values, labels::kTrustRegistryAPI)));
  switch (action) {
    case MenuAction::kSelfManaged: {
      SelfManagedInput in{.domain = Value(values, labels::kDomain),
                          .full_name = Value(values, labels::kFullName),
                          .email = Value(values, labels::kEmail),
                          .organisation = Value(values, labels::kOrganisation),
                          .dnssec = YesValue(values),
                          .trust_registry_did = registry_did,
                          .trust_registry_api = registry_api,
                          .key_type = std::string(text::TrimSpace(Value(values, labels::kKeyType))),
                          .key_name = std::string(text::TrimSpace(Value(values, labels::kProfileName))),
                          .nothing_published =
                              text::ToLowerASCII(Value(values, labels::kNothingPublished)) == "y"};
      return StartRunner(title, layout.steps, [fn = ops.self_managed, in] { return Call(fn, in); });
    }
    case MenuAction::kManaged: {
      ManagedInput in{.token = Value(values, labels::kAPIToken),
                      .account_id = Value(values, labels::kAccountID),
                      .dnssec = YesValue(values),
                      .trust_registry_did = registry_did,
                      .trust_registry_api = registry_api};
      return StartRunner(title, layout.steps, [fn = ops.managed, in] { return Call(fn, in); });
    }
    case MenuAction::kAddProfile: {
      // The first letter decides: "p", "Personal" and "private" all give "personal", while "d",
      // "staff" and a blank field give "department". The self-managed case passes its key type on
      // as typed, apart from outer spaces.
      const bool personal = text::ToLowerASCII(Value(values, labels::kKeyType)).starts_with("p");
      AddProfileInput in{.profile_name = Value(values, labels::kProfileName),
                         .email = Value(values, labels::kEmail),
                         .full_name = Value(values, labels::kFullName),
                         .key_type = personal ? "personal" : "department"};
      return StartRunner(title, layout.steps, [fn = ops.add_profile, in] { return Call(fn, in); });
    }
    case MenuAction::kActivate: {
      ActivateInput in{.token = Value(values, labels::kAPIToken), .customer_id = Value(values, labels::kCustomerID)};
      return StartRunner(title, layout.steps, [fn = ops.activate, in] { return Call(fn, in); });
    }
    case MenuAction::kDeploy: {
      DeployInput in{.token = Value(values, labels::kAPIToken),
                     .customer_id = Value(values, labels::kCustomerID),
                     .profile_name = Value(values, labels::kProfileName),
                     .email = Value(values, labels::kEmail)};
      return StartRunner(title, layout.steps, [fn = ops.deploy, in] { return Call(fn, in); });
    }
    // Actions that take no form values start nothing and lead back to the menu.
    default:
      break;
  }
  TUIAppModel m = *this;
  m.phase = TUIPhase::kMenu;
  return {std::move(m), {}};
}

// Only removing and switching take a profile; with any other action the menu returns and nothing
// runs. The profile ends up both in the runner's title and as the operation's argument.
std::pair<TUIAppModel, tui::Cmd> TUIAppModel::HandleProfileSelect(MenuAction action, const std::string& profile) const {
  if (action == MenuAction::kRemoveProfile || action == MenuAction::kSwitchProfile) {
    const RunnerLayout& layout = LayoutFor(action);
    auto fn = action == MenuAction::kRemoveProfile ? ops.remove_profile : ops.switch_profile;
    return StartRunner(std::string(layout.title) + profile, layout.steps, [fn, profile] { return Call(fn, profile); });
  }
  TUIAppModel m = *this;
  m.phase = TUIPhase::kMenu;
  return {std::move(m), {}};
}

// Draws the form or runner only if the phase and the screen agree, and falls back to the menu
// otherwise, so there is always something to show.
std::string TUIAppModel::View() const {
  if (phase == TUIPhase::kForm && form) {
    return std::visit([](const auto& screen) { return screen.View(); }, *form);
  }
  if (phase == TUIPhase::kRunner && runner) {
    return runner->View();
  }
  std::string out = menu.View();
  if (err) {
    out += "\n" + styles::kMenuError.Render(console::Sprintf("  ⚠ %v", *err));
  }
  // With an empty banner the line is "  q: quit"; a banner "X" makes it "  q: quit • X".
  const std::string hint = banner.empty() ? std::string("  q: quit") : "  q: quit • " + banner;
  return out + "\n" + styles::kMenuHint.Render(hint);
}

// Checks for a terminal before the model is built, so a refused start does not read the
// configuration either.
int LaunchTUI(MenuOperations ops) {
  // Started from a script or with its output redirected: nothing is drawn, and the one line says why.
  if (const std::string why = console::NotATerminal(); !why.empty()) {
    std::cerr << text::Sprintf("Error: %s, and the menu (quorvane-setup without a command) needs one; "
                               "quorvane-setup help lists the commands\n",
                               why)
              << std::flush;
    return 1;
  }
  // Returns once the user leaves the menu. Only a failure of the screen itself gives status 1; an
  // operation that failed inside a runner does not change the 0 returned below.
  auto ran = tui::Run(console::Scrolling(NewTUIApp(std::move(ops))));
  if (!ran) {
    std::cerr << console::Sprintf("TUI error: %v\n", ran.error()) << std::flush;
    return 1;
  }
  return 0;
}

}  // namespace quorvane::setupcli
