#include "platform/parallel/each_at_once.h"

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane::parallel {
namespace {

// Every number below n is worked on exactly once, whatever the number of threads against the work.
TEST(EachAtOnceTest, CallsEachNumberOnce) {
  const struct {
    std::size_t n;
    std::size_t threads;
  } kCases[] = {{0, 4}, {1, 4}, {3, 8}, {1000, 1}, {1000, 0}, {1000, 8}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.n << " on " << c.threads);
    std::vector<std::atomic<int>> calls(c.n);
    EXPECT_EQ(EachAtOnce(c.n, c.threads, [&](std::size_t i) { calls[i].fetch_add(1); }), c.n);
    for (std::size_t i = 0; i < c.n; ++i) {
      ASSERT_EQ(calls[i].load(), 1) << i;
    }
  }
}

// Once `more` says no, nothing from there on is handed out: the calls made are exactly those before it, on any
// number of threads, so a caller can take their results in order. A no for the first number makes none.
TEST(EachAtOnceTest, StopsHandingOutWhereMoreSaysNo) {
  const struct {
    std::size_t n;
    std::size_t stop_at;
  } kCases[] = {{500, 0}, {500, 1}, {500, 137}, {500, 499}, {500, 600}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stop_at);
    std::vector<std::atomic<int>> calls(c.n);
    std::atomic<int> asked_past_no{0};
    const std::size_t made = EachAtOnce(
        c.n, 8, [&](std::size_t i) { calls[i].fetch_add(1); },
        [&](std::size_t i) {
          if (i > c.stop_at) {
            asked_past_no.fetch_add(1);
          }
          return i < c.stop_at;
        });
    const std::size_t want = std::min(c.n, c.stop_at);
    EXPECT_EQ(made, want);
    EXPECT_EQ(asked_past_no.load(), 0);
    for (std::size_t i = 0; i < c.n; ++i) {
      ASSERT_EQ(calls[i].load(), i < want ? 1 : 0) << i;
    }
  }
}

// The work runs on as many threads as asked, no more, and the call returns only when all of it has ended.
TEST(EachAtOnceTest, SpreadsTheWorkAndWaitsForIt) {
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::atomic<int> ended{0};
  // The first two calls wait for each other: only two threads at once get past them.
  std::atomic<int> arrived{0};
  EachAtOnce(64, 2, [&](std::size_t i) {
    const int now = inside.fetch_add(1) + 1;
    for (int seen = most_inside.load(); now > seen && !most_inside.compare_exchange_weak(seen, now);) {
    }
    if (i < 2) {
      arrived.fetch_add(1);
      while (arrived.load() < 2) {
        std::this_thread::yield();
      }
    }
    inside.fetch_sub(1);
    ended.fetch_add(1);
  });
  EXPECT_EQ(ended.load(), 64);
  EXPECT_EQ(most_inside.load(), 2);
}

}  // namespace
}  // namespace quorvane::parallel
