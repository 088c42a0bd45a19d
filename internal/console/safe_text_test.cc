#include "internal/console/safe_text.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/errors/errors.h"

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

// An error keeps the line breaks it was written with; what it quotes cannot steer the terminal.
TEST(SafeSprintfTest, ErrorsKeepTheirLinesOnly) {
  const errors::Error err = errors::New("failed.\nPossible causes:\n  - \x1b[2Jname\r\xff");
  EXPECT_EQ(Sprintf("Error: %v", err), "Error: failed.\nPossible causes:\n  - \\x1b[2Jname\\r\xEF\xBF\xBD");
  EXPECT_EQ(SafeLines("a\n\nb\x1b"), "a\n\nb\\x1b");
}

}  // namespace
}  // namespace quorvane::console
