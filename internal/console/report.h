// The report the test clients print while they probe a service: a header per test, coloured pass, fail and
// information lines, rules, and a closing summary with one PASS or FAIL row per test that ran.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::console {

// The ANSI colours of the report; a report without colour leaves every one of them out.
namespace ansi {
inline constexpr std::string_view kBlue = "\033[94m";
inline constexpr std::string_view kGreen = "\033[92m";
inline constexpr std::string_view kRed = "\033[91m";
inline constexpr std::string_view kYellow = "\033[93m";
inline constexpr std::string_view kGrey = "\033[90m";
inline constexpr std::string_view kCyan = "\033[96m";
inline constexpr std::string_view kReset = "\033[0m";
}  // namespace ansi

// SummaryLayout: the width of the rules and of the name column of the summary.
struct SummaryLayout {
  int rule_width = 62;
  int name_width = 20;
};

// TestResult is the outcome of one test that ran, under its key ("health", "reg_health").
struct TestResult {
  std::string name;
  bool ok = false;
};

class Report {
 public:
  // `colour` off writes the same text without the colours: for a file or a pipe, where the escape
  // sequences would only be noise.
  Report(std::ostream& out, SummaryLayout layout, bool colour = true)
      : out_(out), layout_(layout), colour_(colour) {}

  // Header: an empty line, "[TEST]" in blue and the title.
  void Header(std::string_view title);
  // Ok, Fail and Info: two blanks, a green ✓, a red ✗ or a yellow ℹ, a blank and the text.
  void Ok(std::string_view text);
  void Fail(std::string_view text);
  void Info(std::string_view text);
  // Dim: four blanks and the text in grey.
  // The texts of these five may quote a peer: control characters in them are shown as blanks, but for the
  // report's own colours.
  void Dim(std::string_view text);
  // Rule: a line of `c` as wide as the layout says.
  void Rule(char c);
  // Line writes `text` as it is (less the report's colours when it has none).
  void Line(std::string_view text) { Put(text); }

  // Add records a test's outcome in run order; Passed gives the first one named so, false when none ran.
  void Add(std::string name, bool ok);
  bool Passed(std::string_view name) const;
  const std::vector<TestResult>& Results() const { return results_; }
  int FailedCount() const;

  // Summary prints the table of the recorded tests in run order (names in capitals), the totals and the
  // closing line: all passed in green, or the number failed in yellow.
  void Summary();

 private:
  void Put(std::string_view text);

  std::ostream& out_;
  SummaryLayout layout_;
  bool colour_ = true;
  std::vector<TestResult> results_;
};

}  // namespace quorvane::console
