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
  std::string name;
  static constexpr auto JsonFields() { return std::tuple{Field("mid", &Outer::mid), Field("name", &Outer::name)}; }
};

class Collect final : public Base64Sink {
 public:
  errors::Status Restart() override {
    bytes.clear();
    return {};
  }
  errors::Status Write(std::span<const std::uint8_t> b) override {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return {};
  }
  std::vector<std::uint8_t> bytes;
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
  auto outer = value && value->is_object() ? Decode<Outer>(*value) : errors::Result<Outer>(errors::Fail("no"));
  return outer ? Describe(*outer, text::Base64Decode(outer->mid.inner.data)) : "not bound";
}

std::string Scanned(std::string_view text, std::size_t piece) {
  Collect sink;
  Base64MemberScanner scanner({"mid", "inner", "data"}, sink, 1 << 20);
  for (std::size_t at = 0; at < text.size(); at += piece) {
    EXPECT_TRUE(scanner.Feed(text.substr(at, piece)).has_value());
  }
  auto skeleton = scanner.Finish();
  auto value = skeleton ? Parse(skeleton->text) : errors::Result<Value>(errors::Fail("no"));
  auto outer = value && value->is_object() ? Decode<Outer>(*value) : errors::Result<Outer>(errors::Fail("no"));
  if (!outer) {
    return "not bound";
  }
  const std::string& data = outer->mid.inner.data;
  if (!skeleton->placeholder.empty() && data == skeleton->placeholder) {
    if (skeleton->decode_error) {
      return Describe(*outer, std::unexpected(text::Base64DecodeError{*skeleton->decode_error}));
    }
    return Describe(*outer, sink.bytes);
  }
  return Describe(*outer, text::Base64Decode(data));  // only an empty string stays as it was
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
      R"({"mid":{"inner":{"data":"QUJD"}})",
      R"({"mid":{"inner":{"data":"QUJD"}}} x)",
      R"([{"mid":{"inner":{"data":"QUJD"}}}])",
      "null",
  };
  for (const std::string& text : kTexts) {
    SCOPED_TRACE(text);
    const std::string want = Whole(text);
    for (std::size_t piece : {std::size_t{1}, std::size_t{5}, text.size()}) {
      SCOPED_TRACE(piece);
      EXPECT_EQ(Scanned(text, piece), want);
    }
  }
}

}  // namespace
}  // namespace quorvane::json
