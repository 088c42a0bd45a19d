// The raw form as a routine: what it writes opens with the whole-file opening, and each failure names its
// step.
#include "cmd/quorvane-encrypt/direct.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/crypto/encrypt.h"
#include "internal/pemio/keyfile.h"
#include "test/temp_dir.h"
#include "test/testing.h"

namespace quorvane::encrypt {
namespace {

using ::testing::HasSubstr;

// Holds one fresh key pair per test: the public half lies in a file for the encryption to load,
// the private half stays in memory to open what was written.
class DirectEncryptTest : public ::testing::Test {
 protected:
  // The ASSERTs stop a test whose key could not be made or saved, before key_ is dereferenced.
  void SetUp() override {
    auto key = crypto::X25519PrivateKey::Generate();
    ASSERT_TRUE(key.has_value());
    key_ = std::make_unique<crypto::X25519PrivateKey>(*key);
    ASSERT_TRUE(pemio::SaveX25519PublicKey(key_->PublicKey(), pub_).has_value());
  }
  // Reads the file by its name alone, so it has to lie directly in dir_. A failure to open it is
  // recorded and gives empty bytes, which on their own would look like the empty document.
  std::vector<std::uint8_t> Opened(const std::filesystem::path& path) {
    const std::string sealed = dir_.Read(path.filename().native());
    auto plain = crypto::Decrypt(std::span(reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size()), *key_);
    EXPECT_TRUE(plain.has_value()) << plain.error().Text();
    return plain ? *plain : std::vector<std::uint8_t>{};
  }

  test::TempDir dir_;
  // A pointer because the key does not exist until SetUp has generated it.
  std::unique_ptr<crypto::X25519PrivateKey> key_;
  std::filesystem::path pub_ = dir_.Path() / "bob.pub";
};

TEST_F(DirectEncryptTest, DocumentsOfEverySizeOpenWithTheWholeFileOpening) {
  // Empty, one byte, exactly one piece, and across pieces with a short last one.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20, (std::size_t{5} << 19) + 7}) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> bytes = test::Pattern(size);
    const std::filesystem::path doc = dir_.Write("doc.bin", bytes);
    auto sealed = DirectEncrypt(doc.native(), pub_.native(), "");
    ASSERT_TRUE(sealed.has_value()) << sealed.error().error.Text();
    EXPECT_EQ(sealed->path, doc.native() + ".enc");
    // The sealed file is longer than the document by a constant 60 bytes, whatever the number of
    // pieces; the empty document gives a file of 60.
    EXPECT_EQ(sealed->size, size + 60);
    EXPECT_EQ(std::filesystem::file_size(sealed->path), size + 60);
    EXPECT_EQ(Opened(sealed->path), bytes);
  }
}

// An explicit output path is used as it stands, with no .enc added.
TEST_F(DirectEncryptTest, TheOutputPathIsUsedWithMode0644) {
  const std::filesystem::path doc = dir_.Write("doc.txt", "hello");
  const std::filesystem::path out = dir_.Path() / "sealed.bin";
  auto sealed = DirectEncrypt(doc.native(), pub_.native(), out.native());
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->path, out.native());
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Opened(out), (std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}));
}

// Each row spoils one input and leaves the others good, so the stage it reports can come from that
// input alone.
TEST_F(DirectEncryptTest, EachFailureNamesItsStepAndLeavesNothing) {
  const std::filesystem::path doc = dir_.Write("doc.txt", "hello");
  const std::filesystem::path priv = dir_.Path() / "bob.pem";
  ASSERT_TRUE(pemio::SaveX25519PrivateKey(*key_, priv).has_value());
  struct Case {
    std::string name;
    std::string document;
    std::string key;
    std::string out;
    DirectStage stage;
    std::string text;
  };
  // An empty text matches any message, so those rows check the stage and leave the wording open.
  const std::vector<Case> cases = {
      {"missing key file", doc.native(), (dir_.Path() / "none.pub").native(), "", DirectStage::kKey, "none.pub"},
      {"a private key is no public key", doc.native(), priv.native(), "", DirectStage::kKey, ""},
      {"missing document", (dir_.Path() / "gone.txt").native(), pub_.native(), "", DirectStage::kRead, "gone.txt"},
      {"output in a missing folder", doc.native(), pub_.native(), (dir_.Path() / "no/x.enc").native(),
       DirectStage::kWrite, ""},
      {"output is the document", doc.native(), pub_.native(), doc.native(), DirectStage::kWrite,
       "is the document being encrypted"},
  };
  for (const Case& c : cases) {
    auto sealed = DirectEncrypt(c.document, c.key, c.out);
    ASSERT_FALSE(sealed.has_value()) << c.name;
    EXPECT_EQ(sealed.error().stage, c.stage) << c.name;
    EXPECT_THAT(sealed.error().error.Text(), HasSubstr(c.text)) << c.name;
  }
  // The row that names the document as its own output must not have touched it.
  EXPECT_EQ(dir_.Read("doc.txt"), "hello");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
    names.push_back(entry.path().filename());
  }
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  // Just the inputs remain: no encrypted file and no temporary one from any of the failures.
  EXPECT_EQ(names, (std::vector<std::string>{"bob.pem", "bob.pub", "doc.txt"}));
}

}  // namespace
}  // namespace quorvane::encrypt
