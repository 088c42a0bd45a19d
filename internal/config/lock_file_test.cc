// The one retry loop of the home's locks: taken, busy at once or at the deadline, and the system's error.
#include "internal/config/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/files/unique_fd.h"
#include "test/temp_dir.h"

namespace quorvane::config::lockfile {
namespace {

TEST(FlockTest, TakesWaitsOrSaysWhy) {
  test::TempDir dir;
  const std::filesystem::path path = dir.Write("lock", "");
  const auto open = [&] { return files::UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC)); };
  const struct {
    std::string_view name;
    int held_by_another;  // the flock another open file of the lock holds; 0: none
    int operation;
    bool deadline_now;  // a deadline that has come (one more try after it), else kNoWait
    bool bad_descriptor;
    std::optional<bool> want;  // none: the error
  } kCases[] = {
      {"free, exclusive", 0, LOCK_EX, false, false, true},
      {"free, shared", 0, LOCK_SH, false, false, true},
      {"shared beside shared", LOCK_SH, LOCK_SH, false, false, true},
      {"exclusive held: busy at once", LOCK_EX, LOCK_EX, false, false, false},
      {"shared held: busy at the deadline", LOCK_SH, LOCK_EX, true, false, false},
      {"exclusive held, shared asked: busy", LOCK_EX, LOCK_SH, false, false, false},
      {"no descriptor", 0, LOCK_EX, false, true, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    files::UniqueFd other = open();
    ASSERT_TRUE(other);
    if (c.held_by_another != 0) {
      ASSERT_EQ(::flock(other.get(), c.held_by_another | LOCK_NB), 0);
    }
    files::UniqueFd mine = c.bad_descriptor ? files::UniqueFd() : open();
    const auto deadline = c.deadline_now ? std::chrono::steady_clock::now() : kNoWait;
    auto got = Flock(mine.get(), path, c.operation, deadline);
    if (!c.want) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), "flock " + path.native() + ": bad file descriptor");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, *c.want);
  }
}

}  // namespace
}  // namespace quorvane::config::lockfile
