// A reader of a profile's keys that finds them being replaced: it finishes what a killed writer left and
// reads again, keeps the refusal while a live set-up holds the lock, and leaves every other failure alone.
#include "internal/setup/settled_keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "internal/config/lock.h"
#include "test/temp_dir.h"

namespace quorvane::setup {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class ReadSettledKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_.Path() / "keys" / "sales" / ".rotation");
    home_.Write("keys/sales/.rotation/journal.json", R"({"profile":"sales","moves":[]})");
    profile_.private_key_path = (home_.Path() / "keys" / "sales" / "signing.pem").native();
  }
  // Read is a reader that asks what every reader of the profile's keys asks, counting its runs.
  errors::Status Read() {
    ++reads_;
    return config::KeysSettled(profile_);
  }
  fs::path Journal() const { return home_.Path() / "keys" / "sales" / ".rotation" / "journal.json"; }

  test::TempDir home_;
  config::Profile profile_;
  int reads_ = 0;
};

TEST_F(ReadSettledKeysTest, AChangeLeftByAKilledWriterIsFinishedAndTheKeysReadAgain) {
  std::ostringstream said;
  auto read = ReadSettledKeys(home_.Path(), said, [this] { return Read(); });
  EXPECT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(reads_, 2);
  EXPECT_FALSE(fs::exists(Journal()));
  EXPECT_THAT(said.str(), HasSubstr("  Finished an interrupted key rotation of profile 'sales'"));
}

TEST_F(ReadSettledKeysTest, AChangeWhoseWriterHoldsTheSetUpLockKeepsTheRefusal) {
  auto writer = config::SetupLock::Take(home_.Path());  // a second hold on this thread fails at once
  ASSERT_TRUE(writer.has_value()) << writer.error().Text();
  std::ostringstream said;
  auto read = ReadSettledKeys(home_.Path(), said, [this] { return Read(); });
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(errors::Find<config::KeysBeingReplaced>(read.error()), nullptr) << read.error().Text();
  EXPECT_THAT(read.error().Text(), HasSubstr("/keys/sales are being replaced"));
  EXPECT_EQ(reads_, 2);
  EXPECT_TRUE(fs::exists(Journal()));
  EXPECT_EQ(said.str(), "");
}

TEST_F(ReadSettledKeysTest, AnyOtherFailureIsGivenAsItIsWithoutTheLock) {
  std::ostringstream said;
  auto read = ReadSettledKeys(home_.Path(), said, [this]() -> errors::Status {
    ++reads_;
    return errors::Fail("failed to load signing key");
  });
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Text(), "failed to load signing key");
  EXPECT_EQ(reads_, 1);
  EXPECT_TRUE(fs::exists(Journal()));
  EXPECT_FALSE(fs::exists(home_.Path() / config::kSetupLockFileName)) << "no set-up lock taken";
}

}  // namespace
}  // namespace quorvane::setup
