#include "cmd/quorvane-check/tui_model.h"

#include <utility>

#include "cmd/quorvane-check/styles.h"
#include "internal/console/wrap.h"
#include "platform/text/format.h"

namespace quorvane::check {
namespace {

constexpr int kHang = 6;
constexpr std::string_view kIndent = "      ";

std::string Mark(const std::string& status) {
  if (status == kStatusPass) {
    return kSuccessStyle.Render("[✓]");
  }
  if (status == kStatusWarn) {
    return kWarningStyle.Render("[⚠]");
  }
  if (status == kStatusFail) {
    return kErrorStyle.Render("[✗]");
  }
  return kInfoStyle.Render("[ℹ]");
}

}  // namespace

CheckTUIModel NewCheckTUIModel(CheckTUIDeps deps) {
  CheckTUIModel m;
  m.spinner = tui::Spinner().WithStyle(tui::Style().Foreground(kSpinnerColour));
  m.deps = std::move(deps);
  return m;
}

tui::Cmd CheckTUIModel::Init() const {
  if (!deps.run) {
    return spinner.Tick();
  }
  return tui::Batch({spinner.Tick(), tui::Cmd(deps.run)});
}

std::pair<CheckTUIModel, tui::Cmd> CheckTUIModel::Update(const tui::Msg& msg) const {
  CheckTUIModel m = *this;
  if (const tui::KeyMsg* key = msg.Get<tui::KeyMsg>()) {
    if (key->name == "q" || key->name == "esc" || key->name == "ctrl+c") {
      m.quitting = true;
      if (m.deps.on_quit) {
        m.deps.on_quit();
      }
      return {std::move(m), tui::Quit()};
    }
    return {std::move(m), {}};
  }
  if (msg.Is<tui::SpinnerTickMsg>()) {
    auto [next, cmd] = m.spinner.Update(msg);
    m.spinner = std::move(next);
    return {std::move(m), std::move(cmd)};
  }
  if (const tui::WindowSizeMsg* size = msg.Get<tui::WindowSizeMsg>()) {
    m.width = size->width;
    return {std::move(m), {}};
  }
  if (const CheckDoneMsg* done = msg.Get<CheckDoneMsg>()) {
    m.running = false;
    m.result = done->result;
    if (m.result->steps.empty()) {
      m.all_done = true;
      return {std::move(m), {}};
    }
    return {std::move(m), tui::Tick(kRevealInterval, CheckRevealMsg{})};
  }
  if (msg.Is<CheckRevealMsg>()) {
    const int lines = m.result ? static_cast<int>(m.result->steps.size()) : 0;
    if (m.revealed < lines) {
      m.revealed++;
      if (m.revealed < lines) {
        return {std::move(m), tui::Tick(kRevealInterval, CheckRevealMsg{})};
      }
    }
    m.all_done = true;
    return {std::move(m), {}};
  }
  return {std::move(m), {}};
}

std::string CheckTUIModel::View() const {
  std::string out = kTitleStyle.Render(" Quorvane Configuration Check ") + "\n\n";
  if (running) {
    out += text::Sprintf("  %s Checking configuration...\n", spinner.View());
    out += kHintStyle.Render("\n  Press q to cancel");
    return out;
  }
  if (!result) {
    out += kErrorStyle.Render("  No results available") + "\n";
    out += kHintStyle.Render("\n  Press q to quit");
    return out;
  }
  for (std::size_t i = 0; i < result->steps.size(); ++i) {
    const CheckStep& step = result->steps[i];
    if (static_cast<int>(i) < revealed) {
      out += text::Sprintf("  %s %s\n", Mark(step.status), console::WrapHanging(step.message, width, kHang, kIndent));
    } else {
      out += text::Sprintf("  %s ...\n", kPlaceholderStyle.Render("[ .. ]"));
    }
  }
  if (all_done) {
    const tui::Style* colour = &kWarningStyle;
    std::string verdict = "\n\nResult: PASS (with warnings)";
    if (result->errors > 0) {
      colour = &kErrorStyle;
      verdict = "\n\nResult: FAIL";
    } else if (result->warnings == 0) {
      colour = &kSuccessStyle;
      verdict = "\n\nResult: PASS";
    }
    const std::string summary = text::Sprintf("%d passed, %d warning(s), %d error(s)", result->passed,
                                              result->warnings, result->errors) +
                                verdict;
    out += "\n" + kBoxStyle.Render(colour->Render(summary)) + "\n";
    out += kHintStyle.Render("\n  Press q to quit");
  }
  return out;
}

}  // namespace quorvane::check
