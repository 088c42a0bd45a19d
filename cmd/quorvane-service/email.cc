/*
 * Reduces e-mail header text to bare addresses that can be compared, and picks the profile for
 * one. Text is decoded to code points, trimmed or case-mapped there, then measured or encoded
 * back, so Unicode spaces and letters count as well as ASCII ones. ResolveProfileFromEmail
 * normalises its argument first, then tries the configured keys under case folding.
 */
#include "cmd/quorvane-service/email.h"

#include <utf8proc.h>

#include <vector>

namespace quorvane::service {
namespace {

std::vector<utf8proc_int32_t> CodePoints(std::string_view s) {
  std::vector<utf8proc_int32_t> out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n <= 0) {
      c = 0xFFFD;  // a byte that is not UTF-8 stands for itself as the replacement character
      // Stepping one byte after a failed decode keeps the loop moving and lets decoding resume at
      // the next byte.
      n = 1;
    }
    out.push_back(c);
    p += n;
    left -= n;
  }
  return out;
}

std::string Encode(const std::vector<utf8proc_int32_t>& cps) {
  std::string out;
  for (utf8proc_int32_t c : cps) {
    utf8proc_uint8_t buf[4];
    const utf8proc_ssize_t n = utf8proc_encode_char(c, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  return out;
}

bool IsSpace(utf8proc_int32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    // U+0085 is a control character, so the space-separator test below would miss it.
    case 0x85:
    case 0xA0:
      return true;
    default:
      return utf8proc_category(c) == UTF8PROC_CATEGORY_ZS || c == 0x2028 || c == 0x2029;
  }
}

// Going through upper case merges letters that share a capital: final sigma and plain sigma both
// end as plain sigma.
utf8proc_int32_t Fold(utf8proc_int32_t c) { return utf8proc_tolower(utf8proc_toupper(c)); }

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  auto cps = CodePoints(s);
  std::size_t lead = 0;
  std::size_t lead_bytes = 0;
  while (lead < cps.size() && IsSpace(cps[lead])) {
    // A space came from valid UTF-8, so its encoded size is the size it had in `s`: U+00A0 counts
    // 2 bytes.
    lead_bytes += Encode({cps[lead]}).size();
    ++lead;
  }
  std::size_t trail_bytes = 0;
  // Stopping at `lead` keeps an all-space text from being counted twice, which would make the
  // length below wrap around.
  for (std::size_t i = cps.size(); i > lead && IsSpace(cps[i - 1]); --i) {
    trail_bytes += Encode({cps[i - 1]}).size();
  }
  return s.substr(lead_bytes, s.size() - lead_bytes - trail_bytes);
}

std::string NormalizeEmail(std::string_view value) {
  std::string_view s = TrimSpace(value);
  const std::size_t open = s.find('<');
  if (open != std::string_view::npos) {
    const std::size_t close = s.find('>');
    if (close != std::string_view::npos && close > open) {
      s = s.substr(open + 1, close - open - 1);
    }
  }
  auto cps = CodePoints(TrimSpace(s));
  for (auto& c : cps) {
    c = utf8proc_tolower(c);
  }
  return Encode(cps);
}

bool EqualFold(std::string_view a, std::string_view b) {
  const auto x = CodePoints(a);
  const auto y = CodePoints(b);
  // Fold maps one code point to one, so texts of different lengths cannot match.
  if (x.size() != y.size()) {
    return false;
  }
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i] != y[i] && Fold(x[i]) != Fold(y[i])) {
      return false;
    }
  }
  return true;
}

std::string ResolveProfileFromEmail(const config::Config& cfg, std::string_view email) {
  const std::string address = NormalizeEmail(email);
  for (const auto& [key, profile] : cfg.email_map) {
    if (EqualFold(key, address)) {
      return profile;
    }
  }
  return cfg.active_profile;
}

}  // namespace quorvane::service
