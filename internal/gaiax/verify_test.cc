/*
 * Checks that credential signatures verify with the issuer's published key and fail with exact,
 * stable error texts otherwise. Tokens are forged with B64Url and a Signer, or made by SignJWT or
 * the openssl command line, then parsed and handed to VerifySignature with a resolver; FlipBit
 * supplies the damaged twin of a good token. The first fixture resolves from an in-memory map
 * whose entries the tests replace between calls and whose call counter shows whether a fetch took
 * place. The second exchanges keys and signatures with openssl through files in a temporary
 * folder. The last one publishes documents on a local nginx and reads its access log to count the
 * requests.
 */
#include "internal/gaiax/verify.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/gaiax/sign.h"
#include "internal/gaiax/test_support.h"
#include "internal/pemio/der.h"
#include "internal/pemio/pem.h"
#include "platform/json/writer.h"
#include "platform/json/reader.h"
#include "platform/text/base64.h"
#include "test/nginx_harness.h"
#include "test/testing.h"

namespace quorvane::gaiax {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Both overloads use the URL alphabet without padding, the encoding of JWS segments and of JWK
// members. The first takes JSON text, the second raw bytes such as a signature or a key
// coordinate.
std::string B64Url(std::string_view s) { return text::Base64Encode(s, text::Base64::kRawUrl); }
std::string B64Url(std::span<const std::uint8_t> s) { return text::Base64Encode(s, text::Base64::kRawUrl); }
// Gives a view, not a copy, so the text must outlive the use of the result.
std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Forge signs any header and claims text with `signer`, so that a test can write what SignJWT never would.
std::string Forge(const Signer& signer, std::string_view header, std::string_view claims) {
  // The signature covers the two encoded segments and the dot between them, not the JSON itself.
  // The signer does not look at the header, so a header may name "none" or ES384 while the
  // signature is still an ES256 one.
  const std::string input = B64Url(header) + "." + B64Url(claims);
  return input + "." + B64Url(signer.Sign(Bytes(input)).value());
}

// Decodes the signature, inverts one bit of its middle byte and encodes it again. Editing the
// base64 text instead could go wrong: 64 bytes take 86 characters, and the last of them has four
// unused bits. The length stays as it was, so verification gets past the length check and fails on
// the signature itself. For 64 bytes the changed byte is number 32, the first of the second half.
std::string FlipBit(std::string token) {
  const std::size_t dot = token.rfind('.');
  auto sig = text::Base64Decode(std::string_view(token).substr(dot + 1), text::Base64::kRawUrl).value();
  sig[sig.size() / 2] ^= 0x01;
  return token.substr(0, dot + 1) + B64Url(sig);
}

// Matches by suffix because a document may write a method's id in full or relative, so "#gx" finds
// "did:web:org.example#gx" too. The pointer leads into `doc`: edits through it change the
// document, and it is good only as long as `doc` is. The result is null when nothing matches, and
// the callers here use it unchecked, so they must pass an id the document has.
json::Value* MethodOf(json::Value& doc, std::string_view id) {
  for (json::Value& m : doc.Find("verificationMethod")->items()) {
    if (m.StringAt("id") == id || m.StringAt("id").ends_with(id)) {
      return &m;
    }
  }
  return nullptr;
}

class VerifySignatureTest : public ::testing::Test {
 protected:
  VerifySignatureTest() : org_("did:web:org.example") { docs_.documents[org_.Did()] = org_.Document(); }

  // Parses the token and verifies it against whatever document docs_ holds at that moment. The
  // cases here are meant to fail in verification, so a token that does not even parse marks the
  // test as failed; its error is still returned, which lets the caller go on. The text after << is
  // evaluated only when the expectation fails, so error() is not called on a good result.
  errors::Status Verify(const std::string& token) {
    auto c = Parse(token);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    if (!c) {
      return std::unexpected(std::move(c.error()));
    }
    return VerifySignature(*c, docs_.AsResolver());
  }
  // The issuer claim decides which document is asked for and which DID a "#..." key id is
  // completed with, so it has to match the entry the constructor placed in docs_.
  std::string Claims() const { return R"({"issuer":")" + org_.Did() + R"(","type":"gx:LegalPerson"})"; }

  testing::Issuer org_;
  testing::MemoryResolver docs_;
};

TEST_F(VerifySignatureTest, RelativeAndFullKeyIdsMeet) {
  // The document holds "#gx" as a full id and "#active" as a relative one; either form of kid finds both.
  const struct {
    // `ed` picks the signer that fits the key id: "#gx" is the EC key for ES256, "#active" the
    // Ed25519 key for EdDSA.
    std::string header;
    bool ed;
  } kCases[] = {
      {R"({"alg":"ES256","kid":"#gx"})", false},
      {R"({"alg":"ES256","kid":"did:web:org.example#gx"})", false},
      {R"({"alg":"EdDSA","kid":"#active"})", true},
      {R"({"alg":"EdDSA","kid":"did:web:org.example#active"})", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.header);
    const std::string token = c.ed ? Forge(org_.Active(), c.header, Claims()) : Forge(org_.Gx(), c.header, Claims());
    EXPECT_TRUE(Verify(token).has_value());
    // The same token with one bit changed must fail, which shows that the success above came from
    // checking the signature and not merely from finding the key.
    auto flipped = Verify(FlipBit(token));
    ASSERT_FALSE(flipped.has_value());
    EXPECT_EQ(flipped.error().Text(), "signature does not verify");
  }
}

TEST_F(VerifySignatureTest, Failures) {
  // Each altered document begins as a fresh copy of the published one and differs in a single
  // member, so the error a row expects can be traced to that member.
  json::Value no_jwk = org_.Document();
  MethodOf(no_jwk, "#gx")->Erase("publicKeyJwk");
  json::Value x25519 = org_.Document();
  // Only the curve's name changes. X25519 and Ed25519 public keys are both 32 bytes, so the name
  // alone has to cause the refusal.
  MethodOf(x25519, "#active")->Find("publicKeyJwk")->Set("crv", json::Value::String("X25519"));
  json::Value no_y = org_.Document();
  MethodOf(no_y, "#gx")->Find("publicKeyJwk")->Erase("y");
  json::Value off_curve = org_.Document();
  {
    json::Value* jwk = MethodOf(off_curve, "#gx")->Find("publicKeyJwk");
    auto y = text::Base64Decode(jwk->StringAt("y"), text::Base64::kRawUrl).value();
    // For a given x the curve has at most two values of y, which are y and p - y. Inverting the
    // lowest bit moves y by one, which leaves the curve except by a vanishing chance, while the
    // length stays right and so cannot be the reason for the failure.
    y.back() ^= 0x01;
    jwk->Set("y", json::Value::String(B64Url(y)));
  }
  // ECDSA as most libraries give it: DER, 70 to 72 bytes.
  const std::string input = B64Url(R"({"alg":"ES256","kid":"#gx"})") + "." + B64Url(Claims());
  std::string der_token;
  {
    crypto::MdCtx md(EVP_MD_CTX_new());
    // `len` goes in as the room available and comes back as the length written. A P-256 signature
    // in DER needs at most 72 bytes: 2 for the sequence header and twice 2 + 33 for the integers.
    // The buffer is cut to `len` afterwards so that no unused bytes enter the token.
    std::vector<std::uint8_t> der(80);
    std::size_t len = der.size();
    ASSERT_EQ(EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, const_cast<EVP_PKEY*>(org_.EcKey())), 1);
    ASSERT_EQ(EVP_DigestSign(md.get(), der.data(), &len, Bytes(input).data(), input.size()), 1);
    der.resize(len);
    der_token = input + "." + B64Url(der);
  }

  // `fetches` pins the order of the checks: a missing key id or one of another DID must fail
  // before the resolver is called, the rest after it. The row with undecodable base64 therefore
  // also states that the key is looked up before the signature is decoded. `want` is a prefix,
  // since the DER row's message goes on with a length that varies from run to run.
  const struct {
    std::string_view name;
    std::string token;
    std::optional<json::Value> document;  // in place of the published one
    std::string_view want;
    bool fetches;
  } kCases[] = {
      {"no kid", Forge(org_.Gx(), R"({"alg":"ES256"})", Claims()), {}, "no kid in the header", false},
      {"kid of another DID", Forge(org_.Gx(), R"({"alg":"ES256","kid":"did:web:evil.example#gx"})", Claims()), {},
       "signed with did:web:evil.example#gx, which is not the issuer's key (did:web:org.example)", false},
      {"kid of a longer DID", Forge(org_.Gx(), R"({"alg":"ES256","kid":"did:web:org.example.evil#gx"})", Claims()),
       {}, "signed with did:web:org.example.evil#gx, which is not the issuer's key", false},
      {"issuer unresolvable",
       Forge(org_.Gx(), R"({"alg":"ES256","kid":"#gx"})", R"({"issuer":"did:web:gone.example"})"), {},
       "resolve issuer: no document for did:web:gone.example", true},
      {"kid not in the document", Forge(org_.Gx(), R"({"alg":"ES256","kid":"#nope"})", Claims()), {},
       "did:web:org.example#nope is not in the issuer's DID document", true},
      {"method without a JWK", Forge(org_.Gx(), R"({"alg":"ES256","kid":"#gx"})", Claims()), no_jwk,
       "did:web:org.example#gx has no publicKeyJwk", true},
      {"signature not base64", input + ".%%", {}, "signature encoding: illegal base64 data at input byte 0", true},
      {"DER signature", der_token, {}, "ES256 signature has", true},
      {"alg none", Forge(org_.Gx(), R"({"alg":"none","kid":"#gx"})", Claims()), {}, R"(unsupported algorithm "none")",
       true},
      {"alg HS256", Forge(org_.Gx(), R"({"alg":"HS256","kid":"#gx"})", Claims()), {},
       R"(unsupported algorithm "HS256")", true},
      {"no alg", Forge(org_.Gx(), R"({"kid":"#gx"})", Claims()), {}, R"(unsupported algorithm "")", true},
      {"alg in another case", Forge(org_.Gx(), R"({"alg":"es256","kid":"#gx"})", Claims()), {},
       R"(unsupported algorithm "es256")", true},
      {"EdDSA with an X25519 key", Forge(org_.Active(), R"({"alg":"EdDSA","kid":"#active"})", Claims()), x25519,
       "EdDSA needs an Ed25519 key", true},
      {"EC key without y", Forge(org_.Gx(), R"({"alg":"ES256","kid":"#gx"})", Claims()), no_y, R"(JWK has no "y")",
       true},
      {"point off the curve", Forge(org_.Gx(), R"({"alg":"ES256","kid":"#gx"})", Claims()), off_curve,
       "JWK point is not on the curve", true},
      {"ES384 with a P-256 key", Forge(org_.Gx(), R"({"alg":"ES384","kid":"#gx"})", Claims()), {},
       "ES384 signature has 64 bytes, want 96", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Set anew for every row, so a document altered for one row does not reach the next.
    docs_.documents[org_.Did()] = c.document ? *c.document : org_.Document();
    // The counter runs on across the rows, so the difference around one call is what counts.
    const int calls_before = *docs_.calls;
    auto got = Verify(c.token);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Text(), StartsWith(c.want));
    EXPECT_EQ(*docs_.calls - calls_before, c.fetches ? 1 : 0);
  }
  // The DER case names the length it got and the one it wants.
  docs_.documents[org_.Did()] = org_.Document();
  EXPECT_THAT(Verify(der_token).error().Text(), HasSubstr("want 64"));
}

TEST_F(VerifySignatureTest, EachTokenVerifiesWithItsOwnKeyWhateverWasVerifiedBefore) {
  // More issuers under one DID than imported keys are kept, each document tried with every token, in one
  // order and back: a token verifies against its signer's document only, and the verdicts never change.
  std::vector<std::unique_ptr<testing::Issuer>> issuers;
  std::vector<std::string> tokens;
  for (int i = 0; i < 20; ++i) {
    // All twenty issuers share one DID and one key id and differ in their keys. An imported key
    // remembered by DID or key id, rather than by its own contents, would give wrong verdicts
    // here.
    issuers.push_back(std::make_unique<testing::Issuer>(org_.Did()));
    tokens.push_back(Forge(issuers.back()->Gx(), R"({"alg":"ES256","kid":"#gx"})", Claims()));
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t k = 0; k < issuers.size(); ++k) {
      // The second pass walks backwards, from document 19 down to 0, so each document is met again
      // after a different run of others. With 20 tokens per document this makes 800 verifications,
      // of which 40 must succeed.
      const std::size_t doc = pass == 0 ? k : issuers.size() - 1 - k;
      docs_.documents[org_.Did()] = issuers[doc]->Document();
      for (std::size_t t = 0; t < tokens.size(); ++t) {
        SCOPED_TRACE(::testing::Message() << "pass " << pass << ", document " << doc << ", token " << t);
        auto got = Verify(tokens[t]);
        EXPECT_EQ(got.has_value(), t == doc);
        if (!got) {
          EXPECT_EQ(got.error().Text(), "signature does not verify");
        }
      }
    }
  }
}

TEST(FindJWKTest, SkipsWhatIsNotAMethodAndTakesTheFirstMatch) {
  // The entries "x", 7 and the one with a numeric id must be passed over without an error. "#k"
  // completed with the issuer is did:web:a#k, the same as the full id after it, so both match and
  // the first one's "1" is expected.
  auto doc = json::Parse(R"({"verificationMethod":["x",7,{"id":5},{"id":"#k","publicKeyJwk":{"n":"1"}},
                             {"id":"did:web:a#k","publicKeyJwk":{"n":"2"}}]})");
  ASSERT_TRUE(doc.has_value());
  auto jwk = FindJWK(*doc, "did:web:a", "did:web:a#k");
  ASSERT_TRUE(jwk.has_value());
  EXPECT_EQ(jwk->StringAt("n"), "1");
  // An object where the list of methods belongs counts as having no methods, so the error is the
  // one for an absent key id.
  auto none = FindJWK(*json::Parse(R"({"verificationMethod":{"id":"#k"}})"), "did:web:a", "did:web:a#k");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "did:web:a#k is not in the issuer's DID document");
}

// The openssl command line is an implementation of its own: our tokens must verify with it, and its
// signatures of the algorithms we only verify must verify with us.
class OpensslInteropTest : public ::testing::Test {
 protected:
  // A failing command is reported with its stderr but does not stop the test, as EXPECT is used
  // rather than ASSERT.
  test::RunResult Openssl(const std::vector<std::string>& args) {
    test::RunResult r = test::Run("/usr/bin/openssl", args);
    EXPECT_EQ(r.exit_status, 0) << r.stderr_text;
    return r;
  }
  std::string PublicPem(const EVP_PKEY* key) {
    return pemio::EncodeBlock({.type = "PUBLIC KEY", .bytes = pemio::MarshalPKIXPublicKey(key).value()}).value();
  }
  // Lets openssl derive the public half and parses it with our own reader. Each call overwrites
  // pub.pem, which is fine because the key has been parsed from it before the function returns.
  crypto::PKey ReadPublic(const std::filesystem::path& private_pem) {
    const std::filesystem::path pub = dir_.Path() / "pub.pem";
    Openssl({"pkey", "-in", private_pem.string(), "-pubout", "-out", pub.string()});
    return pemio::ParsePKIXPublicKey(pemio::DecodeBlock(dir_.Read("pub.pem"))->block.bytes).value();
  }
  // Encodes one number of a key as a JWK member. With `pad` 0 it takes the fewest bytes, as RSA's
  // n and e need. EC coordinates have the fixed width of the curve, 48 bytes for P-384; without
  // the padding, a coordinate that begins with a zero byte would come out as 47. OpenSSL allocates
  // the number because `bn` starts as null, so it is freed here once its bytes are copied.
  static std::string Param(const EVP_PKEY* key, const char* name, std::size_t pad = 0) {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1);
    std::vector<std::uint8_t> bytes(pad != 0 ? pad : static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2binpad(bn, bytes.data(), static_cast<int>(bytes.size()));
    BN_free(bn);
    return B64Url(bytes);
  }

  test::TempDir dir_;
  testing::MemoryResolver docs_;
};

TEST_F(OpensslInteropTest, OurES256AndEdDSATokensVerifyWithOpenssl) {
  const testing::Issuer org("did:web:org.example");
  const json::Value claims = testing::LegalPersonClaims(org.Did(), "Smith & Sons", testing::ValidFor(90));
  const std::string es = SignJWT(org.Gx(), org.Did(), "vc+jwt", claims).value();
  const std::string ed = SignJWT(org.Active(), org.Did(), "vc+jwt", claims).value();
  for (const bool is_es : {true, false}) {
    const std::string& token = is_es ? es : ed;
    const std::size_t dot = token.rfind('.');
    // The signed text is everything before the last dot, without that dot and without a newline;
    // any extra byte would make openssl reject the signature.
    dir_.Write("input", token.substr(0, dot));
    auto sig = DecodeSegment(std::string_view(token).substr(dot + 1)).value();
    ASSERT_EQ(sig.size(), 64u);
    if (is_es) {
      // r and s as the DER sequence that openssl reads, made by openssl itself from the two numbers.
      auto hex = [](std::string_view half) {
        std::string out;
        // Unsigned, so that a byte such as 0xF3 gives the indexes 15 and 3; with a signed char the
        // shift could yield a negative index.
        for (unsigned char c : half) {
          out += "0123456789ABCDEF"[c >> 4];
          out += "0123456789ABCDEF"[c & 15];
        }
        return out;
      };
      dir_.Write("sig.conf", "asn1=SEQUENCE:sig\n[sig]\nr=INTEGER:0x" + hex(sig.substr(0, 32)) + "\ns=INTEGER:0x" +
                                 hex(sig.substr(32)) + "\n");
      Openssl({"asn1parse", "-genconf", (dir_.Path() / "sig.conf").string(), "-out", (dir_.Path() / "sig.der").string(),
               "-noout"});
      dir_.Write("pub.pem", PublicPem(org.EcKey()));
      auto r = Openssl({"dgst", "-sha256", "-verify", (dir_.Path() / "pub.pem").string(), "-signature",
                        (dir_.Path() / "sig.der").string(), (dir_.Path() / "input").string()});
      EXPECT_THAT(r.stdout_text, HasSubstr("Verified OK"));
    } else {
      // An Ed25519 signature has the same 64 raw bytes in a JWS and in openssl, so it needs no
      // conversion. The command below takes the whole message with -rawin, since Ed25519 does its
      // own hashing.
      dir_.Write("sig.bin", sig);
      const crypto::PKey ed_pub = org.EdKey().PublicKey().ToPKey().value();
      dir_.Write("edpub.pem", PublicPem(ed_pub.get()));
      auto r = Openssl({"pkeyutl", "-verify", "-pubin", "-inkey", (dir_.Path() / "edpub.pem").string(), "-rawin", "-in",
                        (dir_.Path() / "input").string(), "-sigfile", (dir_.Path() / "sig.bin").string()});
      EXPECT_THAT(r.stdout_text, HasSubstr("Signature Verified Successfully"));
    }
  }
}

TEST_F(OpensslInteropTest, OpensslTokensOfTheRsaPssAndES384KindsVerifyWithUs) {
  const std::string did = "did:web:other.example";
  const std::filesystem::path rsa = dir_.Path() / "rsa.pem";
  const std::filesystem::path ec = dir_.Path() / "ec384.pem";
  Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", rsa.string()});
  Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384", "-out", ec.string()});
  const crypto::PKey rsa_pub = ReadPublic(rsa);
  const crypto::PKey ec_pub = ReadPublic(ec);
  auto rsa_jwk = json::Value::MakeObject({{"kty", json::Value::String("RSA")},
                                          {"n", json::Value::String(Param(rsa_pub.get(), OSSL_PKEY_PARAM_RSA_N))},
                                          {"e", json::Value::String(Param(rsa_pub.get(), OSSL_PKEY_PARAM_RSA_E))}});
  auto ec_jwk = json::Value::MakeObject({{"kty", json::Value::String("EC")},
                                         {"crv", json::Value::String("P-384")},
                                         {"x", json::Value::String(Param(ec_pub.get(), OSSL_PKEY_PARAM_EC_PUB_X, 48))},
                                         {"y", json::Value::String(Param(ec_pub.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 48))}});
  auto method = [&](std::string_view id, json::Value jwk) {
    return json::Value::MakeObject({{"id", json::Value::String(std::string(id))}, {"publicKeyJwk", std::move(jwk)}});
  };
  docs_.documents[did] = json::Value::MakeObject(
      {{"verificationMethod", json::Value::MakeArray({method("#rsa", rsa_jwk), method("#ec", ec_jwk)})}});

  // The three PSS rows use different salt lengths, because the verifier must accept any: 32 bytes,
  // the size of the digest; the longest that fits, 256 - 48 - 2 = 206 bytes for a 2048-bit key
  // with SHA-384; and none at all.
  const struct {
    std::string alg, kid, digest;
    std::vector<std::string> sigopts;
  } kCases[] = {
      {"RS256", "#rsa", "-sha256", {}},
      {"RS384", "#rsa", "-sha384", {}},
      {"RS512", "#rsa", "-sha512", {}},
      {"PS256", "#rsa", "-sha256", {"rsa_padding_mode:pss", "rsa_pss_saltlen:32"}},
      {"PS384", "#rsa", "-sha384", {"rsa_padding_mode:pss", "rsa_pss_saltlen:max"}},
      {"PS512", "#rsa", "-sha512", {"rsa_padding_mode:pss", "rsa_pss_saltlen:0"}},
      {"ES384", "#ec", "-sha384", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.alg);
    const std::string input = B64Url(R"({"alg":")" + c.alg + R"(","kid":")" + c.kid + R"("})") + "." +
                              B64Url(R"({"issuer":")" + did + R"(","type":"gx:LegalPerson"})");
    dir_.Write("input", input);
    std::vector<std::string> args = {"dgst", c.digest, "-sign", (c.kid == "#ec" ? ec : rsa).string(), "-out",
                                     (dir_.Path() / "sig").string()};
    for (const std::string& opt : c.sigopts) {
      args.insert(args.end(), {"-sigopt", opt});
    }
    args.push_back((dir_.Path() / "input").string());
    Openssl(args);
    std::string sig = dir_.Read("sig");
    if (c.kid == "#ec") {  // openssl writes ECDSA as DER; a JWS carries r and s
      // d2i_ECDSA_SIG moves the pointer it is given, hence a separate `p`. r and s are each padded
      // to 48 bytes, so that s starts at offset 48 even when r is short. Both numbers belong to
      // `ecdsa` and are copied out before it is freed.
      const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
      ECDSA_SIG* ecdsa = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
      ASSERT_NE(ecdsa, nullptr);
      std::vector<std::uint8_t> rs(96);
      BN_bn2binpad(ECDSA_SIG_get0_r(ecdsa), rs.data(), 48);
      BN_bn2binpad(ECDSA_SIG_get0_s(ecdsa), rs.data() + 48, 48);
      ECDSA_SIG_free(ecdsa);
      sig.assign(rs.begin(), rs.end());
    }
    const std::string token = input + "." + B64Url(sig);
    const Credential cred = Parse(token).value();
    auto verified = VerifySignature(cred, docs_.AsResolver());
    EXPECT_TRUE(verified.has_value()) << verified.error().Text();
    auto flipped = VerifySignature(Parse(FlipBit(token)).value(), docs_.AsResolver());
    ASSERT_FALSE(flipped.has_value());
    EXPECT_EQ(flipped.error().Text(), "signature does not verify");
  }
}

// The issuer's document is published by a real web server; the resolver fetches it over HTTPS.
class WebResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = test::NginxServer::Start();
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    server_ = std::move(*server);
    // The resolver is given the test server's CA file, so that its certificate is accepted over
    // HTTPS.
    resolve_ = WebResolver({.timeout = std::chrono::seconds(15), .ca_file = server_->CaFile().string()});
  }
  // WaitForRequests waits until nginx has logged `n` requests and gives its log.
  std::string WaitForRequests(std::size_t n) {
    // A response can reach the client before its log line is written, so the log is polled. After
    // 20 seconds the log is returned as it stands, and the caller's comparison of the count fails
    // instead of the test hanging.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string log;
    // The comma operator reads the log first and then counts its lines, one per request. More than
    // `n` lines also end the wait, so callers compare for equality to notice extra requests.
    while ((log = server_->AccessLog(), static_cast<std::size_t>(std::ranges::count(log, '\n')) < n) &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return log;
  }

  std::unique_ptr<test::NginxServer> server_;
  Resolver resolve_;
};

TEST_F(WebResolverTest, SignParseVerifyAndAForeignKidFetchesNothing) {
  const testing::Issuer org(server_->Did());
  server_->PublishDid("", json::WriteIndented(org.Document()));
  const json::Value claims = testing::LegalPersonClaims(org.Did(), "Smith & Sons", testing::ValidFor(90));
  // An ASSERT inside the lambda leaves only the lambda, so the second signer is still tried after
  // the first one fails.
  auto round_trip = [&](const Signer& signer) {
    SCOPED_TRACE(signer.Alg());
    auto c = Parse(SignJWT(signer, org.Did(), "vc+jwt", claims).value());
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    auto verified = VerifySignature(*c, resolve_);
    EXPECT_TRUE(verified.has_value()) << verified.error().Text();
    auto flipped = VerifySignature(Parse(FlipBit(c->raw)).value(), resolve_);
    ASSERT_FALSE(flipped.has_value());
    EXPECT_EQ(flipped.error().Text(), "signature does not verify");
  };
  round_trip(org.Gx());
  round_trip(org.Active());
  // Two signers, each with a good and a flipped token, make four verifications. Each one fetches
  // the document anew, so four log lines are expected.
  const std::size_t fetched = 4;
  EXPECT_EQ(std::ranges::count(WaitForRequests(fetched), '\n'), static_cast<long>(fetched));

  // A token whose kid names another DID is refused before any request; the one fetch after it is the only
  // new line in the server's log.
  const testing::Issuer evil("did:web:evil.example");
  // The claims name the real issuer while the key id and the signature are the other DID's own.
  // The signature would hold with that key, so the refusal has to come from comparing the key id
  // with the issuer.
  auto foreign = Parse(Forge(evil.Gx(), R"({"alg":"ES256","kid":"did:web:evil.example#gx"})",
                             R"({"issuer":")" + org.Did() + R"("})"))
                     .value();
  auto refused = VerifySignature(foreign, resolve_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Text(), HasSubstr("which is not the issuer's key"));
  ASSERT_TRUE(resolve_(org.Did()).has_value());
  const std::string log = WaitForRequests(fetched + 1);
  EXPECT_EQ(std::ranges::count(log, '\n'), static_cast<long>(fetched + 1)) << log;
}

TEST_F(WebResolverTest, FailuresNameTheDocumentURL) {
  const std::string url = server_->Url("/.well-known/did.json");
  // Missing document.
  auto missing = resolve_(server_->Did());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "fetch " + url + ": HTTP 404");
  // A document of 2 MiB is read only to its first MiB, which then ends inside the JSON.
  std::string big = R"({"id":"x","pad":")" + std::string(2 << 20, 'a') + R"("})";
  server_->PublishDid("", big);
  auto cut = resolve_(server_->Did());
  ASSERT_FALSE(cut.has_value());
  EXPECT_THAT(cut.error().Text(), StartsWith(url + ": invalid JSON at line 1"));
  // A list is not a document; trailing bytes after a document are ignored.
  server_->PublishDid("", "[1]");
  EXPECT_EQ(resolve_(server_->Did()).error().Text(), url + ": JSON array is not an object");
  // The reader stops after the first complete JSON value, so the text behind it does not matter.
  server_->PublishDid("", R"({"id":"x"} trailing)");
  EXPECT_EQ(resolve_(server_->Did()).value().StringAt("id"), "x");
  // A DID that is not did:web, and a server that is not there.
  EXPECT_THAT(resolve_("did:key:z6Mk").error().Text(), HasSubstr("not a did:web DID"));
  // %3A is the colon of the port in a did:web DID, so this one leads to port 1 of the local
  // machine, where no server is expected. Only the start of the message is compared, since the
  // rest is the transport's own wording.
  auto refused = WebResolver(std::chrono::seconds(5))("did:web:127.0.0.1%3A1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Text(), StartsWith("fetch https://127.0.0.1:1/.well-known/did.json: "));
}

}  // namespace
}  // namespace quorvane::gaiax
