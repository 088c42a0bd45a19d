#include "internal/pemio/pem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/testing.h"

namespace quorvane::pemio {
namespace {

std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(EncodeBlockTest, WritesSixtyFourColumnLines) {
  Block block{.type = "TEST", .headers = {}, .bytes = test::Pattern(100)};
  auto text = EncodeBlock(block);
  ASSERT_TRUE(text.has_value());
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text->size();) {
    auto nl = text->find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    lines.push_back(text->substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "-----BEGIN TEST-----");
  EXPECT_EQ(lines[1].size(), 64u);
  EXPECT_EQ(lines[2].size(), 64u);
  EXPECT_EQ(lines[3].size(), 8u);  // 100 bytes are 136 characters
  EXPECT_EQ(lines[4], "-----END TEST-----");

  auto back = DecodeBlock(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->block.type, "TEST");
  EXPECT_EQ(back->block.bytes, block.bytes);
  EXPECT_TRUE(back->rest.empty());
}

TEST(EncodeBlockTest, HeadersComeFirstWithProcTypeLeading) {
  Block block{.type = "X", .headers = {{"Zeta", "1"}, {"Alpha", "2"}, {"Proc-Type", "4,ENCRYPTED"}}, .bytes = Bytes("hi")};
  auto text = EncodeBlock(block);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\nAlpha: 2\nZeta: 1\n\naGk=\n-----END X-----\n");
  auto back = DecodeBlock(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->block.headers, block.headers);
  EXPECT_EQ(back->block.bytes, block.bytes);

  block.headers = {{"a:b", "c"}};
  EXPECT_FALSE(EncodeBlock(block).has_value());
}

TEST(EncodeBlockTest, EmptyBlock) {
  auto text = EncodeBlock(Block{.type = "E", .headers = {}, .bytes = {}});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "-----BEGIN E-----\n-----END E-----\n");
  auto back = DecodeBlock(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->block.bytes.empty());
}

TEST(DecodeBlockTest, FindsTheFirstGoodBlock) {
  const struct {
    std::string_view name, text, type, bytes, rest;
  } kCases[] = {
      {"plain", "-----BEGIN A-----\naGk=\n-----END A-----\n", "A", "hi", ""},
      {"text before", "some words\n\n-----BEGIN A-----\naGk=\n-----END A-----\n", "A", "hi", ""},
      {"blocks after stay in rest", "-----BEGIN A-----\naGk=\n-----END A-----\n-----BEGIN B-----\n", "A", "hi",
       "-----BEGIN B-----\n"},
      {"CRLF and trailing blanks", "-----BEGIN A-----  \r\naG\r\nk=\t\r\n-----END A----- \r\nnext", "A", "hi",
       "next"},
      {"blanks inside base64", "-----BEGIN A-----\na G k =\n-----END A-----", "A", "hi", ""},
      {"wrong END type passed over", "-----BEGIN A-----\naGk=\n-----END B-----\n-----BEGIN C-----\nYWI=\n-----END C-----\n",
       "C", "ab", ""},
      {"bad base64 passed over", "-----BEGIN A-----\n!!!!\n-----END A-----\n-----BEGIN C-----\nYWI=\n-----END C-----\n",
       "C", "ab", ""},
      {"junk after END passed over",
       "-----BEGIN A-----\naGk=\n-----END A-----junk\n-----BEGIN C-----\nYWI=\n-----END C-----\n", "C", "ab", ""},
      {"BEGIN inside a line is not one", "x-----BEGIN A-----\naGk=\n-----END A-----\n", "", "", ""},
      {"type line without closing dashes", "-----BEGIN A\naGk=\n-----END A-----\n", "", "", ""},
      {"no END", "-----BEGIN A-----\naGk=\n", "", "", ""},
      {"nothing", "just text", "", "", ""},
      {"empty", "", "", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeBlock(c.text);
    if (c.type.empty()) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->block.type, c.type);
    EXPECT_EQ(std::string(got->block.bytes.begin(), got->block.bytes.end()), c.bytes);
    EXPECT_EQ(got->rest, c.rest);
  }
}

TEST(DecodeBlockTest, ReadsHeaders) {
  auto got = DecodeBlock("-----BEGIN A-----\nKey: value \nOther:x\n\naGk=\n-----END A-----\n");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->block.headers, (std::map<std::string, std::string>{{"Key", "value"}, {"Other", "x"}}));
  EXPECT_EQ(got->block.bytes, Bytes("hi"));
  // Headers that run to the end of the text leave no block.
  EXPECT_FALSE(DecodeBlock("-----BEGIN A-----\nKey: value\n").has_value());
}

}  // namespace
}  // namespace quorvane::pemio
