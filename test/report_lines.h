// Reading the report of the test clients in tests: the text without its colours, and the summary's rows.
#pragma once

#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::test {

// SummaryRow is one line of a summary: the test's name in capitals and "PASS" or "FAIL".
using SummaryRow = std::pair<std::string, std::string>;

// PlainText drops the ANSI colours.
inline std::string PlainText(const std::string& text) {
  static const std::regex kColour("\033\\[[0-9;]*m");
  return std::regex_replace(text, kColour, "");
}

inline std::vector<SummaryRow> SummaryRows(const std::string& out) {
  static const std::regex kRow("^  ([A-Z_]+) +(PASS|FAIL)$");
  std::vector<SummaryRow> rows;
  std::istringstream in(PlainText(out));
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, kRow)) {
      rows.emplace_back(m[1], m[2]);
    }
  }
  return rows;
}

// Passing gives a PASS row for each name.
inline std::vector<SummaryRow> Passing(std::vector<std::string> names) {
  std::vector<SummaryRow> rows;
  for (auto& n : names) {
    rows.emplace_back(std::move(n), "PASS");
  }
  return rows;
}

}  // namespace quorvane::test
