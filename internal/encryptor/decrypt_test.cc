/*
 * Drives Decrypt through real files on disk: each test seals a payload to a key, opens it, and
 * checks the returned paths, the printed lines and the exact names left in the folders. Seal
 * builds the input from BundleText and MetaFor without going through Encrypt, so malformed or
 * contradictory payloads can be made, while two tests start from Encrypt itself. Open fills in the
 * recipient's key file when a test names neither key nor profile, so tests of profile detection
 * call Decrypt directly. Output text is read from out_ and err_, which Capture connects to the
 * run.
 */
#include "internal/encryptor/decrypt.h"

#include <fstream>

#include "internal/crypto/encrypt.h"
#include "internal/encryptor/encrypt.h"
#include "internal/encryptor/names.h"
#include "internal/encryptor/test_fixture.h"
#include "platform/text/base64.h"
#include "platform/text/format.h"

namespace quorvane::encryptor {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_util::EncryptorTest;
using testing_util::Key;
using testing_util::ModeOf;
using testing_util::Names;
using testing_util::Str;
namespace fs = std::filesystem;

// Compared as whole text by the failure tests, so a change of wording in the decryptor has to be
// made here too.
constexpr std::string_view kAuthMessage =
    "decryption authentication failed.\nPossible causes:\n"
    "  - Wrong private key -- this file may not be encrypted for this profile\n"
    "  - File is corrupt or was tampered with";
// What a file described as sent to the recipient says when a key file does not open it: the key it asks for.
const std::string kAuthForRecipient =
    std::string(kAuthMessage) + "\n  The file was encrypted to key 'active-encrypt' of did:web:recipient.example.";

// A file that cannot be opened reads as an empty string. A comparison with non-empty content
// therefore also shows that the file exists, while one with "" needs another check for that.
std::string ReadWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Its helpers are public: the table rows of FailuresWriteNothing call them.
class DecryptTest : public EncryptorTest {
 public:
  // The base set-up runs first because NewKey comes from the fixture. Both folders exist before a
  // test body starts; tests that wipe them must create them again, since neither Seal nor Open
  // does.
  void SetUp() override {
    EncryptorTest::SetUp();
    recipient_ = NewKey("recipient");
    fs::create_directories(in_dir_);
    fs::create_directories(out_dir_);
  }

  // Seal writes an encrypted file of `payload` for the recipient, and its description when `meta` is given.
  void Seal(std::string_view name, std::string_view payload, const std::optional<Meta>& meta,
            const crypto::X25519PublicKey* to = nullptr) {
    // Without `to` the file is sealed to recipient_, the key Open falls back on. Passing another
    // public key gives a file the default key cannot open.
    auto sealed = crypto::Encrypt(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()),
                                  to != nullptr ? *to : recipient_.key->PublicKey());
    // An ASSERT returns from the function it stands in, which must return void, hence Seal's
    // return type. It ends Seal but not the calling test, which then fails at its own checks.
    ASSERT_TRUE(sealed.has_value());
    std::ofstream(in_dir_ / name, std::ios::binary) << Str(*sealed);
    // Without `meta` nothing is written, and nothing is removed either: a description left from an
    // earlier Seal of the same name would still be found. Tests of legacy mode therefore use fresh
    // names or a wiped folder.
    if (meta) {
      // The description's name is derived from the encrypted file's, for example x.meta for x.enc,
      // so Decrypt finds it without a meta_path.
      std::ofstream(in_dir_ / MetaPathFor(name), std::ios::binary) << MarshalMeta(*meta);
    }
  }
  // The DID and key id here are repeated in kAuthForRecipient, in the text PrintsTheDescription
  // expects and in the profiles of the selection tests. Change them together.
  Meta MetaFor(std::string original, bool has_signature = false) const {
    return Meta{.version = "2.0",
                .algorithm = std::string(kAlgorithm),
                .sender = "did:web:sender.example",
                .recipient = "did:web:recipient.example",
                .recipient_key_id = "active-encrypt",
                .timestamp = "2026-03-14T15:09:26Z",
                .original_file = std::move(original),
                .has_signature = has_signature};
  }
  // The file name goes through the JSON writer, so backslashes and quotes survive, but `signature`
  // is inserted as it stands and must itself be JSON. For example ("x", "doc", {"v":1}) gives
  // {"document":{"filename":"x","content":"ZG9j"},"signature":{"v":1}}. An empty signature leaves
  // the member out.
  static std::string BundleText(std::string_view filename, std::string_view content, std::string_view signature = "") {
    std::string out = R"({"document":{"filename":)" + json::WriteCompact(json::Value::String(std::string(filename))) +
                      R"(,"content":")" + text::Base64Encode(content) + "\"}";
    if (!signature.empty()) {
      out += R"(,"signature":)" + std::string(signature);
    }
    return out + "}";
  }
  // Any enc_path in `args` is overwritten with the name inside in_dir_. The key file is filled in
  // only when both key_path and profile are empty, because a key file wins over a profile and
  // would hide the one under test.
  errors::Result<DecryptResult> Open(std::string_view name, DecryptArgs args = {}) {
    args.enc_path = (in_dir_ / name).native();
    if (args.key_path.empty() && args.profile.empty()) {
      args.key_path = recipient_.file.native();
    }
    // Tests compare out_ exactly after several runs in a row, which relies on each Capture
    // starting with empty output.
    return Decrypt(args, Capture());
  }

  Key recipient_;
  // These initializers run when the fixture is constructed, after the base class that owns work_,
  // so the paths are valid in SetUp.
  fs::path in_dir_ = work_.Path() / "in";
  fs::path out_dir_ = work_.Path() / "out";
};

// The full path from Encrypt to Decrypt, with the recipient given once as a DID and once as an
// address on the DID's host, each with and without a signature sidecar.
TEST_F(DecryptTest, RoundTripsThroughEncrypt) {
  const std::string did = Publish("", {{"active-encrypt", recipient_.multibase}});
  const std::string host = did.substr(std::string_view("did:web:").size());
  WriteConfig({{"org", did, "active-encrypt", recipient_.file.native()}}, "org");
  // The comment line, the compact layout, the key order and the characters < & > are all things
  // the restored sidecar shows differently: it is written again from the parsed JSON, not copied
  // byte for byte.
  const std::string sidecar = "// comment\n{\"version\":\"2.0\",\"payload\":{\"fileSize\":5,\"note\":\"<&>\"}}\n";
  // 3,932,167 bytes. 786432 bytes fill exactly 1,048,576 base64 characters, and the 7 extra leave
  // one byte over a multiple of three, so the encoding also ends in an incomplete group.
  const auto document = test::Pattern(5 * 786432 + 7);  // several pieces both ways
  const struct {
    std::string name, recipient;
    bool with_signature;
  } kCases[] = {
      {"did with signature", did, true},
      {"did without signature", did, false},
      {"address with signature", "ada@" + host, true},
      {"address without signature", "ada@" + host, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path doc = in_dir_ / "Report & <Q3>.bin";
    std::ofstream(doc, std::ios::binary) << Str(document);
    if (c.with_signature) {
      std::ofstream(doc.native() + ".vrfy") << sidecar;
    } else {
      // The cases share one document path, so the sidecar of the signed case before must go, or
      // this case would be encrypted with a signature as well.
      fs::remove(doc.native() + ".vrfy");
    }
    auto files = Encrypt({.document = doc.native(), .recipient = c.recipient, .sender_profile = "org"}, Capture());
    ASSERT_TRUE(files.has_value()) << files.error().Text();

    // Neither key nor profile is given: the key must be found from the description Encrypt wrote,
    // which the "Auto-detected" line below confirms.
    auto got = Decrypt({.enc_path = files->enc_path, .output_dir = out_dir_.native()}, Capture());
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    const fs::path restored = out_dir_ / "Report & <Q3>.bin";
    EXPECT_EQ(got->output_path, restored.native());
    // Compared with == inside EXPECT_TRUE, since EXPECT_EQ would print both multi-megabyte strings
    // on a mismatch.
    EXPECT_TRUE(ReadWhole(restored) == Str(document));
    EXPECT_EQ(ModeOf(restored), 0600u);
    ASSERT_TRUE(got->meta.has_value());
    EXPECT_EQ(got->meta->has_signature, c.with_signature);
    EXPECT_THAT(out_.str(), HasSubstr("  Auto-detected profile: org (key: active-encrypt)\n"));
    if (c.with_signature) {
      EXPECT_EQ(got->vrfy_path, restored.native() + ".vrfy");
      // The first check ties the sidecar to MarshalSignature, the second pins its literal bytes:
      // sorted keys, two-space indent, escaped < & > and a final newline. A change in
      // MarshalSignature alone would pass the first and fail the second.
      EXPECT_EQ(ReadWhole(got->vrfy_path), MarshalSignature(*ParseVrfyJSON(sidecar)));
      EXPECT_EQ(ReadWhole(got->vrfy_path),
                "{\n  \"payload\": {\n    \"fileSize\": 5,\n    \"note\": \"\\u003c\\u0026\\u003e\"\n  },\n"
                "  \"version\": \"2.0\"\n}\n");
      EXPECT_THAT(Names(out_dir_), ElementsAre("Report & <Q3>.bin", "Report & <Q3>.bin.vrfy"));
    } else {
      EXPECT_EQ(got->vrfy_path, "");
      EXPECT_THAT(Names(out_dir_), ElementsAre("Report & <Q3>.bin"));
    }
    // A sidecar left by a signed case would break the exact folder listing of the unsigned case
    // that follows.
    fs::remove_all(out_dir_);
    fs::create_directories(out_dir_);
  }
}

TEST_F(DecryptTest, PrintsTheDescription) {
  Seal("a.bin.enc", BundleText("a.bin", "x"), MetaFor("a.bin"));
  auto got = Open("a.bin.enc");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The whole output is compared, so this also shows that opening with a key file prints no
  // profile line.
  EXPECT_EQ(out_.str(),
            "  Sender:    did:web:sender.example\n"
            "  Recipient: did:web:recipient.example#active-encrypt\n"
            "  Timestamp: 2026-03-14T15:09:26Z\n"
            "  File:      a.bin\n");
  EXPECT_EQ(got->output_path, (in_dir_ / "a.bin").native());  // beside the encrypted file by default
  EXPECT_EQ(ReadWhole(got->output_path), "x");

  Meta no_algorithm = MetaFor("b.bin");
  no_algorithm.algorithm.clear();  // an empty algorithm is accepted
  Seal("b.bin.enc", BundleText("b.bin", "y"), no_algorithm);
  auto accepted = Open("b.bin.enc");
  ASSERT_TRUE(accepted.has_value()) << accepted.error().Text();
  EXPECT_EQ(ReadWhole(accepted->output_path), "y");
}

// Each failure has its message, and none leaves a file behind, neither in the output folder nor beside the
// encrypted file.
TEST_F(DecryptTest, FailuresWriteNothing) {
  const auto stranger = NewKey("stranger");
  // `exact` is false where the message goes on with a cause or a path, and `want` is then only its
  // beginning. Two of the numbers: 59 bytes is one less than the 60 an empty payload takes, and in
  // "QUJD!A==" the first four characters fill bytes 0 to 3, so the bad one is byte 4.
  const struct {
    std::string name;
    std::function<void(DecryptTest&)> make;
    std::string key;  // empty: the recipient's
    std::string want;
    bool exact = true;
  } kCases[] = {
      {"changed byte",
       [](DecryptTest& t) {
         t.Seal("x.enc", BundleText("x", "secret"), t.MetaFor("x"));
         // Flipped, not overwritten: a byte that already held the new value would change nothing.
         std::string bytes = ReadWhole(t.in_dir_ / "x.enc");
         bytes[50] = static_cast<char>(bytes[50] ^ 0x42);
         std::ofstream(t.in_dir_ / "x.enc", std::ios::binary) << bytes;
       },
       "", kAuthForRecipient},
      {"changed tag",
       [](DecryptTest& t) {
         // A changed byte, a changed tag and a wrong key all surface as the same failed
         // authentication, so these cases expect one and the same message.
         t.Seal("x.enc", BundleText("x", "secret"), t.MetaFor("x"));
         std::string bytes = ReadWhole(t.in_dir_ / "x.enc");
         bytes.back() = static_cast<char>(bytes.back() ^ 1);
         std::ofstream(t.in_dir_ / "x.enc", std::ios::binary) << bytes;
       },
       "", kAuthForRecipient},
      {"wrong key", [](DecryptTest& t) { t.Seal("x.enc", BundleText("x", "secret"), t.MetaFor("x")); },
       stranger.file.native(), kAuthForRecipient},
      {"59 bytes", [](DecryptTest& t) { std::ofstream(t.in_dir_ / "x.enc") << std::string(59, 'a'); }, "",
       "encrypted data too short (59 bytes). File may be corrupt or truncated"},
      {"meta not JSON",
       [](DecryptTest& t) {
         // Sealed without a description so that the malformed x.meta written next is the one
         // Decrypt finds beside x.enc.
         t.Seal("x.enc", BundleText("x", "secret"), std::nullopt);
         std::ofstream(t.in_dir_ / "x.meta") << "version: 2.0\n";
       },
       "", "invalid .meta file: ", false},
      {"algorithm in lower case",
       [](DecryptTest& t) {
         // The algorithm name is matched with its case: the same name in lower case is refused,
         // and the message repeats it as the sender wrote it.
         Meta meta = t.MetaFor("x");
         meta.algorithm = "x25519-hkdf-aes256gcm-v1";
         t.Seal("x.enc", BundleText("x", "secret"), meta);
       },
       "",
       "unsupported encryption algorithm: x25519-hkdf-aes256gcm-v1\n  This tool supports: X25519-HKDF-AES256GCM-v1"},
      {"content not base64",
       [](DecryptTest& t) { t.Seal("x.enc", R"({"document":{"filename":"x","content":"QUJD!A=="}})", t.MetaFor("x")); },
       "", "failed to decode document content from bundle: illegal base64 data at input byte 4"},
      {"missing encrypted file", [](DecryptTest&) {}, "", "failed to read encrypted file: open ", false},
      {"bad ephemeral key",
       [](DecryptTest& t) { std::ofstream(t.in_dir_ / "x.enc", std::ios::binary) << std::string(60, '\0'); }, "",
       "ECDH key exchange failed: ", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Some cases depend on a file being absent, x.enc in one and x.meta in others, so nothing may
    // remain from the case before.
    fs::remove_all(in_dir_);
    fs::create_directories(in_dir_);
    c.make(*this);
    // Taken after the case has made its inputs, so a temporary file or output that Decrypt leaves
    // beside them shows up as a difference.
    const auto before = Names(in_dir_);
    auto got = Open("x.enc", {.key_path = c.key, .output_dir = out_dir_.native()});
    // out_dir_ is not cleared between cases: it has to stay empty through all of them.
    ASSERT_FALSE(got.has_value());
    if (c.exact) {
      EXPECT_EQ(got.error().Text(), c.want);
    } else {
      EXPECT_THAT(got.error().Text(), StartsWith(c.want));
    }
    EXPECT_TRUE(Names(out_dir_).empty()) << ::testing::PrintToString(Names(out_dir_));
    EXPECT_EQ(Names(in_dir_), before);
  }
}

// A profile's rotations keep the keys they replaced in its archive: files sealed to any of them open, with
// the archived key named; the archive folders are tried newest first (the count after a second's stamp read
// as a number), a folder without an encryption key or with a damaged one is passed over, and a file none
// opens names the key it asks for and where the archived keys were looked for.
TEST_F(DecryptTest, ArchivedKeysOfTheProfileOpenFilesSentBeforeARotation) {
  const fs::path archive = recipient_.file.parent_path() / "archive";
  const auto older = SaveKey("older", *NewKey("o").key);
  const auto old = SaveKey("old", *NewKey("p").key);
  fs::create_directories(archive / "20260101_120000");
  // Same second, counts 10 and 9. Sorted as text, newest first, "_9" would come before "_10"; the
  // expected order below holds only if the count is compared as a number.
  fs::create_directories(archive / "20260301_120000_10");
  fs::create_directories(archive / "20260301_120000_9");
  fs::create_directories(archive / "20260401_000000");  // a folder a rotation left without the key
  fs::copy_file(older.file, archive / "20260101_120000" / "encryption.pem");
  fs::copy_file(old.file, archive / "20260301_120000_10" / "encryption.pem");
  // ArchivedKeyFolders still lists this folder, since the file is there. Loading the key is what
  // fails, so the folder is passed over later and is missing from the count of archived keys in
  // the final message.
  std::ofstream(archive / "20260301_120000_9" / "encryption.pem") << "damaged";
  EXPECT_THAT(ArchivedKeyFolders(recipient_.file.parent_path()),
              ElementsAre(archive / "20260301_120000_10", archive / "20260301_120000_9", archive / "20260101_120000"));
  WriteConfig({{"org", "did:web:recipient.example", "active-encrypt", recipient_.file.native()}}, "org");

  const struct {
    std::string name;
    const Key* sealed_to;
    std::string archived;  // the folder named as the opener; empty for the current key
  } kCases[] = {
      {"current key", &recipient_, ""},
      {"one rotation ago", &old, "20260301_120000_10"},
      {"two rotations ago", &older, "20260101_120000"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each key is tried with a bundle ("c2VjcmV0" is "secret" in base64) and with a raw payload,
    // because the two are written out in different ways and the search for the right key must work
    // for both.
    for (const std::string_view payload : {std::string_view("{\"document\":{\"filename\":\"x\",\"content\":\"c2VjcmV0\"}}"),
                                           std::string_view("raw bytes")}) {
      // Seal takes a pointer, so the public key needs a variable that outlives the call.
      const auto pub = c.sealed_to->key->PublicKey();
      Seal("x.enc", payload, MetaFor("x"), &pub);
      // Naming the profile keeps Open from filling in the recipient's key file, which would switch
      // the archive search off.
      auto got = Open("x.enc", {.profile = "org", .output_dir = out_dir_.native(), });
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(ReadAll(got->output_path), payload.starts_with("{") ? "secret" : "raw bytes");
      EXPECT_EQ(got->key_archive, c.archived);
      if (c.archived.empty()) {
        EXPECT_EQ(got->key_path, recipient_.file.native());
        EXPECT_THAT(out_.str(), Not(HasSubstr("archived")));
      } else {
        EXPECT_EQ(got->key_path, (archive / c.archived / "encryption.pem").native());
        EXPECT_THAT(out_.str(), HasSubstr("  Opened with the key archived at " + c.archived + " ("));
      }
      // Bundle and raw payload are both restored as "x", so each run needs an empty folder for its
      // output.
      fs::remove_all(out_dir_);
      fs::create_directories(out_dir_);
    }
  }

  // A key held neither by the profile nor by its archive. Two archived keys are reported although
  // three folders hold an encryption.pem, because the damaged one never loaded.
  const auto stranger = NewKey("stranger");
  const auto pub = stranger.key->PublicKey();
  Seal("x.enc", BundleText("x", "secret"), MetaFor("x"), &pub);
  auto none = Open("x.enc", {.profile = "org", .output_dir = out_dir_.native()});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), kAuthForRecipient + "\n  Tried the current key of profile 'org' (" +
                                     recipient_.file.native() + ") and 2 archived keys in " + archive.native() + ".");
  EXPECT_TRUE(Names(out_dir_).empty());
}

// An output folder that cannot be written to does not hide a wrong key or a damaged file: those are
// reported as such; with the right key the folder's own error is.
TEST_F(DecryptTest, AnOutputThatCannotBeWrittenDoesNotHideAWrongKey) {
  const auto stranger = NewKey("stranger");
  const std::string missing = (work_.Path() / "no-such-folder").native();
  // One bundle and one raw payload, so that the order of the errors is checked on both ways of
  // writing the output.
  const std::string payloads[] = {BundleText("x", "secret"), "not a bundle"};
  for (const std::string& payload : payloads) {
    SCOPED_TRACE(payload);
    Seal("x.enc", payload, MetaFor("x"));
    // The output folder does not exist, yet the wrong key is what gets reported: a failure to
    // create the output must wait until the payload's tag has been checked.
    auto wrong = Open("x.enc", {.key_path = stranger.file.native(), .output_dir = missing});
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().Text(), kAuthForRecipient);
    auto right = Open("x.enc", {.output_dir = missing});
    ASSERT_FALSE(right.has_value());
    EXPECT_THAT(right.error().Text(), StartsWith("failed to write decrypted "));
    // A missing output folder is an error; Decrypt does not create it.
    EXPECT_FALSE(fs::exists(missing));
  }
}

TEST_F(DecryptTest, SenderNamesStayInTheOutputFolder) {
  // `filename` comes from the bundle and `original` from the description, both chosen by the
  // sender. For "..", with "../fallback.txt" as original, the first is rejected and the second cut
  // to fallback.txt; ".bashrc" with an empty original leaves nothing usable, so the name is
  // "document". Backslashes separate folders here just as slashes do.
  const struct {
    std::string filename, original, want;
  } kCases[] = {
      {"../../evil.txt", "x", "evil.txt"},
      {"..\\..\\evil.txt", "x", "evil.txt"},
      {"C:\\Windows\\evil.txt", "x", "evil.txt"},
      {"/etc/evil.txt", "x", "evil.txt"},
      {"..", "../fallback.txt", "fallback.txt"},
      {".bashrc", "", "document"},
      {"", ".profile", "document"},
      {"", "dir/named.txt", "named.txt"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.filename);
    // Wipes in_dir_ and out_dir_ with everything beside them. The recipient's key file is read
    // again after this, so it must lie outside work_.
    fs::remove_all(work_.Path());
    fs::create_directories(in_dir_);
    fs::create_directories(out_dir_);
    Seal("x.enc", BundleText(c.filename, "payload"), MetaFor(c.original));
    auto got = Open("x.enc", {.output_dir = out_dir_.native()});
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->output_path, (out_dir_ / c.want).native());
    EXPECT_THAT(Names(out_dir_), ElementsAre(c.want));
    // A name that climbed one folder out of the output would appear here, beside "in" and "out".
    EXPECT_THAT(Names(work_.Path()), ElementsAre("in", "out"));
    EXPECT_THAT(Names(in_dir_), ElementsAre("x.enc", "x.meta"));
  }
}

TEST_F(DecryptTest, NeverReplacesItsOwnInputs) {
  // A bundle named like the encrypted file, a raw payload named like it, and one named like the description.
  Seal("x.enc", BundleText("x.enc", "doc"), MetaFor("x"));
  // With no output_dir the document lands beside the encrypted file, which is what lets a sender's
  // name collide with the inputs.
  auto bundle = Open("x.enc");
  ASSERT_TRUE(bundle.has_value()) << bundle.error().Text();
  EXPECT_EQ(bundle->output_path, (in_dir_ / "x.enc.dec").native());
  EXPECT_EQ(ReadWhole(bundle->output_path), "doc");

  // A raw payload carries no name of its own, so here the collision comes from the description's
  // original_file.
  Seal("y.enc", "raw bytes", MetaFor("y.enc"));
  auto raw = Open("y.enc");
  ASSERT_TRUE(raw.has_value()) << raw.error().Text();
  EXPECT_EQ(raw->output_path, (in_dir_ / "y.enc.dec").native());
  EXPECT_EQ(ReadWhole(raw->output_path), "raw bytes");

  Seal("z.enc", BundleText("z.meta", "doc"), MetaFor("z"));
  auto meta = Open("z.enc");
  ASSERT_TRUE(meta.has_value()) << meta.error().Text();
  EXPECT_EQ(meta->output_path, (in_dir_ / "z.meta.dec").native());
  // The description still parses with its own original_file, so the document named z.meta did not
  // overwrite it.
  EXPECT_EQ(ParseMeta(ReadWhole(in_dir_ / "z.meta"))->original_file, "z");
  // x.enc keeps its sealed size, 60 bytes more than its payload; replaced by the document it would
  // be the 3 bytes of "doc".
  EXPECT_EQ(ReadWhole(in_dir_ / "x.enc").size(), 60u + BundleText("x.enc", "doc").size());
}

TEST_F(DecryptTest, RawPayloadsAndLegacyMode) {
  // Not a bundle: the description's name, else "decrypted".
  Seal("a.enc", "not json", MetaFor("a.txt"));
  auto named = Open("a.enc", {.output_dir = out_dir_.native()});
  ASSERT_TRUE(named.has_value()) << named.error().Text();
  EXPECT_EQ(named->output_path, (out_dir_ / "a.txt").native());
  EXPECT_EQ(ReadWhole(named->output_path), "not json");
  EXPECT_EQ(ModeOf(named->output_path), 0600u);

  // No description: legacy mode, the bundle's own name, the signature dropped.
  Seal("b.enc", BundleText("b.txt", "doc", R"({"v":1})"), std::nullopt);
  auto legacy = Open("b.enc", {.output_dir = out_dir_.native()});
  ASSERT_TRUE(legacy.has_value()) << legacy.error().Text();
  EXPECT_EQ(out_.str(), "  No .meta file found — using legacy mode\n");
  EXPECT_FALSE(legacy->meta.has_value());
  EXPECT_EQ(legacy->output_path, (out_dir_ / "b.txt").native());
  EXPECT_EQ(legacy->vrfy_path, "");

  // A bundle without a usable name falls back to "document", while a raw payload without a
  // description, as in d.enc below, becomes "decrypted".
  Seal("c.enc", BundleText("", "doc"), std::nullopt);
  auto unnamed = Open("c.enc", {.output_dir = out_dir_.native()});
  ASSERT_TRUE(unnamed.has_value());
  EXPECT_EQ(unnamed->output_path, (out_dir_ / "document").native());

  Seal("d.enc", "raw", std::nullopt);
  auto raw = Open("d.enc", {.meta_path = (in_dir_ / "given.meta").native(), .output_dir = out_dir_.native()});
  ASSERT_TRUE(raw.has_value()) << raw.error().Text();
  EXPECT_EQ(out_.str(), "  No .meta file found — using legacy mode\n");  // a given path that is absent too
  EXPECT_EQ(raw->output_path, (out_dir_ / "decrypted").native());
  // The four runs share one folder, so this also shows that the signature carried by b.enc
  // produced no sidecar.
  EXPECT_THAT(Names(out_dir_), ElementsAre("a.txt", "b.txt", "decrypted", "document"));
}

// A payload that looks like a bundle for a while and then is not one (or is JSON of another shape) is
// found out only at its end; it is opened a second time straight into the raw output.
TEST_F(DecryptTest, PayloadsFoundLateToBeNoBundleAreWrittenWhole) {
  // 3 << 20 is 3,145,728 bytes, or 4,194,304 base64 characters. A large document has thus been
  // decoded before the trailing words show that the payload is not a bundle.
  const std::string big = "{\"document\":{\"filename\":\"x\",\"content\":\"" +
                          text::Base64Encode(test::Pattern(3 << 20)) + "\"}} and then some";
  const std::string kPayloads[] = {
      R"({"document":{"content":"QUJD"}} trailing)",
      R"({"other":"json"})",
      R"({"document":{"filename":"x"}}})",
      big,
  };
  for (const std::string& payload : kPayloads) {
    SCOPED_TRACE(payload.substr(0, 40));
    fs::remove_all(out_dir_);
    fs::create_directories(out_dir_);
    Seal("late.enc", payload, MetaFor("late.bin"));
    auto got = Open("late.enc", {.output_dir = out_dir_.native()});
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->output_path, (out_dir_ / "late.bin").native());
    // The output must be the payload itself, JSON text and base64 included, not the content
    // decoded on the first pass.
    EXPECT_TRUE(ReadWhole(got->output_path) == payload);
    // Also shows that the temporary file of the abandoned first pass is gone.
    EXPECT_THAT(Names(out_dir_), ElementsAre("late.bin"));
  }
}

TEST_F(DecryptTest, SignatureOnlyWhenTheDescriptionSaysSo) {
  // The bundle carries a signature but the description says it has none, and the description
  // decides.
  Seal("a.enc", BundleText("a.txt", "doc", R"({"v":1})"), MetaFor("a.txt", false));
  auto without = Open("a.enc", {.output_dir = out_dir_.native()});
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(without->vrfy_path, "");
  EXPECT_THAT(Names(out_dir_), ElementsAre("a.txt"));

  // A sidecar that cannot be written costs a warning only.
  fs::create_directories(out_dir_ / "b.txt.vrfy" / "blocker");
  Seal("b.enc", BundleText("b.txt", "doc", R"({"v":1})"), MetaFor("b.txt", true));
  // b.txt.vrfy is a folder with something in it, and a file cannot be renamed over a folder. The
  // sidecar fails at that last step, while the document stays in place and vrfy_path comes back
  // empty.
  auto blocked = Open("b.enc", {.output_dir = out_dir_.native()});
  ASSERT_TRUE(blocked.has_value()) << blocked.error().Text();
  EXPECT_EQ(blocked->vrfy_path, "");
  EXPECT_EQ(ReadWhole(out_dir_ / "b.txt"), "doc");
  EXPECT_THAT(err_.str(), StartsWith("Warning: failed to write .vrfy: rename "));
}

TEST_F(DecryptTest, EmptyDocumentIsRestoredAsAnEmptyFile) {
  const std::string did = Publish("", {{"active-encrypt", recipient_.multibase}});
  const fs::path doc = in_dir_ / "empty.txt";
  // Opening the stream is enough to create the empty file. The member call makes the line an
  // expression; "std::ofstream(doc);" alone would be read as declaring a variable named doc.
  std::ofstream(doc).flush();
  auto files = Encrypt({.document = doc.native(), .recipient = did}, Capture());
  ASSERT_TRUE(files.has_value()) << files.error().Text();
  auto got = Open("empty.txt.enc", {.output_dir = out_dir_.native()});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->output_path, (out_dir_ / "empty.txt").native());
  EXPECT_EQ(ReadWhole(got->output_path), "");

  // The smallest file there is: an empty payload opens, and is written raw.
  Seal("sixty.enc", "", std::nullopt);
  // 60 bytes is what sealing adds to a payload, so this file is exactly at the limit that the
  // 59-byte case falls short of.
  EXPECT_EQ(fs::file_size(in_dir_ / "sixty.enc"), 60u);
  auto sixty = Open("sixty.enc", {.output_dir = out_dir_.native()});
  ASSERT_TRUE(sixty.has_value()) << sixty.error().Text();
  EXPECT_EQ(ReadWhole(sixty->output_path), "");
}

TEST_F(DecryptTest, ChoosesTheProfileThatHoldsTheKey) {
  const auto other = NewKey("other");
  const std::string did = "did:web:recipient.example";
  // x.enc is sealed to recipient_, so a case can only succeed if the profile pointing at that key
  // file is picked; one with `other` would fail authentication. An empty want_line means no
  // detection was announced: either no profile has the key id and the active one is used, or the
  // profile was named.
  const struct {
    std::string name;
    std::vector<ProfileEntry> profiles;
    std::string active, profile_flag, want_line;
  } kCases[] = {
      {"no profile has the key id",
       {{"a", did, "other-encrypt", other.file.native()}, {"b", did, "x-encrypt", recipient_.file.native()}},
       "b",
       "",
       ""},
      {"only the inactive one has the DID",
       {{"a", "did:web:else.example", "active-encrypt", other.file.native()},
        {"b", did, "active-encrypt", recipient_.file.native()}},
       "a",
       "",
       "  Auto-detected profile: b (key: active-encrypt)\n"},
      {"two exact matches, one active",
       {{"a", did, "active-encrypt", other.file.native()}, {"b", did, "active-encrypt", recipient_.file.native()}},
       "b",
       "",
       "  Auto-detected profile: b (key: active-encrypt)\n"},
      {"key id alone",
       {{"a", "did:web:else.example", "active-encrypt", recipient_.file.native()}},
       "",
       "",
       "  Auto-detected profile: a (key: active-encrypt)\n"},
      {"named profile wins",
       {{"a", did, "active-encrypt", other.file.native()},
        {"b", "did:web:else.example", "zz", recipient_.file.native()}},
       "a",
       "b",
       ""},
  };
  Seal("x.enc", BundleText("x.txt", "doc"), MetaFor("x.txt"));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteConfig(c.profiles, c.active);
    fs::remove(out_dir_ / "x.txt");  // each run's own output
    // Calls Decrypt directly, since Open would supply a key file when profile_flag is empty and no
    // profile would be chosen.
    auto got =
        Decrypt({.enc_path = (in_dir_ / "x.enc").native(), .profile = c.profile_flag, .output_dir = out_dir_.native()},
                Capture());
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    const std::string printed = out_.str();
    const auto line = printed.find("  Auto-detected");
    // Compares from the line to the end of the output, so it also fails if something is printed
    // after the detection line.
    EXPECT_EQ(line == std::string::npos ? "" : printed.substr(line), c.want_line);
  }
}

TEST_F(DecryptTest, KeyProblems) {
  Seal("x.enc", BundleText("x.txt", "doc"), MetaFor("x.txt"));
  // A key file needs no config.json.
  auto by_file = Open("x.enc", {.key_path = recipient_.file.native(), .output_dir = out_dir_.native()});
  ASSERT_TRUE(by_file.has_value()) << by_file.error().Text();

  // Must run before the first WriteConfig of this test, as the message is the one for an absent
  // config.json.
  auto no_config = Open("x.enc", {.profile = "org", .output_dir = out_dir_.native()});
  ASSERT_FALSE(no_config.has_value());
  EXPECT_EQ(no_config.error().Text(),
            "no config.json found at " + config::ConfigPath().native() +
                "\n  Use --key to specify the decryption key directly,\n  or run quorvane-setup to create a profile.");

  // The only profile has key id "k", which does not match the description, and no profile is
  // active. The lookup then falls back to the name "personal", which is what the error reports.
  WriteConfig({{"keyless", "did:web:x", "k", ""}}, "");
  auto no_path = Decrypt({.enc_path = (in_dir_ / "x.enc").native(), .output_dir = out_dir_.native()}, Capture());
  ASSERT_FALSE(no_path.has_value());
  EXPECT_EQ(no_path.error().Text(), "profile 'personal' not found in config.json.\nAvailable profiles: keyless");
  // The same profile made active: it is now found, and the empty key path becomes the failure.
  WriteConfig({{"keyless", "did:web:x", "k", ""}}, "keyless");
  auto keyless = Decrypt({.enc_path = (in_dir_ / "x.enc").native(), .output_dir = out_dir_.native()}, Capture());
  ASSERT_FALSE(keyless.has_value());
  EXPECT_EQ(keyless.error().Text(), "profile 'keyless' has no encryption key path configured");
}

}  // namespace
}  // namespace quorvane::encryptor
