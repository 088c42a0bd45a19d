/*
 * Loads the JSON file named by QUORVANE_MLDSA44_VECTORS into lists of byte strings for the tests.
 * LoadVectors walks the three lists, HexAt fetches a field and FromHex decodes it. Problems are
 * recorded as non-fatal GoogleTest failures, so a bad field does not stop the loading; a file that
 * cannot be opened or parsed gives empty lists.
 */
#include "platform/mldsa44/test_vectors.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/json/reader.h"
#include "platform/text/hex.h"

namespace quorvane::mldsa44::testvectors {
namespace {

// A bad digit counts as 0 after the failure is recorded, so decoding can go on.
int HexDigit(char c) {
  const int v = text::HexDigitValue(c);
  if (v < 0) {
    ADD_FAILURE() << "not a hex digit: " << c;
    return 0;
  }
  return v;
}

// An empty string is accepted and gives no bytes; a missing field also gives none, but fails the
// test.
Bytes HexAt(const json::Value& v, const char* key) {
  const json::Value* field = v.Find(key);
  if (field == nullptr || !field->is_string()) {
    ADD_FAILURE() << "vector lacks string " << key;
    return {};
  }
  return FromHex(field->text());
}

}  // namespace

Bytes FromHex(const std::string& hex) {
  // With an odd length the last digit is dropped: "abc" fails here and still yields the single
  // byte 0xab.
  EXPECT_EQ(hex.size() % 2, 0U) << hex;
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>(HexDigit(hex[2 * i]) << 4 | HexDigit(hex[2 * i + 1]));
  }
  return out;
}

Vectors LoadVectors() {
  std::ifstream in(QUORVANE_MLDSA44_VECTORS, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot open " << QUORVANE_MLDSA44_VECTORS;
    return {};
  }
  std::stringstream text;
  text << in.rdbuf();
  auto doc = json::Parse(text.str());
  if (!doc) {
    ADD_FAILURE() << "parsing " << QUORVANE_MLDSA44_VECTORS << ": " << doc.error().Text();
    return {};
  }
  Vectors out;
  if (const json::Value* list = doc->Find("keygen")) {
    for (const auto& v : list->items()) {
      out.keygen.push_back({HexAt(v, "seed"), HexAt(v, "publicKey"), HexAt(v, "secretKey")});
    }
  }
  if (const json::Value* list = doc->Find("sign")) {
    for (const auto& v : list->items()) {
      out.sign.push_back({HexAt(v, "seed"), HexAt(v, "message"), HexAt(v, "signature")});
    }
  }
  if (const json::Value* list = doc->Find("verify")) {
    for (const auto& v : list->items()) {
      // A missing "valid" reads as false without a failure.
      const json::Value* valid = v.Find("valid");
      out.verify.push_back({HexAt(v, "publicKey"), HexAt(v, "message"), HexAt(v, "signature"),
                            HexAt(v, "context"), valid != nullptr && valid->bool_value(),
                            std::string(v.StringAt("comment"))});
    }
  }
  // A missing list is skipped above and caught here; a test looping over no vectors would
  // otherwise pass.
  EXPECT_FALSE(out.keygen.empty());
  EXPECT_FALSE(out.sign.empty());
  EXPECT_FALSE(out.verify.empty());
  return out;
}

}  // namespace quorvane::mldsa44::testvectors
