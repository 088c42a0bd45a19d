/*
 * Runs one reply with a member of each kind through ValueText, TrueAt and StringAt, then checks
 * that unusable texts give an empty object.
 */
#include "platform/json/lenient.h"

#include <gtest/gtest.h>

namespace quorvane::json {
namespace {

TEST(LenientTest, ReadsWhatIsThereAndNothingElse) {
  const Value reply = ObjectOrEmpty(
      R"({"version":"2.1","build":7,"ok":true,"no":false,"flag":"true","nil":null,"list":[1,"a"],"obj":{"k":"<v>"}})");
  const struct {
    std::string_view key;
    std::string_view text;  // ValueText
    bool is_true;           // TrueAt
    std::string_view string_at;
  } kCases[] = {
      {"version", "2.1", false, "2.1"},   {"build", "7", false, ""},
      {"ok", "true", true, ""},           {"no", "false", false, ""},
      {"flag", "true", false, "true"},    {"nil", "<nil>", false, ""},
      {"list", R"([1,"a"])", false, ""},  {"obj", R"({"k":"<v>"})", false, ""},
      {"missing", "<nil>", false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    // For "missing", Find gives a null pointer, which ValueText must show just like the null of
    // "nil".
    EXPECT_EQ(ValueText(reply.Find(c.key)), c.text);
    EXPECT_EQ(TrueAt(reply, c.key), c.is_true);
    EXPECT_EQ(reply.StringAt(c.key), c.string_at);
  }
}

TEST(LenientTest, AnythingButAnObjectIsEmpty) {
  // Two kinds of failure meet here: "[1,2]", "\"ok\"" and "null" are valid JSON but not objects,
  // while the others do not parse.
  for (std::string_view text : {"", "not json", "[1,2]", "\"ok\"", "null", "{\"cut\":"}) {
    SCOPED_TRACE(text);
    const Value v = ObjectOrEmpty(text);
    EXPECT_TRUE(v.is_object());
    EXPECT_TRUE(v.members().empty());
  }
}

}  // namespace
}  // namespace quorvane::json
