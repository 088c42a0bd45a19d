/*
 * Every finding goes through Line, which blanks the message, counts and records it by kind, and
 * then prints it with or without colour. Ok, Warn, Fail and Info only choose the mark, the kind
 * and whether the message is styled. The summary is worked out from the counts recorded so far, so
 * it has to be printed after the last finding.
 */
#include "cmd/quorvane-check/report.h"

#include <algorithm>

#include "internal/console/safe_text.h"
#include "platform/text/format.h"
#include "platform/tui/palette.h"

namespace quorvane::check {
namespace {

enum LineKind { kPass, kWarning, kFailure, kInformation };

}  // namespace

std::string SafeText(std::string_view text) { return console::BlankedLines(text); }

std::string SectionHeader(std::string_view title) {
  // The cap keeps the cast and the sum below within int; a title that long gets the minimum rule
  // of 2 anyway.
  const int length = static_cast<int>(std::min<std::size_t>(title.size(), 1 << 20));
  // The 4 stands for the leading "── " and the space after the title. "Summary" has 7 bytes:
  // max(13, 50) - 7 - 4 = 39.
  const int rule = std::max(length + 6, 50) - length - 4;
  std::string out = "── ";
  out.append(title);
  out += ' ';
  for (int i = 0; i < rule; ++i) {
    out += "─";
  }
  return out + "\n";
}

std::string Verdict(const CheckResult& result) {
  if (result.errors > 0) {
    return "FAIL";
  }
  return result.warnings == 0 ? "PASS" : "PASS (with warnings)";
}

void Report::Line(std::string_view mark, std::string_view message, bool styled_message, int kind) {
  const std::string safe = SafeText(message);
  const tui::Style* style = nullptr;
  switch (kind) {
    case kPass:
      style = &tui::palette::kSuccess;
      result_.passed++;
      result_.steps.push_back({.message = safe, .status = std::string(kStatusPass)});
      break;
    case kWarning:
      style = &tui::palette::kWarning;
      result_.warnings++;
      result_.steps.push_back({.message = safe, .status = std::string(kStatusWarn)});
      break;
    case kFailure:
      style = &tui::palette::kError;
      result_.errors++;
      result_.steps.push_back({.message = safe, .status = std::string(kStatusFail)});
      break;
    // Information is neither counted nor recorded, so it cannot change the verdict.
    default:
      style = &tui::palette::kInfo;
      break;
  }
  if (!colour_) {
    out_ << "  " << mark << ' ' << safe << '\n';
    return;
  }
  // Styling follows the blanking; the other way round, SafeText would blank the escape characters
  // of the colours themselves.
  out_ << "  " << style->Render(mark) << ' ' << (styled_message ? style->Render(safe) : safe) << '\n';
}

void Report::Ok(std::string_view message) { Line("✓", message, false, kPass); }
void Report::Warn(std::string_view message) { Line("⚠", message, true, kWarning); }
void Report::Fail(std::string_view message) { Line("✗", message, true, kFailure); }
void Report::Info(std::string_view message) { Line("ℹ", message, false, kInformation); }

void Report::Section(std::string_view title) { out_ << '\n' << SectionHeader(SafeText(title)); }

void Report::Plain(std::string_view text) { out_ << SafeText(text); }

void Report::PrintSummary() {
  Section("Summary");
  out_ << text::Sprintf("  %d passed, %d warning(s), %d error(s)\n", result_.passed, result_.warnings,
                        result_.errors);
  out_ << "  Result: " << Verdict(result_) << '\n';
}

}  // namespace quorvane::check
