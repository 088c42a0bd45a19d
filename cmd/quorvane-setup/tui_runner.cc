/*
 * Drives one operation's screen as a value: each Update copies the model, changes the copy and
 * returns it with the next command to run. Init's batch starts the spinner and the worker; the
 * worker's RunnerDoneMsg clears running and stores the outcome, and on success starts a chain of
 * reveal ticks, each ordering the next until all_done is set. View draws from the model's fields,
 * so running, err and all_done decide which screen appears, and a reveal counts only after running
 * has ended and before all_done is set.
 */
#include "cmd/quorvane-setup/tui_runner.h"

#include "cmd/quorvane-setup/tui_styles.h"
#include "internal/console/job_screen.h"
#include "platform/text/format.h"

namespace quorvane::setupcli {
namespace {

// Taken off the window width before the box text is wrapped, which leaves room for the frame and
// its padding: 80 columns give 72 for text.
constexpr int kBoxInset = 8;
constexpr std::string_view kReturnHint = "Press Enter to return to menu";

// StepsShown gives the runner's labels as passed, with the outcomes the operation gave for them in their
// place (its label counts where it gave one).
std::vector<tui::StepInfo> StepsShown(const std::vector<std::string>& labels, const std::vector<tui::StepInfo>& given) {
  std::vector<tui::StepInfo> shown;
  shown.reserve(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) {
    tui::StepInfo step{.label = labels[i], .passed = true};
    // A step without a given outcome counts as passed, and outcomes past the last label are
    // dropped: three labels with two outcomes show three steps, the third passed.
    if (i < given.size()) {
      step = given[i];
      if (step.label.empty()) {
        step.label = labels[i];
      }
    }
    shown.push_back(std::move(step));
  }
  return shown;
}

}  // namespace

tui::Cmd RunnerRevealNext() { return tui::Tick(console::kRevealInterval, console::RevealNextMsg{}); }

RunnerModel NewRunnerModel(std::string title, std::vector<std::string> steps, Operation operation, int width) {
  RunnerModel m;
  m.title = std::move(title);
  m.steps = std::move(steps);
  m.run_fn = std::move(operation);
  m.spinner = tui::Spinner(tui::BrailleFrames(), kSpinnerInterval)
                  .WithStyle(styles::kSpinner);
  m.width = width;
  return m;
}

tui::Cmd RunnerModel::Init() const { return tui::Batch({spinner.Tick(), RunAsync()}); }

tui::Cmd RunnerModel::RunAsync() const {
  // The callable is copied into the command, so the command holds no reference to a model that
  // Update keeps replacing.
  return tui::Cmd([fn = run_fn]() -> tui::Msg {
    if (!fn) {
      return RunnerDoneMsg{Failed(errors::Fail("nothing to run").error())};
    }
    return RunnerDoneMsg{fn()};
  });
}

std::pair<RunnerModel, tui::Cmd> RunnerModel::Update(const tui::Msg& msg) const {
  RunnerModel m = *this;
  if (msg.Is<tui::KeyMsg>()) {
    const std::string_view key = tui::KeyName(msg);
    if (m.all_done && (console::IsQuitKey(key) || key == "enter")) {
      return {std::move(m), tui::Send(FormCancelMsg{})};
    }
    return {std::move(m), {}};
  }
  if (std::optional<tui::Cmd> tick = console::TurnSpinner(m.spinner, msg)) {
    return {std::move(m), std::move(*tick)};
  }
  if (const auto* size = msg.Get<tui::WindowSizeMsg>()) {
    m.width = size->width;
    return {std::move(m), {}};
  }
  if (const auto* done = msg.Get<RunnerDoneMsg>()) {
    if (!m.running) {
      return {std::move(m), {}};  // one operation, one outcome
    }
    m.running = false;
    m.err = done->outcome.err;
    m.summary = done->outcome.summary;
    m.output = done->outcome.output;
    // A failure ends the run at once: no reveal is ordered and shown stays empty.
    if (m.err) {
      m.all_done = true;
      return {std::move(m), {}};
    }
    m.shown = StepsShown(m.steps, done->outcome.steps);
    return {std::move(m), RunnerRevealNext()};
  }
  if (msg.Is<console::RevealNextMsg>()) {
    if (m.running || m.all_done) {
      return {std::move(m), {}};
    }
    const int n = static_cast<int>(m.steps.size());
    // The last reveal also ends the run: of six steps, five order another tick and the sixth sets
    // all_done. With no steps the first reveal goes straight there.
    if (m.revealed < n) {
      ++m.revealed;
      if (m.revealed < n) {
        return {std::move(m), RunnerRevealNext()};
      }
    }
    m.all_done = true;
    return {std::move(m), {}};
  }
  return {std::move(m), {}};
}

std::string RunnerModel::View() const {
  std::string out = styles::kTitle.Render(" " + title + " ") + "\n\n";
  if (running) {
    return out + text::Sprintf("  %s Working...\n", spinner.View());
  }
  // What the operation printed on the way: its warnings say why it failed, or what it did.
  const std::string lines = output.empty() ? std::string() : console::Wrapped(console::SafeLines(output), width, "  ");
  if (err) {
    out += styles::kError.Render(console::Wrapped("✗ " + console::ErrorLine(*err), width, "  ")) + "\n";
    if (!lines.empty()) {
      out += "\n" + styles::kPending.Render(lines) + "\n";
    }
    return out + styles::kHint.Render(console::Wrapped(kReturnHint, width, "  "));
  }
  // The steps and the hint wrap to the window as the error does: a narrow one cuts no word off.
  out += console::JobSteps(tui::StepList{.steps = shown, .revealed = revealed}, width);
  if (!all_done) {
    return out;
  }
  std::string boxed = summary;
  // Summary and output share one box, parted by a blank line only when both have text; with
  // neither there is no box.
  if (!output.empty()) {
    boxed += (boxed.empty() ? "" : "\n\n") + output;
  }
  if (!boxed.empty()) {
    out += "\n" +
           styles::kBox.Render(styles::kAccent.Render(console::Wrapped(console::SafeLines(boxed), (width > 0 ? width : 80) - kBoxInset, ""))) +
           "\n";
  }
  out += "\n  " + styles::kBadge.Render("COMPLETE") + "\n";
  return out + styles::kHint.Render("\n" + console::Wrapped(kReturnHint, width, "  "));
}

}  // namespace quorvane::setupcli
