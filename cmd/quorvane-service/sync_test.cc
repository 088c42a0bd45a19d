// The sync loop's schedule, its one-pass-at-a-time rule, its log lines and the /sync reply, with the clock
// and the pass behind their seams so that nothing waits minutes.
#include "cmd/quorvane-service/sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <latch>
#include <random>

#include "cmd/quorvane-service/test_log.h"
#include "platform/json/writer.h"

namespace quorvane::service {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Each;
using ::testing::Ge;
using ::testing::Lt;

// A positive setting is raised to five minutes when it is lower, so 1 gives 5min while 5, 30 and
// 90 stand as they are. Zero and negative values are not raised to that floor: 0 and -4 count as
// unset and give the 15-minute default, like a config without a service block.
TEST(SyncIntervalTest, MinutesFromConfigNeverUnderFive) {
  const struct {
    std::optional<std::int64_t> minutes;  // none: no service block
    std::chrono::nanoseconds want;
  } kCases[] = {{1, 5min}, {5, 5min}, {30, 30min}, {90, 90min}, {0, 15min}, {-4, 15min}, {std::nullopt, 15min}};
  for (const auto& c : kCases) {
    config::Config cfg;
    if (c.minutes) {
      cfg.service = config::ServiceConfig{.sync_interval_minutes = *c.minutes};
    }
    // The -999 only labels the case without a service block in a failure message.
    EXPECT_EQ(SyncInterval(&cfg), c.want) << c.minutes.value_or(-999);
  }
  EXPECT_EQ(SyncInterval(nullptr), 15min);
}

// The loop waits before each pass and asks the seam whether to stop, so the pass count is one less
// than the wait count. Nothing sleeps here: the wait seam records the duration and returns at
// once.
TEST(SyncLoopTest, FirstPassAfterTwentySecondsThenIntervalWithJitter) {
  int passes = 0;
  SyncRunner runner([&](const sync::SyncOptions&) {
    ++passes;
    return std::vector<sync::Result>{{.skipped = true, .reason = "test"}};
  });
  std::vector<std::chrono::nanoseconds> waits;
  // A fixed seed makes the 500 jittered waits the same on every run.
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  const LoopSeams seams{
      .wait = [&](std::chrono::nanoseconds d) {
        waits.push_back(d);
        return waits.size() > 500;  // the stop signal closes during the 501st wait
      },
      .uniform = [&] { return uniform(random); },
  };
  RunSyncLoop(runner, 15min, seams);
  ASSERT_EQ(waits.size(), 501u);
  EXPECT_EQ(passes, 500);
  EXPECT_EQ(waits.front(), 20s);
  // The first wait is the fixed 20 s start delay, outside the jitter range, so it is left out of
  // the range checks.
  const std::vector<std::chrono::nanoseconds> later(waits.begin() + 1, waits.end());
  EXPECT_THAT(later, Each(Ge(std::chrono::nanoseconds(13min + 30s))));
  EXPECT_THAT(later, Each(Lt(std::chrono::nanoseconds(16min + 30s))));

  // The ends of the range: the lowest draw gives 13.5 minutes exactly, the highest stays under 16.5.
  EXPECT_EQ(NextWait(15min, 0.0), 13min + 30s);
  // The draw comes from a half-open range, so 1.0 itself never occurs; nextafter gives the largest
  // double below it.
  EXPECT_LT(NextWait(15min, std::nextafter(1.0, 0.0)), 16min + 30s);
  EXPECT_EQ(NextWait(15min, 0.5), 15min);
  // Jitter is applied after the five-minute floor, so a real wait can be shorter than five
  // minutes: the lowest draw takes a tenth off, 5min to 4min 30s.
  EXPECT_EQ(NextWait(5min, 0.0), 4min + 30s);
}

TEST(SyncLoopTest, StopDuringAWaitEndsTheLoopWithoutAPass) {
  std::atomic<int> passes = 0;
  SyncRunner runner([&](const sync::SyncOptions&) {
    ++passes;
    return std::vector<sync::Result>{};
  });
  StopSignal stop;
  std::latch waiting(1);
  const LoopSeams seams{
      .wait = [&](std::chrono::nanoseconds d) {
        // Counted down before the wait begins, so Close may come first; WaitFor must then also
        // return true for a signal that is already closed.
        waiting.count_down();
        return stop.WaitFor(d);
      },
      .uniform = [] { return 0.5; },
  };
  // The future is declared after everything the loop captures, so its destructor joins the thread
  // before those locals go away, even when an assertion returns early.
  auto loop = std::async(std::launch::async, [&] { RunSyncLoop(runner, 15min, seams); });
  waiting.wait();
  stop.Close();
  // The first wait is 20 s; the loop must end long before it would have passed.
  ASSERT_EQ(loop.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(passes.load(), 0);
}

// Two latches fix the order: entered shows that the first pass is inside the callback, and release
// keeps it there while the second is tried.
TEST(SyncRunnerTest, SecondPassDuringOneIsBusyAtOnceAndTheFlagClearsAfter) {
  std::latch entered(1);
  std::latch release(1);
  // Needs no lock: the refused call never reaches the callback, and first.get() orders the first
  // pass's write before the next pass and the final read.
  std::vector<bool> forced;
  SyncRunner runner([&](const sync::SyncOptions& options) {
    forced.push_back(options.force);
    EXPECT_EQ(options.agent, "quorvane-service/2.2.0 windows");
    EXPECT_FALSE(options.logf);
    EXPECT_TRUE(options.api_url.empty());
    EXPECT_TRUE(options.dir.empty());
    // Only the first pass blocks; a later one must not count the single-count latch down again.
    if (forced.size() == 1) {
      entered.count_down();
      release.wait();
    }
    return std::vector<sync::Result>{{.identity = "acme.test", .reason = "up to date"}};
  });
  testing::LogCapture log;
  auto first = std::async(std::launch::async, [&] { return runner.RunPass(/*force=*/true); });
  entered.wait();
  // The first pass is still held here, so a RunPass that queued instead of returning nullopt would
  // hang the test.
  EXPECT_FALSE(runner.RunPass(false).has_value());
  release.count_down();
  ASSERT_TRUE(first.get().has_value());
  EXPECT_TRUE(runner.RunPass(false).has_value());
  EXPECT_THAT(forced, ElementsAre(true, false));
  // The busy turn logged nothing.
  EXPECT_THAT(log.Lines(), ElementsAre("sync: acme.test: up to date (status=, pending=0)",
                                       "sync: acme.test: up to date (status=, pending=0)"));
}

TEST(SyncRunnerTest, FlagClearsWhenThePassFails) {
  bool fail = true;
  // The return type is spelled out because a lambda cannot deduce one from the braced empty
  // return.
  SyncRunner runner([&](const sync::SyncOptions&) -> std::vector<sync::Result> {
    if (fail) {
      throw std::runtime_error("pass broke");
    }
    return {};
  });
  EXPECT_THROW((void)runner.RunPass(false), std::runtime_error);
  fail = false;
  // An empty result list is still a value; only a busy runner gives nullopt.
  EXPECT_TRUE(runner.RunPass(false).has_value());
}

// One result for each line form: an error prints its wrapped text, a skip names no identity, an
// unmodified answer prints the reason alone even though its status is active, and the rest add the
// status and the number of pending grants, here 2.
TEST(SyncRunnerTest, OneLogLinePerResult) {
  SyncRunner runner([](const sync::SyncOptions&) {
    return std::vector<sync::Result>{
        {.identity = "a.test", .err = errors::Wrap(errors::New("HTTP request failed"), "sync poll failed")},
        {.skipped = true, .reason = std::string(sync::kReasonNotMember)},
        {.identity = "b.test", .reason = "no change", .not_modified = true, .member_status = "active"},
        {.identity = "c.test",
         .reason = std::string(sync::kReasonSuspended),
         .member_status = "suspended",
         .pending_grants = {"x@1 (remove failed)", "y@2 (failed: no)"}},
    };
  });
  testing::LogCapture log;
  ASSERT_TRUE(runner.RunPass(false).has_value());
  EXPECT_THAT(log.Lines(),
              ElementsAre("sync: a.test: sync poll failed: HTTP request failed",
                          "sync: skipped (not a member installation (no member identity in config.json))",
                          "sync: b.test: no change",
                          "sync: c.test: member is suspended by the business admin; signing as this member is "
                          "refused until reactivated (status=suspended, pending=2)"));
}

TEST(SyncReplyTest, DoneWithEachResultOrBusy) {
  // A busy reply carries no results member at all, unlike a finished pass.
  EXPECT_EQ(json::WriteCompact(SyncReply(std::nullopt)), R"({"status":"busy"})");
  const std::vector<sync::Result> results = {
      {.identity = "a.test", .err = errors::New("sync poll failed")},
      {.identity = "b.test",
       .reason = "up to date",
       .member_status = "active",
       .pending_grants = {"ops@2 (remove failed)"},
       .installed = {"sales@3"},
       .removed = {"hr"}},
      {.skipped = true, .reason = "no config.json"},
  };
  // Keys come out in alphabetical order, empty lists are written as null, and error appears only
  // for a result that has one. One piece uses the j delimiter because its text contains a
  // parenthesis followed by a quote, which would end a plain raw string.
  EXPECT_EQ(json::WriteCompact(SyncReply(results)),
            R"({"results":[)"
            R"({"error":"sync poll failed","identity":"a.test","installed":null,"member_status":"",)"
            R"("not_modified":false,"pending_grants":null,"reason":"","removed":null,"skipped":false},)"
            R"({"identity":"b.test","installed":["sales@3"],"member_status":"active","not_modified":false,)"
            R"j("pending_grants":["ops@2 (remove failed)"],"reason":"up to date","removed":["hr"],"skipped":false},)j"
            R"({"identity":"","installed":null,"member_status":"","not_modified":false,"pending_grants":null,)"
            R"("reason":"no config.json","removed":null,"skipped":true}],"status":"done"})");
}

}  // namespace
}  // namespace quorvane::service
