/*
 * Checks that pulling base64 strings out of JSON while the text arrives in pieces gives the same
 * result as parsing the whole text and decoding the string it binds. Whole is the reference path:
 * Parse, Decode into Outer, then Base64Decode. Scanned feeds Base64MemberScanner, binds the
 * skeleton text that Finish returns, and follows the bound string through SlotOf to the bytes
 * Collect gathered. Both paths end in Describe or in "not bound", so the test compares plain
 * strings.
 */
#include "platform/json/base64_members.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/binding.h"
#include "platform/json/reader.h"
#include "platform/text/base64.h"

namespace quorvane::json {
namespace {

// Three levels down: {"mid":{"inner":{"data":"<base64>"}}}.
struct Inner {
  std::string data;
  static constexpr auto JsonFields() { return std::tuple{Field("data", &Inner::data)}; }
};
struct Mid {
  Inner inner;
  static constexpr auto JsonFields() { return std::tuple{Field("inner", &Mid::inner)}; }
};
struct Outer {
  Mid mid;
  // Lies outside the scanned path. Both descriptions print it, so a skeleton that lost or changed
  // an ordinary string would show up as a difference.
  std::string name;
  static constexpr auto JsonFields() { return std::tuple{Field("mid", &Outer::mid), Field("name", &Outer::name)}; }
};

// Collect keeps the bytes of each slot's last string.
class Collect final : public Base64Sink {
 public:
  errors::Status Begin(std::size_t slot) override {
    // The list grows to fit the slot number, so slots need not begin in order: a first Begin(2)
    // makes three entries, two of them empty.
    if (bytes.size() <= slot) {
      bytes.resize(slot + 1);
    }
    slot_ = slot;
    // A slot may be begun again for a later string; without this its bytes would be appended to
    // those of the earlier one.
    bytes[slot].clear();
    return {};
  }
  errors::Status Write(std::span<const std::uint8_t> b) override {
    // Appends, since one string may come in several writes. Begin must have run first: before it,
    // bytes has no entry for slot_ to index.
    bytes[slot_].insert(bytes[slot_].end(), b.begin(), b.end());
    return {};
  }
  std::vector<std::vector<std::uint8_t>> bytes;

 private:
  std::size_t slot_ = 0;
};

// Outcome is "not bound", "name=<name> bad base64 at N" or "name=<name> <decoded bytes>".
std::string Describe(const Outer& o, const std::expected<std::vector<std::uint8_t>, text::Base64DecodeError>& data) {
  if (!data) {
    return "name=" + o.name + " bad base64 at " + std::to_string(data.error().offset);
  }
  return "name=" + o.name + " " + std::string(data->begin(), data->end());
}

std::string Whole(std::string_view text) {
  auto value = Parse(text);
  // The is_object test matters for the text null: DecodeInto leaves a record untouched on null and
  // reports success, so null would otherwise count as bound.
  auto outer = value && value->is_object() ? Decode<Outer>(*value) : errors::Result<Outer>(errors::Fail("no"));
  return outer ? Describe(*outer, text::Base64Decode(outer->mid.inner.data)) : "not bound";
}

std::string Scanned(std::string_view text, std::size_t piece) {
  Collect sink;
  Base64MemberScanner scanner({"mid", "inner", "data"}, sink, 1 << 20);
  // The piece size must be above zero or the loop would not advance. The last piece may be
  // shorter, as substr stops at the end of the text: 12 bytes in pieces of 5 go in as 5, 5 and 2.
  for (std::size_t at = 0; at < text.size(); at += piece) {
    // The table holds malformed texts too, and Feed is expected to accept their pieces as well;
    // such a text has to be refused later, by Finish or by the parse and binding of the skeleton.
    EXPECT_TRUE(scanner.Feed(text.substr(at, piece)).has_value());
  }
  auto skeleton = scanner.Finish();
  auto value = skeleton ? Parse(skeleton->text) : errors::Result<Value>(errors::Fail("no"));
  auto outer = value && value->is_object() ? Decode<Outer>(*value) : errors::Result<Outer>(errors::Fail("no"));
  if (!outer) {
    return "not bound";
  }
  const std::string& data = outer->mid.inner.data;
  // A missing member and a bound "" both arrive here as an empty string, which is described with
  // no bytes and without a slot lookup.
  if (data.empty()) {
    return Describe(*outer, std::vector<std::uint8_t>());
  }
  const auto slot = SlotOf(data, skeleton->slots);
  if (!slot) {
    return "bound to no string: " + data;
  }
  // The error belongs to the slot that was bound, so a bad string displaced by a later key does
  // not spoil the result.
  if (const auto error = skeleton->slots[*slot].decode_error) {
    return Describe(*outer, std::unexpected(text::Base64DecodeError{*error}));
  }
  return Describe(*outer, sink.bytes.at(*slot));
}

TEST(Base64MemberScannerTest, AStringDeepDownIsDecodedAsTheWholeTextWouldBindIt) {
  const std::string kTexts[] = {
      R"({"name":"n","mid":{"inner":{"data":"QUJD"}}})",
      R"({"MID":{"Inner":{"DATA":"QUJD"}},"name":"case"})",
      R"({"mid":{"inner":{"data":"QUJD"},"inner":{"data":"REVG"}}})",
      R"({"mid":{"inner":{"data":"QUJD"}},"mid":{"inner":{}}})",
      R"({"mid":{"inner":{"data":"QUJD","data":""}}})",
      R"({"mid":{"inner":{"data":"QU\/JD"}}})",
      R"({"mid":{"inner":{"data":"QUJD!"}}})",
      R"({"mid":{"inner":{"x":{"data":"QUJD"}}}})",
      R"({"mid":{"data":"QUJD"}})",
      R"({"data":"QUJD","inner":{"data":"QUJD"}})",
      R"({"mid":[{"inner":{"data":"QUJD"}}]})",
      R"({"other":{"inner":{"data":"QUJD"}},"name":"elsewhere"})",
      // Strings elsewhere that come later must not take the place of the one the binding reads.
      R"({"mid":{"inner":{"data":"QUJD"}},"other":{"inner":{"data":"REVG"}}})",
      R"({"mid":{"inner":{"data":"QUJD"},"x":{"data":"REVG"}},"data":"R0hJ"})",
      R"({"mid":{"inner":{"data":5}}})",
      // Keys that differ in case: the binding reads the last of them as the reader keeps them (a repeated
      // key at its first place with its last value), whichever string came last.
      R"({"mid":{"inner":{"DATA":"","data":"QUJD","DATA":""}}})",
      R"({"mid":{"inner":{"data":"QUJD","Data":"REVG","data":"R0hJ"}}})",
      R"({"mid":{"inner":{"data":"!!!!","Data":"REVG","data":""}}})",
      R"({"mid":{"inner":{"Data":"","data":"!!!!","Data":""}}})",
      R"({"mid":{"inner":{"data":"QUJD"}},"MID":{"inner":{"data":""}},"mid":{"x":1}})",
      R"({"mid":{"inner":{"data":"QUJD"},"INNER":{"data":"REVG"},"inner":{"data":"R0hJ"}}})",
      R"({"mid":{"inner":{"data":"QUJD"},"Inner":{"DATA":"REVG"}},"Mid":{"inner":{"Data":""}}})",
      R"({"mid":{"inner":{"d\u0061ta":"QUJD","data":"REVG","DATA":"R0hJ","d\u0061ta":""}}})",
      // A byte-order mark is read at the very start only.
      "\xEF\xBB\xBF{\"mid\":{\"inner\":{\"data\":\"QUJD\"}}}",
      "\xEF\xBB\xBF \n{\"mid\":{\"inner\":{\"data\":\"QUJD\"}}}",
      " \xEF\xBB\xBF{\"mid\":{\"inner\":{\"data\":\"QUJD\"}}}",
      "\xEF\xBB{\"mid\":{\"inner\":{\"data\":\"QUJD\"}}}",
      "\xEF\xBB\xBF\xEF\xBB\xBF{}",
      "\xEF\xBB\xBF",
      R"({"mid":{"inner":{"data":"QUJD"}})",
      R"({"mid":{"inner":{"data":"QUJD"}}} x)",
      R"([{"mid":{"inner":{"data":"QUJD"}}}])",
      "null",
  };
  for (const std::string& text : kTexts) {
    SCOPED_TRACE(text);
    const std::string want = Whole(text);
    // Pieces of one byte split each escape, key and byte-order mark across calls; text.size()
    // gives the whole text in a single call.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{5}, text.size()}) {
      SCOPED_TRACE(piece);
      EXPECT_EQ(Scanned(text, piece), want);
    }
  }
}

}  // namespace
}  // namespace quorvane::json
