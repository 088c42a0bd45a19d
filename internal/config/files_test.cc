/*
 * Checks that ReadRegularFile returns a large file whole and refuses a pipe, a device, a folder
 * and a missing path.
 */
#include "internal/config/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/temp_dir.h"
#include "test/testing.h"

namespace quorvane::config {
namespace {

using ::testing::HasSubstr;

TEST(ReadRegularFileTest, ReadsAFileAndRefusesWhatIsNoneAtOnce) {
  test::TempDir dir;
  // At 3 MiB the content needs several passes through the reader's 1 MiB buffer.
  const std::string big(3 << 20, 'x');  // past the read buffer
  EXPECT_EQ(ReadRegularFile(dir.Write("did.json", big)).value_or(""), big);
  const test::NoDocuments none = test::MakeNoDocuments(dir.Path());
  for (const std::filesystem::path& path : {none.pipe, none.device, dir.Path()}) {
    SCOPED_TRACE(path.native());
    auto got = ReadRegularFile(path);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Text(), HasSubstr("not a regular file"));
  }
  auto missing = ReadRegularFile(dir.Path() / "absent");
  ASSERT_FALSE(missing.has_value());
  // A missing file stays distinguishable from one of the wrong kind.
  EXPECT_TRUE(errors::IsNotExist(missing.error()));
}

}  // namespace
}  // namespace quorvane::config
