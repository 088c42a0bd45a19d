/*
 * Fixes the exact text of the stored records and the naming rules for the files around them. The
 * JSON tests compare whole strings, so key order, escaping, indentation and the final line feed
 * all count as part of the format. The naming tests cover paths derived from the user's arguments
 * as well as names supplied by a sender.
 */
#include "internal/encryptor/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/encryptor/encrypt.h"
#include "internal/encryptor/names.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/strings.h"

namespace quorvane::encryptor {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The sender fields are left unset and still appear as empty strings; an empty recipientEmail is
// the one that drops out.
TEST(MetaTest, WritesKeysInOrderIndentedWithOneLineFeed) {
  Meta meta{.version = "2.0",
            .algorithm = std::string(kAlgorithm),
            .recipient = "did:web:example.com",
            .recipient_key_id = "active-encrypt",
            .timestamp = "2026-03-14T15:09:26Z",
            .original_file = "a<b>&c.txt",
            .recipient_email = "ada@example.com"};
  EXPECT_EQ(MarshalMeta(meta),
            "{\n"
            "  \"version\": \"2.0\",\n"
            "  \"algorithm\": \"X25519-HKDF-AES256GCM-v1\",\n"
            "  \"sender\": \"\",\n"
            "  \"senderKeyId\": \"\",\n"
            "  \"recipient\": \"did:web:example.com\",\n"
            "  \"recipientKeyId\": \"active-encrypt\",\n"
            "  \"timestamp\": \"2026-03-14T15:09:26Z\",\n"
            "  \"originalFile\": \"a\\u003cb\\u003e\\u0026c.txt\",\n"
            "  \"hasSignature\": false,\n"
            "  \"recipientEmail\": \"ada@example.com\"\n"
            "}\n");
  meta.recipient_email.clear();
  EXPECT_THAT(MarshalMeta(meta), Not(HasSubstr("recipientEmail")));
}

TEST(MetaTest, ReadsLeniently) {
  auto meta = ParseMeta(R"({"ALGORITHM":"x","hasSignature":true,"extra":{"deep":[1]},"originalFile":"a&b"})");
  ASSERT_TRUE(meta.has_value()) << meta.error().Text();
  EXPECT_EQ(meta->algorithm, "x");  // keys without regard to case
  EXPECT_TRUE(meta->has_signature);
  EXPECT_EQ(meta->original_file, "a&b");
  EXPECT_EQ(meta->version, "");  // missing keys read empty
  // A plain "&" and its escape read back as the same name, so text written with or without
  // escaping is accepted.
  EXPECT_EQ(ParseMeta(R"({"originalFile":"a\u0026b"})")->original_file, "a&b");
  EXPECT_FALSE(ParseMeta("not json").has_value());
  // Leniency ends at types: a string where a boolean belongs fails the whole parse.
  EXPECT_FALSE(ParseMeta(R"({"hasSignature":"yes"})").has_value());
}

// The input mixes objects and arrays so that sorting has to reach "y" and "x" inside a list. Array
// elements keep their places, and -0.0 keeps its sign as "-0".
TEST(SignatureObjectTest, SortsEveryLevelAndHoldsNumbersAsDoubles) {
  auto parsed = json::Parse(R"({"b":{"z":1.50,"a":[{"y":2,"x":1e2}]},"a":-0.0,"c":"<&>"})");
  ASSERT_TRUE(parsed.has_value());
  auto sig = SignatureObject(*parsed);
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(json::WriteCompact(*sig), R"({"a":-0,"b":{"a":[{"x":100,"y":2}],"z":1.5},"c":"\u003c\u0026\u003e"})");
  EXPECT_FALSE(SignatureObject(*json::Parse("[1]")).has_value());
  EXPECT_FALSE(SignatureObject(*json::Parse("null")).has_value());
  // The largest double is about 1.8e308, so 1e400 has no value to be held as.
  EXPECT_FALSE(SignatureObject(*json::Parse(R"({"n":1e400})")).has_value());
}

// A default signature is null and leaves no "signature" key behind, so the payload has no empty
// placeholder.
TEST(BundleTest, WritesCompactlyAndLeavesOutNoSignature) {
  Bundle bundle{.document = {.filename = "a&b.txt", .content = "QUJD"}};
  EXPECT_EQ(MarshalBundle(bundle), R"({"document":{"filename":"a\u0026b.txt","content":"QUJD"}})");
  bundle.signature = *SignatureObject(*json::Parse(R"({"v":"2.0"})"));
  EXPECT_EQ(MarshalBundle(bundle),
            R"({"document":{"filename":"a\u0026b.txt","content":"QUJD"},"signature":{"v":"2.0"}})");
  auto back = ParseBundle(MarshalBundle(bundle));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->document, bundle.document);
  EXPECT_EQ(MarshalSignature(back->signature), "{\n  \"v\": \"2.0\"\n}\n");
}

// A line is dropped when its first non-blank characters are "//". The line holding "//not a
// comment" starts with a quote and stays whole.
TEST(ParseVrfyJSONTest, DropsCommentLinesAndNeedsAnObject) {
  auto sig = ParseVrfyJSON("// one\n  // two\n{\"b\": 1,\n // three\n \"a\": \"//not a comment\"}\n");
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(json::WriteCompact(*sig), R"({"a":"//not a comment","b":1})");
  EXPECT_FALSE(ParseVrfyJSON("// only a comment\n").has_value());
  EXPECT_FALSE(ParseVrfyJSON("{\"a\": ").has_value());
  EXPECT_FALSE(ParseVrfyJSON("[1, 2]").has_value());
}

TEST(NamesTest, PathsOfTheFiles) {
  EXPECT_EQ(EncPathFor("dir/report.pdf", ""), "dir/report.pdf.enc");
  EXPECT_EQ(EncPathFor("dir/report.pdf", "out/x.bin"), "out/x.bin");
  // One ".enc" in lowercase is replaced by ".meta", so "x.enc.enc" gives "x.enc.meta". Other
  // names, "x.ENC" among them, get ".meta" added at the end.
  const struct {
    std::string_view enc, meta;
  } kMeta[] = {
      {"report.pdf.enc", "report.pdf.meta"}, {"x.bin", "x.bin.meta"}, {"x.ENC", "x.ENC.meta"},
      {"x.enc.enc", "x.enc.meta"},           {".enc", ".meta"},
  };
  for (const auto& c : kMeta) {
    EXPECT_EQ(MetaPathFor(c.enc), c.meta) << c.enc;
  }
  EXPECT_EQ(text::SlashBaseName("a/b/c.txt"), "c.txt");
  EXPECT_EQ(text::SlashBaseName("c.txt"), "c.txt");
  EXPECT_EQ(text::SlashBaseName("a/b/"), "b");
  EXPECT_EQ(OutputFolder("", "x.enc"), ".");
  EXPECT_EQ(OutputFolder("", "/in/x.enc"), "/in");
  EXPECT_EQ(OutputFolder("/out", "/in/x.enc"), "/out");
}

// Slash, backslash and a drive prefix all end a directory part, so "C:doc.txt" gives "doc.txt". An
// empty result means no usable name, which covers "..", names starting with a dot and a trailing
// slash: "a/" gives "", whereas SlashBaseName above gives "b" for "a/b/".
TEST(NamesTest, SenderNamesKeepTheirLastElementAndNoHiddenOnes) {
  const struct {
    std::string_view in, want;
  } kCases[] = {
      {"report.pdf", "report.pdf"},
      {"a/b/report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"..\\..\\Windows\\win.ini", "win.ini"},
      {"C:\\Users\\x\\doc.txt", "doc.txt"},
      {"C:doc.txt", "doc.txt"},
      {"/abs/path.txt", "path.txt"},
      {"", ""},
      {".", ""},
      {"..", ""},
      {"a/..", ""},
      {"a/", ""},
      {".bashrc", ""},
      {"x/.ssh", ""},
      {"name with spaces & more.txt", "name with spaces & more.txt"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(SenderFileName(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace quorvane::encryptor
