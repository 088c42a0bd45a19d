/*
 * Checks that a wait on tracked work lasts until the count falls to zero, by a finished run or by
 * destroying an unrun command, and that the function's message comes through.
 */
#include "platform/tui/pending.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace quorvane::tui {
namespace {

struct DoneMsg {
  int n = 0;
};

TEST(PendingWorkTest, WaitWaitsForACommandThatRunsOnAnotherThread) {
  auto pending = std::make_shared<PendingWork>();
  std::atomic<bool> released = false;
  std::atomic<bool> finished = false;
  Cmd cmd = Tracked(pending, [&]() -> Msg {
    while (!released) {
      std::this_thread::yield();
    }
    finished = true;
    return DoneMsg{1};
  });
  // cmd still shares the count while this copy runs, so it is Finish after the function returns,
  // not destruction, that frees the waiter.
  std::thread worker([fn = cmd.Function()] { fn(); });
  std::thread waiter([&] {
    pending->Wait();
    EXPECT_TRUE(finished);
  });
  released = true;
  waiter.join();
  worker.join();
}

TEST(PendingWorkTest, CountsFromTheMomentTheCommandIsMadeAndEndsWhenItIsDroppedUnrun) {
  auto pending = std::make_shared<PendingWork>();
  std::atomic<bool> waited = false;
  std::optional<Cmd> cmd = Tracked(pending, [] { return Msg(DoneMsg{2}); });
  std::thread waiter([&] {
    pending->Wait();
    waited = true;
  });
  // A waiter that starts late cannot fail this check; only a Wait that returns early can.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(waited);  // made, not yet run: a quit now must still wait
  // Destroys the last owner of the count, taking it from 1 to 0.
  cmd.reset();
  waiter.join();
  EXPECT_TRUE(waited);
}

TEST(PendingWorkTest, TheCommandGivesItsFunctionsMessage) {
  auto pending = std::make_shared<PendingWork>();
  std::vector<Msg> got = RunNow(Tracked(pending, [] { return Msg(DoneMsg{3}); }));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Get<DoneMsg>()->n, 3);
  pending->Wait();  // finished: returns at once
}

}  // namespace
}  // namespace quorvane::tui
