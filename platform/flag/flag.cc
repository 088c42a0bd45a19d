/*
 * Turns command-line words into typed variables and prints the help listing. A flag is a name with
 * a Value that points at its variable: the definers that return a reference keep the variable in
 * storage_, those ending in Var use the caller's, and both register the flag in formal_ through
 * Var. Parse copies the arguments into args_ and repeats ParseOne until the flags end or one
 * fails. ParseOne looks the name up in formal_, so flags must be defined before Parse, and
 * Value::Set converts the text with the parsers here and writes the variable.
 */
#include "platform/flag/flag.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <iostream>
#include <limits>

#include "platform/text/duration.h"
#include "platform/text/format.h"

namespace quorvane::flag {
namespace {

constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// UnderscoreOK tells whether the underscores of a number only separate digits (or follow a base prefix),
// as number literals of the usual syntax allow.
bool UnderscoreOK(std::string_view s) {
  // An underscore is accepted only right after a '0' state, and only a digit may follow it:
  // "1_000" and "0x_1F" pass, while "_1", "1__0", "1_" and "1_.5" fail.
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    s.remove_prefix(1);
  }
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    // Letters a to f count as digits only after 0x, so the 'e' of "1e_5" is no digit and the
    // underscore after it fails.
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = Lower(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') {
        return false;
      }
      saw = '_';
      continue;
    }
    if (saw == '_') {
      return false;
    }
    saw = '!';
  }
  return saw != '_';
}

// ParseMagnitude reads an unsigned number with an optional base prefix: 0x/0X hex, 0b binary, 0o or a
// leading 0 octal, else decimal; underscores may separate digits.
std::expected<std::uint64_t, std::string_view> ParseMagnitude(std::string_view s) {
  if (s.empty()) {
    return std::unexpected(kParseError);
  }
  // UnderscoreOK needs the prefix that is cut off below, since an underscore may directly follow
  // it.
  const std::string_view whole = s;
  int base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it. A bare "0x" falls through to octal, where
    // 'x' is no digit and gives a parse error; "0" alone leaves no digits and gives 0.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  std::uint64_t v = 0;
  bool underscores = false;
  bool overflow = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    char l = Lower(c);
    int d = 0;
    if (l >= '0' && l <= '9') {
      d = l - '0';
    } else if (l >= 'a' && l <= 'z') {
      d = l - 'a' + 10;
    } else {
      return std::unexpected(kParseError);
    }
    // Letters count as 10 to 35, so this one test turns away both "09" in octal and "12a" in
    // decimal. In "0x1F" the digits 1 and 15 give 1 * 16 + 15 = 31.
    if (d >= base) {
      return std::unexpected(kParseError);
    }
    if (__builtin_mul_overflow(v, static_cast<std::uint64_t>(base), &v) ||
        __builtin_add_overflow(v, static_cast<std::uint64_t>(d), &v)) {
      // The loop goes on after an overflow so that a bad character further on is still reported as
      // a parse error, which takes precedence over the range error. The wrapped v is not used.
      overflow = true;
    }
  }
  if (underscores && !UnderscoreOK(whole)) {
    return std::unexpected(kParseError);
  }
  if (overflow) {
    return std::unexpected(kRangeError);
  }
  return v;
}

// Takes one sign off and leaves the rest to ParseMagnitude, which accepts no sign, so "+-5" is a
// parse error and "-0x10" is -16.
std::expected<std::int64_t, std::string_view> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto mag = ParseMagnitude(s);
  if (!mag) {
    return std::unexpected(mag.error());
  }
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  // The negative side reaches one further: -9223372036854775808 is accepted, the same number
  // without its sign is not. Subtracting from 0 in unsigned arithmetic below avoids negating a
  // signed value that has no positive counterpart.
  if ((neg && *mag > kLimit) || (!neg && *mag >= kLimit)) {
    return std::unexpected(kRangeError);
  }
  return neg ? static_cast<std::int64_t>(0 - *mag) : static_cast<std::int64_t>(*mag);
}

// Checks and removes underscores, takes off the sign and a 0x prefix, and lets from_chars read the
// rest. "0x1.8p1" is read as 1.8p1 in hexadecimal, which is 1.5 * 2 = 3.
std::expected<double, std::string_view> ParseFloat(std::string_view s) {
  if (!s.empty() && s.find('_') != std::string_view::npos && !UnderscoreOK(s)) {
    return std::unexpected(kParseError);
  }
  std::string t;
  t.reserve(s.size());
  for (char c : s) {
    if (c != '_') {
      t += c;
    }
  }
  std::string_view body = t;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // The sign is taken off by hand because from_chars accepts no '+'. It does accept '-', so a
  // second sign has to be refused here.
  if (body.empty() || body[0] == '+' || body[0] == '-') {
    return std::unexpected(kParseError);
  }
  auto format = std::chars_format::general;
  bool hex = body.size() >= 2 && body[0] == '0' && Lower(body[1]) == 'x';
  if (hex) {
    body.remove_prefix(2);
    // A hexadecimal mantissa needs its binary exponent.
    if (body.find_first_of("pP") == std::string_view::npos) {
      return std::unexpected(kParseError);
    }
    format = std::chars_format::hex;
  } else {
    std::string lower;
    for (char c : body) {
      lower += Lower(c);
    }
    // Only the plain names of the special values, not "nan(...)".
    if (lower.starts_with("nan") && lower != "nan") {
      return std::unexpected(kParseError);
    }
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v, format);
  // The whole text must be used up, which makes "1.5x" a parse error instead of 1.5.
  if (ptr != body.data() + body.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return std::unexpected(kParseError);
  }
  // from_chars gives the same error code for too large and too small, so the text decides: a minus
  // after the exponent letter, or without an exponent a whole part of zeros, means too small.
  // "1e-400" becomes 0 and "1e400" is out of range.
  if (ec == std::errc::result_out_of_range) {
    // Too small a number rounds to zero; only too large a one is out of range.
    std::size_t e = body.find_first_of(hex ? "pP" : "eE");
    std::string_view mantissa = body.substr(0, e);
    std::string_view whole = mantissa.substr(0, mantissa.find('.'));
    bool tiny = e != std::string_view::npos
                    ? (e + 1 < body.size() && body[e + 1] == '-')
                    : whole.find_first_not_of('0') == std::string_view::npos;
    if (!tiny) {
      return std::unexpected(kRangeError);
    }
    v = 0;
  }
  return neg ? -v : v;
}

std::expected<bool, std::string_view> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return std::unexpected(kParseError);
}

// FormatFloat writes the shortest text that reads back as v, with an exponent below 1e-4 and from 1e+06 on
// ("1.5", "1e+06", "1e-05"), as the listing shows defaults.
std::string FormatFloat(double v) {
  if (std::isnan(v)) {
    return "NaN";
  }
  if (std::isinf(v)) {
    return v > 0 ? "+Inf" : "-Inf";
  }
  char buf[64];
  // The scientific form is written first because its exponent decides between the two layouts. 1.5
  // gives "1.5e+00", exponent 0, and is written again as fixed; 1000000 gives "1e+06" and stays
  // scientific.
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  std::size_t e = s.find('e');
  int exp = 0;
  std::string_view exp_text = std::string_view(s).substr(e + 1);
  // from_chars reads a leading '-' but not a '+'.
  if (!exp_text.empty() && exp_text[0] == '+') {
    exp_text.remove_prefix(1);
  }
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  if (exp < -4 || exp >= 6) {
    // Skips the 'e' and the exponent's sign, then trims leading zeros down to two digits, so "06"
    // stays and "100" is not cut.
    std::string digits = s.substr(e + 2);
    while (digits.size() > 2 && digits[0] == '0') {
      digits.erase(0, 1);
    }
    if (digits.size() < 2) {
      digits.insert(0, "0");
    }
    return s.substr(0, e + 2) + digits;
  }
  // Here the exponent is between -4 and 5, so the shortest fixed text is brief and fits the buffer
  // easily. Zero comes out as "0", the same text as FloatValue's ZeroText.
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// Like the other Value classes here, it borrows its variable, which must outlive it, and leaves it
// unchanged when the text does not parse. IsBool lets ParseOne set the flag without an argument,
// and the empty type name keeps an argument out of the listing.
class BoolValue : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  std::string String() const override { return *p_ ? "true" : "false"; }
  std::expected<void, std::string> Set(std::string_view text) override {
    auto v = ParseBool(text);
    if (!v) {
      return std::unexpected(std::string(v.error()));
    }
    *p_ = *v;
    return {};
  }
  bool IsBool() const override { return true; }
  std::string_view TypeName() const override { return ""; }
  std::string ZeroText() const override { return "false"; }

 private:
  bool* p_;
};

// Any text is accepted, an empty one included, so Set cannot fail on its content.
class StringValue : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  std::string String() const override { return *p_; }
  std::expected<void, std::string> Set(std::string_view text) override {
    p_->assign(text);
    return {};
  }
  std::string_view TypeName() const override { return "string"; }
  bool QuoteDefault() const override { return true; }

 private:
  std::string* p_;
};

// Both limits are inclusive and are checked after parsing, so a number outside them gives the same
// range error as one too large for 64 bits.
class IntValue : public Value {
 public:
  explicit IntValue(std::int64_t* p, std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                    std::int64_t max = std::numeric_limits<std::int64_t>::max())
      : p_(p), min_(min), max_(max) {}
  std::string String() const override { return std::to_string(*p_); }
  std::expected<void, std::string> Set(std::string_view text) override {
    auto v = ParseInt(text);
    if (!v) {
      return std::unexpected(std::string(v.error()));
    }
    if (*v < min_ || *v > max_) {
      return std::unexpected(std::string(kRangeError));
    }
    *p_ = *v;
    return {};
  }
  std::string_view TypeName() const override { return "int"; }
  std::string ZeroText() const override { return "0"; }

 private:
  std::int64_t* p_;
  std::int64_t min_;
  std::int64_t max_;
};

// Calls ParseMagnitude directly, so any sign, even "+5", is a parse error.
class UintValue : public Value {
 public:
  explicit UintValue(std::uint64_t* p) : p_(p) {}
  std::string String() const override { return std::to_string(*p_); }
  std::expected<void, std::string> Set(std::string_view text) override {
    auto v = ParseMagnitude(text);
    if (!v) {
      return std::unexpected(std::string(v.error()));
    }
    *p_ = *v;
    return {};
  }
  std::string_view TypeName() const override { return "uint"; }
  std::string ZeroText() const override { return "0"; }

 private:
  std::uint64_t* p_;
};

class FloatValue : public Value {
 public:
  explicit FloatValue(double* p) : p_(p) {}
  std::string String() const override { return FormatFloat(*p_); }
  std::expected<void, std::string> Set(std::string_view text) override {
    auto v = ParseFloat(text);
    if (!v) {
      return std::unexpected(std::string(v.error()));
    }
    *p_ = *v;
    return {};
  }
  std::string_view TypeName() const override { return "float"; }
  std::string ZeroText() const override { return "0"; }

 private:
  double* p_;
};

// Whatever ParseDuration reports is replaced by the common parse error, so messages read alike
// across the types.
class DurationValue : public Value {
 public:
  explicit DurationValue(std::chrono::nanoseconds* p) : p_(p) {}
  std::string String() const override { return text::FormatDuration(*p_); }
  std::expected<void, std::string> Set(std::string_view text) override {
    auto v = text::ParseDuration(text);
    if (!v) {
      return std::unexpected(std::string(kParseError));
    }
    *p_ = *v;
    return {};
  }
  std::string_view TypeName() const override { return "duration"; }
  std::string ZeroText() const override { return "0s"; }

 private:
  std::chrono::nanoseconds* p_;
};

// Set appends instead of replacing, so giving the flag twice, with a and then b, leaves two
// elements, shown as "a,b". A comma inside one argument does not split it.
class StringsValue : public Value {
 public:
  explicit StringsValue(std::vector<std::string>* p) : p_(p) {}
  std::string String() const override {
    std::string out;
    for (std::size_t i = 0; i < p_->size(); ++i) {
      if (i > 0) {
        out += ',';
      }
      out += (*p_)[i];
    }
    return out;
  }
  std::expected<void, std::string> Set(std::string_view text) override {
    p_->emplace_back(text);
    return {};
  }

 private:
  std::vector<std::string>* p_;
};

}  // namespace

// Asking for help is not a failure, so kHelp gives 0 just as kOk does.
int ExitStatus(ParseOutcome outcome) { return outcome == ParseOutcome::kError ? 2 : 0; }

// Gives the argument's name for the listing and the usage text without its backquotes: "write to
// `file` now" gives "file" and "write to file now". Without a pair of backquotes the usage stays
// as it is and the type name serves.
std::pair<std::string, std::string> UnquoteUsage(const Value& value, std::string_view usage) {
  std::size_t open = usage.find('`');
  if (open != std::string_view::npos) {
    std::size_t close = usage.find('`', open + 1);
    if (close != std::string_view::npos) {
      std::string name(usage.substr(open + 1, close - open - 1));
      std::string text(usage.substr(0, open));
      text += name;
      text += usage.substr(close + 1);
      return {std::move(name), std::move(text)};
    }
  }
  return {std::string(value.TypeName()), std::string(usage)};
}

// The output stream is borrowed, not owned.
Set::Set(std::string program_name) : name_(std::move(program_name)), out_(&std::cerr) {}

// The pointer is kept by the flag's Value and also handed out as a reference, so storage_ must not
// move its elements as it grows.
template <class T>
T* Set::Store(T value) {
  return &std::get<T>(storage_.emplace_back(std::in_place_type<T>, std::move(value)));
}

// The reference stays tied to this Set, and Parse writes through it later: read it after Parse for
// the user's choice, before for the default.
bool& Set::Bool(std::string name, bool value, std::string usage) {
  bool* p = Store(value);
  BoolVar(p, std::move(name), value, std::move(usage));
  return *p;
}

// Stores an empty string first, as StringVar moves the default into it.
std::string& Set::String(std::string name, std::string value, std::string usage) {
  std::string* p = Store(std::string());
  StringVar(p, std::move(name), std::move(value), std::move(usage));
  return *p;
}

std::int64_t& Set::Int(std::string name, std::int64_t value, std::string usage) {
  std::int64_t* p = Store(value);
  IntVar(p, std::move(name), value, std::move(usage));
  return *p;
}

// Registers its own IntValue, because IntVar would make one without limits. The default is not
// compared with min and max, so callers choose one that fits.
std::int64_t& Set::IntIn(std::string name, std::int64_t value, std::int64_t min, std::int64_t max,
                         std::string usage) {
  std::int64_t* p = Store(value);
  Var(std::make_unique<IntValue>(p, min, max), std::move(name), std::move(usage));
  return *p;
}

std::uint64_t& Set::Uint(std::string name, std::uint64_t value, std::string usage) {
  std::uint64_t* p = Store(value);
  UintVar(p, std::move(name), value, std::move(usage));
  return *p;
}

double& Set::Float64(std::string name, double value, std::string usage) {
  double* p = Store(value);
  Float64Var(p, std::move(name), value, std::move(usage));
  return *p;
}

std::chrono::nanoseconds& Set::Duration(std::string name, std::chrono::nanoseconds value, std::string usage) {
  std::chrono::nanoseconds* p = Store(value);
  DurationVar(p, std::move(name), value, std::move(usage));
  return *p;
}

std::vector<std::string>& Set::Strings(std::string name, std::string usage) {
  std::vector<std::string>* p = Store(std::vector<std::string>());
  StringsVar(p, std::move(name), std::move(usage));
  return *p;
}

// The default must be written before Var is called, because Var records the variable's current
// text as the default. The same order holds in the definers below. The caller's variable must
// outlive the Set's use of it.
void Set::BoolVar(bool* p, std::string name, bool value, std::string usage) {
  *p = value;
  Var(std::make_unique<BoolValue>(p), std::move(name), std::move(usage));
}

void Set::StringVar(std::string* p, std::string name, std::string value, std::string usage) {
  *p = std::move(value);
  Var(std::make_unique<StringValue>(p), std::move(name), std::move(usage));
}

void Set::IntVar(std::int64_t* p, std::string name, std::int64_t value, std::string usage) {
  *p = value;
  Var(std::make_unique<IntValue>(p), std::move(name), std::move(usage));
}

void Set::UintVar(std::uint64_t* p, std::string name, std::uint64_t value, std::string usage) {
  *p = value;
  Var(std::make_unique<UintValue>(p), std::move(name), std::move(usage));
}

void Set::Float64Var(double* p, std::string name, double value, std::string usage) {
  *p = value;
  Var(std::make_unique<FloatValue>(p), std::move(name), std::move(usage));
}

void Set::DurationVar(std::chrono::nanoseconds* p, std::string name, std::chrono::nanoseconds value,
                      std::string usage) {
  *p = value;
  Var(std::make_unique<DurationValue>(p), std::move(name), std::move(usage));
}

// Takes no default and does not clear the vector: what it already holds becomes the default text,
// and parsed values are added after it.
void Set::StringsVar(std::vector<std::string>* p, std::string name, std::string usage) {
  Var(std::make_unique<StringsValue>(p), std::move(name), std::move(usage));
}

void Set::Var(std::unique_ptr<Value> value, std::string name, std::string usage) {
  // A bad or repeated name is a mistake in the program itself; the first definition stays.
  assert(!name.empty() && name[0] != '-' && name.find('=') == std::string::npos && "bad flag name");
  if (formal_.contains(name)) {
    *out_ << text::Sprintf("%s flag redefined: %s\n", name_, name);
    // Where asserts are compiled out, the new Value is dropped here, and its variable keeps its
    // default whatever the command line says.
    assert(false && "flag redefined");
    return;
  }
  // The text is taken now, before value is moved away and before parsing changes the variable, so
  // help printed after some flags were read still shows the original default.
  std::string def = value->String();
  formal_.emplace(std::move(name), Entry{std::move(value), std::move(usage), std::move(def)});
}

// Prints the message before moving it into last_error_, then the usage, so the reason stands above
// the listing.
ParseOutcome Set::Fail(std::string message) {
  *out_ << message << '\n';
  last_error_ = std::move(message);
  Usage();
  return ParseOutcome::kError;
}

// Takes at most one flag, with its value, off the front of args_. True means a flag was set, false
// that the flags are over, and an error carries the outcome Parse returns.
std::expected<bool, ParseOutcome> Set::ParseOne() {
  if (args_.empty()) {
    return false;
  }
  const std::string s = args_.front();
  // A lone "-" is an ordinary argument and ends the flags; it stays in args_.
  if (s.size() < 2 || s[0] != '-') {
    return false;
  }
  std::size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    // "--" also ends the flags, but is itself removed, so words after it may begin with a dash.
    if (s.size() == 2) {
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // Refuses "---x", "-=x" and "--=x". The word is not yet removed, so it is still first in args_
  // after the failure.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return std::unexpected(Fail("bad flag syntax: " + s));
  }
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // The first '=' splits the word: "-o=a=b" sets o to "a=b", and "-o=" gives an empty value that
  // still counts as given.
  if (std::size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Reached only when the program defines no flag of that name, so its own "h" or "help" wins.
    if (name == "help" || name == "h") {
      Usage();
      return std::unexpected(ParseOutcome::kHelp);
    }
    return std::unexpected(Fail("flag provided but not defined: -" + name));
  }
  Value& v = *it->second.value;
  // A boolean never takes the next word: "-v false" sets v to true and leaves "false" as the first
  // plain argument. Turning it off needs "-v=false".
  if (v.IsBool()) {
    if (auto set = v.Set(has_value ? value : "true"); !set) {
      return std::unexpected(
          Fail(text::Sprintf("invalid boolean value %q for -%s: %s", value, name, set.error())));
    }
  } else {
    // The next word is taken whatever it looks like, so "-n -5" gives n the value -5, and a flag
    // name in that place would be used up as the value.
    if (!has_value && !args_.empty()) {
      value = args_.front();
      args_.erase(args_.begin());
      has_value = true;
    }
    if (!has_value) {
      return std::unexpected(Fail("flag needs an argument: -" + name));
    }
    if (auto set = v.Set(value); !set) {
      return std::unexpected(Fail(text::Sprintf("invalid value %q for flag -%s: %s", value, name, set.error())));
    }
  }
  // Recorded only once Set has succeeded, so Visit leaves out a flag whose value was refused.
  actual_.insert(name);
  return true;
}

// Stops at the first failure; flags set before it keep their new values. On success args_ holds
// the plain arguments that are left. A second call replaces args_ and last_error_ but not actual_,
// so flags given earlier still count as set.
ParseOutcome Set::Parse(std::span<const std::string> args) {
  parsed_ = true;
  last_error_.clear();
  args_.assign(args.begin(), args.end());
  for (;;) {
    auto seen = ParseOne();
    if (!seen) {
      return seen.error();
    }
    if (!*seen) {
      return ParseOutcome::kOk;
    }
  }
}

ParseOutcome Set::Parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // Starts at 1 because argv[0] is the program's name.
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  return Parse(args);
}

// Gives the default recorded by Var, not the variable's current value.
FlagInfo Set::Info(const std::string& name, const Entry& e) const {
  return FlagInfo{name, e.value->IsBool(), e.usage, e.default_value};
}

// Goes in formal_'s order, not that of the command line, and calls fn once for a flag given
// several times. The FlagInfo is a temporary, so fn must copy it to keep it.
void Set::Visit(const std::function<void(const FlagInfo&)>& fn) const {
  for (const auto& [name, e] : formal_) {
    if (actual_.contains(name)) {
      fn(Info(name, e));
    }
  }
}

void Set::VisitAll(const std::function<void(const FlagInfo&)>& fn) const {
  for (const auto& [name, e] : formal_) {
    fn(Info(name, e));
  }
}

// Finds any defined flag, whether or not it was given.
std::optional<FlagInfo> Set::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    return std::nullopt;
  }
  return Info(it->first, it->second);
}

std::vector<FlagInfo> Set::All() const {
  std::vector<FlagInfo> out;
  out.reserve(formal_.size());
  VisitAll([&](const FlagInfo& f) { out.push_back(f); });
  return out;
}

void Set::Usage() const {
  // A usage function set by the program replaces the heading and the listing alike.
  if (usage_) {
    usage_(*out_);
    return;
  }
  if (name_.empty()) {
    *out_ << "Usage:\n";
  } else {
    *out_ << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

// Gathers the listing in one string and writes it at the end. An integer flag n with default 5
// gives "  -n int", then its usage on an indented line ending in "(default 5)".
void Set::PrintDefaults() const {
  std::string out;
  for (const auto& [name, e] : formal_) {
    std::string line = "  -" + name;
    auto [arg, usage] = UnquoteUsage(*e.value, e.usage);
    if (!arg.empty()) {
      line += ' ';
      line += arg;
    }
    // A one-letter flag without an argument keeps its text on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Line breaks inside a usage text get the same indent, which keeps its later lines in the text
    // column.
    for (char c : usage) {
      line += c;
      if (c == '\n') {
        line += "    \t";
      }
    }
    // A default equal to the type's zero text is left out. Strings are shown with %q, so spaces in
    // them stay visible.
    if (e.default_value != e.value->ZeroText()) {
      line += e.value->QuoteDefault() ? text::Sprintf(" (default %q)", e.default_value)
                                      : text::Sprintf(" (default %v)", e.default_value);
    }
    out += line;
    out += '\n';
  }
  *out_ << out;
}

}  // namespace quorvane::flag
