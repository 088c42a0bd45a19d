/*
 * Checks signing from the outside: tokens made by SignJWT are split at the dots, decoded and
 * compared with expected JSON, and the signers, PublicJWK and Covers run on freshly generated
 * keys. testing::Issuer supplies keys, while small local signers serve where a test needs an odd
 * key id or a failure. The Covers test goes the whole way round: claims are signed, parsed back
 * into credentials, vouched for by digest in a Compliance credential and then judged against it.
 * Since keys are new each time, signatures are judged by size or by verification, not by their
 * bytes.
 */
#include "internal/gaiax/sign.h"

#include <openssl/evp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/gaiax/test_support.h"
#include "internal/gaiax/verify.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/base64.h"

namespace quorvane::gaiax {
namespace {

using ::testing::HasSubstr;

// Segment decodes part n of a compact token, counting from 0: header, claims, signature. For
// "h.c.s" and n = 2 the loop steps past both dots to "s", where no further dot is found and the
// rest of the token is taken. The token must have more than n parts.
std::string Segment(std::string_view token, int n) {
  std::size_t start = 0;
  for (int i = 0; i < n; ++i) {
    start = token.find('.', start) + 1;
  }
  const std::size_t end = token.find('.', start);
  return DecodeSegment(token.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start))
      .value();
}

TEST(SignJWTTest, WritesTheHeaderInOrderWithTheContentType) {
  const testing::Issuer org("did:web:example.org");
  // The third case shows that only the exact type "vp+jwt" gives "vp"; another type falls back to
  // "vc" and still appears unchanged as typ.
  const struct {
    std::string_view type, cty;
  } kCases[] = {{"vp+jwt", "vp"}, {"vc+jwt", "vc"}, {"application/jwt", "vc"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    auto token = SignJWT(org.Gx(), org.Did(), c.type, json::Value::MakeObject());
    ASSERT_TRUE(token.has_value()) << token.error().Text();
    EXPECT_EQ(Segment(*token, 0), std::string(R"({"alg":"ES256","cty":")") + std::string(c.cty) +
                                      R"(","iss":"did:web:example.org","kid":"did:web:example.org#gx","typ":")" +
                                      std::string(c.type) + R"("})");
  }
}

TEST(SignJWTTest, TheHeaderIsTheObjectTheJsonWriterWouldWrite) {
  struct Named : Signer {
    std::string Alg() const override { return "ES256"; }
    // The key id mixes what a JSON writer treats specially: HTML characters, a quote, a backslash,
    // a control character, U+2028, a plain two-byte letter and a last byte that is not valid
    // UTF-8.
    std::string Kid() const override { return "did:web:a<b>#k&\"\\\x01\xE2\x80\xA8\xC3\xA9\xFF"; }
    errors::Result<std::vector<std::uint8_t>> Sign(std::span<const std::uint8_t>) const override {
      return std::vector<std::uint8_t>(64, 7);
    }
  };
  const std::string issuer = "did:web:a<b>";
  for (const std::string_view type : {"vc+jwt", "vp+jwt", "a\"b"}) {
    SCOPED_TRACE(type);
    auto token = SignJWT(Named(), issuer, type, json::Value::MakeObject());
    ASSERT_TRUE(token.has_value()) << token.error().Text();
    // The members are given in reverse order, so the comparison holds only if both sides sort
    // them.
    const json::Value header = json::Value::MakeObject({
        {"typ", json::Value::String(std::string(type))},
        {"kid", json::Value::String(Named().Kid())},
        {"iss", json::Value::String(issuer)},
        {"cty", json::Value::String(type == "vp+jwt" ? "vp" : "vc")},
        {"alg", json::Value::String("ES256")},
    });
    EXPECT_EQ(Segment(*token, 0), json::Write(header, {.indent = false, .escape_html = true, .sort_keys = true}));
  }
}

TEST(SignJWTTest, SortsTheClaimsAndEscapesWhatHTMLWouldRead) {
  const testing::Issuer org("did:web:example.org");
  // Sorting must reach the object inside the array as well, and 1.50 must keep its last zero,
  // which it would lose if the number went through a double.
  auto claims = json::Parse(R"({"z":{"b":1,"a":[{"y":2,"x":1}]},"name":"A & B <x>","n":1.50})");
  ASSERT_TRUE(claims.has_value());
  auto token = SignJWT(org.Active(), org.Did(), "vc+jwt", *claims);
  ASSERT_TRUE(token.has_value()) << token.error().Text();
  EXPECT_EQ(Segment(*token, 1), R"({"n":1.50,"name":"A \u0026 B \u003cx\u003e","z":{"a":[{"x":1,"y":2}],"b":1}})");
  EXPECT_THAT(Segment(*token, 0), HasSubstr(R"("alg":"EdDSA")"));
  EXPECT_EQ(Segment(*token, 2).size(), 64u);
}

TEST(SignJWTTest, AFailingSignerIsNamed) {
  struct Broken : Signer {
    std::string Alg() const override { return "ES256"; }
    std::string Kid() const override { return "k"; }
    errors::Result<std::vector<std::uint8_t>> Sign(std::span<const std::uint8_t>) const override {
      return errors::Fail("token device unplugged");
    }
  };
  // The signer's own message must survive behind the "sign: " prefix, so that a user sees which
  // step failed and why.
  auto token = SignJWT(Broken(), "did:web:x", "vc+jwt", json::Value::MakeObject());
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().Text(), "sign: token device unplugged");
}

// The signature has fixed places for r and s, so a short r must be padded on the left. If its zero
// byte were dropped or moved to the end, the length or the value would be wrong, and VerifyJWS
// would refuse it.
TEST(ES256SignerTest, ALeadingZeroOfRStaysInFront) {
  const testing::Issuer org("did:web:example.org");
  const ES256Signer signer = org.Gx();
  const json::Value jwk = PublicJWK(org.EcKey()).value();
  const std::string input = "header.claims";
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  // About one signature in 256 has an r below 2^248; a few thousand tries find one all but surely.
  bool seen = false;
  // ECDSA draws a fresh random number for each signature, so signing the same input again gives a
  // new r. The chance that 8000 tries all miss is (255/256)^8000, less than one in 10^13.
  for (int i = 0; i < 8000 && !seen; ++i) {
    auto sig = signer.Sign(bytes);
    ASSERT_TRUE(sig.has_value()) << sig.error().Text();
    ASSERT_EQ(sig->size(), 64u);
    if ((*sig)[0] == 0) {
      seen = true;
      EXPECT_TRUE(VerifyJWS("ES256", jwk, input, *sig).has_value());
    }
  }
  EXPECT_TRUE(seen);
}

TEST(PublicJWKTest, GivesTheP256PointAndNothingForOtherKeys) {
  const testing::Issuer org("did:web:example.org");
  auto jwk = PublicJWK(org.EcKey());
  ASSERT_TRUE(jwk.has_value());
  ASSERT_EQ(jwk->members().size(), 4u);
  EXPECT_EQ(jwk->StringAt("kty"), "EC");
  EXPECT_EQ(jwk->StringAt("crv"), "P-256");
  // 32 bytes are 256 bits, which take 43 base64url characters of 6 bits without padding.
  EXPECT_EQ(jwk->StringAt("x").size(), 43u);
  EXPECT_EQ(jwk->StringAt("y").size(), 43u);

  crypto::PKey p384(EVP_EC_gen("P-384"));
  crypto::PKey ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  EXPECT_FALSE(PublicJWK(p384.get()).has_value());
  EXPECT_FALSE(PublicJWK(ed.get()).has_value());
  EXPECT_FALSE(PublicJWK(nullptr).has_value());
  // A signer of another curve fails rather than sign as ES256.
  auto sig = ES256Signer(p384.get(), "k").Sign({});
  ASSERT_FALSE(sig.has_value());
  EXPECT_EQ(sig.error().Text(), "ES256 needs a P-256 key");
}

TEST(CoversTest, JudgesEachRegistrationLegalPersonAndTermsCredential) {
  const testing::Issuer org("did:web:org.example");
  const testing::Issuer notary("did:web:notary.example");
  const testing::Issuer registry("did:web:registry.example");
  const auto span = testing::ValidFor(30);
  const Credential lp = Parse(org.Sign(testing::LegalPersonClaims(org.Did(), "Org", span))).value();
  // Same holder, so the same id as lp, but another name and hence another digest: this is the
  // "differs" case.
  const Credential lp_other = Parse(org.Sign(testing::LegalPersonClaims(org.Did(), "Other name", span))).value();
  const Credential terms = Parse(org.Sign(testing::TermsClaims(org.Did(), span))).value();
  const Credential lrn = Parse(notary.Sign(testing::LRNClaims(notary.Did(), org.Did(), span))).value();
  const Credential member = Parse(registry.Sign(testing::MembershipClaims(registry.Did(), org.Did(), span))).value();
  // The terms credential is left out here on purpose, which makes it the "not listed" case below.
  const std::vector<Credential> vouched = {lp, lrn};
  const Credential compliance =
      Parse(notary.Sign(testing::ComplianceClaims(notary.Did(), org.Did(), span, vouched))).value();

  const std::vector<Credential> list = {member, lp_other, terms, lrn, compliance};
  const std::vector<Coverage> got = Covers(compliance, list);
  ASSERT_EQ(got.size(), 3u);  // neither the membership nor the Compliance credential itself
  EXPECT_EQ(got[0].kind, Kind::kLegalPerson);
  EXPECT_EQ(got[0].id, lp.id);
  EXPECT_FALSE(got[0].covered);
  EXPECT_EQ(got[0].reason, "differs from the one Compliance checked");
  EXPECT_EQ(got[1].kind, Kind::kTerms);
  EXPECT_EQ(got[1].reason, "not listed in the Compliance credential");
  EXPECT_EQ(got[2].kind, Kind::kLRN);
  EXPECT_TRUE(got[2].covered);
  EXPECT_EQ(got[2].reason, "");
  // The unchanged legal person is covered, so the refusal of lp_other above comes from its content
  // and not from its id or kind.
  EXPECT_TRUE(Covers(compliance, std::vector<Credential>{lp}).front().covered);
}

}  // namespace
}  // namespace quorvane::gaiax
