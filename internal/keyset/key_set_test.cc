#include "internal/keyset/key_set.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

#include "internal/pemio/keyfile.h"
#include "test/temp_dir.h"

namespace quorvane::keyset {
namespace {

namespace fs = std::filesystem;

mode_t ModeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The six files land under the key folder's names with its modes, and each saved key is the one made.
TEST(KeySetTest, SavesSixFilesWithTheirModesAndTheKeysMade) {
  test::TempDir dir;
  int told = 0;
  auto made = WriteKeySet(InFolder(dir.Path(), [&told] { ++told; }));
  ASSERT_TRUE(made.has_value()) << made.error().error.Text();
  EXPECT_EQ(told, 6);
  for (const config::KeyFile& file : config::kKeyFiles) {
    SCOPED_TRACE(file.name);
    EXPECT_EQ(ModeOf(dir.Path() / file.name), file.mode);
  }
  auto signing = pemio::LoadEd25519PublicKey(dir.Path() / config::kSigningPublic.name);
  ASSERT_TRUE(signing.has_value());
  EXPECT_EQ(*signing, made->signing.private_key.PublicKey());
  auto pq = pemio::LoadPQPublicKey(dir.Path() / config::kPQPublic.name);
  ASSERT_TRUE(pq.has_value());
  EXPECT_EQ(*pq, made->pq.public_key);
}

// A sink that places the files elsewhere is followed, and its refusal stops the set at that file, naming
// the step: nothing after it is written.
TEST(KeySetTest, TheSinkPlacesEachFileAndItsRefusalStopsTheSet) {
  test::TempDir dir;
  std::vector<std::string> written;
  const KeyFileSink sink{
      .path_of = [&](const config::KeyFile& file) -> errors::Result<fs::path> {
        return dir.Path() / ("staged-" + std::string(file.name));
      },
      .wrote = [&](const config::KeyFile& file, const fs::path& path) -> errors::Status {
        written.push_back(path.filename().native());
        if (file.name == config::kEncryptionKey.name) {
          return errors::Fail("refused");
        }
        return {};
      }};
  auto made = WriteKeySet(sink);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().step, KeyStep::kSavePrivate);
  EXPECT_EQ(made.error().error.Text(), "refused");
  EXPECT_EQ(written, (std::vector<std::string>{"staged-signing.pem", "staged-signing.pub", "staged-encryption.pem"}));
  EXPECT_FALSE(fs::exists(dir.Path() / "staged-encryption.pub"));
  EXPECT_FALSE(fs::exists(dir.Path() / config::kSigningKey.name));
}

}  // namespace
}  // namespace quorvane::keyset
