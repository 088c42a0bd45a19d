/*
 * Holds RawMember to two answers: the exact slice written in a table, and the value the binding
 * decodes from the same text. Each table text is parsed whole and scanned for `signature`; a slice
 * that is found is parsed on its own and compared with the field of a decoded Request. Deep and
 * very wide objects are then checked by slice alone.
 */
#include "platform/json/raw.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/json/binding.h"
#include "platform/json/reader.h"

namespace quorvane::json {
namespace {

// The record a request would be read into; RawMember must find the bytes of what lands in `signature`.
struct Request {
  std::string filename;
  Value signature;
  static constexpr auto JsonFields() {
    return std::tuple{Field("filename", &Request::filename), Field("signature", &Request::signature)};
  }
};

TEST(RawMemberTest, GivesTheBytesTheBindingReads) {
  // In the repeated key case the third key overwrites the value at the first place, leaving
  // signature=3 then Signature=2; the last match in that order is 2.
  const struct {
    std::string_view name;
    std::string text;
    std::optional<std::string_view> want;
  } kCases[] = {
      {"spacing, numbers and escapes as written",
       R"({"filename":"a","signature": { "b" : 1.50, "c":"\u00e9\/<", "d":[1e3 ,-0] } ,"z":[]})",
       R"({ "b" : 1.50, "c":"\u00e9\/<", "d":[1e3 ,-0] })"},
      {"member order kept", R"({"signature":{"z":1,"a":2}})", R"({"z":1,"a":2})"},
      {"a scalar", R"({"signature":12345678901234567890123})", "12345678901234567890123"},
      {"a string with brackets and quotes", R"({"x":"}\"{","signature":"]\\\"}"})", R"("]\\\"}")"},
      {"null", R"({"signature":null})", "null"},
      {"key spelled with an escape", R"({"sig\u006eature":[true]})", "[true]"},
      {"key in another case", R"({"SIGNATURE":{}})", "{}"},
      {"of keys in several cases the last", R"({"signature":1,"Signature":2})", "2"},
      {"a repeated key keeps its first place", R"({"signature":1,"Signature":2,"signature":3})", "2"},
      {"byte order mark and blanks", "\xEF\xBB\xBF \n{ \"signature\" :\t[ ] }\n", "[ ]"},
      {"nested keys are not members", R"({"outer":{"signature":1}})", std::nullopt},
      {"absent", R"({"filename":"signature"})", std::nullopt},
      {"empty object", "{}", std::nullopt},
      {"not an object", R"(["signature",1])", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto parsed = Parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
    const auto got = RawMember(c.text, "signature");
    EXPECT_EQ(got, c.want);
    if (!got || !parsed->is_object()) {
      continue;
    }
    auto bound = Decode<Request>(*parsed);
    ASSERT_TRUE(bound.has_value());
    auto raw = Parse(*got);
    ASSERT_TRUE(raw.has_value());
    // Equal ignores how a number is spelled, so the bytes themselves rest on the check against
    // `want`.
    EXPECT_TRUE(Equal(*raw, bound->signature)) << WriteCompact(bound->signature);
  }
}

TEST(RawMemberTest, DeepAndWideTextsAreScannedInOnePass) {
  // The scan counts brackets instead of recursing; `signature` is found only if the count returns
  // to zero at the 900th closing one.
  std::string deep = "{\"pad\":" + std::string(900, '[') + std::string(900, ']') + ",\"signature\":\"s\"}";
  EXPECT_EQ(RawMember(deep, "signature"), "\"s\"");

  std::string wide = "{";
  // All these keys differ, so the scan keeps 200,000 members and relies on its hash index to look
  // for repeats.
  for (int i = 0; i < 200'000; ++i) {
    wide += "\"k" + std::to_string(i) + "\":0,";
  }
  wide += "\"signature\":1}";
  EXPECT_EQ(RawMember(wide, "signature"), "1");
}

}  // namespace
}  // namespace quorvane::json
