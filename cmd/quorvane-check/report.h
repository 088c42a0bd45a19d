// What quorvane-check finds and how it says it: the record of findings of one run (CheckResult, the full-
// screen interface's input) and the writer of the plain report, with its four line forms, section headers
// and summary.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::check {

inline constexpr std::string_view kProgram = "quorvane-check";
inline constexpr std::string_view kVersion = "1.4.0";

inline constexpr std::string_view kStatusPass = "pass";
inline constexpr std::string_view kStatusWarn = "warn";
inline constexpr std::string_view kStatusFail = "fail";

// CheckStep is one recorded finding.
struct CheckStep {
  std::string section;  // reserved; the checks leave it empty and no view shows it
  std::string message;  // may hold line breaks
  std::string status;   // "pass", "warn" or "fail"
};

// CheckResult holds the findings of one run in the order recorded.
struct CheckResult {
  int passed = 0;
  int warnings = 0;
  int errors = 0;
  std::vector<CheckStep> steps;
};

// Report prints a run's lines to `out` and records its findings. Every message is made safe for a terminal
// before it is printed or recorded (a document, a registry or the enrolment service may have written part
// of it), line by line, so that the line breaks a message holds stay. Colours are added only when asked.
class Report {
 public:
  Report(std::ostream& out, bool colour) : out_(out), colour_(colour) {}
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;

  // Ok, Warn and Fail record a finding, count it and print it; Info only prints.
  void Ok(std::string_view message);
  void Warn(std::string_view message);
  void Fail(std::string_view message);
  void Info(std::string_view message);
  // Section prints an empty line and the header of `title`.
  void Section(std::string_view title);
  // Plain prints `text` as it is but made safe (the identity overview, the key table).
  void Plain(std::string_view text);
  // PrintSummary prints the "Summary" section: the counts and the verdict.
  void PrintSummary();

  const CheckResult& Result() const { return result_; }

 private:
  void Line(std::string_view mark, std::string_view message, bool styled_message, int kind);

  std::ostream& out_;
  bool colour_;
  CheckResult result_;
};

// SectionHeader is "── <title> " and a rule of "─" that brings titles of up to 44 bytes to 50 columns
// (max(L + 6, 50) - L - 4 rule characters, L the title's length in bytes), with its line break.
std::string SectionHeader(std::string_view title);

// Verdict is "FAIL" with errors, else "PASS" without warnings, else "PASS (with warnings)".
std::string Verdict(const CheckResult& result);

// SafeText takes from outside text what could steer a terminal, keeping its line breaks.
std::string SafeText(std::string_view text);

}  // namespace quorvane::check
