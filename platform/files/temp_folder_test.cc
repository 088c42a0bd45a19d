/*
 * Runs SystemTempDir under each TMPDIR of a table, from unset and empty through relative to
 * absolute, and compares the folder it gives.
 */
#include "platform/files/temp_folder.h"

#include <string>

#include <gtest/gtest.h>

#include "test/scoped_env.h"

namespace quorvane::files {
namespace {

TEST(SystemTempDirTest, AnAbsoluteTmpdirElseTmp) {
  const struct {
    const char* tmpdir;  // null: unset
    std::string want;
  } kCases[] = {
      {nullptr, "/tmp"},
      {"", "/tmp"},
      {"relative/dir", "/tmp"},
      {"./here", "/tmp"},
      {"/var/tmp/quorvane", "/var/tmp/quorvane"},
      {"/", "/"},
  };
  for (const auto& c : kCases) {
    // The unset case needs a label of its own, as its pointer is null.
    SCOPED_TRACE(c.tmpdir == nullptr ? "(unset)" : c.tmpdir);
    test::ScopedEnv tmpdir("TMPDIR", c.tmpdir);
    EXPECT_EQ(SystemTempDir(), std::filesystem::path(c.want));
  }
}

}  // namespace
}  // namespace quorvane::files
