/*
 * Tests the sidecar from signing to reading back: what Create signs, how the file is laid out and
 * replaced, which edits break which signature, and what ParseBytes accepts. Most tests start from
 * Options, pass it to Create, and then judge the document with Verify, which rebuilds the signed
 * bytes from the document's own fields. One generated key set is shared by all of them, so
 * signature values differ between runs and are checked by verification, not against constants. Two
 * file tests change process-wide settings (the umask, the file size limit) and restore them before
 * asserting, since a failed assertion leaves the test early.
 */
#include "internal/vrfy/vrfy.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/crypto/canonical.h"
#include "internal/crypto/sha256.h"
#include "internal/crypto/verify.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/mldsa44/mldsa44.h"
#include "test/testing.h"

namespace quorvane::vrfy {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kDID = "did:web:example.com";
constexpr std::string_view kTime = "2026-03-14T10:15:00.123456Z";

struct Keys {
  crypto::Ed25519PrivateKey ed;
  mldsa44::KeyPair pq;
};

// The keys are generated on the first call and kept for the whole run, so signing in Options and
// checking in Verify use the same pairs.
const Keys& TestKeys() {
  static const Keys keys = [] {
    auto ed = crypto::Ed25519PrivateKey::Generate();
    auto pq = mldsa44::GenerateKey();
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not
    // compile in a function that returns one.
    EXPECT_TRUE(ed && pq);
    return Keys{std::move(*ed), *pq};
  }();
  return keys;
}

// Reason, location and the mail fields stay empty on purpose: the layout and canonical form tests
// rely on empty optional fields being left out.
CreateOptions Options(bool with_pq) {
  CreateOptions o;
  o.did = std::string(kDID);
  o.key_id = "active";
  o.private_key = TestKeys().ed;
  o.document_hash = std::string(64, 'a');
  // "<", ">" and "&" show whether the writer escapes them, which it must not.
  o.file_name = "report <final> & signed.pdf";
  // Larger than 32 bits can hold (4294967295), so a narrowed file size would show up in the signed
  // text.
  o.file_size = 123456789012;
  o.mime_type = "application/pdf";
  o.timestamp = std::string(kTime);
  o.subject = "Quarterly";
  if (with_pq) {
    o.pq_key_id = "active-pq";
    // The span only points at the key bytes; they belong to the static key set and so outlive the
    // returned options.
    o.pq_private_key = TestKeys().pq.private_key;
  }
  return o;
}

// What a verifier checks, rebuilt from the sidecar alone.
struct Checks {
  bool payload = false;
  bool manifest = false;
  bool pq = false;
};

// Each proof is checked with the test keys, whatever its verification method says. The two
// manifest proofs are checked over the same rebuilt bytes, so an edit to a manifest member fails
// both.
Checks Verify(const VrfyDocument& doc) {
  const auto pub = TestKeys().ed.PublicKey().bytes;
  Checks out;
  auto payload = crypto::CanonicalizeJSON(doc.payload);
  auto manifest = crypto::CanonicalizeJSON(ManifestOf(doc));
  if (!payload || !manifest) {
    // Records a failure without returning, since this function must give a value; the flags then
    // stay false.
    ADD_FAILURE() << "canonicalisation failed";
    return out;
  }
  out.payload = crypto::VerifyEd25519(*payload, doc.proof.proof_value, pub);
  out.manifest = crypto::VerifyEd25519(*manifest, doc.manifest_proof.proof_value, pub);
  // Without a PQ proof the left side is false and nothing is dereferenced, so an absent proof
  // reads the same as a wrong one.
  out.pq = doc.pq_manifest_proof &&
           crypto::VerifyMLDSA44(*manifest, doc.pq_manifest_proof->proof_value, TestKeys().pq.public_key);
  return out;
}

TEST(CreateTest, SignsPayloadAndManifest) {
  auto doc = Create(Options(false));
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  EXPECT_EQ(doc->version, "2.0");
  EXPECT_EQ(doc->type, "VerifiableDocumentSignature");
  EXPECT_EQ(doc->did, kDID);
  EXPECT_EQ(doc->payload.did, kDID);
  EXPECT_EQ(doc->payload.hash_algorithm, "SHA-256");
  EXPECT_EQ(doc->payload.bcc_recipients, "");
  EXPECT_TRUE(doc->notice.empty());
  EXPECT_TRUE(doc->timestamp_proofs.empty());
  EXPECT_FALSE(doc->pq_manifest_proof.has_value());

  // The proof value is taken from the result itself because the key is new in each run. The
  // comparison therefore tests the other four members, and Verify below tests the value.
  const Proof want_proof{.type = "Ed25519Signature2020", .created = std::string(kTime),
                         .verification_method = "did:web:example.com#active", .proof_purpose = "assertionMethod",
                         .proof_value = doc->proof.proof_value};
  EXPECT_EQ(doc->proof, want_proof);
  EXPECT_EQ(doc->manifest_proof.proof_purpose, "authentication");
  EXPECT_EQ(doc->manifest_proof.verification_method, want_proof.verification_method);
  EXPECT_EQ(doc->manifest_proof.created, kTime);
  auto checks = Verify(*doc);
  EXPECT_TRUE(checks.payload);
  EXPECT_TRUE(checks.manifest);
}

TEST(CreateTest, SignsTheDocumentedCanonicalBytes) {
  auto doc = Create(Options(false));
  ASSERT_TRUE(doc.has_value());
  auto payload = crypto::CanonicalizeJSON(doc->payload);
  ASSERT_TRUE(payload.has_value());
  // The canonical form has sorted keys and no white space: fileName comes before hashAlgorithm,
  // although the file has them the other way round. Empty optional fields are missing here too, so
  // dropping the omit rule from one of them would change the signed bytes and break existing
  // signatures.
  EXPECT_EQ(*payload, R"({"did":"did:web:example.com","documentHash":")" + std::string(64, 'a') +
                          R"(","fileName":"report <final> & signed.pdf","fileSize":123456789012,)"
                          R"("hashAlgorithm":"SHA-256","mimeType":"application/pdf","subject":"Quarterly",)"
                          R"("timestamp":"2026-03-14T10:15:00.123456Z"})");
  auto manifest = crypto::CanonicalizeJSON(ManifestOf(*doc));
  ASSERT_TRUE(manifest.has_value());
  EXPECT_THAT(*manifest, StartsWith(R"({"did":"did:web:example.com","payload":{"did":)"));
  // The payload proof, with its value, stands inside the signed manifest, and the version closes
  // the text because it sorts last.
  EXPECT_THAT(*manifest, HasSubstr(R"(},"proof":{"created":"2026-03-14T10:15:00.123456Z","proofPurpose":)"
                                   R"("assertionMethod","proofValue":")" +
                                   doc->proof.proof_value +
                                   R"(","type":"Ed25519Signature2020","verificationMethod":)"
                                   R"("did:web:example.com#active"},"type":"VerifiableDocumentSignature",)"
                                   R"("version":"2.0"})"));
}

// Each case starts from full PQ options and takes away the id or the key. A half-given pair must
// still produce a valid sidecar with two Ed25519 proofs.
TEST(CreateTest, PostQuantumProofNeedsBothIdAndKey) {
  const struct {
    std::string_view name;
    bool id, key;
    std::string_view version;
  } kCases[] = {
      {"both", true, true, "3.0"}, {"id only", true, false, "2.0"}, {"key only", false, true, "2.0"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CreateOptions o = Options(true);
    if (!c.id) {
      o.pq_key_id.clear();
    }
    if (!c.key) {
      o.pq_private_key = {};
    }
    auto doc = Create(o);
    ASSERT_TRUE(doc.has_value()) << doc.error().Text();
    EXPECT_EQ(doc->version, c.version);
    EXPECT_EQ(doc->pq_manifest_proof.has_value(), c.version == "3.0");
    auto checks = Verify(*doc);
    EXPECT_TRUE(checks.payload && checks.manifest);
    // This also shows that the "2.0" cases have no PQ proof that verifies.
    EXPECT_EQ(checks.pq, c.version == "3.0");
    if (doc->pq_manifest_proof) {
      EXPECT_EQ(doc->pq_manifest_proof->type, "MLDSASignature2024");
      EXPECT_EQ(doc->pq_manifest_proof->verification_method, "did:web:example.com#active-pq");
      EXPECT_EQ(doc->pq_manifest_proof->proof_purpose, "authentication");
      EXPECT_EQ(doc->pq_manifest_proof->created, kTime);
    }
  }
}

TEST(CreateTest, FailuresNameTheStep) {
  CreateOptions no_key = Options(false);
  // Without the key Create stops at its first signature, so the error names the payload step.
  no_key.private_key.reset();
  auto a = Create(no_key);
  ASSERT_FALSE(a.has_value());
  EXPECT_THAT(a.error().Text(), StartsWith("failed to sign payload: "));

  CreateOptions bad_pq = Options(true);
  // An ML-DSA-44 packed private key has 2560 bytes, so 100 cannot be one. The vector must live
  // until Create returns, as the options only point at it.
  std::vector<std::uint8_t> short_key(100, 1);
  bad_pq.pq_private_key = short_key;
  auto b = Create(bad_pq);
  ASSERT_FALSE(b.has_value());
  // Both Ed25519 signatures succeed before this step, yet the result is an error and not a partly
  // signed document.
  EXPECT_THAT(b.error().Text(), StartsWith("failed to create PQ manifest proof: "));
  ASSERT_NE(b.error().Cause(), nullptr);
}

class SidecarFileTest : public ::testing::Test {
 protected:
  std::filesystem::path Path() const { return dir_.Path() / "report.pdf.vrfy"; }
  // GoogleTest builds a new fixture for each test, so each one gets its own directory object.
  test::TempDir dir_;
};

TEST_F(SidecarFileTest, WriteGivesTheLayout) {
  auto doc = Create(Options(true));
  ASSERT_TRUE(doc.has_value());
  ASSERT_TRUE(Write(*doc, Path()));
  std::string text = dir_.Read("report.pdf.vrfy");
  // Create leaves the notice empty, so the rule of 73 signs at the top shows that Write put in the
  // default one.
  EXPECT_THAT(text, StartsWith("{\n  \"_notice\": [\n    \"" + std::string(73, '=') + "\",\n"));
  EXPECT_TRUE(text.ends_with("}\n")) << text.substr(text.size() - 10);
  EXPECT_FALSE(text.ends_with("\n\n"));
  EXPECT_THAT(text, HasSubstr(R"("fileName": "report <final> & signed.pdf")"));
  // Empty lists and empty optional strings leave no key behind at all, not an empty value.
  EXPECT_THAT(text, Not(HasSubstr("timestampProofs")));
  EXPECT_THAT(text, Not(HasSubstr("bccRecipients")));

  auto root = json::Parse(text);
  ASSERT_TRUE(root.has_value());
  std::vector<std::string> keys;
  for (const auto& [k, v] : root->members()) {
    keys.push_back(k);
  }
  // The parsed members keep the file's order, so this pins the order of the fields in
  // VrfyDocument::JsonFields.
  EXPECT_THAT(keys, ::testing::ElementsAre("_notice", "version", "type", "did", "payload", "proof", "manifestProof",
                                           "pqManifestProof"));
  std::vector<std::string> payload_keys;
  for (const auto& [k, v] : root->Find("payload")->members()) {
    payload_keys.push_back(k);
  }
  // Eight of the fourteen payload fields remain: the seven that are always written, and the
  // subject, the one optional field that Options fills.
  EXPECT_THAT(payload_keys, ::testing::ElementsAre("did", "documentHash", "hashAlgorithm", "timestamp", "fileName",
                                                   "fileSize", "mimeType", "subject"));

  const auto& notice = DefaultNotice();
  ASSERT_EQ(notice.size(), 21u);
  const std::string rule(73, '=');
  EXPECT_EQ(notice[0], rule);
  EXPECT_EQ(notice[1], " Quorvane(TM) - Digital Document Verification Manifest");
  EXPECT_EQ(notice[4], rule);
  EXPECT_EQ(notice[5], "");
  EXPECT_EQ(notice[6], " This .vrfy file is a cryptographic proof of authenticity and integrity");
  EXPECT_EQ(notice[7], " for the accompanying document.");
  EXPECT_EQ(notice[8], "");
  EXPECT_EQ(notice[9], " To verify this document, download the Quorvane verification toolkit:");
  EXPECT_THAT(notice[10], StartsWith("     http"));
  EXPECT_EQ(notice[11], "");
  // Entries 12 to 17 are the long paragraph; only the leading blank and some text after it are
  // required, so its wording can change freely.
  for (int i = 12; i < 18; ++i) {
    EXPECT_THAT(notice[i], StartsWith(" "));
    EXPECT_GT(notice[i].size(), 1u);
  }
  EXPECT_EQ(notice[18], "");
  EXPECT_EQ(notice[19], " This notice is informational and is not covered by the signature.");
  EXPECT_EQ(notice[20], rule);

  auto back = Parse(Path());
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  VrfyDocument want = *doc;
  // Write does not touch the caller's document, so the notice has to be added before the two can
  // be equal.
  want.notice = notice;
  EXPECT_EQ(*back, want);
  auto checks = Verify(*back);
  EXPECT_TRUE(checks.payload && checks.manifest && checks.pq);
}

TEST_F(SidecarFileTest, KeepsOwnNoticeAndTokens) {
  auto doc = Create(Options(false));
  ASSERT_TRUE(doc.has_value());
  // A notice that is not empty must be written as it is, without the default block.
  doc->notice = {"signed by the test"};
  doc->timestamp_proofs.push_back({.type = "RFC3161", .time = "t", .nonce = "n", .message_imprint = "m",
                                   .hash_algorithm = "SHA-256", .verification_method = "did:web:tsa#k",
                                   .proof_purpose = "timestamping", .proof_value = "v"});
  ASSERT_TRUE(Write(*doc, Path()));
  std::string text = dir_.Read("report.pdf.vrfy");
  EXPECT_THAT(text, StartsWith("{\n  \"_notice\": [\n    \"signed by the test\"\n  ],"));
  // The timestamp list is the last field, so the file ends by closing the token, the list and the
  // document, at four, two and no blanks.
  EXPECT_TRUE(text.ends_with("    }\n  ]\n}\n"));
  auto back = Parse(Path());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *doc);
}

TEST_F(SidecarFileTest, FileModeFollowsTheUmask) {
  auto doc = Create(Options(false));
  ASSERT_TRUE(doc.has_value());
  // 0666 less 022 is 0644, and less 077 is 0600. The second round replaces the file left by the
  // first, so the mode has to follow the current umask and not the old file.
  for (mode_t mask : {mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    // The umask belongs to the whole process, so it is put back before any assertion can end the
    // test.
    mode_t old = ::umask(mask);
    auto written = Write(*doc, Path());
    ::umask(old);
    ASSERT_TRUE(written);
    struct stat st {};
    ASSERT_EQ(::stat(Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  }
}

// A plain truncate-and-write would leave half a sidecar when the write fails part-way; here the file size
// limit makes every write past 1 KiB fail, and the good sidecar must still be there, whole.
TEST_F(SidecarFileTest, FailedRewriteLeavesTheOldSidecar) {
  auto doc = Create(Options(false));
  ASSERT_TRUE(doc.has_value());
  doc->notice = {"short"};
  ASSERT_TRUE(Write(*doc, Path()));
  const std::string good = dir_.Read("report.pdf.vrfy");
  // The good file must fit under the limit set below, or the test would prove nothing about the
  // larger rewrite.
  ASSERT_LT(good.size(), 1500u);

  doc->notice.clear();  // the default notice makes the new file larger than the limit
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process. With it ignored, a write beyond the limit returns an
  // error that Write can report.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit goes down. The hard limit stays, so the old value can be restored without
  // special rights.
  small.rlim_cur = 1500;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto written = Write(*doc, Path());
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);

  // The assertions wait until the limit and the signal handler are restored, so a failure here
  // does not disturb later tests.
  ASSERT_FALSE(written.has_value());
  EXPECT_THAT(written.error().Text(), StartsWith("failed to create .vrfy file: "));
  EXPECT_EQ(dir_.Read("report.pdf.vrfy"), good);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_.Path())) {
    names.push_back(e.path().filename().native());
  }
  // The listing covers the whole directory, so a leftover temporary file of whatever name would
  // fail the test.
  EXPECT_THAT(names, ::testing::ElementsAre("report.pdf.vrfy")) << "no temporary file left behind";
}

TEST_F(SidecarFileTest, WriteIntoMissingDirectoryFails) {
  auto doc = Create(Options(false));
  ASSERT_TRUE(doc.has_value());
  // Write does not create missing parent directories; the caller must have them in place.
  auto written = Write(*doc, dir_.Path() / "absent" / "x.vrfy");
  ASSERT_FALSE(written.has_value());
  EXPECT_THAT(written.error().Text(), StartsWith("failed to create .vrfy file: "));
}

// Edits a parsed copy of a written sidecar and tells which signatures still hold.
TEST(TamperTest, SignaturesCoverWhatTheyShould) {
  auto signed_doc = Create(Options(true));
  ASSERT_TRUE(signed_doc.has_value());
  auto bytes = Marshal(*signed_doc);
  // The three wanted flags stand for payload, manifest and PQ proof. A payload edit breaks all
  // three, because the manifest contains the payload. An edit to the version, type, outer DID or
  // payload proof leaves the payload signature valid and breaks only the two over the manifest.
  // Replacing one manifest proof's value does not affect the other. An added bcc field counts as a
  // payload edit because a filled optional field adds a key to the signed bytes.
  const struct {
    std::string_view name;
    std::function<void(VrfyDocument&)> edit;
    Checks want;
  } kCases[] = {
      {"untouched", [](VrfyDocument&) {}, {true, true, true}},
      {"notice", [](VrfyDocument& d) { d.notice = {"changed"}; }, {true, true, true}},
      {"timestamp tokens", [](VrfyDocument& d) { d.timestamp_proofs.push_back({.type = "x"}); }, {true, true, true}},
      {"payload mimeType", [](VrfyDocument& d) { d.payload.mime_type = "text/plain"; }, {false, false, false}},
      {"payload fileSize", [](VrfyDocument& d) { d.payload.file_size += 1; }, {false, false, false}},
      {"payload hash", [](VrfyDocument& d) { d.payload.document_hash[0] = 'b'; }, {false, false, false}},
      {"payload bcc added", [](VrfyDocument& d) { d.payload.bcc_recipients = "x@y"; }, {false, false, false}},
      {"manifest version", [](VrfyDocument& d) { d.version = "2.0"; }, {true, false, false}},
      {"manifest type", [](VrfyDocument& d) { d.type = "Other"; }, {true, false, false}},
      {"manifest did", [](VrfyDocument& d) { d.did = "did:web:evil.example"; }, {true, false, false}},
      {"proof created", [](VrfyDocument& d) { d.proof.created = "2020-01-01T00:00:00Z"; }, {true, false, false}},
      {"manifest proof value",
       [](VrfyDocument& d) { d.manifest_proof.proof_value = d.proof.proof_value; },
       {true, false, true}},
      {"pq proof value", [](VrfyDocument& d) { d.pq_manifest_proof->proof_value[5] ^= 1; }, {true, true, false}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case parses its own copy, so edits do not add up from one case to the next.
    auto doc = ParseBytes(bytes);
    ASSERT_TRUE(doc.has_value());
    c.edit(*doc);
    // The edited document goes through text once more, so the checks see what a reader of the
    // changed file would get.
    auto reread = ParseBytes(Marshal(*doc));
    ASSERT_TRUE(reread.has_value());
    auto got = Verify(*reread);
    EXPECT_EQ(got.payload, c.want.payload);
    EXPECT_EQ(got.manifest, c.want.manifest);
    EXPECT_EQ(got.pq, c.want.pq);
  }
}

// Signatures cover the canonical form of the decoded fields, not the file's text, so another tool
// may reorder or reformat a sidecar without breaking it.
TEST(TamperTest, KeyOrderAndLayoutInTheFileDoNotCount) {
  auto signed_doc = Create(Options(true));
  ASSERT_TRUE(signed_doc.has_value());
  auto root = json::Parse(Marshal(*signed_doc));
  ASSERT_TRUE(root.has_value());
  // Reverse every object's members and write it on one line.
  std::function<void(json::Value&)> reverse = [&](json::Value& v) {
    // Only objects are entered. Arrays keep their order, which carries meaning, unlike that of
    // object members.
    if (v.is_object()) {
      std::ranges::reverse(v.members());
      for (auto& [k, item] : v.members()) {
        reverse(item);
      }
    }
  };
  reverse(*root);
  auto doc = ParseBytes(json::WriteCompact(*root, false));
  ASSERT_TRUE(doc.has_value());
  auto got = Verify(*doc);
  EXPECT_TRUE(got.payload && got.manifest && got.pq);
}

TEST(ParseBytesTest, DropsCommentLines) {
  auto doc = Create(Options(false));
  ASSERT_TRUE(doc.has_value());
  std::string text = Marshal(*doc);
  std::string commented = "// made by an older version\n";
  // Puts a remark after each line of the sidecar. Marshal ends with a line feed, so find succeeds
  // for every line and the loop ends exactly at the end of the text.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t nl = text.find('\n', start);
    commented += text.substr(start, nl - start + 1);
    // The offset's parity picks between tabs and blanks as indentation. The second remark holds a
    // quote and braces, which would upset the parser if any of it were left in.
    commented += (start % 2 == 0) ? "\t\t// a remark, indented by tabs\n" : "   // a remark \"}{\n";
    start = nl + 1;
  }
  auto back = ParseBytes(commented);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  // Only the payload is compared, because the parsed copy has the default notice and the original
  // has none.
  EXPECT_EQ(back->payload, doc->payload);
  EXPECT_TRUE(Verify(*back).manifest);

  // The kept lines are "a" and "b // not a comment"; slashes after other text do not count. The
  // last two lines are dropped together with the line feeds before them.
  EXPECT_EQ(StripCommentLines("a\n  //x\nb // not a comment\n//\n\t//y"), "a\nb // not a comment");
  EXPECT_EQ(StripCommentLines(""), "");
  // The double slashes here stand inside a string on a line that starts with "{", so the value
  // must come through uncut.
  auto url = ParseBytes(R"({"did":"http://x//y", "version": "2.0"})");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->did, "http://x//y");
}

TEST(ParseBytesTest, FoldsTheLegacyTimestamp) {
  // The token gives only three of the eight fields; the missing ones do not make it fail to
  // decode.
  constexpr std::string_view kToken = R"({"type":"RFC3161","time":"t1","proofValue":"v1"})";
  auto legacy = ParseBytes(std::string(R"({"version":"2.0","timestampProof":)") + std::string(kToken) + "}");
  ASSERT_TRUE(legacy.has_value()) << legacy.error().Text();
  ASSERT_EQ(legacy->timestamp_proofs.size(), 1u);
  EXPECT_EQ(legacy->timestamp_proofs[0].time, "t1");
  EXPECT_EQ(legacy->timestamp_proofs[0].proof_value, "v1");

  // When both forms are present the list wins, and the single token is dropped, not appended.
  auto both = ParseBytes(std::string(R"({"timestampProofs":[{"time":"a"},{"time":"b"}],"timestampProof":)") +
                         std::string(kToken) + "}");
  ASSERT_TRUE(both.has_value());
  ASSERT_EQ(both->timestamp_proofs.size(), 2u);
  EXPECT_EQ(both->timestamp_proofs[0].time, "a");

  // A legacy value of the wrong type is passed over, and the sidecar still parses with no tokens.
  auto not_object = ParseBytes(R"({"timestampProof":"x"})");
  ASSERT_TRUE(not_object.has_value());
  EXPECT_TRUE(not_object->timestamp_proofs.empty());
}

TEST(ParseBytesTest, RefusesWhatIsNotASidecar) {
  // "null" and "[]" are valid JSON and are refused only by the object check. The comment-only
  // input is empty once stripped, so it fails like the first case. The quoted file size parses but
  // cannot be decoded as a number.
  const struct {
    std::string_view name, in;
  } kCases[] = {
      {"empty", ""},
      {"array", "[]"},
      {"null", "null"},
      {"only comments", "// nothing\n// here\n"},
      {"file size as text", R"({"payload":{"fileSize":"12"}})"},
      {"trailing garbage", R"({} x)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ParseBytes(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Text(), StartsWith("failed to parse .vrfy JSON: "));
  }
  auto missing = Parse("/nonexistent/dir/x.vrfy");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Text(), StartsWith("failed to read .vrfy file: "));
  // The wrapped error must still be recognisable as a missing file, so callers can tell that from
  // other read failures.
  EXPECT_TRUE(errors::IsNotExist(missing.error()));
}

TEST(ParseBytesTest, IgnoresUnknownKeysAndVersion) {
  // An unknown version or type is accepted, and unknown keys are skipped inside the payload as
  // well as at the top. A caller that cares about the version must check it after parsing.
  auto got = ParseBytes(R"({"version":"9.9","type":"X","extra":[1,2],"payload":{"did":"d","new":true}})");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->version, "9.9");
  EXPECT_EQ(got->payload.did, "d");
}

}  // namespace
}  // namespace quorvane::vrfy
