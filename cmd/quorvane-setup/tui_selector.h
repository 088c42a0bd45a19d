// The profile selector of quorvane-setup's full-screen menu: the profiles of config.json in name order, one
// highlighted; Enter hands the chosen name back (a ProfileSelectMsg), Esc goes back (a FormCancelMsg). For
// a removal, which deletes the profile's private keys, Enter first asks; only "y" goes on.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cmd/quorvane-setup/tui_messages.h"
#include "internal/config/config.h"
#include "platform/tui/cmd.h"
#include "platform/tui/msg.h"

namespace quorvane::setupcli {

class ProfileSelectorModel {
 public:
  tui::Cmd Init() const { return {}; }
  std::pair<ProfileSelectorModel, tui::Cmd> Update(const tui::Msg& msg) const;
  std::string View() const;

  MenuAction action = MenuAction::kSwitchProfile;
  std::string title;
  std::vector<std::string> profiles;  // names, sorted
  std::vector<std::string> details;   // one line per profile: its DID and key type
  int cursor = 0;
  bool confirming = false;  // a removal's question is on screen
};

// NewProfileSelector lists the profiles of `config` (none: an empty list) sorted by name.
ProfileSelectorModel NewProfileSelector(MenuAction action, std::string title, const config::Config* config);

}  // namespace quorvane::setupcli
