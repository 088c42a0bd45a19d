// Processes that change config.json at the same time keep each other's changes.
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "internal/config/lock.h"
#include "test/testing.h"

namespace quorvane::config {
namespace {

constexpr int kRounds = 40;

// EditLoop counts up the token of identity `id` once per round, each a load-change-save under the lock, so
// a change the other process lost shows as a short count; it gives the number of failed rounds.
int EditLoop(const std::filesystem::path& path, const std::string& id) {
  int failures = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto done = Update(path, [&](Config& config) -> errors::Status {
      config::Identity* identity = config.Identity(id);
      if (identity == nullptr) {
        return errors::Failf("identity %q vanished", id);
      }
      identity->api_token = std::to_string(std::stoi(identity->api_token) + 1);
      return {};
    });
    if (!done) {
      ++failures;
    }
  }
  return failures;
}

TEST(ConcurrentUpdateTest, TwoProcessesChangingDifferentIdentitiesBothKeepTheirChanges) {
  test::TempDir dir;
  Config config = Build({.display_name = "shared"});
  config.identities["alpha"] = Identity{.kind = "business", .customer_id = "a", .api_token = "0"};
  config.identities["beta"] = Identity{.kind = "business", .customer_id = "b", .api_token = "0"};
  const auto path = dir.Path() / "config.json";
  ASSERT_TRUE(Save(config, path).has_value());

  // Both children wait on the pipe so that they start together.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (const std::string id : {"alpha", "beta"}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      while (::read(gate[0], &c, 1) < 0) {
      }
      ::_exit(EditLoop(path, id));
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // end of file releases both
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed rounds";
  }

  auto final_config = Load(path);
  ASSERT_TRUE(final_config.has_value()) << final_config.error().Text();
  EXPECT_EQ(final_config->identities.at("alpha").api_token, std::to_string(kRounds));
  EXPECT_EQ(final_config->identities.at("beta").api_token, std::to_string(kRounds));
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / kLockFileName));
}

}  // namespace
}  // namespace quorvane::config
