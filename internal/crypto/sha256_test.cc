/*
 * Checks the hash functions against known digests, then the file functions against the in-memory
 * one. Files of chosen sizes are written to a temporary directory, hashed through read, and
 * compared with OneShot over the same bytes. The failure cases compare whole error texts, so a
 * change of wording in the code under test shows up here.
 */
#include "internal/crypto/sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/testing.h"

namespace quorvane::crypto {
namespace {

using ::testing::StartsWith;

// 1 MiB is sixteen of the 64 KiB reads in HashOpenFile, so a size one byte off it is also one byte
// off a read boundary.
constexpr std::size_t kBuf = std::size_t{1} << 20;

// A failed hash gives "error", which no 64-digit result can equal, so the comparison fails instead
// of reading an absent digest.
std::string OneShot(std::span<const std::uint8_t> bytes) {
  auto d = Sha256(bytes);
  return d ? HexLower(*d) : "error";
}

TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(HexLower(*Sha256(std::string_view(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexLower(*Sha256(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // In parts, empty ones too, the digest is the same.
  auto stream = Sha256Stream::New();
  ASSERT_TRUE(stream.has_value());
  for (std::string_view part : {"a", "", "bc"}) {
    ASSERT_TRUE(stream->Update(std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size())));
  }
  auto digest = stream->Finish();
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(HexLower(*digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

class HashFileTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
};

TEST_F(HashFileTest, MatchesOneShotAroundBufferEdges) {
  // The last size is 3145735 bytes: 48 full reads and one of 7. Size 0 meets the end of the file
  // on the first read.
  const std::size_t kSizes[] = {0, 1, kBuf - 1, kBuf, kBuf + 1, 3 * kBuf + 7};
  for (std::size_t size : kSizes) {
    SCOPED_TRACE(size);
    auto bytes = test::Pattern(size);
    auto got = HashFile(dir_.Write("f", bytes));
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, OneShot(bytes));
    // This is the length of the hexadecimal text, not of the file.
    EXPECT_EQ(got->size(), 64u);
  }
}

TEST_F(HashFileTest, ReportsWhatFailed) {
  auto missing = HashFile(dir_.Path() / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "failed to open file for hashing: open " + (dir_.Path() / "absent").string() + ": no such file or directory");
  EXPECT_TRUE(errors::IsNotExist(missing.error()));

  // What is no file is refused when opened, at once: a pipe is not waited on, a device not read.
  const test::NoDocuments none = test::MakeNoDocuments(dir_.Path());
  for (const std::filesystem::path& path : {dir_.Path(), none.pipe, none.device}) {
    SCOPED_TRACE(path.native());
    auto refused = HashFile(path);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Text(),
              "failed to open file for hashing: open " + path.native() + ": not a regular file");
  }

  // HashFile would refuse the directory when opening it. Linux lets a directory be opened for
  // reading but fails the read, so passing the descriptor directly reaches the read error.
  const int folder = ::open(dir_.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  auto unreadable = HashOpenFile(folder, dir_.Path());
  ::close(folder);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().Text(), "failed to hash file: read " + dir_.Path().string() + ": is a directory");
}

TEST_F(HashFileTest, HashOpenFileCountsTheBytesFromTheOffset) {
  const std::size_t kSizes[] = {0, kBuf, kBuf + 1};
  for (std::size_t size : kSizes) {
    SCOPED_TRACE(size);
    // Three bytes more than size, so that exactly size bytes remain after the seek to offset 3.
    auto bytes = test::Pattern(size + 3);
    auto path = dir_.Write("f", bytes);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 3, SEEK_SET), 3);
    auto got = HashOpenFile(fd, path);
    ::close(fd);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->hex, OneShot(std::span(bytes).subspan(3)));
    EXPECT_EQ(got->size, size);
  }
}

}  // namespace
}  // namespace quorvane::crypto
