// The program's small rules as values: section headers, what may be shown of a token, which versions are
// current, dates of the key table, did:web addresses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quorvane-check/checks.h"
#include "cmd/quorvane-check/report.h"
#include "platform/text/cells.h"

namespace quorvane::check {
namespace {

// Counts matches that do not overlap. `what` must not be empty: the search would then stay at the
// same place and never end.
int Count(std::string_view s, std::string_view what) {
  int n = 0;
  for (std::size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

TEST(SectionHeaderTest, RuleBringsShortTitlesToFiftyColumnsAndLongOnesGetTwo) {
  const struct {
    std::string name;
    std::string title;
    int rule;
  } kCases[] = {
      {"1 byte", "x", 45},
      {"44 bytes", std::string(44, 'a'), 2},
      {"43 bytes", std::string(43, 'a'), 3},
      {"45 bytes", std::string(45, 'a'), 2},
      {"100 bytes", std::string(100, 'a'), 2},
      // Counted in bytes: 20 two-byte letters are 40 bytes though they take 20 columns.
      {"multibyte", [] {
         std::string s;
         for (int i = 0; i < 20; ++i) s += "é";
         return s;
       }(), 6},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string header = SectionHeader(c.title);
    // The 8 is in bytes: each "─" takes three in UTF-8, so "── " is 7, and the space after the
    // title is one more.
    EXPECT_EQ(header.substr(0, c.title.size() + 8), "── " + c.title + " ");
    EXPECT_EQ(Count(header.substr(c.title.size() + 8), "─"), c.rule);
    EXPECT_TRUE(header.ends_with("─\n"));
  }
  // The last byte, the line break, is left out of the width: 3 + 7 + 1 + 39 = 50 columns.
  EXPECT_EQ(text::CellWidth(SectionHeader("Summary").substr(0, SectionHeader("Summary").size() - 1)), 50);
}

TEST(TokenPrefixTest, ShowsOnlyAStackPrefixOfOneToFourCharacters) {
  const struct {
    std::string token;
    std::string want;
  } kCases[] = {
      {"qvp_secretpart", "qvp_…"},
      {"qvd_x", "qvd_…"},
      {"a_rest", "a_…"},
      {"abcd_rest", "abcd_…"},
      {"abcde_rest", "(no stack prefix)"},
      {"_rest", "(no stack prefix)"},
      {"norestriction", "(no stack prefix)"},
      {"", "(no stack prefix)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(TokenPrefix(c.token), c.want);
  }
}

TEST(IsKnownVersionTest, ThreeZeroToThreeFiveWrittenInThreeCharacters) {
  for (const char* v : {"3.0", "3.1", "3.4", "3.5"}) {
    EXPECT_TRUE(IsKnownVersion(v)) << v;
  }
  // "3.10" and "3.0.1" start like known versions and " 3.5" contains one, so neither a prefix
  // match nor a trimmed one would pass.
  for (const char* v : {"3.6", "3.10", "4.0", "3.0.1", "2.9", "3", "3.", " 3.5", "3,5", ""}) {
    EXPECT_FALSE(IsKnownVersion(v)) << v;
  }
}

TEST(FormatTimestampTest, DateOfAnyRfc3339FormElseTheFirstTenBytes) {
  const struct {
    std::string in;
    std::string want;
  } kCases[] = {
      {"2025-03-01T10:00:00Z", "2025-03-01"},
      {"2025-03-01T10:00:00.123456Z", "2025-03-01"},
      {"2025-03-01T10:00:00.123456789Z", "2025-03-01"},
      {"2025-03-01T23:30:00-05:00", "2025-03-01"},  // the time's own zone, not UTC
      {"March 2025", "March 2025"},
      {"sometime in the spring of 2025", "sometime i"},
      {"short", "short"},
      {"", "—"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FormatTimestamp(c.in), c.want);
  }
}

TEST(VerdictTest, FailOverWarnings) {
  EXPECT_EQ(Verdict({.passed = 3}), "PASS");
  EXPECT_EQ(Verdict({.passed = 3, .warnings = 1}), "PASS (with warnings)");
  // One error outranks any number of passes and warnings.
  EXPECT_EQ(Verdict({.passed = 3, .warnings = 1, .errors = 1}), "FAIL");
}

TEST(ReportTest, LineFormsCountsAndTerminalSafety) {
  std::ostringstream out;
  Report report(out, false);
  report.Ok("fine");
  report.Warn("careful\n    second line");
  // The escape and the bell character each become one space, which is why the expected line has
  // two spaces on either side of "]0;owned".
  report.Fail("broken \x1b]0;owned\x07 by a server");
  report.Info("just so you know");
  report.PrintSummary();
  EXPECT_EQ(out.str(),
            "  ✓ fine\n"
            "  ⚠ careful\n    second line\n"
            "  ✗ broken  ]0;owned  by a server\n"
            "  ℹ just so you know\n"
            "\n── Summary " + std::string() + [] {
              std::string rule;
              // 39 is the rule for the seven bytes of "Summary": 50 - 7 - 4.
              for (int i = 0; i < 39; ++i) rule += "─";
              return rule;
            }() + "\n"
            "  1 passed, 1 warning(s), 1 error(s)\n"
            "  Result: FAIL\n");
  const CheckResult& r = report.Result();
  // Four lines were printed but three steps recorded, since Info leaves none.
  ASSERT_EQ(r.steps.size(), 3u);
  EXPECT_EQ(r.steps[1].status, "warn");
  EXPECT_EQ(r.steps[1].message, "careful\n    second line");
  EXPECT_EQ(r.steps[2].message.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace quorvane::check
