#include "internal/console/report.h"

#include <algorithm>

#include "platform/text/format.h"
#include "platform/text/utf8.h"

namespace quorvane::console {
namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

constexpr std::string_view kColours[] = {ansi::kBlue, ansi::kGreen, ansi::kRed,  ansi::kYellow,
                                         ansi::kGrey, ansi::kCyan,  ansi::kReset};

// Shown: a line's text often quotes a peer (an id, an error); it must not steer the terminal it is shown on.
// Colours pass; every other control character becomes a blank.
std::string Shown(std::string_view text) { return text::TerminalSafe(text, text::Controls::kStyles); }

// WithoutColours drops the report's own colour sequences from `text`.
std::string WithoutColours(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] == '\033') {
      const std::string_view rest = text.substr(at);
      const auto* colour = std::ranges::find_if(kColours, [&](std::string_view c) { return rest.starts_with(c); });
      if (colour != std::end(kColours)) {
        at += colour->size();
        continue;
      }
    }
    out += text[at++];
  }
  return out;
}

}  // namespace

void Report::Put(std::string_view text) {
  if (colour_) {
    out_ << text;
  } else {
    out_ << WithoutColours(text);
  }
}

void Report::Header(std::string_view title) {
  Put(text::Sprintf("\n%s[TEST]%s %s\n", ansi::kBlue, ansi::kReset, Shown(title)));
}

void Report::Ok(std::string_view text) { Put(text::Sprintf("  %s✓%s %s\n", ansi::kGreen, ansi::kReset, Shown(text))); }

void Report::Fail(std::string_view text) { Put(text::Sprintf("  %s✗%s %s\n", ansi::kRed, ansi::kReset, Shown(text))); }

void Report::Info(std::string_view text) {
  Put(text::Sprintf("  %sℹ%s %s\n", ansi::kYellow, ansi::kReset, Shown(text)));
}

void Report::Dim(std::string_view text) { Put(text::Sprintf("  %s  %s%s\n", ansi::kGrey, Shown(text), ansi::kReset)); }

void Report::Rule(char c) { Put(std::string(static_cast<std::size_t>(layout_.rule_width), c) + "\n"); }

void Report::Add(std::string name, bool ok) { results_.push_back({std::move(name), ok}); }

bool Report::Passed(std::string_view name) const {
  auto it = std::ranges::find(results_, name, &TestResult::name);
  return it != results_.end() && it->ok;
}

int Report::FailedCount() const {
  return static_cast<int>(std::ranges::count(results_, false, &TestResult::ok));
}

void Report::Summary() {
  Put("\n");
  Rule('=');
  Put(text::Sprintf("%sSummary%s\n", ansi::kBlue, ansi::kReset));
  Rule('=');
  const std::string row = text::Sprintf("  %%-%ds %%s\n", layout_.name_width);
  for (const TestResult& r : results_) {
    const std::string verdict = r.ok ? text::Sprintf("%sPASS%s", ansi::kGreen, ansi::kReset)
                                     : text::Sprintf("%sFAIL%s", ansi::kRed, ansi::kReset);
    Put(text::Sprintf(row, Upper(r.name), verdict));
  }
  Rule('-');
  const int failed = FailedCount();
  const int total = static_cast<int>(results_.size());
  Put(text::Sprintf("  Total: %d  Passed: %s%d%s  Failed: %s%d%s\n", total, ansi::kGreen, total - failed,
                    ansi::kReset, ansi::kRed, failed, ansi::kReset));
  Rule('=');
  if (failed == 0) {
    Put(text::Sprintf("\n%s✓ All tests passed!%s\n\n", ansi::kGreen, ansi::kReset));
  } else {
    Put(text::Sprintf("\n%s⚠  %d test(s) failed — see details above%s\n\n", ansi::kYellow, failed, ansi::kReset));
  }
}

}  // namespace quorvane::console
