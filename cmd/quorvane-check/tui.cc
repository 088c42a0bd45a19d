// The interface's model in the terminal toolkit's event loop, and the run of the checks beside it.
#include "cmd/quorvane-check/tui.h"

#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

#include "cmd/quorvane-check/run_check.h"
#include "cmd/quorvane-check/tui_model.h"
#include "internal/console/console.h"
#include "internal/console/safe_text.h"
#include "platform/text/format.h"
#include "platform/tui/program.h"

namespace quorvane::check {
namespace {

// Outcome is where the checks' thread leaves its findings and the interface says that the user left.
struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<CheckResult> result;
  bool left = false;
};

}  // namespace

int RunCheckTUI() {
  // Nothing is drawn, and nothing is checked, where there is no terminal to show it on.
  if (const std::string why = console::NotATerminal(); !why.empty()) {
    std::cerr << text::Sprintf("TUI error: %s; the full-screen interface needs one (without -tui the checks "
                               "print a plain report)\n",
                               why)
              << std::flush;
    return 1;
  }
  auto outcome = std::make_shared<Outcome>();
  // The checks run on a thread of their own, printing to nowhere: the interface shows only its drawing. The
  // loop's command only waits for them, so that leaving need not wait for a request still under way.
  std::thread checks([outcome] {
    std::ostream discard(nullptr);
    Report report(discard, false);
    RunCheck(report);
    std::lock_guard lock(outcome->mu);
    outcome->result = report.Result();
    outcome->cv.notify_all();
  });

  CheckTUIDeps deps;
  deps.run = [outcome]() -> tui::Msg {
    std::unique_lock lock(outcome->mu);
    outcome->cv.wait(lock, [&] { return outcome->result.has_value() || outcome->left; });
    if (!outcome->result) {
      return {};
    }
    return CheckDoneMsg{*outcome->result};
  };
  deps.on_quit = [outcome] {
    std::lock_guard lock(outcome->mu);
    outcome->left = true;
    outcome->cv.notify_all();
  };

  auto ran = tui::Run(NewCheckTUIModel(std::move(deps)));
  const int status = ran ? 0 : 1;
  if (!ran) {
    std::cerr << console::Sprintf("TUI error: %v\n", ran.error()) << std::flush;
  }
  bool finished = false;
  {
    std::lock_guard lock(outcome->mu);
    finished = outcome->result.has_value();
  }
  if (!finished) {
    // The user left while the checks still ran: end now, as quitting promises, without waiting for a
    // registry or a web server that may take its full time-out. The terminal is already restored.
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(status);
  }
  checks.join();
  return status;
}

}  // namespace quorvane::check
