// The application model of quorvane-setup's full-screen menu: the menu of set-up and maintenance actions on a
// filtered list, and the screen that an action opens (a form, a profile selector or a runner). It is a
// value that the event loop copies on every update; returning to the menu rebuilds it from a fresh reading
// of config.json.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cmd/quorvane-setup/tui_form.h"
#include "cmd/quorvane-setup/tui_messages.h"
#include "cmd/quorvane-setup/tui_runner.h"
#include "cmd/quorvane-setup/tui_selector.h"
#include "internal/config/config.h"
#include "platform/tui/list.h"

namespace quorvane::setupcli {

// The inputs of the operations that forms start, as the application reads them from the values.
struct SelfManagedInput {
  std::string domain;
  std::string full_name;
  std::string email;
  std::string organisation;
  bool dnssec = false;
  std::string trust_registry_did;
  std::string trust_registry_api;
  // The key added when the domain has a document already (as typed; empty: none given).
  std::string key_type;
  std::string key_name;
  // The user says nothing is published at the domain yet (asked only when its address cannot be checked).
  bool nothing_published = false;
};
struct ManagedInput {
  std::string token;
  std::string account_id;
  bool dnssec = false;
  std::string trust_registry_did;
  std::string trust_registry_api;
};
struct AddProfileInput {
  std::string profile_name;
  std::string email;
  std::string full_name;
  std::string key_type;  // "department" or "personal"
};
struct ActivateInput {
  std::string token;
  std::string customer_id;
};
struct DeployInput {
  std::string token;
  std::string customer_id;
  std::string profile_name;
  std::string email;
};

// MenuOperations are the operations the menu runs, each on the runner's worker; tests put fakes in their
// place. The configuration a pull is given is the one the menu was built from (none without config.json).
struct MenuOperations {
  std::function<OperationOutcome(const SelfManagedInput&)> self_managed;
  std::function<OperationOutcome(const ManagedInput&)> managed;
  std::function<OperationOutcome(const AddProfileInput&)> add_profile;
  std::function<OperationOutcome(const ActivateInput&)> activate;
  std::function<OperationOutcome(const DeployInput&)> deploy;
  std::function<OperationOutcome(std::shared_ptr<const config::Config>)> pull;
  std::function<OperationOutcome(const std::string& profile)> remove_profile;
  std::function<OperationOutcome()> update_dnssec;
  std::function<OperationOutcome()> dns_records;
  std::function<OperationOutcome(const std::string& profile)> switch_profile;
};

enum class TUIPhase { kMenu = 0, kForm = 1, kRunner = 2 };

// MenuItem is one entry of the menu; the filter matches its title.
struct MenuItem {
  MenuAction action = MenuAction::kSelfManaged;
  std::string title;
  std::string desc;
};

// BuildMenuItems gives the five set-up entries, and all ten when there is a configuration.
std::vector<MenuItem> BuildMenuItems(const config::Config* config);

// The menu's list size before the first window size arrives.
inline constexpr int kMenuWidth = 60;
inline constexpr int kMenuHeight = 20;

class TUIAppModel {
 public:
  tui::Cmd Init() const { return {}; }
  std::pair<TUIAppModel, tui::Cmd> Update(const tui::Msg& msg) const;
  std::string View() const;
  // ScrollsNow: a runner's outcome may be taller than the screen and takes no arrow keys, so it may scroll.
  bool ScrollsNow() const { return runner.has_value(); }

  std::pair<TUIAppModel, tui::Cmd> UpdateMenu(const tui::Msg& msg) const;
  std::pair<TUIAppModel, tui::Cmd> HandleMenuSelect(const MenuItem& item) const;
  std::pair<TUIAppModel, tui::Cmd> HandleFormDone(MenuAction action, const FormValues& values) const;
  std::pair<TUIAppModel, tui::Cmd> HandleProfileSelect(MenuAction action, const std::string& profile) const;

  TUIPhase phase = TUIPhase::kMenu;
  tui::List menu;
  std::vector<MenuItem> items;  // the menu's entries, in the list's order
  std::optional<std::variant<FormModel, ProfileSelectorModel>> form;
  std::optional<RunnerModel> runner;
  std::shared_ptr<const config::Config> cfg;  // as read when the menu was last built; never changed
  int width = 0;
  int height = 0;
  std::optional<std::string> err;
  std::string banner;  // the environment banner of the hint line
  MenuOperations ops;

 private:
  friend TUIAppModel NewTUIApp(MenuOperations ops);
  // Rebuild reads config.json again and gives the menu its entries, title and hint for it.
  void Rebuild();
  std::pair<TUIAppModel, tui::Cmd> StartRunner(std::string title, std::vector<std::string> steps, Operation op) const;
};

// NewTUIApp gives the menu for the home directory's config.json (none when it cannot be loaded).
TUIAppModel NewTUIApp(MenuOperations ops);

// LaunchTUI runs the menu on the terminal's alternate screen until the user leaves it and gives the exit
// status: 0, or 1 after "TUI error: %v" when the interface itself fails. Without a terminal on standard input
// and output it draws nothing and gives 1 after one "Error:" line saying why.
int LaunchTUI(MenuOperations ops);

}  // namespace quorvane::setupcli
