// The chain of checks on one machine: the signer's document from a local did.json, tokens of the TSA double
// resolved in memory, DNS from a scripted server. What each way of failing gives, and the error texts of the
// two entries.
#include "internal/verifier/verifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "internal/crypto/sha256.h"
#include "internal/didcore/keys.h"
#include "internal/dns/key_text.h"
#include "internal/verifier/test_support.h"
#include "platform/json/binding.h"
#include "platform/text/format.h"
#include "platform/text/duration.h"
#include "test/dns_double.h"
#include "test/scoped_env.h"
#include "test/temp_dir.h"
#include "test/tsa_double.h"

namespace quorvane::verifier {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::TsaRoute;
using namespace std::chrono_literals;

// Nothing listens on port 1, so resolving this DID falls back to the local did.json at once.
constexpr std::string_view kSignerDid = "did:web:127.0.0.1%3A1";
// Signing helpers and Place use this text by default, so a test gets a changed document simply by
// passing other content to Place while the sidecar still holds the hash of this one.
constexpr std::string_view kDocument = "the quarterly report, final";
// Compared as a whole, dash included, for a retired key with no token at all and for one whose
// only token comes from an authority that is not trusted.
constexpr std::string_view kBackDating =
    "signature relies on a revoked/historical key without a trusted timestamp — possible back-dating";

class VerifyTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the bodies may dereference tsa_
  // without checking it. The signer is a member initialiser and therefore exists before
  // CorroborateInDNS reads its key.
  void SetUp() override {
    auto started = test::TsaDouble::Start({.tls = false});
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    tsa_ = std::move(*started);
    CorroborateInDNS();
  }

  // Built anew on each call from the current doubles, so a test may alter its copy freely. It
  // can't be called before SetUp has filled tsa_.
  VerifyOptions Options() const {
    VerifyOptions o;
    o.local_did_path = (dir_.Path() / "did.json").string();
    o.trusted_tsas = {tsa_->Did()};
    o.tsa_resolver = tsa_->Resolver();
    o.dns = dns::Options{.resolver = dns_.Address(), .timeout = 2s};
    // The records are published under this name and not under the host in the signer's DID, which
    // is a loopback address. Without it the lookups would not be pointed at the scripted names.
    o.dns_domain = "signer.test";
    return o;
  }

  // Publishes the key that signer_ holds at the moment of the call and replaces the scripted
  // reply. After a rotation it has to be called again, or DNS goes on naming the retired key.
  void CorroborateInDNS() {
    // TLSA 3 1 0 carries the whole public key structure, not a digest of it. For Ed25519 that is a
    // 12-byte header and the 32-byte key, so 44 bytes or 88 hex digits.
    auto hex = dns::PubKeyDERHex(signer_.key.PublicKey().bytes);
    ASSERT_TRUE(hex.has_value());
    dns_.SetReply({.records = {"_did.signer.test. 300 IN URI 1 0 \"" + std::string(kSignerDid) + "\"",
                               "_did.signer.test. 300 IN TLSA 3 1 0 " + *hex}});
  }

  // Place writes the document, its sidecar and the signer's did.json; it gives the document's path.
  std::string Place(const vrfy::VrfyDocument& sidecar, std::string_view document = kDocument) {
    // The file name is the same whatever the content, so a second Place in one test overwrites the
    // document and the sidecar of the first.
    const fs::path path = dir_.Write("report.pdf", document);
    // An EXPECT, because the ASSERT macros return without a value and can't be used in a function
    // that returns a string.
    EXPECT_TRUE(vrfy::Write(sidecar, dir_.Path() / "report.pdf.vrfy").has_value());
    // did.json is written from signer_ as it stands now, so changes to signer_.doc must come
    // before Place to be seen by Verify.
    PlaceDocument();
    return path.string();
  }

  // PlaceDocument writes the signer's did.json and, as every deployment publishes it, its sidecar signed
  // with the signer's current key.
  void PlaceDocument() {
    // One string is both signed and written. Marshalling a second time for the signature would
    // make the pair depend on the two outputs being identical to the byte.
    const std::string bytes = didcore::MarshalDIDDocument(signer_.doc, true);
    dir_.Write("did.json", bytes);
    dir_.Write("did.json.vrfy", Bytes(testing::Sign(signer_, bytes)));
  }

  // Signs kDocument with the signer's current key unless the options name another, then adds one
  // token of the TSA double. The token is made last because it is made for the finished sidecar.
  // Tests that want no token call testing::Sign directly.
  vrfy::VrfyDocument Signed(const testing::SignOptions& options = {}) {
    vrfy::VrfyDocument sidecar = testing::Sign(signer_, kDocument, options);
    sidecar.timestamp_proofs.push_back(testing::Token(*tsa_, sidecar));
    return sidecar;
  }

  // The in-memory form, for the entries that take a sidecar as bytes instead of a path.
  static std::string Bytes(const vrfy::VrfyDocument& sidecar) { return vrfy::Marshal(sidecar); }

  // Must stay above home_env_, whose initialiser reads its path. Members are destroyed in reverse
  // order, so the variable is dealt with before the directory it points to.
  test::TempHome home_;
  test::ScopedEnv home_env_{"QUORVANE_HOME", home_.Path().c_str()};
  test::TempDir dir_;
  std::unique_ptr<test::TsaDouble> tsa_;
  test::DnsDouble dns_;
  // The signer has post-quantum material from the start, but a sidecar carries such a proof only
  // when SignOptions asks for it with with_pq.
  testing::Signer signer_ = testing::NewSigner(std::string(kSignerDid), /*with_pq=*/true);
};

// The baseline for the other tests: every check passes, yet the badge is grey and not green,
// because authenticity and trust are judged apart and no registry is configured to say who the
// signer is.
TEST_F(VerifyTest, AGoodSignatureIsAuthenticAndCorroborated) {
  const Verification v = Verify(Place(Signed()), "", Options());
  // The streamed part is evaluated only when the assertion fails, which is exactly when v.error
  // holds a value. Dereferencing it here on success would not be valid, but that never happens.
  ASSERT_TRUE(v.ok()) << v.error->Text();
  const Result& r = v.result;
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(r.document_integrity && r.did_resolved && r.manifest_integrity && r.signature_valid);
  EXPECT_EQ(r.signer_did, kSignerDid);
  EXPECT_EQ(r.key_id, "active");
  EXPECT_TRUE(r.timestamp_verified);
  EXPECT_THAT(r.timestamp_time, ::testing::EndsWith("Z"));
  // The token's time is the moment of the run, so only its form is checked: UTC with six decimals,
  // 27 characters in all.
  EXPECT_EQ(r.timestamp_time.size(), std::string("2026-03-01T10:00:00.000000Z").size());
  // An authority is reported with the key that signed the token, as DID, '#' and fragment, not by
  // its DID alone.
  EXPECT_EQ(r.timestamp_authorities, std::vector<std::string>{tsa_->Did() + "#" + tsa_->KeyFragment()});
  EXPECT_EQ(r.dns_uri_state, "pass");
  EXPECT_EQ(r.dns_tlsa_state, "pass");
  EXPECT_EQ(r.authenticity.state, kAuthentic);
  EXPECT_EQ(r.authenticity.binding, kCorroborated);
  EXPECT_EQ(r.trust.state, kNotAssessed);
  EXPECT_EQ(r.trust.headline, "No trust anchors configured");
  EXPECT_FALSE(r.did_from_cache);
  EXPECT_FALSE(r.pq_verified);  // the sidecar has no post-quantum proof
  const VerdictSummary verdict = r.Verdict();
  EXPECT_EQ(verdict.badge, "not_assessed");
  EXPECT_EQ(verdict.colour, "grey");
}

// Pairs a given path with its partner: a document leads to its sidecar, a sidecar back to its
// document. The result also depends on what is on disk, as the step in the middle shows.
TEST_F(VerifyTest, ResolvePaths) {
  const fs::path base = dir_.Path();
  const std::string doc = (base / "report.pdf").string();
  EXPECT_EQ(ResolvePaths(doc), std::pair(doc, doc + ".vrfy"));
  EXPECT_EQ(ResolvePaths(doc + ".vrfy"), std::pair(doc, doc + ".vrfy"));
  // The extension is matched without regard to case, and the sidecar path is returned as it was
  // typed.
  EXPECT_EQ(ResolvePaths(doc + ".VRFY"), std::pair(doc, doc + ".VRFY"));
  // A sidecar path given by the caller is taken as it is, with no extension added.
  EXPECT_EQ(ResolvePaths(doc, "/elsewhere/sig"), std::pair(doc, std::string("/elsewhere/sig")));
  // The order matters. Until this file exists, report.pdf.vrfy is read as the sidecar of
  // report.pdf; once it exists, the same argument means a document that has a sidecar of its own.
  dir_.Write("report.pdf.vrfy.vrfy", "{}");
  EXPECT_EQ(ResolvePaths(doc + ".vrfy"), std::pair(doc + ".vrfy", doc + ".vrfy.vrfy"));
  // A dot inside a folder name starts no extension.
  EXPECT_EQ(ResolvePaths("/tmp/a.vrfy/report"), std::pair(std::string("/tmp/a.vrfy/report"),
                                                          std::string("/tmp/a.vrfy/report.vrfy")));
  // A backslash ends a folder name too, whatever platform the test runs on, so the ".vrfy" in the
  // folder is not taken for the file's extension.
  EXPECT_EQ(ResolvePaths("C:\\x.vrfy\\report"), std::pair(std::string("C:\\x.vrfy\\report"),
                                                          std::string("C:\\x.vrfy\\report.vrfy")));
}

// A hash that does not match is a finding about the document, so ok() stays true and the reason is
// in result.error. Error values are kept for runs that could not be carried through.
TEST_F(VerifyTest, AChangedDocumentIsRecordedNotAnError) {
  const std::string path = Place(Signed(), "the quarterly report, FINAL");
  // Read after Place, so that only requests made by Verify itself can change the count. The
  // equality at the end shows that the run stops at the hash and asks nothing of the authority.
  const int asked = tsa_->Requests(TsaRoute::kDidDocument);
  const Verification v = Verify(path, "", Options());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.result.error, "document has been modified");
  EXPECT_FALSE(v.result.document_integrity);
  EXPECT_EQ(v.result.authenticity.state, kInvalid);
  EXPECT_EQ(v.result.trust.state, kNotAssessed);
  EXPECT_EQ(v.result.trust.headline, "Not evaluated");
  EXPECT_EQ(v.result.Verdict().badge, "not_authentic");
  EXPECT_EQ(v.result.Verdict().colour, "red");
  EXPECT_EQ(tsa_->Requests(TsaRoute::kDidDocument), asked);
}

TEST_F(VerifyTest, AMissingDocument) {
  const std::string path = Place(Signed());
  // Only the document goes; the sidecar and did.json stay, so the second half can verify the same
  // files without it.
  fs::remove(path);
  Verification v = Verify(path, "", Options());
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error->Text(), "signed document not found: " + path +
                                 "\nThe .vrfy file is only a detached signature — the original document must sit "
                                 "beside it to check document integrity.");
  // The result is filled in even beside an error value. A caller that shows only the result still
  // gets an invalid signature and not an empty state.
  EXPECT_EQ(v.result.authenticity.state, kInvalid);
  EXPECT_EQ(v.result.trust.headline, "Not evaluated");

  VerifyOptions skip = Options();
  // With the check skipped, document_integrity is reported as true although no file was read. The
  // flag then says that nothing contradicted the hash, not that the document was compared.
  skip.skip_document_check = true;
  v = Verify(path, "", skip);
  ASSERT_TRUE(v.ok()) << v.error->Text();
  EXPECT_TRUE(v.result.document_integrity);
  EXPECT_EQ(v.result.authenticity.state, kAuthentic);
}

TEST_F(VerifyTest, ErrorValuesOfVerify) {
  // Each edit is made after signing and nothing is signed again. The disagreement between the
  // names is still what gets reported, as an error value, and not a failed signature. In the last
  // row the escape byte is removed from the quoted DID while the printable "[2J" after it stays.
  const struct {
    std::string_view name;
    std::function<void(vrfy::VrfyDocument&)> edit;
    std::string_view want;
  } kCases[] = {
      {"proof names another DID",
       [](vrfy::VrfyDocument& s) { s.proof.verification_method = "did:web:other.example#active"; },
       "DID mismatch: proof.verificationMethod 'did:web:other.example#active' does not belong to signing DID "
       "'did:web:127.0.0.1%3A1'"},
      {"manifest proof names another key",
       [](vrfy::VrfyDocument& s) { s.manifest_proof.verification_method = std::string(kSignerDid) + "#other"; },
       "manifestProof.verificationMethod 'did:web:127.0.0.1%3A1#other' does not match proof.verificationMethod "
       "'did:web:127.0.0.1%3A1#active'"},
      {"outside text loses its controls",
       [](vrfy::VrfyDocument& s) { s.proof.verification_method = "did:web:evil\x1b[2J#active"; },
       "DID mismatch: proof.verificationMethod 'did:web:evil[2J#active' does not belong to signing DID "
       "'did:web:127.0.0.1%3A1'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Signed afresh for each row, so that one row's edit does not carry over into the next.
    vrfy::VrfyDocument sidecar = Signed();
    c.edit(sidecar);
    const Verification v = Verify(Place(sidecar), "", Options());
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error->Text(), c.want);
    EXPECT_EQ(v.result.authenticity.state, kInvalid);
    EXPECT_EQ(v.result.trust.state, kNotAssessed);
  }

  dir_.Write("broken.pdf", "x");
  // Valid JSON, but an array where an object is needed. The text shows two layers: the entry's
  // prefix, then the parser's own message.
  dir_.Write("broken.pdf.vrfy", "[1, 2]");
  const Verification broken = Verify((dir_.Path() / "broken.pdf").string(), "", Options());
  ASSERT_FALSE(broken.ok());
  EXPECT_THAT(broken.error->Text(), StartsWith("failed to parse .vrfy file: failed to parse .vrfy JSON"));
  EXPECT_EQ(broken.result.Verdict().badge, "not_authentic");
}

// What a verification came to, in one line, for comparing two ways of reaching it.
std::string Outcome(const Verification& v) {
  // Error and result text are quoted, so an empty one is visible as "" and the expected line
  // starts in the table below can tell it apart from a filled one.
  const Result& r = v.result;
  return text::Sprintf("error %q result %q integrity %v/%v signature %v pq %v time %v dns %s/%s verdict %s/%s/%s",
                       v.ok() ? "" : v.error->Text(), r.error, r.document_integrity, r.manifest_integrity,
                       r.signature_valid, r.pq_verified, r.timestamp_verified, r.dns_uri_state, r.dns_tlsa_state,
                       r.authenticity.state, r.authenticity.binding, r.Verdict().badge);
}

// The path entry and the entry that takes a ready hash must come to the same outcome for the same
// input, including sidecars that do not parse.
TEST_F(VerifyTest, AHashedDocumentAndASidecarInMemoryVerifyAsTheirFilesWould) {
  const std::string good = Bytes(Signed({.with_pq = true}));
  vrfy::VrfyDocument other_did = Signed();
  other_did.proof.verification_method = "did:web:other.example#active";
  // want_start is checked against the path entry first. Comparing the two outcomes alone would
  // also pass if both were wrong in the same way.
  const struct {
    std::string_view name;
    std::string document;
    std::string sidecar;
    std::string_view want_start;
  } kCases[] = {
      {"authentic", std::string(kDocument), good, "error \"\" result \"\" integrity true/true signature true pq true"},
      {"changed document", "the quarterly report, FINAL", good, "error \"\" result \"document has been modified\""},
      {"another DID", std::string(kDocument), Bytes(other_did), "error \"DID mismatch"},
      {"not an object", std::string(kDocument), "[1, 2]", "error \"failed to parse .vrfy file: failed to parse"},
      {"null", std::string(kDocument), "null", "error \"failed to parse .vrfy file: failed to parse"},
      {"not JSON", std::string(kDocument), "{\"payload\":", "error \"failed to parse .vrfy file: failed to parse"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_.Write("report.pdf", c.document);
    // Written raw and not through Place, because several rows are not sidecars at all. That is why
    // PlaceDocument has to be called separately here.
    dir_.Write("report.pdf.vrfy", c.sidecar);
    PlaceDocument();
    auto hash = crypto::HashFile(path);
    ASSERT_TRUE(hash.has_value());
    const std::string from_files = Outcome(Verify(path.string(), "", Options()));
    EXPECT_THAT(from_files, StartsWith(std::string(c.want_start)));
    // Gets the same bytes that were written to the file, and the hash of the file just written, so
    // the way in is the only difference between the two runs.
    EXPECT_EQ(Outcome(VerifyHashed(Context{}, *hash, c.sidecar, Options())), from_files);
  }
}

TEST_F(VerifyTest, AKeyNotInTheDocument) {
  // Both proofs name #other, so the checks of the names against each other pass and the run gets
  // as far as looking the key up. That is why did_resolved is already true when the error comes.
  const Verification v = Verify(Place(Signed({.key_id = "other"})), "", Options());
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error->Text(), "public key 'other' not found in DID document for did:web:127.0.0.1%3A1");
  EXPECT_EQ(v.result.key_id, "other");
  EXPECT_TRUE(v.result.did_resolved);
  EXPECT_EQ(v.result.authenticity.state, kInvalid);
}

TEST_F(VerifyTest, AMethodWithoutFragmentHasNoKeyId) {
  vrfy::VrfyDocument sidecar = Signed();
  // Both methods are cut in the same way. If only one were, the two would no longer match and that
  // mismatch would be the error instead of the failed key lookup.
  sidecar.proof.verification_method = std::string(kSignerDid);
  sidecar.manifest_proof.verification_method = std::string(kSignerDid);
  const Verification v = Verify(Place(sidecar), "", Options());
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.result.key_id, "");
  EXPECT_EQ(v.error->Text(), "public key '' not found in DID document for did:web:127.0.0.1%3A1");
}

TEST_F(VerifyTest, AKeyNotAssertedForSigning) {
  // The list is present but empty, and the key itself stays in the document. The lookup therefore
  // succeeds and it is the assertion check that refuses the key.
  signer_.doc.assertion_method = std::vector<std::string>{};
  const Verification v = Verify(Place(Signed()), "", Options());
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error->Text(),
            "key 'active' is not listed in assertionMethod in the DID document for did:web:127.0.0.1%3A1");
}

TEST_F(VerifyTest, SignatureFailuresAreRecorded) {
  vrfy::VrfyDocument tampered = Signed();
  // The manifest proof covers the payload's fields, so a changed MIME type breaks it even though
  // the document's hash still matches.
  tampered.payload.mime_type = "text/plain";
  Verification v = Verify(Place(tampered), "", Options());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.result.error, "manifest integrity verification failed — .vrfy may have been tampered with");
  EXPECT_FALSE(v.result.manifest_integrity);
  EXPECT_EQ(v.result.authenticity.state, kInvalid);

  // From here the manifest is kept valid and only the payload proof is wrong, to show that the two
  // signatures are checked separately and reported with different texts.
  vrfy::VrfyDocument bad_proof = testing::Sign(signer_, kDocument);
  bad_proof.proof.proof_value = bad_proof.manifest_proof.proof_value;  // a signature, but not of the payload
  // Makes the manifest proof fit the altered sidecar again. Without this step the manifest check
  // would fail first and the signature check would never be reached.
  testing::Resign(bad_proof, signer_.key);
  v = Verify(Place(bad_proof), "", Options());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.result.error, "cryptographic signature verification failed");
  EXPECT_TRUE(v.result.manifest_integrity);
  EXPECT_FALSE(v.result.signature_valid);
  EXPECT_EQ(v.result.authenticity.state, kInvalid);
}

// The post-quantum proof is an addition to the classical ones: a valid one sets pq_verified and
// pq_algo, while a bad one neither fails the run nor lowers the authenticity.
TEST_F(VerifyTest, PostQuantumProof) {
  vrfy::VrfyDocument sidecar = Signed({.with_pq = true});
  ASSERT_TRUE(sidecar.pq_manifest_proof.has_value());
  Verification v = Verify(Place(sidecar), "", Options());
  ASSERT_TRUE(v.ok()) << v.error->Text();
  EXPECT_TRUE(v.result.pq_verified);
  EXPECT_EQ(v.result.pq_algo, "ML-DSA-44");

  // A wrong proof only leaves the flags unset.
  std::string value = sidecar.pq_manifest_proof->proof_value;
  // Swaps one character for one that is certain to differ: an 'A' becomes 'B' and anything else
  // becomes 'A'. The length stays the same.
  value[10] = value[10] == 'A' ? 'B' : 'A';
  sidecar.pq_manifest_proof->proof_value = value;
  v = Verify(Place(sidecar), "", Options());
  ASSERT_TRUE(v.ok());
  EXPECT_FALSE(v.result.pq_verified);
  EXPECT_EQ(v.result.pq_algo, "");
  EXPECT_EQ(v.result.authenticity.state, kAuthentic);

  // A valid proof under another type than ML-DSA-44's is no post-quantum proof.
  for (const std::string type : {"SomeOtherSignature2099", "", "mldsasignature2024"}) {
    SCOPED_TRACE(type);
    // A fresh sidecar, because the one from the step before has a broken proof value. Here the
    // type must be the only thing wrong, and the last of the types differs from a real one by more
    // than nothing only if case counts.
    sidecar = Signed({.with_pq = true});
    sidecar.pq_manifest_proof->type = type;
    v = Verify(Place(sidecar), "", Options());
    ASSERT_TRUE(v.ok());
    EXPECT_FALSE(v.result.pq_verified);
    EXPECT_EQ(v.result.pq_algo, "");
    EXPECT_EQ(v.result.authenticity.state, kAuthentic);
  }

  // VerifyManifestBytes does not look at it.
  sidecar = Signed({.with_pq = true});
  v = VerifyManifestBytes(Bytes(sidecar), signer_.doc, testing::Sha256Hex(kDocument), Options());
  ASSERT_TRUE(v.ok());
  // False in this entry means not examined, so it can't be read as a bad proof. VerifyProofs, by
  // contrast, does set the flag for a sidecar signed with with_pq.
  EXPECT_FALSE(v.result.pq_verified);
}

TEST_F(VerifyTest, NoTokensWithACurrentKeyStillVerifies) {
  // testing::Sign adds no token. A key that is current needs no trusted time, whereas the same
  // sidecar signed with a retired key fails as back-dating in KeyHistoryTest.
  const Verification v = Verify(Place(testing::Sign(signer_, kDocument)), "", Options());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.result.error, "");
  EXPECT_FALSE(v.result.timestamp_verified);
  EXPECT_EQ(v.result.timestamp_time, "");
  EXPECT_EQ(v.result.authenticity.state, kAuthentic);
}

// The timeline behind these tests: signed at now minus 2 h, key retired at now minus 1 h, verified
// now. Both keys go by the same id, so it is the trusted time that decides which of them a sidecar
// is checked against.
class KeyHistoryTest : public VerifyTest {
 protected:
  void SetUp() override {
    // Must come first: it starts the authority and publishes the original key. The rotation then
    // changes signer_, and DNS is published again so that it names the new key.
    VerifyTest::SetUp();
    // The key that signed two hours ago was retired an hour ago.
    retired_at_ = testing::TimeText(text::Time::Now().Add(-1h));
    signed_at_ = testing::TimeText(text::Time::Now().Add(-2h));
    // Leaves the new key in signer_ and hands the old one out through old_key_. Signed() therefore
    // signs with the current key from here on, and only SignedWithOldKey with the retired one.
    testing::Rotate(signer_, retired_at_, &old_key_);
    CorroborateInDNS();
  }
  vrfy::VrfyDocument SignedWithOldKey(std::string_view token_time) {
    // The signing time written here is only the signer's claim. An empty token_time leaves the
    // sidecar without any token, so that nothing backs the claim.
    vrfy::VrfyDocument sidecar = testing::Sign(signer_, kDocument, {.key = &*old_key_, .timestamp = signed_at_});
    if (!token_time.empty()) {
      sidecar.timestamp_proofs.push_back(testing::Token(*tsa_, sidecar, token_time));
    }
    return sidecar;
  }

  std::string retired_at_;
  std::string signed_at_;
  std::optional<crypto::Ed25519PrivateKey> old_key_;
};

TEST_F(KeyHistoryTest, RetiredAfterTheSigningTimeVerifiesWithATrustedTime) {
  // The token's time, two hours ago, lies before the retirement one hour ago, so the old key is
  // found in the history as the one valid then, and the signature holds.
  const Verification v = Verify(Place(SignedWithOldKey(signed_at_)), "", Options());
  ASSERT_TRUE(v.ok()) << v.error->Text();
  EXPECT_EQ(v.result.error, "");
  EXPECT_TRUE(v.result.from_history);
  EXPECT_TRUE(v.result.timestamp_verified);
  EXPECT_EQ(v.result.authenticity.state, kAuthentic);
}

TEST_F(KeyHistoryTest, AHistoryKeyWithoutATrustedTimeIsBackDating) {
  // The proof claims the old time, but nothing trusted vouches for it.
  Verification v = Verify(Place(SignedWithOldKey("")), "", Options());
  // Still not an error value: the checks ran and the finding is recorded, as with a changed
  // document.
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.result.error, kBackDating);
  EXPECT_TRUE(v.result.from_history);
  EXPECT_EQ(v.result.authenticity.state, kInvalid);

  // A token of an authority that is not trusted does not count either.
  VerifyOptions untrusted = Options();
  // The sidecar does carry a genuine token this time, but its authority is missing from the list,
  // so the token is left out and the outcome is the same as with none.
  untrusted.trusted_tsas = {"did:web:tsa.elsewhere.example"};
  v = Verify(Place(SignedWithOldKey(signed_at_)), "", untrusted);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.result.error, kBackDating);
  EXPECT_TRUE(v.result.timestamp_authorities.empty());
}

TEST_F(KeyHistoryTest, DisagreeingTokensWithAHistoryKey) {
  vrfy::VrfyDocument sidecar = SignedWithOldKey(signed_at_);
  auto signed_at = text::ParseRFC3339(signed_at_);
  ASSERT_TRUE(signed_at.has_value());
  // The second token lies five minutes after the first, well beyond the default drift of 60 s.
  // With no single trusted time, it can't be settled whether the retired key was still valid.
  sidecar.timestamp_proofs.push_back(testing::Token(*tsa_, sidecar, testing::TimeText(signed_at->Add(5min))));
  const Verification v = Verify(Place(sidecar), "", Options());
  ASSERT_TRUE(v.ok());
  EXPECT_THAT(v.result.error, StartsWith("signature relies on a revoked/historical key and its trusted timestamps "
                                         "disagree: trusted timestamps disagree by 5m0s ("));
  EXPECT_TRUE(v.result.timestamp_conflict);
  // The recorded error is a fixed prefix followed by the conflict detail, so the two fields can't
  // drift apart unnoticed.
  EXPECT_EQ("signature relies on a revoked/historical key and its trusted timestamps disagree: " +
                v.result.timestamp_conflict_detail,
            v.result.error);
}

TEST_F(KeyHistoryTest, RetiredBeforeTheSigningTimeDoesNotVerify) {
  // Signed now with the key retired an hour ago: the current key is the one valid now, and it does not match.
  vrfy::VrfyDocument sidecar = testing::Sign(signer_, kDocument, {.key = &*old_key_});
  // The token is from now, an hour after the retirement, so the time selects the current key. The
  // signature was made with the other one, which shows up as a manifest failure and not as
  // back-dating.
  sidecar.timestamp_proofs.push_back(testing::Token(*tsa_, sidecar));
  const Verification v = Verify(Place(sidecar), "", Options());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.result.error, "manifest integrity verification failed — .vrfy may have been tampered with");
  EXPECT_FALSE(v.result.from_history);
  EXPECT_EQ(v.result.authenticity.state, kInvalid);
}

// DNS that still names the retired key corroborates what that key signed before the rotation, and nothing
// the current key signs: that is how a host taken over with the genuine key moved into the history looks.
TEST_F(KeyHistoryTest, TheRetiredKeyStillInDNSCorroboratesOnlyWhatItSigned) {
  auto old_hex = dns::PubKeyDERHex(old_key_->PublicKey().bytes);
  ASSERT_TRUE(old_hex.has_value());
  // Replaces what SetUp published: the URI record still names the right DID, and only the key
  // record is out of date.
  dns_.SetReply({.records = {"_did.signer.test. 300 IN URI 1 0 \"" + std::string(kSignerDid) + "\"",
                             "_did.signer.test. 300 IN TLSA 3 1 0 " + *old_hex}});
  const Verification before = Verify(Place(SignedWithOldKey(signed_at_)), "", Options());
  ASSERT_TRUE(before.ok()) << before.error->Text();
  EXPECT_TRUE(before.result.from_history);
  EXPECT_EQ(before.result.dns_tlsa_state, "pass");
  EXPECT_EQ(before.result.authenticity.binding, kCorroborated);

  // Signed() uses the current key, which the TLSA record does not name. Recognising the named key
  // as a retired one lets the result say when it was retired, but the state is still inconsistent.
  const Verification now = Verify(Place(Signed()), "", Options());
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(now.result.dns_tlsa_state, "fail");
  EXPECT_TRUE(now.result.dns_tlsa_retired_key);
  EXPECT_EQ(now.result.dns_tlsa_retired_on, retired_at_);
  EXPECT_EQ(now.result.authenticity.state, kInconsistent);
  // The sidecar beside did.json does exist here, since PlaceDocument writes it, but it is signed
  // with the current key. As DNS names only the old key, it can't vouch for the new one, and the
  // text says so.
  EXPECT_EQ(now.result.authenticity.contradictions,
            std::vector<std::string>{"the DNS TLSA record names a different signing key: it still names the key "
                                     "retired on " + retired_at_ + ", and the document was signed with #active; a "
                                     "did.json.vrfy beside the DID document, signed under a key DNS names, would "
                                     "vouch for #active, but the one published is not signed under a key DNS names"});
}

// The rows set two things apart: a record that contradicts the signer makes the result
// inconsistent, while a missing record or no answer only leaves the binding at declared.
TEST_F(VerifyTest, DNSStates) {
  // The 88 letters stand for 44 bytes, as long as a real Ed25519 entry, so that row differs in the
  // key and not in the length.
  const struct {
    std::string_view name;
    test::DnsDouble::Reply reply;
    std::string_view uri;
    std::string_view tlsa;
    std::string_view state;
    std::string_view binding;
  } kCases[] = {
      {"absent", {}, "absent", "absent", kAuthentic, kDeclared},
      {"URI names another DID", {.records = {"_did.signer.test. 300 IN URI 1 0 \"did:web:other.example\""}}, "fail",
       "absent", kInconsistent, kDeclared},
      {"TLSA names another key",
       {.records = {"_did.signer.test. 300 IN TLSA 3 1 0 " + std::string(88, 'A')}}, "absent", "fail",
       kInconsistent, kDeclared},
      {"no answer", {.behaviour = test::DnsDouble::Behaviour::kSilent}, "unknown", "unknown", kAuthentic,
       kDeclared},
  };
  const std::string path = Place(Signed());
  VerifyOptions options = Options();
  // The silent server makes the client wait out its timeout, so a short one keeps that row quick.
  options.dns.timeout = 300ms;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    dns_.SetReply(c.reply);
    const Verification v = Verify(path, "", options);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v.result.dns_uri_state, c.uri);
    EXPECT_EQ(v.result.dns_tlsa_state, c.tlsa);
    // The missing flags are for records known not to exist. For "unknown" they stay false, because
    // silence proves nothing about what is published.
    EXPECT_EQ(v.result.dns_uri_missing, c.uri == "absent");
    EXPECT_EQ(v.result.dns_tlsa_missing, c.tlsa == "absent");
    EXPECT_EQ(v.result.authenticity.state, c.state);
    EXPECT_EQ(v.result.authenticity.binding, c.binding);
  }
}

TEST_F(VerifyTest, ADocumentNamingAnotherDidIsAnIdentifierMismatch) {
  // Only the document's id is changed; the payload still names the signer's DID. The caller hands
  // the document in, and did_resolved stays false because it is not the one the sidecar asks for.
  signer_.doc.id = "did:web:impostor.example";
  Verification v = VerifyManifestBytes(Bytes(Signed()), signer_.doc, "", Options());
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error->Text(),
            "DID mismatch: DID document id 'did:web:impostor.example' vs payload.did 'did:web:127.0.0.1%3A1'");
  EXPECT_FALSE(v.result.did_resolved);
  EXPECT_EQ(v.result.authenticity.state, kInvalid);
}

TEST_F(VerifyTest, ATimestampAuthorityDocumentNamingAnotherDidIsUnavailable) {
  VerifyOptions options = Options();
  const timestamp::DIDResolver real = tsa_->Resolver();
  // Lets the real resolver answer and then changes the id, so the key in the document is still
  // right. The answer is refused for its name alone and the authority is listed under the DID that
  // was asked for.
  options.tsa_resolver = [real](std::string_view did) -> errors::Result<didcore::DIDDocument> {
    auto doc = real(did);
    if (doc) {
      doc->id = "did:web:someone-else.example";
    }
    return doc;
  };
  const Verification v = Verify(Place(Signed()), "", options);
  ASSERT_TRUE(v.ok());
  EXPECT_FALSE(v.result.timestamp_verified);
  EXPECT_EQ(v.result.timestamp_unavailable, std::vector<std::string>{tsa_->Did()});
  // Losing the trusted time does no harm here, because the signing key is current and needs none.
  EXPECT_EQ(v.result.authenticity.state, kAuthentic);
}

TEST_F(VerifyTest, EachTimestampAuthorityIsResolvedOncePerCall) {
  vrfy::VrfyDocument sidecar = Signed();
  // With the token from Signed() this makes three, all from one authority. Each is reported and
  // audited by itself, yet its DID document is fetched once.
  sidecar.timestamp_proofs.push_back(testing::Token(*tsa_, sidecar));
  sidecar.timestamp_proofs.push_back(testing::Token(*tsa_, sidecar));
  VerifyOptions options = Options();
  options.audit = true;
  std::atomic<int> calls{0};
  const timestamp::DIDResolver real = tsa_->Resolver();
  // Captures by reference, which is sound because calls and real live until the end of the test,
  // after the last use of options.
  options.tsa_resolver = [&](std::string_view did) {
    ++calls;
    return real(did);
  };
  const Verification v = Verify(Place(sidecar), "", options);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.result.timestamp_authorities.size(), 3u);
  EXPECT_EQ(v.result.timestamp_audit.size(), 3u);
  EXPECT_TRUE(v.result.timestamp_audited);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(VerifyTest, ADisprovedAuditEndsTheVerification) {
  vrfy::VrfyDocument sidecar = testing::Sign(signer_, kDocument);
  // The token is properly signed, but the authority does not enter it in its log. Only a run with
  // audit switched on looks for that entry.
  sidecar.timestamp_proofs.push_back(testing::Token(*tsa_, sidecar, "", /*log=*/false));
  VerifyOptions options = Options();
  options.audit = true;
  const Verification v = Verify(Place(sidecar), "", options);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.result.error, "trusted timestamp failed its transparency-log audit: " + tsa_->Did() +
                                " has no record of this token in its transparency log — the TSA signed a time it "
                                "never committed to");
  // The token's own signature did hold, so this stays true although the audit disproved it. A
  // caller must look at the error or the authenticity and not at this flag alone.
  EXPECT_TRUE(v.result.timestamp_verified);
  // False because the run ended before the manifest was checked, not because the manifest is
  // wrong.
  EXPECT_FALSE(v.result.manifest_integrity);
  EXPECT_EQ(v.result.authenticity.state, kInvalid);
}

TEST_F(VerifyTest, AnInvalidTrustedTokenIsRecorded) {
  vrfy::VrfyDocument sidecar = Signed();
  // A trusted authority's token that does not hold ends the run, even though the key is current
  // and the same sidecar with no token at all would verify. Compare
  // NoTokensWithACurrentKeyStillVerifies.
  sidecar.timestamp_proofs[0].time = "2020-01-01T00:00:00Z";  // the TSA did not sign this time
  const Verification v = Verify(Place(sidecar), "", Options());
  ASSERT_TRUE(v.ok());
  EXPECT_THAT(v.result.error, StartsWith("trusted timestamp invalid: "));
  EXPECT_EQ(v.result.authenticity.state, kInvalid);
}

TEST_F(VerifyTest, NonWebSigner) {
  testing::Signer keyed = testing::NewSigner("did:key:z6MkExample");
  vrfy::VrfyDocument sidecar = testing::Sign(keyed, kDocument);
  // This entry is given the DID document and resolves nothing, so it can serve a DID method that
  // Verify can't.
  Verification v = VerifyManifestBytes(Bytes(sidecar), keyed.doc, "", Options());
  ASSERT_TRUE(v.ok()) << v.error->Text();
  // Empty means that DNS was not consulted, as it does not apply to this kind of DID. That differs
  // from "absent", where the question was asked and no record was found.
  EXPECT_EQ(v.result.dns_uri_state, "");
  EXPECT_EQ(v.result.dns_tlsa_state, "");
  EXPECT_EQ(v.result.authenticity.binding, kDeclared);
  EXPECT_EQ(v.result.authenticity.explanation,
            "The document is genuine and unmodified. The signing key is asserted only by the DID document; no DNS "
            "corroboration is published.");

  // Lets Place write the did.json of this signer. The move comes after the last use of keyed, and
  // the sidecar made from it earlier is independent of it.
  signer_ = std::move(keyed);
  v = Verify(Place(sidecar), "", Options());
  ASSERT_FALSE(v.ok());
  EXPECT_THAT(v.error->Text(), StartsWith("failed to resolve DID: not a did:web DID: \"did:key:z6MkExample\""));
}

TEST_F(VerifyTest, ManifestBytesEntry) {
  const vrfy::VrfyDocument sidecar = Signed();
  const std::string hash = testing::Sha256Hex(kDocument);

  // An empty expected hash means that the caller makes no claim about the document; the comparison
  // is left out and document_integrity is reported as true.
  Verification v = VerifyManifestBytes(Bytes(sidecar), signer_.doc, "", Options());
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v.result.document_integrity);
  EXPECT_TRUE(v.result.did_resolved);
  EXPECT_FALSE(v.result.did_from_cache);
  EXPECT_EQ(v.result.authenticity.state, kAuthentic);

  const int asked = tsa_->Requests(TsaRoute::kDidDocument);
  // A digest of the right length that does not match the payload's. The run stops there, which is
  // why did_resolved is false although the document was handed in.
  v = VerifyManifestBytes(Bytes(sidecar), signer_.doc, std::string(64, '0'), Options());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.result.error, "document has been modified");
  EXPECT_FALSE(v.result.did_resolved);
  EXPECT_EQ(tsa_->Requests(TsaRoute::kDidDocument), asked);  // before any time or key step

  // No options: the production authority only, 60 s of drift, no audit, no registries.
  v = VerifyManifestBytes(Bytes(sidecar), signer_.doc, hash);
  ASSERT_TRUE(v.ok());
  // The double is not among the default authorities, so its token counts for nothing. The
  // signature still holds, because the key is current.
  EXPECT_FALSE(v.result.timestamp_verified);
  EXPECT_TRUE(v.result.timestamp_audit.empty());
  EXPECT_EQ(v.result.trust.state, kNotAssessed);
  EXPECT_EQ(v.result.trust.headline, "No trust anchors configured");
}

TEST_F(VerifyTest, ErrorTextsOfTheManifestBytesEntry) {
  // These texts are shorter than the ones Verify gives for the same faults, so they are pinned
  // separately. In each row just one of error and failed is filled: either the run ended with an
  // error value or it recorded a failure.
  const struct {
    std::string_view name;
    std::function<void(vrfy::VrfyDocument&)> edit;
    std::string_view error;   // the error value's text, or empty
    std::string_view failed;  // the result's error, or empty
  } kCases[] = {
      {"proof names another DID",
       [](vrfy::VrfyDocument& s) { s.proof.verification_method = "did:web:other.example#active"; },
       "DID mismatch: proof.verificationMethod 'did:web:other.example#active' vs payload.did "
       "'did:web:127.0.0.1%3A1'",
       ""},
      {"manifest proof names another key",
       [](vrfy::VrfyDocument& s) { s.manifest_proof.verification_method = std::string(kSignerDid) + "#other"; },
       "manifestProof.verificationMethod mismatch", ""},
      {"key not in the document",
       [](vrfy::VrfyDocument& s) {
         // Both methods are moved to #other together, since a difference between them would be
         // reported before the key is looked up.
         s.proof.verification_method = std::string(kSignerDid) + "#other";
         s.manifest_proof.verification_method = s.proof.verification_method;
       },
       "public key 'other' not found in DID document", ""},
      {"manifest tampered", [](vrfy::VrfyDocument& s) { s.payload.file_name = "other.pdf"; }, "",
       "manifest integrity verification failed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    vrfy::VrfyDocument sidecar = Signed();
    c.edit(sidecar);
    const Verification v = VerifyManifestBytes(Bytes(sidecar), signer_.doc, "", Options());
    EXPECT_EQ(v.error ? v.error->Text() : "", c.error);
    EXPECT_EQ(v.result.error, c.failed);
    EXPECT_EQ(v.result.authenticity.state, kInvalid);
  }

  Verification v = VerifyManifestBytes("not json", signer_.doc, "", Options());
  ASSERT_FALSE(v.ok());
  EXPECT_THAT(v.error->Text(), StartsWith("failed to parse .vrfy bytes: failed to parse .vrfy JSON"));

  // A copy, so that signer_.doc keeps its list for the steps that follow.
  didcore::DIDDocument unasserted = signer_.doc;
  unasserted.assertion_method = std::vector<std::string>{};
  v = VerifyManifestBytes(Bytes(Signed()), unasserted, "", Options());
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error->Text(), "key 'active' not in assertionMethod");

  vrfy::VrfyDocument bad_proof = testing::Sign(signer_, kDocument);
  bad_proof.proof.proof_value = bad_proof.manifest_proof.proof_value;
  // As in SignatureFailuresAreRecorded, the manifest is made valid again so that the payload proof
  // is the one thing left to fail.
  testing::Resign(bad_proof, signer_.key);
  v = VerifyManifestBytes(Bytes(bad_proof), signer_.doc, "", Options());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.result.error, "signature verification failed");
}

// The proofs alone, against the document in hand: a good sidecar holds with nothing asked of the network
// (its timestamp is not even looked at), and every proof that does not hold is a failure.
TEST_F(VerifyTest, TheProofsAloneHoldOnlyForTheDocumentsOwnKeys) {
  const std::string hash = testing::Sha256Hex(kDocument);
  // Read before the sidecar is even signed, so the later equality covers both making the token and
  // checking the proofs.
  const int asked = tsa_->Requests(TsaRoute::kDidDocument);
  Verification v = VerifyProofs(Bytes(Signed({.with_pq = true})), signer_.doc, hash);
  ASSERT_TRUE(v.ok()) << v.error->Text();
  EXPECT_EQ(v.result.error, "");
  EXPECT_TRUE(v.result.manifest_integrity && v.result.signature_valid && v.result.pq_verified);
  // The sidecar does carry a good token; the flag is false because this entry does not examine
  // tokens.
  EXPECT_FALSE(v.result.timestamp_verified);
  EXPECT_EQ(v.result.dns_uri_state, "");
  EXPECT_EQ(tsa_->Requests(TsaRoute::kDidDocument), asked);

  testing::Signer other = testing::NewSigner("did:web:other.example");
  // Only the copy is rotated. signer_ goes on signing with the key that the copy's document has
  // retired, which gives the row about a key retired since.
  testing::Signer rotated = signer_;
  testing::Rotate(rotated, "2024-01-01T00:00:00Z");
  vrfy::VrfyDocument garbage = testing::Sign(signer_, kDocument);
  garbage.proof.proof_value = "z" + std::string(88, '1');
  // Both proofs are spoilt, and the manifest's is the one reported, since it is checked before the
  // payload's.
  garbage.manifest_proof.proof_value = garbage.proof.proof_value;
  vrfy::VrfyDocument bad_payload = testing::Sign(signer_, kDocument);
  bad_payload.proof.proof_value = bad_payload.manifest_proof.proof_value;
  testing::Resign(bad_payload, signer_.key);
  const struct {
    std::string_view name;
    std::string sidecar;
    // A pointer and not a copy. It refers to signer_ or rotated, and both outlive the table.
    const didcore::DIDDocument* doc;
    std::string expected_hash;
    std::string_view error;   // the error value's text, or empty
    std::string_view failed;  // the result's error, or empty
  } kCases[] = {
      {"garbage proofs", Bytes(garbage), &signer_.doc, hash, "",
       "manifest integrity verification failed — .vrfy may have been tampered with"},
      {"a payload proof that is not the payload's", Bytes(bad_payload), &signer_.doc, hash, "",
       "cryptographic signature verification failed"},
      {"another DID's sidecar", Bytes(testing::Sign(other, kDocument)), &signer_.doc, hash,
       "DID mismatch: DID document id 'did:web:127.0.0.1%3A1' does not belong to signing DID "
       "'did:web:other.example'",
       ""},
      {"a key retired since", Bytes(testing::Sign(signer_, kDocument)), &rotated.doc, hash, "",
       "manifest integrity verification failed — .vrfy may have been tampered with"},
      {"another document", Bytes(testing::Sign(signer_, kDocument)), &signer_.doc, std::string(64, '0'), "",
       "document has been modified"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    v = VerifyProofs(c.sidecar, *c.doc, c.expected_hash);
    EXPECT_EQ(v.error ? v.error->Text() : "", c.error);
    EXPECT_EQ(v.result.error, c.failed);
    EXPECT_EQ(v.result.authenticity.state, kInvalid);
  }
  // A proof that is not there at all.
  std::string no_proof = Bytes(testing::Sign(signer_, kDocument));
  // The opening quote and the lower-case p keep the search from stopping inside "manifestProof".
  const std::string::size_type at = no_proof.find("\"proof\":");
  ASSERT_NE(at, std::string::npos) << no_proof;
  // Eight is the length of the searched text, quotes and colon included. The old proof object
  // follows under the name "ignored", so the bytes remain valid JSON and only the proof is gone.
  v = VerifyProofs(no_proof.substr(0, at) + "\"proof\":null,\"ignored\":" + no_proof.substr(at + 8), signer_.doc,
                   hash);
  // Either way of refusing is accepted, a parse error or a recorded failure. What must not happen
  // is a run with neither.
  EXPECT_FALSE(v.ok() && v.result.error.empty());
  EXPECT_EQ(v.result.authenticity.state, kInvalid);
}

TEST_F(VerifyTest, APassedDeadlineCutsTheNetworkStepsShort) {
  const std::string path = Place(Signed());
  VerifyOptions options = Options();
  // A registry has to be configured for the time limit to show in the trust state; without one the
  // state would be "not assessed" however late it is. Nothing listens at the endpoint.
  options.trust_registries = {{.did = "did:web:registry.example", .endpoint = "https://127.0.0.1:1"}};

  const Verification unbounded = Verify(path, "", options);
  ASSERT_TRUE(unbounded.ok());
  const Verification generous = Verify(Context{.deadline = std::chrono::steady_clock::now() + 1h}, path, "", options);
  ASSERT_TRUE(generous.ok());
  // A deadline of one hour lies beyond the options' own 30 s and must change nothing. Comparing
  // the whole encoded results catches a difference in a field that no single check names.
  EXPECT_EQ(json::WriteCompact(json::Encode(generous.result)), json::WriteCompact(json::Encode(unbounded.result)));

  // Already passed when the call starts. The DNS steps then give "unknown", which contradicts
  // nothing, so the signature stays authentic and only trust is left undetermined.
  const Verification late = Verify(Context{.deadline = std::chrono::steady_clock::now() - 1s}, path, "", options);
  ASSERT_TRUE(late.ok()) << late.error->Text();  // the local did.json still answers
  EXPECT_EQ(late.result.dns_uri_state, "unknown");
  EXPECT_EQ(late.result.dns_tlsa_state, "unknown");
  EXPECT_EQ(late.result.authenticity.state, kAuthentic);
  EXPECT_EQ(late.result.trust.state, kUndetermined);
  EXPECT_THAT(late.result.trust.explanation,
              HasSubstr("(no answer within the verification's time limit of 30s)"));

  // Set before the call, so the run finds it at once. The context keeps only the address, so the
  // flag has to outlive the call.
  std::atomic<bool> cancel{true};
  const Verification cancelled = Verify(Context{.cancel = &cancel}, path, "", options);
  EXPECT_EQ(cancelled.result.trust.state, kUndetermined);
}

// One time limit bounds all of a verification's network work: 30 s, or QUORVANE_VERIFY_DEADLINE as a
// duration above zero; the options' own value comes first, and a caller's earlier deadline stays.
TEST(DeadlineTest, SettingAndDefaults) {
  // Null leaves the variable unset and "" sets it to nothing. Both give 30 s, but only the second
  // counts as a value that can't be used. Blanks around a duration are ignored, so " 1500ms " is
  // 1.5 s.
  const struct {
    const char* value;  // null: unset
    std::chrono::nanoseconds want;
  } kCases[] = {
      {nullptr, 30s}, {"2s", 2s}, {" 1500ms ", 1500ms}, {"0", 30s}, {"-1s", 30s}, {"soon", 30s}, {"", 30s},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    test::ScopedEnv env(std::string(kDeadlineVariable), c.value);
    EXPECT_EQ(DeadlineFromEnvironment(), c.want);
    // Fresh options have no value of their own, so they take the environment's at the time of the
    // call.
    EXPECT_EQ(VerifyOptions{}.Deadline(), c.want);
    EXPECT_EQ(OutOfTime(VerifyOptions{}),
              "no answer within the verification's time limit of " + text::FormatDuration(c.want));
    // A value that is set and cannot be used is named, with what is used instead.
    const bool unusable = c.value != nullptr && c.want == 30s;
    EXPECT_EQ(DeadlineProblem(),
              unusable ? text::Sprintf("QUORVANE_VERIFY_DEADLINE %q cannot be used: it must be a duration above zero, "
                                       "such as 10s or 1m30s, so 30s is used",
                                       c.value)
                       : "");
  }
  VerifyOptions own;
  // Set on the options themselves, so it is taken before the environment and before the default.
  own.deadline = 250ms;
  EXPECT_EQ(own.Deadline(), 250ms);

  // The start is taken before StartContext and the clock is read again after it, so the deadline
  // is held between two bounds however long the call takes.
  const auto before = std::chrono::steady_clock::now();
  const Context started = StartContext(own);
  ASSERT_TRUE(started.deadline.has_value());
  EXPECT_GE(*started.deadline, before + 250ms);
  EXPECT_LE(*started.deadline, std::chrono::steady_clock::now() + 250ms);
  // One second before the start, and so earlier than the 250 ms that the options would allow. The
  // earlier of the two wins, which means that a nested call can't extend its caller's limit.
  const Context outer{.deadline = before - 1s};
  EXPECT_EQ(StartContext(own, outer).deadline, outer.deadline);
  EXPECT_TRUE(Expired(StartContext(own, outer)));
  // An expired context gives 1 ms, not zero or a negative time, so the value can still be used as
  // a timeout. With time left, the smaller of the remainder and the 10 s asked for is given.
  EXPECT_EQ(TimeLeft(StartContext(own, outer), 10s), 1ms);
  EXPECT_LE(TimeLeft(started, 10s), 250ms);
  // A request cut to the deadline that ended a hair before this clock reached it ended by the deadline.
  const Context near{.deadline = std::chrono::steady_clock::now() + kClockSlack / 2};
  EXPECT_FALSE(Expired(near));
  EXPECT_TRUE(RanOut(near));
  EXPECT_TRUE(RanOut(StartContext(own, outer)));
  EXPECT_FALSE(RanOut(Context{.deadline = std::chrono::steady_clock::now() + 10s}));
  EXPECT_FALSE(RanOut(Context{}));
}

}  // namespace
}  // namespace quorvane::verifier
