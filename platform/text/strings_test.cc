/*
 * Pins the edge cases in which the string helpers differ from each other. Most tests are tables
 * whose rows hold an input and its expected results, and the functions that are easily confused
 * run on the same inputs side by side. A change that makes two of them agree on such a row shows
 * up here.
 */
#include "platform/text/strings.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane::text {
namespace {

// "@" and "[" are the neighbours of "A" and "Z", so these rows catch a letter range that is one
// too wide.
TEST(EqualFoldASCIITest, FoldsOnlyLetters) {
  const struct {
    std::string_view a, b;
    bool want;
  } kCases[] = {
      {"Content-Length", "content-length", true},
      {"CONNECTION", "connection", true},
      {"", "", true},
      {"abc", "abcd", false},
      // Bytes that differ only in the 0x20 bit but are not letters stay apart.
      {"a-b", "a\rb", false},
      {"[", "{", false},
      {"@", "`", false},
      // Letters outside ASCII are compared as bytes.
      {"\xc3\x84", "\xc3\xa4", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.want);
    // Run again with the arguments swapped, because the comparison must be symmetric.
    EXPECT_EQ(EqualFoldASCII(c.b, c.a), c.want);
  }
}

// The empty part in the middle keeps its separators in both forms; the leading one differs.
TEST(JoinTest, LeadingEmptyPartsLeaveNoSeparatorOnlyInTheSkippingForm) {
  const std::vector<std::string> parts = {"", "a", "", "b"};
  EXPECT_EQ(Join(parts, ", "), ", a, , b");
  EXPECT_EQ(JoinSkippingLeadingEmpty(parts, ", "), "a, , b");
  EXPECT_EQ(JoinSkippingLeadingEmpty({}, ", "), "");
  EXPECT_EQ(JoinSkippingLeadingEmpty({"x"}, ", "), "x");
}

TEST(BaseNameTest, EachReadingOfThePathsLastElement) {
  const struct {
    std::string_view path;
    // One column per function, in the order of the checks below. "a/b/" splits them: two ignore
    // the trailing slash and give "b", two give the empty text after it.
    std::string_view base, slash_base, after_separator, after_slash;
  } kCases[] = {
      {"a/b/c.txt", "c.txt", "c.txt", "c.txt", "c.txt"},
      {"c.txt", "c.txt", "c.txt", "c.txt", "c.txt"},
      {"a/b/", "b", "b", "", ""},
      {"a\\b.txt", "b.txt", "a\\b.txt", "b.txt", "a\\b.txt"},
      {"a\\b\\", "b", "a\\b\\", "", "a\\b\\"},
      {"/", "", "/", "", ""},
      {"//", "", "/", "", ""},
      {"", "", "", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(BaseName(c.path), c.base);
    EXPECT_EQ(SlashBaseName(c.path), c.slash_base);
    EXPECT_EQ(AfterLastSeparator(c.path), c.after_separator);
    EXPECT_EQ(AfterLastSlash(c.path), c.after_slash);
  }
}

// The second check is white space throughout, where the trim from the front already leaves nothing
// for the trim from the back.
TEST(TrimSpaceTest, TakesASCIISpaceFromBothEnds) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\fx y\f\v\n\r\t "), "x y");
  EXPECT_EQ(TrimSpace(" \t "), "");
  EXPECT_EQ(TrimSpace("\xc2\xa0x"), "\xc2\xa0x");  // no-break space is not ASCII space
}

TEST(TrimBlanksTest, TakesSpacesAndTabsAndNoOtherWhiteSpace) {
  const struct {
    // `trailing` keeps the blanks at the front, which tells the one-sided trim from the two-sided
    // one.
    std::string_view s, both, trailing;
  } kCases[] = {
      {" \tx y\t ", "x y", " \tx y"},
      {" x\r\n", "x\r\n", " x\r\n"},  // a line end is no blank: a CR in a header value stays to be refused
      {"\vx\f", "\vx\f", "\vx\f"},
      {"\xc2\xa0x ", "\xc2\xa0x", "\xc2\xa0x"},
      {" \t ", "", ""},
      {"", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(TrimBlanks(c.s), c.both);
    EXPECT_EQ(TrimTrailingBlanks(c.s), c.trailing);
  }
}

TEST(TrimTrailingSlashesTest, EverySlashAtTheEndAndNoOther) {
  const struct {
    std::string_view s, want;
  } kCases[] = {
      {"https://h/base", "https://h/base"}, {"https://h/base/", "https://h/base"}, {"https://h///", "https://h"},
      {"/a/b", "/a/b"},                     {"/", ""},                             {"", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(TrimTrailingSlashes(c.s), c.want) << c.s;
  }
}

}  // namespace
}  // namespace quorvane::text
