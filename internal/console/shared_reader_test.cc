#include "internal/console/shared_reader.h"

#include <chrono>
#include <future>
#include <stop_token>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/input_pipe.h"

namespace quorvane::console {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

bool IsEnd(const Line& line) { return !line.ok() && errors::Find<EndOfInput>(*line.error) != nullptr; }

TEST(SharedLineReaderTest, AWithdrawnAskerLeavesTheNextLineToTheNextAsker) {
  test::InputPipe in;
  SharedLineReader reader(in.ReadEnd());
  // Nothing typed: the asker gives up at its deadline while the read goes on.
  EXPECT_FALSE(reader.ReadLine(std::stop_token(), Clock::now() + milliseconds(50)).has_value());
  in.Type("first\nsecond\n");
  EXPECT_EQ(reader.ReadLine().text, "first");
  auto second = reader.ReadLine(std::stop_token(), Clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->text, "second");
}

TEST(SharedLineReaderTest, AStoppedWaiterReturnsAndTheLineGoesToThePrompt) {
  test::InputPipe in;
  SharedLineReader reader(in.ReadEnd());
  std::stop_source stop;
  auto waiter = std::async(std::launch::async, [&] { return reader.ReadLine(stop.get_token()); });
  stop.request_stop();
  EXPECT_FALSE(waiter.get().has_value());
  in.Type("answer\n");
  EXPECT_EQ(reader.ReadLine().text, "answer");
}

TEST(SharedLineReaderTest, TheEndOfInputReachesEveryLaterAsker) {
  test::InputPipe in;
  SharedLineReader reader(in.ReadEnd());
  in.Type("one\npart");
  in.CloseInput();
  EXPECT_EQ(reader.ReadLine().text, "one");
  Line last = reader.ReadLine();
  EXPECT_EQ(last.text, "part");
  EXPECT_TRUE(IsEnd(last));
  for (int i = 0; i < 2; ++i) {
    auto later = reader.ReadLine(std::stop_token(), Clock::now() + std::chrono::seconds(30));
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->text, "");
    EXPECT_TRUE(IsEnd(*later));
  }
}

TEST(SharedLineReaderTest, DroppingTheReaderDuringAReadNeitherBlocksNorCrashes) {
  test::InputPipe in;
  {
    SharedLineReader reader(in.ReadEnd());
    EXPECT_FALSE(reader.ReadLine(std::stop_token(), Clock::now() + milliseconds(20)).has_value());
  }
  // The reader thread is still in its read; the line it gets now is dropped with the reader.
  in.Type("late\n");
  in.CloseInput();
}

}  // namespace
}  // namespace quorvane::console
