// The trust evaluation against scripted registry answers (every precedence rule), and against the registry
// double for what the client itself brings: the cache, an unreachable registry, a private one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "internal/verifier/trust.h"
#include "test/scoped_env.h"
#include "test/temp_dir.h"
#include "test/trust_registry_double.h"

namespace quorvane::verifier {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using trustregistry::AuthResult;

// Drives EvaluateTrust from both ends of its query hook and compares the Trust it returns field by
// field. In the scripted tests a Script holds the answers, hands them over as a callback through
// Query, and afterwards shows which registry was asked about whom and in what order. The fixture
// at the end passes no callback, so the same evaluation goes through the real client to a local
// registry double, with a temporary home and the double's CA file set in the environment. The
// usual signer is a DID below kDomain, so a case can reach the question about the signer and then
// the one about its domain.
constexpr std::string_view kSigner = "did:web:example.com:public:sales";
constexpr std::string_view kDomain = "did:web:example.com";

// The endpoint ends in a slash, while Query expects the client's base_url without one, so each
// scripted question also checks that the slash is stripped. The host lies under the reserved
// .invalid domain, which never resolves.
config::TrustRegistryRef Ref(std::string did, std::string name = "") {
  return config::TrustRegistryRef{.did = std::move(did), .name = std::move(name),
                                  .endpoint = "https://registry.invalid/"};
}

// The action is the word that the explanation puts after "authorized", as in "an authorized
// issuer", and that Trust keeps in its authorization field.
AuthResult Authorized(std::string action = "issuer") {
  return AuthResult{.action = std::move(action), .authorized = true};
}
// The status alone makes this a revocation: authorized stays false and is_error is not set.
// Another status, such as "pending" in the table below, counts as not listed.
AuthResult Revoked() { return AuthResult{.member_status = "entity_not_active"}; }
// The message is what the UNDETERMINED explanation quotes in parentheses after the registry's
// name.
AuthResult Unreachable(std::string message = "Trust registry unreachable") {
  return AuthResult{.message = std::move(message), .is_error = true};
}
// A message without is_error is still a definite answer, so it leads to UNLISTED and not to
// UNDETERMINED.
AuthResult NotListed() { return AuthResult{.message = "not found"}; }

// Script answers per (registry DID, entity); anything not scripted is not listed. It records the questions.
struct Script {
  // The registry DID comes first in the key and the entity second. Swapping them would not fail to
  // compile; the lookup would just miss and turn the answer into "not listed".
  std::map<std::pair<std::string, std::string>, AuthResult> answers;
  // Filled in call order, one entry for each question, so its size and content show where the
  // evaluation stopped.
  std::vector<std::pair<std::string, std::string>> asked;

  // The returned function holds a pointer to this Script, so the Script must outlive it and must
  // not be moved while it is in use. Questions from several evaluations with the same Script pile
  // up in one list.
  RegistryQuery Query() {
    return [this](const trustregistry::Client& c, std::string_view authority, std::string_view entity) {
      // The client has to be built from the reference alone: its endpoint without the trailing
      // slash, and the default timeout because nothing here sets another.
      EXPECT_EQ(c.base_url, "https://registry.invalid");
      EXPECT_EQ(c.timeout, trustregistry::kDefaultTimeout);
      // Recorded before the lookup, so a question without a scripted answer is seen too.
      asked.emplace_back(authority, entity);
      // The views are copied into strings because the map's keys own their text. A find, unlike
      // operator[], adds no entry for an unscripted pair, which would read as a default AuthResult
      // in place of NotListed.
      auto it = answers.find({std::string(authority), std::string(entity)});
      return it == answers.end() ? NotListed() : it->second;
    };
  }
};

// The rows together fix the precedence: an authorization of the signer wins over a revocation of
// it, even one met earlier in the list; a domain answer decides when the signer has none, also
// after an error about the signer; an error about the signer then gives UNDETERMINED, and UNLISTED
// is what remains.
TEST(EvaluateTrustTest, Outcomes) {
  using Answers = std::map<std::pair<std::string, std::string>, AuthResult>;
  // Owned copies, because the keys of the answer map are pairs of strings and kSigner and kDomain
  // are views.
  const std::string signer(kSigner);
  const std::string domain(kDomain);
  const struct {
    std::string_view name;
    std::vector<config::TrustRegistryRef> refs;
    Answers answers;
    // An unanswered question counts toward UNDETERMINED when it was about the signer, even if
    // another registry answered "not listed". An error about the domain alone is dropped and the
    // state is UNLISTED.
    std::string_view state;
    // With A and B both revoking, the anchor depends on the phase: the last registry, did:web:b,
    // when the signer itself is revoked, but the first, did:web:a, when its domain is.
    std::string_view anchor;
    // The path starts at the registry and, for a domain answer, goes on to the domain DID. A
    // direct revocation leaves both path and path_type empty, while a domain revocation fills
    // them.
    std::vector<std::string> path;
    std::string_view path_type;
    // A domain authorization counts one hop, since the domain stands between registry and signer.
    // A domain revocation keeps 0 although its path has the same two entries.
    std::int64_t hops;
    std::string_view explanation;  // empty: not compared here
  } kCases[] = {
      {"direct authorization", {Ref("did:web:a", "Registry A")}, {{{"did:web:a", signer}, Authorized("member")}},
       kTrusted, "did:web:a", {"did:web:a"}, "direct", 0,
       "did:web:example.com:public:sales is listed as an authorized member in Registry A, which you trust "
       "directly."},
      {"a later authorization beats an earlier revocation", {Ref("did:web:a"), Ref("did:web:b")},
       {{{"did:web:a", signer}, Revoked()}, {{"did:web:b", signer}, Authorized()}}, kTrusted, "did:web:b",
       {"did:web:b"}, "direct", 0, ""},
      {"two revocations name the last", {Ref("did:web:a", "A"), Ref("did:web:b", "B")},
       {{{"did:web:a", signer}, Revoked()}, {{"did:web:b", signer}, Revoked()}}, kRevoked, "did:web:b", {}, "", 0,
       "did:web:example.com:public:sales is listed as revoked or suspended by B. The signature itself is valid — "
       "but the authority that vouched for this signer has withdrawn that authorization."},
      {"domain authorization", {Ref("did:web:a", "A")}, {{{"did:web:a", domain}, Authorized()}}, kTrusted,
       "did:web:a", {"did:web:a", domain}, "domain", 1,
       "did:web:example.com:public:sales is not listed individually, but did:web:example.com is listed as an "
       "authorized issuer in A. That organisation controls everything published under its domain, so this "
       "identity is covered by it."},
      {"two domain revocations name the first", {Ref("did:web:a", "A"), Ref("did:web:b", "B")},
       {{{"did:web:a", domain}, Revoked()}, {{"did:web:b", domain}, Revoked()}}, kRevoked, "did:web:a",
       {"did:web:a", domain}, "domain", 0,
       "did:web:example.com:public:sales is not listed individually, and its organisation did:web:example.com is "
       "listed as revoked or suspended by A. The signature itself is valid — but the authority that vouched for "
       "this organisation has withdrawn that authorization, which covers everything published under its domain."},
      {"domain authorization despite a direct error", {Ref("did:web:a"), Ref("did:web:b")},
       {{{"did:web:a", signer}, Unreachable()}, {{"did:web:b", domain}, Authorized()}}, kTrusted, "did:web:b",
       {"did:web:b", domain}, "domain", 1, ""},
      {"domain revocation despite a direct error", {Ref("did:web:a"), Ref("did:web:b")},
       {{{"did:web:a", signer}, Unreachable()}, {{"did:web:b", domain}, Revoked()}}, kRevoked, "did:web:b",
       {"did:web:b", domain}, "domain", 0, ""},
      {"one unreachable, one not listing", {Ref("did:web:a", "A"), Ref("did:web:b")},
       {{{"did:web:a", signer}, Unreachable("Trust registry unreachable, and no cached answer within 72h0m0s")}},
       kUndetermined, "", {}, "", 0,
       "Whether did:web:example.com:public:sales is vouched for could not be determined: A could not be queried "
       "(Trust registry unreachable, and no cached answer within 72h0m0s)."},
      {"the first error is kept", {Ref("did:web:a", "A"), Ref("did:web:b", "B")},
       {{{"did:web:a", signer}, Unreachable("one")}, {{"did:web:b", signer}, Unreachable("two")}}, kUndetermined,
       "", {}, "", 0,
       "Whether did:web:example.com:public:sales is vouched for could not be determined: A could not be queried "
       "(one)."},
      {"domain errors are not kept", {Ref("did:web:a")}, {{{"did:web:a", domain}, Unreachable()}}, kUnlisted, "",
       {}, "", 0, ""},
      {"one registry, not listed", {Ref("did:web:a")}, {}, kUnlisted, "", {}, "", 0,
       "did:web:example.com:public:sales was checked against 1 trust anchor and is not listed by any of them."},
      {"three registries, not listed", {Ref("did:web:a"), Ref("did:web:b"), Ref("did:web:c")}, {}, kUnlisted, "",
       {}, "", 0,
       "did:web:example.com:public:sales was checked against 3 trust anchors and is not listed by any of them."},
      {"another status counts as not listed", {Ref("did:web:a")},
       {{{"did:web:a", signer}, AuthResult{.member_status = "pending"}}}, kUnlisted, "", {}, "", 0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh Script for each row, since questions recorded by an earlier row would otherwise stay
    // in the list.
    Script script{c.answers, {}};
    // The signer document is null here, which the evaluation must accept; services it could assert
    // are covered in NoUsableRegistry.
    const Trust t = EvaluateTrust(kSigner, nullptr, c.refs, script.Query());
    EXPECT_EQ(t.state, c.state);
    EXPECT_EQ(t.anchor, c.anchor);
    EXPECT_EQ(t.trust_path, c.path);
    EXPECT_EQ(t.path_type, c.path_type);
    EXPECT_EQ(t.hops, c.hops);
    if (!c.explanation.empty()) {
      EXPECT_EQ(t.explanation, c.explanation);
    }
  }
}

// Headlines and advice belong to the state, so one scripted answer for each of three states is
// enough. In the revoked case the advice also names the registry to turn to.
TEST(EvaluateTrustTest, HeadlinesAndRemediations) {
  Script script;
  script.answers[{"did:web:a", std::string(kSigner)}] = Revoked();
  // The vector is a temporary that lives until the end of this statement. The span over it is
  // therefore valid during the call, and the Trust that comes back keeps its own strings.
  Trust revoked = EvaluateTrust(kSigner, nullptr, std::vector{Ref("did:web:a", "A")}, script.Query());
  EXPECT_EQ(revoked.headline, "Revoked by a registry you trust");
  EXPECT_EQ(revoked.anchor_name, "A");
  EXPECT_EQ(revoked.remediation, "Do not rely on this document without confirming directly with A.");

  Script none;
  Trust unlisted = EvaluateTrust(kSigner, nullptr, std::vector{Ref("did:web:a")}, none.Query());
  EXPECT_EQ(unlisted.headline, "Signer not in your registries");
  // No registry decided this outcome, so there is no anchor to name.
  EXPECT_EQ(unlisted.anchor_name, "");
  EXPECT_EQ(unlisted.remediation,
            "This is not a problem with the document — it means you have no basis to trust this signer. If you "
            "expected them to be trusted, ask which registry lists them and add it with quorvane-setup "
            "--add-trusted-registry.");

  Script down;
  // The error is about the signer. The question about the domain that follows gets "not listed",
  // which does not lift the uncertainty.
  down.answers[{"did:web:a", std::string(kSigner)}] = Unreachable();
  Trust undetermined = EvaluateTrust(kSigner, nullptr, std::vector{Ref("did:web:a")}, down.Query());
  EXPECT_EQ(undetermined.headline, "Trust could not be checked");
  EXPECT_EQ(undetermined.remediation,
            "This is a problem with your configuration or connectivity, not with the document. The answer is "
            "unknown rather than negative — retry once resolved, or run quorvane-check to diagnose.");
}

// Registry A authorizes the signer at once, so the single recorded pair proves two things: B,
// later in the list, was not asked, and no question about the domain followed.
TEST(EvaluateTrustTest, DirectAuthorizationStopsAndDomainIsNotAsked) {
  Script script;
  script.answers[{"did:web:a", std::string(kSigner)}] = Authorized();
  (void)EvaluateTrust(kSigner, nullptr, std::vector{Ref("did:web:a"), Ref("did:web:b")}, script.Query());
  EXPECT_THAT(script.asked, ElementsAre(std::pair<std::string, std::string>("did:web:a", std::string(kSigner))));

  Script revoked;
  revoked.answers[{"did:web:a", std::string(kSigner)}] = Revoked();
  (void)EvaluateTrust(kSigner, nullptr, std::vector{Ref("did:web:a")}, revoked.Query());
  EXPECT_EQ(revoked.asked.size(), 1u);  // a direct revoker skips the domain phase
}

// A stored answer still makes the signer trusted, but the reader must be told that a later
// withdrawal would not show. The age text goes into the sentence as it stands, so "1 hours old"
// appears unchanged in the explanation and in cache_age.
TEST(EvaluateTrustTest, CachedDirectAnswerSaysSo) {
  Script script;
  AuthResult cached = Authorized();
  // The answer stays free of is_error: a stored answer counts as an answer and not as a failed
  // query.
  cached.from_cache = true;
  cached.cache_age_text = "1 hours old";
  script.answers[{"did:web:a", std::string(kSigner)}] = cached;
  const Trust t = EvaluateTrust(kSigner, nullptr, std::vector{Ref("did:web:a", "A")}, script.Query());
  EXPECT_EQ(t.headline, "Authentic and trusted (from a cached registry answer)");
  EXPECT_EQ(t.explanation,
            "did:web:example.com:public:sales is listed as an authorized issuer in A, which you trust directly. "
            "That registry could not be reached just now, so this is a stored answer 1 hours old; if the entry has "
            "been withdrawn since, this check would not show it.");
  EXPECT_TRUE(t.from_cache);
  EXPECT_EQ(t.cache_age, "1 hours old");
  EXPECT_EQ(t.authorization, "issuer");

  // The same stored answer, now given for the domain, yields the ordinary headline and leaves
  // from_cache and cache_age unset.
  Script domain;
  domain.answers[{"did:web:a", std::string(kDomain)}] = cached;
  const Trust d = EvaluateTrust(kSigner, nullptr, std::vector{Ref("did:web:a", "A")}, domain.Query());
  EXPECT_EQ(d.headline, "Authentic and trusted");
  EXPECT_FALSE(d.from_cache);
  EXPECT_EQ(d.cache_age, "");
}

TEST(EvaluateTrustTest, NoUsableRegistry) {
  Script script;
  // This reference has an endpoint, so the disabled flag alone keeps it from being asked.
  config::TrustRegistryRef disabled = Ref("did:web:a");
  disabled.disabled = true;
  config::TrustRegistryRef nowhere{.did = "did:key:z6Mk"};  // no endpoint and no did:web URL
  didcore::DIDDocument doc;
  // The two assertions expected below come from the first two entries: the third field where it is
  // filled, otherwise the fourth. The entry with both empty adds nothing, and LinkedDomains is
  // another type and is passed over. What a signer asserts about itself is merely reported, which
  // is why no question is recorded.
  doc.service = {{"did:web:x#trustregistry", "TrustRegistry", "did:web:registry.example", ""},
                 {"did:web:x#api", "TrustRegistry", "", "https://api.example"},
                 {"did:web:x#none", "TrustRegistry", "", ""},
                 {"did:web:x#other", "LinkedDomains", "https://x.example", ""}};
  const Trust t = EvaluateTrust(kSigner, &doc, std::vector{disabled, nowhere}, script.Query());
  EXPECT_TRUE(script.asked.empty());
  EXPECT_EQ(t.state, kNotAssessed);
  EXPECT_EQ(t.headline, "No trust anchors configured");
  EXPECT_EQ(t.explanation,
            "No trust evaluation was performed — this verifier has no basis on which to form an opinion about any "
            "signer.");
  EXPECT_EQ(t.remediation, "Add one with: quorvane-setup --add-trusted-registry");
  EXPECT_THAT(t.subject_asserted, ElementsAre("did:web:registry.example", "https://api.example"));

  // With no references at all, a hosted identity gets its own explanation in place of the general
  // one, and no advice to add a registry.
  const Trust hosted = EvaluateTrust("did:web:users.quorvane.net:user:alice", nullptr, {}, script.Query());
  EXPECT_EQ(hosted.state, kNotAssessed);
  EXPECT_THAT(hosted.explanation, ::testing::StartsWith("This identity is hosted on users.quorvane.net, a"));
  EXPECT_EQ(hosted.remediation, "");
}

// The note on hosting follows the usual UNLISTED sentence after one space, so the count of
// registries asked is not lost.
TEST(EvaluateTrustTest, HostedIdentityUnlistedCarriesTheNote) {
  Script script;
  const Trust t = EvaluateTrust("did:web:users.quorvane.net:user:alice", nullptr, std::vector{Ref("did:web:a")},
                                script.Query());
  EXPECT_EQ(t.state, kUnlisted);
  EXPECT_THAT(t.explanation, HasSubstr("and is not listed by any of them. This identity is hosted on "
                                       "users.quorvane.net"));
  EXPECT_EQ(script.asked.size(), 1u);  // a hosted identity has no controlling domain
}

// Control characters are dropped while the printable rest of an escape sequence stays: ESC
// followed by "[2J" becomes "[2J", and "Reg\nistry" becomes "Registry". Without the ESC a terminal
// shows the remainder as plain text.
TEST(EvaluateTrustTest, OutsideTextLosesTerminalControls) {
  const std::string signer = "did:web:evil.example\x1b[2J";
  Script script;
  // The key holds the signer with its ESC, so a match also shows that the registry is asked about
  // the DID exactly as given; cleaning applies to the text for people and not to the question.
  script.answers[{"did:web:a", signer}] = Authorized("issuer\x1b]0;pwned\x07");
  const Trust t = EvaluateTrust(signer, nullptr, std::vector{Ref("did:web:a", "Reg\nistry")}, script.Query());
  EXPECT_EQ(t.explanation,
            "did:web:evil.example[2J is listed as an authorized issuer]0;pwned in Registry, which you trust "
            "directly.");
  EXPECT_EQ(t.authorization, "issuer\x1b]0;pwned\x07");  // the record keeps what the registry said

  Script down;
  // A registry's error message comes from outside as well and passes through the same cleaning
  // before it is quoted.
  down.answers[{"did:web:a", signer}] = Unreachable("bad\x1b[31m news");
  const Trust u = EvaluateTrust(signer, nullptr, std::vector{Ref("did:web:a")}, down.Query());
  EXPECT_THAT(u.explanation, HasSubstr("could not be queried (bad[31m news)."));
}

// Against the registry double: the real client behind the evaluation.
class EvaluateTrustRegistryTest : public ::testing::Test {
 protected:
  // If the double does not start, the fatal assertion ends SetUp before registry_ is set, and
  // GoogleTest then skips the test body, which would dereference it.
  void SetUp() override {
    auto started = test::TrustRegistryDouble::Start();
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    registry_ = std::move(*started);
    // The CA file exists only once the double runs, so this guard is created here and not in a
    // member initializer. The client reads certificate authorities from this variable and can then
    // accept the double's certificate.
    cert_ = std::make_unique<test::ScopedEnv>("SSL_CERT_FILE", registry_->CaFile().c_str());
  }
  // Needs a running double, because DID and URL are read from it. A test that stops the registry
  // must take its reference first.
  config::TrustRegistryRef RefOf() const {
    return {.did = registry_->Did(), .name = "Test Registry", .endpoint = registry_->Url()};
  }

  // Must stay declared before home_env_, whose initializer reads this path. Members are destroyed
  // in reverse order, so the directory also outlives the guard that points at it.
  test::TempHome home_;
  test::ScopedEnv home_env_{"QUORVANE_HOME", home_.Path().c_str()};
  std::unique_ptr<test::TrustRegistryDouble> registry_;
  std::unique_ptr<test::ScopedEnv> cert_;
};

// The same signer goes from listed to revoked to removed, and each evaluation must show the new
// state. While the registry can be reached, its fresh answer therefore wins over one kept from the
// step before.
TEST_F(EvaluateTrustRegistryTest, AnswersOfARealRegistry) {
  registry_->SetEntity(std::string(kSigner));
  Trust t = EvaluateTrust(kSigner, nullptr, std::vector{RefOf()});
  EXPECT_EQ(t.state, kTrusted);
  EXPECT_EQ(t.authorization, "issuer");
  EXPECT_EQ(t.anchor_name, "Test Registry");

  registry_->SetEntity(std::string(kSigner), std::string(test::kRegistryStatusRevoked));
  EXPECT_EQ(EvaluateTrust(kSigner, nullptr, std::vector{RefOf()}).state, kRevoked);

  // The revoked entry has to go first: a direct revocation would end the evaluation before the
  // domain is asked.
  registry_->RemoveEntity(std::string(kSigner));
  registry_->SetEntity(std::string(kDomain));
  t = EvaluateTrust(kSigner, nullptr, std::vector{RefOf()});
  EXPECT_EQ(t.state, kTrusted);
  EXPECT_EQ(t.path_type, "domain");
}

// The order carries the test: the first evaluation needs the live registry to store an answer, the
// second lives on that answer, and the third forbids its use.
TEST_F(EvaluateTrustRegistryTest, UnreachableRegistryIsUndeterminedUnlessCached) {
  // Taken while the double still runs, since RefOf reads registry_ and that pointer is null after
  // the reset.
  config::TrustRegistryRef ref = RefOf();
  registry_->SetEntity(std::string(kSigner));
  ASSERT_EQ(EvaluateTrust(kSigner, nullptr, std::vector{ref}).state, kTrusted);  // stores the answer
  registry_.reset();  // the registry goes away

  Trust cached = EvaluateTrust(kSigner, nullptr, std::vector{ref});
  EXPECT_EQ(cached.state, kTrusted);
  EXPECT_TRUE(cached.from_cache);
  EXPECT_EQ(cached.headline, "Authentic and trusted (from a cached registry answer)");

  // A maximum age of zero rules out the stored answer that was good a moment ago, so the failure
  // becomes visible, and the limit returns in the message as "within 0s".
  test::ScopedEnv no_cache("QUORVANE_CACHE_MAX_AGE", "0");
  Trust down = EvaluateTrust(kSigner, nullptr, std::vector{ref});
  EXPECT_EQ(down.state, kUndetermined);
  EXPECT_EQ(down.explanation,
            "Whether did:web:example.com:public:sales is vouched for could not be determined: Test Registry could "
            "not be queried (Trust registry unreachable, and no cached answer within 0s).");
}

}  // namespace
}  // namespace quorvane::verifier
