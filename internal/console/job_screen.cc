/*
 * Lays out the parts of a job's full-screen view as strings and drives what moves in it: the
 * spinner, the timed reveal of steps and scrolling. The layout functions take the terminal's width
 * and fit their text to it through Columns and Wrapped. ScrollView cuts a finished view to the
 * terminal's height. FinishJobScreen turns the screen's outcome into console output and an exit
 * code.
 */
#include "internal/console/job_screen.h"

#include <algorithm>

#include "platform/text/cells.h"
#include "platform/text/format.h"
#include "platform/tui/style.h"

namespace quorvane::console {
namespace {

constexpr int kUnknownWidth = 80;
constexpr int kNarrow = 30;   // below it the result box and the badge's padding take too much room
constexpr int kBoxFrame = 8;  // the box's border and padding, both sides, and a margin

int Columns(int width) { return width > 0 ? width : kUnknownWidth; }

}  // namespace

// Ctrl+C quits under every setting, so a screen cannot lock the user in by its choice of keys.
bool IsQuitKey(std::string_view key, QuitKeys keys) {
  if (key == "ctrl+c") {
    return true;
  }
  if (key == "q") {
    return keys != QuitKeys::kEscCtrlC;
  }
  return key == "esc" && keys != QuitKeys::kQCtrlC;
}

// An empty optional means the message was no spinner tick, which the caller can tell apart from a
// tick whose command is empty.
std::optional<tui::Cmd> TurnSpinner(tui::Spinner& spinner, const tui::Msg& msg) {
  if (!msg.Is<tui::SpinnerTickMsg>()) {
    return std::nullopt;
  }
  auto [next, cmd] = spinner.Update(msg);
  spinner = std::move(next);
  return cmd;
}

tui::Cmd RevealSteps(tui::StepList& steps) {
  steps.revealed = 0;
  return tui::Tick(kRevealInterval, RevealNextMsg{});
}

// Continues the chain that RevealSteps starts: a new tick is scheduled only while a step is still
// hidden, so the timer stops by itself. `all_done` is set at the end and never cleared here.
tui::Cmd RevealOne(tui::StepList& steps, bool& all_done) {
  steps = steps.RevealOne();
  if (!steps.AllRevealed()) {
    return tui::Tick(kRevealInterval, RevealNextMsg{});
  }
  all_done = true;
  return {};
}

std::string Wrapped(std::string_view text, int width, std::string_view indent) {
  if (text.empty()) {
    return "";
  }
  // The indent takes its cells from the width: 80 columns with a two-blank indent leave 78. The
  // floor of 1 covers a terminal narrower than the indent.
  const int room = std::max(1, Columns(width) - text::CellWidth(indent));
  std::string out;
  for (const std::string& line : text::WrapCellLines(text, room)) {
    out += (out.empty() ? "" : "\n") + std::string(indent) + line;
  }
  return out;
}

std::string JobTitle(const tui::palette::Look& look, std::string_view title, int width) {
  const std::string text = " " + std::string(title) + " ";
  // A 20-cell title is 22 with its blanks and needs 26 columns; at 25 the padding goes and the
  // text is cut to the width if needed.
  if (text::CellWidth(text) + 4 > Columns(width)) {
    return look.title.Padding(0, 0).Render(tui::Truncate(text, Columns(width))) + "\n";
  }
  return look.title.Render(text) + "\n";
}

std::string JobSteps(const tui::StepList& steps, int width) {
  constexpr std::string_view kUnderLabel = "         ";  // "  [PASS] "
  std::string out;
  for (std::size_t i = 0; i < steps.steps.size(); ++i) {
    const std::string line =
        tui::StepLine(steps.steps[i], static_cast<int>(i) < steps.revealed, tui::palette::kSteps);
    std::string_view body = line;
    if (body.ends_with('\n')) {
      body.remove_suffix(1);
    }
    std::vector<std::string> lines = text::WrapCellLines(body, Columns(width));
    out += lines.front() + "\n";
    // The first wrap used the full width, so the remaining lines are joined and wrapped again for
    // the room beside the indent: at 40 columns, 31 cells.
    if (lines.size() > 1) {
      std::string rest;
      for (std::size_t k = 1; k < lines.size(); ++k) {
        rest += (rest.empty() ? "" : " ") + lines[k];
      }
      out += Wrapped(rest, width, kUnderLabel) + "\n";
    }
  }
  return out;
}

std::string JobFacts(std::string_view text, int width) {
  return tui::palette::kGrey.Render(Wrapped(text, width, "  ")) + "\n";
}

std::string JobWorking(const tui::Spinner& spinner, std::string_view doing, int width, std::string_view footer) {
  return Wrapped(spinner.View() + " " + std::string(doing), width, "  ") + "\n" + JobFooter(footer, width);
}

std::string JobError(const errors::Error& error, int width) {
  return tui::palette::kError.Render(Wrapped(ErrorLine(error), width, "  ")) + "\n" +
         JobFooter("Press q to quit", width);
}

std::string JobResult(const tui::palette::Look& look, std::string_view box_text, std::string_view badge, int width) {
  // This test also keeps the width passed to Wrapped at 22 or more; a result of zero or less would
  // be taken for unknown and wrapped at 80.
  const bool narrow = Columns(width) < kNarrow;
  const std::string box = narrow ? look.accent.Render(Wrapped(box_text, width, ""))
                                 : look.box.Render(look.accent.Render(Wrapped(box_text, Columns(width) - kBoxFrame, "")));
  const std::string mark = narrow ? tui::palette::kBadge.Padding(0, 0).Render(tui::Truncate(badge, Columns(width)))
                                  : "  " + tui::palette::kBadge.Render(badge);
  return "\n" + box + "\n\n" + mark + "\n" + JobFooter("Press q to quit", width);
}

// Begins with a line break and adds none at the end, so after text that ends in a break it leaves
// one empty line.
std::string JobFooter(std::string_view text, int width) {
  return tui::palette::kFooter.Render("\n" + Wrapped(text, width, "  "));
}

int ScrollLines(std::string_view view) { return static_cast<int>(std::ranges::count(view, '\n')) + 1; }

// One row is kept for the position line: 25 lines at height 10 show 9 at a time and scroll by at
// most 16. An unknown height turns scrolling off.
int MaxScroll(std::string_view view, int height) {
  if (height <= 0 || ScrollLines(view) <= height) {
    return 0;
  }
  return ScrollLines(view) - std::max(height - 1, 1);
}

bool IsScrollKey(std::string_view key) {
  return key == "up" || key == "down" || key == "pgup" || key == "pgdown" || key == "home" || key == "end";
}

std::string ScrollView(std::string_view view, int height, int offset) {
  const int max = MaxScroll(view, height);
  if (max == 0) {
    return std::string(view);
  }
  // Must match the row count in MaxScroll, or the last lines could not be reached. With 25 lines,
  // height 10 and offset 99, `from` is 16 and the position reads 17-25/25. The caller's own offset
  // is not corrected.
  const int rows = std::max(height - 1, 1);
  const int from = std::clamp(offset, 0, max);
  std::string out;
  int line = 0;
  for (std::size_t start = 0; line < from + rows; ++line) {
    const std::size_t nl = view.find('\n', start);
    if (line >= from) {
      out += view.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      out += '\n';
    }
    // Without this stop, npos + 1 would wrap to 0 and the copy would start again at the top.
    if (nl == std::string_view::npos) {
      break;
    }
    start = nl + 1;
  }
  return out + tui::palette::kFooter.Render(
                   text::Sprintf("↑/↓ %d-%d/%d", from + 1, from + rows, ScrollLines(view)));
}

// A failed screen gives 1 even if the job succeeded, but the job's error or written text is still
// printed so that it is not lost. When `shown` is set, the code is 1 and nothing is printed.
int FinishJobScreen(const errors::Status& screen, bool shown, const JobRecord& record) {
  if (!screen) {
    std::cerr << Sprintf("TUI error: %v\n", screen.error()) << std::flush;
    if (record.err) {
      PrintError(*record.err);
    } else if (!record.written.empty()) {
      std::cout << record.written << std::flush;
    }
    return 1;
  }
  if (shown) {
    return 1;
  }
  if (record.err) {
    PrintError(*record.err);
    return 1;
  }
  return 0;
}

}  // namespace quorvane::console
