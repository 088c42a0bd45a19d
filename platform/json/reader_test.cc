/*
 * Runs JSON texts through Parse, ParseFirst, ParseTaking and the two variants with a chosen cut
 * size, then checks the value, often as the writer spells it, or the text of the error. Parse
 * reads strings apart from the parser only from 4096 bytes on, so on short texts it serves as the
 * reference that the variants, with cut sizes of a few bytes, must match in value and in message.
 * Larger texts then take the same paths at the real size.
 */
#include "platform/json/reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json/writer.h"

namespace quorvane::json {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ParseTest, KeepsNumbersAndMemberOrder) {
  // The parser is shown a padded zero for each of these numbers and the builder puts the saved
  // literal back, so 1E+400 never overflows a double and 1.50 keeps its last zero.
  auto v = Parse(R"({"z": 12345678901234567890123, "a": 1.50, "m": -0, "e": 1E+400, "f": 0.1e-7})");
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(WriteCompact(*v), R"({"z":12345678901234567890123,"a":1.50,"m":-0,"e":1E+400,"f":0.1e-7})");
}

TEST(ParseTest, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  auto v = Parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(WriteCompact(*v), R"({"a":3,"b":2})");
  // Past the size where the reader indexes keys, too.
  std::string big = "{";
  // Keys are compared one by one until an object has 16 members; storing k16 builds the index. The
  // second k3 is then found through it at place 3, so the size stays 40.
  for (int i = 0; i < 40; ++i) {
    big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  }
  big += "\"k3\":\"last\"}";
  auto w = Parse(big);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->members().size(), 40u);
  EXPECT_EQ(w->StringAt("k3"), "last");
  EXPECT_EQ(w->members()[3].first, "k3");
}

TEST(ParseTest, ReplacesBadUtf8AndLoneSurrogates) {
  const struct {
    std::string in, want;
  } kCases[] = {
      {"\"a\xff" "b\"", "a\xEF\xBF\xBD" "b"},
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate, byte by byte
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // truncated sequence
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00x")", "\xEF\xBF\xBDx"},
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\u00e9\n\/")", "\xC3\xA9\n/"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto v = Parse(c.in);
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    EXPECT_EQ(v->text(), c.want);
  }
}

TEST(ParseTest, MalformedInputIsOneLineNamingThePosition) {
  // The texts with a NUL give their length, since a std::string made from the bare literal would
  // end at that byte. The reader hands the parser \x01 in its place, which is refused where it
  // stands: column 3 for the byte after {}.
  const struct {
    std::string in, want;
  } kCases[] = {
      {"", "line 1, column 1"},
      {"{\n  \"a\": x\n}", "line 2, column 8"},
      {"[1,]", "line 1, column 4"},
      {"{\"a\":1} trailing", "line 1, column 11"},
      {"\"ctl\x01\"", "line 1"},
      {"01", "line 1"},
      {"-", "line 1"},
      {"1.", "line 1"},
      {"[1e]", "line 1"},
      {"[.5]", "line 1"},
      {"[+1]", "line 1"},
      {"[1 2]", "line 1"},
      {"{\"a\" 1}", "line 1"},
      {"nul", "line 1"},
      // A NUL byte does not end the text early.
      {std::string("{}\0}", 4), "line 1, column 3"},
      {std::string("[1]\0", 4), "line 1, column 4"},
      {std::string("\0", 1), "line 1, column 1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto v = Parse(c.in);
    ASSERT_FALSE(v.has_value());
    std::string msg = v.error().Text();
    EXPECT_THAT(msg, HasSubstr("invalid JSON at " + c.want));
    EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
  }
  // The text the parser quotes is left out of the message, also when it holds quotes of its own.
  for (const std::string in : {"{\"k';\"\xF7}", "[\"it's'; x\" y]", "{\"a\":tr'; expected ue}"}) {
    // Each text holds a quote and semicolon that could pass for the end of the parser's excerpt.
    // Erasing up to the first such pair would leave a tail of the input in the message, so the
    // reader looks for the whole last token first.
    SCOPED_TRACE(in);
    auto v = Parse(in);
    ASSERT_FALSE(v.has_value());
    const std::string msg = v.error().Text();
    EXPECT_THAT(msg, HasSubstr("invalid JSON at line 1, column "));
    EXPECT_THAT(msg, Not(HasSubstr("'; ")));
    EXPECT_THAT(msg, Not(HasSubstr("\xF7")));
    EXPECT_THAT(msg, Not(HasSubstr("last read")));
  }
}

TEST(ParseTest, DeepNestingIsRefusedNotACrash) {
  std::string ok(500, '[');
  ok += std::string(500, ']');
  EXPECT_TRUE(Parse(ok).has_value());
  // One level too many: the builder holds kMaxDepth open frames and refuses the next bracket. The
  // brackets are balanced, so depth is the only ground for refusal.
  std::string deep(kMaxDepth + 1, '[');
  deep += std::string(kMaxDepth + 1, ']');
  auto v = Parse(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_THAT(v.error().Text(), HasSubstr("max depth"));
  // This one fails on syntax at its second byte, where an object needs a key, long before depth
  // matters.
  std::string open_only(200000, '{');
  EXPECT_FALSE(Parse(open_only).has_value());
}

TEST(ParseTest, LongStringsReadApartFromTheParserReadAsTheParserReadsThem) {
  const std::string kTexts[] = {
      R"({"a":"plain","b":["x","yz",{"c":"deep"}],"":""})",
      R"({"e":"\" \\ \/ \b \f \n \r \t \u0000 \u00e9 \u20AC \ud83d\ude00 \ud800 \udc00x \ud800\u0041"})",
      "{\"u\":\"caf\xC3\xA9 \xFF \xC0\xAF \xED\xA0\x80 \xE2\x82 \xF0\x9F\x98\x80\"}",
      R"({"key is long":"v","k":"value"} )",
      R"("top")",
      // Refused: the message names the place in the text as given.
      "{\"a\":\"one\",\"b\":\"tw\x01o\"}",
      R"({"a":"bad \x escape","b":"x"})",
      R"({"a":"\u12G4"})",
      R"({"a":"unterminated)",
      R"({"a":"x" "b":"y"})",
      R"({"a":"x"} "trailing")",
      // Strings that read as themselves, which a reader taking the text over leaves where they lie: the
      // first of them, repeated keys, keys, and refusals before, after and at such a string.
      "{\"name\":\"caf\xC3\xA9 \xF0\x9F\x98\x80 plain\",\"b\":\"second plain\",\"name\":\"third\"}",
      R"({"long key that is no value":"v","n":[1,2.5,"in an array"]})",
      "{\"a\":\"escaped \\n first\",\"b\":\"plain after\"}",
      "{\"a\":\"plain\",\"b\":\"bad \xFF after\"}",
      "[\"plain\"\n,\n x]",
      "{\"a\":\"plain \xC3\xA9\", \"b\":tru}",
      R"({"a" "plain value"})",
      R"(["plain" "next"])",
      R"({"a":"plain"}})",
      R"({"a":"plain","b":"unterminated)",
      "{\"a\":\"plain\",\"b\":\"ctl\x01\"}",
      "{\"a\":\"\\u00e9\\ud83d/\\b\",\"';\"\xF7null,\"A\":true}",
      "{\n \"c\": [\"ht\xBFps://w\",\n   \"https'; expected ://w3id.org\",\x0C \"v\": [\n7202X",
      R"({"a":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["plain")",
  };
  for (const std::string& text : kTexts) {
    SCOPED_TRACE(text);
    const auto whole = Parse(text);
    // Different sizes mix cut and uncut strings in one text, which tests the count that matches a
    // cut to its string. In the first text size 1 cuts every value but the empty one, size 2
    // leaves "x" to the parser, and size 5 cuts only "plain".
    for (std::size_t cut_from : {std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
      SCOPED_TRACE(cut_from);
      const auto cut = detail::ParseCutting(text, cut_from);
      const auto taken = detail::ParseTakingCutting(text, cut_from);
      ASSERT_EQ(cut.has_value(), whole.has_value());
      ASSERT_EQ(taken.has_value(), whole.has_value());
      if (whole) {
        EXPECT_EQ(WriteCanonical(*cut), WriteCanonical(*whole));
        EXPECT_EQ(WriteCanonical(*taken), WriteCanonical(*whole));
      } else {
        // A cut shortens what the parser sees, so its columns would be off; equal messages show
        // that a refused text was read again without cuts.
        EXPECT_EQ(cut.error().Text(), whole.error().Text());
        // Here the string's bytes have already been moved out of the text. The second reading puts
        // as many letters 'a' in their place, which keeps every later line and column.
        EXPECT_EQ(taken.error().Text(), whole.error().Text());
      }
    }
  }
  // A document-sized string goes this way in Parse itself.
  const std::string big(1 << 20, 'b');
  // The escape at the end has the string decoded rather than copied as it stands: its six
  // characters become two bytes.
  const auto v = Parse("{\"name\":\"" + big + "\\u00e9\",\"n\":1}");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->StringAt("name"), big + "\xC3\xA9");

  // Taken over, a text that is mostly one long name is held once: the name is the text's own buffer.
  std::string text = "{\"name\":\"" + big + "\",\"n\":1}";
  // Taken before the move, for comparison only. A string this long lives on the heap, so moving it
  // keeps the address; the name starts 9 bytes in and is shifted to the front of the buffer.
  const char* const buffer = text.data();
  auto taken = ParseTaking(std::move(text));
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->StringAt("name"), big);
  EXPECT_EQ(taken->StringAt("name").data(), buffer);
  EXPECT_EQ(taken->Find("n")->text(), "1");
  // Refused after it, the message is the one of the text as given.
  const std::string refused = "{\"name\":\"" + big + "\",\n\"n\":01}";
  const auto want = Parse(refused);
  ASSERT_FALSE(want.has_value());
  // The argument is a copy, so `refused` itself is not consumed.
  const auto got = ParseTaking(refused);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), want.error().Text());
  EXPECT_THAT(got.error().Text(), HasSubstr("line 2"));
}

TEST(ParseFirstTest, StopsAfterTheFirstValue) {
  // The whole text is prepared before parsing, so what follows the value is scanned too but never
  // judged. For "12 34" both literals are saved and only the first is used.
  const struct {
    std::string in, want;
  } kCases[] = {
      {R"({"a":1.50} trailing)", R"({"a":1.50})"},
      {R"({"n":12345678901234567890}{"b":2})", R"({"n":12345678901234567890})"},
      {"[1,2]\n\n", "[1,2]"},
      {"\"s\" \xff\x01", "\"s\""},
      {"12 34", "12"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto v = ParseFirst(c.in);
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    EXPECT_EQ(WriteCompact(*v), c.want);
  }
  // A value that is cut off still fails, with the position, as Parse gives it.
  for (std::string_view cut : {"", "{\"a\":", "[1,", "{\"a\":\"x"}) {
    // Empty text belongs here as well: there is no first value to stop after.
    SCOPED_TRACE(cut);
    auto v = ParseFirst(cut);
    ASSERT_FALSE(v.has_value());
    EXPECT_THAT(v.error().Text(), HasSubstr("invalid JSON at line 1"));
  }
}

TEST(ValueTest, EqualComparesByValue) {
  auto a = Parse(R"({"x":[1,{"b":true,"a":null}],"n":1.0})");
  auto b = Parse(R"({"n":1,"x":[1,{"a":null,"b":true}]})");
  // Differs from `b` only in the order of the array's elements, which counts, while member order
  // and 1.0 against 1 do not.
  auto c = Parse(R"({"n":1,"x":[{"a":null,"b":true},1]})");
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(Equal(*a, *b));
  EXPECT_FALSE(Equal(*a, *c));
}

}  // namespace
}  // namespace quorvane::json
