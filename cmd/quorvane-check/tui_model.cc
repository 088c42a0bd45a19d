#include "cmd/quorvane-check/tui_model.h"

#include <algorithm>
#include <utility>

#include "internal/console/job_screen.h"
#include "internal/console/wrap.h"
#include "platform/text/cells.h"
#include "platform/text/format.h"
#include "platform/tui/palette.h"

namespace quorvane::check {
namespace {

using tui::palette::kError;
using tui::palette::kSignLook;
using tui::palette::kSuccess;
using tui::palette::kWarning;

const tui::Style kBox = kSignLook.box.MarginTop(1);
const tui::Style kHint = tui::palette::kFooter.MarginTop(1);

constexpr int kHang = 6;
constexpr std::string_view kIndent = "      ";
constexpr int kHeaderLines = 2;  // the title and the empty line under it
constexpr int kFullHintWidth = 80;  // the scroll hint's full text fits from here

std::string Mark(const std::string& status) {
  if (status == kStatusPass) {
    return kSuccess.Render("[✓]");
  }
  if (status == kStatusWarn) {
    return kWarning.Render("[⚠]");
  }
  if (status == kStatusFail) {
    return kError.Render("[✗]");
  }
  return tui::palette::kInfo.Render("[ℹ]");
}

}  // namespace

CheckTUIModel NewCheckTUIModel(CheckTUIDeps deps) {
  CheckTUIModel m;
  m.spinner = tui::Spinner().WithStyle(kSignLook.spinner);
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
    if (console::IsQuitKey(key->name)) {
      if (m.deps.on_quit) {
        m.deps.on_quit();
      }
      return console::Leave(std::move(m));
    }
    if (m.result) {
      tui::Viewport lines = m.Lines();
      if (lines.HandleKey(key->name)) {
        m.offset = lines.Offset();
        m.follow = key->name == "end";
      }
    }
    return {std::move(m), {}};
  }
  if (std::optional<tui::Cmd> tick = console::TurnSpinner(m.spinner, msg)) {
    return {std::move(m), std::move(*tick)};
  }
  if (const tui::WindowSizeMsg* size = msg.Get<tui::WindowSizeMsg>()) {
    m.width = size->width;
    m.height = size->height;
    return {std::move(m), {}};
  }
  if (const CheckDoneMsg* done = msg.Get<CheckDoneMsg>()) {
    m.running = false;
    m.result = done->result;
    if (m.result->steps.empty()) {
      m.all_done = true;
      m.follow = true;
      return {std::move(m), {}};
    }
    return {std::move(m), tui::Tick(kRevealInterval, console::RevealNextMsg{})};
  }
  if (msg.Is<console::RevealNextMsg>()) {
    const int lines = m.result ? static_cast<int>(m.result->steps.size()) : 0;
    if (m.revealed < lines) {
      m.revealed++;
      if (m.revealed < lines) {
        return {std::move(m), tui::Tick(kRevealInterval, console::RevealNextMsg{})};
      }
    }
    m.all_done = true;
    m.follow = true;  // the run is over: show its end, the box with the verdict
    return {std::move(m), {}};
  }
  return {std::move(m), {}};
}

std::string CheckTUIModel::View() const {
  std::string out = console::JobTitle(kSignLook, "Quorvane Configuration Check", width) + "\n";
  if (running) {
    out += text::Sprintf("  %s Checking configuration...\n", spinner.View());
    return out + kHint.Render("\n  Press q to cancel");
  }
  if (!result) {
    out += kError.Render("  No results available") + "\n";
    out += kHint.Render("\n  Press q to quit");
    return out;
  }
  const tui::Viewport window = Lines();
  out += window.View() + "\n";
  return out + Footer(&window);
}

tui::Viewport CheckTUIModel::Lines() const {
  std::string body;
  int newest = -1;  // the last line of the newest revealed one
  for (std::size_t i = 0; i < result->steps.size(); ++i) {
    const CheckStep& step = result->steps[i];
    if (i > 0) {
      body += "\n";
    }
    if (static_cast<int>(i) < revealed) {
      const std::string line =
          text::Sprintf("  %s %s", Mark(step.status), console::WrapHanging(step.message, width, kHang, kIndent));
      newest += 1 + static_cast<int>(std::ranges::count(line, '\n'));
      body += line;
    } else {
      body += text::Sprintf("  %s ...", tui::palette::kPending.Render("[ .. ]"));
    }
  }
  if (all_done) {
    const tui::Style* colour = &kWarning;
    std::string verdict = "\n\nResult: PASS (with warnings)";
    if (result->errors > 0) {
      colour = &kError;
      verdict = "\n\nResult: FAIL";
    } else if (result->warnings == 0) {
      colour = &kSuccess;
      verdict = "\n\nResult: PASS";
    }
    const std::string summary = text::Sprintf("%d passed, %d warning(s), %d error(s)", result->passed,
                                              result->warnings, result->errors) +
                                verdict;
    // A screen narrower than the box gets the counts wrapped inside it (its border and padding take 6).
    const std::string shown = width > 0 ? console::Wrapped(summary, width - 8, "") : summary;
    body += (body.empty() ? "" : "\n") + std::string("\n") + kBox.Render(colour->Render(shown));
  }

  int lines = 0;  // no limit before the terminal's size is known
  if (height > 0) {
    const std::string footer = Footer(nullptr);  // as many lines whatever it says
    const int footer_lines = footer.empty() ? 1 : static_cast<int>(std::ranges::count(footer, '\n')) + 1;
    lines = std::max(height - kHeaderLines - footer_lines, 1);
  }
  tui::Viewport window(lines);
  window.SetContent(body);
  if (!follow) {
    window.SetOffset(offset);
  } else if (all_done) {
    window.GotoBottom();
  } else if (newest >= 0) {
    window.SetOffset(newest - window.Height() + 1);
  }
  return window;
}

std::string CheckTUIModel::Footer(const tui::Viewport* window) const {
  if (!all_done) {
    return "";  // no key hint until the last line is shown; the keys work all the same
  }
  if (window != nullptr && window->Scrollable()) {
    const int first = window->Offset() + 1;
    if (width > 0 && width < kFullHintWidth) {
      // A narrow screen gets the hint in as few cells: the lines shown, the scroll keys, q. Where even that
      // is too wide (a long report on a tiny screen), the margin, then the first line shown, then the
      // position give way, so that q is always in sight.
      const int last = first + window->Height() - 1;
      const std::string forms[] = {
          text::Sprintf("  \u2191/\u2193 %d-%d/%d \u00b7 q", first, last, window->TotalLines()),
          text::Sprintf("\u2191/\u2193 %d-%d/%d \u00b7 q", first, last, window->TotalLines()),
          text::Sprintf("\u2191/\u2193 %d/%d \u00b7 q", last, window->TotalLines()),
          "\u2191/\u2193 \u00b7 q",
      };
      const auto fits = std::ranges::find_if(forms, [&](const std::string& f) { return text::CellWidth(f) <= width; });
      return kHint.Render("\n" + (fits != std::end(forms) ? *fits : forms[std::size(forms) - 1]));
    }
    return kHint.Render(text::Sprintf("\n  Lines %d-%d of %d \u00b7 \u2191/\u2193 PgUp/PgDn Home/End to scroll "
                                           "\u00b7 Press q to quit",
                                           first, first + window->Height() - 1, window->TotalLines()));
  }
  return kHint.Render("\n  Press q to quit");
}

}  // namespace quorvane::check
