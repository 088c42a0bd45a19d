/*
 * Exercises the binding from both sides through one record, Doc, that has a field of nearly every
 * supported kind. Encode is checked through the text that WriteCompact or WriteIndented makes of
 * it, and DecodeText through the fields it fills or the exact error it returns. The last test
 * joins the two by writing, reading and writing again.
 */
#include "platform/json/binding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvane::json {
namespace {

using ::testing::HasSubstr;

struct Key {
  std::string id;
  std::string type;
  static constexpr auto JsonFields() {
    // Without kOmitEmpty an empty id is still written, while an empty type is left out.
    return std::tuple{Field("id", &Key::id), Field("type", &Key::type, kOmitEmpty)};
  }
};

struct Doc {
  std::string version;
  int count = 0;
  bool enabled = false;
  double ratio = 0;
  std::uint64_t big = 0;
  std::vector<Key> keys;
  std::optional<std::vector<std::string>> tags;  // never set stays apart from empty
  std::map<std::string, std::string> labels;
  std::optional<std::map<std::string, int>> limits;
  std::string note;
  Value extra;
  static constexpr auto JsonFields() {
    return std::tuple{Field("version", &Doc::version),
                      Field("count", &Doc::count, kOmitEmpty),
                      Field("enabled", &Doc::enabled),
                      Field("ratio", &Doc::ratio, kOmitEmpty),
                      Field("big", &Doc::big, kOmitEmpty),
                      Field("keys", &Doc::keys, kOmitEmpty),
                      Field("tags", &Doc::tags),
                      Field("labels", &Doc::labels, kOmitEmpty),
                      Field("limits", &Doc::limits),
                      Field("note", &Doc::note, kOmitEmpty),
                      Field("extra", &Doc::extra, kOmitEmpty)};
  }
};

TEST(BindingTest, WritesFieldsInRecordOrderLeavingOutEmpty) {
  Doc d;
  d.version = "2.0";
  // enabled, tags and limits lack kOmitEmpty, so they appear even when false or absent; the other
  // empty fields vanish.
  EXPECT_EQ(WriteCompact(Encode(d)), R"({"version":"2.0","enabled":false,"tags":null,"limits":null})");
  d.tags = std::vector<std::string>{};
  // Given with zeta first but expected with Alpha first: the map sorts by character value, and
  // upper-case letters come before lower-case ones.
  d.labels = {{"zeta", "z"}, {"Alpha", "<a>"}};
  d.limits = std::map<std::string, int>{};
  d.keys.push_back({"k1", ""});
  d.ratio = 0.5;
  // The largest 64-bit unsigned value. A detour through double would round it to
  // 18446744073709551616.
  d.big = 18446744073709551615u;
  EXPECT_EQ(WriteCompact(Encode(d)),
            R"({"version":"2.0","enabled":false,"ratio":0.5,"big":18446744073709551615,"keys":[{"id":"k1"}],)"
            R"("tags":[],"labels":{"Alpha":"\u003ca\u003e","zeta":"z"},"limits":{}})");
}

TEST(BindingTest, ReadsKeysExactlyThenWithoutCaseIgnoringUnknown) {
  auto d = DecodeText<Doc>(
      R"({"VERSION":"x","version":"exact","Count":3,"unknown":{"deep":[1]},"KEYS":[{"ID":"a","Type":"t"}],)"
      R"("tags":null,"labels":null,"limits":{"a":1},"note":null})");
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  // VERSION also matches this field without case and sets "x" first; the later, exact key then
  // replaces it.
  EXPECT_EQ(d->version, "exact");
  EXPECT_EQ(d->count, 3);
  ASSERT_EQ(d->keys.size(), 1u);
  EXPECT_EQ(d->keys[0].id, "a");
  EXPECT_EQ(d->keys[0].type, "t");
  // Null leaves the optional unset, whereas the [] read further down must give a list that is
  // present and empty.
  EXPECT_FALSE(d->tags.has_value());
  EXPECT_TRUE(d->labels.empty());
  ASSERT_TRUE(d->limits.has_value());
  EXPECT_EQ(d->limits->at("a"), 1);
  auto empty_list = DecodeText<Doc>(R"({"tags":[]})");
  ASSERT_TRUE(empty_list.has_value());
  ASSERT_TRUE(empty_list->tags.has_value());
  EXPECT_TRUE(empty_list->tags->empty());
}

TEST(BindingTest, TypeMismatchIsAClearError) {
  // The whole message is compared, path included. The count cases take separate routes: "3" is not
  // a number at all, 1.5 is no integer, and 99999999999 fits 64 bits but not int. The last case
  // fails at the top level, so it names no field.
  const struct {
    std::string in, want;
  } kCases[] = {
      {R"({"count":"3"})", R"(field "count": cannot read string as number)"},
      {R"({"count":1.5})", R"(field "count": cannot read number 1.5 as integer)"},
      {R"({"count":99999999999})", R"(field "count": cannot read number 99999999999 as integer)"},
      {R"({"big":-1})", R"(field "big": cannot read number -1 as unsigned integer)"},
      {R"({"keys":[{"id":1}]})", R"(field "keys[0].id": cannot read number 1 as string)"},
      {R"({"labels":{"a":true}})", R"(field "labels.a": cannot read bool as string)"},
      {R"({"enabled":"yes"})", R"(field "enabled": cannot read string as bool)"},
      {R"([])", R"(cannot read array as object)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto d = DecodeText<Doc>(c.in);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().Text(), c.want);
  }
}

TEST(BindingTest, RoundTripKeepsValues) {
  Doc d;
  d.version = "v";
  d.count = -7;
  // Below the 1e-6 limit of FloatLiteral, so it is written with an exponent, and without the
  // padding zero of "1e-07".
  d.ratio = 1e-7;
  // The trailing zero is deliberate input: if the literal were turned into a double on the way, it
  // would come back as 1.5 and the texts would differ.
  d.extra = Value::MakeObject({{"n", Value::Number("1.50")}});
  std::string text = WriteIndented(Encode(d));
  EXPECT_THAT(text, HasSubstr("\"ratio\": 1e-7"));
  auto back = DecodeText<Doc>(text);
  ASSERT_TRUE(back.has_value());
  // Comparing the two texts covers the unset fields as well, with no need for an equality operator
  // on Doc.
  EXPECT_EQ(WriteIndented(Encode(*back)), text);
}

}  // namespace
}  // namespace quorvane::json
