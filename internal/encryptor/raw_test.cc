// The raw form as a routine: what it seals opens with the whole-file opening, what it opens the whole-file
// sealing made; its plaintext is for the owner only, no unauthenticated byte is left behind, and each
// failure names its step.
#include "internal/encryptor/raw.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/crypto/encrypt.h"
#include "internal/pemio/keyfile.h"
#include "test/temp_dir.h"
#include "test/testing.h"

namespace quorvane::encryptor {
namespace {

using ::testing::HasSubstr;

// Gives each test a fresh folder holding only the public key file. The private key stays in
// memory, so a listing of the folder shows exactly what the test and EncryptRaw put there.
class EncryptRawTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = crypto::X25519PrivateKey::Generate();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use key_ without
    // checking it.
    ASSERT_TRUE(key.has_value());
    key_ = std::make_unique<crypto::X25519PrivateKey>(*key);
    ASSERT_TRUE(pemio::SaveX25519PublicKey(key_->PublicKey(), pub_).has_value());
  }
  // Opens a sealed file with the whole-file Decrypt, independently of the streaming code under
  // test. Only the file name of the path is used, so the file must lie directly in dir_.
  std::vector<std::uint8_t> Opened(const std::filesystem::path& path) {
    const std::string sealed = dir_.Read(path.filename().native());
    auto plain = crypto::Decrypt(std::span(reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size()), *key_);
    EXPECT_TRUE(plain.has_value()) << plain.error().Text();
    // EXPECT_TRUE does not stop the function, so a failed opening still needs a value to return;
    // the test is already marked as failed by then.
    return plain ? *plain : std::vector<std::uint8_t>{};
  }

  // Members are initialized in the order of declaration, and pub_ is built from dir_, so dir_ must
  // stay ahead of it.
  test::TempDir dir_;
  std::unique_ptr<crypto::X25519PrivateKey> key_;
  std::filesystem::path pub_ = dir_.Path() / "bob.pub";
};

// The last size is 2.5 MiB and 7 bytes: with pieces of 1 MiB that makes two full ones and a short
// one of 524295 bytes. The document is rewritten under one name each round, so the rounds after
// the first also show that sealing replaces an earlier output.
TEST_F(EncryptRawTest, DocumentsOfEverySizeOpenWithTheWholeFileOpening) {
  // Empty, one byte, exactly one piece, and across pieces with a short last one.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20, (std::size_t{5} << 19) + 7}) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> bytes = test::Pattern(size);
    const std::filesystem::path doc = dir_.Write("doc.bin", bytes);
    auto sealed = EncryptRaw(doc.native(), pub_.native(), "");
    ASSERT_TRUE(sealed.has_value()) << sealed.error().error.Text();
    EXPECT_EQ(sealed->path, doc.native() + ".enc");
    // Sealing adds 60 bytes whatever the size, so an empty document makes a file of 60 bytes and a
    // single byte makes 61.
    EXPECT_EQ(sealed->size, size + 60);
    EXPECT_EQ(std::filesystem::file_size(sealed->path), size + 60);
    EXPECT_EQ(Opened(sealed->path), bytes);
  }
}

TEST_F(EncryptRawTest, TheOutputPathIsUsedWithMode0644) {
  const std::filesystem::path doc = dir_.Write("doc.txt", "hello");
  const std::filesystem::path out = dir_.Path() / "sealed.bin";
  auto sealed = EncryptRaw(doc.native(), pub_.native(), out.native());
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->path, out.native());
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mask drops the file type bits that stat reports beside the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Opened(out), (std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}));
}

// Each case spoils one input and leaves the others good, so the step in the error can only come
// from that input. An empty expected text matches every message, which leaves the step as the only
// check for that case.
TEST_F(EncryptRawTest, EachFailureNamesItsStepAndLeavesNothing) {
  const std::filesystem::path doc = dir_.Write("doc.txt", "hello");
  const std::filesystem::path priv = dir_.Path() / "bob.pem";
  ASSERT_TRUE(pemio::SaveX25519PrivateKey(*key_, priv).has_value());
  struct Case {
    std::string name;
    std::string document;
    std::string key;
    std::string out;
    Step stage;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"missing key file", doc.native(), (dir_.Path() / "none.pub").native(), "", Step::kKey, "none.pub"},
      {"a private key is no public key", doc.native(), priv.native(), "", Step::kKey, ""},
      {"missing document", (dir_.Path() / "gone.txt").native(), pub_.native(), "", Step::kRead, "gone.txt"},
      {"output in a missing folder", doc.native(), pub_.native(), (dir_.Path() / "no/x.enc").native(),
       Step::kWrite, ""},
      {"output is the document", doc.native(), pub_.native(), doc.native(), Step::kWrite,
       "is the document being encrypted"},
  };
  for (const Case& c : cases) {
    auto sealed = EncryptRaw(c.document, c.key, c.out);
    ASSERT_FALSE(sealed.has_value()) << c.name;
    EXPECT_EQ(sealed.error().step, c.stage) << c.name;
    EXPECT_THAT(sealed.error().error.Text(), HasSubstr(c.text)) << c.name;
  }
  // The case that names the document as its own output must leave its bytes alone.
  EXPECT_EQ(dir_.Read("doc.txt"), "hello");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
    names.push_back(entry.path().filename());
  }
  // A directory iterator gives entries in no set order, so the names are sorted before they are
  // compared. The exact list also catches a temporary file left behind.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"bob.pem", "bob.pub", "doc.txt"}));
}


// The opposite direction: files are sealed with the whole-file Encrypt and opened by DecryptRaw. A
// second key pair, unrelated to the first, serves as the wrong key.
class DecryptRawTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loop fills both key slots through their addresses, so each gets a key of its own.
    for (auto* slot : {&key_, &other_}) {
      auto key = crypto::X25519PrivateKey::Generate();
      ASSERT_TRUE(key.has_value());
      *slot = std::make_unique<crypto::X25519PrivateKey>(*key);
    }
    ASSERT_TRUE(pemio::SaveX25519PrivateKey(*key_, priv_).has_value());
    ASSERT_TRUE(pemio::SaveX25519PrivateKey(*other_, other_priv_).has_value());
  }
  // Writes the sealed bytes under the given name, which decides the default output: "doc.bin.enc"
  // opens to "doc.bin".
  std::filesystem::path Seal(std::string_view name, const std::vector<std::uint8_t>& bytes) {
    auto sealed = crypto::Encrypt(bytes, key_->PublicKey());
    EXPECT_TRUE(sealed.has_value());
    return dir_.Write(name, *sealed);
  }
  // Lists the whole folder in sorted order, so that a test can show that neither an output nor a
  // temporary file was added.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
      names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // dir_ comes first because the two key paths below are built from it.
  test::TempDir dir_;
  std::unique_ptr<crypto::X25519PrivateKey> key_;
  std::unique_ptr<crypto::X25519PrivateKey> other_;
  std::filesystem::path priv_ = dir_.Path() / "me.pem";
  std::filesystem::path other_priv_ = dir_.Path() / "other.pem";
};

TEST_F(DecryptRawTest, PayloadsOfEverySizeComeOutWholeWithMode0600) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20, (std::size_t{5} << 19) + 7}) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> bytes = test::Pattern(size);
    const std::filesystem::path enc = Seal("doc.bin.enc", bytes);
    // Every round writes the same "doc.bin", so from the second one on the output exists and the
    // call would be refused without replace.
    auto opened = DecryptRaw(enc.native(), priv_.native(), "", /*replace=*/true);
    ASSERT_TRUE(opened.has_value()) << opened.error().error.Text();
    EXPECT_EQ(opened->path, (dir_.Path() / "doc.bin").native());
    EXPECT_EQ(opened->size, size);
    const std::string out = dir_.Read("doc.bin");
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.end()), bytes);
    struct stat st {};
    ASSERT_EQ(::stat(opened->path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// The inputs fail at different depths: a missing key before the encrypted file is opened, a wrong
// key or damaged file in the cipher, a bad output path only after that. All cases share one
// folder, which is listed once at the end.
TEST_F(DecryptRawTest, EachFailureNamesItsStepAndLeavesNoOutput) {
  const std::vector<std::uint8_t> bytes = test::Pattern(3000);
  const std::filesystem::path enc = Seal("doc.enc", bytes);
  std::string cut = dir_.Read("doc.enc");
  // Sealing 3000 bytes gives 3060, and cutting one leaves 3059. That is still well above the
  // minimum length, so this case reaches authentication instead of the length check.
  cut.pop_back();
  const std::filesystem::path truncated = dir_.Write("cut.enc", cut);
  // One byte less than the 60 of a sealed empty document, the longest input that the length check
  // must refuse.
  const std::filesystem::path tiny = dir_.Write("tiny.enc", std::string(59, 'x'));
  struct Case {
    std::string name;
    std::filesystem::path enc;
    std::filesystem::path key;
    std::string out;
    Step stage;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"missing key file", enc, dir_.Path() / "none.pem", "", Step::kKey, "none.pem"},
      {"missing encrypted file", dir_.Path() / "gone.enc", priv_, "", Step::kRead, "gone.enc"},
      {"a folder", dir_.Path(), priv_, "x", Step::kRead, ""},
      {"the wrong key", enc, other_priv_, "", Step::kCipher,
       "decryption authentication failed.\nPossible causes:\n"
       "  - Wrong private key -- this file may not be encrypted for this profile\n"
       "  - File is corrupt or was tampered with"},
      {"a truncated file", truncated, priv_, "", Step::kCipher, "decryption authentication failed."},
      {"shorter than an empty payload", tiny, priv_, "", Step::kCipher,
       "encrypted data too short (59 bytes). File may be corrupt or truncated"},
      {"output in a missing folder", enc, priv_, (dir_.Path() / "no/x").native(), Step::kWrite, ""},
      {"output is the encrypted file", enc, priv_, enc.native(), Step::kWrite,
       "is the encrypted file being read"},
  };
  for (const Case& c : cases) {
    // With replace off, an output left by one case would also make a later case with the same
    // output path fail at the wrong step.
    auto opened = DecryptRaw(c.enc.native(), c.key.native(), c.out, /*replace=*/false);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error().step, c.stage) << c.name;
    EXPECT_THAT(opened.error().error.Text(), HasSubstr(c.text)) << c.name;
  }
  // Only the two keys and the three sealed inputs remain: no "doc", "cut" or "tiny", the names the
  // default output path would have given.
  EXPECT_EQ(Names(), (std::vector<std::string>{"cut.enc", "doc.enc", "me.pem", "other.pem", "tiny.enc"}));
}

// Without the user's say an output never replaces a file: the existing one stays as it was, nothing else is
// written, and the error names it.
TEST_F(DecryptRawTest, AnExistingOutputIsNotReplacedUnlessAllowed) {
  const std::filesystem::path enc = Seal("doc.bin.enc", test::Pattern(100));
  dir_.Write("doc.bin", "the user's own");
  // The key and the sealed file are both good, so the existing output is the only reason left to
  // refuse.
  auto refused = DecryptRaw(enc.native(), priv_.native(), "", /*replace=*/false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().step, Step::kWrite);
  EXPECT_EQ(refused.error().error.Text(), RawRefusalError((dir_.Path() / "doc.bin").native()).Text());
  EXPECT_EQ(dir_.Read("doc.bin"), "the user's own");
  // The listing shows that the refusal left no temporary file beside the existing one.
  EXPECT_EQ(Names(), (std::vector<std::string>{"doc.bin", "doc.bin.enc", "me.pem", "other.pem"}));
  auto replaced = DecryptRaw(enc.native(), priv_.native(), "", /*replace=*/true);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().error.Text();
  // The old text has 14 characters, so a size of 100 shows that the plaintext took its place.
  EXPECT_EQ(dir_.Read("doc.bin").size(), 100u);
}

// Covers each way to a name: the suffix stripped, a suffix in the wrong case, no suffix, a file
// named only ".enc" inside a folder, and a given output, which wins over the suffix rule.
TEST(RawOutputPathForTest, TheSuffixIsStrippedOrDecAdded) {
  EXPECT_EQ(RawOutputPathFor("report.pdf.enc", ""), "report.pdf");
  EXPECT_EQ(RawOutputPathFor("report.pdf.ENC", ""), "report.pdf.ENC.dec");
  EXPECT_EQ(RawOutputPathFor("blob", ""), "blob.dec");
  EXPECT_EQ(RawOutputPathFor("dir/.enc", ""), "dir/.enc.dec");
  EXPECT_EQ(RawOutputPathFor("report.pdf.enc", "x.bin"), "x.bin");
}

}  // namespace
}  // namespace quorvane::encryptor
