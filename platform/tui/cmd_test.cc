/*
 * Exercises messages and commands without an event loop: commands are inspected through their
 * accessors or carried out by RunNow on the test's own thread.
 */
#include "platform/tui/cmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace quorvane::tui {
namespace {

// Declared here, so Msg has to carry a type from outside the toolkit's own headers.
struct DoneMsg {
  std::string summary;
};

TEST(MsgTest, HoldsAnyCopyableValue) {
  Msg m = DoneMsg{"ok"};
  ASSERT_TRUE(m.Is<DoneMsg>());
  EXPECT_EQ(m.Get<DoneMsg>()->summary, "ok");
  EXPECT_EQ(m.Get<KeyMsg>(), nullptr);
  EXPECT_EQ(KeyName(m), "");
  EXPECT_EQ(KeyName(KeyMsg{"enter", {}, false}), "enter");
  EXPECT_TRUE(Msg().Empty());
}

TEST(CmdTest, KindsAndWhatTheyCarry) {
  EXPECT_EQ(Cmd().kind(), Cmd::Kind::kNone);
  EXPECT_FALSE(Cmd());
  EXPECT_EQ(Quit().kind(), Cmd::Kind::kQuit);
  Cmd tick = Tick(std::chrono::milliseconds(150), TickMsg{7});
  EXPECT_EQ(tick.kind(), Cmd::Kind::kTick);
  EXPECT_EQ(tick.Delay(), std::chrono::milliseconds(150));
  EXPECT_EQ(tick.Message().Get<TickMsg>()->id, 7);
  Cmd run = [] { return DoneMsg{"x"}; };
  EXPECT_EQ(run.kind(), Cmd::Kind::kRun);
}

TEST(CmdTest, BatchDropsEmptyCommandsAndUnwrapsASingleOne) {
  EXPECT_FALSE(Batch({Cmd(), Cmd()}));
  EXPECT_EQ(Batch({Cmd(), Quit()}).kind(), Cmd::Kind::kQuit);
  Cmd both = Batch({Quit(), Send(TickMsg{1}), Cmd()});
  EXPECT_EQ(both.kind(), Cmd::Kind::kBatch);
  // The trailing empty command is dropped, which leaves two parts of three.
  EXPECT_EQ(both.Parts().size(), 2u);
}

TEST(RunNowTest, YieldsTheMessagesInOrder) {
  // The nested batch yields its messages in place and the last function's empty message is not
  // collected, so five leaf commands give four messages. The one-hour tick would stall the test if
  // RunNow waited for it.
  Cmd cmd = Batch({Tick(std::chrono::hours(1), TickMsg{1}), [] { return DoneMsg{"done"}; },
                   Batch({Send(TickMsg{2}), Quit()}), [] { return Msg(); }});
  std::vector<Msg> got = RunNow(cmd);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Get<TickMsg>()->id, 1);
  EXPECT_EQ(got[1].Get<DoneMsg>()->summary, "done");
  EXPECT_EQ(got[2].Get<TickMsg>()->id, 2);
  EXPECT_TRUE(got[3].Is<QuitMsg>());
}

}  // namespace
}  // namespace quorvane::tui
