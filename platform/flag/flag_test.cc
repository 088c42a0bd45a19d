/*
 * Drives the command-line parser through its public interface: argument vectors go into a Set, and
 * the tests compare the outcome, the bound variables, the leftover arguments and the text written
 * to a string stream. Cases about parsing mostly share a fixture with five flags; the listing and
 * range cases build their own Set so that the output holds just the flags they define. One Set is
 * parsed many times within a test and its variables keep their values between parses, so several
 * loops reset a variable first. Messages and listings are compared as whole strings, which ties
 * these tests to exact wording and spacing.
 */
#include "platform/flag/flag.h"

#include <cmath>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvane::flag {
namespace {

using std::chrono::nanoseconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// A signing tool's flags: -v boolean, -o with a value, -n a number, -t a duration, -tsa repeatable.
class FlagTest : public ::testing::Test {
 protected:
  // Sends messages and usage to out_ instead of standard error. The body runs after the members
  // below are initialised, so both set_ and out_ exist by then.
  FlagTest() { set_.SetOutput(out_); }

  // Lets a test pass a braced list of literals: the vector built here owns the strings that the
  // span given to Set::Parse points at, and it lives until the call returns.
  ParseOutcome Parse(std::vector<std::string> args) { return set_.Parse(args); }

  // Declared before set_ so that it is destroyed after it: the set keeps a pointer to this stream.
  std::ostringstream out_;
  // Must stay above the references, since members are initialised in declaration order and those
  // initialisers call definers on this set.
  Set set_{"quorvane-sign"};
  // These references alias storage inside set_: a parse changes what they show, and a test that
  // assigns to one changes the flag's current value.
  bool& verbose_ = set_.Bool("v", false, "verbose");
  std::string& output_ = set_.String("o", "", "output `PATH`");
  std::int64_t& count_ = set_.Int("n", 1, "count");
  nanoseconds& timeout_ = set_.Duration("t", 10s, "time-out");
  std::vector<std::string>& tsas_ = set_.Strings("tsa", "timestamp authority `URL`");
};

// A text flag takes the next argument whatever it looks like, even "-v" or "--". In the joined
// form only the first "=" separates, so "-o=x=y" gives "x=y", and "-o=" gives an empty value
// rather than an error. With two occurrences the last one wins.
TEST_F(FlagTest, ValueForms) {
  const struct {
    std::vector<std::string> args;
    std::string want;
  } kCases[] = {
      {{"-o", "a"}, "a"},      {{"-o=a"}, "a"},       {{"--o", "a"}, "a"},   {{"--o=a"}, "a"},
      {{"-o="}, ""},           {{"-o", "-v"}, "-v"},  {{"-o", "--"}, "--"},  {{"-o=x=y"}, "x=y"},
      {{"-o", "a", "-o", "b"}, "b"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The first four cases all want "a", so without this marker the later ones would pass on the
    // value left by the first.
    output_ = "unset";
    ASSERT_EQ(Parse(c.args), ParseOutcome::kOk) << out_.str();
    EXPECT_EQ(output_, c.want);
    EXPECT_THAT(set_.Args(), IsEmpty());
  }
  EXPECT_FALSE(verbose_);  // "-o -v" made -v a value
}

// "-v false" turns the flag on and leaves "false" as the first positional argument; only the "="
// form can turn a boolean off.
TEST_F(FlagTest, BooleansNeverTakeTheNextArgument) {
  const struct {
    std::vector<std::string> args;
    bool want;
    std::vector<std::string> rest;
  } kCases[] = {
      {{"-v"}, true, {}},
      {{"--v"}, true, {}},
      {{"-v", "false"}, true, {"false"}},
      {{"-v=false"}, false, {}},
      {{"--v=0"}, false, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Starts from the opposite of the wanted value, so a parse that leaves the variable alone
    // fails: "-v=false" begins with true.
    verbose_ = !c.want;
    ASSERT_EQ(Parse(c.args), ParseOutcome::kOk) << out_.str();
    EXPECT_EQ(verbose_, c.want);
    EXPECT_EQ(set_.Args(), c.rest);
  }
  // The loop variable is a std::string because "-v=" + t would not compile with two character
  // pointers.
  for (std::string t : {"1", "t", "T", "true", "TRUE", "True"}) {
    verbose_ = false;
    ASSERT_EQ(Parse({"-v=" + t}), ParseOutcome::kOk) << t;
    EXPECT_TRUE(verbose_) << t;
  }
  for (std::string f : {"0", "f", "F", "false", "FALSE", "False"}) {
    verbose_ = true;
    ASSERT_EQ(Parse({"-v=" + f}), ParseOutcome::kOk) << f;
    EXPECT_FALSE(verbose_) << f;
  }
}

// The flags end in two ways: "--" is dropped from Args(), while a first positional argument is
// kept there. What follows is left unread in both, so "a.pdf -v" returns both arguments and
// verbose_ stays false.
TEST_F(FlagTest, WhereFlagsEnd) {
  const struct {
    std::string_view name;
    std::vector<std::string> args;
    std::vector<std::string> rest;
    bool verbose;
  } kCases[] = {
      {"double dash consumed", {"-v", "--", "-o", "x"}, {"-o", "x"}, true},
      {"only the first double dash", {"--", "--", "a"}, {"--", "a"}, false},
      {"dash alone is positional", {"-", "-v"}, {"-", "-v"}, false},
      {"stops at first positional", {"a.pdf", "-v"}, {"a.pdf", "-v"}, false},
      {"empty argument is positional", {"", "-v"}, {"", "-v"}, false},
      {"flags then positionals", {"-v", "a", "b"}, {"a", "b"}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The first case turns the flag on, and the next one, which wants false, would otherwise
    // inherit that.
    verbose_ = false;
    ASSERT_EQ(Parse(c.args), ParseOutcome::kOk) << out_.str();
    EXPECT_EQ(set_.Args(), c.rest);
    EXPECT_EQ(verbose_, c.verbose);
  }
  // Two arguments remain, at indexes 0 and 1; index 2 is past the end and gives empty text instead
  // of an out-of-range access.
  ASSERT_EQ(Parse({"-v", "x", "y"}), ParseOutcome::kOk);
  EXPECT_EQ(set_.NArg(), 2u);
  EXPECT_EQ(set_.Arg(1), "y");
  EXPECT_EQ(set_.Arg(2), "");
}

// Messages about a flag name it with one dash however it was typed, so "--x=1" is reported as
// "-x", while a syntax error repeats the argument as given. 9223372036854775808 is one above the
// largest int64, so it is well-formed but out of range, unlike "1.5", which is a parse error.
TEST_F(FlagTest, ErrorsPrintMessageThenUsage) {
  const struct {
    std::vector<std::string> args;
    std::string want;
  } kCases[] = {
      {{"-o"}, "flag needs an argument: -o"},
      {{"-v", "--o"}, "flag needs an argument: -o"},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1", "a"}, "flag provided but not defined: -x"},
      {{"-v=x"}, R"(invalid boolean value "x" for -v: parse error)"},
      {{"-v="}, R"(invalid boolean value "" for -v: parse error)"},
      {{"-n", "x"}, R"(invalid value "x" for flag -n: parse error)"},
      {{"-n=1.5"}, R"(invalid value "1.5" for flag -n: parse error)"},
      {{"-n", "9223372036854775808"}, R"(invalid value "9223372036854775808" for flag -n: value out of range)"},
      {{"-t", "5"}, R"(invalid value "5" for flag -t: parse error)"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  // Captures the usage listing on its own, then points the set back at out_. The expected output
  // is built from this capture, so the cases below do not depend on the listing's layout.
  std::ostringstream usage;
  set_.SetOutput(usage);
  set_.Usage();
  set_.SetOutput(out_);
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    out_.str("");
    ParseOutcome got = Parse(c.args);
    EXPECT_EQ(got, ParseOutcome::kError);
    EXPECT_EQ(ExitStatus(got), 2);
    EXPECT_EQ(set_.LastError(), c.want);
    // One captured listing serves all the cases because the listing shows the defaults recorded at
    // definition, not current values: the "-v" in the second case changes verbose_ but not this
    // text.
    EXPECT_EQ(out_.str(), c.want + "\n" + usage.str());
  }
  EXPECT_THAT(usage.str(), ::testing::StartsWith("Usage of quorvane-sign:\n"));
}

// The undefined "-x" behind the help flag shows that parsing stops at help; reading on would give
// kError. The listing opens with -n because flags are sorted by name.
TEST_F(FlagTest, HelpPrintsUsageAndExitsZero) {
  for (std::string arg : {"-h", "-help", "--help", "--h"}) {
    SCOPED_TRACE(arg);
    out_.str("");
    ParseOutcome got = Parse({"-v", arg, "-x"});
    EXPECT_EQ(got, ParseOutcome::kHelp);
    EXPECT_EQ(ExitStatus(got), 0);
    EXPECT_THAT(out_.str(), ::testing::StartsWith("Usage of quorvane-sign:\n  -n int\n"));
    EXPECT_EQ(set_.LastError(), "");
  }
  EXPECT_EQ(ExitStatus(ParseOutcome::kOk), 0);
  // A program that defines -h gets its own flag.
  Set own("p");
  own.SetOutput(out_);
  // Defining "h" takes over just that name: "-help" is still undefined in this set and keeps
  // printing the usage.
  bool& h = own.Bool("h", false, "host mode");
  EXPECT_EQ(own.Parse(std::vector<std::string>{"-h"}), ParseOutcome::kOk);
  EXPECT_TRUE(h);
  EXPECT_EQ(own.Parse(std::vector<std::string>{"-help"}), ParseOutcome::kHelp);
}

// Values are kept in command-line order and duplicates stay.
TEST_F(FlagTest, RepeatableFlagAppends) {
  ASSERT_EQ(Parse({"-tsa", "https://a", "--tsa=https://b", "-tsa", "https://a"}), ParseOutcome::kOk);
  EXPECT_THAT(tsas_, ElementsAre("https://a", "https://b", "https://a"));
  std::vector<std::string> urls = {"https://default"};
  Set s("p");
  s.StringsVar(&urls, "u", "`URL`");
  ASSERT_EQ(s.Parse(std::vector<std::string>{"-u", "x"}), ParseOutcome::kOk);
  EXPECT_THAT(urls, ElementsAre("https://default", "x"));
}

// A prefix selects the base: "017" and "0o17" are both 1*8+7 = 15, and "0b101" is 5. An underscore
// may stand between digits or right after a base prefix.
TEST_F(FlagTest, NumbersAndDurations) {
  const struct {
    std::string arg;
    std::int64_t want;
  } kInts[] = {{"42", 42},       {"-5", -5},     {"+7", 7},       {"0x1f", 31},  {"0X1F", 31},
               {"017", 15},      {"0o17", 15},   {"0b101", 5},    {"0", 0},      {"1_000", 1000},
               {"0x_ff", 255},   {"-9223372036854775808", INT64_MIN}};
  for (const auto& c : kInts) {
    SCOPED_TRACE(c.arg);
    ASSERT_EQ(Parse({"-n", c.arg}), ParseOutcome::kOk) << out_.str();
    EXPECT_EQ(count_, c.want);
  }
  // "08" fails because the leading zero selects octal, which has no digit 8; "0x" has no digits,
  // and doubled, leading or trailing underscores are refused.
  for (std::string bad : {"", "1__0", "_1", "1_", "08", "0x", "1e3", "- 1", "--1"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Parse({"-n=" + bad}), ParseOutcome::kError);
  }
  ASSERT_EQ(Parse({"-t", "1m30s"}), ParseOutcome::kOk);
  EXPECT_EQ(timeout_, 90s);

  Set s("p");
  s.SetOutput(out_);
  double& ratio = s.Float64("r", 0, "ratio");
  std::uint64_t& port = s.Uint("port", 0, "port");
  // "0x1p-2" is 1 times 2 to the power -2, so 0.25. "1e-400" is too small for a double and is
  // accepted as 0. The wanted values are exact in binary, which is why plain equality works.
  const struct {
    std::string arg;
    double want;
  } kFloats[] = {{"1.5", 1.5}, {"-2", -2}, {"1e3", 1000}, {".5", 0.5}, {"1_000.5", 1000.5},
                 {"0x1p-2", 0.25}, {"1e-400", 0}};
  for (const auto& c : kFloats) {
    SCOPED_TRACE(c.arg);
    ASSERT_EQ(s.Parse(std::vector<std::string>{"-r", c.arg}), ParseOutcome::kOk) << out_.str();
    EXPECT_EQ(ratio, c.want);
  }
  // Infinity is accepted when spelled out, but a finite number that overflows, such as "1e400", is
  // an error.
  ASSERT_EQ(s.Parse(std::vector<std::string>{"-r", "inf"}), ParseOutcome::kOk);
  EXPECT_TRUE(std::isinf(ratio));
  EXPECT_EQ(s.Parse(std::vector<std::string>{"-r", "1e400"}), ParseOutcome::kError);
  EXPECT_EQ(s.LastError(), R"(invalid value "1e400" for flag -r: value out of range)");
  // "0x1" is refused because a hexadecimal float needs its "p" exponent.
  for (std::string bad : {"x", "", "1.5x", "0x1", "nan(1)", "++1"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(s.Parse(std::vector<std::string>{"-r=" + bad}), ParseOutcome::kError);
  }
  // This is 2^64-1, the largest uint64; one more is out of range, and "-1" is refused rather than
  // wrapped round to this same value.
  ASSERT_EQ(s.Parse(std::vector<std::string>{"-port", "18446744073709551615"}), ParseOutcome::kOk);
  EXPECT_EQ(port, UINT64_MAX);
  EXPECT_EQ(s.Parse(std::vector<std::string>{"-port", "-1"}), ParseOutcome::kError);
  EXPECT_EQ(s.Parse(std::vector<std::string>{"-port", "18446744073709551616"}), ParseOutcome::kError);
  EXPECT_EQ(s.LastError(), R"(invalid value "18446744073709551616" for flag -port: value out of range)");
}

// Both bounds are inclusive: 0 and 65535 pass, -1 and 65536 do not. "0xffff" shows that the check
// applies to the number, not to its spelling.
TEST(FlagRangeTest, IntInTakesOnlyItsRange) {
  Set s("p");
  std::ostringstream out;
  s.SetOutput(out);
  std::int64_t& port = s.IntIn("port", 0, 0, 65535, "port");
  const struct {
    std::string arg;
    bool ok;
  } kCases[] = {{"0", true}, {"65535", true}, {"0xffff", true}, {"-1", false}, {"65536", false}, {"x", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.arg);
    // None of the cases yields 7, so finding it afterwards proves that a refused value left the
    // variable untouched.
    port = 7;
    EXPECT_EQ(s.Parse(std::vector<std::string>{"-port", c.arg}), c.ok ? ParseOutcome::kOk : ParseOutcome::kError);
    // Base 0 makes stoll follow the prefix, so "0xffff" gives 65535. It runs for accepted cases
    // only; stoll would throw on "x".
    EXPECT_EQ(port, c.ok ? std::stoll(c.arg, nullptr, 0) : 7);
  }
  EXPECT_EQ(s.Parse(std::vector<std::string>{"-port=99999"}), ParseOutcome::kError);
  EXPECT_EQ(s.LastError(), R"(invalid value "99999" for flag -port: value out of range)");
}

// Set flags are tracked by name, not by variable: "--quiet" changes the shared variable but leaves
// IsSet("q") false, so a program with two names for one option has to ask for both.
TEST_F(FlagTest, SharedVariableAndSetFlags) {
  bool quiet = true;
  Set s("p");
  s.BoolVar(&quiet, "q", false, "quiet");
  s.BoolVar(&quiet, "quiet", false, "quiet");
  EXPECT_FALSE(quiet);  // the definition sets the default
  ASSERT_EQ(s.Parse(std::vector<std::string>{"--quiet", "file"}), ParseOutcome::kOk);
  EXPECT_TRUE(quiet);
  EXPECT_TRUE(s.IsSet("quiet"));
  EXPECT_FALSE(s.IsSet("q"));
  EXPECT_TRUE(s.Parsed());

  ASSERT_EQ(Parse({"-v", "-tsa", "u", "-o", "x"}), ParseOutcome::kOk);
  std::vector<std::string> seen;
  // Visit goes by name, so the order differs from the command line's v, tsa, o.
  set_.Visit([&](const FlagInfo& f) { seen.push_back(f.name); });
  EXPECT_THAT(seen, ElementsAre("o", "tsa", "v"));
  EXPECT_FALSE(set_.IsSet("n"));
}

// Lookup gives the usage text as it was defined, back quotes included; they are removed only for
// the listing. An undefined name gives an empty optional.
TEST_F(FlagTest, LookupAndAll) {
  auto v = set_.Lookup("v");
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->is_bool);
  auto o = set_.Lookup("o");
  ASSERT_TRUE(o.has_value());
  EXPECT_FALSE(o->is_bool);
  EXPECT_EQ(o->usage, "output `PATH`");
  EXPECT_EQ(set_.Lookup("n")->default_value, "1");
  EXPECT_FALSE(set_.Lookup("x").has_value());
  std::vector<std::string> names;
  for (const FlagInfo& f : set_.All()) {
    // The "?" mark lets one comparison check both the order and is_bool.
    names.push_back(f.name + (f.is_bool ? "?" : ""));
  }
  EXPECT_THAT(names, ElementsAre("n", "o", "t", "tsa", "v?"));
}

// The flags are defined out of order to show that the listing sorts them. Defaults equal to the
// kind's zero value (false, empty text, 0, no strings) are left out, and only the short "-v" head
// shares its line with the usage text.
TEST(FlagListingTest, LikeTheUsageTextsExpect) {
  std::ostringstream out;
  Set s("quorvane-sign");
  s.SetOutput(out);
  s.Bool("v", false, "verbose output");
  s.Bool("force", true, "overwrite an existing sidecar");
  s.String("o", "", "write the sidecar to `PATH`");
  s.String("env", "prod", "environment");
  s.Int("n", 3, "number of tries");
  s.Int("z", 0, "zero default");
  // A line break inside the usage text is followed by the same indent as its first line.
  s.Duration("timeout", 10s, "how long\nto wait");
  s.Float64("ratio", 0.5, "share");
  s.Float64("big", 1e6, "a big one");
  s.Strings("tsa", "timestamp authority `URL` (repeatable)");
  s.Uint("port", 0, "listening port");
  // A text default is quoted in the listing, so the quotes inside it come out escaped.
  s.String("q", "say \"hi\"", "greeting");
  s.Usage();
  EXPECT_EQ(out.str(),
            "Usage of quorvane-sign:\n"
            "  -big float\n    \ta big one (default 1e+06)\n"
            "  -env string\n    \tenvironment (default \"prod\")\n"
            "  -force\n    \toverwrite an existing sidecar (default true)\n"
            "  -n int\n    \tnumber of tries (default 3)\n"
            "  -o PATH\n    \twrite the sidecar to PATH\n"
            "  -port uint\n    \tlistening port\n"
            "  -q string\n    \tgreeting (default \"say \\\"hi\\\"\")\n"
            "  -ratio float\n    \tshare (default 0.5)\n"
            "  -timeout duration\n    \thow long\n    \tto wait (default 10s)\n"
            "  -tsa URL\n    \ttimestamp authority URL (repeatable)\n"
            "  -v\tverbose output\n"
            "  -z int\n    \tzero default\n");
}

// From 0.0001 up to 123456.7 the cases expect plain notation, and an exponent of at least two
// digits for 0.00001 and for 1e6 upwards. 123456.7 has seven significant digits, so printf's "%g",
// which keeps six, would not pass.
TEST(FlagListingTest, FloatDefaultsInShortestForm) {
  const struct {
    double in;
    std::string_view want;
  } kCases[] = {{0.5, "0.5"},         {100000, "100000"},   {123456.7, "123456.7"}, {1e6, "1e+06"},
                {1234567, "1.234567e+06"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},     {-2.5e-10, "-2.5e-10"},
                {1e100, "1e+100"},     {0, "0"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    Set s("p");
    s.Float64("f", c.in, "");
    // Read through Lookup rather than the listing, which would leave out the default 0.
    EXPECT_EQ(s.Lookup("f")->default_value, c.want);
  }
}

TEST(FlagListingTest, CustomUsageReplacesDefault) {
  std::ostringstream out;
  Set s("quorvane-sign");
  s.SetOutput(out);
  s.Bool("v", false, "verbose");
  // The callback replaces the heading too. PrintDefaults writes to Output(), the same stream that
  // arrives here as `o`, so both parts land in `out` in order.
  s.SetUsage([&s](std::ostream& o) {
    o << "usage: quorvane-sign [flags] FILE...\n";
    s.PrintDefaults();
  });
  EXPECT_EQ(s.Parse(std::vector<std::string>{"-bogus"}), ParseOutcome::kError);
  EXPECT_EQ(out.str(),
            "flag provided but not defined: -bogus\n"
            "usage: quorvane-sign [flags] FILE...\n"
            "  -v\tverbose\n");
}

// A back-quoted word gives even a boolean an argument name, which moves its usage text to the next
// line. A single back quote has no partner, so it stays in the text and the type name is used.
TEST(FlagListingTest, UnquoteUsage) {
  Set s("p");
  s.Bool("b", false, "use `NAME` here");
  s.String("s", "", "only one ` quote");
  std::ostringstream out;
  s.SetOutput(out);
  s.PrintDefaults();
  EXPECT_EQ(out.str(), "  -b NAME\n    \tuse NAME here\n  -s string\n    \tonly one ` quote\n");
}

TEST(FlagArgvTest, SkipsProgramName) {
  const char* argv[] = {"/usr/bin/quorvane-sign", "-o", "out", "in.pdf"};
  Set s("quorvane-sign");
  std::string& o = s.String("o", "", "output");
  // The count includes the program name, so three arguments are parsed: "-o" takes "out" and
  // "in.pdf" remains. This array has no closing null pointer; argc alone marks its end.
  ASSERT_EQ(s.Parse(4, argv), ParseOutcome::kOk);
  EXPECT_EQ(o, "out");
  EXPECT_THAT(s.Args(), ElementsAre("in.pdf"));
}

}  // namespace
}  // namespace quorvane::flag
