/*
 * Checks the reordering of arguments by itself and together with the flag parser. A table compares
 * Reorder's output word for word, using one boolean flag and one that takes a value. Two further
 * tests feed that output to Parse, since the order matters only for what the parser then makes of
 * it.
 */
#include "internal/cliargs/reorder.h"

#include <sstream>

#include <gtest/gtest.h>

namespace quorvane::cliargs {
namespace {

using Args = std::vector<std::string>;

class ReorderTest : public ::testing::Test {
 protected:
  // Parser messages go into out_, which is declared before flags_ and so outlives it.
  ReorderTest() { flags_.SetOutput(out_); }
  std::ostringstream out_;
  flag::Set flags_{"quorvane-sign"};
  // These references are bound to values registered in flags_, so flags_ has to be declared first;
  // after a parse they show the result.
  bool& verbose_ = flags_.Bool("v", false, "verbose");
  std::string& output_ = flags_.String("o", "", "output");
};

TEST_F(ReorderTest, EdgeCases) {
  const struct {
    std::string_view name;
    Args in, want;
  } kCases[] = {
      {"flags after the file", {"report.pdf", "-v", "-o", "out.vrfy"}, {"-v", "-o", "out.vrfy", "--", "report.pdf"}},
      {"value flag alone", {"-o"}, {"-o"}},
      {"missing value drops positionals", {"report.pdf", "-o"}, {"-o"}},
      {"missing value keeps earlier flags", {"-v", "a", "-o"}, {"-v", "-o"}},
      {"value written with equals", {"--o=x", "a"}, {"--o=x", "--", "a"}},
      {"value that looks like a flag", {"-o", "-v", "a"}, {"-o", "-v", "--", "a"}},
      {"value that is a double dash", {"-o", "--", "a"}, {"-o", "--", "--", "a"}},
      {"nothing after double dash is a flag", {"a", "--", "-v"}, {"--", "a", "-v"}},
      {"no positionals no double dash", {"-v", "--"}, {"-v"}},
      {"dash alone is positional", {"-", "x"}, {"--", "-", "x"}},
      {"unknown flag takes no value", {"-q", "a"}, {"-q", "--", "a"}},
      {"boolean takes no value", {"-v", "a"}, {"-v", "--", "a"}},
      {"boolean with equals", {"a", "--v=false"}, {"--v=false", "--", "a"}},
      {"double-dash flag takes value", {"a", "--o", "x"}, {"--o", "x", "--", "a"}},
      {"empty argument is positional", {"", "-v"}, {"-v", "--", ""}},
      {"order kept on both sides", {"b", "-v", "a", "-o", "1", "c", "-o", "2"},
       {"-v", "-o", "1", "-o", "2", "--", "b", "a", "c"}},
      {"bad syntax passed on", {"a", "---x"}, {"---x", "--", "a"}},
      {"empty", {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Args in = c.in;
    EXPECT_EQ(Reorder(flags_, in), c.want);
    EXPECT_EQ(in, c.in);  // the input is left alone
  }
}

TEST_F(ReorderTest, ParserThenSeesTheMissingValue) {
  // Reorder gives just "-o" here. With "-- report.pdf" appended, -o would take the "--" as its
  // value and no error would appear.
  Args args = Reorder(flags_, Args{"report.pdf", "-o"});
  EXPECT_EQ(flags_.Parse(args), flag::ParseOutcome::kError);
  EXPECT_EQ(flags_.LastError(), "flag needs an argument: -o");
}

TEST_F(ReorderTest, ParserReadsReorderedArguments) {
  // The input's own "--" is dropped and a new one goes before report.pdf, which keeps "-odd name"
  // from being read as a flag.
  Args args = Reorder(flags_, Args{"report.pdf", "-v", "-o", "out.vrfy", "--", "-odd name"});
  ASSERT_EQ(flags_.Parse(args), flag::ParseOutcome::kOk);
  EXPECT_TRUE(verbose_);
  EXPECT_EQ(output_, "out.vrfy");
  EXPECT_EQ(flags_.Args(), (Args{"report.pdf", "-odd name"}));
}

}  // namespace
}  // namespace quorvane::cliargs
