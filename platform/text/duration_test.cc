/*
 * Checks written text, parsed counts and exact error texts, one table for each. A few values, such
 * as "1m30.25s", stand in both of the first two tables and so are checked in both directions. The
 * µ is spelled as bytes, which keeps the expectations independent of the source encoding.
 */
#include "platform/text/duration.h"

#include <gtest/gtest.h>

namespace quorvane::text {
namespace {

using std::chrono::nanoseconds;

// INT64_MIN is the one count whose magnitude has no signed form.
TEST(DurationTest, FormatsLikeTheRestOfTheSystem) {
  const struct {
    std::int64_t ns;
    std::string_view want;
  } kCases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1'100, "1.1\xC2\xB5s"},
      {2'200'000, "2.2ms"},
      {1'204'000'000, "1.204s"},
      {90'250'000'000, "1m30.25s"},
      {259'200'000'000'000, "72h0m0s"},
      {-1'500'000'000, "-1.5s"},
      {3'600'000'000'000 + 1, "1h0m0.000000001s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want);
  }
}

TEST(DurationTest, Parses) {
  const struct {
    std::string_view in;
    std::int64_t want;
  } kCases[] = {
      {"0", 0}, {"72h", 259'200'000'000'000}, {"1m30.25s", 90'250'000'000}, {"-1.5s", -1'500'000'000},
      {"+5s", 5'000'000'000}, {"300ms", 300'000'000}, {"1us", 1'000}, {"1\xC2\xB5s", 1'000},
      {"1\xCE\xBCs", 1'000}, {"10ns", 10}, {"1h1m1s", 3'661'000'000'000}, {".5s", 500'000'000},
      {"1.s", 1'000'000'000}, {"0s", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto got = ParseDuration(c.in);
    // ASSERT ends the test at a failed row, since got->count() without a value would be undefined.
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->count(), c.want);
  }
}

// The two long hour counts fail at different steps: the first overflows while its digits are read,
// the second only when multiplied by the unit.
TEST(DurationTest, RejectsMalformed) {
  const struct {
    std::string_view in, want;
  } kCases[] = {
      {"", R"(time: invalid duration "")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"h", R"(time: invalid duration "h")"},
      {".s", R"(time: invalid duration ".s")"},
      {"-", R"(time: invalid duration "-")"},
      {"9999999999999999999h", R"(time: invalid duration "9999999999999999999h")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want);
  }
}

}  // namespace
}  // namespace quorvane::text
