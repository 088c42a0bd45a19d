// Checks of a full-screen view drawn on a narrow terminal, for model tests.
#pragma once

#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/text/cells.h"

namespace quorvane::test {

// FitsAndKeepsEveryWord checks a view drawn `width` columns wide: no line is wider, and `word` survives
// whole once the lines (less the box's borders and blanks) are put back together.
inline void FitsAndKeepsEveryWord(const std::string& view, int width, const std::string& word) {
  std::string joined;
  std::istringstream lines(view);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(text::CellWidth(line), width) << line;
    for (std::size_t at = 0; at < line.size();) {
      if (line.compare(at, 3, "│") == 0) {
        at += 3;
      } else if (line[at] == ' ') {
        ++at;
      } else {
        joined += line[at++];
      }
    }
  }
  EXPECT_THAT(joined, ::testing::HasSubstr(word)) << view;
}

}  // namespace quorvane::test
