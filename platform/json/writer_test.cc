/*
 * Checks the exact bytes the JSON writers produce. The canonical tests mostly parse a text and
 * write it back, so they cover reader and writer together; others build Values directly to reach
 * states such as bad bytes or repeated keys without the reader. The remaining tests compare
 * compact, indented and sorted output with hand-made text, and hold the size count and the
 * piecewise writer to what Write returns.
 */
#include "platform/json/writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/json/reader.h"

namespace quorvane::json {
namespace {

// A failed parse is recorded with the input and gives an empty string, so the optional is not
// dereferenced and the calling test goes on to its next case.
std::string Canonical(std::string_view text) {
  auto v = Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? WriteCanonical(*v) : "";
}

// Inputs and results are compared as bytes. The key é comes after z because its first byte, 0xC3,
// is greater than 0x7A. The writer itself would print a repeated key twice, so the duplicate case
// relies on the reader keeping only the last member.
TEST(CanonicalTest, HostileInputByteForByte) {
  const struct {
    std::string name, in, want;
  } kCases[] = {
      {"sorted byte-wise, capitals first", R"({"fileSize":1,"b":2,"fileName":3,"B":4,"é":5,"z":6})",
       "{\"B\":4,\"b\":2,\"fileName\":3,\"fileSize\":1,\"z\":6,\"\xC3\xA9\":5}"},
      {"nested sorted, arrays in order", R"({"b":[{"y":1,"x":2}],"a":{}})", R"({"a":{},"b":[{"x":2,"y":1}]})"},
      {"html and slash raw", R"("<a href=\"/x\">&amp;</a>")", R"("<a href=\"/x\">&amp;</a>")"},
      {"short escapes", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {"other controls", R"("\u0001\u001f\u0000")", R"("\u0001\u001f\u0000")"},
      {"del raw", "\"\x7f\"", "\"\x7f\""},
      {"line separators", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"non-ascii raw", R"("\u00e9\u4e2d")", "\"\xC3\xA9\xE4\xB8\xAD\""},
      {"escaped solidus unescaped", R"("a\/b")", R"("a/b")"},
      {"invalid utf-8", "\"\xff\"", "\"\xEF\xBF\xBD\""},
      {"lone surrogate", R"("\udead")", "\"\xEF\xBF\xBD\""},
      {"numbers as written", R"([1.50,-0,1e3,1E-3,12345678901234567890123456789,0.000001,9007199254740993])",
       R"([1.50,-0,1e3,1E-3,12345678901234567890123456789,0.000001,9007199254740993])"},
      {"duplicate keys: last wins", R"({"a":1,"a":2})", R"({"a":2})"},
      {"literals and white space", " {\n\t\"t\" : true , \"f\":false,\"n\" :null } ",
       R"({"f":false,"n":null,"t":true})"},
      {"empty object", "{}", "{}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Canonical(c.in), c.want);
  }
}

// 0xC3 opens a two-byte sequence but is the last byte here, so it counts as bad. Canonical text
// gets the three raw bytes of U+FFFD, the compact form the six-character escape.
TEST(CanonicalTest, StringsBuiltInCodeWithBadBytes) {
  EXPECT_EQ(WriteCanonical(Value::String("a\xC3")), "\"a\xEF\xBF\xBD\"");
  EXPECT_EQ(WriteCompact(Value::String("a\xC3")), R"("a\ufffd")");
}

// Plain runs are passed over several bytes at a time: whatever needs an escape is found at every offset of
// such a run, in both the compact and the HTML-escaping form.
TEST(WriteTest, EscapesAreFoundAtEveryOffsetOfALongString) {
  // The last two columns differ only for <, > and &. DEL and é must pass unchanged, which shows
  // that the fast path's stricter look does not lead to needless escapes.
  const struct {
    std::string raw, compact, html;
  } kCases[] = {
      {"\"", "\\\"", "\\\""},
      {"\\", "\\\\", "\\\\"},
      {"\n", "\\n", "\\n"},
      {std::string(1, '\0'), "\\u0000", "\\u0000"},
      {"\x1f", "\\u001f", "\\u001f"},
      {"<", "<", "\\u003c"},
      {">", ">", "\\u003e"},
      {"&", "&", "\\u0026"},
      {"\x7f", "\x7f", "\x7f"},
      {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x80\xA8", "\\u2028", "\\u2028"},
      {"\xff", "\\ufffd", "\\ufffd"},
  };
  // These 37 characters span four eight-byte words and a shorter tail. With a quote at offset 10,
  // the first word is skipped whole, bytes 8 and 9 are stepped over singly, and then the quote is
  // escaped; at offset 37 it falls in the tail, where no full word is left to test.
  const std::string plain = "abcdefghijklmnopqrstuvwxyz 0123456789";
  for (const auto& c : kCases) {
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      // Names the case by its index in kCases, since several raw values are control or invalid
      // bytes that would print badly.
      SCOPED_TRACE(testing::Message() << "case " << (&c - kCases) << " at " << at);
      const Value v = Value::String(plain.substr(0, at) + c.raw + plain.substr(at));
      const std::string head = "\"" + plain.substr(0, at);
      const std::string tail = plain.substr(at) + "\"";
      EXPECT_EQ(Write(v, {.indent = false, .escape_html = false}), head + c.compact + tail);
      EXPECT_EQ(Write(v, {.indent = false, .escape_html = true}), head + c.html + tail);
    }
  }
}

// The nesting is exactly kMaxDepth arrays, which the reader must still accept. The writer recurses
// once per level and writes the innermost array as [], so the text comes back unchanged.
TEST(CanonicalTest, DeepNestingWrites) {
  std::string deep(kMaxDepth, '[');
  deep += std::string(kMaxDepth, ']');
  EXPECT_EQ(Canonical(deep), deep);
}

TEST(WriteTest, IndentedLikeConfigFiles) {
  auto v = Parse(R"({"name":"a<b>&c","list":[1,2],"empty":[],"obj":{},"nested":{"k":"v\u2028"}})");
  // Stops the test here on a failed parse, because the lines below dereference v.
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(WriteIndented(*v),
            "{\n"
            "  \"name\": \"a\\u003cb\\u003e\\u0026c\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"obj\": {},\n"
            "  \"nested\": {\n"
            "    \"k\": \"v\\u2028\"\n"
            "  }\n"
            "}");
  // The first 21 bytes run up to the comma after the name, enough to show <, > and & left raw.
  EXPECT_EQ(WriteIndented(*v, false).substr(0, 21), "{\n  \"name\": \"a<b>&c\",");
  EXPECT_EQ(WriteCompact(*v), R"({"name":"a\u003cb\u003e\u0026c","list":[1,2],"empty":[],"obj":{},"nested":{"k":"v\u2028"}})");
  // Sorting puts "empty" ahead of list, name, nested and obj, so the first ten bytes are enough to
  // tell.
  EXPECT_EQ(Write(*v, {.sort_keys = true}).substr(0, 10), R"({"empty":[)");
}

TEST(WriteTest, SortedKeysKeepTheOrderOfEqualOnesInObjectsOfEverySize) {
  // Keys in falling order with every third one repeated: sorted, each repeated key keeps its members in the
  // order they came (the values count up), in small objects as in large ones.
  for (const std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{15}, std::size_t{16}, std::size_t{17},
                              std::size_t{40}}) {
    SCOPED_TRACE(n);
    Value::Object members;
    for (std::size_t i = 0; i < n; ++i) {
      // Each third member takes the key of the one before it. For n = 15 the key numbers start 15,
      // 14, 14, 12, 11, 11, so values 1 and 2 share k1014 and must stay in that order. Adding 1000
      // keeps the keys at four digits, so byte order agrees with number order.
      const std::size_t key = i % 3 == 2 ? n - i + 1 : n - i;
      members.emplace_back("k" + std::to_string(1000 + key), Value::Int(static_cast<std::int64_t>(i)));
    }
    Value::Object want_members = members;
    // The expected order comes from a stable sort at each size, while the writer sorts up to 16
    // members by insertion and larger objects with stable_sort; 16 and 17 test both sides of that
    // switch.
    std::stable_sort(want_members.begin(), want_members.end(),
                     [](const Value::Member& a, const Value::Member& b) { return a.first < b.first; });
    std::string want = "{";
    for (const auto& [key, value] : want_members) {
      // want holds only the brace before the first member, so a size above 1 means a comma is due.
      want += (want.size() > 1 ? ",\"" : "\"") + key + "\":" + Write(value, {});
    }
    want += "}";
    EXPECT_EQ(Write(Value::MakeObject(members), {.sort_keys = true}), want);
  }
}

TEST(WriteTest, InPiecesGivesWhatWriteGives) {
  // Must match kPiece in the writer, the most a sink is handed in one call.
  constexpr std::size_t kMostInAPiece = std::size_t{64} << 10;
  // Longer than three full pieces (196608 bytes), so a single unescaped run takes the path that
  // hands out slices without copying them into the buffer. The 70000 ampersands below instead fill
  // the buffer by small appends when HTML is escaped.
  const std::string long_name(200000, 'n');
  const Value values[] = {
      Value(),
      Value::String(""),
      Value::String(long_name + "<\"\n\xff\xE2\x80\xA8>" + long_name),
      Value::MakeObject({{"b", Value::String(long_name)},
                         {"a<", Value::MakeArray({Value::Int(1), Value::Bool(false), Value::MakeObject()})},
                         {"c", Value::String(std::string(70000, '&'))}}),
  };
  for (const Value& v : values) {
    for (const WriteOptions& o : {WriteOptions{}, WriteOptions{.indent = true, .escape_html = false}}) {
      const std::string want = Write(v, o);
      EXPECT_EQ(WrittenSize(v, o), want.size());
      std::string got;
      ASSERT_TRUE(WriteInPieces(v, o, [&](std::string_view piece) {
        EXPECT_FALSE(piece.empty());
        EXPECT_LE(piece.size(), kMostInAPiece);
        got.append(piece);
        return true;
      }));
      EXPECT_EQ(got, want);
    }
  }
  // A sink that stops the writing is heard, and asked no more.
  int asked = 0;
  // The first call returns true and the second false, leaving asked at 2. The value would need
  // more pieces than that, so a further call would show in the count.
  EXPECT_FALSE(WriteInPieces(values[2], {}, [&](std::string_view) { return ++asked < 2; }));
  EXPECT_EQ(asked, 2);
}

}  // namespace
}  // namespace quorvane::json
