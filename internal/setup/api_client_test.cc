/*
 * Drives the setup API client against a local enrolment double and checks both sides of the
 * exchange: the bytes the client sends and the records or errors it makes of the answers. The
 * fixture starts the double, points the client at it through environment variables and loads one
 * business with its members, invite, grant and shared context. A test then builds clients that
 * differ by token, makes calls, and reads back what the double recorded. Where the stock answer
 * does not serve, a test scripts one for a route before the call. The two tests on base URLs and
 * path escaping need no server and run without the fixture.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "internal/setup/api_client.h"
#include "platform/json/binding.h"
#include "platform/json/reader.h"
#include "test/enrolment_double.h"
#include "test/scoped_env.h"
#include "test/testing.h"

namespace quorvane::setup {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using test::EnrolAnswer;
using test::EnrolRoute;

constexpr std::string_view kBusiness = "b-1";
constexpr std::string_view kOrgToken = "qvd_org_token";
constexpr std::string_view kMemberToken = "qvd_member_token";
// The invite token travels twice in a request: as the bearer token and as a segment of the path.
constexpr std::string_view kInviteToken = "inv-7f3a";
constexpr std::string_view kProToken = "qvd_pro_token";
constexpr std::string_view kProUser = "U1234567";

// Done drops a result's value, for tables of calls that only check what was sent.
template <class T>
errors::Status Done(errors::Result<T> got) {
  // The error is moved out whole, so a table can still print or match its text. Calls that already
  // return a Status, such as AckGrant or PushUserFile, go into the tables without this wrapper.
  if (!got) {
    return std::unexpected(std::move(got.error()));
  }
  return {};
}

// A small document whose compact form is written out below byte for byte.
didcore::DIDDocument SmallDocument() {
  // Each emplace() makes a list that is present but empty, which is why the JSON below has four
  // "[]" members.
  didcore::DIDDocument doc;
  doc.context = std::vector<std::string>{"https://www.w3.org/ns/did/v1"};
  doc.id = "did:web:example.test";
  doc.verification_method.emplace();
  doc.authentication.emplace();
  doc.assertion_method.emplace();
  doc.key_agreement.emplace();
  return doc;
}
// Request bodies are compared with this as plain strings, so key order and the absence of spaces
// count. A change to SmallDocument() has to be made here too.
constexpr std::string_view kSmallDocumentJson =
    R"({"@context":["https://www.w3.org/ns/did/v1"],"id":"did:web:example.test","verificationMethod":[],)"
    R"("authentication":[],"assertionMethod":[],"keyAgreement":[]})";

// Members are destroyed in reverse order, so both environment overrides go before the double whose
// URL and CA file they name. They are optionals because their values are known only once the
// double has started.
class APIClientTest : public ::testing::Test {
 protected:
  // A fatal assertion here makes the test framework skip the test body, so no test runs with a
  // null service_.
  void SetUp() override {
    auto started = test::EnrolmentDouble::Start();
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    service_ = std::move(*started);
    // Both overrides must be in place before a test calls Client(), since the base URL is taken
    // from the environment when the client is built.
    url_.emplace("QUORVANE_API_URL", service_->Url().c_str());
    ca_.emplace("SSL_CERT_FILE", service_->CaFile().c_str());

    // The business comes first because the member, invite, grant, context and registries below are
    // all filed under its uuid.
    service_->AddBusiness({.uuid = std::string(kBusiness),
                           .token = std::string(kOrgToken),
                           .name = "Example Ltd",
                           .org_did = "did:web:example.test",
                           .contact_email = "admin@example.test",
                           .contact_name = "Ada Admin",
                           .domain = "example.test"});
    service_->AddMember(std::string(kBusiness), {.uuid = "m-1",
                                                 .token = std::string(kMemberToken),
                                                 .email = "mia@example.test",
                                                 .display_name = "Mia",
                                                 .slug = "mia",
                                                 .did = "did:web:example.test:user:mia"});
    // Member m-2 is given no token here. The redeem test compares the token it receives with the
    // one the double then holds for m-2.
    service_->AddInvite(std::string(kBusiness), {.token = std::string(kInviteToken),
                                                 .member = {.uuid = "m-2", .email = "nils@example.test",
                                                            .display_name = "Nils", .slug = "nils",
                                                            .did = "did:web:example.test:user:nils"}});
    service_->AddProfessional({.uuid = std::string(kProUser), .token = std::string(kProToken), .name = "Pat Pro",
                               .email = "pat@example.test"});
    // Version 3 matches the grant number used by the fetch, acknowledgement and sync tests; other
    // numbers would need those paths and expectations changed.
    service_->AddGrant(std::string(kBusiness), "m-1", {.profile = "sales", .version = 3, .enc = "ZW5j"});
    // The context has no did_document key, which lets a test check that the optional stays unset.
    service_->SetSharedContext(std::string(kBusiness), "sales",
                               R"({"profile":{"name":"sales","key_version":2},"rotate":false,"next_version":3})");
    service_->SetTrustRegistries(std::string(kBusiness),
                                 {{.did = "did:web:registry.test", .name = "Registry",
                                   .endpoint = "https://registry.test", .query_token = "q"}});
  }

  // QUORVANE_API_URL is set by SetUp() and wins over the host argument, so the host given here
  // never reaches a request.
  APIClient Client(std::string_view token) const { return NewAPIClient("unused.test", token); }

  // Last gives the latest request the double recorded.
  test::EnrolRequest Last() const {
    // Requests() is read once into a local, and an empty list gives a default request after the
    // failed expectation, because back() on an empty vector is undefined.
    auto all = service_->Requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? test::EnrolRequest{} : all.back();
  }

  std::unique_ptr<test::EnrolmentDouble> service_;
  std::optional<test::ScopedEnv> url_;
  std::optional<test::ScopedEnv> ca_;
};

// One table row per call pins the exact method, target, body and bearer token. The rows run in
// order against the same double, so the effects checked after the loop add up over the whole
// table.
TEST_F(APIClientTest, EveryOperationSendsItsMethodPathAndBody) {
  const APIClient org = Client(kOrgToken);
  const APIClient member = Client(kMemberToken);
  const APIClient invite = Client(kInviteToken);
  const APIClient pro = Client(kProToken);
  // The explicit length is needed because the first byte is zero, where a constructor taking only
  // the pointer would stop. The 13 bytes are the twelve written ones and the literal's closing
  // zero. They are not JSON, so the row shows that a user file goes out untouched.
  const std::string raw_bytes("\x00\xff{not json\n", 13);
  // The upload's fields show up in the publish row as member_uuid, enc, meta, sha256 and size, in
  // that order.
  GrantUpload upload{"m-1", "ZW5j", json::Value::MakeObject({{"version", json::Value::String("2.0")}}), "ab", 3};

  // The body is an owning string because some rows join pieces at run time; the views beside it
  // refer to literals and constants that outlive the table. The lambdas capture the clients by
  // reference, so those must be declared before the table.
  const struct {
    std::string_view name;
    std::function<errors::Status()> call;
    std::string_view method;
    std::string_view target;
    std::string body;
    std::string_view token;
  } kCases[] = {
      {"business token-info", [&] { return Done(org.ResolveBusinessToken(kBusiness)); }, "GET",
       "/api/business/b-1/token-info", "", kOrgToken},
      {"individual token-info", [&] { return Done(pro.ResolveIndividualToken()); }, "GET",
       "/api/token-info", "", kProToken},
      {"invite lookup", [&] { return Done(invite.LookupInvite(kBusiness)); }, "GET",
       "/api/business/b-1/invite/inv-7f3a", "", kInviteToken},
      {"invite redeem",
       [&] { return Done(invite.RedeemInvite(kBusiness, SmallDocument(), "setup/1")); }, "POST",
       "/api/business/b-1/invite/inv-7f3a/redeem",
       std::string(R"({"agent":"setup/1","did_document":)") + std::string(kSmallDocumentJson) + "}", kInviteToken},
      {"trust registries", [&] { return Done(member.TrustRegistries(kBusiness)); }, "GET",
       "/api/business/b-1/trust-registries", "", kMemberToken},
      {"member sync", [&] { return Done(member.MemberSync(kBusiness, "")); }, "GET",
       "/api/business/b-1/member/sync", "", kMemberToken},
      {"grant fetch", [&] { return Done(member.MemberGrant(kBusiness, "sales", 3)); }, "GET",
       "/api/business/b-1/member/grants/sales/3", "", kMemberToken},
      {"ack with error",
       [&] { return member.AckGrant(kBusiness, "sales", 3, kGrantFailed, "bad bundle", "agent/1"); }, "POST",
       "/api/business/b-1/member/grants/sales/3/ack", R"({"agent":"agent/1","error":"bad bundle","state":"failed"})",
       kMemberToken},
      {"ack without error", [&] { return member.AckGrant(kBusiness, "sales", 3, kGrantInstalled, "", "agent/1"); },
       "POST", "/api/business/b-1/member/grants/sales/3/ack", R"({"agent":"agent/1","state":"installed"})",
       kMemberToken},
      {"shared context", [&] { return Done(org.SharedContext(kBusiness, "sales", false)); },
       "GET", "/api/business/b-1/shared/sales/context", "", kOrgToken},
      {"shared context rotating",
       [&] { return Done(org.SharedContext(kBusiness, "sales", true)); }, "GET",
       "/api/business/b-1/shared/sales/context?rotate=1", "", kOrgToken},
      {"shared publish without document",
       [&] {
         // With std::nullopt the did_document key is left out of the body altogether instead of
         // being sent as null. The ack rows show the same for an empty error text.
         return Done(org.SharedPublish(kBusiness, "sales", false, std::nullopt, "did:web:example.test", {upload}));
       },
       "PUT", "/api/business/b-1/shared/sales/publish",
       R"({"new_keys":false,"signer_did":"did:web:example.test","grants":[{"member_uuid":"m-1","enc":"ZW5j",)"
       R"("meta":{"version":"2.0"},"sha256":"ab","size":3}]})",
       kOrgToken},
      {"shared publish with document",
       [&] {
         // The other way round from the row above: the document is present and takes its place
         // between new_keys and signer_did, while an empty grant list is still sent as "[]".
         return Done(org.SharedPublish(kBusiness, "sales", true, SmallDocument(), "did:web:example.test", {}));
       },
       "PUT", "/api/business/b-1/shared/sales/publish",
       std::string(R"({"new_keys":true,"did_document":)") + std::string(kSmallDocumentJson) +
           R"(,"signer_did":"did:web:example.test","grants":[]})",
       kOrgToken},
      {"push public/sales", [&] { return org.PushDIDDocument(kBusiness, SmallDocument(), "public/sales"); }, "PUT",
       "/api/business/b-1/public/sales/did.json", std::string(kSmallDocumentJson), kOrgToken},
      {"push personal", [&] { return org.PushDIDDocument(kBusiness, SmallDocument(), "personal"); }, "PUT",
       "/api/business/b-1/.well-known/did.json", std::string(kSmallDocumentJson), kOrgToken},
      {"pull public/sales", [&] { return Done(org.PullDIDDocument(kBusiness, "public/sales")); },
       "GET", "/api/business/b-1/public/sales/did.json", "", kOrgToken},
      {"pull personal", [&] { return Done(org.PullDIDDocument(kBusiness, "personal")); }, "GET",
       "/api/business/b-1/.well-known/did.json", "", kOrgToken},
      {"user file", [&] { return pro.PushUserFile(kProUser, "did.json.vrfy", raw_bytes); }, "PUT",
       "/api/user/U1234567/did.json.vrfy", raw_bytes, kProToken},
  };
  // A path of "public/sales" is kept in the target, while "personal" becomes ".well-known", as the
  // push and pull rows show.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Without this the earlier rows' requests would still be listed and the count of one below
    // would fail from the second row on.
    service_->ClearRequests();
    auto done = c.call();
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a result that holds a value.
    EXPECT_TRUE(done.has_value()) << done.error().Text();
    auto requests = service_->Requests();
    // Exactly one request also rules out hidden retries or extra lookups. It is fatal because
    // front() needs an element.
    ASSERT_EQ(requests.size(), 1u);
    const test::EnrolRequest& got = requests.front();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, c.target);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.Header("Authorization"), "Bearer " + std::string(c.token));
  }
  // What the double kept of the effects.
  EXPECT_EQ(service_->UserFile(std::string(kProUser), "did.json.vrfy"), raw_bytes);
  // ClearRequests() empties only the request log; documents, acknowledgements and user files
  // stored during the loop are still there to check.
  EXPECT_EQ(service_->Document(std::string(kBusiness), "public/sales"), std::string(kSmallDocumentJson));
  // Two rows acknowledge a grant, the first with an error text and the second without, so the
  // entries come in that order.
  ASSERT_EQ(service_->Acks().size(), 2u);
  EXPECT_TRUE(service_->Acks()[0].has_error);
  EXPECT_FALSE(service_->Acks()[1].has_error);
  // Redeeming the invite stored the document sent with it under m-2, the member the invite was
  // made for.
  EXPECT_EQ(service_->MemberDocument(std::string(kBusiness), "m-2"), std::string(kSmallDocumentJson));
}

TEST_F(APIClientTest, AnswersAreReadIntoTheirRecords) {
  const APIClient org = Client(kOrgToken);
  auto info = org.ResolveBusinessToken(kBusiness);
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  // The record is built by position, so reordering the fields of BusinessInfo would break this
  // comparison or, among fields of one type, compare the wrong pairs.
  EXPECT_EQ(*info, (BusinessInfo{"b-1", "Example Ltd", "did:web:example.test", "admin@example.test", "Ada Admin",
                                 "example.test"}));

  auto invite = Client(kInviteToken).LookupInvite(kBusiness);
  ASSERT_TRUE(invite.has_value()) << invite.error().Text();
  EXPECT_EQ(invite->member.slug, "nils");
  EXPECT_EQ(invite->api_url, service_->Url());
  auto redeemed = Client(kInviteToken).RedeemInvite(kBusiness, SmallDocument(), "setup/1");
  ASSERT_TRUE(redeemed.has_value()) << redeemed.error().Text();
  // The double is asked for the member only after the redeem, so both sides hold the token that is
  // current once the invite is used.
  EXPECT_EQ(redeemed->token, service_->Member(std::string(kBusiness), "m-2")->token);
  EXPECT_TRUE(redeemed->vrfy_signed);

  auto registries = Client(kMemberToken).TrustRegistries(kBusiness);
  ASSERT_TRUE(registries.has_value()) << registries.error().Text();
  EXPECT_EQ(*registries, (std::vector<SyncTrustRegistry>{
                             {"did:web:registry.test", "Registry", "https://registry.test", "q"}}));

  auto context = org.SharedContext(kBusiness, "sales", false);
  ASSERT_TRUE(context.has_value()) << context.error().Text();
  EXPECT_EQ(context->profile.key_version, 2);
  EXPECT_EQ(context->next_version, 3);
  EXPECT_FALSE(context->did_document.has_value());

  // Keys in another case and unknown keys are read leniently.
  service_->Script(EnrolRoute::kIndividualTokenInfo,
                   EnrolAnswer::Json(200, R"({"UUID":"U9","Name":"Pat","extra":{"x":1},"assurance_LEVEL":"high"})"));
  auto pro = Client(kProToken).ResolveIndividualToken();
  ASSERT_TRUE(pro.has_value()) << pro.error().Text();
  // The third field stays empty because the answer has no key for it, and "extra" is dropped
  // without an error.
  EXPECT_EQ(*pro, (IndividualInfo{"U9", "Pat", "", "high"}));
}

TEST_F(APIClientTest, HeadersOfAGetAndARawPut) {
  APIClient pro = Client(kProToken);
  pro.user_agent = "sync-agent/2";  // only the member sync poll sends it
  ASSERT_TRUE(pro.ResolveIndividualToken().has_value());
  // The raw upload takes another route through the client than a JSON call, yet it must carry the
  // same headers, including the JSON content type.
  ASSERT_TRUE(pro.PushUserFile(kProUser, "did.json", "{}").has_value());
  auto requests = service_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    SCOPED_TRACE(r.method);
    EXPECT_EQ(r.Header("Authorization"), "Bearer qvd_pro_token");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Accept"), "application/json");
    EXPECT_EQ(r.Header("User-Agent"), kDefaultUserAgent);
    // Counts entries by name, so a second Authorization header would fail here even if its value
    // were right.
    EXPECT_EQ(r.headers.count("Authorization"), 1u);
  }
  EXPECT_EQ(requests[0].body, "");

  service_->ClearRequests();
  APIClient member = Client(kMemberToken);
  member.user_agent = "quorvane-service/2.2.0 sync";
  ASSERT_TRUE(member.MemberSync(kBusiness, "").has_value());
  EXPECT_EQ(Last().Header("User-Agent"), "quorvane-service/2.2.0 sync");
  // An empty user agent means the default one, not a missing header. The fallback happens when the
  // request is sent, as a new client keeps the field empty.
  member.user_agent.clear();
  ASSERT_TRUE(member.MemberSync(kBusiness, "").has_value());
  EXPECT_EQ(Last().Header("User-Agent"), kDefaultUserAgent);

  // An empty token still sends the bearer scheme.
  auto anonymous = Client("").ResolveIndividualToken();
  // The double turns the request down, but it has been recorded, so its headers can still be
  // examined.
  ASSERT_FALSE(anonymous.has_value());
  EXPECT_TRUE(Last().Has("Authorization"));
  // Only the start is matched: the space after the scheme is trailing whitespace when the token is
  // empty, and HTTP parsing may strip it.
  EXPECT_THAT(Last().Header("Authorization"), ::testing::StartsWith("Bearer"));
}

TEST(NewAPIClientTest, BaseURLFromTheVariableOrTheHost) {
  const struct {
    const char* variable;
    std::string_view want;
  } kCases[] = {
      {"https://enrol.example.test//", "https://enrol.example.test"},
      {"https://127.0.0.1:8443/", "https://127.0.0.1:8443"},
      {"", "https://given.host"},
      {nullptr, "https://given.host"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.variable == nullptr ? "unset" : c.variable);
    // The override lives for one round of the loop. A null value stands for an unset variable,
    // which is a different case from an empty one.
    test::ScopedEnv env("QUORVANE_API_URL", c.variable);
    APIClient client = NewAPIClient("given.host", "tok");
    EXPECT_EQ(client.base_url, c.want);
    EXPECT_EQ(client.token, "tok");
    EXPECT_EQ(client.user_agent, "");
    EXPECT_EQ(client.timeout, kAPITimeout);
  }
}

// Covers the three readings of a failed call: the typed APIError, the reason taken from its body,
// and whether the status counts as an authentication miss.
TEST_F(APIClientTest, ErrorAnswersBecomeAPIErrors) {
  const APIClient org = Client(kOrgToken);
  service_->Script(EnrolRoute::kBusinessTokenInfo, EnrolAnswer::Long(404, 500));
  auto got = org.ResolveBusinessToken(kBusiness);
  ASSERT_FALSE(got.has_value());
  // The operation wraps the error in its own message, so the APIError has to be searched for
  // inside it. The pointer refers into got and must not outlive it.
  const APIError* api = errors::Find<APIError>(got.error());
  ASSERT_NE(api, nullptr);
  // Long() bodies of different sizes are expected to share their beginning, so the 200-byte one
  // serves as the cut form of the 500-byte one.
  const std::string first200 = EnrolAnswer::Long(404, 200).body;
  EXPECT_EQ(api->status_code, 404);
  EXPECT_EQ(api->method, "GET");
  EXPECT_EQ(api->detail, first200);
  EXPECT_EQ(api->Text(), "API error 404 GET: " + first200);
  EXPECT_EQ(got.error().Text(), "failed to validate business token: API error 404 GET: " + first200);
  // The miss is decided by the status alone: 404 counts even though this body yields no reason.
  EXPECT_TRUE(IsAuthMiss(got.error()));
  EXPECT_EQ(APIErrorReason(got.error()), "");  // cut at 200 bytes, no longer JSON

  // Statuses 401, 403 and 404 are misses and 500 is not, although it carries a reason as well. The
  // 409 row holds valid JSON that is an array, so the word "reason" in it is not taken for a key.
  const struct {
    EnrolAnswer answer;
    std::string reason;
    bool auth_miss;
  } kReasons[] = {
      {EnrolAnswer::Reason(401, "token_expired"), "token_expired", true},
      {EnrolAnswer::Reason(403, "member_suspended"), "member_suspended", true},
      {EnrolAnswer::Reason(404, "not_found"), "not_found", true},
      {EnrolAnswer::Reason(500, "internal"), "internal", false},
      {EnrolAnswer::Json(409, R"(["reason"])"), "", false},
  };
  for (const auto& c : kReasons) {
    SCOPED_TRACE(c.answer.body);
    service_->Script(EnrolRoute::kBusinessTokenInfo, c.answer);
    auto failed = org.ResolveBusinessToken(kBusiness);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(APIErrorReason(failed.error()), c.reason);
    EXPECT_EQ(IsAuthMiss(failed.error()), c.auth_miss);
  }

  // A transport failure carries no APIError.
  APIClient dead = org;
  // Only the copy is redirected to a port where nothing listens, so the connection fails before
  // there is any status to report.
  dead.base_url = "https://127.0.0.1:" + std::to_string(test::ClosedPort());
  auto unreachable = dead.ResolveIndividualToken();
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_THAT(unreachable.error().Text(), HasSubstr("HTTP request failed"));
  EXPECT_EQ(APIErrorReason(unreachable.error()), "");
  EXPECT_FALSE(IsAuthMiss(unreachable.error()));
}

// For a token lookup, an empty success answer gives a default record, while a body that is present
// must parse. The member sync is stricter and rejects an empty 200.
TEST_F(APIClientTest, EmptyAndNonJsonSuccessAnswers) {
  const APIClient pro = Client(kProToken);
  service_->Script(EnrolRoute::kIndividualTokenInfo, EnrolAnswer::Empty());
  auto empty = pro.ResolveIndividualToken();
  ASSERT_TRUE(empty.has_value()) << empty.error().Text();
  EXPECT_EQ(*empty, IndividualInfo{});

  service_->Script(EnrolRoute::kIndividualTokenInfo, EnrolAnswer::NotJson());
  auto html = pro.ResolveIndividualToken();
  ASSERT_FALSE(html.has_value());
  // Both layers show in the text: the operation's own prefix first, then the parse failure.
  EXPECT_THAT(html.error().Text(), HasSubstr("failed to validate individual token: failed to parse API response"));

  // A record of the wrong shape does not decode either.
  service_->Script(EnrolRoute::kPullDocument, EnrolAnswer::Json(200, R"({"@context":"one string"})"));
  // The context is valid JSON but a plain string where the decoder wants a list, and the failure
  // reads the same as for a body that is not JSON.
  auto doc = Client(kOrgToken).PullDIDDocument(kBusiness, "personal");
  ASSERT_FALSE(doc.has_value());
  EXPECT_THAT(doc.error().Text(), HasSubstr("failed to parse API response"));
}

// The double holds the answer back until Release(), so only the client's own 300 ms limit can end
// the call.
TEST_F(APIClientTest, HeldAnswerEndsAtTheTimeOut) {
  service_->Script(EnrolRoute::kMemberSync, EnrolAnswer::Hold());
  APIClient member = Client(kMemberToken);
  member.timeout = 300ms;
  auto got = member.MemberSync(kBusiness, "");
  // Released before the assertions, since a fatal one returns at once and would leave the double
  // holding the request.
  service_->Release();
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(), ::testing::StartsWith("HTTP request failed"));
  // The timeout stays a typed error under the text, so callers can tell it from other transport
  // failures.
  EXPECT_NE(errors::Find<http::Timeout>(got.error()), nullptr);
}

TEST_F(APIClientTest, RedirectToAnotherPortDropsTheBearerToken) {
  service_->Script(EnrolRoute::kPullDocument, EnrolAnswer::Redirect(307));
  // The document exists, so the refusal further down comes from the dropped token and not from a
  // missing document.
  service_->SetDocument(std::string(kBusiness), "", std::string(kSmallDocumentJson));
  auto got = Client(kOrgToken).PullDIDDocument(kBusiness, "personal");
  auto requests = service_->Requests();
  // The client follows the redirect by itself: one call gives two recorded requests, the second
  // with the same path on the other port.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].port, service_->Port());
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer qvd_org_token");
  EXPECT_EQ(requests[1].port, service_->SecondPort());
  EXPECT_EQ(requests[1].target, "/api/business/b-1/.well-known/did.json");
  EXPECT_FALSE(requests[1].Has("Authorization"));
  // Without the token the second port refuses, and that answer is what the client reports.
  ASSERT_FALSE(got.has_value());
  const APIError* api = errors::Find<APIError>(got.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->status_code, 401);
}

// Follows one ETag through its life: none sent at first, then sent back for a 304, then outdated
// by an acknowledgement.
TEST_F(APIClientTest, MemberSyncIsAConditionalPoll) {
  const APIClient member = Client(kMemberToken);
  auto first = member.MemberSync(kBusiness, "");
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  // An empty ETag argument leaves the header out; it is not sent as an empty value.
  EXPECT_FALSE(Last().Has("If-None-Match"));
  EXPECT_FALSE(first->not_modified);
  ASSERT_TRUE(first->response.has_value());
  EXPECT_EQ(first->response->member.slug, "mia");
  EXPECT_EQ(first->response->org.did, "did:web:example.test");
  ASSERT_EQ(first->response->grants.size(), 1u);
  EXPECT_EQ(first->response->grants[0].profile, "sales");
  EXPECT_EQ(first->response->grants[0].version, 3);
  EXPECT_EQ(first->response->grants[0].state, "pending");
  EXPECT_EQ(first->response->trust_registries.size(), 1u);
  EXPECT_EQ(first->etag, service_->SyncETag(std::string(kBusiness), "m-1"));
  // The next step needs a real ETag, because with an empty one the poll would be unconditional and
  // prove nothing.
  ASSERT_FALSE(first->etag.empty());

  auto again = member.MemberSync(kBusiness, first->etag);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(Last().Header("If-None-Match"), first->etag);
  EXPECT_TRUE(again->not_modified);
  // On a 304 the response is unset, so callers must look at not_modified before they read it.
  EXPECT_FALSE(again->response.has_value());
  EXPECT_EQ(again->etag, first->etag);

  // An acknowledgement changes the answer, so the stored ETag no longer matches.
  ASSERT_TRUE(member.AckGrant(kBusiness, "sales", 3, kGrantInstalled, "", "agent/1").has_value());
  auto changed = member.MemberSync(kBusiness, first->etag);
  ASSERT_TRUE(changed.has_value()) << changed.error().Text();
  EXPECT_FALSE(changed->not_modified);
  // The same grant was "pending" in the first poll; the acknowledgement moved it to "installed"
  // and so changed the ETag.
  EXPECT_EQ(changed->response->grants.at(0).state, "installed");
  EXPECT_NE(changed->etag, first->etag);

  // A 304 without an ETag gives an empty one.
  service_->ScriptOnce(EnrolRoute::kMemberSync, EnrolAnswer::Empty(304));
  // The inner quotes are part of the ETag as HTTP writes it. The result's ETag comes from the
  // answer alone and does not fall back to the one that was sent.
  auto bare = member.MemberSync(kBusiness, "\"anything\"");
  ASSERT_TRUE(bare.has_value()) << bare.error().Text();
  EXPECT_TRUE(bare->not_modified);
  EXPECT_EQ(bare->etag, "");

  // An empty or non-JSON 200 is no sync answer.
  for (const EnrolAnswer& answer : {EnrolAnswer::Empty(200), EnrolAnswer::NotJson()}) {
    // Scripted for one request only, so each round gets its own answer and later polls return to
    // the double's normal behaviour.
    service_->ScriptOnce(EnrolRoute::kMemberSync, answer);
    auto bad = member.MemberSync(kBusiness, "");
    ASSERT_FALSE(bad.has_value());
    EXPECT_THAT(bad.error().Text(), ::testing::StartsWith("invalid sync response"));
  }
  service_->ScriptOnce(EnrolRoute::kMemberSync, EnrolAnswer::Reason(401, "token_expired"));
  auto expired = member.MemberSync(kBusiness, "");
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(APIErrorReason(expired.error()), "token_expired");
  // Unlike the token lookups, the sync puts no operation prefix before the API error.
  EXPECT_EQ(expired.error().Text(), R"(API error 401 GET: {"reason":"token_expired"})");
}

// The length of the id sets the order. Eight characters ask for an individual first and then a
// business; the twelve-character ids ask for a business, then an invite, then an individual. A
// 401, 403 or 404 moves on to the next kind, while a 500 ends the search at once.
TEST_F(APIClientTest, ResolveManagedTokenTriesEachKindInTurn) {
  const struct {
    std::string_view name;
    std::string_view id;
    // A kind left as nullopt is not expected to be asked; the loop gives it a 418.
    std::optional<EnrolAnswer> individual, business, invite;
    std::string_view want_type;  // empty: an error
    std::string_view want_error;
    std::vector<EnrolRoute> asked;
  } kCases[] = {
      {"8 characters: professional first", "U1234567", EnrolAnswer::Json(200, R"({"uuid":"U1234567"})"),
       std::nullopt, std::nullopt, kAccountProfessional, "", {EnrolRoute::kIndividualTokenInfo}},
      {"8 characters: individual 401, business 200", "B1234567", EnrolAnswer::Reason(401, "invalid_token"),
       EnrolAnswer::Json(200, R"({"business_uuid":"B1234567"})"), std::nullopt, kAccountBusiness, "",
       {EnrolRoute::kIndividualTokenInfo, EnrolRoute::kBusinessTokenInfo}},
      {"12 characters: business 500 fails at once", "b-1234567890", std::nullopt,
       EnrolAnswer::Reason(500, "internal"), std::nullopt, "", "API error 500 GET", {EnrolRoute::kBusinessTokenInfo}},
      {"12 characters: business 403, invite found", "b-1234567890", std::nullopt,
       EnrolAnswer::Reason(403, "forbidden"), EnrolAnswer::Json(200, R"({"business_uuid":"b-1234567890"})"),
       kAccountMember, "", {EnrolRoute::kBusinessTokenInfo, EnrolRoute::kInviteLookup}},
      {"all three miss", "b-1234567890", EnrolAnswer::Reason(404, "not_found"), EnrolAnswer::Reason(404, "not_found"),
       EnrolAnswer::Reason(404, "not_found"), "",
       "token was not recognised as a business, a member invite, or a professional account.\n"
       "  Check that the token was copied whole and that the ID 'b-1234567890' matches the\n"
       "  one shown on your Quorvane enrollment page or invite email.",
       {EnrolRoute::kBusinessTokenInfo, EnrolRoute::kInviteLookup, EnrolRoute::kIndividualTokenInfo}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    service_->ClearRequests();
    // Scripts stay in force until replaced, so all three routes are reset first. Otherwise a row
    // could be answered by what the row before it had set.
    for (auto route : {EnrolRoute::kIndividualTokenInfo, EnrolRoute::kBusinessTokenInfo, EnrolRoute::kInviteLookup}) {
      service_->Script(route, EnrolAnswer::Reason(418, "not scripted"));
    }
    if (c.individual) {
      service_->Script(EnrolRoute::kIndividualTokenInfo, *c.individual);
    }
    if (c.business) {
      service_->Script(EnrolRoute::kBusinessTokenInfo, *c.business);
    }
    if (c.invite) {
      service_->Script(EnrolRoute::kInviteLookup, *c.invite);
    }
    auto got = Client("qvd_some_token").ResolveManagedToken(c.id);
    std::vector<EnrolRoute> asked;
    for (const auto& r : service_->Requests()) {
      asked.push_back(r.route);
    }
    // Compares the sequence as well as the set, so asking the right kinds in the wrong order fails
    // too.
    EXPECT_EQ(asked, c.asked);
    // Rows that expect an error stop here, because got then holds no account to read.
    if (c.want_type.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error().Text(), HasSubstr(c.want_error));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->type, c.want_type);
    // The three checks together require that only the part matching the type is filled in.
    EXPECT_EQ(got->business.has_value(), c.want_type == kAccountBusiness);
    EXPECT_EQ(got->professional.has_value(), c.want_type == kAccountProfessional);
    EXPECT_EQ(got->member.has_value(), c.want_type == kAccountMember);
  }
  // The all-miss message is the whole error.
  auto miss = Client("qvd_some_token").ResolveManagedToken("b-1234567890");
  ASSERT_FALSE(miss.has_value());
  // The loop only looks for the text inside the error; equality here shows that nothing is put
  // before or after it.
  EXPECT_EQ(miss.error().Text(), kCases[4].want_error);
}

TEST_F(APIClientTest, PathPartsGoOutAsOneEscapedSegment) {
  const APIClient org = Client(kOrgToken);
  // The name holds a slash, a question mark, a hash and a space, each of which would otherwise
  // change how the target is split. It ends in dots but is not ".." as a whole, so it is accepted.
  service_->SetSharedContext(std::string(kBusiness), "a/b?c#d ..", R"({"rotate":true})");
  auto got = org.SharedContext(kBusiness, "a/b?c#d ..", false);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_TRUE(got->rotate);
  EXPECT_EQ(Last().target, "/api/business/b-1/shared/a%2Fb%3Fc%23d%20../context");
  // The double decodes the segment back to the name that was passed in, so escaping loses nothing.
  EXPECT_EQ(Last().params, (std::vector<std::string>{"b-1", "a/b?c#d .."}));

  // Valid ids, tokens and names go out unchanged.
  ASSERT_FALSE(org.MemberGrant("Biz-9_x.y~z", "sales-2", 12).has_value());
  EXPECT_EQ(Last().target, "/api/business/Biz-9_x.y~z/member/grants/sales-2/12");
  ASSERT_FALSE(Client("tok/../../token-info").LookupInvite(kBusiness).has_value());
  // Unescaped, the slashes would split the token into several segments and the dots could lead to
  // another path. The route check below confirms it is still an invite lookup.
  EXPECT_EQ(Last().target, "/api/business/b-1/invite/tok%2F..%2F..%2Ftoken-info");
  EXPECT_EQ(Last().route, EnrolRoute::kInviteLookup);

  // An empty, "." or ".." part is refused before anything is sent.
  service_->ClearRequests();
  const struct {
    std::string_view name;
    std::function<errors::Status()> call;
    std::string_view want;
  } kRefused[] = {
      {"empty business", [&] { return Done(org.TrustRegistries("")); }, R"(business id "")"},
      {"dot profile", [&] { return org.PushDIDDocument(kBusiness, SmallDocument(), "public/."); },
       R"(profile name ".")"},
      {"empty public rest", [&] { return Done(org.PullDIDDocument(kBusiness, "public/")); },
       R"(profile name "")"},
      {"dot-dot user", [&] { return org.PushUserFile("..", "did.json", "{}"); }, R"(user id "..")"},
      {"empty file", [&] { return org.PushUserFile(kProUser, "", "{}"); }, R"(file name "")"},
      {"dot-dot invite", [&] { return Done(Client("..").LookupInvite(kBusiness)); },
       R"(failed to look up invite: invite token "..")"},
      {"empty grant profile", [&] { return org.AckGrant(kBusiness, "", 1, kGrantRemoved, "", "a"); },
       R"(profile name "")"},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    auto refused = c.call();
    ASSERT_FALSE(refused.has_value());
    // A substring match, since some operations put their own prefix first, as the invite row
    // shows.
    EXPECT_THAT(refused.error().Text(), HasSubstr(std::string(c.want) + " cannot stand in a request path"));
  }
  EXPECT_TRUE(service_->Requests().empty());
}

// Escaping works byte by byte with upper-case hex: "é" is two bytes in UTF-8 and becomes "%C3%A9".
// A percent sign is escaped like other characters, so input that is already escaped would be
// escaped again. Three dots pass, because only "." and ".." have a meaning as path segments.
TEST(PathSegmentTest, EscapesAllButUnreservedCharacters) {
  const struct {
    std::string_view in;
    std::string_view want;
  } kCases[] = {
      {"abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"a b", "a%20b"},
      {"%", "%25"},
      {"é", "%C3%A9"},
      {std::string_view("\0\n", 2), "%00%0A"},
      {"...", "..."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    // The first argument names the part for the refusal message and does not appear in the escaped
    // result.
    auto got = PathSegment("part", c.in);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace quorvane::setup
