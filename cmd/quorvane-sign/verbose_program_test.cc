// quorvane-sign --verbose run as a user runs it: two authorities answering with fixed times, an ML-DSA-44 key
// and a published document whose assertionMethod lacks the key.
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/vrfy/vrfy.h"
#include "test/program_fixture.h"

namespace quorvane::sign {
namespace {

using SignProgramFixture = test::ProgramFixture;

using ::testing::HasSubstr;
using ::testing::Not;

using VerboseProgramTest = SignProgramFixture;

// Runs the path with the most sections: remote check, a PQ key, two tokens and a document that
// fails to list the key. The run must still exit 0, because a key left out of assertionMethod is a
// warning in the report and does not stop the signing.
TEST_F(VerboseProgramTest, TwoTokensAnMLDSAKeyAndAKeyNotInAssertionMethod) {
  StartTsas(2);
  const auto acme = AddProfile("acme", "active", true, /*pq=*/true);
  Install("acme", {Authority(0), Authority(1)});
  const std::string published = test::DocumentText(nginx_->Did(), profiles_);
  // Empties the assertionMethod array and leaves the rest of the document alone, so the key is
  // still found in verificationMethod.
  const std::string stripped =
      std::regex_replace(published, std::regex(R"("assertionMethod"\s*:\s*\[[^\]]*\])"), R"("assertionMethod": [])");
  // Guards the setup: if the pattern matched nothing, the document would still list the key and
  // the warning below could not appear.
  ASSERT_NE(stripped, published);
  nginx_->PublishDid("", stripped);
  // Both authorities answer from the same whole second, one with 850'000'000 ns added, so the
  // spread is exactly 850ms whenever the test runs.
  const std::int64_t now = text::Time::Now().Unix();
  EditTime(0, text::Time::FromUnix(now, 0));
  EditTime(1, text::Time::FromUnix(now, 850'000'000));

  auto run = Sign({doc_.native(), "--verbose", "--reason", "final"});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_EQ(run.stderr_text, "");
  const std::string& out = run.stdout_text;
  const std::string t0 = text::Time::FromUnix(now, 0).UTC().FormatRFC3339Nano();
  const std::string t1 = text::Time::FromUnix(now, 850'000'000).UTC().FormatRFC3339Nano();
  // The blank line right after Reason also shows that no Location or Metadata row was printed for
  // values not given.
  EXPECT_THAT(out, HasSubstr("[inputs]\n  Document : " + doc_.native() + " (17 bytes)\n"
                             "  MIME     : application/pdf\n"
                             "  Profile  : (active profile from config)\n"
                             "  Mode     : remote (DID publication check enabled)\n"
                             "  Reason   : final\n\n"));
  EXPECT_THAT(out, HasSubstr("  PQ key         : #active-pq (ML-DSA-44) — will add pqManifestProof\n"));
  EXPECT_THAT(out, HasSubstr("  [WARN] key #active NOT in assertionMethod — verifiers will reject\n"));
  // One unbroken string fixes the order of the steps and leaves no room for a warning line between
  // the tokens and the spread.
  EXPECT_THAT(out, HasSubstr("  [PASS] canonical manifest co-signed (ML-DSA-44)\n"
                             "  [PASS] trusted timestamp obtained from " + tsas_[0]->Did() + " (" + t0 + ")\n"
                             "  [PASS] trusted timestamp obtained from " + tsas_[1]->Did() + " (" + t1 + ")\n"
                             "  [PASS] 2 timestamp authorities agree (spread 850ms)\n"
                             "  [PASS] manifest written to " + Sidecar() + "\n\n[manifest]\n"));
  EXPECT_THAT(out, HasSubstr("[proof (PQ manifest, ML-DSA-44)]\n"));
  EXPECT_THAT(out, HasSubstr("[timestamp (trusted, TSA)]\n  Authority      : " + tsas_[1]->Did() + "#"));
  // This is the heading for a signature without tokens. The token heading goes on with " (trusted,
  // TSA)", so it does not match here.
  EXPECT_THAT(out, Not(HasSubstr("[timestamp]\n")));
  EXPECT_THAT(out, ::testing::EndsWith("OK — document is now signed. To verify it: send " + doc_.native() +
                                       " and its .vrfy to quorvane-service's POST /verify-attachment\n"));
  ExpectVerifies(acme);
}

// The opposite path: no publication check, no PQ key and no token, where each skipped part must
// still say so in its section.
TEST_F(VerboseProgramTest, LocalAndNoTimestamp) {
  InstallOne();
  auto run = Sign({doc_.native(), "-v", "--local", "--no-timestamp"});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  const std::string& out = run.stdout_text;
  EXPECT_THAT(out, HasSubstr("  Mode     : local (DID publication check skipped)\n"));
  EXPECT_THAT(out, HasSubstr("[did publication check]\n  [----] skipped (--local)\n\n[signing steps]\n"));
  EXPECT_THAT(out, HasSubstr("  PQ key         : (none — Ed25519 only)\n"));
  EXPECT_THAT(out, HasSubstr("  [----] trusted timestamp skipped (--no-timestamp)\n"));
  EXPECT_THAT(out, HasSubstr("[timestamp]\n  none           : --no-timestamp\n"));
  // With --local the Mode row closes the result section, so the blank line and the OK line follow
  // it directly.
  EXPECT_THAT(out, HasSubstr("  Mode           : local (DID publication check skipped)\n\nOK — "));
  ExpectVerifies(profiles_[0]);
}

// The inputs section is printed before the document is opened for signing, so a missing file shows
// up there first and as the error on stderr afterwards.
TEST_F(VerboseProgramTest, AnErrorComesAfterTheSectionsAlreadyPrinted) {
  InstallOne();
  // With --local, reaching the publication stage would still print its heading with a skipped
  // notice, so a missing heading shows that the run stopped earlier.
  auto run = Sign({doc_.native() + ".missing", "-v", "--local", "--no-timestamp"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.stdout_text, HasSubstr(" (not found)\n"));
  // The file is checked before the publication check, which would go out on the network.
  EXPECT_THAT(run.stdout_text, Not(HasSubstr("[did publication check]")));
  EXPECT_THAT(run.stdout_text, Not(HasSubstr("[signing steps]")));
  EXPECT_THAT(run.stderr_text, ::testing::StartsWith("Error: "));
}

// The texts of the metadata are the caller's, signed as they are: the report shows each on its own one
// line with its controls made visible, so none steers the terminal or forges a line.
TEST_F(VerboseProgramTest, HostileMetadataStaysOnItsOwnEscapedLine) {
  InstallOne();
  const std::string subject = "Q3\x1b[2J\nFAKE: [PASS] signature verified";
  const std::string email = "cfo@acme.example\r\x1b]2;TITLE\x07";
  // The same bytes as subject and email above, written as JSON escapes; decoding them must give
  // back the raw controls.
  const std::string metadata = "QUORVANE_METADATA={\"subject\":\"Q3\\u001b[2J\\nFAKE: [PASS] signature verified\","
                               "\"source_email\":\"cfo@acme.example\\r\\u001b]2;TITLE\\u0007\"}";
  auto run = Sign({doc_.native(), "-v", "--no-timestamp"}, "", {metadata});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  const std::string& out = run.stdout_text;
  for (char c : out) {
    // The cast matters where char is signed: the UTF-8 bytes of "—" and "…" would be negative and
    // fail the comparison.
    EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 || c == '\n') << "control byte " << int(c) << " in\n" << out;
  }
  // A raw newline in the subject would put FAKE at the start of a line of its own.
  EXPECT_THAT(out, Not(HasSubstr("\nFAKE")));
  std::smatch line;
  // [^\n]* accepts whatever visible form the controls take, but requires the label and the end of
  // the subject to share one line.
  ASSERT_TRUE(std::regex_search(out, line, std::regex("\n  Subject        : Q3[^\n]*FAKE: \\[PASS\\] signature verified\n")))
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("\n  Source email   : cfo@acme\\.example[^\n]*TITLE[^\n]*\n"))) << out;
  // What was signed is the texts as given.
  auto sidecar = vrfy::Parse(Sidecar());
  ASSERT_TRUE(sidecar.has_value());
  // Compared with the raw strings: escaping belongs to the display and must not change the signed
  // payload.
  EXPECT_EQ(sidecar->payload.subject, subject);
  EXPECT_EQ(sidecar->payload.source_email, email);
}

}  // namespace
}  // namespace quorvane::sign
