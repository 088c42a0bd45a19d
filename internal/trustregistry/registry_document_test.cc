// Registry documents, member matching and the client record, without a network.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/trustregistry/internal.h"
#include "internal/trustregistry/trustregistry.h"
#include "platform/json/reader.h"

namespace quorvane::trustregistry {
namespace {

using internal::BuildResponse;
using internal::FindMember;

// The case tables write this DID out inside their JSON and messages, so changing it here means
// changing it there too.
constexpr std::string_view kAlice = "did:web:alice.example";
constexpr std::string_view kAuthority = "did:web:registry.example";
// BuildResponse takes the time as an argument and reads no clock, which lets the tests compare
// time_evaluated exactly.
constexpr std::string_view kNow = "2026-03-14T10:15:00Z";

// Text that does not parse is reported with EXPECT, since ASSERT cannot be used in a function that
// returns a value; the test then goes on with a default Value.
json::Value Doc(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json::Value());
}

TEST(FindMemberTest, WhereTheEntityIsFound) {
  // Each member that should be found carries a "tag", so a case proves which record was chosen and
  // not merely that some record matched. In the case with two alice records in one list, tag "1"
  // rather than "2" shows that the earlier one wins.
  const struct {
    std::string_view name;
    std::string_view document;
    std::string_view want_tag;  // the "tag" of the member found; empty: none found
  } kCases[] = {
      {"did under members", R"({"members":[{"did":"did:web:alice.example","tag":"m"}]})", "m"},
      {"entity_id under entities", R"({"entities":[{"entity_id":"did:web:alice.example","tag":"e"}]})", "e"},
      {"entityId under issuers", R"({"issuers":[{"entityId":"did:web:alice.example","tag":"i"}]})", "i"},
      {"identifier.dids as a string under participants",
       R"({"participants":[{"identifier":{"dids":"did:web:alice.example"},"tag":"p"}]})", "p"},
      {"memberDetails.identifier.dids as an array under registrants",
       R"({"registrants":[{"memberDetails":{"identifier":{"dids":["did:web:other","did:web:alice.example"]}},
           "tag":"r"}]})",
       "r"},
      {"members wins over an earlier-written issuers list",
       R"({"issuers":[{"did":"did:web:alice.example","tag":"i"}],
           "members":[{"did":"did:web:alice.example","tag":"m"}]})",
       "m"},
      {"first match in a list wins",
       R"({"members":[{"did":"did:web:bob"},{"did":"did:web:alice.example","tag":"1"},
                      {"did":"did:web:alice.example","tag":"2"}]})",
       "1"},
      {"later key of one member is tried when did differs",
       R"({"members":[{"did":"did:web:bob","entity_id":"did:web:alice.example","tag":"k"}]})", "k"},
      {"elements that are not objects are skipped",
       R"({"members":["did:web:alice.example",["did:web:alice.example"],{"did":"did:web:alice.example","tag":"o"}]})",
       "o"},
      {"a list that is not an array is skipped",
       R"({"members":{"did":"did:web:alice.example"},"entities":[{"did":"did:web:alice.example","tag":"e"}]})",
       "e"},
      {"case matters", R"({"members":[{"did":"did:web:Alice.example"}]})", ""},
      {"did that is not a string", R"({"members":[{"did":["did:web:alice.example"]}]})", ""},
      {"identifier that is not an object", R"({"members":[{"identifier":"did:web:alice.example"}]})", ""},
      {"dids array of non-strings", R"({"members":[{"identifier":{"dids":[1,null,{}]}}]})", ""},
      {"memberDetails.dids without identifier", R"({"members":[{"memberDetails":{"dids":"did:web:alice.example"}}]})",
       ""},
      {"unknown list key", R"({"users":[{"did":"did:web:alice.example"}]})", ""},
      {"empty document", "{}", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The document needs a name of its own: FindMember returns a pointer into it, and a temporary
    // passed straight in would be destroyed before `found` is examined.
    json::Value doc = Doc(c.document);
    const json::Value* found = FindMember(doc, kAlice);
    if (c.want_tag.empty()) {
      EXPECT_EQ(found, nullptr);
    } else {
      // This has to be an ASSERT because the next line dereferences the pointer. A failure leaves
      // the whole test, so the cases after it do not run.
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->StringAt("tag"), c.want_tag);
    }
  }
}

TEST(BuildResponseTest, AnswersFromTheMember) {
  // Messages are written out in full because they carry the lowered status, while the
  // member_status column holds the registry's own spelling. The first case pairs "CURRENT" in that
  // column with "(status: current)" in the message.
  const struct {
    std::string_view name;
    std::string_view document;
    bool authorized;
    std::string_view member_status, request_status, message;
  } kCases[] = {
      {"current in capitals is authorized, status kept as written",
       R"({"members":[{"did":"did:web:alice.example","status":"CURRENT"}]})", true, "CURRENT", "",
       "Entity did:web:alice.example is authorized (status: current)"},
      {"memberStatus comes before status",
       R"({"members":[{"did":"did:web:alice.example","memberStatus":"Suspended","status":"current"}]})", false,
       "Suspended", "", "Entity did:web:alice.example found but status is 'suspended' (not current)"},
      {"a status that is not a string gives way to member_status",
       R"({"members":[{"did":"did:web:alice.example","memberStatus":1,"status":null,"member_status":"current"}]})",
       true, "current", "", "Entity did:web:alice.example is authorized (status: current)"},
      {"no status at all", R"({"members":[{"did":"did:web:alice.example"}]})", false, "", "",
       "Entity did:web:alice.example found but status is '' (not current)"},
      {"request status, camel case first",
       R"({"members":[{"did":"did:web:alice.example","status":"pending",)"
       R"("requestStatus":"open","request_status":"x"}]})",
       false, "pending", "open", "Entity did:web:alice.example found but status is 'pending' (not current)"},
      {"request status in snake case",
       R"({"members":[{"did":"did:web:alice.example","status":"current","request_status":"approved"}]})", true,
       "current", "approved", "Entity did:web:alice.example is authorized (status: current)"},
      {"not listed is an answer, not an error", R"({"members":[{"did":"did:web:bob"}]})", false, "", "",
       "Entity did:web:alice.example not found in trust registry"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A temporary document is fine here, unlike in the FindMember test: it lives until the call is
    // over, and AuthResult holds its own strings.
    AuthResult r = BuildResponse(Doc(c.document), kAuthority, kAlice, kNow);
    EXPECT_EQ(r.authorized, c.authorized);
    EXPECT_EQ(r.member_status, c.member_status);
    EXPECT_EQ(r.request_status, c.request_status);
    EXPECT_EQ(r.message, c.message);
    // This holds for the denied and unlisted cases as well: a "no" read from a document is an
    // answer, and is_error is kept for when no real answer could be had.
    EXPECT_FALSE(r.is_error);
    EXPECT_EQ(r.authority_id, kAuthority);
    EXPECT_EQ(r.entity_id, kAlice);
    EXPECT_EQ(r.action, "member");
    EXPECT_EQ(r.resource, "trust-registry");
    EXPECT_EQ(r.protocol, "legacy");
    EXPECT_EQ(r.time_evaluated, kNow);
  }
}

TEST(BuildResponseTest, RegistryNameOnlyWhenAString) {
  EXPECT_EQ(BuildResponse(Doc(R"({"name":"Acme Registry"})"), kAuthority, kAlice, kNow).registry_name,
            "Acme Registry");
  // A name given as an object, for instance one per language, is passed over without failing the
  // answer; registry_name just stays empty.
  EXPECT_EQ(BuildResponse(Doc(R"({"name":{"en":"Acme"}})"), kAuthority, kAlice, kNow).registry_name, "");
}

TEST(ClientTest, ConstructorsAndKeys) {
  // All three trailing slashes must go while the path "/tr" stays, because request paths such as
  // "/authorization" are appended with their own leading slash.
  Client c = NewClient("https://registry.example/tr///");
  EXPECT_EQ(c.base_url, "https://registry.example/tr");
  EXPECT_EQ(c.timeout, std::chrono::seconds(10));
  EXPECT_EQ(c.query_token, "");
  EXPECT_EQ(c.Authorization(), "issuer");
  // The action is still empty at this point, yet the key ends in "issuer": the key is built from
  // the action that will really be asked about, not from the raw field.
  EXPECT_EQ(c.CacheKey("did:web:a", "did:web:e"), "https://registry.example/tr|did:web:a|did:web:e|issuer");
  c.action = "member";
  // With only the action changed the key changes too, so a stored "issuer" answer cannot be
  // returned for a "member" question.
  EXPECT_EQ(c.CacheKey("did:web:a", "did:web:e"), "https://registry.example/tr|did:web:a|did:web:e|member");

  Client t = NewClientWithToken("https://registry.example/", "s3cret");
  EXPECT_EQ(t.base_url, "https://registry.example");
  EXPECT_EQ(t.query_token, "s3cret");
  EXPECT_EQ(t.timeout, std::chrono::seconds(10));
}

TEST(ClientTest, TokenOnlyOnHttpsRequests) {
  Client c = NewClientWithToken("https://registry.example", "s3cret");
  auto https = internal::NewRequest(c, "POST", "https://registry.example/authorization");
  ASSERT_TRUE(https.has_value());
  const std::string* auth = http::FindHeader(https->headers, "Authorization");
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(*auth, "Bearer s3cret");
  // The exact count guards the indexing below and also catches an extra header. The positions
  // follow the order in which NewRequest appends: User-Agent, Content-Type for a POST, Accept,
  // then Authorization, so reordering it there breaks this test.
  ASSERT_EQ(https->headers.size(), 4u);
  EXPECT_EQ(https->headers[0].name, "User-Agent");
  EXPECT_EQ(https->headers[0].value, "TRQP-Client/2.0");
  EXPECT_EQ(https->headers[1].name, "Content-Type");
  EXPECT_EQ(https->headers[2].name, "Accept");

  // A plain http URL yields no request at all, rather than one without the token.
  EXPECT_FALSE(internal::NewRequest(c, "GET", "http://registry.example/").has_value());
  EXPECT_FALSE(internal::NewRequest(c, "GET", "http://127.0.0.1:8080/").has_value());
  // Without a scheme the text is not usable as a URL, and no https is assumed for it.
  EXPECT_FALSE(internal::NewRequest(c, "GET", "registry.example/").has_value());

  // This request differs in two ways, and each drops one header: the client has no token, so there
  // is no Authorization, and the method is GET, so there is no Content-Type.
  auto get = internal::NewRequest(NewClient("https://registry.example"), "GET", "https://registry.example/query");
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(http::FindHeader(get->headers, "Authorization"), nullptr);
  EXPECT_EQ(http::FindHeader(get->headers, "Content-Type"), nullptr);
}

TEST(AuthResultTest, JsonKeysAndOmissions) {
  // Designated initializers must follow the order in which AuthResult declares its members, so
  // reordering the struct stops this from compiling.
  AuthResult r{.authority_id = "did:web:a", .entity_id = "did:web:e", .action = "issuer",
               .resource = "trust-registry", .authorized = true, .time_evaluated = std::string(kNow),
               .message = "m <&>"};
  EXPECT_EQ(json::WriteCompact(json::Encode(r)),
            R"({"authority_id":"did:web:a","entity_id":"did:web:e","action":"issuer","resource":"trust-registry",)"
            R"("authorized":true,"time_evaluated":"2026-03-14T10:15:00Z","message":"m \u003c\u0026\u003e"})");
  // From here every field holds a non-default value, so the round trip below notices a member
  // missing from JsonFields: it would come back as its default and the comparison would fail. A
  // new member needs a value here to be covered.
  r.registry_name = "R";
  r.member_status = "current";
  r.request_status = "open";
  r.is_error = true;
  r.protocol = "legacy";
  r.from_cache = true;
  r.cache_age_text = "1 hours old";
  auto back = json::Decode<AuthResult>(json::Encode(r));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, r);
  // Two keys differ from their members: is_error is written as "error" and cache_age_text as
  // "cache_age". The round trip would still pass if a key were renamed, but answers already stored
  // in the cache use these names, so the text itself is checked.
  EXPECT_THAT(json::WriteCompact(json::Encode(r)),
              ::testing::HasSubstr(R"("error":true,"protocol":"legacy","from_cache":true,"cache_age":"1 hours old")"));
}

}  // namespace
}  // namespace quorvane::trustregistry
