// The verbose report's sections as text, with the files they describe in a temporary folder.
#include "cmd/quorvane-encrypt/verbose_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "internal/config/config.h"
#include "internal/encryptor/meta_report.h"
#include "test/temp_dir.h"

namespace quorvane::encrypt {
namespace {

using ::testing::HasSubstr;

class EncryptVerboseTest : public ::testing::Test {
 protected:
  // Runs one section against a string stream and returns everything it wrote. `print` can be a
  // function such as PrintHeader itself, or a lambda that binds the further arguments.
  template <class F>
  std::string Print(F print) {
    std::ostringstream out;
    print(out);
    return out.str();
  }
  // Saves a configuration whose single profile is "acme", whatever `active` says. A second call in
  // the same test writes to the same path, so later sections see the new key fields.
  void WriteConfig(std::string_view active, std::string_view key_id, std::string_view key_path) {
    config::Config cfg;
    cfg.version = std::string(config::kConfigVersion);
    cfg.active_profile = std::string(active);
    cfg.profiles.Make();
    cfg.email_map.Make();
    cfg.profiles["acme"] = config::Profile{.did = "did:web:acme.example",
                                           .key_type = "org",
                                           .key_id = "active",
                                           .encrypt_key_id = std::string(key_id),
                                           .encrypt_key_path = std::string(key_path)};
    // A failed ASSERT returns from this helper only, so the calling test would go on without the
    // configuration it expects.
    ASSERT_TRUE(config::Save(cfg, config_).has_value());
  }

  test::TempDir dir_;
  // Members are initialised in the order of declaration, so `dir_` has to stay above the two paths
  // built from it. The five characters written here are the "(5 bytes)" in the expected blocks;
  // `config_` is only a path until WriteConfig saves to it.
  std::filesystem::path doc_ = dir_.Write("report.pdf", "12345");
  std::filesystem::path config_ = dir_.Path() / "config.json";
};

// Compares whole blocks, so spacing, line order and the closing empty line are all pinned, once
// with every optional field set and once with none.
TEST_F(EncryptVerboseTest, HeaderAndInputsOfTheDIDForm) {
  EXPECT_EQ(Print(PrintHeader), "Quorvane Encrypt — Verbose\n" + std::string(60, '=') + "\n\n");
  EXPECT_EQ(Print([&](std::ostream& out) {
              PrintInputs(out, {.document = doc_.native(), .recipient = "bob@acme.example", .key = "active",
                                .out = "x.enc", .profile = "acme"});
            }),
            "[inputs]\n"
            "  Document    : " + doc_.native() + " (5 bytes)\n"
            "  Recipient   : bob@acme.example\n"
            "  Form        : email → did:web:{domain}\n"
            "  Preselect   : #active\n"
            "  Profile     : acme\n"
            "  Output      : x.enc\n"
            "  Mode        : DID-based (resolves recipient DID document)\n\n");
  // With only a document given, recipient, profile and output fall back to placeholders, whereas
  // "Preselect" has none and its line disappears.
  EXPECT_EQ(Print([&](std::ostream& out) { PrintInputs(out, {.document = "missing.pdf"}); }),
            "[inputs]\n"
            "  Document    : missing.pdf (not found)\n"
            "  Recipient   : (none given)\n"
            "  Profile     : (active profile)\n"
            "  Output      : (default — <file>.enc)\n"
            "  Mode        : DID-based (resolves recipient DID document)\n\n");
}

// Covers the four outcomes in turn: a full profile, one without key details, an unknown profile
// and a configuration file that does not exist.
TEST_F(EncryptVerboseTest, SenderBlockOfAProfileAndItsNotes) {
  WriteConfig("acme", "active-encrypt", "/keys/acme/encrypt.pem");
  EXPECT_EQ(Print([&](std::ostream& out) { PrintSender(out, "", config_); }),
            "[sender]\n"
            "  Profile     : acme\n"
            "  DID         : did:web:acme.example\n"
            "  Encrypt key : #active-encrypt\n"
            "  Key path    : /keys/acme/encrypt.pem\n\n"
            "[encryption]\n");
  // Empty key fields drop their two lines, while the "[encryption]" heading stays. The profile is
  // named explicitly this time, where the case above relied on the active one.
  WriteConfig("acme", "", "");
  EXPECT_EQ(Print([&](std::ostream& out) { PrintSender(out, "acme", config_); }),
            "[sender]\n  Profile     : acme\n  DID         : did:web:acme.example\n\n[encryption]\n");
  // Only the two ends are compared, because the text between them is the loader's own error
  // message. The closing match also shows that no "[encryption]" heading follows a failure.
  const std::string unknown = Print([&](std::ostream& out) { PrintSender(out, "nobody", config_); });
  EXPECT_THAT(unknown, ::testing::StartsWith("[sender]\n  (could not load profile: "));
  EXPECT_THAT(unknown, ::testing::EndsWith(")\n\n"));
  // Nothing ever writes none.json, so loading fails before a profile is looked up and the note
  // names the path that was tried.
  EXPECT_EQ(Print([&](std::ostream& out) { PrintSender(out, "", dir_.Path() / "none.json"); }),
            "[sender]\n  (could not load config.json at " + (dir_.Path() / "none.json").native() + ")\n\n");
}

TEST_F(EncryptVerboseTest, RawInputs) {
  const std::filesystem::path pub = dir_.Write("bob.pub", "abc");
  EXPECT_EQ(Print([&](std::ostream& out) { PrintRawInputs(out, {.document = doc_.native(), .pub = pub.native()}); }),
            "[inputs]\n"
            "  Document    : " + doc_.native() + " (5 bytes)\n"
            "  Public key  : " + pub.native() + " (3 bytes)\n"
            "  Output      : (default — <file>.enc)\n"
            "  Mode        : direct PEM (no DID resolution, no .meta)\n\n");
}

// Follows the successful path through all three blocks. Every optional field of the description is
// filled, so each line it can produce appears in the expected text.
TEST_F(EncryptVerboseTest, ResultReadsTheDescriptionBack) {
  const encryptor::Meta meta{.version = "2.0",
                             .algorithm = "X25519-HKDF-AES256GCM-v1",
                             .sender = "did:web:acme.example",
                             .sender_key_id = "active-encrypt",
                             .recipient = "did:web:bob.example",
                             .recipient_key_id = "active-encrypt",
                             .timestamp = "2026-01-02T03:04:05Z",
                             .original_file = "report.pdf",
                             .has_signature = true,
                             .recipient_email = "bob@bob.example"};
  // The content need not be real ciphertext, since PrintResult reports only the size of this file:
  // ten characters give "(10 bytes)".
  const std::filesystem::path enc = dir_.Write("report.pdf.enc", "0123456789");
  const std::filesystem::path meta_path = dir_.Write("report.pdf.meta", encryptor::MarshalMeta(meta));
  // The size is taken from the file just written, so the expectation does not depend on how long
  // the marshalled description happens to be.
  const std::string size = std::to_string(std::filesystem::file_size(meta_path));
  EXPECT_EQ(Print([&](std::ostream& out) {
              PrintResult(out, doc_.native(), {.enc_path = enc.native(), .meta_path = meta_path.native()});
            }),
            "\n[output]\n"
            "  Encrypted   : " + enc.native() + " (10 bytes)\n"
            "  Metadata    : " + meta_path.native() + " (" + size + " bytes)\n\n"
            "[.meta]\n"
            "  Version        : 2.0\n"
            "  Algorithm      : X25519-HKDF-AES256GCM-v1\n"
            "  Sender         : did:web:acme.example\n"
            "  Sender key     : #active-encrypt\n"
            "  Recipient      : did:web:bob.example\n"
            "  Recipient key  : #active-encrypt\n"
            "  Recipient email: bob@bob.example\n"
            "  Timestamp      : 2026-01-02T03:04:05Z\n"
            "  Original file  : report.pdf\n"
            "  Has signature  : true\n\n"
            "[result]\n"
            "  Source      : " + doc_.native() + "\n"
            "  Encrypted   : " + enc.native() + "\n"
            "  Metadata    : " + meta_path.native() + "\n\n"
            "OK — decrypt with: quorvane-decrypt " + enc.native() + "\n");
}

// An unreadable description must cost the report only its detail block, not the file lines before
// it or the result after it.
TEST_F(EncryptVerboseTest, ADescriptionThatCannotBeReadBackIsAWarningLine) {
  // The file exists but is not valid JSON, so its size can still be reported and it is the parsing
  // that fails.
  const std::filesystem::path broken = dir_.Write("x.meta", "{not json");
  const std::string out = Print([&](std::ostream& o) {
    PrintResult(o, doc_.native(), {.enc_path = "x.enc", .meta_path = broken.native()});
  });
  EXPECT_THAT(out, HasSubstr("  Encrypted   : x.enc (not found)\n"));
  EXPECT_THAT(out, HasSubstr("\n[warn] could not re-parse .meta for detail: "));
  // The warning ends with an empty line, and the result block follows it as it would after a good
  // description.
  EXPECT_THAT(out, HasSubstr("\n\n[result]\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("[.meta]")));
}

// Calls PrintMetaLines directly with a sparse description. The sender key and recipient email
// lines vanish when empty, while algorithm, timestamp and original file keep their labels with
// nothing after them. The note passed as the last argument does not appear either, because there
// is no sender for it to follow.
TEST(MetaLinesTest, OptionalLinesAreLeftOutAndTheSenderNoteFollowsTheSender) {
  std::ostringstream out;
  encryptor::PrintMetaLines(out, {.version = "2.0", .sender = "", .recipient = "did:web:b", .recipient_key_id = "k"},
                          " (claimed)");
  EXPECT_EQ(out.str(),
            "  Version        : 2.0\n"
            "  Algorithm      : \n"
            "  Sender         : \n"
            "  Recipient      : did:web:b\n"
            "  Recipient key  : #k\n"
            "  Timestamp      : \n"
            "  Original file  : \n"
            "  Has signature  : false\n\n");
}

}  // namespace
}  // namespace quorvane::encrypt
