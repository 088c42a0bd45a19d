// The usage text, byte for byte, and the layout its readers rely on.
#include "cmd/quorvane-setup/usage.h"

#include <fstream>

#include <gtest/gtest.h>

#include "test/testing.h"

namespace quorvane::setupcli {
namespace {

TEST(UsageTest, Golden) {
  std::ifstream in(test::SourcePath("cmd/quorvane-setup/testdata/usage.txt"));
  const std::string golden(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(UsageText(), golden);
}

// 55 lines ending in a line feed; every entry line has its description in column 44, every continuation
// is indented by 43 blanks, and an entry too long for the column stands alone.
TEST(UsageTest, Layout) {
  const std::string usage = UsageText();
  ASSERT_TRUE(usage.ends_with('\n'));
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < usage.size();) {
    const std::size_t end = usage.find('\n', start);
    lines.push_back(usage.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(lines.size(), 55u);
  const std::string indent(43, ' ');
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    SCOPED_TRACE(line);
    if (line.starts_with(indent)) {
      EXPECT_NE(line[43], ' ');
    } else if (line.starts_with("  -") || line.starts_with("  business --")) {
      const std::size_t gap = line.find("  ", 2);
      if (gap == std::string::npos) {
        ASSERT_LT(i + 1, lines.size());
        EXPECT_TRUE(lines[i + 1].starts_with(indent)) << "an entry alone has its description below";
      } else {
        EXPECT_EQ(line.find_first_not_of(' ', gap), 43u);
      }
    }
  }
}

}  // namespace
}  // namespace quorvane::setupcli
