/*
 * Holds the non-template helpers behind binding.h: number text for doubles, dotted paths for
 * nested members, and the wording of type errors.
 */
#include "platform/json/binding.h"

#include <charconv>

namespace quorvane::json::detail {

std::string FloatLiteral(double v) {
  // JSON has no literal for NaN or the infinities.
  if (!std::isfinite(v)) {
    return "null";
  }
  char buf[64];
  double a = std::fabs(v);
  // Zero is below 1e-6 but stays in fixed form. 1e-7 and 1e21 take an exponent; 1e-6 and 0.5 do
  // not.
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exponent) {
    // "1e-07" is written "1e-7", as the usual encoders do.
    auto e = s.find('e');
    // For "1e-07" the e is at 1 and the size is 5, so four characters remain and the 0 is erased.
    // "1e-10" has a 1 in that place and is kept.
    if (e != std::string::npos && s.size() - e == 4 && s[e + 1] == '-' && s[e + 2] == '0') {
      s.erase(e + 2, 1);
    }
  }
  return s;
}

std::string JoinPath(std::string_view path, std::string_view key) {
  if (path.empty()) {
    return std::string(key);
  }
  std::string out(path);
  out += '.';
  out += key;
  return out;
}

errors::Error Mismatch(std::string_view path, std::string_view want, const Value& got) {
  // A number is quoted by its literal, so the message can tell 1.5 from 99999999999; other kinds
  // give just their name.
  std::string what = got.is_number() ? "number " + got.text() : std::string(KindName(got.kind()));
  if (path.empty()) {
    return errors::New(text::Sprintf("cannot read %s as %s", what, want));
  }
  return errors::New(text::Sprintf("field %q: cannot read %s as %s", path, what, want));
}

}  // namespace quorvane::json::detail
