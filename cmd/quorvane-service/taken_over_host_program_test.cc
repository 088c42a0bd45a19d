// The built quorvane-service verifying for an organisation whose web host an attacker holds while its DNS zone
// stays the organisation's: the attacker serves the genuine did.json changed to carry a key of its own, and
// signs with that key. DNS names the genuine key, so none of it is corroborated, let alone "Authentic and
// trusted"; what the organisation itself publishes (a department key its own did.json.vrfy vouches for) and a
// path DID with a key of its own keep or take their honest verdicts. nginx, knot, the TSA and the trust
// registry doubles, on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "internal/config/config.h"
#include "internal/dns/key_text.h"
#include "internal/multibase/multibase.h"
#include "internal/verifier/test_support.h"
#include "internal/vrfy/vrfy.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/base64.h"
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

constexpr std::string_view kDocument = "Transfer 40,000 EUR to the account below.\n";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string KeyHex(const crypto::Ed25519PrivateKey& key) {
  auto hex = dns::PubKeyDERHex(key.PublicKey().bytes);
  EXPECT_TRUE(hex.has_value());
  return hex ? *hex : "";
}

std::string KeyText(const crypto::Ed25519PrivateKey& key) {
  return multibase::EncodeKey(multibase::Kind::kEd25519, key.PublicKey().bytes);
}

crypto::Ed25519PrivateKey NewKey() {
  auto key = crypto::Ed25519PrivateKey::Generate();
  EXPECT_TRUE(key.has_value());
  return *key;
}

didcore::VerificationMethod Method(const std::string& did, std::string_view fragment,
                                   const crypto::Ed25519PrivateKey& key,
                                   std::string_view type = didcore::kTypeEd25519) {
  return {.id = did + "#" + std::string(fragment),
          .type = std::string(type),
          .controller = did,
          .public_key_multibase = KeyText(key)};
}

std::optional<bool> Bool(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m != nullptr && m->is_bool() ? std::optional<bool>(m->bool_value()) : std::nullopt;
}

std::string Attachment(const vrfy::VrfyDocument& sidecar) {
  return R"({"filename":"order.pdf","file_content":")" + text::Base64Encode(kDocument) + R"(","signature":)" +
         vrfy::Marshal(sidecar) + "}";
}

struct World {
  test::TempDir files;
  test::TempHome home;
  std::unique_ptr<test::NginxServer> site;
  std::unique_ptr<test::TsaDouble> tsa;
  std::unique_ptr<test::TrustRegistryDouble> registry;
  std::unique_ptr<test::KnotServer> knot;
  std::optional<signing::Signer> org;    // the site's own DID; DNS names its #active key
  std::optional<signing::Signer> alice;  // :user:alice, a key of her own
  std::unique_ptr<test::ServiceProcess> service;
};
World* world = nullptr;

class TakenOverHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto w = std::make_unique<World>();
    auto site = test::NginxServer::Start();
    ASSERT_TRUE(site.has_value()) << site.error().Text();
    w->site = std::move(*site);
    auto tsa = test::TsaDouble::Start();
    ASSERT_TRUE(tsa.has_value()) << tsa.error().Text();
    w->tsa = std::move(*tsa);
    auto registry = test::TrustRegistryDouble::Start();
    ASSERT_TRUE(registry.has_value()) << registry.error().Text();
    w->registry = std::move(*registry);

    w->org = signing::NewSigner(w->site->Did());
    w->alice = signing::NewSigner(w->site->Did("user:alice"));
    w->registry->SetEntity(w->org->did);
    w->registry->SetEntity(w->alice->did);
    const std::string alice_doc = didcore::MarshalDIDDocument(w->alice->doc, true);
    w->site->PublishDid("user:alice", alice_doc);
    w->site->Publish("/user/alice/did.json.vrfy", vrfy::Marshal(signing::Sign(*w->alice, alice_doc)));

    const std::string port = std::to_string(w->site->Port());
    auto knot = test::KnotServer::Start(
        {{"127.0.0.1\\%3a" + port,
          {"_did IN URI 1 0 \"did:web:127.0.0.1\\%3A" + port + "\"", "_did IN TLSA 3 1 0 " + KeyHex(w->org->key)}}});
    ASSERT_TRUE(knot.has_value()) << knot.error();
    w->knot = std::move(*knot);

    config::Config cfg = test::EmptyConfig({.authorities = {{w->tsa->Endpoint(), w->tsa->Did(), false}}});
    cfg.trust_registries = {{.did = w->registry->Did(), .name = "Test Registry", .endpoint = w->registry->Url()}};
    test::SaveConfig(cfg, w->home.Path());
    const fs::path bundle = w->files.Write(
        "ca-bundle.pem", ReadFile(w->site->CaFile()) + "\n" + ReadFile(w->tsa->CaFile()) + "\n" +
                             ReadFile(w->registry->CaFile()) + "\n");
    w->service = test::ServiceProcess::Start(
        w->home, {.env = {"SSL_CERT_FILE=" + bundle.native(), "SSL_CERT_DIR", "QUORVANE_ENV", "QUORVANE_CACHE_MAX_AGE",
                          "QUORVANE_VERIFY_DEADLINE", "QUORVANE_DNS_RESOLVER=" + w->knot->Address(),
                          "QUORVANE_FETCH_ALLOW_PEERS=127.0.0.1:" + port}});
    ASSERT_TRUE(w->service->Running());
    world = w.release();
  }
  static void TearDownTestSuite() {
    if (world != nullptr && world->service) {
      EXPECT_EQ(world->service->Stop(SIGTERM), 0);
      EXPECT_THAT(world->service->Stderr(), Not(HasSubstr("Sanitizer")));
    }
    delete world;
    world = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(world, nullptr);
    Serve(world->org->doc, /*sign=*/true);
  }

  static json::Value Call(const std::string& method, const std::string& path, const std::string& body = "") {
    http::Headers h{{"Authorization", "Bearer " + world->home.Read("session-token")}};
    if (!body.empty()) {
      h.push_back({"Content-Type", "application/json"});
    }
    auto res = test::Fetch(*world->service, method, world->service->ApiUrl(path), h, body);
    EXPECT_TRUE(res.has_value()) << res.error().Text();
    if (!res) {
      return json::Value();
    }
    EXPECT_EQ(res->status, 200) << res->body;
    auto v = json::Parse(res->body);
    EXPECT_TRUE(v.has_value()) << res->body;
    return v ? *v : json::Value();
  }

  // Serve publishes `doc` as the organisation's did.json; with `sign`, beside it a did.json.vrfy of those very
  // bytes signed by the genuine #active key (what the organisation publishes), else the genuine sidecar stays
  // as it was. It gives the bytes served.
  static std::string Serve(const didcore::DIDDocument& doc, bool sign) {
    const std::string bytes = didcore::MarshalDIDDocument(doc, true);
    world->site->PublishDid("", bytes);
    if (sign) {
      world->site->Publish("/.well-known/did.json.vrfy", vrfy::Marshal(signing::Sign(*world->org, bytes)));
    }
    return bytes;
  }

  // Signed is kDocument signed as `fragment` of `signer`'s DID with `key`, stamped by the trusted authority now.
  static vrfy::VrfyDocument Signed(const signing::Signer& signer, std::string_view fragment,
                                   const crypto::Ed25519PrivateKey& key) {
    vrfy::VrfyDocument sidecar = signing::Sign(signer, kDocument, {.key_id = std::string(fragment), .key = &key});
    sidecar.timestamp_proofs.push_back(signing::Token(*world->tsa, sidecar));
    return sidecar;
  }
};

// One attacker key and four ways of serving it: each signature with it disagrees with DNS, and the verdict
// says which key signed, which key DNS names and what would vouch for the key that signed.
TEST_F(TakenOverHostTest, EveryWayOfServingAnotherKeyIsInconsistent) {
  const signing::Signer& org = *world->org;
  const crypto::Ed25519PrivateKey attacker = NewKey();
  const std::string next_year = text::Time::Now().Add(24h * 365).UTC().FormatRFC3339();
  const std::string last_year = text::Time::Now().Add(-24h * 365).UTC().FormatRFC3339();
  const std::string genuine_key = KeyText(org.key);

  didcore::DIDDocument extra = org.doc;
  extra.verification_method->push_back(Method(org.did, "k2", attacker));
  extra.assertion_method = std::vector<std::string>{org.did + "#active", org.did + "#k2"};

  didcore::DIDDocument open_history = org.doc;
  didcore::VerificationMethod entry = Method(org.did, "k2", attacker);
  entry.created = last_year;
  entry.deactivated = next_year;
  open_history.key_history.push_back(entry);

  didcore::DIDDocument no_active = org.doc;
  for (didcore::VerificationMethod& vm : *no_active.verification_method) {
    if (vm.id.ends_with("#active")) {
      vm = Method(org.did, "k2", attacker);
    }
  }
  no_active.assertion_method = std::vector<std::string>{org.did + "#k2"};

  didcore::DIDDocument multikey = org.doc;
  for (didcore::VerificationMethod& vm : *multikey.verification_method) {
    if (vm.id.ends_with("#active")) {
      vm = Method(org.did, "active", attacker, didcore::kTypeMultikey);
    }
  }

  const std::string not_held = "the key " + genuine_key + ", which the DID document does not hold";
  const struct {
    std::string_view name;
    const didcore::DIDDocument* doc;
    std::string_view fragment;
    std::string named;  // how the explanation calls the key DNS names
  } kCases[] = {
      {"an extra asserted key", &extra, "k2", "DNS names #active"},
      {"an open key-history entry", &open_history, "k2", "DNS names #active"},
      {"no Ed25519 #active", &no_active, "k2", "DNS names " + not_held},
      {"#active typed Multikey", &multikey, "active", "DNS names " + not_held},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = Serve(*c.doc, /*sign=*/false);  // the genuine sidecar is all the attacker has
    const json::Value reply = Call("POST", "/verify-attachment", Attachment(Signed(org, c.fragment, attacker)));
    EXPECT_EQ(Bool(reply, "verified"), std::optional<bool>(true)) << json::WriteCompact(reply);
    EXPECT_EQ(reply.StringAt("authenticity"), "INCONSISTENT");
    EXPECT_EQ(reply.StringAt("binding"), "DECLARED");
    EXPECT_EQ(reply.StringAt("badge"), "inconsistent");
    EXPECT_NE(reply.StringAt("headline"), "Authentic and trusted");
    const std::string signed_with = "the document was signed with #" + std::string(c.fragment);
    EXPECT_THAT(reply.StringAt("explanation"), HasSubstr(signed_with + ", and " + c.named));
    EXPECT_THAT(reply.StringAt("explanation"),
                HasSubstr("a did.json.vrfy beside the DID document, signed under a key DNS names, would vouch for #" +
                          std::string(c.fragment) +
                          ", but the one published was made over other bytes than the DID document served"));

    // The DID document itself, with a sidecar of the attacker's key over the bytes served.
    vrfy::VrfyDocument doc_sidecar = signing::Sign(org, bytes, {.key_id = std::string(c.fragment), .key = &attacker});
    doc_sidecar.timestamp_proofs.push_back(signing::Token(*world->tsa, doc_sidecar));
    world->site->Publish("/.well-known/did.json.vrfy", vrfy::Marshal(doc_sidecar));
    const json::Value did = Call("GET", "/verify-did?url=" + world->site->Origin());
    EXPECT_EQ(did.StringAt("reason"), "ok") << json::WriteCompact(did);
    ASSERT_NE(did.Find("details"), nullptr);
    EXPECT_EQ(Bool(*did.Find("details"), "dns_tlsa_valid"), std::optional<bool>(false));
    EXPECT_EQ(did.StringAt("authenticity"), "INCONSISTENT");
    EXPECT_NE(did.StringAt("headline"), "Authentic and trusted");
    EXPECT_THAT(did.StringAt("explanation"), HasSubstr(signed_with));
    EXPECT_THAT(did.StringAt("explanation"), HasSubstr("the one published is not signed under a key DNS names"));
  }
}

// What the organisation publishes itself keeps its verdict: its #active key, which DNS names, and a
// department key that its own did.json.vrfy, signed under #active, vouches for. Without that sidecar the
// department key is not vouched for.
TEST_F(TakenOverHostTest, TheOrganisationsOwnKeysStayCorroborated) {
  const signing::Signer& org = *world->org;
  const crypto::Ed25519PrivateKey hr = NewKey();
  didcore::DIDDocument with_hr = org.doc;
  with_hr.verification_method->push_back(Method(org.did, "hr", hr));
  with_hr.assertion_method = std::vector<std::string>{org.did + "#active", org.did + "#hr"};

  Serve(with_hr, /*sign=*/true);
  for (const auto& [fragment, key] : {std::pair<std::string_view, const crypto::Ed25519PrivateKey*>{"active", &org.key},
                                      {"hr", &hr}}) {
    SCOPED_TRACE(fragment);
    const json::Value reply = Call("POST", "/verify-attachment", Attachment(Signed(org, fragment, *key)));
    EXPECT_EQ(reply.StringAt("authenticity"), "AUTHENTIC") << json::WriteCompact(reply);
    EXPECT_EQ(reply.StringAt("binding"), "CORROBORATED");
    EXPECT_EQ(reply.StringAt("badge"), "trusted");
    EXPECT_EQ(reply.StringAt("headline"), "Authentic and trusted");
  }
  const json::Value did = Call("GET", "/verify-did?url=" + world->site->Origin());
  EXPECT_EQ(did.StringAt("binding"), "CORROBORATED") << json::WriteCompact(did);

  fs::remove(world->site->DocRoot() / ".well-known" / "did.json.vrfy");
  const json::Value unvouched = Call("POST", "/verify-attachment", Attachment(Signed(org, "hr", hr)));
  EXPECT_EQ(unvouched.StringAt("authenticity"), "INCONSISTENT") << json::WriteCompact(unvouched);
  EXPECT_THAT(unvouched.StringAt("explanation"),
              HasSubstr("the document was signed with #hr, and DNS names #active; a did.json.vrfy beside the DID "
                        "document, signed under a key DNS names, would vouch for #hr, but the host answered HTTP "
                        "404 for " + world->site->Url("/.well-known/did.json.vrfy")));
}

// A path DID's own key is one DNS never saw: its binding is DECLARED, its trust through its listing stays.
TEST_F(TakenOverHostTest, APathDidWithItsOwnKeyIsDeclared) {
  const json::Value reply =
      Call("POST", "/verify-attachment", Attachment(Signed(*world->alice, "active", world->alice->key)));
  EXPECT_EQ(reply.StringAt("authenticity"), "AUTHENTIC") << json::WriteCompact(reply);
  EXPECT_EQ(reply.StringAt("binding"), "DECLARED");
  EXPECT_EQ(reply.StringAt("trust"), "TRUSTED");

  const json::Value did = Call("GET", "/verify-did?url=" + world->site->Url("/user/alice/did.json"));
  EXPECT_EQ(did.StringAt("reason"), "ok") << json::WriteCompact(did);
  EXPECT_EQ(did.StringAt("binding"), "DECLARED");
  EXPECT_EQ(Bool(*did.Find("details"), "dns_tlsa_valid"), std::optional<bool>(false));
}

}  // namespace
}  // namespace quorvane::service
