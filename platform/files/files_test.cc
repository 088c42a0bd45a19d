#include "platform/files/files.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/temp_dir.h"
#include "test/testing.h"

namespace quorvane::files {
namespace {

namespace fs = std::filesystem;

using ::testing::HasSubstr;

// BindSocket leaves a listening-less Unix socket at `path`, which no open can read.
void BindSocket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.native().size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ::close(fd);
}

// Every kind of entry in the place of a file, and a link to each: only a regular file (or a link to one)
// opens and reads; the rest is refused at once, naming the path, without waiting for a pipe's writer or
// reading a device that never ends.
TEST(OpenRegularFileTest, OnlyARegularFileOrALinkToOneOpens) {
  test::TempDir dir;
  const test::NoDocuments none = test::MakeNoDocuments(dir.Path());
  const fs::path file = dir.Write("did.json", "{}\n");
  const fs::path folder = dir.Path() / "folder";
  fs::create_directory(folder);
  const fs::path socket = dir.Path() / "socket";
  BindSocket(socket);
  const struct {
    std::string_view name;
    fs::path target;
    bool opens;
  } kCases[] = {
      {"regular file", file, true},
      {"named pipe", none.pipe, false},
      {"character device", none.device, false},
      {"endless device", "/dev/zero", false},
      {"folder", folder, false},
      {"socket", socket, false},
  };
  for (const auto& c : kCases) {
    const fs::path link = dir.Path() / ("link to " + std::string(c.name));
    fs::create_symlink(c.target, link);
    for (const fs::path& path : {c.target, link}) {
      SCOPED_TRACE(path.native());
      auto opened = OpenRegularFile(path);
      auto read = ReadFile(path);
      if (c.opens) {
        EXPECT_TRUE(opened.has_value()) << opened.error().Text();
        EXPECT_EQ(read.value_or("(failed)"), "{}\n");
        continue;
      }
      ASSERT_FALSE(opened.has_value());
      ASSERT_FALSE(read.has_value());
      // A socket cannot even be opened ("no such device or address"); the others open and are refused.
      const std::string want = c.target == socket ? "open " + path.native() + ": "
                                                  : "open " + path.native() + ": not a regular file";
      EXPECT_THAT(opened.error().Text(), HasSubstr(want));
      EXPECT_THAT(read.error().Text(), HasSubstr(want));
    }
  }
  auto missing = ReadFile(dir.Path() / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(errors::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Text(), "open " + (dir.Path() / "absent").native() + ": no such file or directory");
}

// A whole-file read holds to its limit: a file of exactly the limit reads, one byte more is refused naming
// the path and the limit; a file past the read buffer and the default room reads whole.
TEST(ReadFileTest, ReadsUpToItsLimitAndNamesPathAndLimitPastIt) {
  test::TempDir dir;
  const std::string big(3 << 20, 'x');
  EXPECT_EQ(ReadFile(dir.Write("big", big)).value_or(""), big);
  EXPECT_EQ(ReadFile(dir.Write("empty", "")).value_or("(failed)"), "");

  const struct {
    std::size_t size;
    std::size_t limit;
    std::string_view refused;  // empty: read whole
  } kCases[] = {
      {100, 100, ""},
      {101, 100, "larger than 100 bytes"},
      {64 << 10, 64 << 10, ""},
      {(64 << 10) + 1, 64 << 10, "larger than 64 KiB"},
      {(1 << 20) + 1, 1 << 20, "larger than 1 MiB"},
      {kMaxHomeFileBytes + 1, kMaxHomeFileBytes, "larger than 16 MiB"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, limit " << c.limit);
    const fs::path path = dir.Write("f", std::string(c.size, 'a'));
    auto got = c.limit == kMaxHomeFileBytes ? ReadFile(path) : ReadFile(path, c.limit);
    if (c.refused.empty()) {
      EXPECT_EQ(got.value_or("").size(), c.size);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "read " + path.native() + ": " + std::string(c.refused));
  }
}

}  // namespace
}  // namespace quorvane::files
