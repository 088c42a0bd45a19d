// RequestTimestamp against the TSA double over HTTPS: the request it sends and each bad answer it refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "internal/didcore/resolve.h"
#include "internal/timestamp/exchange.h"
#include "platform/http/http.h"
#include "test/temp_dir.h"
#include "test/tsa_double.h"

namespace quorvane::timestamp {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::TsaRoute;

// RequestTimestamp hashes these characters as they stand and does not decode the base64 first, so
// the expected imprint is ImprintOf(kSignature).
constexpr std::string_view kSignature = "c2lnbmF0dXJlIG9mIHRoZSBtYW5pZmVzdA==";

// gtest builds a new fixture object for each test, so a flag, delay or token edit left set on tsa_
// does not reach the next test.
class RequestTimestampTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = test::TsaDouble::Start();
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use tsa_ without a
    // null check.
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    tsa_ = std::move(*started);
    client_ = tsa_->Client();
  }

  // The defaults leave the signer check off, since an empty expected_did skips it, and the
  // signature check on. With with_resolver false an empty DIDResolver is passed, which
  // RequestTimestamp tests as false and so returns the token without calling VerifyTimestamp.
  errors::Result<TimestampProof> Request(std::chrono::nanoseconds timeout = std::chrono::seconds(10),
                                         std::string_view expected_did = "", bool with_resolver = true) {
    return RequestTimestamp({}, kSignature, tsa_->Endpoint(), timeout, expected_did,
                            with_resolver ? tsa_->Resolver() : DIDResolver(), &client_);
  }

  std::unique_ptr<test::TsaDouble> tsa_;
  // Passed by pointer on each call. A test that passes nullptr instead gets the defaults set in
  // Bound, which include no CA file.
  HttpClient client_;
};

TEST_F(RequestTimestampTest, GetsACheckedTokenAndSendsTheRequestForm) {
  auto token = Request(std::chrono::seconds(10), tsa_->Did());
  ASSERT_TRUE(token.has_value()) << token.error().Text();
  EXPECT_EQ(token->type, kTokenType);
  EXPECT_EQ(token->message_imprint, ImprintOf(kSignature));
  EXPECT_EQ(token->verification_method, tsa_->Did() + "#tsa-key-1");
  EXPECT_EQ(tsa_->TreeSize(), 1u);

  test::TsaReceived sent = tsa_->LastRequest(TsaRoute::kTimestamp);
  std::smatch m;
  // Sixteen nonce bytes are 128 bits, which take 22 base64 characters of 6 bits and two of
  // padding. regex_match must cover the whole body, so the order of the members and the absence of
  // white space are checked as well.
  const std::regex form(
      R"re(\{"messageImprint":"([0-9a-f]{64})","hashAlgorithm":"SHA-256","nonce":"([A-Za-z0-9+/]{22}==)"\})re");
  // The matches in m point into sent.body, so sent has to stay alive and unchanged until the last
  // use of m.
  ASSERT_TRUE(std::regex_match(sent.body, m, form)) << sent.body;
  EXPECT_EQ(m[1].str(), ImprintOf(kSignature));
  EXPECT_EQ(m[2].str(), token->nonce);
  EXPECT_EQ(sent.headers["Content-Type"], "application/json");
  EXPECT_EQ(sent.headers["Accept"], "application/json");
  EXPECT_EQ(sent.headers["User-Agent"], "quorvane-sign");
}

// RequestTimestamp refuses a token whose nonce differs from the one it sent, so two unequal token
// nonces prove that two different ones were sent.
TEST_F(RequestTimestampTest, EachRequestDrawsANewNonce) {
  auto a = Request();
  auto b = Request();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->nonce, b->nonce);
}

TEST_F(RequestTimestampTest, WorksWithTheDidWebResolverToo) {
  test::TempDir cache;
  didcore::ResolveOptions options;
  // The DID document is fetched over HTTPS from the same double, so the resolver needs the
  // double's CA file just as client_ does.
  options.fetch.ca_file = tsa_->CaFile();
  options.cache_dir = cache.Path();
  // The lambda holds options by reference, so it may be called only while options is in scope. It
  // also narrows the result of ResolveDID to the bare document that a DIDResolver returns.
  DIDResolver resolver = [&](std::string_view did) -> errors::Result<didcore::DIDDocument> {
    auto resolved = didcore::ResolveDID(did, options);
    if (!resolved) {
      return errors::Fail(std::move(resolved.error()));
    }
    return resolved->document;
  };
  auto token = RequestTimestamp({}, kSignature, tsa_->Endpoint(), std::chrono::seconds(10), tsa_->Did(), resolver,
                                &client_);
  ASSERT_TRUE(token.has_value()) << token.error().Text();
  // A count of one shows that the key came from a document the double served during this call, not
  // from the cache directory.
  EXPECT_EQ(tsa_->Requests(TsaRoute::kDidDocument), 1);
}

TEST_F(RequestTimestampTest, RefusesEachBadToken) {
  // Each flag spoils one property, and the order of checks in RequestTimestamp decides which
  // message appears: type, nonce and hash algorithm fail on a plain comparison, the last two only
  // inside VerifyTimestamp. The algorithm is compared exactly, so "sha-256" is refused, while the
  // imprint is compared without regard to case.
  const struct {
    std::string_view name;
    std::atomic<bool> test::TsaDouble::*flag;
    std::string want;
  } kCases[] = {
      {"wrong type", &test::TsaDouble::wrong_type, "tsa: unexpected token type \"RFC3161TimeStampToken\""},
      {"foreign nonce", &test::TsaDouble::foreign_nonce,
       "tsa: token nonce does not match the request (replayed or foreign token)"},
      {"hash algorithm in lower case", &test::TsaDouble::wrong_algorithm,
       "tsa: unexpected hash algorithm \"sha-256\""},
      {"bad signature", &test::TsaDouble::bad_signature,
       "tsa: token failed verification against the TSA's published key: TSA signature verification failed"},
      {"retired key", &test::TsaDouble::retired_key,
       "tsa: token failed verification against the TSA's published key: TSA key \"tsa-key-0\" not valid at "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    (*tsa_.*c.flag) = true;
    auto got = Request();
    (*tsa_.*c.flag) = false;
    ASSERT_FALSE(got.has_value());
    // Only the start is compared because the retired-key message goes on after "not valid at "
    // with text that the table does not fix.
    EXPECT_THAT(got.error().Text(), StartsWith(c.want));
  }
}

// The same flag makes RefusesEachBadToken fail in VerifyTimestamp. Here that step is skipped, and
// the token passes on its type, nonce, imprint, algorithm and filled members alone.
TEST_F(RequestTimestampTest, WithoutAResolverTheSignatureIsNotChecked) {
  tsa_->bad_signature = true;
  EXPECT_TRUE(Request(std::chrono::seconds(10), "", false).has_value());
}

// The signer is compared before the key is resolved, so the mismatch is reported even though the
// token's signature is good. The message names the part of verification_method before the last
// '#'.
TEST_F(RequestTimestampTest, ChecksTheSignerWhenOneIsExpected) {
  auto got = Request(std::chrono::seconds(10), "did:web:tsa.example");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "tsa: token signed by \"" + tsa_->Did() + "\", expected \"did:web:tsa.example\"");
}

// The resolver's own error ends up under two layers of text, one from VerifyTimestamp and one from
// RequestTimestamp. Find must still reach the ResolveError through them, so that callers can tell
// a resolution failure from a bad signature without reading the message.
TEST_F(RequestTimestampTest, AResolutionFailureKeepsItsCause) {
  DIDResolver offline = [](std::string_view) -> errors::Result<didcore::DIDDocument> {
    return errors::Fail("offline");
  };
  auto got = RequestTimestamp({}, kSignature, tsa_->Endpoint(), std::chrono::seconds(10), "", offline, &client_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "tsa: token failed verification against the TSA's published key: "
                                "failed to resolve TSA DID " + tsa_->Did() + ": offline");
  EXPECT_NE(errors::Find<ResolveError>(got.error()), nullptr);
}

TEST_F(RequestTimestampTest, ReportsFailureAnswers) {
  const std::string endpoint = tsa_->Endpoint();
  // A 429 is reported without its number, any other status than 200 with it. ErrorText cuts the
  // 300-byte body to 200 bytes plus an ellipsis. In the last case ESC and BEL each become one
  // space after the trimming, which leaves two spaces before "]0;" and two before "oops".
  const struct {
    std::string_view name;
    int status;
    std::string body;
    std::string want;
  } kCases[] = {
      {"429 with a JSON error", 429, std::string(test::TsaDouble::kRateLimitBody),
       "tsa: " + endpoint + ": rate limit exceeded, retry in 30s"},
      {"429 with a plain body", 429, "Too Many Requests\n", "tsa: " + endpoint + ": Too Many Requests"},
      {"500 with a long body", 500, test::TsaDouble::LongBody(300),
       "tsa: " + endpoint + " returned 500: " + test::TsaDouble::LongBody(200) + "…"},
      {"503 with a JSON error", 503, R"({"error":"down for maintenance"})",
       "tsa: " + endpoint + " returned 503: down for maintenance"},
      {"201 is not 200", 201, "{}", "tsa: " + endpoint + " returned 201: {}"},
      {"terminal controls in the text", 500, "\x1b]0;owned\x07 oops",
       "tsa: " + endpoint + " returned 500:  ]0;owned  oops"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    tsa_->FailWith(TsaRoute::kTimestamp, c.status, c.body);
    auto got = Request();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST_F(RequestTimestampTest, RefusesAnswersThatAreNoToken) {
  const std::string endpoint = tsa_->Endpoint();
  // The answers carry status 200 so that they get as far as ParseToken. The first three fail to
  // decode, and what follows the prefix is the decoder's own wording. A JSON null decodes to a
  // token with empty members, so the type check is what refuses it.
  const struct {
    std::string_view name;
    std::string body;
    std::string want;
  } kCases[] = {
      {"not JSON", "<html>ok</html>", "tsa: response is not a timestamp token: "},
      {"a list", "[]", "tsa: response is not a timestamp token: "},
      {"a member of the wrong kind", R"({"type":1})", "tsa: response is not a timestamp token: "},
      {"null reads as an empty token", "null", "tsa: unexpected token type \"\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    tsa_->FailWith(TsaRoute::kTimestamp, 200, c.body);
    auto got = Request();
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Text(), StartsWith(c.want));
  }
}

TEST_F(RequestTimestampTest, RefusesATokenMissingAMember) {
  for (auto clear : {&TimestampProof::time, &TimestampProof::proof_value, &TimestampProof::verification_method}) {
    // The edit runs later, when the double answers, so the member pointer is captured by value.
    // The edited token is not signed again, which does not matter because empty members are
    // refused before the signature is looked at.
    tsa_->SetTokenEdit([clear](TimestampProof& t) { t.*clear = ""; });
    auto got = Request();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "tsa: token is missing time, proofValue or verificationMethod");
  }
}

TEST_F(RequestTimestampTest, RefusesATokenForAnotherSignature) {
  tsa_->SetTokenEdit([this](TimestampProof& t) {
    t.message_imprint = ImprintOf("another manifest");
    // Signing after the edit keeps the signature in step with the new imprint, so the comparison
    // with the request's imprint is the reason for the refusal.
    t = tsa_->SignToken(t);
  });
  auto got = Request();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "tsa: token imprint does not match the signature being timestamped");
}

TEST_F(RequestTimestampTest, TakesAnImprintInUpperCase) {
  tsa_->SetTokenEdit([this](TimestampProof& t) {
    for (char& c : t.message_imprint) {
      // toupper is undefined for negative values other than EOF, hence the step through unsigned
      // char.
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // The imprint is part of the signed body, so a change of case alone would break the signature
    // if the token were not signed again.
    t = tsa_->SignToken(t);
  });
  auto got = Request();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The token is returned with the authority's spelling, not normalised, so callers who compare
  // imprints themselves must ignore case.
  EXPECT_NE(got->message_imprint, ImprintOf(kSignature));
}

// SplitVM gives two empty parts when there is no '#', so the signer reads as "" and differs from
// the expected DID although the whole text equals it. Without an expected DID that check is
// skipped, and VerifyTimestamp refuses the method instead.
TEST_F(RequestTimestampTest, AMethodWithoutHashFailsAtTheSignerCheck) {
  tsa_->SetTokenEdit([](TimestampProof& t) { t.verification_method = "did:web:tsa.example"; });
  auto got = Request(std::chrono::seconds(10), "did:web:tsa.example");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "tsa: token signed by \"\", expected \"did:web:tsa.example\"");
  got = Request();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "tsa: token failed verification against the TSA's published key: "
                                "invalid TSA verificationMethod \"did:web:tsa.example\"");
}

// The two pads, 71,680 and 61,440 bytes, lie on either side of kMaxTokenAnswerBytes. An answer
// over the cap is cut, not reported by the transport, so the failure shows up as JSON that does
// not parse.
TEST_F(RequestTimestampTest, CutsAnAnswerOverTheCap) {
  tsa_->pad_bytes = 70 * 1024;
  auto got = Request();
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(), StartsWith("tsa: response is not a timestamp token: "));
  tsa_->pad_bytes = 60 * 1024;  // under the cap, the unknown member is ignored
  EXPECT_TRUE(Request().has_value());
}

TEST_F(RequestTimestampTest, GivesUpOnASlowAuthority) {
  tsa_->SetDelay(std::chrono::seconds(30));
  // With a client given, Bound takes request.timeout from the client, so these 300 ms act through
  // request.deadline.
  auto got = Request(std::chrono::milliseconds(300));
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(), StartsWith("tsa: request to " + tsa_->Endpoint() + " failed: "));
  EXPECT_NE(errors::Find<http::Timeout>(got.error()), nullptr);
}

TEST_F(RequestTimestampTest, TheCallersDeadlineAppliesToo) {
  tsa_->SetDelay(std::chrono::seconds(30));
  Context ctx{.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300)};
  // A time-out of zero means the default of 10 s, so the context's deadline, 300 ms after it was
  // set, is the earlier one and ends the call.
  auto got = RequestTimestamp(ctx, kSignature, tsa_->Endpoint(), std::chrono::seconds(0), "", nullptr, &client_);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(errors::Find<http::Timeout>(got.error()), nullptr);
}

// All three calls fail before anything is sent, so the null client is never put to use. The last
// endpoint has no scheme, and its error quotes the text as given.
TEST_F(RequestTimestampTest, RefusesBadArguments) {
  auto got = RequestTimestamp({}, kSignature, "", std::chrono::seconds(1), "", nullptr, nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "tsa: endpoint is required");
  got = RequestTimestamp({}, "", tsa_->Endpoint(), std::chrono::seconds(1), "", nullptr, nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "tsa: nothing to timestamp");
  got = RequestTimestamp({}, kSignature, "tsa.example/timestamp", std::chrono::seconds(1), "", nullptr, nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(), StartsWith("tsa: bad endpoint \"tsa.example/timestamp\": "));
}

TEST_F(RequestTimestampTest, ARedirectNeverLeavesHttpsForAnotherHost) {
  tsa_->RedirectTo("http://192.0.2.1");  // documentation address: refused before any packet
  auto got = Request();
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(), StartsWith("tsa: request to " + tsa_->Endpoint() + " failed: "));
  EXPECT_NE(errors::Find<http::RedirectRefused>(got.error()), nullptr);
}

// The hash and nonce stay with the authority asked: a redirect of the request to another origin fails,
// naming its target, and the other authority hears nothing; one within the origin is followed.
TEST_F(RequestTimestampTest, ARedirectToAnotherOriginIsRefusedNamingItsTarget) {
  // A second double plays the other authority, so its request count can show whether the hash and
  // nonce reached it.
  auto started = test::TsaDouble::Start();
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  test::TsaDouble& other = **started;
  const std::string other_origin = "https://localhost:" + other.Url().substr(other.Url().rfind(':') + 1);
  // Both statuses tell a client to repeat the POST with its body, so following either would pass
  // the hash and nonce on.
  for (int status : {307, 308}) {
    SCOPED_TRACE(status);
    tsa_->RedirectTo(other_origin, status);
    auto got = Request();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "tsa: request to " + tsa_->Endpoint() + " failed: redirect of a POST to \"" +
                                      other_origin + "/timestamp\" refused: another origin than " + tsa_->Url());
    EXPECT_EQ(other.Requests(test::TsaRoute::kTimestamp), 0);
  }
  tsa_->RedirectTo("");
}

TEST_F(RequestTimestampTest, AnUntrustedCertificateIsATransportFailure) {
  // Without a client no ca_file is set on the request, so the double's certificate does not verify
  // and the error comes from http::Do.
  auto got = RequestTimestamp({}, kSignature, tsa_->Endpoint(), std::chrono::seconds(10), "", nullptr, nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(), StartsWith("tsa: request to " + tsa_->Endpoint() + " failed: "));
}

// Uses no fixture because it needs a double started without TLS. With a null client Bound allows
// plain HTTP to loopback, and the zero time-out becomes 10 s.
TEST(RequestTimestampPlainTest, TakesPlainHttpOnLoopbackWithoutAClient) {
  auto started = test::TsaDouble::Start({.tls = false});
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  auto& tsa = **started;
  auto token = RequestTimestamp({}, kSignature, tsa.Endpoint(), std::chrono::seconds(0), tsa.Did(), tsa.Resolver(),
                                nullptr);
  ASSERT_TRUE(token.has_value()) << token.error().Text();
}

}  // namespace
}  // namespace quorvane::timestamp
