// Instants with a zone offset and their RFC 3339 text ("2006-01-02T15:04:05Z", "2006-01-02T15:04:05.5+01:00").
// The zero value is 0001-01-01T00:00:00Z, the "not set" time of records read from JSON.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quorvane::text {

// CivilTime is a Time's calendar date and clock reading in its own zone offset.
struct CivilTime {
  std::int64_t year = 1;
  int month = 1;   // 1..12
  int day = 1;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..59
  int nanosecond = 0;
};

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  Time() = default;

  // Now is the current time in UTC.
  static Time Now();
  // FromUnix gives the instant `sec` seconds and `nsec` nanoseconds after 1970-01-01T00:00:00Z, in UTC;
  // nsec may lie outside [0, 1e9).
  static Time FromUnix(std::int64_t sec, std::int64_t nsec = 0);
  static Time FromSysTime(std::chrono::system_clock::time_point tp);

  // ToSysTime gives the same instant on the system clock, saturated to the clock's range (about the years
  // 1678 to 2262 on this platform), so the zero time gives the clock's minimum.
  std::chrono::system_clock::time_point ToSysTime() const;

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

  // UTC and Local keep the instant and change the offset used for the civil fields and the text.
  Time UTC() const { return WithOffset(0); }
  Time Local() const;
  Time WithOffset(std::int32_t offset_seconds) const;

  Time Add(std::chrono::nanoseconds d) const;
  // Sub is t - u, saturated to the range of nanoseconds (about 292 years).
  std::chrono::nanoseconds Sub(const Time& u) const;

  std::int64_t Unix() const { return sec_; }
  // UnixNano is saturated to the int64 range.
  std::int64_t UnixNano() const;
  std::int32_t Nanosecond() const { return nsec_; }
  std::int32_t Offset() const { return offset_; }
  CivilTime Civil() const;

  // Comparisons look at the instant only: 10:00+01:00 equals 09:00Z.
  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) {
      return c;
    }
    return a.nsec_ <=> b.nsec_;
  }

  // Whole seconds, then "Z" for offset 0 or "+hh:mm"/"-hh:mm".
  std::string FormatRFC3339() const;
  // With the fraction of the second trimmed of trailing zeros, and no point when it is zero.
  std::string FormatRFC3339Nano() const;
  // With exactly six fraction digits.
  std::string FormatRFC3339Micro() const;
  // With exactly three fraction digits.
  std::string FormatRFC3339Millis() const;

 private:
  // Seconds from 0001-01-01T00:00:00Z to the Unix epoch.
  static constexpr std::int64_t kZeroUnix = -62'135'596'800;

  std::string Format(int fraction_digits, bool trim) const;

  std::int64_t sec_ = kZeroUnix;  // Unix seconds of the instant
  std::int32_t nsec_ = 0;         // [0, 1e9)
  std::int32_t offset_ = 0;       // seconds east of UTC
};

// ParseRFC3339 reads "2006-01-02T15:04:05" with an optional fraction of 1 to 9 digits and a zone of "Z" or
// "+hh:mm"/"-hh:mm", which the result keeps. Upper-case T and Z only; fields are range-checked. The error
// text is one line naming the input.
std::expected<Time, std::string> ParseRFC3339(std::string_view s);

// What ParseDateTime makes of a date written alone.
enum class DateAlone { kStartOfDay, kEndOfDay };

// ParseDateTime reads RFC 3339 and the two forms that issuers often write in its place: a date and time
// without a zone, taken as UTC, and a date alone ("2006-01-02"), taken as the first or the last instant of
// that day in UTC (`date_alone`: a validity that starts or ends on that day includes all of it). Anything
// else fails with ParseRFC3339's error for the text as written.
std::expected<Time, std::string> ParseDateTime(std::string_view s, DateAlone date_alone);

}  // namespace quorvane::text
