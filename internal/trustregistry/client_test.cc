// The client against a trust registry double on loopback over https with a test CA.
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/cache/cache.h"
#include "internal/trustregistry/internal.h"
#include "internal/trustregistry/trustregistry.h"
#include "platform/json/writer.h"
#include "platform/text/time.h"
#include "test/scoped_env.h"
#include "test/testing.h"
#include "test/trust_registry_double.h"

namespace quorvane::trustregistry {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::Fault;
using test::ScopedEnv;
using test::TrqpFault;
using test::TrustRegistryDouble;

constexpr std::string_view kAliceDid = "did:web:alice.example";
// The order counts: it is the order in which the client must try the documents, and
// PostThenDocuments builds its expected list from it.
constexpr const char* kDocumentPaths[] = {"/", "/query", "/v1/query", "/registry.json",
                                          "/.well-known/trust-registry.json"};

// A function that returns a value cannot use ASSERT, so a failed start is recorded with EXPECT and
// null is returned. Callers have to ASSERT on the pointer before they use it.
std::unique_ptr<TrustRegistryDouble> StartDouble(test::TrustRegistryDoubleOptions options = {}) {
  auto d = TrustRegistryDouble::Start(std::move(options));
  EXPECT_TRUE(d.has_value()) << d.error().Text();
  return d ? std::move(*d) : nullptr;
}

// Turns each request into text such as "GET /query", so a single comparison checks number, order,
// method and path.
std::vector<std::string> Paths(const std::vector<test::RegistryRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) {
    out.push_back(r.method + " " + r.path);
  }
  return out;
}

// The full trace of a query that finds nothing anywhere: one POST followed by five GETs.
std::vector<std::string> PostThenDocuments() {
  std::vector<std::string> want = {"POST /authorization"};
  for (const char* p : kDocumentPaths) {
    want.push_back(std::string("GET ") + p);
  }
  return want;
}

// The length pins the form: "2020-01-02T03:04:05Z" has 20 characters. A fraction of a second would
// also parse but make it longer, and a numeric offset would not end in Z.
void ExpectWholeSecondsUtc(std::string_view t) {
  EXPECT_TRUE(text::ParseRFC3339(t).has_value()) << t;
  EXPECT_EQ(t.size(), 20u) << t;
  EXPECT_TRUE(t.ends_with('Z')) << t;
}

// GoogleTest builds a new fixture object for each test, so each one gets its own registry double
// and its own home directory, and an answer stored by one test cannot turn up in another.
class QueryTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests use registry_ without
  // checking it. The CA file is known only once the double has started, which is why this variable
  // is set here and not in a member initializer.
  void SetUp() override {
    registry_ = StartDouble();
    ASSERT_NE(registry_, nullptr);
    cert_file_ = std::make_unique<ScopedEnv>("SSL_CERT_FILE", registry_->CaFile().c_str());
  }

  // Makes a new client on each call. Stored answers are still found, because the cache key is
  // built from the client's values and not from the object.
  Client Public() const { return NewClient(registry_->Url()); }
  std::string Authority() const { return registry_->Did(); }
  // Looks up with the client's own key and reader, so it shows what a fall-back would return at
  // that moment, maximum age included.
  std::optional<AuthResult> Cached(const Client& c, std::string_view entity) const {
    return internal::CacheGet(c.CacheKey(Authority(), entity));
  }

  // Must be declared before home_env_, whose initializer takes its path. Destruction runs the
  // other way, so the variable is released before the directory.
  test::TempHome home_;
  ScopedEnv home_env_{"QUORVANE_HOME", home_.Path().c_str()};
  // Null unsets the variable, so a value from the surrounding shell cannot shift the 72 hours that
  // the tests expect.
  ScopedEnv max_age_{std::string(cache::kMaxAgeEnv), nullptr};
  ScopedEnv cert_dir_{"SSL_CERT_DIR", nullptr};
  std::unique_ptr<TrustRegistryDouble> registry_;
  std::unique_ptr<ScopedEnv> cert_file_;
};

// A refusal is as much an answer as a consent: in all five cases is_error is false and the answer
// is stored. The last case shows that a "current" status is not enough, as the entity is listed
// for "verifier" while the client asks for "issuer".
TEST_F(QueryTest, TrqpAnswersAreTakenAndCached) {
  const struct {
    std::string_view name;
    std::string entity;
    std::optional<std::string> status;  // none: not listed
    std::vector<std::string> actions;
    bool authorized;
    std::string member_status, message;
  } kCases[] = {
      {"authorized", "did:web:alice.example", "current", {}, true, "current",
       R"(Entity did:web:alice.example is authorized for "issuer" (TRQP v2.0))"},
      {"not authorized", "did:web:bob.example", "suspended", {}, false, "suspended",
       R"(Entity did:web:bob.example is not authorized for "issuer" (status: suspended))"},
      {"revoked", "did:web:carol.example", "entity_not_active", {}, false, "entity_not_active",
       R"(Entity did:web:carol.example is not authorized for "issuer" (status: entity_not_active))"},
      {"unknown entity", "did:web:nobody.example", std::nullopt, {}, false, "not_found",
       R"(Entity did:web:nobody.example is not authorized for "issuer" (status: not_found))"},
      {"listed for another action", "did:web:dave.example", "current", {"verifier"}, false, "current",
       R"(Entity did:web:dave.example is not authorized for "issuer" (status: current))"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The unknown entity is left out of the registry altogether, and "not_found" is then the
    // status the registry gives.
    if (c.status) {
      registry_->SetEntity(c.entity, *c.status, c.actions);
    }
    AuthResult got = Public().QueryAuthorization(Authority(), c.entity);
    EXPECT_EQ(got.authorized, c.authorized);
    EXPECT_EQ(got.member_status, c.member_status);
    EXPECT_EQ(got.message, c.message);
    EXPECT_EQ(got.authority_id, registry_->AuthorityDid());
    EXPECT_EQ(got.entity_id, c.entity);
    EXPECT_EQ(got.action, "issuer");
    EXPECT_EQ(got.resource, "trust-registry");
    EXPECT_EQ(got.protocol, "trqp/2.0");
    EXPECT_FALSE(got.is_error);
    EXPECT_FALSE(got.from_cache);
    ExpectWholeSecondsUtc(got.time_evaluated);

    // The live answer had from_cache unset; reading it back from the cache sets the flag, while
    // the decision and the status come through unchanged.
    auto cached = Cached(Public(), c.entity);
    ASSERT_TRUE(cached.has_value());
    EXPECT_TRUE(cached->from_cache);
    EXPECT_EQ(cached->authorized, c.authorized);
    EXPECT_EQ(cached->member_status, c.member_status);
  }
  // Five cases, five POSTs and no GET: a refusal does not send the client on to the registry
  // documents.
  EXPECT_EQ(Paths(registry_->Requests()), std::vector<std::string>(std::size(kCases), "POST /authorization"));
}

// The answer is ignored here; only the request that the double recorded is checked.
TEST_F(QueryTest, SendsTheQueryWithItsHeaders) {
  registry_->SetEntity(std::string(kAliceDid));
  Public().QueryAuthorization(Authority(), kAliceDid);
  auto requests = registry_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/authorization");
  // Compared as exact text, which also fixes the member order and the compact form. The authority
  // is not sent; the client uses it for the cache key and to check whom the reply speaks for.
  EXPECT_EQ(r.body, R"({"authorization_id":"issuer","entity_id":"did:web:alice.example"})");
  EXPECT_EQ(r.Header("User-Agent"), "TRQP-Client/2.0");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Accept"), "application/json");
  // Without a token the header has to be missing, not sent with an empty value.
  EXPECT_FALSE(r.Has("Authorization"));
}

// Alice is listed for "member" only, so the same question gets opposite answers under the two
// actions. If the action were not part of the cache key, the later refusal would overwrite the
// earlier consent.
TEST_F(QueryTest, ActionIsAskedAndKeysTheCache) {
  registry_->SetEntity(std::string(kAliceDid), "current", {"member"});
  Client member = Public();
  member.action = "member";

  AuthResult as_member = member.QueryAuthorization(Authority(), kAliceDid);
  AuthResult as_issuer = Public().QueryAuthorization(Authority(), kAliceDid);
  EXPECT_TRUE(as_member.authorized);
  EXPECT_EQ(as_member.action, "member");
  EXPECT_EQ(as_member.message, R"(Entity did:web:alice.example is authorized for "member" (TRQP v2.0))");
  EXPECT_FALSE(as_issuer.authorized);
  ASSERT_EQ(registry_->Requests().size(), 2u);
  EXPECT_THAT(registry_->Requests()[0].body, HasSubstr(R"("authorization_id":"member")"));

  // Two answers kept side by side.
  auto cached_member = Cached(member, kAliceDid);
  auto cached_issuer = Cached(Public(), kAliceDid);
  ASSERT_TRUE(cached_member.has_value());
  ASSERT_TRUE(cached_issuer.has_value());
  EXPECT_TRUE(cached_member->authorized);
  EXPECT_FALSE(cached_issuer->authorized);
}

TEST_F(QueryTest, PrivateRegistryWantsItsToken) {
  registry_->SetEntity(std::string(kAliceDid));
  registry_->RequireToken("s3cret");

  // Besides proving that the right token works, this query stores an answer. The key leaves the
  // token out, so the two clients below would find that answer if the code fell back on it.
  AuthResult with_token = NewClientWithToken(registry_->Url(), "s3cret").QueryAuthorization(Authority(), kAliceDid);
  EXPECT_TRUE(with_token.authorized);
  EXPECT_EQ(registry_->Requests().back().Header("Authorization"), "Bearer s3cret");

  // An answer is now cached; a refusal must still say that the token is missing or wrong.
  const struct {
    std::string_view name;
    Client client;
  } kCases[] = {
      {"no token (401)", Public()},
      {"wrong token (403)", NewClientWithToken(registry_->Url(), "stale")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    registry_->ClearRequests();
    AuthResult got = c.client.QueryAuthorization(Authority(), kAliceDid);
    EXPECT_FALSE(got.authorized);
    EXPECT_TRUE(got.is_error);
    EXPECT_FALSE(got.from_cache);
    EXPECT_EQ(got.message, "Trust registry is private; a valid query token is required");
    EXPECT_EQ(got.protocol, "trqp/2.0");
    EXPECT_EQ(got.authority_id, Authority());
    EXPECT_EQ(got.entity_id, kAliceDid);
    EXPECT_EQ(got.action, "issuer");
    // A refusal for want of a token counts as answered, so the query ends after the POST and no
    // document is requested.
    EXPECT_THAT(Paths(registry_->Requests()), ElementsAre("POST /authorization"));
  }
  // The refusals did not replace the stored answer.
  auto cached = Cached(Public(), kAliceDid);
  ASSERT_TRUE(cached.has_value());
  EXPECT_TRUE(cached->authorized);
}

TEST_F(QueryTest, TimeOutIsUnreachable) {
  registry_->SetEntity(std::string(kAliceDid));
  registry_->SetFault({.kind = TrqpFault::kHold});
  Client c = Public();
  // Replaces the default timeout so that the held request is given up quickly.
  c.timeout = std::chrono::milliseconds(300);

  AuthResult got = c.QueryAuthorization(Authority(), kAliceDid);
  EXPECT_TRUE(got.is_error);
  EXPECT_FALSE(got.authorized);
  // The maximum age is printed as a duration: 72h0m0s is the default, since the fixture unsets the
  // variable.
  EXPECT_EQ(got.message, "Trust registry unreachable, and no cached answer within 72h0m0s");
  EXPECT_EQ(got.action, "issuer");
  EXPECT_EQ(got.resource, "trust-registry");
  // Stays empty because no registry spoke. The refusal for a missing token is an error answer too,
  // but carries "trqp/2.0".
  EXPECT_EQ(got.protocol, "");
  ExpectWholeSecondsUtc(got.time_evaluated);
  // Unreachable: the registry documents are not tried.
  registry_->Release();
  EXPECT_THAT(Paths(registry_->Requests()), ElementsAre("POST /authorization"));
  EXPECT_FALSE(Cached(c, kAliceDid).has_value());
}

// Lists replies that do not count as a TRQP answer. One member of the wrong type spoils the whole
// body even where "authorized" is true, and a status of 201 is turned down although its body would
// do. No documents are served, so each case must run through all five paths and end in an error.
TEST_F(QueryTest, NoTrqpAnswerTriesTheDocumentsInOrder) {
  const struct {
    std::string_view name;
    Fault fault;
  } kCases[] = {
      {"bad JSON", {.kind = TrqpFault::kBadJson}},
      {"JSON without authorized", {.kind = TrqpFault::kNotTrqp}},
      {"authorized of the wrong type", {.kind = TrqpFault::kWrongType}},
      {"authorized null", {.kind = TrqpFault::kBody, .body = R"({"authorized":null,"status":"current"})"}},
      {"another member of the wrong type", {.kind = TrqpFault::kBody, .body = R"({"authorized":true,"status":5})"}},
      {"an array", {.kind = TrqpFault::kBody, .body = R"([{"authorized":true}])"}},
      {"empty body", {.kind = TrqpFault::kBody, .body = ""}},
      {"status 500", {.kind = TrqpFault::kStatus, .status = 500}},
      {"status 404", {.kind = TrqpFault::kStatus, .status = 404}},
      {"status 201 with an answer", {.kind = TrqpFault::kBody, .status = 201, .body = R"({"authorized":true})"}},
  };
  // Alice is listed, so a query that escaped the fault would come back authorized and fail the
  // case.
  registry_->SetEntity(std::string(kAliceDid));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    registry_->ClearRequests();
    registry_->SetFault(c.fault);
    AuthResult got = Public().QueryAuthorization(Authority(), kAliceDid);
    EXPECT_TRUE(got.is_error);
    EXPECT_FALSE(got.authorized);
    EXPECT_EQ(got.message, "Could not fetch registry data");
    // On this path the action is fixed to "member", although the client asked for "issuer".
    EXPECT_EQ(got.action, "member");
    EXPECT_EQ(got.resource, "trust-registry");
    EXPECT_THAT(Paths(registry_->Requests()), ElementsAreArray(PostThenDocuments()));
    for (const auto& r : registry_->Requests()) {
      EXPECT_EQ(r.Header("User-Agent"), "TRQP-Client/2.0");
      EXPECT_EQ(r.Header("Accept"), "application/json");
    }
    EXPECT_FALSE(Cached(Public(), kAliceDid).has_value());
  }
}

TEST_F(QueryTest, ReadsTheTrqpBody) {
  // Both parties have to be named in the body; without them the reply would be rejected before its
  // other members could be checked.
  const std::string ids =
      R"("entity_id":")" + std::string(kAliceDid) + R"(","authority_id":")" + Authority() + R"(")";
  const struct {
    std::string_view name;
    std::string body;
    bool authorized;
    std::string time, status;
  } kCases[] = {
      {"time and status from the body",
       R"({"authorized":false,"status":"entity_not_active",)" + ids + R"(,"time":"2020-01-02T03:04:05Z"})", false,
       "2020-01-02T03:04:05Z", "entity_not_active"},
      {"no time: the current one", R"({"authorized":true,)" + ids + "}", true, "", ""},
      {"keys matched without regard to case",
       R"({"Authorized":true,"STATUS":"current","Entity_ID":")" + std::string(kAliceDid) + R"(","AUTHORITY_ID":")" +
           Authority() + R"("})",
       true, "", "current"},
      {"unknown members ignored", R"({"authorized":true,"extra":[1,2],)" + ids + "}", true, "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    registry_->SetFault({.kind = TrqpFault::kBody, .body = c.body});
    AuthResult got = Public().QueryAuthorization(Authority(), kAliceDid);
    EXPECT_FALSE(got.is_error) << got.message;
    EXPECT_EQ(got.protocol, "trqp/2.0");
    EXPECT_EQ(got.authorized, c.authorized);
    EXPECT_EQ(got.entity_id, kAliceDid);
    EXPECT_EQ(got.authority_id, Authority());
    // An empty time in the table means that the body had none. The client then fills in its own
    // clock, so only the form can be checked and not the value.
    if (c.time.empty()) {
      ExpectWholeSecondsUtc(got.time_evaluated);
    } else {
      EXPECT_EQ(got.time_evaluated, c.time);
    }
    EXPECT_EQ(got.member_status, c.status);
  }
}

// An answer counts only for the entity and the authority it names: one about anyone else, or that does not say
// whom it is about, is an error answer that says so, neither stored nor replaced by a stored one.
TEST_F(QueryTest, AnAnswerAboutAnotherEntityOrAuthorityIsNotCounted) {
  const std::string alice(kAliceDid);
  const std::string authority = Authority();
  AuthResult stored{.authority_id = authority, .entity_id = alice, .action = "issuer",
                    .resource = "trust-registry", .authorized = true, .time_evaluated = "2026-01-01T00:00:00Z",
                    .message = "stored", .protocol = "trqp/2.0"};
  // Written straight into the cache under the key that the queries below use. The message "stored"
  // makes this entry easy to tell from anything a query might write over it.
  internal::CachePut(Public().CacheKey(authority, alice), stored);
  // The comparison is exact, so another letter case makes another entity. The two mismatches that
  // report "entity_not_active" get a longer message, so that a possible revocation is not lost;
  // the same mismatch with "authorized" true gets the short one.
  const struct {
    std::string_view name;
    std::string body;
    std::string message;
  } kCases[] = {
      {"another entity", R"({"authorized":true,"entity_id":"did:web:x","authority_id":")" + authority + R"("})",
       "the registry answered about \"did:web:x\", not about " + alice},
      {"another entity revoked",
       R"({"authorized":false,"status":"entity_not_active","entity_id":"did:web:x","authority_id":")" + authority +
           R"("})",
       "the registry answered about \"did:web:x\", not about " + alice +
           "; that answer reports a revocation (status \"entity_not_active\"), which may be of this entity under "
           "another spelling"},
      {"entity in another letter case, revoked",
       R"({"authorized":false,"status":"entity_not_active","entity_id":"did:web:Alice.example","authority_id":")" +
           authority + R"("})",
       "the registry answered about \"did:web:Alice.example\", not about " + alice +
           "; that answer reports a revocation (status \"entity_not_active\"), which may be of this entity under "
           "another spelling"},
      {"no entity", R"({"authorized":true,"authority_id":")" + authority + R"("})",
       "the registry's answer does not say which entity it is about (asked about " + alice + ")"},
      {"entity in another letter case",
       R"({"authorized":true,"entity_id":"did:web:Alice.example","authority_id":")" + authority + R"("})",
       "the registry answered about \"did:web:Alice.example\", not about " + alice},
      {"another authority", R"({"authorized":true,"entity_id":")" + alice + R"(","authority_id":"did:web:other"})",
       "the registry answered for the authority \"did:web:other\", not for " + authority},
      {"no authority", R"({"authorized":true,"entity_id":")" + alice + R"("})",
       "the registry's answer does not name its authority (asked of " + authority + ")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    registry_->SetFault({.kind = TrqpFault::kBody, .body = c.body});
    AuthResult got = Public().QueryAuthorization(authority, alice);
    EXPECT_TRUE(got.is_error);
    EXPECT_FALSE(got.authorized);
    EXPECT_FALSE(got.from_cache);
    // The status belongs to whoever the registry spoke about, so it is not passed on as this
    // entity's; a revocation shows only in the message.
    EXPECT_EQ(got.member_status, "");
    EXPECT_EQ(got.message, c.message);
    EXPECT_EQ(got.entity_id, alice);
    EXPECT_EQ(got.authority_id, authority);
    EXPECT_EQ(got.protocol, "trqp/2.0");
    auto cached = Cached(Public(), alice);
    ASSERT_TRUE(cached.has_value());
    // Only the start can match, because reading from the cache appends the age text to the
    // message.
    EXPECT_THAT(cached->message, StartsWith("stored"));  // the stored answer stays as it was
  }
}

// Covers the fall-back from TRQP to the registry documents: which document is taken, how it is
// read and that its answer is stored like any other.
TEST_F(QueryTest, RegistryDocumentAnswersWhenTrqpDoesNot) {
  registry_->SetFault({.kind = TrqpFault::kStatus, .status = 404});
  // Skipped in turn: not an object, not 200, not JSON; the first object found is the document.
  registry_->ServeDocument("/", "[1,2]");
  registry_->ServeDocument("/query", R"({"members":[]})", 500);
  registry_->ServeDocument("/v1/query", "<html>");
  registry_->ServeDocument("/registry.json",
                           R"({"name":"Acme Registry",)"
                           R"("members":[{"did":"did:web:alice.example","status":"CURRENT"}]})");
  // This one is valid too but has no members. Had the client read on and preferred it, Alice would
  // come out as not found.
  registry_->ServeDocument("/.well-known/trust-registry.json", R"({"members":[]})");

  AuthResult got = Public().QueryAuthorization(Authority(), kAliceDid);
  EXPECT_TRUE(got.authorized);
  EXPECT_FALSE(got.is_error);
  EXPECT_EQ(got.protocol, "legacy");
  EXPECT_EQ(got.registry_name, "Acme Registry");
  // The status is reported as the document spells it, while the decision ignores letter case and
  // the message shows it in lower case.
  EXPECT_EQ(got.member_status, "CURRENT");
  EXPECT_EQ(got.action, "member");
  EXPECT_EQ(got.authority_id, Authority());
  EXPECT_EQ(got.message, "Entity did:web:alice.example is authorized (status: current)");
  // The requests stop at the first usable document, so the fifth path is missing here.
  EXPECT_THAT(Paths(registry_->Requests()), ElementsAre("POST /authorization", "GET /", "GET /query",
                                                        "GET /v1/query", "GET /registry.json"));
  auto cached = Cached(Public(), kAliceDid);
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->protocol, "legacy");

  // Not listed in the document is a real answer, and is cached too.
  AuthResult bob = Public().QueryAuthorization(Authority(), "did:web:bob.example");
  EXPECT_FALSE(bob.authorized);
  EXPECT_FALSE(bob.is_error);
  EXPECT_EQ(bob.message, "Entity did:web:bob.example not found in trust registry");
  EXPECT_TRUE(Cached(Public(), "did:web:bob.example").has_value());
}

// The question stays with the registry asked: a redirect of it to another host, whatever its status, is no
// answer (307 and 308 would take the question along, and the answer would come from there), and says where
// it led; nothing reaches the other host and nothing stored stands in for it.
TEST_F(QueryTest, RedirectToAnotherHostIsRefusedNamingTheTarget) {
  // Both doubles use the same TLS files, so a redirect that was followed would connect and be
  // recorded. With a certificate of its own, a failed handshake could pass for a refusal.
  auto other = StartDouble({.tls_files = registry_->Tls()});
  ASSERT_NE(other, nullptr);
  // Both registries list Alice, so a consent fetched from the other host would show up as
  // authorized.
  other->SetEntity(std::string(kAliceDid));
  registry_->SetEntity(std::string(kAliceDid));
  // Leaves a consent in the cache. Only then does the check that from_cache is false below show
  // that a refused redirect is not papered over with a stored answer.
  ASSERT_TRUE(NewClientWithToken(registry_->Url(), "s3cret").QueryAuthorization(Authority(), kAliceDid).authorized);
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    registry_->ClearRequests();
    // Cleared in each round, so the final check speaks for this status alone.
    other->ClearRequests();
    const std::string target = other->LocalhostUrl("/authorization");
    registry_->SetFault({.kind = TrqpFault::kRedirect, .status = status, .location = target});
    AuthResult got = NewClientWithToken(registry_->Url(), "s3cret").QueryAuthorization(Authority(), kAliceDid);
    EXPECT_FALSE(got.authorized) << got.message;
    EXPECT_TRUE(got.is_error);
    EXPECT_FALSE(got.from_cache);
    // The message names the target as well as the origin it was measured against, so a user can
    // see where the registry tried to send the question.
    EXPECT_EQ(got.message, "redirect of a POST to \"" + target + "\" refused: another origin than " +
                               registry_->Url());
    auto first = registry_->Requests();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].Header("Authorization"), "Bearer s3cret");  // its own host over https
    EXPECT_TRUE(other->Requests().empty());
  }
}

TEST_F(QueryTest, RedirectKeepsTheQueryAndTheTokenOnTheSameOrigin) {
  registry_->SetEntity(std::string(kAliceDid));
  registry_->RequireToken("s3cret");
  // A 308 keeps method and body, so the second request has to repeat the first one at the new
  // path. The target has the registry's own origin, which is why the token may go along.
  registry_->SetFault({.kind = TrqpFault::kRedirect, .status = 308, .location = registry_->Url("/v2/authorization")});
  AuthResult got = NewClientWithToken(registry_->Url(), "s3cret").QueryAuthorization(Authority(), kAliceDid);
  EXPECT_TRUE(got.authorized) << got.message;
  auto requests = registry_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/v2/authorization");
  // Compared with the first request and not with a literal: what matters is that the question
  // arrives unchanged.
  EXPECT_EQ(requests[1].body, requests[0].body);
  EXPECT_EQ(requests[1].Header("Authorization"), "Bearer s3cret");
}

// Takes both ways a token could reach an http address: by a redirect and by the configured URL
// itself.
TEST_F(QueryTest, NoTokenEverGoesOverPlainHttp) {
  auto plain = StartDouble({.tls = false});
  ASSERT_NE(plain, nullptr);
  // The plain registry would say yes, so a consent in either half would give away that it had been
  // asked.
  plain->SetEntity(std::string(kAliceDid));

  // A redirect from the registry down to http is not followed.
  registry_->SetFault({.kind = TrqpFault::kRedirect, .status = 307, .location = plain->Url("/authorization")});
  AuthResult redirected = NewClientWithToken(registry_->Url(), "s3cret").QueryAuthorization(Authority(), kAliceDid);
  EXPECT_TRUE(redirected.is_error);
  // The redirect has its own message, unlike the plain URL below, which ends in the general one
  // for missing data.
  EXPECT_EQ(redirected.message, "redirect to \"" + plain->Url("/authorization") + "\" refused: not https");

  // A registry configured with an http URL is not asked at all.
  AuthResult direct = NewClientWithToken(plain->Url(), "s3cret").QueryAuthorization(plain->Did(), kAliceDid);
  EXPECT_TRUE(direct.is_error);
  EXPECT_FALSE(direct.authorized);
  EXPECT_EQ(direct.message, "Could not fetch registry data");

  // Checked once at the end, so it covers both halves: neither a query nor a document request
  // arrived.
  EXPECT_TRUE(plain->Requests().empty());
}

TEST_F(QueryTest, UnreachableRegistryAnswersFromTheCacheWithItsAge) {
  registry_->SetEntity(std::string(kAliceDid));
  // Client and authority are taken now, because Public() and Authority() read registry_, which is
  // gone after the reset.
  const Client client = Public();
  const std::string authority = Authority();
  AuthResult live = client.QueryAuthorization(authority, kAliceDid);
  ASSERT_TRUE(live.authorized);
  registry_.reset();  // gone: connections are refused from now on

  AuthResult got = client.QueryAuthorization(authority, kAliceDid);
  EXPECT_TRUE(got.authorized);
  EXPECT_FALSE(got.is_error);
  EXPECT_TRUE(got.from_cache);
  EXPECT_EQ(got.cache_age_text, "less than a minute old");
  // The live message is kept and the warning is appended, so the decision stays readable next to
  // its age.
  EXPECT_EQ(got.message, live.message +
                             " (from a cached answer less than a minute old; the registry was unreachable, so any "
                             "change since then is unknown)");
  EXPECT_EQ(got.protocol, "trqp/2.0");
  EXPECT_EQ(got.time_evaluated, live.time_evaluated);  // the stored answer's own time
}

TEST_F(QueryTest, CachedAnswerAgeAndMaximumAge) {
  // Nothing listens on this port, so each query ends as unreachable and the result depends on the
  // cache alone.
  const Client client = NewClient(text::Sprintf("https://127.0.0.1:%d", test::ClosedPort()));
  const std::string authority = "did:web:registry.example";
  AuthResult stored{.authority_id = authority, .entity_id = std::string(kAliceDid), .action = "issuer",
                    .resource = "trust-registry", .authorized = true, .time_evaluated = "2026-01-01T00:00:00Z",
                    .message = "Entity did:web:alice.example is authorized for \"issuer\" (TRQP v2.0)",
                    .member_status = "current", .protocol = "trqp/2.0"};
  // Stored with a time one hour in the past, which CachePut has no parameter for. The client's
  // action is empty, so the key ends in the default "issuer", matching the stored answer.
  ASSERT_TRUE(cache::PutAt(cache::Dir(), cache::kKindTrustRegistry, client.CacheKey(authority, kAliceDid),
                           json::WriteCompact(json::Encode(stored)),
                           text::Time::Now().Add(-std::chrono::hours(1))));

  // The stored answer is one hour old throughout and only the limit changes: "2h" admits it, "30m"
  // shuts it out, "0" turns the fall-back off, and an unreadable value counts as 72 hours. An
  // empty message means that the text is not compared.
  const struct {
    std::string_view name;
    const char* max_age;  // null: unset
    bool from_cache;
    std::string message;
  } kCases[] = {
      {"default 72 hours", nullptr, true,
       stored.message + " (from a cached answer 1 hours old; the registry was unreachable, so any change since then "
                        "is unknown)"},
      {"two hours", "2h", true, ""},
      {"turned off", "0", false, "Trust registry unreachable, and no cached answer within 0s"},
      {"shorter than the age", "30m", false, "Trust registry unreachable, and no cached answer within 30m0s"},
      {"nonsense reads 72 hours", "soon", true, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Overrides the fixture's setting for one round only, as it goes out of scope with the loop
    // body.
    ScopedEnv max_age(std::string(cache::kMaxAgeEnv), c.max_age);
    AuthResult got = client.QueryAuthorization(authority, kAliceDid);
    EXPECT_EQ(got.from_cache, c.from_cache);
    // With no registry to ask there are just two outcomes: the stored consent or an error answer.
    EXPECT_EQ(got.is_error, !c.from_cache);
    EXPECT_EQ(got.authorized, c.from_cache);
    if (c.from_cache) {
      EXPECT_EQ(got.cache_age_text, "1 hours old");
      EXPECT_EQ(got.authority_id, authority);
      EXPECT_EQ(got.member_status, "current");
    } else {
      EXPECT_EQ(got.action, "issuer");
      EXPECT_EQ(got.cache_age_text, "");
    }
    if (!c.message.empty()) {
      EXPECT_EQ(got.message, c.message);
    }
  }
}

// Here the registry responds, but with a 503 and without any document. That takes another branch
// than a refused connection, and it has to reach the same stored answer.
TEST_F(QueryTest, ReachedWithoutDataFallsBackOnTheCache) {
  registry_->SetEntity(std::string(kAliceDid), "entity_not_active");
  AuthResult live = Public().QueryAuthorization(Authority(), kAliceDid);
  ASSERT_EQ(live.member_status, "entity_not_active");

  registry_->SetFault({.kind = TrqpFault::kStatus, .status = 503});
  AuthResult got = Public().QueryAuthorization(Authority(), kAliceDid);
  EXPECT_TRUE(got.from_cache);
  EXPECT_FALSE(got.is_error);
  // The stored answer was a refusal, and it must come back as one; falling back does not soften
  // it.
  EXPECT_EQ(got.member_status, "entity_not_active");
  EXPECT_THAT(got.message, HasSubstr("(from a cached answer less than a minute old;"));
}

// Shares one const client among eight threads. Even numbers are current and odd ones are not, so
// an answer that landed with the wrong entity would show in the id, and often in the decision too.
TEST_F(QueryTest, OneClientFromManyThreads) {
  std::vector<std::string> entities;
  for (int i = 0; i < 8; ++i) {
    entities.push_back(text::Sprintf("did:web:member%d.example", i));
    registry_->SetEntity(entities.back(), i % 2 == 0 ? "current" : "entity_not_active");
  }
  const Client client = Public();
  // Sized in advance, so each thread writes to its own element and the vector never grows under
  // them; that is why no lock is needed.
  std::vector<AuthResult> answers(entities.size());
  {
    // The inner block matters: jthread joins when it is destroyed, so all answers are written
    // before the loop below reads them.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < entities.size(); ++i) {
      // The index is captured by value because the loop goes on changing i while the threads run.
      threads.emplace_back([&, i] { answers[i] = client.QueryAuthorization(Authority(), entities[i]); });
    }
  }
  for (std::size_t i = 0; i < entities.size(); ++i) {
    SCOPED_TRACE(entities[i]);
    EXPECT_EQ(answers[i].entity_id, entities[i]);
    EXPECT_EQ(answers[i].authorized, i % 2 == 0);
    EXPECT_FALSE(answers[i].is_error);
  }
}

}  // namespace
}  // namespace quorvane::trustregistry
