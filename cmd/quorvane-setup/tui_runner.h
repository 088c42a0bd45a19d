// The runner of quorvane-setup's full-screen menu: one operation runs beside the event loop while a spinner
// turns; then either its error is shown, or its steps are revealed one every 150 ms followed by its summary
// in a box and a "COMPLETE" badge. Keys are ignored until the outcome is shown; then Enter, Esc, q or
// Ctrl+C go back to the menu (a FormCancelMsg).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/quorvane-setup/tui_messages.h"
#include "internal/console/job_screen.h"
#include "platform/errors/errors.h"
#include "platform/tui/cmd.h"
#include "platform/tui/msg.h"
#include "platform/tui/spinner.h"
#include "platform/tui/steps.h"

namespace quorvane::setupcli {

inline constexpr std::chrono::milliseconds kSpinnerInterval{100};

// RunnerDoneMsg: the operation has returned.
struct RunnerDoneMsg {
  OperationOutcome outcome;
};

class RunnerModel {
 public:
  // Init starts the spinner and the operation at once.
  tui::Cmd Init() const;
  // RunAsync calls the operation on a worker and delivers one RunnerDoneMsg.
  tui::Cmd RunAsync() const;
  std::pair<RunnerModel, tui::Cmd> Update(const tui::Msg& msg) const;
  std::string View() const;

  std::string title;
  std::vector<std::string> steps;  // the labels shown after success
  Operation run_fn;
  tui::Spinner spinner;
  bool running = true;
  int revealed = 0;
  bool all_done = false;
  std::optional<errors::Error> err;
  std::string summary;
  std::string output;                // the operation's own lines, shown with its outcome
  std::vector<tui::StepInfo> shown;  // how each step ended, once the operation has returned
  int width = 0;
};

// RunnerRevealNext delivers a console::RevealNextMsg after 150 ms.
tui::Cmd RunnerRevealNext();

// NewRunnerModel gives a runner for `operation`, drawing for a terminal `width` columns wide (the width the
// application knows; 0 until a window size arrives).
RunnerModel NewRunnerModel(std::string title, std::vector<std::string> steps, Operation operation, int width);

}  // namespace quorvane::setupcli
