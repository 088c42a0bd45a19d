// The state of quorvane-check's full-screen interface: a value the event loop copies on every update. The
// checks run beside the loop under a spinner; then their recorded lines are revealed one every 80 ms, each
// with its mark, and the summary box follows the last. Lines that do not fit the screen scroll: the view
// follows the newest line while they are revealed and shows the end, the box, when all are; the scroll keys
// (up/down, j/k, PgUp/PgDn, Home/End) move it, and End follows again.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "cmd/quorvane-check/report.h"
#include "internal/console/job_screen.h"
#include "platform/tui/cmd.h"
#include "platform/tui/msg.h"
#include "platform/tui/spinner.h"
#include "platform/tui/viewport.h"

namespace quorvane::check {

inline constexpr std::chrono::milliseconds kRevealInterval{80};

// CheckDoneMsg carries the run's findings.
struct CheckDoneMsg {
  CheckResult result;
};


// What the model reaches outside itself; tests replace both.
struct CheckTUIDeps {
  // run does the whole check and gives its findings; it runs on a worker of the event loop. An empty
  // message (the user left meanwhile) is dropped.
  std::function<tui::Msg()> run;
  // on_quit is told when the user leaves, so that a run still going need not be waited for.
  std::function<void()> on_quit;
};

class CheckTUIModel {
 public:
  tui::Cmd Init() const;
  std::pair<CheckTUIModel, tui::Cmd> Update(const tui::Msg& msg) const;
  std::string View() const;

  tui::Spinner spinner;
  std::optional<CheckResult> result;
  bool running = true;
  int revealed = 0;
  bool all_done = false;
  bool quitting = false;
  int width = 0;
  int height = 0;      // the terminal's lines from the last window-size message, 0 before the first
  bool follow = true;  // the view keeps to the newest line (and to the end once all are shown)
  int offset = 0;      // the first line of the lines in sight when not following
  CheckTUIDeps deps;

 private:
  // Lines is the scrolling part: the recorded lines, and the summary box once all are shown, with the
  // window onto it as the view and the keys leave it.
  tui::Viewport Lines() const;
  // Footer is the key hint under them, with where the window is when they scroll.
  std::string Footer(const tui::Viewport* window) const;
};

// NewCheckTUIModel gives the model at its start: the spinner going, the checks about to run.
CheckTUIModel NewCheckTUIModel(CheckTUIDeps deps);

}  // namespace quorvane::check
