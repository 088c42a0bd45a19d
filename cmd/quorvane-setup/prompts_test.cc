// The prompt primitives over the shared reader and the label check.
#include "cmd/quorvane-setup/prompts.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quorvane-setup/captured_output.h"
#include "cmd/quorvane-setup/prompt_fixture.h"
#include "internal/console/prompt.h"

namespace quorvane::setupcli {
namespace {

class PromptsTest : public testing::SetupFixture {};

TEST_F(PromptsTest, ConfirmTakesOnlyY) {
  const struct {
    std::string_view typed;
    bool want;
  } kCases[] = {{"y\n", true}, {"Y\n", true}, {"  y \r\n", true}, {"yes\n", false},
                {"n\n", false}, {"\n", false}, {"yy\n", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.typed);
    Answer(c.typed);
    testing::Captured captured;
    EXPECT_EQ(ConfirmAction("  Replace it?"), c.want);
    EXPECT_EQ(captured.Out(), "  Replace it? [y/N] ");
  }
  EndInput();
  testing::Captured captured;
  EXPECT_FALSE(ConfirmAction("  Replace it?"));
}

TEST_F(PromptsTest, AskTrimsAndRequiredAsksAgain) {
  Answer("  1 \n\n \t\nhr\n");
  testing::Captured captured;
  EXPECT_EQ(Ask("  Select (1/2): "), "1");
  auto name = AskRequired("  Name: ");
  ASSERT_TRUE(name.has_value()) << name.error().Text();
  EXPECT_EQ(*name, "hr");
  EXPECT_EQ(captured.Out(),
            "  Select (1/2):   Name:   This field is required.\n  Name:   This field is required.\n  Name: ");
}

// At the end of the input a required question ends with an error that names it, however many empty
// lines came first; an optional one answers empty.
TEST_F(PromptsTest, RequiredQuestionAtTheEndOfInput) {
  Answer("\n");
  EndInput();
  testing::Captured captured;
  auto name = AskRequired("  Full name: ");
  ASSERT_FALSE(name.has_value());
  EXPECT_EQ(name.error().Text(), "input ended before \"Full name\" was answered");
  const InputEnded* ended = errors::Find<InputEnded>(name.error());
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ(ended->question, "Full name");
  EXPECT_EQ(Ask("  Organisation name (optional): "), "");
  EXPECT_EQ(captured.Out(),
            "  Full name:   This field is required.\n  Full name: \n  Organisation name (optional): ");
}

TEST_F(PromptsTest, LastLineWithoutLineEndStillAnswers) {
  Answer("acme");
  EndInput();
  testing::Captured captured;
  auto answer = AskRequired("  Domain: ");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, "acme");
}

// A line over the reader's cap answers empty; the question is asked again and the next line answers it.
TEST_F(PromptsTest, OverlongLineAnswersEmpty) {
  const std::string over(console::LineReader::kMaxLineSize + 10, 'x');
  std::thread writer([&] {
    Answer(over + "\nshort\n");
  });
  testing::Captured captured;
  auto answer = AskRequired("  DID: ");
  writer.join();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, "short");
  EXPECT_EQ(captured.Out(), "  DID:   This field is required.\n  DID: ");
}

TEST(ValidateLabelTest, LowerCaseLetterThenLettersAndDigits) {
  for (std::string_view label : {"a", "hr", "hr2", "finance", "z9z9"}) {
    EXPECT_TRUE(ValidateLabel(label)) << label;
  }
  for (std::string_view label : {"", "2hr", "hr-team", "Finance", "hr_x", "hr\n", "hr ", "é", "hr.x", "HR"}) {
    EXPECT_FALSE(ValidateLabel(label)) << label;
  }
}

}  // namespace
}  // namespace quorvane::setupcli
