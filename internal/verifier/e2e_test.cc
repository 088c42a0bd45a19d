// End to end on loopback: the signer's DID documents on nginx, tokens and logs of the TSA double, the _did
// records in knot, and trust registry doubles, all over the network as in production. Each way of
// breaking a good signature turns it into its own outcome; 32 verifications at once give what one by one do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "internal/cache/cache.h"
#include "internal/didcore/keys.h"
#include "internal/dns/key_text.h"
#include "internal/verifier/test_support.h"
#include "internal/verifier/verifier.h"
#include "platform/json/binding.h"
#include "test/knot_harness.h"
#include "test/nginx_harness.h"
#include "test/scoped_env.h"
#include "test/temp_dir.h"
#include "test/testing.h"
#include "test/trust_registry_double.h"
#include "test/tsa_double.h"

namespace quorvane::verifier {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The changed-document case differs from this text in one character, "4 March" for "3 March".
constexpr std::string_view kDocument = "Minutes of the board meeting, 3 March";

// Everything the suite runs against; started once, as the servers take a while.
struct World {
  std::unique_ptr<test::NginxServer> nginx;
  std::unique_ptr<test::TsaDouble> tsa;
  std::unique_ptr<test::TrustRegistryDouble> registry;
  std::unique_ptr<test::KnotServer> knot;
  test::TempHome home;
  test::TempDir files;
  std::filesystem::path ca_bundle;
  std::optional<testing::Signer> org;      // did:web:127.0.0.1%3A<port>, corroborated in DNS
  std::optional<testing::Signer> alice;    // :user:alice below it
  std::optional<testing::Signer> rotated;  // :user:rotated, its old key retired an hour ago
  // Rotate hands the old private key out here, so that tests can still sign with it after the
  // signer has moved to a new one.
  std::optional<crypto::Ed25519PrivateKey> rotated_old_key;
  std::string rotated_signed_at;  // two hours ago
  // Members are destroyed in reverse order, so the two environment overrides go before the folders
  // their values point into.
  std::unique_ptr<test::ScopedEnv> home_env;
  std::unique_ptr<test::ScopedEnv> cert_env;
};
// Set only when the whole setup has succeeded. Until then it is null, and SetUp fails each test
// instead of letting it dereference the pointer.
World* world = nullptr;

// Gives the key in the form the TLSA records below carry. A failed encoding is recorded as a test
// failure and yields empty text, so the caller goes on.
std::string KeyHex(const crypto::Ed25519PrivateKey& key) {
  auto hex = dns::PubKeyDERHex(key.PublicKey().bytes);
  EXPECT_TRUE(hex.has_value());
  return hex ? *hex : "";
}

// Servers and signers are shared through `world`, while googletest makes a new fixture object for
// each test, so `dir_` and `placed_` start afresh every time. A test that changes something on a
// shared server has to undo it or use a name no other test relies on.
class EndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Held locally until everything is up: a failed ASSERT returns from this function, which
    // destroys what was already started and leaves `world` null.
    auto w = std::make_unique<World>();
    auto nginx = test::NginxServer::Start();
    ASSERT_TRUE(nginx.has_value()) << nginx.error().Text();
    w->nginx = std::move(*nginx);
    auto tsa = test::TsaDouble::Start();
    ASSERT_TRUE(tsa.has_value()) << tsa.error().Text();
    w->tsa = std::move(*tsa);
    auto registry = test::TrustRegistryDouble::Start();
    ASSERT_TRUE(registry.has_value()) << registry.error().Text();
    w->registry = std::move(*registry);

    // One trust store for the three servers, as the system's would hold their CAs.
    std::string bundle;
    for (const std::string& ca : {w->nginx->CaFile().string(), w->tsa->CaFile(), w->registry->CaFile().string()}) {
      std::ifstream in(ca);
      // The added newline keeps the END line of one certificate and the BEGIN line of the next
      // apart when a CA file does not end in one.
      bundle += std::string(std::istreambuf_iterator<char>(in), {}) + "\n";
    }
    w->ca_bundle = w->files.Write("ca-bundle.pem", bundle);
    // Set after the servers have started, because the bundle is built from their CA files, and
    // before the first verification, whose TLS connections need it.
    w->cert_env = std::make_unique<test::ScopedEnv>("SSL_CERT_FILE", w->ca_bundle.c_str());
    w->home_env = std::make_unique<test::ScopedEnv>("QUORVANE_HOME", w->home.Path().c_str());

    // The DIDs contain the port nginx listens on, so signers can be made only once it runs.
    w->org = testing::NewSigner(w->nginx->Did(), /*with_pq=*/true);
    w->alice = testing::NewSigner(w->nginx->Did("user:alice"));
    w->rotated = testing::NewSigner(w->nginx->Did("user:rotated"));
    w->rotated_signed_at = testing::TimeText(text::Time::Now().Add(-2h));
    // Retirement falls between the two times the tests use: a signature dated two hours ago was
    // made while the old key was current, one dated now was not. Rotation changes the signer's
    // document, so it has to come before that document is published below.
    testing::Rotate(*w->rotated, testing::TimeText(text::Time::Now().Add(-1h)), &w->rotated_old_key);
    w->nginx->PublishDid("", didcore::MarshalDIDDocument(w->org->doc, true));
    w->nginx->PublishDid("user:alice", didcore::MarshalDIDDocument(w->alice->doc, true));
    w->nginx->PublishDid("user:rotated", didcore::MarshalDIDDocument(w->rotated->doc, true));

    // The records name the DID of the nginx domain and the key of its document.
    const std::string uri = "_did IN URI 1 0 \"" + w->org->did + "\"";
    // In a TLSA record, 3 1 0 stands for the server's own key, the public key structure, and an
    // exact match without hashing, so the record carries the whole encoded key rather than a
    // digest.
    const std::string tlsa = "_did IN TLSA 3 1 0 " + KeyHex(w->org->key);
    // Each faulty zone spoils one record and keeps the other right, so a test can tell which check
    // failed. The zone wrongkey.test serves twice: its key is wrong for the organisation but right
    // for alice. For aliased.test, substr(5) cuts the leading "_did ", so "_did IN URI ..."
    // becomes "records IN URI ...".
    auto knot = test::KnotServer::Start({
        {"corroborated.test", {uri, tlsa}, false},
        {"absent.test", {"www IN A 127.0.0.1"}, false},
        {"wronguri.test", {"_did IN URI 1 0 \"did:web:impostor.example\"", tlsa}, false},
        {"wrongkey.test", {uri, "_did IN TLSA 3 1 0 " + KeyHex(w->alice->key)}, false},
        // The records stand under another name, of which the name asked is an alias.
        {"aliased.test", {"_did IN CNAME records", "records " + uri.substr(5), "records " + tlsa.substr(5)}, false},
    });
    ASSERT_TRUE(knot.has_value()) << knot.error();
    w->knot = std::move(*knot);

    // With all three signers listed, a badge other than "trusted" for one of them comes from the
    // fault under test and not from a missing listing. Signers made later inside a test are not
    // listed.
    w->registry->SetEntity(w->org->did);
    w->registry->SetEntity(w->alice->did);
    w->registry->SetEntity(w->rotated->did);
    world = w.release();
  }
  static void TearDownTestSuite() {
    delete world;
    // A test that ran after this would fail in SetUp rather than use a dangling pointer.
    world = nullptr;
  }
  void SetUp() override { ASSERT_NE(world, nullptr); }

  static config::TrustRegistryRef RegistryRef(const test::TrustRegistryDouble& registry) {
    // The name is part of the verdict texts the tests compare, so changing it changes those
    // expectations too.
    return {.did = registry.Did(), .name = "Test Registry", .endpoint = registry.Url()};
  }

  // Options are what the local service would pass, aimed at the loopback servers.
  static VerifyOptions Options(std::string_view zone = "corroborated.test") {
    VerifyOptions o;
    o.trusted_tsas = {world->tsa->Did()};
    o.trust_registries = {RegistryRef(*world->registry)};
    o.dns = dns::Options{.resolver = world->knot->Address(), .timeout = 2s};
    o.dns_domain = std::string(zone);
    return o;
  }

  // Signed gives the org's sidecar of kDocument with one token of the TSA double.
  static vrfy::VrfyDocument Signed(const testing::Signer& signer, testing::SignOptions options = {}) {
    vrfy::VrfyDocument sidecar = testing::Sign(signer, kDocument, options);
    // The token is made from the signed sidecar, so a case that alters the proof has to do so
    // first and add its token itself. The same timestamp goes to the signature and the token,
    // which lets a signature dated two hours back carry a token that agrees.
    sidecar.timestamp_proofs.push_back(testing::Token(*world->tsa, sidecar, options.timestamp));
    return sidecar;
  }

  // Place writes the document and its sidecar into a folder of their own and gives the document's path.
  std::string Place(const vrfy::VrfyDocument& sidecar, std::string_view document = kDocument) {
    // The counter gives case-1/report.pdf, then case-2/report.pdf: sidecars of one test never
    // overwrite each other, though the file name stays the same. The concurrent test relies on
    // this, as it places all its files before it verifies any.
    const std::string name = "case-" + std::to_string(++placed_) + "/report.pdf";
    const std::filesystem::path path = dir_.Write(name, document);
    // Tests hand Verify only the document's path, so the sidecar has to stand beside it under this
    // name.
    EXPECT_TRUE(vrfy::Write(sidecar, path.string() + ".vrfy").has_value());
    return path.string();
  }

  // Json is the result as text, less what the log says about its own state at the moment of the audit (the
  // time of its head, and what the store remembered from earlier audits): that is the log's, not the call's.
  static std::string Json(Result r) {
    // `r` is a copy, so clearing these fields leaves the caller's result whole. Without it, an
    // audited case could differ between its two runs in the concurrent test, since the first run
    // already leaves the store with a remembered log head.
    for (timestamp::AuditResult& a : r.timestamp_audit) {
      a.head_timestamp.clear();
      a.previous_tree_size = 0;
      a.first_contact = false;
      a.consistent.reset();
    }
    return json::WriteCompact(json::Encode(r), false);
  }

  test::TempDir dir_;
  int placed_ = 0;
};

TEST_F(EndToEndTest, AGoodSignatureIsAuthenticCorroboratedAndTrusted) {
  VerifyOptions options = Options();
  // Audit and the post-quantum proof are both switched on here, so this one run covers every check
  // that the other tests break singly.
  options.audit = true;
  const Verification v = Verify(Place(Signed(*world->org, {.with_pq = true})), "", options);
  ASSERT_TRUE(v.ok()) << v.error->Text();
  const Result& r = v.result;
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(r.did_resolved);
  EXPECT_FALSE(r.did_from_cache);
  EXPECT_TRUE(r.timestamp_verified);
  EXPECT_TRUE(r.timestamp_audited);
  ASSERT_EQ(r.timestamp_audit.size(), 1u);
  EXPECT_TRUE(r.timestamp_audit[0].included);
  EXPECT_TRUE(r.pq_verified);
  EXPECT_EQ(r.pq_algo, "ML-DSA-44");
  EXPECT_EQ(r.dns_uri_state, "pass");
  EXPECT_EQ(r.dns_tlsa_state, "pass");
  EXPECT_EQ(r.authenticity.state, kAuthentic);
  EXPECT_EQ(r.authenticity.binding, kCorroborated);
  EXPECT_EQ(r.trust.state, kTrusted);
  EXPECT_TRUE(r.trust_registry);
  // The path holds the registry alone because the signer is listed there directly, which is also
  // why the explanation below says "which you trust directly".
  EXPECT_EQ(r.trust.trust_path, std::vector<std::string>{world->registry->Did()});

  const VerdictSummary verdict = r.Verdict();
  EXPECT_EQ(verdict.badge, "trusted");
  EXPECT_EQ(verdict.colour, "green");
  EXPECT_EQ(verdict.headline, "Authentic and trusted");
  EXPECT_EQ(verdict.explanation,
            world->org->did + " is listed as an authorized issuer in Test Registry, which you trust directly.");
  EXPECT_EQ(verdict.remediation, "");
}

// The domain's records vouch for the domain's keys: a path DID with a key of its own is DECLARED (and still
// trusted through its listing), unless a record names its key or its document's sidecar is signed under a key
// the records name.
TEST_F(EndToEndTest, APathDidIsCorroboratedOnlyWhereDNSVouchesForItsOwnKey) {
  const testing::Signer& alice = *world->alice;
  // A sidecar vouches for exact bytes, so this must be the same serialisation that the suite setup
  // published for alice.
  const std::string doc_bytes = didcore::MarshalDIDDocument(alice.doc, true);
  const std::string doc_path = "/user/alice/did.json";
  // Signed by alice's own key, this shows only that she holds the key her document already names.
  // It does not link her to the domain, so the TLSA state stays "fail". The next one is signed by
  // the key in DNS and does make that link.
  const std::string own_sidecar = vrfy::Marshal(testing::Sign(alice, doc_bytes));
  const std::string domain_sidecar = vrfy::Marshal(testing::Sign(*world->org, doc_bytes));
  const struct {
    std::string_view name;
    std::string sidecar;  // published beside alice's document; empty: none
    std::string_view zone;
    std::string_view tlsa;
    std::string_view binding;
  } kCases[] = {
      {"the domain's key in DNS, no sidecar", "", "corroborated.test", "fail", kDeclared},
      {"the domain's key in DNS, her own sidecar", own_sidecar, "corroborated.test", "fail", kDeclared},
      {"the domain's key in DNS, a sidecar the domain's key signed", domain_sidecar, "corroborated.test", "pass",
       kCorroborated},
      {"her own key in DNS", "", "wrongkey.test", "pass", kCorroborated},
      {"no TLSA record", "", "absent.test", "absent", kDeclared},
  };
  const std::filesystem::path sidecar_file = world->nginx->DocRoot() / "user" / "alice" / "did.json.vrfy";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // An earlier case may have left its sidecar on the server, and the cases without one would
    // then be judged with it. Removing a file that does not exist is no error.
    std::filesystem::remove(sidecar_file);
    if (!c.sidecar.empty()) {
      world->nginx->Publish(doc_path + ".vrfy", c.sidecar);
    }
    const Verification v = Verify(Place(Signed(alice)), "", Options(c.zone));
    ASSERT_TRUE(v.ok()) << v.error->Text();
    EXPECT_EQ(v.result.dns_tlsa_state, c.tlsa);
    EXPECT_EQ(v.result.authenticity.state, kAuthentic);  // a path DID never becomes INCONSISTENT
    EXPECT_EQ(v.result.authenticity.binding, c.binding);
    // The badge is the same in all five cases: alice's registry listing decides it, whatever DNS
    // says about her key.
    EXPECT_EQ(v.result.Verdict().badge, "trusted");
  }
  // The document root is shared with the other tests that verify alice, so no sidecar may stay
  // behind, even if a case that publishes one is later put last.
  std::filesystem::remove(sidecar_file);
}

// How each way of breaking the signature ends, with the texts people see.
TEST_F(EndToEndTest, EachFaultGivesItsOutcome) {
  const testing::Signer& org = *world->org;
  const std::string not_authentic =
      "The signature does not match the document. The file has been modified since it was signed, or the "
      "signature is not valid for this key.";
  // `error` is expected in Verification::error, when verification could not be carried through,
  // and `failed` in the result's own error, when it ran and the signature did not hold. No case
  // sets both, and a case with neither still verifies. `place` is a function so that the sidecar
  // is signed when its case runs, and a null `options` keeps the defaults.
  const struct {
    std::string_view name;
    std::function<std::string()> place;  // gives the document's path
    std::function<void(VerifyOptions&)> options;
    std::string error;   // the error value, or empty
    std::string failed;  // the result's error, or empty
    std::string_view badge;
    std::string_view headline;
  } kCases[] = {
      {"changed document",
       [&] { return Place(Signed(org), "Minutes of the board meeting, 4 March"); }, nullptr, "",
       "document has been modified", "not_authentic", "Not authentic"},
      {"changed sidecar member",
       [&] {
         vrfy::VrfyDocument s = Signed(org);
         // Changed after signing and not signed again: the document's text still matches, but the
         // manifest proof no longer covers what the sidecar says.
         s.payload.file_name = "invoice.pdf";
         return Place(s);
       },
       nullptr, "", "manifest integrity verification failed — .vrfy may have been tampered with", "not_authentic",
       "Not authentic"},
      {"bad Ed25519 proof",
       [&] {
         vrfy::VrfyDocument s = testing::Sign(org, kDocument);
         // A well-formed signature by the right key, but over other bytes, so it is the signature
         // check that fails and not the decoding.
         s.proof.proof_value = s.manifest_proof.proof_value;
         // Makes the manifest proof fit the altered sidecar. Without this the case would end with
         // the manifest error of the case above and never reach the Ed25519 check. The token comes
         // last, so that it belongs to the final proof.
         testing::Resign(s, org.key);
         s.timestamp_proofs.push_back(testing::Token(*world->tsa, s));
         return Place(s);
       },
       nullptr, "", "cryptographic signature verification failed", "not_authentic", "Not authentic"},
      {"key not in the document", [&] { return Place(Signed(org, {.key_id = "laptop"})); },
       nullptr, "public key 'laptop' not found in DID document for " + org.did, "", "not_authentic",
       "Not authentic"},
      {"key retired before the signing time",
       [&] { return Place(Signed(*world->rotated, {.key = &*world->rotated_old_key})); },
       nullptr, "", "manifest integrity verification failed — .vrfy may have been tampered with", "not_authentic",
       "Not authentic"},
      {"key retired after the signing time",
       [&] {
         // The trusted token puts the signature two hours back, an hour before the key was
         // retired, so the retired key still counts.
         return Place(Signed(*world->rotated,
                               {.key = &*world->rotated_old_key, .timestamp = world->rotated_signed_at}));
       },
       nullptr, "", "", "trusted", "Authentic and trusted"},
      {"retired key with a token of an untrusted authority",
       [&] {
         // The same sidecar as in the case before. Only the list of trusted authorities differs,
         // which leaves the retired key without a trusted time and turns the outcome round.
         return Place(Signed(*world->rotated,
                               {.key = &*world->rotated_old_key, .timestamp = world->rotated_signed_at}));
       },
       [](VerifyOptions& o) { o.trusted_tsas = {"did:web:tsa.elsewhere.example"}; }, "",
       "signature relies on a revoked/historical key without a trusted timestamp — possible back-dating",
       "not_authentic", "Not authentic"},
      {"current key with a token of an untrusted authority", [&] { return Place(Signed(org)); },
       [](VerifyOptions& o) { o.trusted_tsas = {"did:web:tsa.elsewhere.example"}; }, "", "", "trusted",
       "Authentic and trusted"},
      {"disproved audit",
       [&] {
         vrfy::VrfyDocument s = testing::Sign(org, kDocument);
         // The authority signs this token but leaves it out of its log. The token itself is valid,
         // so only the audit, switched on below, can find the fault.
         s.timestamp_proofs.push_back(testing::Token(*world->tsa, s, "", /*log=*/false));
         return Place(s);
       },
       [](VerifyOptions& o) { o.audit = true; }, "",
       "trusted timestamp failed its transparency-log audit: " + world->tsa->Did() +
           " has no record of this token in its transparency log — the TSA signed a time it never committed to",
       "not_authentic", "Not authentic"},
      {"DNS absent", [&] { return Place(Signed(org)); },
       [](VerifyOptions& o) { o.dns_domain = "absent.test"; }, "", "", "trusted", "Authentic and trusted"},
      {"DNS names another DID", [&] { return Place(Signed(org)); },
       [](VerifyOptions& o) { o.dns_domain = "wronguri.test"; }, "", "", "inconsistent",
       "Records disagree — investigate"},
      {"DNS names another key", [&] { return Place(Signed(org)); },
       [](VerifyOptions& o) { o.dns_domain = "wrongkey.test"; }, "", "", "inconsistent",
       "Records disagree — investigate"},
      {"DNS unknown", [&] { return Place(Signed(org)); },
       [](VerifyOptions& o) { o.dns.resolver = "127.0.0.1:" + std::to_string(test::FreePort()); }, "", "",
       "trusted", "Authentic and trusted"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that one case's changes do not reach the next.
    VerifyOptions options = Options();
    if (c.options) {
      c.options(options);
    }
    const Verification v = Verify(c.place(), "", options);
    EXPECT_EQ(v.error ? v.error->Text() : "", c.error);
    EXPECT_EQ(v.result.error, c.failed);
    const VerdictSummary verdict = v.result.Verdict();
    EXPECT_EQ(verdict.badge, c.badge);
    EXPECT_EQ(verdict.headline, c.headline);
    // People see one text for every kind of failure, while the cause is kept in the errors
    // compared above. Trust reads "Not evaluated" even though these signers are listed, because a
    // signature that fails leaves nothing to trust.
    if (c.badge == "not_authentic") {
      EXPECT_EQ(verdict.explanation, not_authentic);
      EXPECT_EQ(v.result.trust.headline, "Not evaluated");
    }
  }
}

TEST_F(EndToEndTest, DNSStatesAndTheirTexts) {
  // One signed document serves all cases, since only the DNS side differs.
  const std::string path = Place(Signed(*world->org));
  const struct {
    std::string_view zone;
    std::string resolver;  // empty: knot
    std::string_view uri;
    std::string_view tlsa;
    std::string_view binding;
    std::string_view explanation;
  } kCases[] = {
      {"absent.test", "", "absent", "absent", kDeclared,
       "The document is genuine and unmodified. The signing key is asserted only by the DID document; no DNS "
       "corroboration is published."},
      {"corroborated.test", "127.0.0.1:" + std::to_string(test::FreePort()), "unknown", "unknown", kDeclared,
       "The document is genuine and unmodified. Whether DNS corroborates the signing key could not be checked."},
      {"aliased.test", "", "absent", "absent", kDeclared,
       "The document is genuine and unmodified. The signing key is asserted only by the DID document; no DNS "
       "corroboration is published."},
      {"wronguri.test", "", "fail", "pass", kDeclared,
       "The signature is valid, but the DNS URI record names a different DID than the signer. This is most often "
       "a key rotated without updating DNS — but it is also exactly what a compromise looks like."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.zone);
    VerifyOptions options = Options(c.zone);
    if (!c.resolver.empty()) {
      options.dns.resolver = c.resolver;
    }
    const Verification v = Verify(path, "", options);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v.result.dns_uri_state, c.uri);
    EXPECT_EQ(v.result.dns_tlsa_state, c.tlsa);
    // Corroboration needs more than a matching key: in wronguri.test the TLSA record passes, yet
    // the binding stays declared because the URI record names another DID. In aliased.test both
    // records are right but stand behind a CNAME, and they count as absent.
    EXPECT_EQ(v.result.authenticity.binding, c.binding);
    EXPECT_EQ(v.result.authenticity.explanation, c.explanation);
  }
}

TEST_F(EndToEndTest, PostQuantumAndTokenFaultsLeaveTheVerdict) {
  vrfy::VrfyDocument pq = Signed(*world->org, {.with_pq = true});
  std::string value = pq.pq_manifest_proof->proof_value;
  // 'A' becomes 'B' and anything else becomes 'A', so the value is sure to change while its length
  // stays the same. Index 20 lies well inside an encoded ML-DSA-44 signature, which is 2420 bytes
  // before encoding.
  value[20] = value[20] == 'A' ? 'B' : 'A';
  pq.pq_manifest_proof->proof_value = value;
  Verification v = Verify(Place(pq), "", Options());
  ASSERT_TRUE(v.ok());
  EXPECT_FALSE(v.result.pq_verified);
  EXPECT_EQ(v.result.Verdict().badge, "trusted");

  // Two trusted tokens two minutes apart: no trusted time, but the current key still verifies.
  vrfy::VrfyDocument sidecar = testing::Sign(*world->org, kDocument);
  const text::Time now = text::Time::Now();
  // The later token is put first on purpose: the detail expected below names the earlier time
  // first, so its order does not follow the sidecar's. Both tokens come from one authority and
  // key, which is why the same method id appears twice.
  sidecar.timestamp_proofs = {testing::Token(*world->tsa, sidecar, testing::TimeText(now.Add(2min))),
                              testing::Token(*world->tsa, sidecar, testing::TimeText(now))};
  v = Verify(Place(sidecar), "", Options());
  ASSERT_TRUE(v.ok());
  // A conflict discards both times instead of picking one of them.
  EXPECT_FALSE(v.result.timestamp_verified);
  EXPECT_TRUE(v.result.timestamp_conflict);
  const std::string vm = world->tsa->Did() + "#" + world->tsa->KeyFragment();
  EXPECT_EQ(v.result.timestamp_conflict_detail,
            "trusted timestamps disagree by 2m0s (" + vm + " says " + testing::TimeText(now) + ", " + vm + " says " +
                testing::TimeText(now.Add(2min)) +
                "); a timestamp authority is faulty or lying, so the signing time cannot be trusted");
  EXPECT_EQ(v.result.authenticity.state, kAuthentic);
  EXPECT_EQ(v.result.Verdict().badge, "trusted");
}

TEST_F(EndToEndTest, RegistryAnswers) {
  const std::string path = Place(Signed(*world->org));
  // The trust bundle was written during suite setup, so registries started here reuse the TLS
  // files of the shared one. With a certificate from a CA outside the bundle they would count as
  // unreachable.
  test::TrustRegistryDoubleOptions shared{.tls_files = world->registry->Tls()};

  auto revoking = test::TrustRegistryDouble::Start(shared);
  ASSERT_TRUE(revoking.has_value());
  (*revoking)->SetEntity(world->org->did, std::string(test::kRegistryStatusRevoked));
  VerifyOptions options = Options();
  // A registry of its own holds the revocation, so the organisation stays listed as usual in the
  // one other tests share.
  options.trust_registries = {RegistryRef(**revoking)};
  Verification v = Verify(path, "", options);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.result.trust.state, kRevoked);
  VerdictSummary verdict = v.result.Verdict();
  EXPECT_EQ(verdict.badge, "revoked");
  EXPECT_EQ(verdict.colour, "red");
  EXPECT_EQ(verdict.headline, "Revoked by a registry you trust");
  EXPECT_EQ(verdict.explanation, world->org->did +
                                     " is listed as revoked or suspended by Test Registry. The signature itself is "
                                     "valid — but the authority that vouched for this signer has withdrawn that "
                                     "authorization.");
  EXPECT_EQ(verdict.remediation, "Do not rely on this document without confirming directly with Test Registry.");

  // This registry answers but has no entities, which gives "unlisted". That differs from one that
  // cannot be reached, further down, where nothing is known about the signer.
  auto empty = test::TrustRegistryDouble::Start(shared);
  ASSERT_TRUE(empty.has_value());
  options.trust_registries = {RegistryRef(**empty)};
  v = Verify(path, "", options);
  ASSERT_TRUE(v.ok());
  verdict = v.result.Verdict();
  EXPECT_EQ(verdict.badge, "unlisted");
  EXPECT_EQ(verdict.colour, "grey");
  EXPECT_EQ(verdict.headline, "Signer not in your registries");
  EXPECT_EQ(verdict.explanation,
            world->org->did + " was checked against 1 trust anchor and is not listed by any of them.");

  // A registry that cannot be reached changes nothing about the verification itself.
  options.trust_registries = {
      {.did = "did:web:gone.example", .name = "Gone", .endpoint = "https://127.0.0.1:" +
                                                                  std::to_string(test::ClosedPort())}};
  // No earlier query went to this registry's DID, so there is no cached answer to fall back on, as
  // the explanation expected below says.
  v = Verify(path, "", options);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.result.error, "");
  EXPECT_EQ(v.result.authenticity.state, kAuthentic);
  EXPECT_EQ(v.result.authenticity.binding, kCorroborated);
  verdict = v.result.Verdict();
  EXPECT_EQ(verdict.badge, "trust_unknown");
  EXPECT_EQ(verdict.colour, "yellow");
  EXPECT_EQ(verdict.headline, "Trust could not be checked");
  EXPECT_THAT(verdict.explanation,
              StartsWith("Whether " + world->org->did + " is vouched for could not be determined: Gone could not be "
                         "queried (Trust registry unreachable, and no cached answer within 72h0m0s)."));
}

TEST_F(EndToEndTest, ADocumentServedUnderAnotherIdIsRefused) {
  testing::Signer impostor = testing::NewSigner(world->nginx->Did("user:mallory"));
  didcore::DIDDocument served = impostor.doc;
  // Only the id is changed. The document keeps the impostor's keys, so the signature would check
  // against it, and the comparison of ids is what stops the impostor from passing as the
  // organisation.
  served.id = world->org->did;  // a document that calls itself the organisation
  world->nginx->PublishDid("user:mallory", didcore::MarshalDIDDocument(served, true));
  const Verification v = Verify(Place(Signed(impostor)), "", Options());
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error->Text(), "DID mismatch: DID document id '" + world->org->did +
                                 "' does not belong to signing DID '" + impostor.did + "'");
  EXPECT_EQ(v.result.Verdict().badge, "not_authentic");
}

// A signer whose server is gone, known only from the snapshot cache.
testing::Signer CachedSigner() {
  // Nothing listens on this port, so the live fetch fails and resolution falls through to the
  // snapshot stored on the next line under the same DID.
  testing::Signer s = testing::NewSigner("did:web:127.0.0.1%3A" + std::to_string(test::ClosedPort()));
  EXPECT_TRUE(cache::Put(cache::kKindDID, s.did, didcore::MarshalDIDDocument(s.doc, false)).has_value());
  return s;
}

TEST_F(EndToEndTest, ConcurrentVerificationsMatchOneByOne) {
  const testing::Signer cached = CachedSigner();
  struct Case {
    std::string path;
    VerifyOptions options;
  };
  std::vector<Case> cases;
  // Four kinds of case, eight of each, are interleaved so that unlike verifications overlap. Of
  // the first kind, every second one is audited: i = 0, 8, 16 and 24.
  for (int i = 0; i < 32; ++i) {
    VerifyOptions options = Options();
    std::string path;
    switch (i % 4) {
      case 0:
        path = Place(Signed(*world->org));
        options.audit = i % 8 == 0;
        break;
      case 1:
        path = Place(Signed(cached));
        break;
      case 2:
        path = Place(Signed(*world->alice), "another text");
        break;
      default:
        path = Place(Signed(*world->rotated, {.key = &*world->rotated_old_key,
                                              .timestamp = world->rotated_signed_at}));
        options.dns_domain = "wronguri.test";
        break;
    }
    cases.push_back({path, options});
  }

  std::vector<std::string> alone;
  for (const Case& c : cases) {
    const Verification v = Verify(c.path, "", c.options);
    // The error text is appended so that a run which fails outright is compared as well, not just
    // its result.
    alone.push_back(Json(v.result) + (v.error ? v.error->Text() : ""));
  }
  std::vector<std::future<std::string>> running;
  for (const Case& c : cases) {
    // The explicit launch policy matters: by default the library may defer a task until get(),
    // which would run the cases one by one. Capturing `c` by reference is sound because `cases` no
    // longer changes and outlives the futures.
    running.push_back(std::async(std::launch::async, [&c] {
      const Verification v = Verify(c.path, "", c.options);
      return Json(v.result) + (v.error ? v.error->Text() : "");
    }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // Results are collected in case order, whatever order they finish in, so each is held against
    // the sequential run of the same case.
    EXPECT_EQ(running[i].get(), alone[i]);
  }
  // Each reports its own resolution: the cached signer from the cache, the others live.
  EXPECT_THAT(alone[1], HasSubstr("\"didFromCache\":true"));
  // Indexes 0 to 3 are the first case of each kind. The member is left out of the JSON when the
  // document came live, so its absence is what to look for.
  EXPECT_THAT(alone[0], ::testing::Not(HasSubstr("didFromCache")));
  EXPECT_THAT(alone[2], HasSubstr("document has been modified"));
  EXPECT_THAT(alone[3], HasSubstr("\"fromHistory\":true"));
}

}  // namespace
}  // namespace quorvane::verifier
