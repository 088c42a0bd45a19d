/*
 * Tests Time and its two parsers against fixed instants, most of them around Unix second
 * 1136214245, which is 2006-01-02T15:04:05Z. Tables cover the texts written, accepted and refused.
 * Separate tests cover the zero value, comparison across zones, saturating arithmetic, the system
 * clock and the calendar fields. Where a parse must succeed, ASSERT checks it before the result is
 * used, because reading the value of a failed std::expected is undefined.
 */
#include "platform/text/time.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvane::text {
namespace {

using std::chrono::nanoseconds;
using ::testing::HasSubstr;

TEST(TimeTest, ZeroValueIsYearOne) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatRFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.Unix(), -62135596800);
  auto parsed = ParseRFC3339("0001-01-01T00:00:00Z");
  // The streamed text is evaluated only when the check fails, so error() is not called on a
  // successful parse.
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_TRUE(parsed->IsZero());
  // The same instant written in another zone is still the zero time.
  auto shifted = ParseRFC3339("0001-01-01T01:00:00+01:00");
  ASSERT_TRUE(shifted.has_value()) << shifted.error();
  EXPECT_TRUE(shifted->IsZero());
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
  // One nanosecond is enough to leave the zero time, because IsZero compares both the seconds and
  // the nanoseconds.
  EXPECT_FALSE(zero.Add(nanoseconds(1)).IsZero());
}

TEST(TimeTest, Formats) {
  // The nine digits all differ, so a fraction that is cut in the wrong place or padded on the
  // wrong side cannot pass.
  Time t = Time::FromUnix(1136214245, 123'456'789);  // 2006-01-02T15:04:05Z
  // Covers what the formats do with a fraction (trim, pad, cut) and what an offset does to the
  // date: at +10:00 the same instant is already 3 January. The rows just before the epoch need
  // division that rounds down.
  const struct {
    std::string got, want;
  } kCases[] = {
      {t.FormatRFC3339(), "2006-01-02T15:04:05Z"},
      {t.FormatRFC3339Nano(), "2006-01-02T15:04:05.123456789Z"},
      {t.FormatRFC3339Micro(), "2006-01-02T15:04:05.123456Z"},
      {t.FormatRFC3339Millis(), "2006-01-02T15:04:05.123Z"},
      {Time::FromUnix(1136214245, 500'000'000).FormatRFC3339Nano(), "2006-01-02T15:04:05.5Z"},
      {Time::FromUnix(1136214245).FormatRFC3339Nano(), "2006-01-02T15:04:05Z"},
      {Time::FromUnix(1136214245).FormatRFC3339Micro(), "2006-01-02T15:04:05.000000Z"},
      {Time::FromUnix(1136214245, 1'000).FormatRFC3339Micro(), "2006-01-02T15:04:05.000001Z"},
      {Time::FromUnix(1136214245, 999).FormatRFC3339Micro(), "2006-01-02T15:04:05.000000Z"},
      {t.WithOffset(-7 * 3600).FormatRFC3339(), "2006-01-02T08:04:05-07:00"},
      {t.WithOffset(5 * 3600 + 30 * 60).FormatRFC3339(), "2006-01-02T20:34:05+05:30"},
      {t.WithOffset(10 * 3600).FormatRFC3339(), "2006-01-03T01:04:05+10:00"},
      {Time::FromUnix(0).FormatRFC3339(), "1970-01-01T00:00:00Z"},
      {Time::FromUnix(-1).FormatRFC3339(), "1969-12-31T23:59:59Z"},
      {Time::FromUnix(0, -1).FormatRFC3339Nano(), "1969-12-31T23:59:59.999999999Z"},
      {Time::FromUnix(951782400).FormatRFC3339(), "2000-02-29T00:00:00Z"},
      {Time::FromUnix(253402300799).FormatRFC3339(), "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(TimeTest, ParsesAndKeepsOffset) {
  const struct {
    std::string_view in;
    // `unix` is the instant in UTC. The rows for 15:04:05Z, 08:04:05-07:00 and 16:04:05+01:00
    // share one value, which shows that the offset is subtracted.
    std::int64_t unix;
    std::int32_t nsec, offset;
    // Not always equal to `in`: ".120" comes back as ".12", and "-00:00" as "Z".
    std::string_view nano;  // FormatRFC3339Nano of the result
  } kCases[] = {
      {"2006-01-02T15:04:05Z", 1136214245, 0, 0, "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05.5Z", 1136214245, 500'000'000, 0, "2006-01-02T15:04:05.5Z"},
      {"2006-01-02T15:04:05.123456789Z", 1136214245, 123'456'789, 0, "2006-01-02T15:04:05.123456789Z"},
      {"2006-01-02T15:04:05.120Z", 1136214245, 120'000'000, 0, "2006-01-02T15:04:05.12Z"},
      {"2006-01-02T08:04:05-07:00", 1136214245, 0, -25200, "2006-01-02T08:04:05-07:00"},
      {"2006-01-02T16:04:05.000001+01:00", 1136214245, 1'000, 3600, "2006-01-02T16:04:05.000001+01:00"},
      {"2006-01-02T15:04:05-00:00", 1136214245, 0, 0, "2006-01-02T15:04:05Z"},
      {"2024-02-29T00:00:00Z", 1709164800, 0, 0, "2024-02-29T00:00:00Z"},
      {"0000-01-01T00:00:00Z", -62167219200, 0, 0, "0000-01-01T00:00:00Z"},
  };
  // Year 0000 is accepted as a leap year before year 1: its first second lies 366 days, or
  // 31,622,400 s, before the zero time.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto t = ParseRFC3339(c.in);
    // ASSERT leaves the whole test, so a row that fails here also hides the rows after it.
    ASSERT_TRUE(t.has_value()) << t.error();
    EXPECT_EQ(t->Unix(), c.unix);
    EXPECT_EQ(t->Nanosecond(), c.nsec);
    EXPECT_EQ(t->Offset(), c.offset);
    EXPECT_EQ(t->FormatRFC3339Nano(), c.nano);
  }
}

TEST(TimeTest, RejectsMalformed) {
  const struct {
    // `want` is a part of the error text. A few rows give the text from its beginning to pin the
    // wording; the others name the place or the field at fault.
    std::string_view in, want;
  } kCases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2006-01-02", R"(parsing time "2006-01-02" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")"},
      {"2006-01-02t15:04:05Z", R"(cannot parse "t15:04:05Z" as "T")"},
      {"2006-01-02 15:04:05Z", R"(cannot parse " 15:04:05Z" as "T")"},
      {"2006-01-02T15:04:05z", R"(cannot parse "z" as "Z07:00")"},
      {"2006-01-02T15:04:05", R"(cannot parse "" as "Z07:00")"},
      {"2006-01-02T15:04:05.Z", R"(cannot parse ".Z" as "Z07:00")"},
      {"2006-01-02T15:04:05+0100", R"(cannot parse "+0100" as "Z07:00")"},
      {"2006-01-02T15:04:05+01", R"(cannot parse "+01" as "Z07:00")"},
      {"2006-1-02T15:04:05Z", R"(cannot parse "1-02T15:04:05Z" as "01")"},
      {"2006-01-02T5:04:05Z", R"(cannot parse "5:04:05Z" as "15")"},
      {"2006-01-02T15:04:05.1234567891Z", "fractional second has more than nine digits"},
      {"2006-01-02T15:04:05Zjunk", R"(parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk")"},
      {"2006-13-02T15:04:05Z", R"(parsing time "2006-13-02T15:04:05Z": month out of range)"},
      {"2006-00-02T15:04:05Z", "month out of range"},
      {"2006-02-29T15:04:05Z", "day out of range"},
      {"2006-04-31T15:04:05Z", "day out of range"},
      {"2006-01-00T15:04:05Z", "day out of range"},
      {"2006-01-02T24:04:05Z", "hour out of range"},
      {"2006-01-02T15:60:05Z", "minute out of range"},
      {"2006-01-02T15:04:60Z", "second out of range"},
      {"2006-01-02T15:04:05+24:00", "time zone offset hour out of range"},
      {"2006-01-02T15:04:05+01:60", "time zone offset minute out of range"},
      {"2006-01-02T15:04:05Z\n", R"(extra text: "\n")"},
  };
  // The rows go through the input from left to right. The quoted rest shows where reading stopped:
  // "2006-1-02T15:04:05Z" breaks at "1-02T15:04:05Z", where two month digits were due.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto t = ParseRFC3339(c.in);
    ASSERT_FALSE(t.has_value()) << t->FormatRFC3339Nano();
    EXPECT_THAT(t.error(), HasSubstr(c.want));
    // Errors must stay on one line even if the input does not. The last row ends in a line feed,
    // which has to appear escaped.
    EXPECT_EQ(t.error().find('\n'), std::string::npos);
  }
}

TEST(TimeTest, ParseDateTimeReadsADateAloneAndATimeWithoutAZoneAsUTC) {
  const struct {
    std::string_view in;
    // Affects dates without a time and nothing else. "2025-01-01T00:00:00" with kEndOfDay stays at
    // midnight, and a text with its own zone keeps that zone.
    DateAlone date_alone;
    std::string_view nano;  // FormatRFC3339Nano of the result; empty when it must fail
  } kCases[] = {
      {"2025-06-30", DateAlone::kStartOfDay, "2025-06-30T00:00:00Z"},
      {"2025-06-30", DateAlone::kEndOfDay, "2025-06-30T23:59:59.999999999Z"},
      {"2024-02-29", DateAlone::kEndOfDay, "2024-02-29T23:59:59.999999999Z"},
      {"2025-01-01T00:00:00", DateAlone::kEndOfDay, "2025-01-01T00:00:00Z"},
      {"2025-01-01T10:30:00.25", DateAlone::kStartOfDay, "2025-01-01T10:30:00.25Z"},
      {"2025-01-01T10:30:00+02:00", DateAlone::kEndOfDay, "2025-01-01T10:30:00+02:00"},
      {"2025-02-30", DateAlone::kEndOfDay, ""},
      {"2025-6-30", DateAlone::kEndOfDay, ""},
      {"2025-06-30Z", DateAlone::kEndOfDay, ""},
      {"2025-06-30T10:00", DateAlone::kEndOfDay, ""},
      {"30/06/2025", DateAlone::kEndOfDay, ""},
      {"tomorrow", DateAlone::kEndOfDay, ""},
      {"", DateAlone::kEndOfDay, ""},
  };
  // The failing rows include near misses: a day that does not exist, a month of one digit, a date
  // with a zone but no time, and a time without seconds.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto t = ParseDateTime(c.in, c.date_alone);
    if (c.nano.empty()) {
      ASSERT_FALSE(t.has_value()) << t->FormatRFC3339Nano();
      // The closing quote is part of the search, so the error must name the input as written.
      // "2025-02-30T00:00:00Z", the form tried internally, would not match.
      EXPECT_THAT(t.error(), HasSubstr(std::string("parsing time \"") + std::string(c.in) + "\""));
      // There is no value to format after a failure.
      continue;
    }
    ASSERT_TRUE(t.has_value()) << t.error();
    EXPECT_EQ(t->FormatRFC3339Nano(), c.nano);
  }
}

// `a` and `b` are one instant in two zones, and `c` is one nanosecond later. Ordering and
// difference must see that nanosecond although the seconds are equal.
TEST(TimeTest, ComparesInstantsAcrossOffsets) {
  auto a = ParseRFC3339("2006-01-02T16:04:05+01:00");
  auto b = ParseRFC3339("2006-01-02T15:04:05Z");
  auto c = ParseRFC3339("2006-01-02T15:04:05.000000001Z");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_LT(*b, *c);
  EXPECT_GT(*c, *a);
  EXPECT_EQ(a->UTC().FormatRFC3339(), "2006-01-02T15:04:05Z");
  EXPECT_EQ(c->Sub(*a), nanoseconds(1));
  // Negative differences keep their sign: the seconds cancel out and -1 ns is left.
  EXPECT_EQ(a->Sub(*c), nanoseconds(-1));
}

TEST(TimeTest, ArithmeticCarriesAndSaturates) {
  Time t = Time::FromUnix(10, 900'000'000);
  // 900 ms and 200 ms add up to 1.1 s, so one second is carried: 10 becomes 11 and 100 ms remain.
  EXPECT_EQ(t.Add(nanoseconds(200'000'000)).FormatRFC3339Nano(), "1970-01-01T00:00:11.1Z");
  // Exactly one second back changes the seconds alone; no borrow is needed.
  EXPECT_EQ(t.Add(nanoseconds(-1'000'000'000)).FormatRFC3339Nano(), "1970-01-01T00:00:09.9Z");
  EXPECT_EQ(t.Add(std::chrono::hours(24)).Sub(t), std::chrono::hours(24));
  EXPECT_EQ(t.UnixNano(), 10'900'000'000);
  // Year 1 to now is beyond the nanosecond range, so the difference saturates instead of wrapping.
  EXPECT_EQ(Time::FromUnix(0).Sub(Time()), nanoseconds::max());
  // The same gap the other way round must stop at the lower limit, so the sign survives the
  // overflow.
  EXPECT_EQ(Time().Sub(Time::FromUnix(0)), nanoseconds::min());
  EXPECT_EQ(Time().UnixNano(), INT64_MIN);
}

TEST(TimeTest, SystemClockRoundTrip) {
  auto now = std::chrono::system_clock::now();
  Time t = Time::FromSysTime(now);
  // Exact equality holds because the conversion passes through nanoseconds, and the clock is no
  // finer than that.
  EXPECT_EQ(t.ToSysTime(), now);
  EXPECT_EQ(t.Offset(), 0);
  // Year 1 is out of the clock's reach, so the result is the clock's earliest point.
  EXPECT_EQ(Time().ToSysTime(), std::chrono::system_clock::time_point::min());
  // This is -999'999'995 ns from the epoch. Reading it back has to round down to second -1 with 5
  // ns; rounding towards zero would leave negative nanoseconds.
  auto before = Time::FromUnix(-1, 5);
  EXPECT_EQ(Time::FromSysTime(before.ToSysTime()), before);
  Time n = Time::Now();
  EXPECT_FALSE(n.IsZero());
  EXPECT_EQ(n.Local(), n);  // another offset, the same instant
  // Uses the nanosecond format, since the shorter ones cut digits and the equality below would
  // fail.
  auto round = ParseRFC3339(n.FormatRFC3339Nano());
  ASSERT_TRUE(round.has_value()) << round.error();
  EXPECT_EQ(*round, n);
}

TEST(TimeTest, CivilFields) {
  // Late on a leap day, five hours behind UTC: the fields must show the zone's own date. The
  // fraction .25 is read as 250'000'000 ns.
  auto t = ParseRFC3339("2024-02-29T23:59:58.25-05:00");
  ASSERT_TRUE(t.has_value());
  CivilTime c = t->Civil();
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(c.month, 2);
  EXPECT_EQ(c.day, 29);
  EXPECT_EQ(c.hour, 23);
  EXPECT_EQ(c.minute, 59);
  EXPECT_EQ(c.second, 58);
  EXPECT_EQ(c.nanosecond, 250'000'000);
  // The same instant in UTC is 04:59:58 on 1 March, so hour, day and month all roll over.
  CivilTime u = t->UTC().Civil();
  EXPECT_EQ(u.month, 3);
  EXPECT_EQ(u.day, 1);
  EXPECT_EQ(u.hour, 4);
}

}  // namespace
}  // namespace quorvane::text
