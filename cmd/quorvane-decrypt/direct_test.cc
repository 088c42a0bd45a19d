// The raw form as a routine: it opens what the whole-file sealing makes, writes its output for the owner
// only, and never leaves unauthenticated bytes behind.
#include "cmd/quorvane-decrypt/direct.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/crypto/encrypt.h"
#include "internal/pemio/keyfile.h"
#include "test/temp_dir.h"
#include "test/testing.h"

namespace quorvane::decrypt {
namespace {

using ::testing::HasSubstr;

// Each test gets its own temporary folder holding two saved private keys. Seal encrypts to key_,
// so priv_ is the file that opens its output and other_priv_ serves as the wrong key.
class DirectDecryptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* slot : {&key_, &other_}) {
      auto key = crypto::X25519PrivateKey::Generate();
      // A fatal failure here ends SetUp and GoogleTest then skips the test body, so no test
      // dereferences an empty key.
      ASSERT_TRUE(key.has_value());
      *slot = std::make_unique<crypto::X25519PrivateKey>(*key);
    }
    ASSERT_TRUE(pemio::SaveX25519PrivateKey(*key_, priv_).has_value());
    ASSERT_TRUE(pemio::SaveX25519PrivateKey(*other_, other_priv_).has_value());
  }
  std::filesystem::path Seal(std::string_view name, const std::vector<std::uint8_t>& bytes) {
    auto sealed = crypto::Encrypt(bytes, key_->PublicKey());
    EXPECT_TRUE(sealed.has_value());
    return dir_.Write(name, *sealed);
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
      names.push_back(entry.path().filename());
    }
    // Directory iteration has no specified order; sorting lets a test compare the names with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir dir_;
  std::unique_ptr<crypto::X25519PrivateKey> key_;
  std::unique_ptr<crypto::X25519PrivateKey> other_;
  // Both paths are built from dir_, and members are initialized in declaration order, so dir_ has
  // to stay declared above them.
  std::filesystem::path priv_ = dir_.Path() / "me.pem";
  std::filesystem::path other_priv_ = dir_.Path() / "other.pem";
};

TEST_F(DirectDecryptTest, PayloadsOfEverySizeComeOutWholeWithMode0600) {
  // The sizes are empty, one byte, 1048576 bytes and 2621447 bytes (5 * 524288 + 7), the last
  // deliberately not a round block count.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20, (std::size_t{5} << 19) + 7}) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> bytes = test::Pattern(size);
    // The name is the same in each round and nothing removes doc.bin in between, so from the
    // second round on the output already exists and must end up holding exactly the new bytes.
    const std::filesystem::path enc = Seal("doc.bin.enc", bytes);
    auto opened = DirectDecrypt(enc.native(), priv_.native(), "");
    ASSERT_TRUE(opened.has_value()) << opened.error().error.Text();
    EXPECT_EQ(opened->path, (dir_.Path() / "doc.bin").native());
    EXPECT_EQ(opened->size, size);
    const std::string out = dir_.Read("doc.bin");
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.end()), bytes);
    struct stat st {};
    ASSERT_EQ(::stat(opened->path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions to
    // compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(DirectDecryptTest, EachFailureNamesItsStepAndLeavesNoOutput) {
  const std::vector<std::uint8_t> bytes = test::Pattern(3000);
  const std::filesystem::path enc = Seal("doc.enc", bytes);
  std::string cut = dir_.Read("doc.enc");
  // One missing byte leaves the file long enough to attempt, so it fails authentication; the
  // 59-byte file below is turned down for its length instead.
  cut.pop_back();
  const std::filesystem::path truncated = dir_.Write("cut.enc", cut);
  const std::filesystem::path tiny = dir_.Write("tiny.enc", std::string(59, 'x'));
  struct Case {
    std::string name;
    std::filesystem::path enc;
    std::filesystem::path key;
    std::string out;
    DirectStage stage;
    std::string text;
  };
  // The text is matched as a substring, so an empty one matches any message and such a case checks
  // the stage alone.
  const std::vector<Case> cases = {
      {"missing key file", enc, dir_.Path() / "none.pem", "", DirectStage::kKey, "none.pem"},
      {"missing encrypted file", dir_.Path() / "gone.enc", priv_, "", DirectStage::kRead, "gone.enc"},
      {"a folder", dir_.Path(), priv_, "x", DirectStage::kRead, ""},
      {"the wrong key", enc, other_priv_, "", DirectStage::kOpen,
       "decryption authentication failed.\nPossible causes:\n"
       "  - Wrong private key -- this file may not be encrypted for this profile\n"
       "  - File is corrupt or was tampered with"},
      {"a truncated file", truncated, priv_, "", DirectStage::kOpen, "decryption authentication failed."},
      {"shorter than an empty payload", tiny, priv_, "", DirectStage::kOpen,
       "encrypted data too short (59 bytes). File may be corrupt or truncated"},
      {"output in a missing folder", enc, priv_, (dir_.Path() / "no/x").native(), DirectStage::kWrite, ""},
      {"output is the encrypted file", enc, priv_, enc.native(), DirectStage::kWrite,
       "is the encrypted file being read"},
  };
  for (const Case& c : cases) {
    auto opened = DirectDecrypt(c.enc.native(), c.key.native(), c.out);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error().stage, c.stage) << c.name;
    EXPECT_THAT(opened.error().error.Text(), HasSubstr(c.text)) << c.name;
  }
  // These are just the two keys and the three encrypted inputs: a leftover plaintext such as
  // "doc", or a temporary file in this folder, would make the lists differ.
  EXPECT_EQ(Names(), (std::vector<std::string>{"cut.enc", "doc.enc", "me.pem", "other.pem", "tiny.enc"}));
}

}  // namespace
}  // namespace quorvane::decrypt
