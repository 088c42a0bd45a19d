/*
 * Checks the piecewise bundle reader against the whole one: a payload goes through ParseBundle and
 * Base64Decode in Whole, and through BundleScanner and a collecting sink in Scanned, and both
 * reduce to an Outcome that must compare equal whatever the piece size. Separate tests cover what
 * that comparison does not: a large content and the skeleton cap, payloads on which the two
 * readers differ, and a failing sink. Where a result is wanted, the payload is fed in order before
 * Finish, and the sink's bytes are read only afterwards.
 */
#include "internal/encryptor/bundle_scan.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json/writer.h"
#include "platform/text/base64.h"
#include "test/testing.h"

namespace quorvane::encryptor {
namespace {

class Collect : public ContentSink {
 public:
  errors::Status Begin(std::size_t) override {
    // A later content string replaces the earlier one, so bytes must hold the last string alone,
    // not all of them joined.
    bytes.clear();
    ++restarts;
    return {};
  }
  errors::Status Write(std::span<const std::uint8_t> b) override {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return {};
  }
  std::vector<std::uint8_t> bytes;
  int restarts = 0;
};

// What reading the payload whole says: the yardstick for the scanner.
struct Outcome {
  bool is_bundle = false;
  std::string filename;
  std::string signature;  // compact text, empty for none
  bool has_content = false;
  // Stays empty when decoding fails, in both readers: the sink may hold bytes from before the
  // fault, which Whole has no counterpart for.
  std::vector<std::uint8_t> content;
  std::optional<std::size_t> decode_error;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Lets a failed comparison print both outcomes; content shows as its size only, since it can run
// to thousands of bytes.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{bundle " << o.is_bundle << " filename \"" << o.filename << "\" signature " << o.signature
            << " content " << o.has_content << "/" << o.content.size() << " error "
            << (o.decode_error ? std::to_string(*o.decode_error) : "none") << "}";
}

Outcome Whole(std::string_view payload) {
  auto bundle = ParseBundle(payload);
  if (!bundle) {
    // With all fields at their defaults, two refusals compare equal, whatever made each reader
    // refuse.
    return {};
  }
  Outcome out{.is_bundle = true, .filename = bundle->document.filename};
  if (!bundle->signature.is_null()) {
    out.signature = json::WriteCompact(bundle->signature);
  }
  out.has_content = !bundle->document.content.empty();
  if (out.has_content) {
    // ParseBundle leaves the content as base64 text, so it is decoded here to be comparable with
    // what the sink receives.
    auto decoded = text::Base64Decode(bundle->document.content);
    if (decoded) {
      out.content = *decoded;
    } else {
      out.decode_error = decoded.error().offset;
    }
  }
  return out;
}

Outcome Scanned(std::string_view payload, std::size_t piece) {
  Collect sink;
  BundleScanner scanner(sink);
  // The piece size must not be zero, or the loop would not advance. The last piece may be short:
  // "null" in threes is fed as "nul" and "l". An empty payload is never fed, and Finish alone
  // judges it.
  for (std::size_t at = 0; at < payload.size(); at += piece) {
    // Holds for payloads that are no bundle too: Feed fails only when the sink does, and Collect
    // does not. The refusal comes from Finish.
    EXPECT_TRUE(scanner.Feed(payload.substr(at, piece)).has_value());
  }
  auto got = scanner.Finish();
  if (!got) {
    return {};
  }
  Outcome out{.is_bundle = true, .filename = got->bundle.document.filename};
  if (!got->bundle.signature.is_null()) {
    out.signature = json::WriteCompact(got->bundle.signature);
  }
  out.has_content = got->has_content;
  out.decode_error = got->decode_error;
  // The sink counts only for content that is present and decoded; otherwise it may hold an
  // overridden string or the part before a fault.
  if (out.has_content && !out.decode_error) {
    out.content = sink.bytes;
  }
  return out;
}

TEST(BundleScannerTest, ReadsEveryPayloadAsTheWholeReaderDoes) {
  const std::string doc = text::Base64Encode(test::Pattern(3000));
  // Held as std::string so that a NUL inside a payload survives, given an explicit length: the one
  // of 32 is 31 characters of JSON and the NUL.
  const std::string kPayloads[] = {
      // What the encryption writes.
      R"({"document":{"filename":"a.txt","content":")" + doc + R"("},"signature":{"z":1,"a":{"y":[1,2.50]}}})",
      R"({"document":{"filename":"a.txt","content":"QUJD"}})",
      // Other writers: white space, key order, key case, escapes, padding.
      " \n{ \"signature\" : null , \"document\" : { \"content\" : \"QUJD\" , \"filename\" : \"b\" } } \n",
      R"({"DOCUMENT":{"FileName":"c","CONTENT":"QU\/JD"}})",
      R"({"document":{"content":"QUJ\u0044\n\r\t","filename":"d\u0026e"}})",
      R"({"document":{"content":"QUI="}})",
      R"({"document":{"con\u0074ent":"QUJD","filename":"k"}})",
      // Repeated keys: the last value counts.
      R"({"document":{"content":"QUJD","content":"RUZH"},"x":0})",
      R"({"document":{"content":"QUJD"},"document":{"filename":"later","content":"SElK"}})",
      R"({"document":{"content":"QUJD"},"document":{"filename":"later"}})",
      R"({"document":{"content":"QUJD","content":""}})",
      // Content that is not base64: a bundle whose decoding fails, at the offset the whole reader names.
      R"({"document":{"filename":"x","content":"QUJD!!"}})",
      R"({"document":{"content":"QUJDR"}})",
      R"({"document":{"content":"QUJD\u00e9"}})",
      R"({"document":{"content":"QUJDé"}})",
      R"({"document":{"content":"QQ==QQ=="}})",
      // Not bundles.
      "",
      "   ",
      "null",
      "[1,2]",
      R"("text")",
      R"({"document":{"content":"QUJD"}} trailing)",
      R"({"document":{"content":"QUJD"})",
      R"({"document":{"content":"QU)"
      "\n"
      R"(JD"}})",  // a raw line feed is not JSON
      R"({"document":{"content":"QU\x"}})",
      R"({"document":{"content":"QU\u12G4"}})",
      R"({"document":{"content":5}})",
      R"({"document":"QUJD"})",
      R"({"document":{"filename":7,"content":"QUJD"}})",
      R"({"document":{"content":"QUJD"},"signature":"not an object"})",
      R"({"document":{"content":"QUJD"},"signature":[1]})",
      R"({"document":{"content":"QUJD"},"signature":{"n":1e999}})",
      R"({"document":{"content":"QUJD"}}})",
      "\x89PNG\r\n\x1a\n binary",
      std::string("{}\0}", 4),  // a NUL byte does not end the text
      std::string(R"({"document":{"content":"QUJD"}})" "\0", 32),
      // Bundle-shaped but without content, and content in the wrong place.
      R"({"document":{"filename":"empty.txt","content":""}})",
      R"({"document":{"filename":"f"},"content":"QUJD"})",
      R"({"document":{"inner":{"content":"QUJD"}}})",
      R"({"document":[{"content":"QUJD"}]})",
      R"({"x":{"document":{"content":"QUJD"}}})",
  };
  for (const std::string& payload : kPayloads) {
    SCOPED_TRACE(payload.substr(0, 80));
    const Outcome want = Whole(payload);
    // Small pieces cut through keys, escapes and base64 groups, so state must carry over from one
    // Feed to the next; the last size feeds the payload at once, with a floor of 1 for the empty
    // one.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{100},
                              std::max<std::size_t>(payload.size(), 1)}) {
      SCOPED_TRACE(piece);
      EXPECT_EQ(Scanned(payload, piece), want);
    }
  }
}

TEST(BundleScannerTest, KeepsOnlyTheSkeletonInMemory) {
  // A large content passes through the sink; a payload whose other parts grow past the cap is no bundle.
  const std::string big = text::Base64Encode(test::Pattern(3 << 20));
  Collect sink;
  BundleScanner scanner(sink);
  ASSERT_TRUE(scanner.Feed(R"({"document":{"filename":"big","content":")").has_value());
  // The 3 MiB pattern encodes to 4 MiB of text, so this makes 64 pieces.
  for (std::size_t at = 0; at < big.size(); at += 65536) {
    ASSERT_TRUE(scanner.Feed(std::string_view(big).substr(at, 65536)).has_value());
  }
  ASSERT_TRUE(scanner.Feed(R"("}})").has_value());
  auto got = scanner.Finish();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->has_content);
  EXPECT_EQ(sink.bytes, test::Pattern(3 << 20));

  Collect other;
  BundleScanner huge(other);
  ASSERT_TRUE(huge.Feed(R"({"document":{"content":"QUJD"},"pad":")").has_value());
  const std::string filler(1 << 20, 'x');
  // The cap is 16 MiB and the filler 1 MiB, so i runs from 0 to 16 and 17 MiB are fed, which
  // passes the cap.
  for (std::size_t i = 0; i <= kMaxSkeletonSize / filler.size(); ++i) {
    ASSERT_TRUE(huge.Feed(filler).has_value());
  }
  ASSERT_TRUE(huge.Feed(R"("})").has_value());
  EXPECT_FALSE(huge.Finish().has_value());
}

TEST(BundleScannerTest, ContentReadFromAStringBeforeTheLastIsNoBundle) {
  // The binding reads "CONTENT" (the last key as the reader keeps them), the sink holds the last string.
  for (const std::string payload : {R"({"document":{"content":"","CONTENT":"QUJD","content":""}})",
                                    R"({"document":{"content":"QUJD","Content":"REVG","content":"R0hJ"}})",
                                    R"({"document":{"content":"QUJD"},"Document":{"content":"REVG"},"document":{"content":"R0hJ"}})"}) {
    SCOPED_TRACE(payload);
    // Shows that the whole reader does find content here, so the refusal below comes from the
    // order of the strings and not from a malformed payload.
    ASSERT_TRUE(Whole(payload).has_content);
    Collect sink;
    BundleScanner scanner(sink);
    ASSERT_TRUE(scanner.Feed(payload).has_value());
    EXPECT_FALSE(scanner.Finish().has_value());
    // In the second payload the strings take slots 0, 1 and 2; the reader settles on "Content" in
    // slot 1, but the last slot is 2, so the sink's bytes are not the ones the bundle names.
    EXPECT_TRUE(scanner.ContentOvertaken());
  }
}

TEST(BundleScannerTest, ASinkFailureStopsTheScan) {
  class Full : public ContentSink {
   public:
    // Begin succeeds so that the failure can come only from writing decoded bytes.
    errors::Status Begin(std::size_t) override { return {}; }
    errors::Status Write(std::span<const std::uint8_t>) override { return errors::Fail("write x: no space left"); }
  } sink;
  BundleScanner scanner(sink);
  auto fed = scanner.Feed(R"({"document":{"content":"QUJD"}})");
  ASSERT_FALSE(fed.has_value());
  // The sink's error comes out of Feed itself, without waiting for Finish, and its text arrives
  // with nothing added.
  EXPECT_EQ(fed.error().Text(), "write x: no space left");
}

}  // namespace
}  // namespace quorvane::encryptor
