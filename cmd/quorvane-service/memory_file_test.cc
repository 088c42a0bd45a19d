#include "cmd/quorvane-service/memory_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include "internal/config/files.h"

namespace quorvane::service {
namespace {

std::string ReadBack(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The verifier reads a memory file by its path as any regular file, whole, as often as it likes; once the
// object is gone, so is the path.
TEST(MemoryFileTest, ReadableByItsPathAsARegularFileUntilItGoes) {
  std::string path;
  {
    std::string bytes(3 << 20, 'x');
    bytes[12345] = '\0';
    auto file = MemoryFile::Create("document.pdf", bytes);
    ASSERT_TRUE(file) << file.error().Text();
    path = file->Path();
    EXPECT_EQ(ReadBack(path), bytes);
    EXPECT_EQ(ReadBack(path), bytes);  // each open starts at the beginning
    auto read = config::ReadFile(path);
    ASSERT_TRUE(read) << read.error().Text();
    EXPECT_EQ(*read, bytes);

    auto empty = MemoryFile::Create("document.pdf.vrfy", std::string_view());
    ASSERT_TRUE(empty);
    EXPECT_EQ(ReadBack(empty->Path()), "");
    EXPECT_NE(empty->Path(), path);
  }
  struct stat st {};
  EXPECT_NE(::stat(path.c_str(), &st), 0) << path << " outlived its file";
}

}  // namespace
}  // namespace quorvane::service
