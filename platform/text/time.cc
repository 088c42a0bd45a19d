/*
 * Keeps an instant as Unix seconds plus nanoseconds in [0, 1e9), with a zone offset that matters
 * for display alone. Constructors and arithmetic restore that nanosecond range, and Sub and
 * UnixNano saturate where int64 nanoseconds run out. Civil adds the offset and splits the sum into
 * calendar fields, from which Format builds all the RFC 3339 texts. ParseRFC3339 goes the other
 * way, and ParseDateTime calls it a second time with the missing parts appended.
 */
#include "platform/text/time.h"

#include <date/date.h>

#include <algorithm>
#include <ctime>
#include <limits>

#include "platform/text/format.h"

namespace quorvane::text {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
// The date library's years stop at ±32767; civil fields are clamped just inside that rather than overflow.
constexpr std::int64_t kMaxCivilDays = 365LL * 32'000;
// Appears in error texts as the expected shape. The parser does not interpret it; its positions
// stand in kFields.
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// Division rounded down, where C++ rounds towards zero. FloorDiv(-1, 86'400) is -1, so the second
// before the epoch falls on the day before it.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The width counts digits and not the sign: -42 at width 4 gives "-0042". A longer number is
// written whole.
void AppendPadded(std::string& out, std::int64_t v, int width) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  if (v < 0) {
    out += '-';
  }
  if (static_cast<int>(digits.size()) < width) {
    out.append(static_cast<std::size_t>(width) - digits.size(), '0');
  }
  out += digits;
}

// Reads exactly `n` ASCII digits at s[pos].
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int* out) {
  // The bounds check comes first, so callers may pass a position near the end of short input. On
  // failure `*out` keeps its value.
  if (pos + n > s.size()) {
    return false;
  }
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      return false;
    }
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

Time Time::Now() { return FromSysTime(std::chrono::system_clock::now()); }

Time Time::FromUnix(std::int64_t sec, std::int64_t nsec) {
  // Moves whole seconds out of nsec, in either direction. For nsec = -1 the carry is -1 and
  // 999'999'999 remains.
  std::int64_t carry = FloorDiv(nsec, kNanosPerSecond);
  Time t;
  t.sec_ = sec + carry;
  t.nsec_ = static_cast<std::int32_t>(nsec - carry * kNanosPerSecond);
  t.offset_ = 0;
  return t;
}

// Hands over the whole count as nanoseconds and lets FromUnix split it, which also covers times
// before 1970.
Time Time::FromSysTime(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnix(0, ns);
}

std::chrono::system_clock::time_point Time::ToSysTime() const {
  using Clock = std::chrono::system_clock;
  // UnixNano saturates; a clock no finer than nanoseconds holds every value it gives.
  static_assert(Clock::duration::period::den <= std::nano::den);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(UnixNano())));
}

// Takes from the system the offset in force at this very instant, so daylight saving is included.
// If the time cannot be converted, the result is in UTC.
Time Time::Local() const {
  std::time_t tt = static_cast<std::time_t>(sec_);
  std::tm tm{};
  if (::localtime_r(&tt, &tm) == nullptr) {
    return UTC();
  }
  return WithOffset(static_cast<std::int32_t>(tm.tm_gmtoff));
}

Time Time::WithOffset(std::int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  std::int64_t n = d.count();
  std::int64_t sec = n / kNanosPerSecond;
  // The remainder has the sign of `n`, so the sum lies between -1e9 and 2e9 and a single carry or
  // borrow is enough. Adding -1 ns to a whole second gives -1 here, then one second less and
  // 999'999'999.
  std::int64_t nsec = nsec_ + n % kNanosPerSecond;
  Time t = *this;
  if (nsec >= kNanosPerSecond) {
    ++sec;
    nsec -= kNanosPerSecond;
  } else if (nsec < 0) {
    --sec;
    nsec += kNanosPerSecond;
  }
  if (__builtin_add_overflow(sec_, sec, &t.sec_)) {
    // The sum can only overflow in the direction of `sec`, so its sign picks the limit.
    t.sec_ = sec > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  t.nsec_ = static_cast<std::int32_t>(nsec);
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& u) const {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t dsec = 0;
  std::int64_t out = 0;
  // Each step runs only if the one before it fitted. After an overflow `out` means nothing, and
  // comparing the two instants decides the sign of the limit.
  bool overflow = __builtin_sub_overflow(sec_, u.sec_, &dsec) ||
                  __builtin_mul_overflow(dsec, kNanosPerSecond, &out) ||
                  __builtin_add_overflow(out, static_cast<std::int64_t>(nsec_ - u.nsec_), &out);
  if (overflow) {
    return std::chrono::nanoseconds(*this < u ? kMin : kMax);
  }
  return std::chrono::nanoseconds(out);
}

std::int64_t Time::UnixNano() const {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(sec_, kNanosPerSecond, &out) || __builtin_add_overflow(out, nsec_, &out)) {
    return sec_ < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

CivilTime Time::Civil() const {
  std::int64_t local = 0;
  if (__builtin_add_overflow(sec_, static_cast<std::int64_t>(offset_), &local)) {
    local = sec_;
  }
  // Rounding down keeps `rem` in 0..86'399 before 1970 too: local = -1 gives day -1 and 23:59:59.
  std::int64_t days = FloorDiv(local, kSecondsPerDay);
  std::int64_t rem = local - days * kSecondsPerDay;
  days = std::clamp(days, -kMaxCivilDays, kMaxCivilDays);
  date::year_month_day ymd{date::sys_days{date::days{static_cast<int>(days)}}};
  CivilTime c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nsec_;
  return c;
}

std::string Time::Format(int fraction_digits, bool trim) const {
  CivilTime c = Civil();
  std::string out;
  // Room for a four-digit year, nine fraction digits and a numeric zone, which take 35 characters.
  out.reserve(36);
  AppendPadded(out, c.year, 4);
  out += '-';
  AppendPadded(out, c.month, 2);
  out += '-';
  AppendPadded(out, c.day, 2);
  out += 'T';
  AppendPadded(out, c.hour, 2);
  out += ':';
  AppendPadded(out, c.minute, 2);
  out += ':';
  AppendPadded(out, c.second, 2);
  if (fraction_digits > 0) {
    std::string frac;
    AppendPadded(frac, nsec_, 9);
    // Cuts and does not round, so a time is never shown later than it is: 999 ns at six digits
    // prints "000000". `fraction_digits` must not exceed the nine that are there.
    frac.resize(static_cast<std::size_t>(fraction_digits));
    if (trim) {
      while (!frac.empty() && frac.back() == '0') {
        frac.pop_back();
      }
    }
    // Trimming a zero fraction leaves nothing, and then the point is left out as well.
    if (!frac.empty()) {
      out += '.';
      out += frac;
    }
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    // Seconds of an offset have no place in RFC 3339; they are dropped.
    std::int32_t minutes = (offset_ < 0 ? -offset_ : offset_) / 60;
    out += offset_ < 0 ? '-' : '+';
    AppendPadded(out, minutes / 60, 2);
    out += ':';
    AppendPadded(out, minutes % 60, 2);
  }
  return out;
}

std::string Time::FormatRFC3339() const { return Format(0, false); }
std::string Time::FormatRFC3339Nano() const { return Format(9, true); }
std::string Time::FormatRFC3339Micro() const { return Format(6, false); }
std::string Time::FormatRFC3339Millis() const { return Format(3, false); }

// Reads the fixed fields, the fraction and the zone from left to right, and checks the date and
// clock ranges after that. Input with both a bad month and no zone is therefore reported for its
// zone.
std::expected<Time, std::string> ParseRFC3339(std::string_view s) {
  // "cannot parse" names the rest of the input from where it broke and the layout element it should match.
  auto cannot = [&](std::size_t pos, std::string_view elem) {
    return std::unexpected(Sprintf("parsing time %q as %q: cannot parse %q as %q", s, kLayout,
                                   s.substr(std::min(pos, s.size())), elem));
  };
  auto range = [&](std::string_view what) {
    return std::unexpected(Sprintf("parsing time %q: %s out of range", s, what));
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  struct Field {
    std::size_t pos, len;
    int* dst;
    std::string_view elem;
  };
  const Field kFields[] = {
      {0, 4, &year, "2006"}, {5, 2, &month, "01"},   {8, 2, &day, "02"},
      {11, 2, &hour, "15"},  {14, 2, &minute, "04"}, {17, 2, &second, "05"},
  };
  constexpr std::string_view kSeparators = "--T::";
  for (std::size_t i = 0; i < std::size(kFields); ++i) {
    const Field& f = kFields[i];
    if (!Digits(s, f.pos, f.len, f.dst)) {
      return cannot(f.pos, f.elem);
    }
    // Separator i follows field i. The seconds have none, since a fraction or the zone comes next.
    if (i < kSeparators.size()) {
      std::size_t at = f.pos + f.len;
      if (at >= s.size() || s[at] != kSeparators[i]) {
        return cannot(at, kSeparators.substr(i, 1));
      }
    }
  }
  // The length of "2006-01-02T15:04:05", which the loop has matched in full by now.
  std::size_t pos = 19;
  std::int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t start = pos + 1;
    std::size_t end = start;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') {
      ++end;
    }
    if (end - start > 9) {
      return std::unexpected(Sprintf("parsing time %q: fractional second has more than nine digits", s));
    }
    // A point without digits leaves `pos` on the point, so the zone check below refuses it.
    if (end > start) {
      // Always takes nine steps, filling up with zeros: ".5" becomes 500'000'000.
      for (std::size_t i = 0; i < 9; ++i) {
        nsec = nsec * 10 + (start + i < end ? s[start + i] - '0' : 0);
      }
      pos = end;
    }
  }
  std::int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    // The order matters: the length is tested before s[pos + 3] is read. Errors quote from the
    // sign on, not from the digit that failed.
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, &om)) {
      return cannot(pos, "Z07:00");
    }
    if (oh > 23) {
      return range("time zone offset hour");
    }
    if (om > 59) {
      return range("time zone offset minute");
    }
    // "-07:00" gives -25'200. "-00:00" gives 0 and is later written as "Z".
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return cannot(pos, "Z07:00");
  }
  if (pos != s.size()) {
    return std::unexpected(Sprintf("parsing time %q: extra text: %q", s, s.substr(pos)));
  }
  if (month < 1 || month > 12) {
    return range("month");
  }
  date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                           date::day{static_cast<unsigned>(day)}};
  // Knows month lengths and leap years, so 2006-02-29 fails and 2024-02-29 passes. The month was
  // checked before so that it gets its own message.
  if (!ymd.ok()) {
    return range("day");
  }
  if (hour > 23) {
    return range("hour");
  }
  if (minute > 59) {
    return range("minute");
  }
  // A leap second written as 60 is refused too.
  if (second > 59) {
    return range("second");
  }
  std::int64_t days = date::sys_days{ymd}.time_since_epoch().count();
  std::int64_t local = days * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  // The fields are local time, so the offset is subtracted: 08:04:05-07:00 becomes 15:04:05 UTC.
  // WithOffset then restores the zone for display.
  return Time::FromUnix(local - offset, nsec).WithOffset(offset);
}

std::expected<Time, std::string> ParseDateTime(std::string_view s, DateAlone date_alone) {
  // Tried first so that a text with its own zone keeps it.
  auto exact = ParseRFC3339(s);
  if (exact) {
    return exact;
  }
  constexpr std::size_t kDateLength = 10;  // "2006-01-02"
  // Length alone picks what to append. Ten characters that are no date, such as "30/06/2025",
  // still fail in the second parse.
  const bool date_only = s.size() == kDateLength;
  std::string in_utc(s);
  in_utc += date_only ? "T00:00:00Z" : "Z";
  auto read = ParseRFC3339(in_utc);
  if (!read) {
    // Returns the first error, which quotes the caller's text without the appended part.
    return exact;
  }
  if (date_only && date_alone == DateAlone::kEndOfDay) {
    // One nanosecond short of the next midnight, 23:59:59.999999999, the last instant a Time can
    // hold on that day.
    return read->Add(std::chrono::hours(24) - std::chrono::nanoseconds(1));
  }
  return read;
}

}  // namespace quorvane::text
