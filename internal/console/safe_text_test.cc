#include "internal/console/safe_text.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/errors/errors.h"

namespace quorvane::console {
namespace {

// Every kind of text argument is outside text; numbers and the program's own text pass as they are.
TEST(SafeSprintfTest, EveryTextArgumentIsMadeSafe) {
  const std::string name = "a\nb\x1b]2;T\x07";
  const std::string_view view = "c\r\xc2\x9b";
  EXPECT_EQ(Sprintf("[OK] %s %s %s %d", name, view, "lit\b", 7), "[OK] a\\nb\\x1b]2;T\\x07 c\\r\\u009b lit\\x08 7");
  EXPECT_EQ(Sprintf("%s", std::filesystem::path("p\x7f")), "p\\x7f");
  EXPECT_EQ(Sprintf("%s|%s", Own{"own\nline"}, Own{"\x1b[1mbold\x1b[0m"}), "own\nline|\x1b[1mbold\x1b[0m");
}

// An error the program broke into lines keeps them; any other error is one line, since a line break in it
// came from what it quotes. Nothing in either can steer the terminal.
TEST(SafeSprintfTest, ErrorsKeepOnlyTheirOwnLines) {
  const errors::Error own = errors::NewLines("failed.\nPossible causes:\n  - \x1b[2Jname\r\xff");
  EXPECT_EQ(Sprintf("Error: %v", own), "Error: failed.\nPossible causes:\n  - \\x1b[2Jname\\r\xEF\xBF\xBD");
  const errors::Error quoting = errors::Newf("open %s: no such file", "a\n[OK] b");
  EXPECT_EQ(Sprintf("Error: %v", quoting), "Error: open a\\n[OK] b: no such file");
  // Each link of a chain is shown as it was made.
  EXPECT_EQ(Sprintf("%v", errors::Wrap(own, "x\ny")), "x\\ny: failed.\nPossible causes:\n  - \\x1b[2Jname\\r\xEF\xBF\xBD");
  EXPECT_EQ(Sprintf("%v", errors::KeepLines(errors::Wrap(quoting, "a\nb"))), "a\nb: open a\\n[OK] b: no such file");
  EXPECT_EQ(SafeLines("a\n\nb\x1b"), "a\n\nb\\x1b");
}

// A log line stays one line: an error's line breaks are escaped too. A report that shows controls as
// blanks blanks a value's line breaks but keeps an error's own.
TEST(SafeSprintfTest, OneLineAndBlankedForms) {
  const errors::Error err = errors::NewLines("open a\r\nFAKE: x\nsecond");
  EXPECT_EQ(SprintfLine("GET %s %v %s", "/p\r\n\xc2\x9b", err, Own{"own"}),
            "GET /p\\r\\n\\u009b open a\\r\\nFAKE: x\\nsecond own");
  EXPECT_EQ(SprintfBlanked("%s: %v|%s", std::filesystem::path("n\x1b]2;T\x07"), err, Own{"\x1b[1m"}),
            "n ]2;T : open a \nFAKE: x\nsecond|\x1b[1m");
  EXPECT_EQ(SprintfBlanked("%v", errors::New("a\nb\x1b")), "a b ");
  EXPECT_EQ(BlankedLines("a\x1b\nb\r"), "a \nb ");
}

}  // namespace
}  // namespace quorvane::console
