// Verifications of the built quorvane-service against peers that were taken over or do not answer: a web
// host serving an attacker's key with the genuine one moved into the key history, timestamp authorities
// whose key was replaced or whose log rewrote its history, a registry answering about someone else, a
// resolver that stays silent and registries that hold their answers, and a resolver setting that cannot be
// used. Each peer is ours, on loopback: nginx, knot, the DNS double, the TSA and trust registry doubles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "internal/config/config.h"
#include "internal/dns/key_text.h"
#include "internal/verifier/test_support.h"
#include "internal/vrfy/vrfy.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/base64.h"
#include "test/dns_double.h"
#include "test/knot_harness.h"
#include "test/nginx_harness.h"
#include "test/profile_home.h"
#include "test/service_process.h"
#include "test/testing.h"
#include "test/trust_registry_double.h"
#include "test/tsa_double.h"

namespace quorvane::service {
namespace {

namespace fs = std::filesystem;
namespace signing = verifier::testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kDocument = "Purchase order 4711: 300 units.\n";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string KeyHex(const crypto::Ed25519PrivateKey& key) {
  auto hex = dns::PubKeyDERHex(key.PublicKey().bytes);
  EXPECT_TRUE(hex.has_value());
  return hex ? *hex : "";
}

std::string Bundle(const std::vector<fs::path>& cas) {
  std::string bundle;
  for (const fs::path& ca : cas) {
    bundle += ReadFile(ca) + "\n";
  }
  return bundle;
}

// Bool is the boolean member `key` of `v`, or none when there is no such boolean.
std::optional<bool> Bool(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m != nullptr && m->is_bool() ? std::optional<bool>(m->bool_value()) : std::nullopt;
}

json::Value Reply(const http::Response& res) {
  auto v = json::Parse(res.body);
  EXPECT_TRUE(v.has_value()) << res.body;
  return v ? *v : json::Value();
}

// Call sends one request with the session token of the service's home.
json::Value Call(const test::ServiceProcess& service, const test::TempHome& home, const std::string& method,
                 const std::string& path, const std::string& body = "") {
  http::Headers h{{"Authorization", "Bearer " + home.Read("session-token")}};
  if (!body.empty()) {
    h.push_back({"Content-Type", "application/json"});
  }
  auto res = test::Fetch(service, method, service.ApiUrl(path), h, body);
  EXPECT_TRUE(res.has_value()) << res.error().Text();
  if (!res) {
    return json::Value();
  }
  EXPECT_EQ(res->status, 200) << res->body;
  return Reply(*res);
}

// Attachment is the body of /verify-attachment for kDocument and its sidecar.
std::string Attachment(const vrfy::VrfyDocument& sidecar, bool audit = false) {
  return R"({"filename":"order.pdf","file_content":")" + text::Base64Encode(kDocument) + R"(","signature":)" +
         vrfy::Marshal(sidecar) + (audit ? R"(,"audit":true})" : "}");
}

config::TrustRegistryRef RegistryRef(const test::TrustRegistryDouble& registry, std::string name = "Test Registry") {
  return {.did = registry.Did(), .name = std::move(name), .endpoint = registry.Url()};
}

void ExpectCleanStop(test::ServiceProcess& service) {
  EXPECT_EQ(service.Stop(SIGTERM), 0);
  EXPECT_THAT(service.Stderr(), Not(HasSubstr("Sanitizer")));
  EXPECT_THAT(service.Stderr(), Not(HasSubstr("runtime error")));
}

// The organisation rotated its key an hour ago: its document names the new key as "#active" and the old one
// in its key history, while DNS still names the old one. That is what an honest organisation that has not
// updated DNS yet publishes, and what an attacker who took the web host over serves to pass DNS.
struct World {
  test::TempDir files;
  test::TempHome home;
  std::unique_ptr<test::NginxServer> site;
  std::unique_ptr<test::TsaDouble> tsa;
  std::unique_ptr<test::TsaDouble> rekeyed_tsa;  // its key is replaced by one test
  std::unique_ptr<test::TsaDouble> forked_tsa;   // its log rewrites history in one test
  std::unique_ptr<test::TsaDouble> backdating_tsa;  // its key is taken over, and it back-dates, in one test
  std::unique_ptr<test::TsaDouble> garbled_tsa;     // its consistency answers are no proofs in one test
  std::unique_ptr<test::TrustRegistryDouble> registry;
  std::unique_ptr<test::TrustRegistryDouble> liar;  // answers about someone else
  std::unique_ptr<test::KnotServer> knot;
  std::optional<signing::Signer> org;  // the site's own DID, rotated
  std::optional<crypto::Ed25519PrivateKey> org_old_key;
  std::string rotated_at;
  std::optional<signing::Signer> subject;  // :user:s
  std::optional<signing::Signer> other;    // :user:v
  config::Config config;
  std::unique_ptr<test::ServiceProcess> service;
};
World* world = nullptr;

class HostilePeersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto w = std::make_unique<World>();
    auto site = test::NginxServer::Start();
    ASSERT_TRUE(site.has_value()) << site.error().Text();
    w->site = std::move(*site);
    for (auto* tsa : {&w->tsa, &w->rekeyed_tsa, &w->forked_tsa, &w->backdating_tsa, &w->garbled_tsa}) {
      auto started = test::TsaDouble::Start();
      ASSERT_TRUE(started.has_value()) << started.error().Text();
      *tsa = std::move(*started);
    }
    auto registry = test::TrustRegistryDouble::Start();
    ASSERT_TRUE(registry.has_value()) << registry.error().Text();
    w->registry = std::move(*registry);
    auto liar = test::TrustRegistryDouble::Start({.tls_files = w->registry->Tls()});
    ASSERT_TRUE(liar.has_value()) << liar.error().Text();
    w->liar = std::move(*liar);

    w->org = signing::NewSigner(w->site->Did());
    w->rotated_at = text::Time::FromUnix(text::Time::Now().Unix() - 3600).UTC().FormatRFC3339();
    signing::Rotate(*w->org, w->rotated_at, &w->org_old_key);
    w->site->PublishDid("", didcore::MarshalDIDDocument(w->org->doc, true));
    w->subject = signing::NewSigner(w->site->Did("user:s"));
    w->other = signing::NewSigner(w->site->Did("user:v"));
    w->site->PublishDid("user:s", didcore::MarshalDIDDocument(w->subject->doc, true));
    w->site->PublishDid("user:v", didcore::MarshalDIDDocument(w->other->doc, true));
    for (const signing::Signer* s : {&*w->org, &*w->subject, &*w->other}) {
      w->registry->SetEntity(s->did);
    }

    // DNS of the site's domain, "127.0.0.1%3A<port>" (knot spells "%" escaped), still names the old key.
    const std::string port = std::to_string(w->site->Port());
    auto knot = test::KnotServer::Start(
        {{"127.0.0.1\\%3a" + port,
          {"_did IN URI 1 0 \"did:web:127.0.0.1\\%3A" + port + "\"", "_did IN TLSA 3 1 0 " + KeyHex(*w->org_old_key)}}});
    ASSERT_TRUE(knot.has_value()) << knot.error();
    w->knot = std::move(*knot);

    w->config = test::EmptyConfig({.authorities = {{w->tsa->Endpoint(), w->tsa->Did(), false},
                                                   {w->rekeyed_tsa->Endpoint(), w->rekeyed_tsa->Did(), false},
                                                   {w->forked_tsa->Endpoint(), w->forked_tsa->Did(), false},
                                                   {w->backdating_tsa->Endpoint(), w->backdating_tsa->Did(), false},
                                                   {w->garbled_tsa->Endpoint(), w->garbled_tsa->Did(), false}}});
    w->config.trust_registries = {RegistryRef(*w->registry)};
    test::SaveConfig(w->config, w->home.Path());

    const fs::path bundle = w->files.Write(
        "ca-bundle.pem", Bundle({w->site->CaFile(), w->tsa->CaFile(), w->rekeyed_tsa->CaFile(),
                                 w->forked_tsa->CaFile(), w->backdating_tsa->CaFile(), w->garbled_tsa->CaFile(),
                                 w->registry->CaFile()}));
    w->service = test::ServiceProcess::Start(
        w->home, {.env = {"SSL_CERT_FILE=" + bundle.native(), "SSL_CERT_DIR", "QUORVANE_ENV", "QUORVANE_CACHE_MAX_AGE",
                          "QUORVANE_VERIFY_DEADLINE", "QUORVANE_DNS_RESOLVER=" + w->knot->Address(),
                          "QUORVANE_FETCH_ALLOW_PEERS=127.0.0.1:" + port}});
    ASSERT_TRUE(w->service->Running());
    world = w.release();
  }
  static void TearDownTestSuite() {
    if (world != nullptr && world->service) {
      ExpectCleanStop(*world->service);
    }
    delete world;
    world = nullptr;
  }
  void SetUp() override { ASSERT_NE(world, nullptr); }

  static json::Value Post(const std::string& path, const std::string& body) {
    return Call(*world->service, world->home, "POST", path, body);
  }
  static json::Value Get(const std::string& path) { return Call(*world->service, world->home, "GET", path); }

  // Signed is kDocument signed by `signer` (with `key`, or its own) and stamped by `tsa` at `time` (now).
  static vrfy::VrfyDocument Signed(const signing::Signer& signer, test::TsaDouble& tsa,
                                   const crypto::Ed25519PrivateKey* key = nullptr, std::string time = "") {
    vrfy::VrfyDocument sidecar = signing::Sign(signer, kDocument, {.key = key, .timestamp = time});
    sidecar.timestamp_proofs.push_back(signing::Token(tsa, sidecar, time));
    return sidecar;
  }

  static fs::path HeadFile(const test::TsaDouble& tsa) {
    std::string name = tsa.Did();
    for (char& c : name) {
      c = (c == ':' || c == '%') ? '_' : c;
    }
    return world->home.Path() / "cache" / "tsa-log" / (name + ".json");
  }
  static std::string HomeRelative(const fs::path& p) {
    return p.lexically_relative(world->home.Path()).native();
  }
  static const json::Value& FirstAudit(const json::Value& reply) {
    static const json::Value kNone;
    const json::Value* audit = reply.Find("timestamp_audit");
    EXPECT_TRUE(audit != nullptr && audit->is_array() && audit->items().size() == 1) << json::WriteCompact(reply);
    return audit != nullptr && audit->is_array() && !audit->items().empty() ? audit->items()[0] : kNone;
  }
};

// A failed verification says why, added to the reply it gave before: a document changed since it was signed,
// a signature of the key the organisation retired with no trusted time to show it came before the retirement
// (the same signature with one verifies), and a key the signer's document does not hold are told apart.
TEST_F(HostilePeersTest, AFailedVerificationSaysWhy) {
  const std::string before = signing::TimeText(text::Time::Now().Add(-2h));
  auto body = [](std::string_view document, const vrfy::VrfyDocument& sidecar) {
    return R"({"filename":"order.pdf","file_content":")" + text::Base64Encode(document) + R"(","signature":)" +
           vrfy::Marshal(sidecar) + "}";
  };
  const vrfy::VrfyDocument untimed =
      signing::Sign(*world->org, kDocument, {.key = &*world->org_old_key, .timestamp = before});
  const vrfy::VrfyDocument unknown = signing::Sign(*world->org, kDocument, {.key_id = "nosuch"});
  const struct {
    std::string name;
    std::string body;
    std::string reason;
  } kCases[] = {
      {"a changed document", body("Purchase order 4711: 900 units.\n", Signed(*world->org, *world->tsa)),
       "document_changed"},
      {"the retired key without a trusted time", body(kDocument, untimed), "key_retired_without_trusted_time"},
      {"a key the document does not hold", body(kDocument, unknown), "unknown_key"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const json::Value reply = Post("/verify-attachment", c.body);
    EXPECT_EQ(Bool(reply, "verified"), std::optional<bool>(false)) << json::WriteCompact(reply);
    EXPECT_EQ(reply.StringAt("reason"), c.reason) << json::WriteCompact(reply);
    for (const char* kept : {"did_domain_mismatch", "metadata", "filename"}) {
      EXPECT_NE(reply.Find(kept), nullptr) << kept;
    }
  }
  // With a trusted time from before the retirement the old key's signature verifies, and no reason is given.
  const json::Value timed =
      Post("/verify-attachment", Attachment(Signed(*world->org, *world->tsa, &*world->org_old_key, before)));
  EXPECT_EQ(Bool(timed, "verified"), std::optional<bool>(true)) << json::WriteCompact(timed);
  EXPECT_EQ(timed.Find("reason"), nullptr);
}

TEST_F(HostilePeersTest, ATakenOverHostIsNotCorroboratedByTheKeyItRetired) {
  // The attacker's key is "#active"; the genuine one, which DNS names, sits in the key history. What the
  // attacker signs now disagrees with DNS, whatever the history says.
  const json::Value forged = Post("/verify-attachment", Attachment(Signed(*world->org, *world->tsa)));
  EXPECT_TRUE(Bool(forged, "verified").value_or(false)) << json::WriteCompact(forged);
  EXPECT_EQ(forged.StringAt("authenticity"), "INCONSISTENT");
  EXPECT_EQ(forged.StringAt("binding"), "DECLARED");
  EXPECT_EQ(forged.StringAt("badge"), "inconsistent");
  EXPECT_EQ(forged.StringAt("explanation"),
            "The signature is valid, but the DNS TLSA record names a different signing key: it still names the key "
            "retired on " + world->rotated_at +
                ", and the document was signed with #active; a did.json.vrfy beside the DID document, signed under a "
                "key DNS names, would vouch for #active, but the host answered HTTP 404 for " +
                world->site->Url("/.well-known/did.json.vrfy") +
                ". This is most often a key rotated without updating DNS — but it is also exactly what a compromise "
                "looks like.");

  // A document the genuine key signed before the rotation, with a trusted time to show it, still verifies
  // through the history, and DNS corroborates the key that made it.
  const std::string before = signing::TimeText(text::Time::Now().Add(-2h));
  const json::Value genuine =
      Post("/verify-attachment", Attachment(Signed(*world->org, *world->tsa, &*world->org_old_key, before)));
  EXPECT_EQ(genuine.StringAt("authenticity"), "AUTHENTIC") << json::WriteCompact(genuine);
  EXPECT_EQ(genuine.StringAt("binding"), "CORROBORATED");
  EXPECT_EQ(genuine.StringAt("badge"), "trusted");

  // The same host's DID document signed with the attacker's key: verified as signed, but not bound in DNS.
  const std::string doc_bytes = ReadFile(world->site->DocRoot() / ".well-known" / "did.json");
  vrfy::VrfyDocument doc_sidecar = signing::Sign(*world->org, doc_bytes);
  doc_sidecar.timestamp_proofs.push_back(signing::Token(*world->tsa, doc_sidecar));
  world->site->Publish("/.well-known/did.json.vrfy", vrfy::Marshal(doc_sidecar));
  const json::Value did = Get("/verify-did?url=" + world->site->Origin());
  EXPECT_EQ(did.StringAt("reason"), "ok") << json::WriteCompact(did);
  ASSERT_NE(did.Find("details"), nullptr);
  EXPECT_EQ(Bool(*did.Find("details"), "dns_tlsa_valid"), std::optional<bool>(false));
  EXPECT_EQ(Bool(*did.Find("details"), "dns_uri_valid"), std::optional<bool>(true));
  EXPECT_EQ(did.StringAt("authenticity"), "INCONSISTENT");
}

TEST_F(HostilePeersTest, ADIDDocumentIsVerifiedOnlyByASidecarOfItsOwnDID) {
  const std::string doc_bytes = ReadFile(world->site->DocRoot() / "user" / "s" / "did.json");
  const std::string url = "/verify-did?url=" + world->site->Url("/user/s/did.json");

  // V, trusted and valid, signed S's document: that says V signed those bytes, not that S's document is S's.
  vrfy::VrfyDocument by_other = signing::Sign(*world->other, doc_bytes);
  world->site->Publish("/user/s/did.json.vrfy", vrfy::Marshal(by_other));
  const json::Value refused = Get(url);
  EXPECT_EQ(refused.StringAt("did"), world->subject->did);
  EXPECT_EQ(Bool(refused, "verified"), std::optional<bool>(false));
  EXPECT_EQ(refused.StringAt("reason"), "verification_failed");
  EXPECT_EQ(refused.StringAt("error"), "Verification failed: the sidecar is signed by " + world->other->did +
                                           ", not by " + world->subject->did + ", the DID of the document");
  EXPECT_EQ(refused.Find("badge"), nullptr);
  EXPECT_EQ(refused.Find("details"), nullptr);

  // Its own sidecar verifies it. The document is fetched once: the bytes the sidecar is checked over are the
  // document whose keys check it.
  world->site->Publish("/user/s/did.json.vrfy", vrfy::Marshal(signing::Sign(*world->subject, doc_bytes)));
  const std::size_t logged = world->site->AccessLog().size();
  const json::Value own = Get(url);
  EXPECT_EQ(Bool(own, "verified"), std::optional<bool>(true)) << json::WriteCompact(own);
  EXPECT_EQ(own.StringAt("reason"), "ok");
  EXPECT_EQ(own.StringAt("badge"), "trusted");
  const std::string requests = world->site->AccessLog().substr(logged);
  std::size_t fetches = 0;
  for (std::size_t at = requests.find("GET /user/s/did.json "); at != std::string::npos;
       at = requests.find("GET /user/s/did.json ", at + 1)) {
    ++fetches;
  }
  EXPECT_EQ(fetches, 1u) << requests;
}

TEST_F(HostilePeersTest, AReplacedAuthorityKeyIsReportedOnEveryLaterAuditAndTheStoredHeadKept) {
  test::TsaDouble& tsa = *world->rekeyed_tsa;
  const json::Value first = Post("/verify-attachment", Attachment(Signed(*world->subject, tsa), /*audit=*/true));
  EXPECT_EQ(Bool(first, "timestamp_audited"), std::optional<bool>(true)) << json::WriteCompact(first);
  EXPECT_EQ(Bool(FirstAudit(first), "firstContact"), std::optional<bool>(true));
  const std::string stored = ReadFile(HeadFile(tsa));
  ASSERT_FALSE(stored.empty());

  // Whoever took the authority's DID document over signs with keys of their own from now on.
  ASSERT_TRUE(tsa.ReplaceKeys().has_value());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const json::Value later = Post("/verify-attachment", Attachment(Signed(*world->subject, tsa), /*audit=*/true));
    EXPECT_EQ(Bool(later, "timestamp_audited"), std::optional<bool>(false)) << json::WriteCompact(later);
    const json::Value& audit = FirstAudit(later);
    EXPECT_EQ(audit.Find("firstContact"), nullptr);
    EXPECT_THAT(audit.StringAt("error"),
                StartsWith("audit: the key of " + tsa.Did() + "'s log changed since the tree head stored earlier"));
    // The home's own path stays out of the reply.
    EXPECT_THAT(audit.StringAt("error"), HasSubstr("the new key is confirmed and " + HomeRelative(HeadFile(tsa)) +
                                                   " in the home is removed"));
    EXPECT_THAT(json::WriteCompact(later), Not(HasSubstr(world->home.Path().native())));
    EXPECT_EQ(ReadFile(HeadFile(tsa)), stored);
  }

  // Once the user confirmed the new key and removed the head, the next audit is a first contact again.
  fs::remove(HeadFile(tsa));
  const json::Value confirmed = Post("/verify-attachment", Attachment(Signed(*world->subject, tsa), true));
  EXPECT_EQ(Bool(confirmed, "timestamp_audited"), std::optional<bool>(true));
  EXPECT_EQ(Bool(FirstAudit(confirmed), "firstContact"), std::optional<bool>(true));
}

TEST_F(HostilePeersTest, ALogProvenToHaveRewrittenHistoryStaysDisbelieved) {
  test::TsaDouble& tsa = *world->forked_tsa;
  const json::Value first = Post("/verify-attachment", Attachment(Signed(*world->subject, tsa), /*audit=*/true));
  EXPECT_EQ(Bool(first, "timestamp_audited"), std::optional<bool>(true)) << json::WriteCompact(first);

  const vrfy::VrfyDocument later = Signed(*world->subject, tsa);
  tsa.fork = true;
  // The audit disproves the token: the signature is refused, as before.
  const json::Value caught = Post("/verify-attachment", Attachment(later, /*audit=*/true));
  EXPECT_EQ(Bool(caught, "verified"), std::optional<bool>(false)) << json::WriteCompact(caught);
  EXPECT_EQ(caught.Find("badge"), nullptr);

  // The log shows the old history again; one request later it is still not believed.
  tsa.fork = false;
  const fs::path fork_record = fs::path(HeadFile(tsa)).replace_extension(".fork");
  ASSERT_TRUE(fs::exists(fork_record));
  const json::Value again = Post("/verify-attachment", Attachment(later, /*audit=*/true));
  EXPECT_EQ(Bool(again, "timestamp_audited"), std::optional<bool>(false)) << json::WriteCompact(again);
  EXPECT_EQ(FirstAudit(again).StringAt("error"),
            "audit: " + tsa.Did() + "'s log was proven to have rewritten its history, so no audit of it is believed "
            "until " + HomeRelative(fork_record) + " in the home is removed");
  EXPECT_THAT(json::WriteCompact(again), Not(HasSubstr(world->home.Path().native())));

  fs::remove(fork_record);
  EXPECT_EQ(Bool(Post("/verify-attachment", Attachment(later, true)), "timestamp_audited"), std::optional<bool>(true));
}

// Whoever took an authority's DID document over holds its new key and can stamp any time: with the head its
// old key signed still in the store, a back-dated token of that authority alone unlocks no retired key. A
// signature by a current key is no matter of the time, and an authority nothing is held against still
// confirms the time of a signature made before the rotation.
TEST_F(HostilePeersTest, ABackDatedTokenOfAChangedAuthorityDoesNotUnlockARetiredKey) {
  test::TsaDouble& tsa = *world->backdating_tsa;
  ASSERT_EQ(Bool(Post("/verify-attachment", Attachment(Signed(*world->subject, tsa), /*audit=*/true)),
                 "timestamp_audited"),
            std::optional<bool>(true));
  ASSERT_TRUE(tsa.ReplaceKeys().has_value());

  const std::string before = signing::TimeText(text::Time::Now().Add(-2h));
  for (bool audit : {false, true}) {
    SCOPED_TRACE(audit);
    const json::Value forged =
        Post("/verify-attachment", Attachment(Signed(*world->org, tsa, &*world->org_old_key, before), audit));
    EXPECT_EQ(Bool(forged, "verified"), std::optional<bool>(false)) << json::WriteCompact(forged);
    EXPECT_NE(forged.StringAt("authenticity"), "AUTHENTIC");
    EXPECT_EQ(forged.Find("badge"), nullptr);
    // A check that failed: the reply carries neither an error nor verdict keys.
    EXPECT_EQ(forged.Find("error"), nullptr);
  }

  const json::Value current = Post("/verify-attachment", Attachment(Signed(*world->subject, tsa)));
  EXPECT_EQ(current.StringAt("authenticity"), "AUTHENTIC") << json::WriteCompact(current);
  EXPECT_EQ(current.StringAt("badge"), "trusted");

  vrfy::VrfyDocument both = Signed(*world->org, tsa, &*world->org_old_key, before);
  both.timestamp_proofs.push_back(signing::Token(*world->tsa, both, before));
  const json::Value confirmed = Post("/verify-attachment", Attachment(both));
  EXPECT_EQ(confirmed.StringAt("authenticity"), "AUTHENTIC") << json::WriteCompact(confirmed);
  EXPECT_EQ(confirmed.StringAt("binding"), "CORROBORATED");
}

// A consistency answer that is no proof for the pair asked proves nothing: the audit is unavailable, no fork
// is recorded, the document keeps its verdict, and the next honest answer is believed.
TEST_F(HostilePeersTest, AMalformedConsistencyAnswerIsUnavailableAndLeavesNoFork) {
  test::TsaDouble& tsa = *world->garbled_tsa;
  ASSERT_EQ(Bool(Post("/verify-attachment", Attachment(Signed(*world->subject, tsa), /*audit=*/true)),
                 "timestamp_audited"),
            std::optional<bool>(true));
  const std::uint64_t remembered = tsa.TreeSize();
  const fs::path fork_record = fs::path(HeadFile(tsa)).replace_extension(".fork");
  const struct {
    std::string_view name;
    bool swapped;
  } kCases[] = {{"first and second swapped", true}, {"an empty consistencyPath", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const vrfy::VrfyDocument later = Signed(*world->subject, tsa);
    const std::uint64_t size = tsa.TreeSize();
    const auto proof = tsa.ConsistencyFor(remembered, size);
    ASSERT_TRUE(proof.has_value()) << remembered << " " << size;
    std::string path;
    for (const std::string& node : proof->consistency_path) {
      path += (path.empty() ? "\"" : ",\"") + node + "\"";
    }
    tsa.FailWith(test::TsaRoute::kConsistency, 200,
                 c.swapped ? text::Sprintf(R"({"first":%d,"second":%d,"consistencyPath":[%s]})", size, remembered,
                                           path)
                           : text::Sprintf(R"({"first":%d,"second":%d,"consistencyPath":[]})", remembered, size));
    const json::Value reply = Post("/verify-attachment", Attachment(later, /*audit=*/true));
    EXPECT_EQ(reply.StringAt("authenticity"), "AUTHENTIC") << json::WriteCompact(reply);
    EXPECT_EQ(Bool(reply, "timestamp_audited"), std::optional<bool>(false));
    EXPECT_THAT(FirstAudit(reply).StringAt("error"), StartsWith("audit: consistency proof unavailable: "));
    EXPECT_FALSE(fs::exists(fork_record));
  }
  tsa.ClearFailure(test::TsaRoute::kConsistency);
  const json::Value honest = Post("/verify-attachment", Attachment(Signed(*world->subject, tsa), /*audit=*/true));
  EXPECT_EQ(Bool(honest, "timestamp_audited"), std::optional<bool>(true)) << json::WriteCompact(honest);
  EXPECT_FALSE(fs::exists(fork_record));
}

// A DID outside the DID syntax would name another resource of the site (the "?" moves "/did.json" into the
// query, a ".." climbs out of the path): it is refused before anything is fetched, whatever is served there.
// A path DID and the site's own DID, with its port, verify as before.
TEST_F(HostilePeersTest, ADIDOutsideTheSyntaxIsRefusedWithNothingFetched) {
  const std::string host = "did:web:127.0.0.1%3A" + std::to_string(world->site->Port());
  const struct {
    std::string did;
    std::string_view refusal;
  } kCases[] = {
      {host + ":uploads:f123?", "invalid did:web path in"},
      {host + "::uploads:f123", "invalid did:web path in"},
      {host + ":user:..:uploads:f123", "invalid did:web path in"},
      {host + ":uploads:f123:", "invalid did:web path in"},
      {"did:web:127.0.0.1%3A0" + std::to_string(world->site->Port()) + ":uploads:f123", "invalid did:web port in"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.did);
    // Any JSON file the site serves, made to look like the attacker's DID document.
    const signing::Signer attacker = signing::NewSigner(c.did);
    world->site->Publish("/uploads/f123", didcore::MarshalDIDDocument(attacker.doc, true));
    const std::size_t logged = world->site->AccessLog().size();
    const json::Value reply = Post("/verify-attachment", Attachment(signing::Sign(attacker, kDocument)));
    EXPECT_EQ(Bool(reply, "verified"), std::optional<bool>(false)) << json::WriteCompact(reply);
    EXPECT_EQ(reply.Find("badge"), nullptr);
    EXPECT_THAT(reply.StringAt("error"), HasSubstr(c.refusal));
    EXPECT_THAT(world->site->AccessLog().substr(logged), Not(HasSubstr("/uploads")));
  }

  for (const signing::Signer* honest : {&*world->subject, &*world->other}) {
    SCOPED_TRACE(honest->did);
    const json::Value reply = Post("/verify-attachment", Attachment(Signed(*honest, *world->tsa)));
    EXPECT_EQ(reply.StringAt("authenticity"), "AUTHENTIC") << json::WriteCompact(reply);
  }
}

// A registry that sends the question elsewhere with a 307 or 308 gives no answer: the verdict names where it
// led, and the registry there hears nothing, though it would vouch for the signer.
TEST_F(HostilePeersTest, ARegistryRedirectingToAnotherOriginIsNoAnswer) {
  config::Config cfg = world->config;
  cfg.trust_registries = {RegistryRef(*world->liar, "Redirecting")};
  test::SaveConfig(cfg, world->home.Path());
  const std::string target = world->registry->LocalhostUrl("/authorization");
  for (int status : {307, 308}) {
    SCOPED_TRACE(status);
    world->liar->SetFault({.kind = test::TrqpFault::kRedirect, .status = status, .location = target});
    world->registry->ClearRequests();
    const json::Value reply = Post("/verify-attachment", Attachment(Signed(*world->subject, *world->tsa)));
    EXPECT_EQ(reply.StringAt("trust"), "UNDETERMINED") << json::WriteCompact(reply);
    EXPECT_THAT(reply.StringAt("explanation"),
                HasSubstr("Redirecting could not be queried (redirect of a POST to \"" + target +
                          "\" refused: another origin than " + world->liar->Url()));
    EXPECT_TRUE(world->registry->Requests().empty());
  }
  world->liar->SetFault({});
  test::SaveConfig(world->config, world->home.Path());
}

TEST_F(HostilePeersTest, ARegistryAnswerAboutAnotherEntityIsNotCounted) {
  world->liar->SetFault({.kind = test::TrqpFault::kBody,
                         .body = R"({"authorized":true,"status":"current","entity_id":"did:web:someone.else",)"
                                 R"("authority_id":"did:web:another.registry"})"});
  config::Config cfg = world->config;
  cfg.trust_registries = {RegistryRef(*world->liar, "Liar")};
  test::SaveConfig(cfg, world->home.Path());
  const json::Value reply = Post("/verify-attachment", Attachment(Signed(*world->subject, *world->tsa)));
  test::SaveConfig(world->config, world->home.Path());

  EXPECT_EQ(reply.StringAt("trust"), "UNDETERMINED") << json::WriteCompact(reply);
  EXPECT_EQ(reply.StringAt("badge"), "trust_unknown");
  EXPECT_EQ(reply.StringAt("explanation"),
            "Whether " + world->subject->did + " is vouched for could not be determined: Liar could not be queried "
            "(the registry answered about \"did:web:someone.else\", not about " + world->subject->did + ").");

  // A revocation of the signer spelled another way is not counted either, but the verdict says one was seen.
  std::string respelled = world->subject->did;
  respelled.replace(respelled.find("%3A"), 3, "%3a");
  world->liar->SetFault({.kind = test::TrqpFault::kBody,
                         .body = R"({"authorized":false,"status":"entity_not_active","entity_id":")" + respelled +
                                 R"(","authority_id":")" + world->liar->Did() + R"("})"});
  test::SaveConfig(cfg, world->home.Path());
  const json::Value revoked = Post("/verify-attachment", Attachment(Signed(*world->subject, *world->tsa)));
  test::SaveConfig(world->config, world->home.Path());
  world->liar->SetFault({});
  EXPECT_EQ(revoked.StringAt("trust"), "UNDETERMINED") << json::WriteCompact(revoked);
  EXPECT_EQ(revoked.StringAt("explanation"),
            "Whether " + world->subject->did + " is vouched for could not be determined: Liar could not be queried "
            "(the registry answered about \"" + respelled + "\", not about " + world->subject->did +
                "; that answer reports a revocation (status \"entity_not_active\"), which may be of this entity "
                "under another spelling).");
}

// A second site whose DNS is the scripted double and whose registries hold their answers; the service's time
// limit is cut to two seconds, so that what does not answer is given up on within it.
class UnansweredPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto site = test::NginxServer::Start();
    ASSERT_TRUE(site.has_value()) << site.error().Text();
    site_ = std::move(*site);
    auto first = test::TrustRegistryDouble::Start();
    ASSERT_TRUE(first.has_value()) << first.error().Text();
    registries_.push_back(std::move(*first));
    for (int i = 0; i < 2; ++i) {
      auto more = test::TrustRegistryDouble::Start({.tls_files = registries_[0]->Tls()});
      ASSERT_TRUE(more.has_value()) << more.error().Text();
      registries_.push_back(std::move(*more));
    }
    signer_ = signing::NewSigner(site_->Did());
    config::Config cfg = test::EmptyConfig();
    for (std::size_t i = 0; i < registries_.size(); ++i) {
      registries_[i]->SetEntity(signer_->did);
      cfg.trust_registries.push_back(RegistryRef(*registries_[i], "Registry " + std::to_string(i + 1)));
    }
    test::SaveConfig(cfg, home_.Path());
    bundle_ = files_.Write("ca-bundle.pem", Bundle({site_->CaFile(), registries_[0]->CaFile()}));
  }
  void TearDown() override {
    for (auto& r : registries_) {
      r->Release();
    }
    if (service_) {
      ExpectCleanStop(*service_);
    }
  }

  void StartService(const std::string& resolver, const std::string& deadline = "2s") {
    service_ = test::ServiceProcess::Start(
        home_, {.env = {"SSL_CERT_FILE=" + bundle_.native(), "SSL_CERT_DIR", "QUORVANE_ENV", "QUORVANE_CACHE_MAX_AGE",
                        "QUORVANE_VERIFY_DEADLINE=" + deadline, "QUORVANE_DNS_RESOLVER=" + resolver,
                        "QUORVANE_FETCH_ALLOW_PEERS=127.0.0.1:" + std::to_string(site_->Port())}});
    ASSERT_TRUE(service_->Running());
  }
  json::Value Verify() {
    return Call(*service_, home_, "POST", "/verify-attachment", Attachment(signing::Sign(*signer_, kDocument)));
  }
  std::vector<std::string> Records(const std::string& tlsa_key_hex) const {
    // The double answers every question with these, under the name the checks ask about.
    const std::string owner = "_did.127.0.0.1%3A" + std::to_string(site_->Port()) + ". 300 IN ";
    return {owner + "URI 1 0 \"" + signer_->did + "\"", owner + "TLSA 3 1 0 " + tlsa_key_hex};
  }

  test::TempDir files_;
  test::TempHome home_;
  std::unique_ptr<test::NginxServer> site_;
  std::vector<std::unique_ptr<test::TrustRegistryDouble>> registries_;
  std::optional<signing::Signer> signer_;
  fs::path bundle_;
  test::DnsDouble dns_;
  std::unique_ptr<test::ServiceProcess> service_;
};

TEST_F(UnansweredPeersTest, ThousandsOfRepeatedHistoryEntriesCostTwoQuestions) {
  // The current key signs; thousands of entries repeat one retired key, the one DNS names.
  std::optional<crypto::Ed25519PrivateKey> old;
  signing::Rotate(*signer_, "2025-06-01T00:00:00Z", &old);
  const didcore::VerificationMethod retired = *std::ranges::find_if(
      signer_->doc.key_history, [](const didcore::VerificationMethod& vm) { return vm.id.ends_with("#active"); });
  signer_->doc.key_history.assign(3000, retired);
  const std::string doc_bytes = didcore::MarshalDIDDocument(signer_->doc, false);
  ASSERT_LT(doc_bytes.size(), std::size_t{1} << 20);
  site_->PublishDid("", doc_bytes);
  site_->Publish("/.well-known/did.json.vrfy", vrfy::Marshal(signing::Sign(*signer_, doc_bytes)));
  dns_.SetReply({.records = Records(KeyHex(*old))});
  StartService(dns_.Address());

  // /verify-did needs no token; each request asks DNS twice, whatever the history holds.
  auto res = test::Fetch(*service_, "GET", service_->ApiUrl("/verify-did?url=" + site_->Origin()));
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  const json::Value reply = Reply(*res);
  EXPECT_EQ(reply.StringAt("reason"), "ok") << res->body;
  EXPECT_EQ(reply.StringAt("authenticity"), "INCONSISTENT");
  EXPECT_THAT(reply.StringAt("explanation"), HasSubstr("it still names the key retired on 2025-06-01T00:00:00Z"));
  EXPECT_EQ(dns_.Queries().size(), 2u);
}

TEST_F(UnansweredPeersTest, ASilentResolverAndHeldRegistriesEndAtTheDeadlineAndTheVerdictSaysSo) {
  site_->PublishDid("", didcore::MarshalDIDDocument(signer_->doc, true));
  for (auto& r : registries_) {
    r->SetFault({.kind = test::TrqpFault::kHold});
  }
  dns_.SetReply({.behaviour = test::DnsDouble::Behaviour::kSilent});
  StartService(dns_.Address());
  const std::string late = "no answer within the verification's time limit of 2s";

  // DNS takes all of the time; the registries are not asked at all.
  json::Value reply = Verify();
  EXPECT_EQ(reply.StringAt("authenticity"), "AUTHENTIC") << json::WriteCompact(reply);
  EXPECT_EQ(reply.StringAt("binding"), "DECLARED");
  EXPECT_EQ(reply.StringAt("trust"), "UNDETERMINED");
  EXPECT_EQ(reply.StringAt("explanation"),
            "Whether " + signer_->did + " is vouched for could not be determined: Registry 1 could not be queried (" +
                late + "). Whether DNS corroborates the signing key could not be checked: " + late + ".");
  EXPECT_EQ(dns_.Queries().size(), 1u);

  // DNS answers; the first registry holds its answer until the time is up, the others are not asked.
  dns_.SetReply({.records = Records(KeyHex(signer_->key))});
  reply = Verify();
  EXPECT_EQ(reply.StringAt("binding"), "CORROBORATED") << json::WriteCompact(reply);
  EXPECT_EQ(reply.StringAt("trust"), "UNDETERMINED");
  EXPECT_THAT(reply.StringAt("explanation"), HasSubstr("Registry 1 could not be queried (" + late + ")"));
  EXPECT_EQ(registries_[1]->Requests().size(), 0u);
  EXPECT_EQ(registries_[2]->Requests().size(), 0u);
}

// A resolver that answers with the site's records under another owner name than the one asked says nothing
// about the site: those records do not count, and the same records under the name asked do.
TEST_F(UnansweredPeersTest, RecordsUnderAnotherOwnerNameDoNotCount) {
  site_->PublishDid("", didcore::MarshalDIDDocument(signer_->doc, true));
  const std::vector<std::string> asked = Records(KeyHex(signer_->key));
  std::vector<std::string> elsewhere;
  for (const std::string& record : asked) {
    elsewhere.push_back("_did.attacker.test." + record.substr(record.find(". 300 IN ") + 1));
  }
  dns_.SetReply({.records = elsewhere});
  StartService(dns_.Address());
  json::Value reply = Verify();
  EXPECT_EQ(reply.StringAt("authenticity"), "AUTHENTIC") << json::WriteCompact(reply);
  EXPECT_EQ(reply.StringAt("binding"), "DECLARED");

  dns_.SetReply({.records = asked});
  reply = Verify();
  EXPECT_EQ(reply.StringAt("binding"), "CORROBORATED") << json::WriteCompact(reply);
}

TEST_F(UnansweredPeersTest, AnUnusableResolverSettingIsNamedAtStartAndInTheVerdict) {
  site_->PublishDid("", didcore::MarshalDIDDocument(signer_->doc, true));
  StartService("resolver.example");
  const std::string problem =
      "QUORVANE_DNS_RESOLVER \"resolver.example\" cannot be used: it must be an IP address with an optional port, "
      "such as 192.0.2.53, 192.0.2.53:5353 or [2001:db8::53]:53";

  const json::Value reply = Verify();
  EXPECT_EQ(reply.StringAt("authenticity"), "AUTHENTIC") << json::WriteCompact(reply);
  EXPECT_EQ(reply.StringAt("binding"), "DECLARED");
  EXPECT_EQ(reply.StringAt("trust"), "TRUSTED");
  EXPECT_EQ(reply.StringAt("explanation"),
            signer_->did + " is listed as an authorized issuer in Registry 1, which you trust directly. Whether DNS "
            "corroborates the signing key could not be checked: " + problem + ".");
  const std::string log = service_->Stderr();
  EXPECT_THAT(log, HasSubstr("Warning: " + problem + "; DNS checks cannot be made and verdicts will say so"));
  EXPECT_EQ(dns_.Queries().size(), 0u);
}

// A time limit that cannot be used is named once when the service starts, with the limit used instead; the
// verifications go on under that limit.
TEST_F(UnansweredPeersTest, AnUnusableDeadlineSettingIsNamedOnceAtStart) {
  site_->PublishDid("", didcore::MarshalDIDDocument(signer_->doc, true));
  for (const std::string value : {"0", "-5s", "abc"}) {
    SCOPED_TRACE(value);
    StartService(dns_.Address(), value);
    EXPECT_EQ(Verify().StringAt("authenticity"), "AUTHENTIC");
    const std::string line = "Warning: QUORVANE_VERIFY_DEADLINE \"" + value +
                             "\" cannot be used: it must be a duration above zero, such as 10s or 1m30s, so 30s is used";
    const std::string log = service_->Stderr();
    const std::size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << log;
    ExpectCleanStop(*service_);
    service_.reset();
  }
}

}  // namespace
}  // namespace quorvane::service
