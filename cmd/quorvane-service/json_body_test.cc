#include "cmd/quorvane-service/json_body.h"

#include <gtest/gtest.h>

#include <string>

#include "cmd/quorvane-service/attachment.h"
#include "internal/crypto/sha256.h"
#include "platform/json/writer.h"
#include "platform/text/base64.h"
#include "test/testing.h"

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
  req.read_body = [body = std::move(body)](std::size_t max, const https::BodyPieces& each) -> errors::Status {
    if (body.size() > max) {
      return errors::Fail("body too large");
    }
    return each(body);
  };
  return req;
}

// HashOf is the hash the verifier would compute of the document the whole body holds, as the handler read it
// before: the body parsed whole, the member bound, its text decoded. "not JSON" when the body does not bind,
// "not base64" when the member's text is no base64.
std::string HashOf(const std::string& body) {
  const auto read = ReadJsonBody(WithBody(body));
  const auto upload = read ? DecodeJsonBody<Upload>(*read) : std::nullopt;
  if (!upload) {
    return "not JSON";
  }
  auto bytes = text::Base64Decode(upload->file_content);
  if (!bytes) {
    return "not base64";
  }
  return crypto::HexLower(*crypto::Sha256(std::span<const std::uint8_t>(*bytes)));
}

// Streamed is what the streamed reading gives for the same body, in the same terms.
std::string Streamed(const std::string& body, std::size_t piece) {
  https::Request req = WithBody(body);
  req.read_body = [&body, piece](std::size_t max, const https::BodyPieces& each) -> errors::Status {
    if (body.size() > max) {
      return errors::Fail("body too large");
    }
    for (std::size_t at = 0; at < body.size(); at += piece) {
      if (auto s = each(std::string_view(body).substr(at, piece)); !s) {
        return s;
      }
    }
    return {};
  };
  const auto read = ReadUploadBody(req);
  const auto upload = read ? DecodeJsonBody<Upload>(read->value) : std::nullopt;
  if (!upload) {
    return "not JSON";
  }
  auto hash = read->DocumentHash(upload->file_content);
  if (!hash) {
    return "failed: " + hash.error().Text();
  }
  return hash->value_or("not base64");
}

TEST(JsonBodyTest, AStreamedUploadHashesWhatTheWholeBodyHolds) {
  const std::string doc = text::Base64Encode(test::Pattern(5000));
  const std::string kBodies[] = {
      R"({"filename":"a","file_content":")" + doc + R"(","signature":{"b":1.50}})",
      R"({"signature":null,"file_content":"YWJj","filename":"a"})",
      R"({"file_content":"YW\/jA"})",
      R"({"FILE_CONTENT":"YWJj"})",
      R"({"file_content":"AAAA","File_Content":"BBBB"})",
      R"({"file_content":"AAAA","x":1,"file_content":"CCCC"})",
      R"({"file_content":"AAAA","file_content":""})",
      // The member again under keys that differ in case: the binding reads the last key as the reader keeps
      // them (a repeated key at its first place, with its last value), whichever string came last.
      R"({"FILE_CONTENT":"","file_content":")" + doc + R"(","FILE_CONTENT":"","signature":{}})",
      R"({"FILE_CONTENT":"","file_content":"!!!!","FILE_CONTENT":""})",
      R"({"file_content":")" + doc + R"(","FILE_CONTENT":"","file_content":"AAAA"})",
      R"({"file_content":"AAAA","File_Content":"!!!!","file_content":"BBBB"})",
      R"({"file_content":"AAAA","File_Content":")" + doc + R"(","file_content":"!!!!","FILE_content":null})",
      R"({"file_content":"AAAA","File_Content":"BBBB","File_Content":5})",
      R"({"file_content":"AAAA","FILE_CONTENT":"BBBB","file_content":"CCCC"})",
      // A byte-order mark before the body, and nowhere else.
      "\xEF\xBB\xBF{\"file_content\":\"YWJj\"}",
      "\xEF\xBB\xBF\t{\"file_content\":\"YWJj\"}",
      "\n\xEF\xBB\xBF{\"file_content\":\"YWJj\"}",
      "\xEF\xBB{\"file_content\":\"YWJj\"}",
      R"({"file_content":""})",
      R"({"file_content":null})",
      R"({"filename":"a"})",
      R"({"nested":{"file_content":"AAAA"}})",
      R"({"file_content":"YWJ"})",
      R"({"file_content":"YW!j"})",
      R"({"file_content":"YWJj"} )",
      R"({"file_content":5})",
      "{\"file_content\":\"YW\nJj\"}",
      R"({"file_content":"YWJj",})",
      R"({"file_content":"YWJj"} x)",
      R"([{"file_content":"YWJj"}])",
      "file_content=YWJj",
      "",
      "null",
  };
  for (const std::string& body : kBodies) {
    SCOPED_TRACE(body.substr(0, 80));
    const std::string want = HashOf(body);
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4096}}) {
      SCOPED_TRACE(piece);
      EXPECT_EQ(Streamed(body, piece), want);
    }
  }
}

TEST(JsonBodyTest, AnAttachmentBindsAsTheWholeBody) {
  // The name is moved out of the parsed body rather than copied: it binds as the record binding reads it.
  const std::string long_name(100000, 'n');
  const std::string kBodies[] = {
      R"({"filename":"a","FILENAME":null,"signature":{"x":[1,2]},"audit":true})",
      R"({"filename":"a","FileName":"b"})",
      R"({"FILENAME":"b","filename":"a","FILENAME":"c"})",
      R"({"filename":null})",
      R"({"filename":"a","FILENAME":5})",
      R"({"filename":["a"]})",
      R"({"filename":"a","signature":"not an object"})",
      R"({"filename":"a","audit":"yes"})",
      R"({"filename":")" + long_name + R"(é","file_content":"YWJj"})",
      R"([{"filename":"a"}])",
  };
  for (const std::string& body : kBodies) {
    SCOPED_TRACE(body.substr(0, 80));
    const auto read = ReadJsonBody(WithBody(body));
    const auto whole = read ? DecodeJsonBody<VerifyAttachmentRequest>(*read) : std::nullopt;
    const bool refused = !whole || !(whole->signature.is_object() || whole->signature.is_null());
    const auto attachment = ReadAttachment(WithBody(body));
    ASSERT_EQ(attachment.has_value(), !refused);
    if (attachment) {
      EXPECT_EQ(attachment->request.filename, whole->filename);
      EXPECT_EQ(attachment->request.audit, whole->audit);
      EXPECT_EQ(json::WriteCompact(attachment->request.signature), json::WriteCompact(whole->signature));
      EXPECT_EQ(attachment->sidecar, SidecarText(*read));
    }
  }
}

TEST(JsonBodyTest, BodiesOverTheLimitAreRefused) {
  EXPECT_FALSE(ReadUploadBody(WithBody(R"({"file_content":"YWJj"})", 10)).has_value());
  EXPECT_FALSE(ReadJsonBody(WithBody(R"({"a":12})", 7)).has_value());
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
