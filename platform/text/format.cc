/*
 * Expands printf-style format strings over typed arguments. Format scans the string once, copies
 * literal runs, collects flags, width and precision in a Directive, and hands each verb with the
 * next argument to FormatOne. That function chooses the text by verb and argument kind and sends
 * it through Pad for the width. A missing, surplus or unsuitable argument leaves a marker in the
 * output and the scan goes on. Durations get their text from FormatDuration, while the duration
 * parser uses Quote from here for its errors.
 */
#include "platform/text/format.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <charconv>
#include <cmath>

#include "platform/text/duration.h"

namespace quorvane::text {
namespace {

// Holds what stands between '%' and the verb. A width or precision of -1 means none was written,
// which differs from 0: "%.0f" prints no decimals, "%f" prints six.
struct Directive {
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  int width = -1;
  int precision = -1;
};

// Decodes one code point at s[i]; gives -1 for a byte that does not start valid UTF-8.
int DecodeRune(std::string_view s, std::size_t i, std::size_t* size) {
  utf8proc_int32_t cp = 0;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                        static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  // Size is 1 on failure so that callers, which advance by it, step over the bad byte and their
  // loops end.
  if (n <= 0) {
    *size = 1;
    return -1;
  }
  *size = static_cast<std::size_t>(n);
  return cp;
}

// A byte that does not decode counts as one character, so broken text still gets a definite width.
std::size_t CountRunes(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = 0;
    DecodeRune(s, i, &n);
    i += n;
    ++count;
  }
  return count;
}

bool IsPrintRune(int cp) {
  if (cp < 0x80) {
    return cp >= 0x20 && cp < 0x7f;
  }
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO: case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

void AppendEscapedRune(std::string& out, int cp) {
  switch (cp) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (cp < 0x20 || cp == 0x7f) {
    out += fmt::format("\\x{:02x}", cp);
  } else if (cp < 0x10000) {
    out += fmt::format("\\u{:04x}", cp);
  } else {
    out += fmt::format("\\U{:08x}", cp);
  }
}

// Width is a minimum: longer text is returned whole. The '-' flag wins over '0', and zeros are
// used only when the caller marks the text as numeric.
std::string Pad(std::string body, const Directive& directive, bool numeric) {
  if (directive.width < 0) {
    return body;
  }
  std::size_t have = CountRunes(body);
  std::size_t want = static_cast<std::size_t>(directive.width);
  if (have >= want) {
    return body;
  }
  std::size_t fill = want - have;
  if (directive.minus) {
    return body + std::string(fill, ' ');
  }
  if (directive.zero && numeric) {
    // Zeros go between sign and digits: -42 with "%06d" has 3 characters, so 3 zeros are added and
    // the result is "-00042".
    std::size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    return body.substr(0, sign) + std::string(fill, '0') + body.substr(sign);
  }
  return std::string(fill, ' ') + body;
}

std::string SignedText(std::int64_t v, const Directive& directive) {
  std::string s = fmt::format("{}", v);
  // '+' wins over the blank flag, and a negative number already carries its sign.
  if (v >= 0 && directive.plus) {
    s.insert(s.begin(), '+');
  } else if (v >= 0 && directive.space) {
    s.insert(s.begin(), ' ');
  }
  return s;
}

// FloatText gives the shortest text that reads back as v, switching to an exponent as %v does.
std::string ShortestFloat(double v) {
  if (std::isnan(v)) {
    return "NaN";
  }
  if (std::isinf(v)) {
    return v > 0 ? "+Inf" : "-Inf";
  }
  double a = std::fabs(v);
  // No bound is tested below because the text is short: the fixed form is used only from 1e-4 up
  // to 1e21, so it has at most 21 digits before the point.
  char buf[64];
  std::to_chars_result r;
  // Zero is excluded by name, since it is below 1e-4 and would otherwise be written with an
  // exponent.
  if (a != 0 && (a < 1e-4 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  }
  std::string s(buf, r.ptr);
  // Exponents are written with at least two digits ("1e+21", "1e-05").
  auto e = s.find('e');
  if (e != std::string::npos) {
    std::string mant = s.substr(0, e);
    // to_chars writes a sign after the 'e' for negative and positive exponents alike, so the
    // digits start at e + 2.
    char sign = s[e + 1];
    std::string digits = s.substr(e + 2);
    while (digits.size() > 2 && digits[0] == '0') {
      digits.erase(0, 1);
    }
    if (digits.size() < 2) {
      digits.insert(0, "0");
    }
    s = mant + "e" + sign + digits;
  }
  return s;
}

// Gives the plain text with no flags applied. It serves the value verbs for kinds without a case
// of their own, and the markers for unsuitable and surplus arguments.
std::string ValueText(const FormatArg& a) {
  switch (a.kind()) {
    case FormatArg::Kind::kString: return std::string(a.str());
    case FormatArg::Kind::kInt: return fmt::format("{}", a.i());
    case FormatArg::Kind::kUint: return fmt::format("{}", a.u());
    case FormatArg::Kind::kFloat: return ShortestFloat(a.f());
    case FormatArg::Kind::kBool: return a.u() != 0 ? "true" : "false";
    case FormatArg::Kind::kDuration: return FormatDuration(std::chrono::nanoseconds(a.i()));
  }
  return {};
}

// A case that suits the argument's kind returns. One that does not breaks out of the switch and
// ends at the marker on the last line.
std::string FormatOne(char verb, const Directive& directive, const FormatArg& a) {
  using K = FormatArg::Kind;
  switch (verb) {
    case 'v':
    case 'w':
    case 's': {
      if (a.kind() == K::kString) {
        std::string_view s = a.str();
        if (directive.precision >= 0 && static_cast<std::size_t>(directive.precision) < s.size()) {
          s = s.substr(0, static_cast<std::size_t>(directive.precision));
        }
        return Pad(std::string(s), directive, false);
      }
      if (a.kind() == K::kInt) {
        return Pad(SignedText(a.i(), directive), directive, true);
      }
      // Here the precision counts significant digits: 3.14159 with "%.3v" gives "3.14".
      if (a.kind() == K::kFloat && directive.precision >= 0) {
        return Pad(fmt::format("{:.{}g}", a.f(), directive.precision), directive, true);
      }
      return Pad(ValueText(a), directive, a.kind() != K::kBool);
    }
    case 'd':
      // A duration prints its raw nanosecond count here, so 1.5s gives 1500000000, while %v gives
      // "1.5s".
      if (a.kind() == K::kInt || a.kind() == K::kDuration) {
        return Pad(SignedText(a.i(), directive), directive, true);
      }
      if (a.kind() == K::kUint || a.kind() == K::kBool) {
        return Pad((directive.plus ? "+" : "") + fmt::format("{}", a.u()), directive, true);
      }
      break;
    case 'q':
      if (a.kind() == K::kString) {
        return Pad(Quote(a.str()), directive, false);
      }
      // An integer is taken as a code point and put in single quotes: 65 gives 'A' and 10 gives
      // '\n'.
      if (a.kind() == K::kInt || a.kind() == K::kUint) {
        std::int64_t cp = a.kind() == K::kInt ? a.i() : static_cast<std::int64_t>(a.u());
        std::string out = "'";
        if (cp == '\'') {
          out += "\\'";
        } else if (IsPrintRune(static_cast<int>(cp))) {
          utf8proc_uint8_t buf[4];
          auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
          out.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
        } else {
          AppendEscapedRune(out, static_cast<int>(cp));
        }
        out += "'";
        return Pad(out, directive, false);
      }
      break;
    case 'x':
    case 'X': {
      std::string out;
      if (a.kind() == K::kString) {
        // Taken as unsigned char so that bytes from 0x80 up stay two hex digits and do not turn
        // negative. "hi" gives "6869".
        for (unsigned char c : a.str()) {
          out += verb == 'x' ? fmt::format("{:02x}", c) : fmt::format("{:02X}", c);
        }
      } else if (a.kind() == K::kInt) {
        std::int64_t v = a.i();
        // The magnitude is formed as unsigned so that INT64_MIN works. The sign goes before the
        // prefix: -255 with "%#x" gives "-0xff".
        std::uint64_t mag = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
        out = (v < 0 ? "-" : "") + std::string(directive.sharp ? (verb == 'x' ? "0x" : "0X") : "") +
              (verb == 'x' ? fmt::format("{:x}", mag) : fmt::format("{:X}", mag));
      } else if (a.kind() == K::kUint) {
        out = std::string(directive.sharp ? (verb == 'x' ? "0x" : "0X") : "") +
              (verb == 'x' ? fmt::format("{:x}", a.u()) : fmt::format("{:X}", a.u()));
      } else {
        break;
      }
      return Pad(out, directive, true);
    }
    case 'f':
    case 'F':
    case 'e':
    case 'g': {
      double v = 0;
      if (a.kind() == K::kFloat) {
        v = a.f();
      } else if (a.kind() == K::kInt) {
        v = static_cast<double>(a.i());
      } else if (a.kind() == K::kUint) {
        v = static_cast<double>(a.u());
      } else {
        break;
      }
      // The default of six serves %f, %F and %e. %g without a precision takes the shortest text
      // instead.
      int prec = directive.precision >= 0 ? directive.precision : 6;
      std::string out;
      if (verb == 'g' && directive.precision < 0) {
        out = ShortestFloat(v);
      } else if (verb == 'e') {
        out = fmt::format("{:.{}e}", v, prec);
      } else if (verb == 'g') {
        out = fmt::format("{:.{}g}", v, prec);
      } else {
        out = fmt::format("{:.{}f}", v, prec);
      }
      if (directive.plus && v >= 0) {
        out.insert(out.begin(), '+');
      }
      return Pad(out, directive, true);
    }
    case 't':
      if (a.kind() == K::kBool) {
        return Pad(a.u() != 0 ? "true" : "false", directive, false);
      }
      break;
    case 'c':
      if (a.kind() == K::kInt || a.kind() == K::kUint) {
        std::int64_t cp = a.kind() == K::kInt ? a.i() : static_cast<std::int64_t>(a.u());
        utf8proc_uint8_t buf[4];
        // A surrogate such as 0xD800 is not a valid code point and is printed as U+FFFD, the
        // replacement character.
        if (!utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(cp))) {
          cp = 0xFFFD;
        }
        auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
        return Pad(std::string(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n)), directive, false);
      }
      break;
    case 'T':
      return Pad(std::string(a.type()), directive, false);
    default:
      break;
  }
  // A string "abc" given to %d yields "%!d(string=abc)", which keeps the value readable in the
  // output.
  return fmt::format("%!{}({}={})", verb, a.type(), ValueText(a));
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = 0;
    int cp = DecodeRune(s, i, &n);
    if (cp < 0) {
      // The single bad byte is written by value, so it stays distinct from a real U+FFFD in the
      // text, which decodes normally.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (IsPrintRune(cp)) {
      out.append(s.substr(i, n));
    } else {
      AppendEscapedRune(out, cp);
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string Format(std::string_view format, std::span<const FormatArg* const> args) {
  std::string out;
  // Sixteen bytes for each argument is only a starting guess; the string grows as needed.
  out.reserve(format.size() + 16 * args.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size();) {
    char c = format[i];
    if (c != '%') {
      // Cutting at '%' cannot split a character, since bytes inside a multi-byte UTF-8 sequence
      // are all 0x80 or above.
      std::size_t j = format.find('%', i);
      if (j == std::string_view::npos) {
        j = format.size();
      }
      out.append(format.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    Directive directive;
    // Flags come in any order and may repeat. Zeros at the front are taken here, so "%08d" is flag
    // '0' with width 8, while in "%10d" the loop stops at '1' and the 0 belongs to the width.
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-') {
        directive.minus = true;
      } else if (f == '+') {
        directive.plus = true;
      } else if (f == '#') {
        directive.sharp = true;
      } else if (f == ' ') {
        directive.space = true;
      } else if (f == '0') {
        directive.zero = true;
      } else {
        break;
      }
    }
    auto read_number = [&](int* dst) {
      int v = 0;
      bool any = false;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        // Capping at each step keeps v * 10 + 9 within int however many digits follow.
        v = std::min(v * 10 + (format[i] - '0'), 1'000'000);
        ++i;
        any = true;
      }
      // Without digits dst keeps its value: width stays -1, and the precision of "%.f" stays at
      // the 0 set before the call.
      if (any) {
        *dst = v;
      }
      return any;
    };
    read_number(&directive.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      directive.precision = 0;
      read_number(&directive.precision);
    }
    // Reached when the string ends inside a directive, as in "%5". Leaving the loop still lets the
    // check for surplus arguments run.
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i++];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Literal text and later directives are still handled: "%d %s" with only 1 gives "1
    // %!s(MISSING)".
    if (next >= args.size()) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    out += FormatOne(verb, directive, *args[next++]);
  }
  // Arguments left over are listed with their types: "%d" with 1 and "x" gives "1%!(EXTRA
  // string=x)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) {
        out += ", ";
      }
      out += fmt::format("{}={}", args[k]->type(), ValueText(*args[k]));
    }
    out += ")";
  }
  return out;
}

}  // namespace quorvane::text
