// What the screens of quorvane-setup's full-screen menu say to one another: the menu's actions, the
// messages a form, a profile selector or a runner sends back to the application, and what an operation
// hands back to its runner.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/tui/steps.h"

namespace quorvane::setupcli {

// MenuAction names the ten actions of the menu. The codes are fixed; they are not the menu's order.
enum class MenuAction {
  kSelfManaged = 0,
  kManaged = 1,
  kAddProfile = 2,
  kActivate = 3,
  kDeploy = 4,
  kPull = 5,
  kRemoveProfile = 6,
  kUpdateDNSSEC = 7,
  kDNSRecords = 8,
  kSwitchProfile = 9,
};

// FormValues maps a form's field labels to the texts entered, trimmed.
using FormValues = std::map<std::string, std::string>;

// FormDoneMsg: a form was submitted.
struct FormDoneMsg {
  MenuAction action = MenuAction::kSelfManaged;
  FormValues values;
};

// FormCancelMsg: a form or a profile selector was left, or a finished runner dismissed: back to the menu.
struct FormCancelMsg {};

// ProfileSelectMsg: a profile was chosen in a profile selector (and, for a removal, confirmed).
struct ProfileSelectMsg {
  MenuAction action = MenuAction::kSelfManaged;
  std::string profile_name;
};

// OperationOutcome is what an operation gives its runner: a summary or an error and, where it knows better
// than the runner's fixed labels, how each step ended, and the lines it printed on the way (shown with
// the result, since nothing may be printed onto the full screen).
struct OperationOutcome {
  std::string summary;
  std::optional<errors::Error> err;
  std::vector<tui::StepInfo> steps;  // empty: every step of the runner passed
  std::string output;                // the operation's own progress and warning lines, if any
};

// Operation is the work of one runner, run beside the event loop. It owns copies of everything it reads.
using Operation = std::function<OperationOutcome()>;

// Failed is the outcome of an operation that failed with `err`.
inline OperationOutcome Failed(errors::Error err) { return OperationOutcome{.err = std::move(err)}; }

}  // namespace quorvane::setupcli
