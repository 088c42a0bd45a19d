// The trust-registry application client and the rulebook against the registry double.
#include "internal/gaiax/apply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/gaiax/credential.h"
#include "internal/gaiax/rulebook.h"
#include "internal/gaiax/test_support.h"
#include "platform/http/http.h"
#include "test/scoped_env.h"
#include "test/trust_registry_double.h"

namespace quorvane::gaiax {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kApplyingOrg = "did:web:org.example.test";

// Gives each test a registry double of its own and a client pointed at it, with org_ as the
// applicant. The order of the members matters: the double's resolver calls into org_, so org_ is
// declared first and destroyed last.
class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = test::TrustRegistryDouble::Start();
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    registry_ = std::move(*started);
    registry_->ServeSigningDocument();
    // OpenSSL takes its default CA file from this variable. The client is given no CA of its own,
    // so this has to be set before the first request for the double's certificate to be accepted.
    ca_ = std::make_unique<test::ScopedEnv>("SSL_CERT_FILE", registry_->CaFile().c_str());
    // Stands in for DID resolution on the registry's side: the double gets the applicant's
    // document from memory, and any other DID fails to resolve.
    registry_->SetApplicantResolver([this](std::string_view did) -> errors::Result<json::Value> {
      if (did == org_.Did()) {
        return org_.Document();
      }
      return errors::Fail("unknown DID");
    });
    client_.base_url = registry_->Url();
  }

  // The first two tokens are really signed by org_; the last two are plain strings that merely
  // fill their places. The double passes its checks with them all the same, as the first test
  // expects.
  std::vector<std::string> Tokens() const {
    const auto span = testing::ValidFor(30);
    return {org_.Sign(testing::LegalPersonClaims(kApplyingOrg, "Widgets Ltd.", span)),
            org_.Sign(testing::TermsClaims(kApplyingOrg, span)), "lrn.token.x", "compliance.token.y"};
  }

  // For tests that vary the registry's answer and not the submission: the signer, the tokens and
  // the current time are made anew on each call.
  errors::Result<Application> Apply() {
    EdDSASigner signer = org_.Active();
    return client_.Apply(kApplyingOrg, signer, Tokens(), text::Time::Now());
  }

  testing::Issuer org_{std::string(kApplyingOrg)};
  std::unique_ptr<test::TrustRegistryDouble> registry_;
  std::unique_ptr<test::ScopedEnv> ca_;
  Registry client_;
};

// Looks at one submission from both ends: the application the client decoded, then the token the
// double recorded. Apply copies aud and nonce from the challenge, so finding them in the recorded
// token shows that they were set before signing.
TEST_F(ApplyTest, ASubmissionSignedForItsChallenge) {
  const text::Time now = text::Time::Now();
  EdDSASigner signer = org_.Active();
  const std::vector<std::string> tokens = Tokens();
  auto application = client_.Apply(kApplyingOrg, signer, tokens, now);
  ASSERT_TRUE(application.has_value()) << application.error().Text();
  EXPECT_EQ(application->id, "app-1");
  EXPECT_EQ(application->status, "pending");
  EXPECT_TRUE(application->checks_passed);
  EXPECT_EQ(application->checks.size(), 5u);

  const auto received = registry_->Applications();
  ASSERT_EQ(received.size(), 1u);
  auto vp = Parse(received[0].token);
  ASSERT_TRUE(vp.has_value()) << vp.error().Text();
  EXPECT_EQ(vp->header.StringAt("cty"), "vp");
  EXPECT_EQ(vp->header.StringAt("kid"), std::string(kApplyingOrg) + "#active");
  EXPECT_EQ(vp->payload.StringAt("issuer"), kApplyingOrg);
  EXPECT_EQ(vp->payload.Find("holder"), nullptr);
  EXPECT_EQ(vp->payload.StringAt("aud"), registry_->Did());
  EXPECT_THAT(std::string(vp->payload.StringAt("nonce")), ::testing::StartsWith("nonce-"));
  // Both times stem from the one `now` given to Apply, so the difference is exactly
  // kApplicationValidity however slowly the test runs.
  EXPECT_EQ(vp->valid_until.Sub(vp->valid_from), std::chrono::minutes(10));
  // Comparing whole vectors also fixes the order: the credentials must arrive unchanged and in the
  // sequence Apply was given.
  EXPECT_EQ(received[0].credentials, tokens);
}

// Each row scripts the answer of one route and leaves the other to the double's normal behaviour,
// so a row for the submit route first gets a working challenge.
TEST_F(ApplyTest, ChallengesAndRefusals) {
  const struct {
    std::string_view name;
    test::ApplicationRoute route;
    test::RegistryAnswer answer;
    std::string want_error;  // empty: an application comes back
  } kCases[] = {
      {"challenge without audience", test::ApplicationRoute::kChallenge, {200, R"({"nonce":"n"})"},
       "unexpected challenge from the registry"},
      {"challenge that is no JSON", test::ApplicationRoute::kChallenge, {200, "nonce"},
       "unexpected challenge from the registry"},
      {"no challenge", test::ApplicationRoute::kChallenge, {503, R"({"error":"down for maintenance"})"},
       "the registry gave no challenge (HTTP 503): down for maintenance"},
      {"refusal with failed checks is an answer", test::ApplicationRoute::kSubmit,
       {422, R"({"checks_passed":false,"checks":[{"name":"signature","ok":false,"detail":"bad"}]})"}, ""},
      {"refusal without id or checks", test::ApplicationRoute::kSubmit, {422, R"({"error":"no"})"},
       "the registry refused the application (HTTP 422): no"},
      {"an accepted answer that names nothing", test::ApplicationRoute::kSubmit, {201, R"({"status":"pending"})"},
       R"(the registry refused the application (HTTP 201): {"status":"pending"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both routes are reset because a script outlasts its row: the 503 challenge of the third row
    // would otherwise end the later rows before they submit anything.
    registry_->UnscriptApplications(test::ApplicationRoute::kChallenge);
    registry_->UnscriptApplications(test::ApplicationRoute::kSubmit);
    registry_->ScriptApplications(c.route, c.answer);
    auto application = Apply();
    if (c.want_error.empty()) {
      ASSERT_TRUE(application.has_value()) << application.error().Text();
      EXPECT_FALSE(application->checks_passed);
      ASSERT_EQ(application->checks.size(), 1u);
      EXPECT_EQ(application->checks[0].detail, "bad");
    } else {
      ASSERT_FALSE(application.has_value());
      EXPECT_EQ(application.error().Text(), c.want_error);
    }
  }
}

// The double gives no id when checks fail, so here Apply accepts the answer on its list of checks
// alone.
TEST_F(ApplyTest, FailedChecksComeBackWithoutAnId) {
  registry_->FailChecks({"nonce", "credentials"}, "no");
  auto application = Apply();
  ASSERT_TRUE(application.has_value()) << application.error().Text();
  EXPECT_EQ(application->id, "");
  EXPECT_FALSE(application->checks_passed);
  // Exactly the two checks named above may fail; the count would rise if a failure spread to the
  // others.
  EXPECT_EQ(std::ranges::count_if(application->checks, [](const Check& c) { return !c.ok; }), 2);
}

TEST_F(ApplyTest, StatusOfAnApplication) {
  // The slash in the id is deliberate: sent as it is, it would split the id into two path
  // segments. The criteria cover the four forms of "met": true, false, null and absent.
  registry_->SetApplicationState("a/b", {.status = "pending",
                                         .rulebook_version = "1.2",
                                         .criteria_json = R"([{"id":"GCS-1","met":true},{"id":"GCS-2","met":false},
                                                              {"id":"GCS-3","met":null},{"id":"GCS-4"}])",
                                         .evidence_message = "send the ISO certificate"});
  auto status = client_.Status("a/b");
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  // The target is compared in its encoded form, since a decoded path could not tell "%2F" from a
  // real separator.
  EXPECT_EQ(registry_->Requests().back().target, "/api/v1/applications/a%2Fb/status");
  EXPECT_EQ(status->status, "pending");
  EXPECT_EQ(status->rulebook_version, "1.2");
  ASSERT_EQ(status->criteria.size(), 4u);
  EXPECT_EQ(status->criteria[0].met, std::optional<bool>(true));
  EXPECT_EQ(status->criteria[1].met, std::optional<bool>(false));
  // Null and a missing member both give an empty optional, which must stay distinct from the false
  // of GCS-2.
  EXPECT_EQ(status->criteria[2].met, std::nullopt);
  EXPECT_EQ(status->criteria[3].met, std::nullopt);
  ASSERT_TRUE(status->evidence_request.has_value());
  EXPECT_EQ(status->evidence_request->message, "send the ISO certificate");

  // Unlike GetRulebook, Status treats a 404 as an error, with the text taken from the registry's
  // reply.
  auto missing = client_.Status("app-404");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "HTTP 404: no application app-404");
}

TEST_F(ApplyTest, Rulebooks) {
  // Nothing has been served at the rulebook's path yet, so this is the 404 case: the call succeeds
  // and the inner optional is empty.
  auto none = client_.GetRulebook();
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_FALSE(none->has_value());

  // The second criterion leaves out "text" and "required" and adds an unknown member; neither may
  // make the decoding fail.
  registry_->ServeDocument("/.well-known/rulebook.json", R"({"id":"gcs","title":"Gaia-X Canada","version":"2",
      "registry":"did:web:registry.test","criteria":[{"id":"GCS-1","method":"declaration","text":"We comply.",
      "required":true},{"id":"GCS-2","method":"certification","source":"credential",
      "accepted_types":["ISO27001Certificate"],"unknown":1}]})");
  auto rulebook = client_.GetRulebook();
  ASSERT_TRUE(rulebook.has_value()) << rulebook.error().Text();
  ASSERT_TRUE(rulebook->has_value());
  EXPECT_EQ((*rulebook)->criteria.size(), 2u);
  EXPECT_EQ((*rulebook)->criteria[1].accepted_types, std::vector<std::string>{"ISO27001Certificate"});

  // Cut-off JSON with status 200 gets past both status tests and fails only in the decoder. Just
  // the prefix is compared, as the rest is the decoder's own wording.
  registry_->ServeDocument("/.well-known/rulebook.json", "{\"id\":", 200);
  auto invalid = client_.GetRulebook();
  ASSERT_FALSE(invalid.has_value());
  EXPECT_THAT(invalid.error().Text(), ::testing::StartsWith("rulebook: "));

  registry_->ServeDocument("/.well-known/rulebook.json", R"({"error":"gone"})", 500);
  auto failed = client_.GetRulebook();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "rulebook: HTTP 500 gone");
}

TEST(DeclareTest, SignsTheCriterionAsTheRegistryWroteIt) {
  testing::Issuer org{std::string(kApplyingOrg)};
  const Rulebook rulebook{.id = "gcs", .version = "2", .registry = "did:web:registry.test"};
  // A fixed time makes the dates below exact: 1700000000 is 2023-11-14T22:13:20Z, and the expected
  // end on 2024-02-12 at the same time of day is 90 days later.
  const text::Time now = text::Time::FromUnix(1700000000);
  // The first statement has angle brackets, an ampersand, quotes and a line break, which JSON
  // writers may escape; it must read back unchanged after signing and parsing. The second shows
  // that an empty statement can be signed too.
  for (std::string_view statement : {"We keep <records> & \"logs\".\nAlways.", ""}) {
    SCOPED_TRACE(statement);
    auto token = Declare(org.Active(), kApplyingOrg, rulebook, now, {.id = "GCS-3", .text = std::string(statement)});
    ASSERT_TRUE(token.has_value()) << token.error().Text();
    auto c = Parse(*token);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    EXPECT_EQ(c->types, (std::vector<std::string>{"VerifiableCredential", "RulebookDeclaration"}));
    EXPECT_EQ(c->header.StringAt("typ"), "vc+jwt");
    EXPECT_EQ(c->issuer, kApplyingOrg);
    EXPECT_EQ(c->payload.StringAt("validFrom"), "2023-11-14T22:13:20Z");
    EXPECT_EQ(c->payload.StringAt("validUntil"), "2024-02-12T22:13:20Z");
    EXPECT_EQ(c->Str("id"), kApplyingOrg);
    // The reference joins the rulebook's registry, id and version as registry#id@version, so a
    // declaration is bound to one version.
    EXPECT_EQ(c->Str("rulebook"), "did:web:registry.test#gcs@2");
    EXPECT_EQ(c->Str("criterion"), "GCS-3");
    EXPECT_EQ(c->Str("statement"), statement);
  }
}

// The 5 MiB document is larger than the limit, and the reply is shortened rather than refused: the
// status stays 200 and the body has exactly kMaxReplyBytes. A caller therefore can't take a
// success as proof that the body is complete.
TEST(DoHTTPTest, RepliesAreCutAtFourMebibytes) {
  auto registry = test::TrustRegistryDouble::Start();
  ASSERT_TRUE(registry.has_value()) << registry.error().Text();
  // There is no fixture here, so the double's CA has to be put in place by hand before the first
  // request.
  test::ScopedEnv ca("SSL_CERT_FILE", (*registry)->CaFile().c_str());
  (*registry)->ServeDocument("/big", std::string((std::size_t{5} << 20), 'x'));
  HttpClient client{std::chrono::seconds(60)};
  auto reply = DoHTTP(&client, "GET", (*registry)->Url("/big"), std::nullopt, "", "");
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body.size(), kMaxReplyBytes);

  // The expected "not https" shows that the scheme is what is refused, not a failed connection to
  // port 1. The bearer of the message may log it, so the token must not appear in it.
  auto plain = DoHTTP(nullptr, "GET", "http://127.0.0.1:1/x", std::nullopt, "", "secret-token");
  ASSERT_FALSE(plain.has_value());
  EXPECT_THAT(plain.error().Text(), HasSubstr("not https"));
  EXPECT_THAT(plain.error().Text(), ::testing::Not(HasSubstr("secret-token")));
  // The plain request was addressed elsewhere, so the last one the double recorded is still that
  // for /big.
  const test::RegistryRequest sent = (*registry)->Requests().back();
  EXPECT_EQ(sent.Header("Accept"), "application/json, application/vc+jwt, */*");
}

}  // namespace
}  // namespace quorvane::gaiax
