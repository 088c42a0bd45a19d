#include "cmd/quorvane-service/json_body.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::service {
namespace {

struct Upload {
  std::string filename;
  std::string file_content;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("filename", &Upload::filename), json::Field("file_content", &Upload::file_content)};
  }
};

https::Request WithBody(std::string body, std::size_t limit = https::kDefaultBodyLimit) {
  https::Request req;
  req.body_limit = limit;
  req.read_body = [body = std::move(body)](std::size_t max) -> errors::Result<std::string> {
    if (body.size() > max) {
      return errors::Fail("body too large");
    }
    return body;
  };
  return req;
}

// What the handler reads: the lifted text when there is one, else the bound field.
std::optional<std::string> Content(const std::string& body) {
  const auto read = ReadJsonBody(WithBody(body), "file_content");
  if (!read) {
    return std::nullopt;
  }
  const auto upload = DecodeJsonBody<Upload>(*read);
  if (!upload) {
    return std::nullopt;
  }
  return std::string(read->Lifted().value_or(upload->file_content));
}

TEST(JsonBodyTest, LiftingGivesWhatParsingWould) {
  const struct {
    std::string name;
    std::string body;
    std::optional<std::string> want;
    bool lifted;
  } kCases[] = {
      {"plain base64", R"({"filename":"a","file_content":"YWJj"})", "YWJj", true},
      {"escapes are parsed", R"({"file_content":"YW\/j\u0041"})", "YW/jA", false},
      {"another case of key", R"({"FILE_CONTENT":"YWJj"})", "YWJj", true},
      {"the last of several keys", R"({"file_content":"AAAA","File_Content":"BBBB"})", "BBBB", true},
      {"a repeated key keeps its last value", R"({"file_content":"AAAA","x":1,"file_content":"CCCC"})", "CCCC", true},
      {"no such member", R"({"filename":"a"})", "", false},
      {"a number is no text", R"({"file_content":5})", std::nullopt, false},
      {"a raw line break is no JSON", "{\"file_content\":\"YW\nJj\"}", std::nullopt, false},
      {"the rest is still checked", R"({"file_content":"YWJj",})", std::nullopt, true},
      {"nor is trailing text", R"({"file_content":"YWJj"} x)", std::nullopt, true},
      {"not JSON at all", "file_content=YWJj", std::nullopt, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Content(c.body), c.want);
    const auto read = ReadJsonBody(WithBody(c.body), "file_content");
    if (read) {
      EXPECT_EQ(read->Lifted().has_value(), c.lifted);
      EXPECT_EQ(read->text, c.body);
    }
  }
}

TEST(JsonBodyTest, BodiesOverTheLimitAreRefused) {
  EXPECT_FALSE(ReadJsonBody(WithBody(R"({"file_content":"YWJj"})", 10), "file_content").has_value());
  EXPECT_TRUE(ReadJsonBody(WithBody(R"({"a":1})", 7)).has_value());
}

TEST(JsonBodyTest, SidecarTextIsTheMemberAsSent) {
  const auto read = ReadJsonBody(WithBody(R"({"signature": { "b" : 1.50, "s":"\u00e9" } })"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(SidecarText(*read), R"({ "b" : 1.50, "s":"\u00e9" })");
  const auto none = ReadJsonBody(WithBody("{}"));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(SidecarText(*none), "null");
}

}  // namespace
}  // namespace quorvane::service
