/*
 * Checks the decisions that depend only on their arguments: the choice of interface, the parsing
 * of metadata and the accepted --if-exists values. Inputs are passed in directly, terminal states
 * included, so the tests need no real terminal, configuration or document.
 */
#include "cmd/quorvane-sign/decide.h"

#include <gtest/gtest.h>

namespace quorvane::sign {
namespace {

TEST(UseTUITest, NoTuiWinsAndOnlyATerminalGetsItByDefault) {
  const struct {
    std::string_view name;
    Request request;
    bool terminal;
    bool want;
    // Rows that leave this out get true; the two that set false keep output a terminal, so only
    // the input differs.
    bool input_terminal = true;  // standard input; a list piped into a loop of runs is none
  } kCases[] = {
      {"terminal, no flags", {}, true, true},
      {"redirected, no flags", {}, false, false},
      {"--tui redirected", {.tui = true}, false, true},
      {"--tui --no-tui", {.tui = true, .no_tui = true}, true, false},
      {"--no-tui", {.no_tui = true}, true, false},
      {"--verbose", {.verbose = true}, true, false},
      {"--local", {.local = true}, true, false},
      {"--tui --verbose", {.tui = true, .verbose = true}, true, true},
      {"--tui --local", {.local = true, .tui = true}, false, true},
      {"terminal, input piped in", {}, true, false, false},
      {"--tui, input piped in", {.tui = true}, true, true, false},
  };
  for (const auto& c : kCases) {
    // Every row fails at the same line, so the trace tells which one it was.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UseTUI(c.request, c.terminal, c.input_terminal), c.want);
  }
}

TEST(ReadMetadataTest, TakesTheTextMembersOfAnObject) {
  EXPECT_EQ(ReadMetadata(R"({"subject":"Hi","to_recipients":"a@b","n":1,"x":null,"o":{}})"),
            (signer::Metadata{{"subject", "Hi"}, {"to_recipients", "a@b"}}));
  // The cast gives the list a single element type; a bare nullptr beside string literals would
  // stop the type from being deduced.
  for (const char* nothing : {static_cast<const char*>(nullptr), "", "not json", "[\"a\"]", "\"text\"", "{"}) {
    // A null pointer must not be streamed as text, so it gets a label.
    SCOPED_TRACE(nothing == nullptr ? "(unset)" : nothing);
    EXPECT_TRUE(ReadMetadata(nothing).empty());
  }
}

TEST(ValidIfExistsTest, OnlyTheThreeExactValues) {
  for (std::string_view ok : {"ask", "replace", "keep"}) {
    EXPECT_TRUE(ValidIfExists(ok)) << ok;
  }
  // The comparison is exact: capitals or a leading space are enough to be refused.
  for (std::string_view bad : {"maybe", "KEEP", "Ask", "", " keep"}) {
    EXPECT_FALSE(ValidIfExists(bad)) << bad;
  }
}

}  // namespace
}  // namespace quorvane::sign
