/*
 * Turns a nanosecond count into compact text and reads such text back. Writing starts at the low
 * end: the unit goes first into the end of a fixed buffer, then the digits, and the sign last.
 * Reading goes left to right, adds up number and unit pairs in an unsigned total held within the
 * signed 64-bit range, and applies the sign at the end. Errors quote the whole input.
 */
#include "platform/text/duration.h"

#include <cstdint>

#include "platform/text/format.h"

namespace quorvane::text {
namespace {

// Writes the text right to left into the end of a fixed buffer, as the digits come out lowest first.
class Backwards {
 public:
  void Put(char c) { buf_[--pos_] = c; }
  void Put(std::string_view s) {
    // The bytes go in last to first, so the two bytes of µ come out in their right order.
    for (auto it = s.rbegin(); it != s.rend(); ++it) {
      Put(*it);
    }
  }
  // Fraction v / 10^prec without trailing zeros (and without the point when it is zero); gives the integer part.
  std::uint64_t Fraction(std::uint64_t v, int prec) {
    // Stays false through the trailing zeros and turns true at the first other digit, so inner
    // zeros are kept. With v = 1204000000 and prec = 9, six zeros are skipped, then 4, 0, 2 and
    // the point are put, and 1 is returned.
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      char digit = static_cast<char>('0' + v % 10);
      print = print || digit != '0';
      if (print) {
        Put(digit);
      }
      v /= 10;
    }
    if (print) {
      Put('.');
    }
    return v;
  }
  void Int(std::uint64_t v) {
    // The body runs once even for 0, which gives the zeros in "72h0m0s".
    do {
      Put(static_cast<char>('0' + v % 10));
      v /= 10;
    } while (v > 0);
  }
  std::string Text() const { return std::string(buf_ + pos_, buf_ + sizeof buf_); }

 private:
  // The longest text, "-2562047h47m16.854775808s", takes 25 bytes. Put relies on this room and
  // does not test pos_.
  char buf_[40];
  std::size_t pos_ = sizeof buf_;
};

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  bool neg = n < 0;
  // Negated as unsigned, because the magnitude of INT64_MIN does not fit a signed 64-bit value.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  constexpr std::uint64_t kSecond = 1'000'000'000;
  if (u == 0) {
    return "0s";
  }
  Backwards out;
  out.Put('s');
  if (u < kSecond) {
    int prec = 0;
    if (u < 1'000) {
      out.Put('n');
    } else if (u < 1'000'000) {
      prec = 3;
      out.Put("\xC2\xB5");  // µ
    } else {
      prec = 6;
      out.Put('m');
    }
    out.Int(out.Fraction(u, prec));
  } else {
    // 90250000000 puts ".25" and leaves 90 seconds, then 30, 'm' and 1 follow, which reads
    // "1m30.25s". Larger units appear only when something is left for them.
    u = out.Fraction(u, 9);
    out.Int(u % 60);
    u /= 60;
    if (u > 0) {
      out.Put('m');
      out.Int(u % 60);
      u /= 60;
      if (u > 0) {
        out.Put('h');
        out.Int(u);
      }
    }
  }
  if (neg) {
    out.Put('-');
  }
  return out.Text();
}

std::expected<std::chrono::nanoseconds, std::string> ParseDuration(std::string_view input) {
  // s is eaten from the front as parsing goes on, so the error texts need the input kept apart.
  const std::string orig(input);
  auto invalid = [&] { return std::unexpected("time: invalid duration " + Quote(orig)); };
  std::string_view s = input;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so "-0" and "+0" pass here too.
  if (s == "0") {
    return std::chrono::nanoseconds(0);
  }
  if (s.empty()) {
    return invalid();
  }
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) {
      return invalid();
    }
    // Integer part.
    std::uint64_t whole = 0;
    bool overflow = false;
    std::size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tested before the multiplication. Once set, the flag stays set, so a value that wraps
      // later is not used.
      if (whole > (kMax - 9) / 10) {
        overflow = true;
      }
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      ++i;
    }
    if (overflow) {
      return invalid();
    }
    bool had_whole = i > 0;
    // Fraction part.
    std::uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      std::size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits beyond what frac can hold are dropped, and scale grows only with the digits
        // taken, so frac / scale stays right.
        if (frac <= (kMax - 9) / 10) {
          frac = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      had_frac = i > start;
    }
    // "1.s" and ".5s" pass, but a point with no digit on either side does not.
    if (!had_whole && !had_frac) {
      return invalid();
    }
    s.remove_prefix(i);
    // Unit.
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) {
      ++u;
    }
    if (u == 0) {
      return std::unexpected("time: missing unit in duration " + Quote(orig));
    }
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t mult = 0;
    if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      mult = 1'000;
    } else if (unit == "ms") {
      mult = 1'000'000;
    } else if (unit == "s") {
      mult = 1'000'000'000;
    } else if (unit == "m") {
      mult = 60'000'000'000;
    } else if (unit == "h") {
      mult = 3'600'000'000'000;
    } else {
      return std::unexpected("time: unknown unit " + Quote(std::string(unit)) + " in duration " + Quote(orig));
    }
    // Dividing the limit avoids an overflowing product: for hours kMax / mult is 2562047, so
    // "3000000h" fails here.
    if (whole > kMax / mult) {
      return invalid();
    }
    std::uint64_t v = whole * mult;
    if (frac > 0) {
      // For "1.5s" this adds 5 * (1000000000 / 10) = 500000000. The cast drops any part of a
      // nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(frac) * (static_cast<double>(mult) / scale));
      if (v > kMax) {
        return invalid();
      }
    }
    // Both terms are at most kMax, so the unsigned sum cannot wrap before it is tested.
    total += v;
    if (total > kMax) {
      return invalid();
    }
  }
  std::int64_t out = static_cast<std::int64_t>(total);
  return std::chrono::nanoseconds(neg ? -out : out);
}

}  // namespace quorvane::text
