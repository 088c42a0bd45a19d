#include "platform/text/duration.h"

#include <cstdint>

#include "platform/text/format.h"

namespace quorvane::text {
namespace {

// Writes the fraction v / 10^prec without trailing zeros (and without the point when it is zero) in front of
// `tail`, and gives the integer part.
std::uint64_t PrependFraction(std::string& tail, std::uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    std::uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) {
      digits.insert(digits.begin(), static_cast<char>('0' + digit));
    }
    v /= 10;
  }
  if (print) {
    tail.insert(0, "." + digits);
  }
  return v;
}

void PrependInt(std::string& tail, std::uint64_t v) { tail.insert(0, std::to_string(v)); }

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  bool neg = n < 0;
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string out;
  constexpr std::uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    if (u == 0) {
      return "0s";
    }
    int prec = 0;
    if (u < 1'000) {
      out = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      out = "\xC2\xB5s";  // µs
    } else {
      prec = 6;
      out = "ms";
    }
    u = PrependFraction(out, u, prec);
    PrependInt(out, u);
  } else {
    out = "s";
    u = PrependFraction(out, u, 9);
    PrependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        PrependInt(out, u);
      }
    }
  }
  if (neg) {
    out.insert(0, "-");
  }
  return out;
}

std::expected<std::chrono::nanoseconds, std::string> ParseDuration(std::string_view input) {
  const std::string orig(input);
  auto invalid = [&] { return std::unexpected("time: invalid duration " + Quote(orig)); };
  std::string_view s = input;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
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
        if (frac <= (kMax - 9) / 10) {
          frac = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      had_frac = i > start;
    }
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
    if (whole > kMax / mult) {
      return invalid();
    }
    std::uint64_t v = whole * mult;
    if (frac > 0) {
      v += static_cast<std::uint64_t>(static_cast<double>(frac) * (static_cast<double>(mult) / scale));
      if (v > kMax) {
        return invalid();
      }
    }
    total += v;
    if (total > kMax) {
      return invalid();
    }
  }
  std::int64_t out = static_cast<std::int64_t>(total);
  return std::chrono::nanoseconds(neg ? -out : out);
}

}  // namespace quorvane::text
