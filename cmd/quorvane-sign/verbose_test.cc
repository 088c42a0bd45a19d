// The verbose report's sections, checked whole against the texts a user reads.
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/quorvane-sign/verbose_report.h"
#include "test/temp_dir.h"

namespace quorvane::sign {
namespace {

// Shared by the tests below with both key ids set, so the ML-DSA lines appear by default. A test
// that wants the Ed25519-only report copies the struct and clears pq_key_id in the copy, because
// this one is const.
const SignerFacts kFacts{.active_profile = "acme",
                         .did = "did:web:acme.example",
                         .key_id = "active",
                         .key_type = "org",
                         .private_key_path = "/home/u/.quorvane/keys/acme.key",
                         .pq_key_id = "active-pq"};

// The authority must be a bare DID, since "#tsa-key" is appended here. The step lines of the
// report print the DID without that fragment and the token section prints it whole, so both forms
// are checked from one argument. The imprint and the proof value are longer than 24 bytes, so they
// reach the report shortened.
vrfy::TimestampProof Token(std::string authority, std::string time) {
  return {.type = "TrustedTimestamp2024",
          .time = std::move(time),
          .nonce = "nonce-1",
          .message_imprint = std::string(64, 'a'),
          .hash_algorithm = "sha256",
          .verification_method = std::move(authority) + "#tsa-key",
          .proof_purpose = "timestamping",
          .proof_value = "cHJvb2YtdmFsdWUtb2YtdGhlLXRzYS10b2tlbg=="};
}

// Unlike Token, this takes the complete verification method with its fragment. The 36-byte proof
// value is over the limit of Shorten, so the report shows its first 12 and last 8 bytes.
vrfy::Proof Proof(std::string type, std::string vm) {
  return {.type = std::move(type),
          .created = "2026-03-01T10:00:00Z",
          .verification_method = std::move(vm),
          .proof_purpose = "assertionMethod",
          .proof_value = "c2lnbmF0dXJlLWJ5dGVzLW9mLWVkMjU1MTk="};
}

// The limit is inclusive: 24 bytes stay as they are, while 25 bytes become the first 12, an
// ellipsis and the last 8, which drops the 5 in the middle. Sizes are in bytes, and the ellipsis
// itself takes three in UTF-8.
TEST(VerboseReportTest, ShortenKeepsUpTo24BytesWhole) {
  const std::string hash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // Of the 64 digits, the first 12 end at "b" and the last 8 start at "8", which gives
  // 0123456789ab…89abcdef.
  EXPECT_EQ(Shorten(hash), "0123456789ab…89abcdef");
  EXPECT_EQ(Shorten(std::string(24, 'x')), std::string(24, 'x'));
  EXPECT_EQ(Shorten(std::string(25, 'x')), std::string(12, 'x') + "…" + std::string(8, 'x'));
  EXPECT_EQ(Shorten(""), "");
}

TEST(VerboseReportTest, MIMEComesFromTheExtensionOfTheLastElementOnly) {
  struct Case {
    std::string path;
    std::string mime;
  };
  // The fallback is application/octet-stream for a missing, unknown or empty extension. In
  // "dir.pdf/file" the dot belongs to the directory, so it must not make the file a PDF, and
  // "notes." has a dot with nothing after it.
  for (const Case& c : std::vector<Case>{{"docs/contract.pdf", "application/pdf"},
                                         {"README", "application/octet-stream"},
                                         {"data.unknownext", "application/octet-stream"},
                                         {"a.b\\c", "application/octet-stream"},
                                         {"dir.pdf/file", "application/octet-stream"},
                                         {"notes.", "application/octet-stream"}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(DetectMIMEVerbose(c.path), c.mime);
  }
}

// An entry counts only if it ends in "#" plus the whole key id. A looser comparison would report a
// key as listed when only a similarly named one is.
TEST(VerboseReportTest, KeyInAssertionMethodComparesTheFragmentExactly) {
  didcore::DIDDocument doc;
  // A new document has no assertionMethod list at all, which is different from an empty one; the
  // function must answer false without reading it.
  EXPECT_FALSE(KeyInAssertionMethod(doc, "active"));
  // Only the third entry can match "active": the first has another fragment and the second has no
  // "#". With two "#" in the entry, the part after the last one decides.
  doc.assertion_method = std::vector<std::string>{"did:web:a#old", "active", "did:web:a#x#active"};
  EXPECT_TRUE(KeyInAssertionMethod(doc, "active"));
  EXPECT_FALSE(KeyInAssertionMethod(doc, "activ"));
  // Without the third entry the answer turns to false, which shows that neither the bare "active"
  // nor the longer "active2" was what matched before.
  doc.assertion_method = std::vector<std::string>{"active", "did:web:a#active2"};
  EXPECT_FALSE(KeyInAssertionMethod(doc, "active"));
}

// The returned text starts with a space because callers append it directly to a path. A missing
// file gives a text too, not an error, so the report can go on.
TEST(VerboseReportTest, FileStatInfo) {
  test::TempDir dir;
  EXPECT_EQ(FileStatInfo(dir.Write("a.txt", "12345")), " (5 bytes)");
  EXPECT_EQ(FileStatInfo(dir.Path() / "missing"), " (not found)");
}

TEST(VerboseReportTest, HeaderAndInputsWithSortedMetadata) {
  test::TempDir dir;
  const std::string doc = dir.Write("contract.pdf", "terms\n").native();
  std::ostringstream out;
  PrintSignHeader(out);
  // The arguments after the document are profile, reason, location, metadata and the local flag.
  // An empty profile prints a placeholder, whereas an empty location drops its line. The metadata
  // is passed out of order on purpose, to show that it is printed sorted by key.
  PrintSignInputs(out, doc, "", "approval", "", {{"subject", "Q3"}, {"a_very_long_metadata_key", "v"}, {"cc", "b"}},
                  false);
  // The whole text is compared, so spacing counts. Short metadata keys are padded until their
  // values line up, and a key wider than that column is followed by a single space instead of
  // being cut.
  EXPECT_EQ(out.str(), "Quorvane Document Signing — Verbose\n" + std::string(60, '=') +
                           "\n\n"
                           "[inputs]\n"
                           "  Document : " + doc + " (6 bytes)\n"
                           "  MIME     : application/pdf\n"
                           "  Profile  : (active profile from config)\n"
                           "  Mode     : remote (DID publication check enabled)\n"
                           "  Reason   : approval\n"
                           "  Metadata :\n"
                           "    a_very_long_metadata_key: v\n"
                           "    cc:             b\n"
                           "    subject:        Q3\n"
                           "\n");
  // The opposite choices: a document that does not exist, a named profile, no reason but a
  // location, no metadata and local mode. The Reason and Metadata lines vanish together with their
  // values.
  std::ostringstream local;
  PrintSignInputs(local, "gone.bin", "beta", "", "Lyon", {}, true);
  EXPECT_EQ(local.str(),
            "[inputs]\n"
            "  Document : gone.bin (not found)\n"
            "  MIME     : application/octet-stream\n"
            "  Profile  : beta\n"
            "  Mode     : local (DID publication check skipped)\n"
            "  Location : Lyon\n"
            "\n");
}

TEST(VerboseReportTest, SignerInfoWithAndWithoutAnMLDSAKey) {
  std::ostringstream out;
  PrintSignerInfo(out, kFacts);
  EXPECT_EQ(out.str(),
            "[signing identity]\n"
            "  Active profile : acme\n"
            "  DID            : did:web:acme.example\n"
            "  Key ID         : #active\n"
            "  Key type       : org\n"
            "  Private key    : /home/u/.quorvane/keys/acme.key\n"
            "  PQ key         : #active-pq (ML-DSA-44) — will add pqManifestProof\n"
            "\n");
  // The two cleared fields behave differently. Without an active profile the line is left out, but
  // without a PQ key the line stays and says that only Ed25519 is used.
  SignerFacts plain = kFacts;
  plain.active_profile.clear();
  plain.pq_key_id.clear();
  std::ostringstream out2;
  PrintSignerInfo(out2, plain);
  EXPECT_EQ(out2.str(),
            "[signing identity]\n"
            "  DID            : did:web:acme.example\n"
            "  Key ID         : #active\n"
            "  Key type       : org\n"
            "  Private key    : /home/u/.quorvane/keys/acme.key\n"
            "  PQ key         : (none — Ed25519 only)\n"
            "\n");
}

// PrintDIDCheck gets either a document or an error, with the other pointer null. The first two
// reports pass a document and the third passes an error.
TEST(VerboseReportTest, DIDCheckPassWarnAndError) {
  didcore::DIDDocument doc;
  // Only another key is listed here, so the signer's key gets the warning while the document still
  // counts as resolvable.
  doc.assertion_method = std::vector<std::string>{"did:web:acme.example#old"};
  // The Services line joins the types in document order and leaves the ids out.
  doc.service = {{.id = "#a", .type = "LinkedDomains"}, {.id = "#b", .type = "QuorvaneSigning"}};
  std::ostringstream missing;
  PrintDIDCheck(missing, kFacts, &doc, nullptr);
  EXPECT_EQ(missing.str(),
            "[did publication check]\n"
            "  [PASS] DID document resolvable for did:web:acme.example\n"
            "  [PASS] key #active present in verificationMethod\n"
            "  [WARN] key #active NOT in assertionMethod — verifiers will reject\n"
            "  Services       : LinkedDomains, QuorvaneSigning\n"
            "\n");
  // The old entry stays in the list, so the key has to be found beyond the first position.
  doc.assertion_method->push_back("did:web:acme.example#active");
  // With no services left, the Services line must disappear rather than print an empty value.
  doc.service.clear();
  std::ostringstream listed;
  PrintDIDCheck(listed, kFacts, &doc, nullptr);
  EXPECT_EQ(listed.str(),
            "[did publication check]\n"
            "  [PASS] DID document resolvable for did:web:acme.example\n"
            "  [PASS] key #active present in verificationMethod\n"
            "  [PASS] key #active listed in assertionMethod\n"
            "\n");
  // Fail gives an unexpected value, and error() takes the Error out of it. The local variable
  // keeps that error alive while the report reads it through a pointer.
  const errors::Error error = errors::Fail("network down").error();
  std::ostringstream failed;
  PrintDIDCheck(failed, kFacts, nullptr, &error);
  EXPECT_EQ(failed.str(),
            "[did publication check]\n"
            "  [WARN] network down\n"
            "         Signing will proceed, but verifiers cannot resolve the DID yet.\n"
            "\n");
  std::ostringstream skipped;
  PrintDIDCheckSkipped(skipped);
  EXPECT_EQ(skipped.str(), "[did publication check]\n  [----] skipped (--local)\n\n");
}

TEST(VerboseReportTest, ResultWithTwoTokensAndAnMLDSAProof) {
  test::TempDir dir;
  vrfy::VrfyDocument written;
  written.version = "1.0";
  written.type = "QuorvaneSignature";
  written.did = kFacts.did;
  // The empty hash_algorithm is printed as sha256. The recipients are filled in although the
  // expected text has no line for them, so the comparison fails if the report ever starts to show
  // them.
  written.payload = {.did = kFacts.did,
                     .document_hash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                     .hash_algorithm = "",
                     .timestamp = "2026-03-01T10:00:00Z",
                     .file_name = "contract.pdf",
                     .file_size = 6,
                     .mime_type = "application/pdf",
                     .reason = "approval",
                     .subject = "Q3",
                     .to_recipients = "hidden@acme.example"};
  written.proof = Proof("Ed25519Signature2020", kFacts.did + "#active");
  written.manifest_proof = Proof("Ed25519Signature2020", kFacts.did + "#active");
  written.pq_manifest_proof = Proof("MLDSA44Signature2024", kFacts.did + "#active-pq");
  // The times differ by 1.2044 s, from 01 to 02.2044, and the spread line gives 1.204s, so it
  // stops at milliseconds.
  written.timestamp_proofs = {Token("did:web:tsa1.example", "2026-03-01T10:00:01Z"),
                              Token("did:web:tsa2.example", "2026-03-01T10:00:02.2044Z")};
  // PrintSignResult takes the step lines from the SignResult but reads this file again for the
  // manifest, payload and proof sections. The file therefore has to hold a complete document that
  // parses.
  const std::filesystem::path sidecar = dir.Write("contract.pdf.vrfy", vrfy::Marshal(written));
  // The size comes from the disk because the length of the marshalled text is not fixed by this
  // test.
  const std::string size = std::to_string(std::filesystem::file_size(sidecar));

  // One authority failed while two answered, so its warning appears among the steps. The endpoint
  // is set too, but it has no place in the expected text as long as there is a token.
  signer::SignResult result{.vrfy_path = sidecar.native(),
                            .timestamps = written.timestamp_proofs,
                            .timestamp = written.timestamp_proofs[0],
                            .timestamp_warnings = {"did:web:tsa3.example: connection refused"},
                            .tsa_endpoint = "https://tsa1.example/timestamp"};
  std::ostringstream out;
  PrintSignResult(out, "contract.pdf", sidecar, kFacts, result, true);
  const std::string proof_value = "c2lnbmF0dXJl…MjU1MTk=";
  // Builds the expected section for each of the three proofs, which differ only in title, type and
  // key fragment.
  auto proof = [&](std::string title, std::string type, std::string key) {
    return "[" + title + "]\n  Type           : " + type +
           "\n  Created        : 2026-03-01T10:00:00Z\n  VM             : did:web:acme.example#" + key +
           "\n  Purpose        : assertionMethod\n  ProofValue     : " + proof_value + "\n\n";
  };
  // Takes the authority without its fragment, as Token does, so the same two strings describe the
  // input and the expected section.
  auto token = [](std::string authority, std::string time) {
    return "[timestamp (trusted, TSA)]\n  Authority      : " + authority + "#tsa-key\n  Time           : " + time +
           "  <- authoritative signing time\n  Imprint        : aaaaaaaaaaaa…aaaaaaaa (SHA-256 of the manifest "
           "proof)\n  Nonce          : nonce-1\n  ProofValue     : cHJvb2YtdmFs…b2tlbg==\n\n";
  };
  // The order matters: one line per token, then the warnings, then the spread, then the written
  // manifest. The count in the spread line is 2 because it covers tokens and not the authority
  // that failed.
  EXPECT_EQ(out.str(),
            "[signing steps]\n"
            "  [PASS] SHA-256 hash of document computed\n"
            "  [PASS] canonical payload signed (Ed25519)\n"
            "  [PASS] canonical manifest signed (Ed25519)\n"
            "  [PASS] canonical manifest co-signed (ML-DSA-44)\n"
            "  [PASS] trusted timestamp obtained from did:web:tsa1.example (2026-03-01T10:00:01Z)\n"
            "  [PASS] trusted timestamp obtained from did:web:tsa2.example (2026-03-01T10:00:02.2044Z)\n"
            "  [WARN] timestamp authority unavailable: did:web:tsa3.example: connection refused\n"
            "  [PASS] 2 timestamp authorities agree (spread 1.204s)\n"
            "  [PASS] manifest written to " + sidecar.native() + "\n"
            "\n"
            "[manifest]\n"
            "  Path           : " + sidecar.native() + " (" + size + " bytes)\n"
            "  Version        : 1.0\n"
            "  Type           : QuorvaneSignature\n"
            "\n"
            "[payload]\n"
            "  Signer DID     : did:web:acme.example\n"
            "  Timestamp      : 2026-03-01T10:00:00Z\n"
            "  Document hash  : 0123456789ab…89abcdef (sha256)\n"
            "  File name      : contract.pdf\n"
            "  File size      : 6 bytes\n"
            "  MIME type      : application/pdf\n"
            "  Reason         : approval\n"
            "  Subject        : Q3\n"
            "\n" +
                proof("proof (document)", "Ed25519Signature2020", "active") +
                proof("proof (manifest)", "Ed25519Signature2020", "active") +
                proof("proof (PQ manifest, ML-DSA-44)", "MLDSA44Signature2024", "active-pq") +
                token("did:web:tsa1.example", "2026-03-01T10:00:01Z") +
                token("did:web:tsa2.example", "2026-03-01T10:00:02.2044Z") +
                "[result]\n"
                "  Signed         : contract.pdf\n"
                "  Manifest       : " + sidecar.native() + "\n"
                "  DID            : did:web:acme.example\n"
                "  Key ID         : #active\n"
                "  Mode           : local (DID publication check skipped)\n"
                "\n"
                "OK — document is now signed. To verify it: send contract.pdf and its .vrfy to "
                "quorvane-service's POST /verify-attachment\n");
}

TEST(VerboseReportTest, SpreadLineOnlyForTwoOrMoreTokens) {
  SignerFacts facts = kFacts;
  facts.pq_key_id.clear();
  // Returns the full report for the given tokens. The sidecar path does not exist, which is enough
  // here because the step lines do not depend on reading it.
  auto steps = [&](std::vector<vrfy::TimestampProof> tokens) {
    signer::SignResult result{.vrfy_path = "/nowhere/x.vrfy", .timestamps = std::move(tokens)};
    std::ostringstream out;
    PrintSignResult(out, "x", "/nowhere/x.vrfy", facts, result, false);
    return out.str();
  };
  // A single token has nothing to be compared with, so no agreement is claimed. The missing
  // "co-signed" line follows from the cleared pq_key_id.
  const std::string one = steps({Token("did:web:t1", "2026-03-01T10:00:01Z")});
  EXPECT_EQ(one.find("agree"), std::string::npos);
  EXPECT_EQ(one.find("co-signed"), std::string::npos);
  // Equal times still get the line, written as 0s without decimals.
  const std::string equal = steps({Token("did:web:t1", "2026-03-01T10:00:01Z"), Token("did:web:t2", "2026-03-01T10:00:01Z")});
  EXPECT_NE(equal.find("  [PASS] 2 timestamp authorities agree (spread 0s)\n"), std::string::npos);
  // One time that cannot be parsed removes the whole line, since a spread over the remaining token
  // would say nothing about agreement.
  const std::string unreadable = steps({Token("did:web:t1", "2026-03-01T10:00:01Z"), Token("did:web:t2", "garbage")});
  EXPECT_EQ(unreadable.find("agree"), std::string::npos);
}

TEST(VerboseReportTest, NoTokenAndAnUnreadableSidecar) {
  SignerFacts facts = kFacts;
  facts.pq_key_id.clear();
  // A warning is supplied although there is no token, to check that the skip reason replaces the
  // list of warnings.
  signer::SignResult result{.vrfy_path = "/nowhere/x.vrfy",
                            .timestamp_skipped = "--no-timestamp",
                            .timestamp_warnings = {"not listed when there is no token"},
                            .tsa_endpoint = "https://tsa.example/ts"};
  std::ostringstream out;
  PrintSignResult(out, "x", "/nowhere/x.vrfy", facts, result, false);
  const std::string text = out.str();
  // The lines are matched as one run, so an extra line between them, such as a co-signing step,
  // makes the test fail. The match ends at the colon because the wording of the read error is not
  // part of this check.
  EXPECT_NE(text.find("  [PASS] canonical manifest signed (Ed25519)\n"
                      "  [----] trusted timestamp skipped (--no-timestamp)\n"
                      "  [NOTE] without a trusted time this signature stops verifying once key #active is retired "
                      "(its next rotation, or the removal of its profile)\n"
                      "  [PASS] manifest written to /nowhere/x.vrfy\n\n"
                      "[warn] could not re-parse written manifest for detail: "),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("not listed"), std::string::npos);
  // The unreadable sidecar costs only the detail sections; the result section must still follow
  // after a blank line.
  EXPECT_NE(text.find("\n\n[result]\n"), std::string::npos);
  // The Mode line belongs to local runs, and the last argument was false.
  EXPECT_EQ(text.find("Mode"), std::string::npos);
}

// Here the sidecar can be read, unlike in the test before, so the report reaches the section that
// explains the missing token.
TEST(VerboseReportTest, WithoutATokenTheSidecarGetsTheTimestampSection) {
  test::TempDir dir;
  vrfy::VrfyDocument written;
  written.version = "1.0";
  written.type = "QuorvaneSignature";
  written.payload.did = kFacts.did;
  written.proof = Proof("Ed25519Signature2020", kFacts.did + "#active");
  written.manifest_proof = written.proof;
  const std::filesystem::path sidecar = dir.Write("x.vrfy", vrfy::Marshal(written));
  signer::SignResult result{.vrfy_path = sidecar.native(),
                            .timestamp_skipped = "--no-timestamp",
                            .tsa_endpoint = "https://tsa.example/ts"};
  std::ostringstream out;
  PrintSignResult(out, "x", sidecar, kFacts, result, false);
  // The match runs on into "[result]", which fixes this section as the last one before the result.
  EXPECT_NE(out.str().find("[timestamp]\n"
                           "  none           : --no-timestamp\n"
                           "  TSA endpoint   : https://tsa.example/ts\n"
                           "  The payload timestamp above is this machine's clock; verifiers do not\n"
                           "  trust it for key validity. Fix the TSA connection or accept the weaker proof.\n\n"
                           "[result]\n"),
            std::string::npos)
      << out.str();
}

}  // namespace
}  // namespace quorvane::sign
