#include "internal/console/prompt.h"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/console/ask.h"

namespace quorvane::console {
namespace {

// PromptFixture answers prompts from a pipe the test writes, collects what they show, and decides whether
// the run counts as interactive; it puts the package state back afterwards.
class PromptFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    old_input_ = SetPromptInput(fds_[0]);
    old_output_ = SetPromptOutput(&out_);
    old_test_ = SetInteractiveTest([this] { return interactive_; });
  }
  void TearDown() override {
    SetPromptInput(old_input_);
    SetPromptOutput(old_output_);
    SetInteractiveTest(old_test_);
    ::close(fds_[0]);
    CloseInput();
  }
  void Answer(std::string_view text) { ASSERT_EQ(::write(fds_[1], text.data(), text.size()), ssize_t(text.size())); }
  void CloseInput() {
    if (fds_[1] >= 0) {
      ::close(fds_[1]);
      fds_[1] = -1;
    }
  }
  std::string Shown() const { return out_.str(); }

  bool interactive_ = true;
  std::ostringstream out_;
  int fds_[2] = {-1, -1};

 private:
  int old_input_ = -1;
  std::ostream* old_output_ = nullptr;
  InteractiveTest old_test_;
};

const std::vector<Choice> kReplaceKeep = {
    {"replace", "sign again and overwrite it", true},
    {"keep", "leave the existing signature alone", false},
};

TEST_F(PromptFixture, ShowsTheMenuAndEnterTakesTheDefault) {
  Answer("\n");
  EXPECT_EQ(Choose("A signature already exists for a.pdf:\n  /d/a.pdf.vrfy", kReplaceKeep), "replace");
  EXPECT_EQ(Shown(),
            "\nA signature already exists for a.pdf:\n  /d/a.pdf.vrfy\n"
            "  * 1) replace  sign again and overwrite it\n"
            "    2) keep  leave the existing signature alone\n"
            "Choice [1]: ");
}

TEST_F(PromptFixture, PicksTheDefaultMarkOrTheFirstEntry) {
  const struct {
    std::string_view name;
    std::vector<Choice> choices;
    std::string_view want;
  } kCases[] = {
      {"none marked", {{"a", "", false}, {"b", "", false}}, "a"},
      {"two marked", {{"a", "", false}, {"b", "", true}, {"c", "", true}}, "b"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Answer("\n");
    EXPECT_EQ(Choose("t", c.choices), c.want);
  }
  EXPECT_THAT(Shown(), ::testing::HasSubstr("  * 2) b\n    3) c\nChoice [2]: "));
}

TEST_F(PromptFixture, JudgesAnswers) {
  const struct {
    std::string_view answers;
    std::string_view want;
    int rejections;
  } kCases[] = {
      {"2\n", "keep", 0},
      {"02\n", "keep", 0},
      {"+2\n", "keep", 0},
      {"  2 \r\n", "keep", 0},
      {"KEEP\n", "keep", 0},
      {"Replace\n", "replace", 0},
      {"0\n3\n-1\nmaybe\n2\n", "keep", 4},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.answers);
    out_.str("");
    Answer(c.answers);
    EXPECT_EQ(Choose("t", kReplaceKeep), c.want);
    std::string shown = Shown();
    int rejections = 0;
    for (std::size_t at = 0; (at = shown.find("  Please enter 1-2.\n", at)) != std::string::npos; ++at) {
      ++rejections;
    }
    EXPECT_EQ(rejections, c.rejections);
  }
}

TEST_F(PromptFixture, TheEndOfInputTakesTheDefaultAfterALineEnd) {
  Answer("kee");  // cut off before its line end
  CloseInput();
  EXPECT_EQ(Choose("t", kReplaceKeep), "replace");
  EXPECT_THAT(Shown(), ::testing::EndsWith("Choice [1]: \n"));
}

TEST_F(PromptFixture, NotInteractiveNeitherWritesNorReads) {
  interactive_ = false;
  Answer("2\n");
  EXPECT_EQ(Choose("t", kReplaceKeep), "replace");
  EXPECT_EQ(Shown(), "");
  // The answer is still there for whoever reads next.
  EXPECT_EQ(ReadLine().text, "2");
}

TEST_F(PromptFixture, AnEmptyListGivesNothing) {
  Answer("1\n");
  EXPECT_EQ(Choose("t", {}), "");
  EXPECT_EQ(Shown(), "");
}

TEST_F(PromptFixture, AnswersTypedAheadReachTheLaterQuestions) {
  // Both answers come in one read; the shared reader keeps the second for the second question.
  Answer("2\n1\nrest");
  EXPECT_EQ(Choose("first", kReplaceKeep), "keep");
  EXPECT_EQ(Choose("second", kReplaceKeep), "replace");
  CloseInput();
  Line last = ReadLine();
  EXPECT_EQ(last.text, "rest");
  ASSERT_FALSE(last.ok());
  EXPECT_NE(errors::Find<EndOfInput>(*last.error), nullptr);
}

TEST(LineReaderTest, LinesLongerThanTheBufferComeWhole) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::string long_line(10000, 'x');
  const std::string input = long_line + "\n\tshort \r\n";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), ssize_t(input.size()));
  ::close(fds[1]);
  LineReader reader(fds[0], 16);
  EXPECT_EQ(reader.ReadLine().text, long_line);
  Line second = reader.ReadLine();
  EXPECT_TRUE(second.ok());
  EXPECT_EQ(second.text, "short");
  Line end = reader.ReadLine();
  EXPECT_FALSE(end.ok());
  EXPECT_EQ(end.text, "");
  ::close(fds[0]);
}

// A line over the cap (its line end counted) answers empty; the next line is read as usual.
TEST(LineReaderTest, LinesOverTheCapAnswerEmpty) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::string fits(LineReader::kMaxLineSize - 1, 'a');
  const std::string over(LineReader::kMaxLineSize, 'b');
  std::thread writer([&] {
    const std::string input = fits + "\n" + over + "\nnext\n" + over;
    for (std::size_t done = 0; done < input.size();) {
      const ssize_t n = ::write(fds[1], input.data() + done, input.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  LineReader reader(fds[0]);
  Line first = reader.ReadLine();
  EXPECT_TRUE(first.ok());
  EXPECT_EQ(first.text, fits);
  Line second = reader.ReadLine();
  EXPECT_TRUE(second.ok());
  EXPECT_EQ(second.text, "");
  EXPECT_EQ(reader.ReadLine().text, "next");
  // The last line has no line end: it fits exactly, and the end of input comes with it.
  Line last = reader.ReadLine();
  EXPECT_FALSE(last.ok());
  EXPECT_EQ(last.text, over);
  writer.join();
  ::close(fds[0]);
}

// Each program's own yes-words: the whole answer in any case, or its first word only.
TEST(IsYesTest, EachProgramsWords) {
  static constexpr std::string_view kSetup[] = {"y"};
  static constexpr std::string_view kGaiax[] = {"y", "yes", "o", "oui"};
  const struct {
    std::string_view answer;
    bool setup, gaiax, first_word;
  } kCases[] = {
      {"y", true, true, true},     {" Y \t", true, true, true}, {"yes", false, true, false},
      {"OUI", false, true, false}, {"y please", false, false, true}, {"", false, false, false},
      {"n", false, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(IsYes(c.answer, {.words = kSetup}), c.setup);
    EXPECT_EQ(IsYes(c.answer, {.words = kGaiax}), c.gaiax);
    EXPECT_EQ(IsYes(c.answer, {.words = kSetup, .first_word = true}), c.first_word);
  }
}

// A required question asks again after an empty answer, as the program says, and gives up at the end of input.
TEST_F(PromptFixture, ARequiredAnswerIsAskedForAgain) {
  std::ostringstream out;
  Answer("\n  \n name \n");
  EXPECT_EQ(AskRequired(out, "Name: ", {.note = "  This field is required.\n"}), "name");
  EXPECT_EQ(out.str(), "Name:   This field is required.\nName:   This field is required.\nName: ");
  std::ostringstream quiet;
  Answer("\n");
  CloseInput();
  EXPECT_EQ(AskRequired(quiet, "Label: ", {.note = "", .repeat_prompt = false}), std::nullopt);
  EXPECT_EQ(quiet.str(), "Label: ");
}

}  // namespace
}  // namespace quorvane::console
