/*
 * Pins the canonical text byte for byte and checks that signatures hold over exactly that text.
 * Small records cover the omission rules, and hand-built JSON values cover key order, escapes and
 * number literals. The signing tests follow a verifier's path: decode a document into the record
 * type, canonicalize it again and check the signature over the result. Keys are generated on each
 * run, so signatures are checked by verifying them or by their form, not against stored values.
 */
#include "internal/crypto/canonical.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "internal/crypto/verify.h"
#include "platform/mldsa44/mldsa44.h"

namespace quorvane::crypto {
namespace {

using json::Field;
using json::kOmitEmpty;

// `note` is the one field left out when empty; the others are written even as "" or 0.
struct FileFacts {
  std::string file_name;
  std::int64_t file_size = 0;
  std::string hash;
  std::string note;
  static constexpr auto JsonFields() {
    return std::tuple{Field("fileName", &FileFacts::file_name), Field("fileSize", &FileFacts::file_size),
                      Field("hash", &FileFacts::hash), Field("note", &FileFacts::note, kOmitEmpty)};
  }
};

// Declared as did, payload, tags, metadata, which is not sorted order, so the canonical text shows
// that keys are sorted. `tags` can be unset, empty or filled, and has no omission rule; `metadata`
// is left out when empty.
struct Manifest {
  std::string did;
  FileFacts payload;
  std::optional<std::vector<std::string>> tags;
  std::map<std::string, std::string> metadata;
  static constexpr auto JsonFields() {
    return std::tuple{Field("did", &Manifest::did), Field("payload", &Manifest::payload),
                      Field("tags", &Manifest::tags), Field("metadata", &Manifest::metadata, kOmitEmpty)};
  }
};

// A text, a list and an optional, all with the omission rule, so a default value writes no member
// at all.
struct AllOmitted {
  std::string a;
  std::vector<int> b;
  std::optional<std::string> c;
  static constexpr auto JsonFields() {
    return std::tuple{Field("a", &AllOmitted::a, kOmitEmpty), Field("b", &AllOmitted::b, kOmitEmpty),
                      Field("c", &AllOmitted::c, kOmitEmpty)};
  }
};

// Gives a failure as text too, so that a comparison with the expected JSON prints the reason
// instead of ending on an empty result.
std::string Canonical(const auto& v) {
  auto got = CanonicalizeJSON(v);
  return got ? *got : "error: " + got.error().Text();
}

Ed25519PrivateKey NewKey() {
  auto key = Ed25519PrivateKey::Generate();
  // EXPECT, since the ASSERT macros work only in functions that return void.
  EXPECT_TRUE(key.has_value());
  return *key;
}

TEST(CanonicalizeJSONTest, RecordAndMapWithTheSameMembersAgree) {
  // The empty note is omitted, so the map below matches without such a key.
  const FileFacts facts{"report.pdf", 1234, "ab12", ""};
  const std::map<std::string, json::Value> as_map = {
      {"hash", json::Value::String("ab12")},
      {"fileSize", json::Value::Int(1234)},
      {"fileName", json::Value::String("report.pdf")},
  };
  EXPECT_EQ(Canonical(facts), R"({"fileName":"report.pdf","fileSize":1234,"hash":"ab12"})");
  EXPECT_EQ(Canonical(facts), Canonical(as_map));
}

TEST(CanonicalizeJSONTest, Forms) {
  // The inputs are built directly and not parsed, so they can hold what a parser would already
  // have settled, such as a repeated key or the byte FF. Byte order puts "B" (0x42) before "a"
  // (0x61), and "fileName" before "fileSize" because N precedes S. The literal "a\xFF" "b" is
  // split because the b would otherwise be read as another hex digit.
  const struct {
    std::string_view name;
    json::Value in;
    std::string_view want;
  } kCases[] = {
      {"keys sort byte-wise, capitals first",
       json::Value::MakeObject({{"b", json::Value::Int(1)}, {"B", json::Value::Int(2)}, {"a", json::Value::Int(3)}}),
       R"({"B":2,"a":3,"b":1})"},
      {"fileName before fileSize",
       json::Value::MakeObject({{"fileSize", json::Value::Int(1)}, {"fileName", json::Value::String("x")}}),
       R"({"fileName":"x","fileSize":1})"},
      {"HTML characters stay", json::Value::String("<a href='x'>&</a>"), R"("<a href='x'>&</a>")"},
      {"tab", json::Value::String("a\tb"), R"("a\tb")"},
      {"form feed", json::Value::String("\f"), R"("\f")"},
      {"other control character", json::Value::String("\x01"), R"("\u0001")"},
      {"line separators", json::Value::String("\xE2\x80\xA8\xE2\x80\xA9"), R"("\u2028\u2029")"},
      {"e acute as its bytes", json::Value::String("\xC3\xA9"), "\"\xC3\xA9\""},
      {"quote, backslash, slash", json::Value::String("\"\\/"), R"("\"\\/")"},
      {"bad bytes become U+FFFD", json::Value::String("a\xFF" "b"), "\"a\xEF\xBF\xBD" "b\""},
      {"integer past 2^53", json::Value::Number("123456789012345678901234567890"), "123456789012345678901234567890"},
      {"numbers as written", json::Value::MakeArray({json::Value::Number("1.50"), json::Value::Number("-0"),
                                                     json::Value::Number("1e+10")}),
       "[1.50,-0,1e+10]"},
      {"literals", json::Value::MakeArray({json::Value::Bool(true), json::Value::Bool(false), json::Value()}),
       "[true,false,null]"},
      {"nested objects sorted too",
       json::Value::MakeObject({{"z", json::Value::MakeObject({{"y", json::Value()}, {"x", json::Value::MakeArray()}})}}),
       R"({"z":{"x":[],"y":null}})"},
      {"repeated key keeps its last value",
       json::Value::MakeObject({{"k", json::Value::Int(1)}, {"k", json::Value::Int(2)}}), R"({"k":2})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Canonical(c.in), c.want);
  }
}

TEST(CanonicalizeJSONTest, EmptyAndUnsetFields) {
  EXPECT_EQ(Canonical(AllOmitted{}), "{}");
  // A list without the omission rule is null when unset and [] when empty.
  Manifest m;
  // `metadata` and the nested `note` are missing because they are empty, while `payload` is
  // written although all its fields hold defaults.
  EXPECT_EQ(Canonical(m), R"({"did":"","payload":{"fileName":"","fileSize":0,"hash":""},"tags":null})");
  // emplace() without arguments sets the optional to an empty list, which turns null into [].
  m.tags.emplace();
  m.metadata = {{"z", "1"}, {"a", "2"}};
  EXPECT_EQ(Canonical(m),
            R"({"did":"","metadata":{"a":"2","z":"1"},"payload":{"fileName":"","fileSize":0,"hash":""},"tags":[]})");
}

TEST(CanonicalizeJSONTest, RefusesNumberLiteralsThatAreNotJson) {
  // The literal is written out as it stands, so it is the reading back that refuses it.
  auto got = CanonicalizeJSON(json::Value::Number("0x10"));
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(), ::testing::StartsWith("JSON re-parse failed: "));
}

// What a verifier sees: the record parsed from the signed document, with whatever else the document holds.
TEST(SignJSONTest, SignedBytesAreTheDeclaredFieldsOnly) {
  const auto key = NewKey();
  const auto pub = key.PublicKey().bytes;
  // `note` is empty here, so it is not among the signed bytes; the case that fills it must
  // therefore fail.
  Manifest signed_record{"did:web:example.com", {"a.txt", 7, "00ff", ""}, std::vector<std::string>{"x"}, {{"k", "v"}}};
  // Signed once; the documents below are all checked against this one signature.
  auto sig = SignJSON(signed_record, key);
  ASSERT_TRUE(sig.has_value()) << sig.error().Text();

  // Decoding drops members the record types do not declare, so foreign ones leave the signature
  // valid, at the top and inside payload alike. A new key within metadata is different: the field
  // is a map, so the key is data and changes the signed bytes. "DID" still fills `did`, because
  // field names match without regard to case, and is written back in its declared form.
  const struct {
    std::string_view name;
    std::string_view document;
    bool valid;
  } kCases[] = {
      {"as signed",
       R"({"did":"did:web:example.com","payload":{"fileName":"a.txt","fileSize":7,"hash":"00ff"},"tags":["x"],"metadata":{"k":"v"}})",
       true},
      {"other order and white space",
       R"({ "tags": ["x"], "metadata": {"k": "v"}, "payload": {"hash": "00ff", "fileSize": 7, "fileName": "a.txt"},
            "did": "did:web:example.com" })",
       true},
      {"foreign member at the top",
       R"({"did":"did:web:example.com","payload":{"fileName":"a.txt","fileSize":7,"hash":"00ff"},"tags":["x"],"metadata":{"k":"v"},"extra":1})",
       true},
      {"foreign member inside a signed object",
       R"({"did":"did:web:example.com","payload":{"fileName":"a.txt","fileSize":7,"hash":"00ff","mimeType":"text/plain"},"tags":["x"],"metadata":{"k":"v"}})",
       true},
      {"key in another case",
       R"({"DID":"did:web:example.com","payload":{"fileName":"a.txt","fileSize":7,"hash":"00ff"},"tags":["x"],"metadata":{"k":"v"}})",
       true},
      {"changed member",
       R"({"did":"did:web:example.com","payload":{"fileName":"a.txt","fileSize":8,"hash":"00ff"},"tags":["x"],"metadata":{"k":"v"}})",
       false},
      {"changed nested text",
       R"({"did":"did:web:example.com","payload":{"fileName":"b.txt","fileSize":7,"hash":"00ff"},"tags":["x"],"metadata":{"k":"v"}})",
       false},
      {"member added to a map field",
       R"({"did":"did:web:example.com","payload":{"fileName":"a.txt","fileSize":7,"hash":"00ff"},"tags":["x"],"metadata":{"k":"v","k2":"w"}})",
       false},
      {"empty optional field filled",
       R"({"did":"did:web:example.com","payload":{"fileName":"a.txt","fileSize":7,"hash":"00ff","note":"n"},"tags":["x"],"metadata":{"k":"v"}})",
       false},
      {"list element added",
       R"({"did":"did:web:example.com","payload":{"fileName":"a.txt","fileSize":7,"hash":"00ff"},"tags":["x","y"],"metadata":{"k":"v"}})",
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Decoding into the record, and not into a plain JSON value, is what removes the foreign
    // members before the bytes are rebuilt.
    auto parsed = json::DecodeText<Manifest>(c.document);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
    auto canonical = CanonicalizeJSON(*parsed);
    ASSERT_TRUE(canonical.has_value());
    // The canonical text is built anew from the document, so order and white space of the input
    // have no effect.
    EXPECT_EQ(VerifyEd25519(*canonical, *sig, pub), c.valid);
  }
}

TEST(SignJSONTest, SignatureIsPaddedBase64OfSixtyFourBytes) {
  auto sig = SignJSON(json::Value::MakeObject(), NewKey());
  ASSERT_TRUE(sig.has_value());
  // 64 bytes are 21 groups of three, giving 84 characters, and one byte left over, giving two
  // characters and "==": 88 in all.
  EXPECT_EQ(sig->size(), 88u);
  EXPECT_EQ(sig->substr(86), "==");
}

TEST(SignJSONPQTest, SignsAndVerifiesOverTheCanonicalBytes) {
  auto pair = mldsa44::GenerateKey();
  ASSERT_TRUE(pair.has_value());
  const FileFacts facts{"a.txt", 1, "ff", ""};
  auto sig = SignJSONPQ(facts, pair->private_key);
  ASSERT_TRUE(sig.has_value()) << sig.error().Text();
  // Built separately from the signing call, so this also shows that canonicalizing the same record
  // twice gives the same bytes.
  auto canonical = CanonicalizeJSON(facts);
  ASSERT_TRUE(canonical.has_value());
  EXPECT_TRUE(VerifyMLDSA44(*canonical, *sig, pair->public_key));
  // A trailing blank means nothing in JSON but still breaks the signature: verification works on
  // the bytes and does not canonicalize them.
  EXPECT_FALSE(VerifyMLDSA44(*canonical + " ", *sig, pair->public_key));
  // Hedged: each signature is new.
  EXPECT_NE(*SignJSONPQ(facts, pair->private_key), *sig);
}

TEST(SignJSONPQTest, RefusesAPrivateKeyOfTheWrongSize) {
  // One byte short of 2560. The null value canonicalizes without error, so the failure comes from
  // the key alone.
  auto got = SignJSONPQ(json::Value(), std::vector<std::uint8_t>(2559));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "failed to unmarshal ML-DSA-44 secret key: ML-DSA-44 private key is 2559 bytes, want 2560");
}

}  // namespace
}  // namespace quorvane::crypto
