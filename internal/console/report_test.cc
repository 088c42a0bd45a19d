#include "internal/console/report.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quorvane::console {
namespace {

TEST(ReportTest, LineKindsAndSummaryToTheByte) {
  std::ostringstream out;
  Report r(out, {.rule_width = 10, .name_width = 8});
  r.Header("Health (/health)");
  r.Ok("Status: 200");
  r.Fail("HTTP 500");
  r.Info("version : 2.2.0");
  r.Dim("key-1  [Ed25519]");
  r.Add("health", true);
  r.Add("sign", false);
  r.Add("health", false);  // a later entry of the same name does not change what Passed says
  EXPECT_TRUE(r.Passed("health"));
  EXPECT_FALSE(r.Passed("sign"));
  EXPECT_FALSE(r.Passed("never_ran"));
  EXPECT_EQ(r.FailedCount(), 2);
  r.Summary();
  EXPECT_EQ(out.str(),
            "\n\033[94m[TEST]\033[0m Health (/health)\n"
            "  \033[92m✓\033[0m Status: 200\n"
            "  \033[91m✗\033[0m HTTP 500\n"
            "  \033[93mℹ\033[0m version : 2.2.0\n"
            "  \033[90m  key-1  [Ed25519]\033[0m\n"
            "\n==========\n\033[94mSummary\033[0m\n==========\n"
            "  HEALTH   \033[92mPASS\033[0m\n"
            "  SIGN     \033[91mFAIL\033[0m\n"
            "  HEALTH   \033[91mFAIL\033[0m\n"
            "----------\n"
            "  Total: 3  Passed: \033[92m1\033[0m  Failed: \033[91m2\033[0m\n"
            "==========\n"
            "\n\033[93m⚠  2 test(s) failed — see details above\033[0m\n\n");
}

TEST(ReportTest, APeersTextCannotSteerTheTerminal) {
  std::ostringstream out;
  Report r(out, {});
  r.Fail("Published id 'did:web:x\033[2J\r\nfake' does not match");
  r.Ok(std::string("Version: ") + std::string(ansi::kCyan) + "2.3\033" + std::string(ansi::kReset));
  EXPECT_EQ(out.str(),
            "  \033[91m✗\033[0m Published id 'did:web:x [2J  fake' does not match\n"
            "  \033[92m✓\033[0m Version: \033[96m2.3 \033[0m\n");
}

// Without colour every line is the same text less the report's colours, those a caller wrote into a line
// included; a peer's own escape stays harmless.
TEST(ReportTest, WithoutColourTheSameTextWithoutEscapes) {
  std::ostringstream out;
  Report r(out, {.rule_width = 4, .name_width = 6}, /*colour=*/false);
  r.Header("Health");
  r.Ok(std::string("Version: ") + std::string(ansi::kCyan) + "2.3" + std::string(ansi::kReset));
  r.Fail("id 'x\033[2J'");
  r.Info("note");
  r.Dim("key-1");
  r.Line(std::string(ansi::kRed) + "API not responding" + std::string(ansi::kReset) + "\n");
  r.Add("health", false);
  r.Summary();
  EXPECT_EQ(out.str(),
            "\n[TEST] Health\n"
            "  ✓ Version: 2.3\n"
            "  ✗ id 'x [2J'\n"
            "  ℹ note\n"
            "    key-1\n"
            "API not responding\n"
            "\n====\nSummary\n====\n"
            "  HEALTH FAIL\n"
            "----\n"
            "  Total: 1  Passed: 0  Failed: 1\n"
            "====\n"
            "\n⚠  1 test(s) failed — see details above\n\n");
}

TEST(ReportTest, AllPassedAndNothingRun) {
  for (int ran : {0, 1}) {
    SCOPED_TRACE(ran);
    std::ostringstream out;
    Report r(out, {});
    if (ran == 1) {
      r.Add("ports", true);
    }
    r.Summary();
    const std::string rule(62, '=');
    EXPECT_EQ(out.str(), "\n" + rule + "\n\033[94mSummary\033[0m\n" + rule + "\n" +
                             (ran == 1 ? "  PORTS                \033[92mPASS\033[0m\n" : "") + std::string(62, '-') +
                             "\n  Total: " + std::to_string(ran) + "  Passed: \033[92m" + std::to_string(ran) +
                             "\033[0m  Failed: \033[91m0\033[0m\n" + rule +
                             "\n\n\033[92m✓ All tests passed!\033[0m\n\n");
  }
}

}  // namespace
}  // namespace quorvane::console
