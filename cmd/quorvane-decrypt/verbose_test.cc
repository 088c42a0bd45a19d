// The sender check and the verbose report's sections as text, with the files they describe in a temporary
// folder.
#include "cmd/quorvane-decrypt/verbose_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cmd/quorvane-decrypt/sender.h"
#include "test/temp_dir.h"

namespace quorvane::decrypt {
namespace {

using ::testing::HasSubstr;

// The description shared by the tests. Its has_signature is true even where a test supplies no
// sidecar, so the sender check has to go by the result's vrfy_path to report that no signature
// came with the document.
const encryptor::Meta kMeta{.version = "2.0",
                            .algorithm = "X25519-HKDF-AES256GCM-v1",
                            .sender = "did:web:acme.example",
                            .sender_key_id = "active-encrypt",
                            .recipient = "did:web:bob.example",
                            .recipient_key_id = "active-encrypt",
                            .timestamp = "2026-01-02T03:04:05Z",
                            .original_file = "report.pdf",
                            .has_signature = true};

// Gives each test its own temporary folder holding a 100-byte encrypted file, and turns a section
// printer into a string that can be compared whole.
class DecryptReportTest : public ::testing::Test {
 protected:
  // Takes anything callable with a stream: PrintHeader goes in directly, while printers that need
  // a request are wrapped in a lambda.
  template <class F>
  static std::string Print(F print) {
    std::ostringstream out;
    print(out);
    return out.str();
  }
  // Writes a sidecar with just the two fields shown, which is enough for the comparison of DIDs;
  // it carries no signature to verify. The name is fixed, so a later call in the same test
  // replaces the earlier sidecar.
  std::filesystem::path Sidecar(std::string_view did) {
    return dir_.Write("report.pdf.vrfy", R"({"version":"2.0","did":")" + std::string(did) + R"("})");
  }

  // Must stay declared before enc_, whose initializer writes into this folder; members are
  // initialized in declaration order.
  test::TempDir dir_;
  // The content is filler, since the report shows the size and does not open the file. The 100
  // characters become the "(100 bytes)" expected below.
  std::filesystem::path enc_ = dir_.Write("report.pdf.enc", std::string(100, 'x'));
};

// Runs the check over every SignerMatch outcome named in the table and compares both the enum
// value and the wording the report would use.
TEST_F(DecryptReportTest, TheSignerIsComparedWithTheClaimedSender) {
  struct Case {
    std::string name;
    std::optional<encryptor::Meta> meta;
    std::string sidecar_did;  // "-": no sidecar; "!": an unreadable one
    SignerMatch want;
    std::string text;
  };
  // An empty sender must count as a difference, not as a match or as a missing signature: a signer
  // is known, but the description claims nobody.
  encryptor::Meta unnamed = kMeta;
  unnamed.sender = "";
  const std::vector<Case> cases = {
      {"no signature", kMeta, "-", SignerMatch::kNoSignature, ""},
      {"the same DID", kMeta, "did:web:acme.example", SignerMatch::kMatches, "matches the claimed sender"},
      {"another DID", kMeta, "did:web:mallory.example", SignerMatch::kDiffers, "does not match the claimed sender"},
      {"a description naming nobody", unnamed, "did:web:acme.example", SignerMatch::kDiffers,
       "does not match the claimed sender"},
      {"an unreadable sidecar", kMeta, "!", SignerMatch::kUnreadable, "signature unreadable"},
  };
  for (const Case& c : cases) {
    // vrfy_path stays empty here, which is the "-" case; the branches below fill it for the
    // others.
    encryptor::DecryptResult result{.output_path = (dir_.Path() / "report.pdf").native(), .meta = c.meta};
    if (c.sidecar_did == "!") {
      // The text breaks off inside a JSON object, so the file exists but cannot be parsed. That
      // separates kUnreadable from kNoSignature.
      result.vrfy_path = dir_.Write("report.pdf.vrfy", "{broken").native();
    } else if (c.sidecar_did != "-") {
      result.vrfy_path = Sidecar(c.sidecar_did).native();
    }
    const SenderCheck check = CheckSender(result);
    EXPECT_EQ(check.match, c.want) << c.name;
    EXPECT_EQ(MatchText(check), c.text) << c.name;
    // Holds for the unnamed sender too: has_meta records that a description was there, not that it
    // named anyone.
    EXPECT_TRUE(check.has_meta) << c.name;
  }
  // Without a description in the result, has_meta is false, and this is what makes PrintResult
  // leave out the Sender line.
  EXPECT_FALSE(CheckSender({.output_path = "x"}).has_meta);
  EXPECT_EQ(ClaimedSender({.claimed = ""}), "(none named)");
}

// Compares whole sections, so a changed space or a missing empty line fails as well. The first
// request leaves the settings empty to show the defaults; the second fills them all.
TEST_F(DecryptReportTest, HeaderAndInputs) {
  EXPECT_EQ(Print(PrintHeader), "Quorvane Decrypt — Verbose\n" + std::string(60, '=') + "\n\n");
  EXPECT_EQ(Print([&](std::ostream& out) { PrintInputs(out, {.enc_path = enc_.native()}); }),
            "[inputs]\n"
            "  Encrypted   : " + enc_.native() + " (100 bytes)\n"
            "  Meta path   : (auto-detect: <file>.meta)\n"
            "  Profile     : (auto-detect from .meta, fallback to active)\n"
            "  Output dir  : (same directory as .enc)\n\n");
  // None of these paths needs to exist: the section reports "(not found)" for the encrypted file
  // and prints the other settings as given.
  EXPECT_EQ(Print([&](std::ostream& out) {
              PrintInputs(out, {.enc_path = "x.enc", .meta = "m.meta", .profile = "acme", .key = "k.pem", .out = "o"});
            }),
            "[inputs]\n"
            "  Encrypted   : x.enc (not found)\n"
            "  Meta path   : m.meta\n"
            "  Profile     : acme\n"
            "  Key path    : k.pem (bypasses profile detection)\n"
            "  Output dir  : o\n\n");
  // The raw form looks up the key file's facts too, so a missing key shows up as "(not found)"
  // before anything is opened.
  EXPECT_EQ(Print([&](std::ostream& out) { PrintRawInputs(out, {.enc_path = enc_.native(), .key = "k.pem"}); }),
            "[inputs]\n"
            "  Encrypted   : " + enc_.native() + " (100 bytes)\n"
            "  Private key : k.pem (not found)\n"
            "  Output      : (strip .enc extension)\n"
            "  Mode        : direct PEM (no .meta, no profile detection)\n\n");
}

// First no description lies beside the encrypted file, then one is passed explicitly. Both outputs
// must end with the "[decryption]" heading, whichever branch was taken.
TEST_F(DecryptReportTest, ThePreviewMarksTheSenderAsClaimedOrAnnouncesLegacyMode) {
  EXPECT_EQ(Print([&](std::ostream& out) { PrintMetaPreview(out, {.enc_path = enc_.native()}); }),
            "[.meta]\n  (not found or unreadable at " + (dir_.Path() / "report.pdf.meta").native() +
                " — will use legacy mode)\n\n[decryption]\n");
  // Named unlike the encrypted file on purpose: it can be found through the request's meta field
  // but not through the derived name.
  const std::filesystem::path meta = dir_.Write("given.meta", encryptor::MarshalMeta(kMeta));
  // Read from the disk instead of written as a number, so the expected text survives a change in
  // how MarshalMeta lays out the file.
  const std::string size = std::to_string(std::filesystem::file_size(meta));
  EXPECT_EQ(Print([&](std::ostream& out) {
              PrintMetaPreview(out, {.enc_path = enc_.native(), .meta = meta.native()});
            }),
            "[.meta]\n"
            "  Path           : " + meta.native() + " (" + size + " bytes)\n"
            "  Version        : 2.0\n"
            "  Algorithm      : X25519-HKDF-AES256GCM-v1\n"
            "  Sender         : did:web:acme.example (claimed by the .meta, not authenticated)\n"
            "  Sender key     : #active-encrypt\n"
            "  Recipient      : did:web:bob.example\n"
            "  Recipient key  : #active-encrypt\n"
            "  Timestamp      : 2026-01-02T03:04:05Z\n"
            "  Original file  : report.pdf\n"
            "  Has signature  : true\n\n"
            "[decryption]\n");
}

// The signed result must show the signature in all its places, and the legacy one must show
// neither signature nor sender lines.
TEST_F(DecryptReportTest, TheResultWithAndWithoutASignature) {
  const std::filesystem::path doc = dir_.Write("report.pdf", "12345");
  const std::filesystem::path vrfy = Sidecar("did:web:acme.example");
  const std::string vrfy_size = std::to_string(std::filesystem::file_size(vrfy));
  // Signer and claimed sender are the same DID, so the Signer line ends in "matches the claimed
  // sender".
  const encryptor::DecryptResult with{.output_path = doc.native(), .vrfy_path = vrfy.native(), .meta = kMeta};
  EXPECT_EQ(Print([&](std::ostream& out) { PrintResult(out, {.enc_path = enc_.native()}, with, CheckSender(with)); }),
            "\n[decryption steps]\n"
            "  [PASS] .enc read\n"
            "  [PASS] recipient key loaded\n"
            "  [PASS] X25519-HKDF-AES256GCM-v1 decryption\n"
            "  [PASS] bundle unpacked\n"
            "  [PASS] .vrfy signature extracted from bundle\n\n"
            "[output]\n"
            "  Document    : " + doc.native() + " (5 bytes)\n"
            "  Signature   : " + vrfy.native() + " (" + vrfy_size + " bytes)\n\n"
            "[result]\n"
            "  Source      : " + enc_.native() + "\n"
            "  Decrypted   : " + doc.native() + "\n"
            "  Sender      : did:web:acme.example (claimed by the .meta, not authenticated)\n"
            "  Signature   : " + vrfy.native() + "\n"
            "  Signer      : did:web:acme.example (matches the claimed sender)\n\n"
            "OK — to verify the signature: send " + doc.native() +
                " and its .vrfy to quorvane-service's POST /verify-attachment\n");
  // Setting nothing but the output path stands for a legacy run without a signature. The document
  // still exists, so its 5 bytes are reported.
  const encryptor::DecryptResult legacy{.output_path = doc.native()};
  EXPECT_EQ(Print([&](std::ostream& out) { PrintResult(out, {.enc_path = "x.enc"}, legacy, CheckSender(legacy)); }),
            "\n[decryption steps]\n"
            "  [PASS] .enc read\n"
            "  [PASS] recipient key loaded\n"
            "  [PASS] X25519-HKDF-AES256GCM-v1 decryption\n"
            "  [PASS] bundle unpacked\n\n"
            "[output]\n"
            "  Document    : " + doc.native() + " (5 bytes)\n\n"
            "[result]\n"
            "  Source      : x.enc\n"
            "  Decrypted   : " + doc.native() + "\n\n"
            "OK — decrypted (no bundled signature)\n");
}

}  // namespace
}  // namespace quorvane::decrypt
