/*
 * Checks Sprintf by comparing finished strings, one table row per case. The calls run while the
 * table is built, so the loop has nothing left to do but compare. The rows go from plain verbs
 * through quoting, durations and padding to arguments that are missing or left over.
 */
#include "platform/text/format.h"

#include <chrono>

#include <gtest/gtest.h>

namespace quorvane::text {
namespace {

// Has a Text() method and no data, so the %v and %w rows pass by printing what it returns.
struct HasTextValue {
  std::string Text() const { return "boom: cause"; }
};

TEST(SprintfTest, Verbs) {
  using namespace std::chrono_literals;
  // Width counts characters: "é" is two bytes, yet %5s puts four spaces before it. The exact ties
  // 2.25 and 2.5 go to the even digit, 2.2 and 2.
  const struct {
    std::string got, want;
  } kCases[] = {
      {Sprintf("%s and %d", "a", 42), "a and 42"},
      {Sprintf("%q", "say \"hi\"\n\\"), R"("say \"hi\"\n\\")"},
      {Sprintf("%q", "tab\tbell\a\x01\x7f"), R"("tab\tbell\a\x01\x7f")"},
      {Sprintf("%q", "caf\xC3\xA9 \xE2\x80\xA8"), "\"caf\xC3\xA9 \\u2028\""},
      {Sprintf("%q", std::string("\xff")), R"("\xff")"},
      {Sprintf("%v", HasTextValue{}), "boom: cause"},
      {Sprintf("%w", HasTextValue{}), "boom: cause"},
      {Sprintf("%v", 90s + 250ms), "1m30.25s"},
      {Sprintf("%v", std::chrono::hours(72)), "72h0m0s"},
      {Sprintf("%v|%v|%v", true, 7u, 1.5), "true|7|1.5"},
      {Sprintf("%.1f %.0f %.2f", 2.25, 2.5, 1.0), "2.2 2 1.00"},
      {Sprintf("%5s|%-5s|%05d", "é", "ab", -42), "    é|ab   |-0042"},
      {Sprintf("%.3s", "abcdef"), "abc"},
      {Sprintf("%x %X %x", 255, 255, "hi"), "ff FF 6869"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("x", 1), "x%!(EXTRA int=1)"},
      {Sprintf("%T %T", "s", 1), "string int"},
      {Sprintf("%c", 0x263A), "\xE2\x98\xBA"},
      {Sprintf("%d", std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {Sprintf("%d", std::uint64_t{18446744073709551615u}), "18446744073709551615"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace quorvane::text
