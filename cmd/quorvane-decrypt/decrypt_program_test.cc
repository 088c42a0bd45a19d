// quorvane-decrypt run as a user runs it, without a terminal: files made by the built quorvane-encrypt for
// DID documents on nginx (sidecars by quorvane-sign), opened in a temporary home with each way of naming the
// key, and the failures a user meets.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/encryptor/records.h"
#include "internal/encryptor/session.h"
#include "internal/pemio/keyfile.h"
#include "platform/files/atomic_file.h"
#include "test/daemon.h"
#include "test/pause_point.h"
#include "test/program_fixture.h"
#include "test/pty.h"

namespace quorvane::decrypt {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Printed after the sender wherever the result names it. The name is read from the .meta, which
// can be rewritten without hindering the decryption, as the test with the forged sender shows.
constexpr std::string_view kClaimed = " (claimed by the .meta, not authenticated)";
// The common start of the message for a wrong key, a missing byte or a changed byte. Tests append
// what follows it: the key the description asks for and, when a profile was used, the keys that
// were tried.
constexpr std::string_view kAuthFailed =
    "Error: decryption authentication failed.\n"
    "Possible causes:\n"
    "  - Wrong private key -- this file may not be encrypted for this profile\n"
    "  - File is corrupt or was tampered with\n";

// Runs the built programs against one document and an output folder of its own. The order of the
// helpers counts: first install a profile, then call SignDocument if a signature is wanted, then
// EncryptFor, which bundles the signature it finds. A document encrypted without signing gives no
// .vrfy when it is opened.
class DecryptProgramTest : public test::ProgramFixture {
 protected:
  void SetUp() override {
    ProgramFixture::SetUp();
    // The folder has to be there before a run: the program refuses a missing output folder instead
    // of creating it.
    std::filesystem::create_directories(out_);
  }
  test::RunResult Encrypt(const std::vector<std::string>& args) const {
    return RunProgram("quorvane-encrypt", args);
  }
  test::RunResult Decrypt(const std::vector<std::string>& args) const {
    return RunProgram("quorvane-decrypt", args);
  }
  // The document and the recipient come first and `more` is appended after them. A failed ASSERT
  // leaves this helper but not the test that called it, so the test's own checks still run after
  // it.
  void EncryptFor(const std::string& recipient, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {doc_.native(), recipient};
    args.insert(args.end(), more.begin(), more.end());
    auto run = Encrypt(args);
    ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  }
  // Leaves the signature beside the document, where a later EncryptFor picks it up. It has to run
  // first if the test expects a .vrfy among the outputs.
  void SignDocument() {
    auto run = Sign({doc_.native(), "--no-timestamp"});
    ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  }
  std::string Bob() const { return "bob@" + nginx_->Did().substr(std::string_view("did:web:").size()); }
  std::string Enc() const { return doc_.native() + ".enc"; }
  // Named after the document, not after the encrypted file: contract.pdf has contract.pdf.enc and
  // contract.pdf.meta beside it.
  std::string MetaPath() const { return doc_.native() + ".meta"; }
  // A description that does not parse fails the test but gives an empty Meta, so callers can read
  // its fields without checking first.
  encryptor::Meta MetaOf(const std::filesystem::path& path) const {
    auto meta = encryptor::ParseMeta(ReadFile(path));
    EXPECT_TRUE(meta.has_value()) << path;
    return meta ? *meta : encryptor::Meta{};
  }
  // MetaLines are the four lines the routine prints from a description.
  std::string MetaLines(const encryptor::Meta& m) const {
    // Built from the parsed description because the timestamp is set at encryption and cannot be
    // written into the test. The recipient and its key id are joined by '#', as in a DID URL.
    return "  Sender:    " + m.sender + "\n  Recipient: " + m.recipient + "#" + m.recipient_key_id +
           "\n  Timestamp: " + m.timestamp + "\n  File:      " + m.original_file + "\n";
  }
  std::string Out(std::string_view name) const { return (out_ / name).native(); }
  std::vector<std::string> OutFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(out_)) {
      names.push_back(entry.path().filename());
    }
    // The order in which a directory is iterated is unspecified, so the names are sorted; lists
    // compared with the result have to be in sorted order too. Hidden and temporary files are
    // included, which lets a plain comparison show that nothing else was left behind.
    std::sort(names.begin(), names.end());
    return names;
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type and the special bits: a regular file with st_mode 0100600 gives
    // 0600. If stat fails, the zeroed struct gives 0.
    return st.st_mode & 0777;
  }
  // KeyFile saves a fresh X25519 key; PublicFile the public half of a key file.
  std::filesystem::path KeyFile(std::string_view name) const {
    auto key = crypto::X25519PrivateKey::Generate();
    EXPECT_TRUE(key.has_value());
    // Keys go into tmp_, not out_, so they do not turn up in OutFiles.
    const std::filesystem::path path = tmp_.Path() / name;
    EXPECT_TRUE(pemio::SaveX25519PrivateKey(*key, path).has_value());
    return path;
  }
  std::filesystem::path PublicFile(const std::filesystem::path& private_key) const {
    auto key = pemio::LoadX25519PrivateKey(private_key);
    EXPECT_TRUE(key.has_value());
    // The name is fixed, so a second call overwrites the first file; use the result before asking
    // for another.
    const std::filesystem::path path = tmp_.Path() / "recipient.pub";
    EXPECT_TRUE(pemio::SaveX25519PublicKey(key->PublicKey(), path).has_value());
    return path;
  }
  // The order matters to the tests: profiles_[0] is beta and profiles_[1] is acme, the active one.
  // Their key names differ from each other, giving the ids beta-encrypt and active-encrypt that
  // the expected messages contain.
  void TwoProfiles() {
    AddProfile("beta", "beta");
    AddProfile("acme", "active");
    Install("acme");
  }

  std::filesystem::path out_ = home_.UserHome() / "out";
  // Has to equal the content the fixture gives the document. It is 17 bytes long with its newline,
  // a number the expected outputs spell out, so another text means changing those too.
  const std::string terms_ = "the agreed terms\n";
};

// With no profile named, the key id in the description leads to the profile that holds the key.
// The whole of standard output is compared, so an added, missing or moved line fails here.
TEST_F(DecryptProgramTest, TheMatchingProfileIsDetectedAndTheSenderShownAsClaimed) {
  InstallOne();
  EncryptFor(nginx_->Did());
  const encryptor::Meta meta = MetaOf(MetaPath());
  auto run = Decrypt({Enc(), "--out", out_.native()});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_EQ(run.stderr_text, "");
  EXPECT_EQ(run.stdout_text, "Quorvane Decrypt\n" + MetaLines(meta) +
                                 "  Auto-detected profile: acme (key: active-encrypt)\n"
                                 "\nDecrypted: " + Out("contract.pdf") + "\n"
                                 "Sender:    " + nginx_->Did() + std::string(kClaimed) + "\n");
  EXPECT_EQ(ReadFile(out_ / "contract.pdf"), terms_);
  // The plaintext is readable and writable by its owner alone, whatever the mode of the encrypted
  // file.
  EXPECT_EQ(Mode(Out("contract.pdf")), 0600u);
  EXPECT_EQ(OutFiles(), std::vector<std::string>{"contract.pdf"});
}

// One encrypted file is opened in three ways: by detection, with the right profile named, and with
// the wrong one. The output folder is emptied between the runs because a run without a terminal
// refuses to replace what an earlier one wrote.
TEST_F(DecryptProgramTest, ASignedDocumentForAnEmailDomainRestoresASidecarThatVerifies) {
  TwoProfiles();
  SignDocument();
  // This is the --key of quorvane-encrypt, which picks one of the recipient's published keys by
  // name; for quorvane-decrypt the same flag takes a key file. Sealing to beta while acme is
  // active makes detection look past the active profile.
  EncryptFor(Bob(), {"--key", "beta"});
  // Detected: the inactive profile that holds the key.
  auto detected = Decrypt({Enc(), "--out", out_.native()});
  ASSERT_EQ(detected.exit_status, 0) << detected.stderr_text;
  EXPECT_THAT(detected.stdout_text, HasSubstr("  Auto-detected profile: beta (key: beta-encrypt)\n"));
  EXPECT_THAT(detected.stdout_text,
              EndsWith("\nDecrypted: " + Out("contract.pdf") + "\n"
                       "Sender:    " + nginx_->Did() + std::string(kClaimed) + "\n"
                       "Signature: " + Out("contract.pdf.vrfy") + "\n"
                       "  Signer:  " + nginx_->Did() + " (matches the claimed sender)\n"
                       "  Verify:  send " + Out("contract.pdf") +
                       " and its .vrfy to quorvane-service's POST /verify-attachment\n"));
  EXPECT_EQ(ReadFile(out_ / "contract.pdf"), terms_);
  // The signature is checked against acme, the active profile, although beta's key opened the
  // file: signing and decrypting use different profiles here.
  auto verified = signer::testutil::VerifySidecar(out_ / "contract.pdf", out_ / "contract.pdf.vrfy", profiles_[1],
                                                  Resolver());
  EXPECT_TRUE(verified.has_value()) << verified.error().Text();
  // Named: no detection.
  std::filesystem::remove_all(out_);
  std::filesystem::create_directories(out_);
  auto named = Decrypt({"--profile", "beta", Enc(), "-out", out_.native()});
  ASSERT_EQ(named.exit_status, 0) << named.stderr_text;
  EXPECT_THAT(named.stdout_text, Not(HasSubstr("Auto-detected")));
  EXPECT_EQ(OutFiles(), (std::vector<std::string>{"contract.pdf", "contract.pdf.vrfy"}));
  // The active profile holds another key: naming it fails to open the file, and nothing is written.
  std::filesystem::remove_all(out_);
  std::filesystem::create_directories(out_);
  auto wrong = Decrypt({Enc(), "--profile", "acme", "--out", out_.native()});
  EXPECT_EQ(wrong.exit_status, 1);
  // The archive is looked for beside the current key, so the expected folder is built from the
  // key's parent. The key id in the message comes from the description instead, which is how the
  // user sees that the named profile does not match.
  const std::filesystem::path acme_key = profiles_[1].profile.encrypt_key_path;
  EXPECT_EQ(wrong.stderr_text, std::string(kAuthFailed) + "  The file was encrypted to key 'beta-encrypt' of " +
                                   nginx_->Did() + ".\n  Tried the current key of profile 'acme' (" +
                                   acme_key.native() + ") and 0 archived keys in " +
                                   (acme_key.parent_path() / "archive").native() + ".\n");
  EXPECT_EQ(OutFiles(), std::vector<std::string>{});
}

// The sender in the .meta is changed after encryption and the file still opens, so that field
// takes no part in the decryption. The signer is taken from the bundled signature, which lets the
// program compare the two and print both.
TEST_F(DecryptProgramTest, ASenderForgedInTheDescriptionIsToldApartFromTheSigner) {
  InstallOne();
  SignDocument();
  EncryptFor(nginx_->Did());
  encryptor::Meta meta = MetaOf(MetaPath());
  meta.sender = "did:web:mallory.example";
  // The temporary stream is closed at the end of the statement, so the new description is on disk
  // before the program starts.
  std::ofstream(MetaPath()) << encryptor::MarshalMeta(meta);
  auto run = Decrypt({Enc(), "--out", out_.native()});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text, HasSubstr("Sender:    did:web:mallory.example" + std::string(kClaimed) + "\n"
                                         "Signature: " + Out("contract.pdf.vrfy") + "\n"
                                         "  Signer:  " + nginx_->Did() + " (does not match the claimed sender)\n"));
}

TEST_F(DecryptProgramTest, ADescriptionNamedOnTheCommandLineLeadsToItsEncryptedFile) {
  InstallOne();
  EncryptFor(nginx_->Did());
  auto run = Decrypt({MetaPath(), "--out", out_.native()});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_EQ(ReadFile(out_ / "contract.pdf"), terms_);

  // In capitals too, and an explicit --meta is the description while the name still picks the file.
  std::filesystem::rename(Enc(), docs_ / "REPORT.PDF.enc");
  // EncryptedFileFor turns REPORT.PDF.META into REPORT.PDF.enc: the stem keeps its capitals and
  // the added suffix is lower case. The encrypted file was renamed to just that, as a
  // case-sensitive file system would not find it otherwise.
  std::filesystem::rename(MetaPath(), docs_ / "REPORT.PDF.META");
  encryptor::Meta other = MetaOf(docs_ / "REPORT.PDF.META");
  // The changed sender marks this description. Seeing it in the output proves that --meta was read
  // and not the .META named as the file, which still carries the real sender.
  other.sender = "did:web:other.example";
  const std::filesystem::path explicit_meta = tmp_.Write("explicit.meta", encryptor::MarshalMeta(other));
  std::filesystem::remove(out_ / "contract.pdf");  // the first run's, which this one would not replace
  auto upper = Decrypt({(docs_ / "REPORT.PDF.META").native(), "--meta", explicit_meta.native(), "--out",
                        out_.native()});
  ASSERT_EQ(upper.exit_status, 0) << upper.stderr_text;
  EXPECT_THAT(upper.stdout_text, HasSubstr("  Sender:    did:web:other.example\n"));

  // The encrypted file is worked out from the name and missed before the heading is printed, so
  // standard output stays empty. A missing .enc named directly fails later, after the heading, as
  // the command line table shows.
  auto missing = Decrypt({(docs_ / "gone.pdf.meta").native()});
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_EQ(missing.stderr_text, "Error: encrypted file not found: " + (docs_ / "gone.pdf.enc").native() +
                                     "\nThe .meta file only describes the encryption — the .enc file must sit "
                                     "beside it to decrypt.\n");
  EXPECT_EQ(missing.stdout_text, "");
}

// Covers where the raw form writes, what it calls its output and what it prints, then shows that a
// description beside the file switches the same --key flag over to the standard form.
TEST_F(DecryptProgramTest, TheRawFormWithAKeyFile) {
  InstallOne();
  const std::filesystem::path priv = profiles_[0].profile.encrypt_key_path;
  // A file sealed bare comes out as the document, for the owner only; without --out beside the file.
  auto sealed = Encrypt({doc_.native(), "--pub", PublicFile(priv).native(), "--out", Out("terms.txt.enc")});
  ASSERT_EQ(sealed.exit_status, 0) << sealed.stderr_text;
  auto run = Decrypt({Out("terms.txt.enc"), "--key", priv.native()});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_EQ(run.stdout_text, "Decrypted: " + Out("terms.txt") + " (17 bytes)\n");
  EXPECT_EQ(ReadFile(out_ / "terms.txt"), terms_);
  EXPECT_EQ(Mode(Out("terms.txt")), 0600u);
  // A file without the suffix gets ".dec"; verbose shows the raw inputs.
  std::filesystem::rename(out_ / "terms.txt.enc", out_ / "blob");
  auto verbose = Decrypt({Out("blob"), "--key", priv.native(), "-v"});
  ASSERT_EQ(verbose.exit_status, 0) << verbose.stderr_text;
  // The encrypted size is 77 bytes for a document of 17, so sealing adds 60. That agrees with the
  // truncation test, where 59 bytes are too short to hold even an empty payload. The output name
  // is still shown as a rule, since no --out was given.
  EXPECT_EQ(verbose.stdout_text, "Quorvane Decrypt — Verbose\n" + std::string(60, '=') + "\n\n"
                                 "[inputs]\n"
                                 "  Encrypted   : " + Out("blob") + " (77 bytes)\n"
                                 "  Private key : " + priv.native() + " (119 bytes)\n"
                                 "  Output      : (strip .enc extension)\n"
                                 "  Mode        : direct PEM (no .meta, no profile detection)\n\n"
                                 "Decrypted: " + Out("blob.dec") + " (17 bytes)\n");
  // A file in the standard form (its description beside it) restores its document with a key file, as with
  // the profile's key: not the bundle it carries.
  EncryptFor(nginx_->Did());
  std::filesystem::remove_all(out_);
  std::filesystem::create_directories(out_);
  // The flags are those of a raw run; what differs is the .meta beside the file, which makes
  // `described` true in UseRaw. Here --out therefore names a folder, while for the raw form it
  // names a file.
  auto standard = Decrypt({Enc(), "--key", priv.native(), "--out", out_.native()});
  ASSERT_EQ(standard.exit_status, 0) << standard.stderr_text;
  // The sender line shows which form ran: the raw form ends its output with the size in bytes and
  // names no sender.
  EXPECT_THAT(standard.stdout_text, EndsWith("\nDecrypted: " + Out("contract.pdf") + "\n"
                                             "Sender:    " + nginx_->Did() + std::string(kClaimed) + "\n"));
  EXPECT_EQ(ReadFile(out_ / "contract.pdf"), terms_);
  EXPECT_EQ(OutFiles(), std::vector<std::string>{"contract.pdf"});
}

TEST_F(DecryptProgramTest, AKeyFileWithAProfileOpensTheStandardFormEvenWithoutConfig) {
  InstallOne();
  SignDocument();
  EncryptFor(nginx_->Did());
  // With the configuration gone no profile can be looked up, not even by detection. The run below
  // still succeeds with a profile name that does not exist, so beside a key file that name merely
  // selects the standard form.
  std::filesystem::remove(home_.Path() / "config.json");
  auto run = Decrypt({Enc(), "--key", profiles_[0].profile.encrypt_key_path, "--profile", "whatever", "--out",
                      out_.native()});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text, Not(HasSubstr("Auto-detected")));
  EXPECT_EQ(OutFiles(), (std::vector<std::string>{"contract.pdf", "contract.pdf.vrfy"}));
  // Without a key file the missing configuration is the failure.
  auto none = Decrypt({Enc(), "--out", out_.native()});
  // The same file without --key needs a profile, and so the configuration; the message gives both
  // ways out.
  EXPECT_EQ(none.exit_status, 1);
  EXPECT_EQ(none.stderr_text, "Error: no config.json found at " + (home_.Path() / "config.json").native() +
                                  "\n  Use --key to specify the decryption key directly,\n"
                                  "  or run quorvane-setup to create a profile.\n");
}

TEST_F(DecryptProgramTest, TheWrongKeyAndTruncatedFilesFailWithoutLeavingOutput) {
  InstallOne();
  EncryptFor(nginx_->Did());
  // The intact bytes are kept in memory because each row writes its own version over the encrypted
  // file. The .meta stays as it is throughout, so the key it asks for can be named in the
  // messages.
  const std::string sealed = ReadFile(Enc());
  const std::filesystem::path other = KeyFile("other.pem");
  // What a key file that does not open a described file adds: the key the description asks for.
  const std::string asked = "  The file was encrypted to key 'active-encrypt' of " + nginx_->Did() + ".\n";
  // The profile's own key adds where its archived keys were looked for (there are none).
  const std::string tried = asked + "  Tried the current key of profile 'acme' (" +
                            profiles_[0].profile.encrypt_key_path + ") and 0 archived keys in " +
                            (std::filesystem::path(profiles_[0].profile.encrypt_key_path).parent_path() / "archive")
                                .native() + ".\n";
  // A flipped bit always changes the byte; one set to a fixed value left it as it was once in 256 runs,
  // since the encrypted bytes differ each time.
  std::string changed = sealed;
  // Exclusive-or with 1 turns the lowest bit over: 0x40 becomes 0x41 and 0x41 becomes 0x40. Index
  // 50 exists in any sealed file, since those are at least 60 bytes long.
  changed[50] = static_cast<char>(changed[50] ^ 0x01);
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> flags;
    std::string err;
  };
  // Two kinds of failure are told apart by length. Bytes that could hold a payload go as far as
  // authentication and fail there, with the key named. At 59 bytes the length itself is the error,
  // and the message is the same with a key file as without.
  const std::vector<Case> cases = {
      {"the wrong key, the description beside", sealed, {"--key", other.native()}, std::string(kAuthFailed) + asked},
      {"the wrong key in the standard form", sealed, {"--key", other.native(), "--profile", "acme"},
       std::string(kAuthFailed) + asked},
      {"one byte missing", sealed.substr(0, sealed.size() - 1), {}, std::string(kAuthFailed) + tried},
      {"a changed byte", changed, {}, std::string(kAuthFailed) + tried},
      {"shorter than an empty payload", sealed.substr(0, 59), {},
       "Error: encrypted data too short (59 bytes). File may be corrupt or truncated\n"},
      {"shorter than an empty payload, raw", sealed.substr(0, 59), {"--key", other.native()},
       "Error: encrypted data too short (59 bytes). File may be corrupt or truncated\n"},
  };
  for (const Case& c : cases) {
    // Truncating matters because the shorter versions would otherwise keep the tail of the
    // previous row; binary mode keeps the bytes as they are.
    std::ofstream(Enc(), std::ios::binary | std::ios::trunc) << c.bytes;
    // No flags, or four strings with --key and --profile, get the folder itself; two strings,
    // --key alone, get a file name in it. Either way the folder has to be empty afterwards.
    std::vector<std::string> args = {Enc(), "--out", c.flags.empty() || c.flags.size() == 4 ? out_.native()
                                                                                          : Out("raw.bin")};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto run = Decrypt(args);
    EXPECT_EQ(run.exit_status, 1) << c.name;
    EXPECT_EQ(run.stderr_text, c.err) << c.name;
    EXPECT_EQ(OutFiles(), std::vector<std::string>{}) << c.name;
  }
}

// A decryption ended by a signal while it writes a gigabyte leaves nothing of it; what a killed one left
// (the temporary file beside its output) goes with the next run there, which says so. Both forms.
TEST_F(DecryptProgramTest, AnInterruptedDecryptionLeavesNoPartialOutput) {
  InstallOne();
  EncryptFor(nginx_->Did());
  // Kept for its header; the original encrypted file stays untouched, because the last step of
  // this test decrypts it for real.
  const std::string sealed = ReadFile(Enc());
  const std::string key = profiles_[0].profile.encrypt_key_path;
  // A real header and then a gigabyte-long hole: the tag can only fail at the very end.
  const std::string big = (tmp_.Path() / "big.enc").native();
  // The stream closes at the end of the statement, so the header is written before the file is
  // resized.
  std::ofstream(big, std::ios::binary) << sealed.substr(0, encryptor::kHeaderSize);
  // The size is 2 to the power of 30, or 1,073,741,824 bytes. The added part reads as zeros and
  // takes hardly any disk space where the file system supports holes, yet the program has to work
  // through all of it, which leaves time for a signal to arrive midway.
  std::filesystem::resize_file(big, std::uintmax_t{1} << 30);
  // For big.enc the description is looked for as big.meta, so the profile is detected just as for
  // the real file.
  std::filesystem::copy_file(MetaPath(), (tmp_.Path() / "big.meta").native());
  // The raw form is for a file without a description: the same bytes under a name no description goes with.
  const std::string bare = (tmp_.Path() / "big.bin").native();
  // A hard link gives the same data a second name without copying a gigabyte. It needs both names
  // on one file system, which tmp_ provides.
  std::filesystem::create_hard_link(big, bare);

  // Interrupted: starts the decryption, waits for its first output and sends `sig`; gives the files left.
  auto interrupted = [&](int sig, const std::vector<std::string>& more) {
    // An empty `more` selects the described file and the standard form; otherwise the bare name is
    // used with the raw flags. In that case --out appears twice, first the folder and then the
    // file that `raw` names.
    std::vector<std::string> argv = {test::ProgramPath("quorvane-decrypt").native(), more.empty() ? big : bare,
                                     "--out", out_.native()};
    argv.insert(argv.end(), more.begin(), more.end());
    auto run = test::Daemon::Spawn(argv, tmp_.Path() / "decrypt.log", Env());
    EXPECT_TRUE(run.has_value());
    if (!run) {
      return std::vector<std::string>{"(not started)"};
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::optional<std::string> early;
    // Any name in out_ means that writing has begun. If the process ends first, `early` keeps how
    // it ended for the message below; it is asked for only while the folder is still empty.
    // Polling every 2 ms keeps the signal close to the start of the writing.
    while (OutFiles().empty() && !(early = run->Ended()) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(run->Signal(sig)) << "the decryption ended before any output (" << early.value_or("running")
                                  << "), saying: " << ReadFile((tmp_.Path() / "decrypt.log").native());
    std::optional<std::string> ended;
    // The deadline is the one set before the first loop, so the 120 seconds cover the whole run
    // and not each wait.
    while (!(ended = run->Ended()) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // If the deadline passes, `ended` is empty and compares unequal to the text, so a program that
    // ignores the signal fails the test instead of blocking it. The wanted text also means that
    // the program cleans up and then still dies of the signal, not with an ordinary exit status.
    EXPECT_EQ(ended, "killed by signal " + std::to_string(sig));
    return OutFiles();
  };
  const std::vector<std::string> raw = {"--key", key, "--out", Out("doc.bin")};
  // These three can be caught, so the program has a chance to remove its temporary file. Both
  // forms are tried with each, since they are given different outputs: a folder and a file.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    EXPECT_EQ(interrupted(sig, {}), std::vector<std::string>{}) << "signal " << sig;
    EXPECT_EQ(interrupted(sig, raw), std::vector<std::string>{}) << "raw, signal " << sig;
  }

  // SIGKILL cannot be caught, so the temporary file stays behind, under a name such as
  // .document.4711.tmp. The next run into the same folder has to remove it, and it does so while
  // decrypting another, ordinary file.
  const std::vector<std::string> left = interrupted(SIGKILL, {});
  // Must stop the test on failure, because left[0] is read next.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_THAT(left[0], testing::MatchesRegex("\\.document\\.[0-9]+\\.tmp"));
  auto next = Decrypt({Enc(), "--out", out_.native()});
  ASSERT_EQ(next.exit_status, 0) << next.stderr_text;
  EXPECT_THAT(next.stdout_text, HasSubstr("  Removed " + left[0] + ", left by an interrupted run\n"));
  EXPECT_EQ(OutFiles(), std::vector<std::string>{"contract.pdf"});
}

// The name of the decrypted document comes from the sender: a file of the user's already there under it, or
// under its sidecar's name, is never replaced without a terminal to ask. The run fails naming what is there
// and how to choose another folder, and writes nothing; the raw form's output too.
TEST_F(DecryptProgramTest, AnExistingFileIsNotReplacedWithoutATerminalToAsk) {
  InstallOne();
  SignDocument();
  EncryptFor(nginx_->Did());
  const std::string refusal = ": nothing was written; decrypt into another folder with --out DIR, or move it "
                              "away first\n";
  const struct {
    std::string name;
    std::vector<std::string> existing;
    std::string err;
  } kCases[] = {
      {"the document", {"contract.pdf"}, "Error: not replacing the existing " + Out("contract.pdf") + refusal},
      {"the sidecar", {"contract.pdf.vrfy"},
       "Error: not replacing the existing " + Out("contract.pdf.vrfy") + refusal},
      {"both", {"contract.pdf", "contract.pdf.vrfy"},
       "Error: not replacing the existing " + Out("contract.pdf") + " and " + Out("contract.pdf.vrfy") + refusal},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(out_);
    std::filesystem::create_directories(out_);
    for (const std::string& name : c.existing) {
      // Every file holds its own name in its text, so a replaced or swapped file shows up when it
      // is read back.
      std::ofstream(out_ / name) << "the user's own " << name;
    }
    // The verbose run follows the plain one without resetting the folder, so it also meets
    // whatever the first run left.
    for (const std::vector<std::string>& more : {std::vector<std::string>{}, {"-v"}}) {
      std::vector<std::string> args = {Enc(), "--out", out_.native()};
      args.insert(args.end(), more.begin(), more.end());
      auto run = Decrypt(args);
      EXPECT_EQ(run.exit_status, 1) << run.stdout_text;
      EXPECT_THAT(run.stderr_text, EndsWith(c.err));
      EXPECT_THAT(run.stdout_text, Not(HasSubstr("Decrypted:")));
      // Equal to the starting list: when one of the two names is taken, the other output is not
      // written either, so a document is not left without its sidecar or the reverse.
      EXPECT_EQ(OutFiles(), c.existing);
      for (const std::string& name : c.existing) {
        EXPECT_EQ(ReadFile(out_ / name), "the user's own " + name);
      }
    }
  }

  // The raw form's output named after the encrypted file is not replaced either; one named with --out is
  // the user's choice.
  const std::filesystem::path priv = profiles_[0].profile.encrypt_key_path;
  auto sealed = Encrypt({doc_.native(), "--pub", PublicFile(priv).native(), "--out", Out("terms.txt.enc")});
  ASSERT_EQ(sealed.exit_status, 0) << sealed.stderr_text;
  std::ofstream(out_ / "terms.txt") << "the user's own terms";
  // Without --out the name terms.txt is derived from terms.txt.enc, so the user has not chosen it
  // and the run refuses. The later run names the same path with --out and replaces it without
  // asking.
  auto raw = Decrypt({Out("terms.txt.enc"), "--key", priv.native()});
  EXPECT_EQ(raw.exit_status, 1);
  EXPECT_THAT(raw.stderr_text, EndsWith("writing output: not replacing the existing " + Out("terms.txt") +
                                        ": nothing was written; name another file with --out FILE, or move it "
                                        "away first\n"));
  EXPECT_EQ(ReadFile(out_ / "terms.txt"), "the user's own terms");
  auto named = Decrypt({Out("terms.txt.enc"), "--key", priv.native(), "--out", Out("terms.txt")});
  ASSERT_EQ(named.exit_status, 0) << named.stderr_text;
  EXPECT_EQ(ReadFile(out_ / "terms.txt"), terms_);
}

// On a terminal the user is asked, keeping being the default: Enter keeps the file and writes nothing,
// choosing to replace puts the decrypted document and its sidecar in place. The raw form asks the same.
TEST_F(DecryptProgramTest, OnATerminalTheUserIsAskedBeforeAFileIsReplaced) {
  InstallOne();
  SignDocument();
  EncryptFor(nginx_->Did());
  const std::filesystem::path priv = profiles_[0].profile.encrypt_key_path;
  auto sealed = Encrypt({doc_.native(), "--pub", PublicFile(priv).native(), "--out", Out("terms.txt.enc")});
  ASSERT_EQ(sealed.exit_status, 0) << sealed.stderr_text;
  // The question is compared with what the terminal shows, where each newline arrives as \r\n. The
  // standard row needs --no-tui, since on a terminal UseTUI would otherwise pick the full-screen
  // interface; for the raw row --key alone prevents that.
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::string existing;
    std::string question;
    std::filesystem::path replaced_by;
  } kCases[] = {
      {"standard form", {Enc(), "--out", out_.native(), "--no-tui"}, "contract.pdf",
       "The decrypted output would replace a file that is already there:\r\n  " + Out("contract.pdf"), doc_},
      {"raw form", {Out("terms.txt.enc"), "--key", priv.native()}, "terms.txt",
       "The decrypted output would replace a file that is already there:\r\n  " + Out("terms.txt"), doc_},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A lone carriage return is the Enter key and takes the default, choice 1, which keeps the
    // file; "2" followed by Enter replaces it.
    for (const std::string answer : {"\r", "2\r"}) {
      SCOPED_TRACE(answer);
      // Written afresh for each answer, so both start from the user's text and the result depends
      // on that answer alone.
      std::ofstream(out_ / c.existing) << "the user's own work";
      auto term = test::PtyProcess::Start(test::ProgramPath("quorvane-decrypt"), c.args, Env());
      ASSERT_TRUE(term.has_value()) << term.error().Text();
      // Keys are sent once the prompt is there, so the whole question has been printed by the time
      // it is compared and the answer goes to the right prompt.
      ASSERT_TRUE((*term)->WaitForOutput("Choice [1]: ")) << (*term)->Output();
      EXPECT_THAT((*term)->Output(), HasSubstr(c.question));
      (*term)->Type(answer);
      const int status = (*term)->Wait();
      if (answer == "\r") {
        EXPECT_EQ(status, 1) << (*term)->Output();
        EXPECT_THAT((*term)->Output(), HasSubstr("nothing was written"));
        EXPECT_EQ(ReadFile(out_ / c.existing), "the user's own work");
      } else {
        EXPECT_EQ(status, 0) << (*term)->Output();
        EXPECT_EQ(ReadFile(out_ / c.existing), terms_);
      }
    }
  }
  // contract.pdf and its .vrfy come from the replacing answer in the standard form, terms.txt from
  // the one in the raw form, and terms.txt.enc is the raw form's input. No temporary file remains
  // from any of the four runs.
  EXPECT_EQ(OutFiles(), (std::vector<std::string>{"contract.pdf", "contract.pdf.vrfy", "terms.txt",
                                                  "terms.txt.enc"}));
}

// The document and its sidecar go in together: a signal the program catches while only one is in place
// ends the run with both; a run killed then is undone by the next, which says so and decrypts again.
TEST_F(DecryptProgramTest, TheDocumentAndItsSidecarAreBothThereOrNeither) {
  InstallOne();
  SignDocument();
  EncryptFor(nginx_->Did());
  const std::vector<std::string> both = {"contract.pdf", "contract.pdf.vrfy"};
  // Starts a decryption into an emptied folder and returns it halted between its two outputs. The
  // caller owns the halted process and has to signal and release it, or kill it.
  auto paused = [&](const test::PausePoint& pause) {
    std::filesystem::remove_all(out_);
    std::filesystem::create_directories(out_);
    // The pause is switched on through the environment of this one process, so runs started by
    // Decrypt do not stop there.
    auto run = test::Daemon::Spawn({test::ProgramPath("quorvane-decrypt").native(), Enc(), "--out", out_.native()},
                                   tmp_.Path() / "paused.log", Env({pause.Env()}));
    EXPECT_TRUE(run.has_value()) << run.error().Text();
    EXPECT_TRUE(run && pause.Reached(*run)) << ReadFile(tmp_.Path() / "paused.log");
    // Paused with the sidecar in place and the document not yet.
    EXPECT_FALSE(std::filesystem::exists(out_ / "contract.pdf"));
    // The sidecar goes in first. At this point a .vrfy without its document is on disk, the
    // half-done state that the rest of the test has to see resolved.
    EXPECT_TRUE(std::filesystem::exists(out_ / "contract.pdf.vrfy"));
    return run ? std::move(*run) : test::Daemon();
  };
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    const test::PausePoint pause(tmp_.Path(), files::kPairPauseEnv);
    test::Daemon run = paused(pause);
    ASSERT_TRUE(run.Signal(sig));
    // The signal is sent before the release. The other way round, the run could finish both files
    // and exit normally before the signal reached it, and the test would show nothing about a
    // signal in between.
    pause.Release(run);
    EXPECT_EQ(run.Wait(), "killed by signal " + std::to_string(sig));
    // The program completes the pair before it ends, although it still reports death by the
    // signal.
    EXPECT_EQ(OutFiles(), both);
    EXPECT_EQ(ReadFile(out_ / "contract.pdf"), terms_);
  }

  const test::PausePoint pause(tmp_.Path(), files::kPairPauseEnv);
  test::Daemon run = paused(pause);
  // No release is needed here: SIGKILL ends a halted process too, and leaves the sidecar alone in
  // the folder.
  ASSERT_TRUE(run.Signal(SIGKILL));
  EXPECT_EQ(run.Wait(), "killed by signal 9");
  auto next = Decrypt({Enc(), "--out", out_.native()});
  ASSERT_EQ(next.exit_status, 0) << next.stderr_text;
  // Before the interrupted run neither file was there, so putting them back means removing the
  // lone sidecar. Otherwise the leftover would count as an existing file and this run, which has
  // no terminal to ask on, would refuse to write.
  EXPECT_THAT(next.stdout_text,
              HasSubstr("  Put back contract.pdf and contract.pdf.vrfy as they were before an interrupted run\n"));
  EXPECT_EQ(OutFiles(), both);
  // Shows that the sidecar belongs to this document, not merely that both names exist.
  auto verified = signer::testutil::VerifySidecar(out_ / "contract.pdf", out_ / "contract.pdf.vrfy", profiles_[0],
                                                  Resolver());
  EXPECT_TRUE(verified.has_value()) << verified.error().Text();
}

// An output folder that is not there, or is a file, is named as the user typed it, in both forms; nothing
// is written anywhere.
TEST_F(DecryptProgramTest, AnOutputFolderThatCannotHoldTheOutputIsNamedAsTyped) {
  InstallOne();
  EncryptFor(nginx_->Did());
  const std::string missing = Out("nonexist");
  const std::string file = Out("a-file");
  std::ofstream(file) << "not a folder\n";
  const std::string key = profiles_[0].profile.encrypt_key_path;
  // The raw form is for a file with no description: the same bytes under a name none goes with.
  const std::string bare = (tmp_.Path() / "bare.bin").native();
  std::filesystem::copy_file(Enc(), bare);
  // The first three rows give --out as a folder and get it back letter for letter, even with a
  // trailing slash. In the raw row --out is a file, so the folder named in the message is its
  // parent.
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::string err;
  } kCases[] = {
      {"a missing folder", {Enc(), "--out", missing},
       "Error: failed to write decrypted document: output folder " + missing + " does not exist\n"},
      {"a missing folder with a slash", {Enc(), "--out", missing + "/"},
       "Error: failed to write decrypted document: output folder " + missing + "/ does not exist\n"},
      {"a file", {Enc(), "--out", file},
       "Error: failed to write decrypted document: output folder " + file + " is not a folder\n"},
      {"the raw form into a missing folder", {bare, "--key", key, "--out", missing + "/doc.pdf"},
       "Error: writing output: output folder " + missing + " does not exist\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto run = Decrypt(c.args);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.stderr_text, c.err);
    // The folder starts with just this file and is not reset between the rows, so anything a
    // failed run wrote would fail its own row and the later ones.
    EXPECT_EQ(OutFiles(), std::vector<std::string>{"a-file"});
    // The output is first written under a temporary name, which the user never typed and which
    // therefore must not appear in the message.
    EXPECT_THAT(run.stderr_text, Not(HasSubstr(".tmp")));
  }
}

TEST_F(DecryptProgramTest, AMissingDescriptionIsLegacyModeWithTheActiveProfileAndNoSignature) {
  TwoProfiles();
  SignDocument();
  // Sealed to acme's key because legacy mode has no key id to detect a profile by and falls back
  // on the active one. Sealed to beta's key, the file would not open this way.
  EncryptFor(nginx_->Did(), {"--key", "active"});
  std::filesystem::remove(MetaPath());
  auto run = Decrypt({Enc(), "--out", out_.native()});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_EQ(run.stdout_text, "Quorvane Decrypt\n  No .meta file found — using legacy mode\n"
                             "\nDecrypted: " + Out("contract.pdf") + "\n");
  // The document was signed before it was encrypted, yet legacy mode writes no sidecar, and its
  // output names neither sender nor signer.
  EXPECT_EQ(OutFiles(), std::vector<std::string>{"contract.pdf"});
  EXPECT_EQ(ReadFile(out_ / "contract.pdf"), terms_);
  // A description named but absent is legacy mode too; verbose says so before it starts.
  std::filesystem::remove(out_ / "contract.pdf");  // the first run's, which this one would not replace
  // An absent --meta path is not an error, even when given explicitly. The program does not turn
  // to another description either: the real one was removed above, and the message names the path
  // as given.
  auto verbose = Decrypt({Enc(), "--meta", (docs_ / "absent.meta").native(), "--out", out_.native(), "-v"});
  ASSERT_EQ(verbose.exit_status, 0) << verbose.stderr_text;
  EXPECT_THAT(verbose.stdout_text,
              HasSubstr("[.meta]\n  (not found or unreadable at " + (docs_ / "absent.meta").native() +
                        " — will use legacy mode)\n\n[decryption]\n  No .meta file found — using legacy mode\n"));
  EXPECT_THAT(verbose.stdout_text, EndsWith("\nOK — decrypted (no bundled signature)\n"));
}

TEST_F(DecryptProgramTest, VerboseShowsInputsTheClaimedDescriptionProgressAndResult) {
  InstallOne();
  SignDocument();
  EncryptFor(nginx_->Did());
  const encryptor::Meta meta = MetaOf(MetaPath());
  // The sizes are measured because they depend on the DID and on the signature, which differ from
  // one test server and key to the next. The 17 bytes of the document are fixed by terms_.
  const std::string meta_size = std::to_string(std::filesystem::file_size(MetaPath()));
  const std::string enc_size = std::to_string(std::filesystem::file_size(Enc()));
  auto run = Decrypt({Enc(), "--verbose", "--out", out_.native()});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  // Measured after the run, since the sidecar does not exist before it.
  const std::string vrfy_size = std::to_string(std::filesystem::file_size(out_ / "contract.pdf.vrfy"));
  // The [inputs] section repeats the choices made by flags, so it shows auto-detect rules where
  // nothing was given; the sections after it show what those rules found. The claimed sender
  // appears there twice with its warning, and the signer separately in the result.
  EXPECT_EQ(run.stdout_text,
            "Quorvane Decrypt — Verbose\n" + std::string(60, '=') + "\n\n"
            "[inputs]\n"
            "  Encrypted   : " + Enc() + " (" + enc_size + " bytes)\n"
            "  Meta path   : (auto-detect: <file>.meta)\n"
            "  Profile     : (auto-detect from .meta, fallback to active)\n"
            "  Output dir  : " + out_.native() + "\n\n"
            "[.meta]\n"
            "  Path           : " + MetaPath() + " (" + meta_size + " bytes)\n"
            "  Version        : 2.0\n"
            "  Algorithm      : X25519-HKDF-AES256GCM-v1\n"
            "  Sender         : " + nginx_->Did() + std::string(kClaimed) + "\n"
            "  Sender key     : #active-encrypt\n"
            "  Recipient      : " + nginx_->Did() + "\n"
            "  Recipient key  : #active-encrypt\n"
            "  Timestamp      : " + meta.timestamp + "\n"
            "  Original file  : contract.pdf\n"
            "  Has signature  : true\n\n"
            "[decryption]\n" + MetaLines(meta) +
            "  Auto-detected profile: acme (key: active-encrypt)\n"
            "\n[decryption steps]\n"
            "  [PASS] .enc read\n"
            "  [PASS] recipient key loaded\n"
            "  [PASS] X25519-HKDF-AES256GCM-v1 decryption\n"
            "  [PASS] bundle unpacked\n"
            "  [PASS] .vrfy signature extracted from bundle\n\n"
            "[output]\n"
            "  Document    : " + Out("contract.pdf") + " (17 bytes)\n"
            "  Signature   : " + Out("contract.pdf.vrfy") + " (" + vrfy_size + " bytes)\n\n"
            "[result]\n"
            "  Source      : " + Enc() + "\n"
            "  Decrypted   : " + Out("contract.pdf") + "\n"
            "  Sender      : " + nginx_->Did() + std::string(kClaimed) + "\n"
            "  Signature   : " + Out("contract.pdf.vrfy") + "\n"
            "  Signer      : " + nginx_->Did() + " (matches the claimed sender)\n\n"
            "OK — to verify the signature: send " + Out("contract.pdf") +
                " and its .vrfy to quorvane-service's POST /verify-attachment\n");
}

TEST_F(DecryptProgramTest, ExitStatusesOfTheCommandLine) {
  InstallOne();
  EncryptFor(nginx_->Did());
  const std::string usage = "Usage: quorvane-decrypt <file.enc> [flags]\n\nFlags:\n";
  struct Case {
    // `out` has to match completely, while `err` is just a beginning: the usage text goes on with
    // the list of flags, and a read error with the system's reason. An empty `err` therefore
    // checks nothing.
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;  // the start of standard error
  };
  // Status 2 is for a command line that cannot be understood, 1 for no file or a failed run, 0 for
  // --version and --help. The version row also gives a key file that does not exist, which shows
  // that --version is answered before other flags are acted on.
  const std::vector<Case> cases = {
      {"no argument", {}, 1, "", usage},
      {"only flags", {"-v", "--no-tui"}, 1, "", usage},
      {"version wins", {Enc(), "--version", "--key", "k"}, 0, "quorvane-decrypt v1.3.0\n", ""},
      {"help", {"--help"}, 0, "", usage},
      {"an unknown flag", {Enc(), "--bogus"}, 2, "", "flag provided but not defined: -bogus\n" + usage},
      {"a second file", {Enc(), MetaPath()}, 2, "",
       "unexpected argument \"" + MetaPath() + "\": quorvane-decrypt takes one encrypted file\n" + usage},
      {"a missing file", {(docs_ / "gone.enc").native()}, 1, "Quorvane Decrypt\n",
       "Error: failed to read encrypted file: "},
  };
  for (const Case& c : cases) {
    auto run = Decrypt(c.args);
    EXPECT_EQ(run.exit_status, c.status) << c.name << "\n" << run.stderr_text;
    EXPECT_EQ(run.stdout_text, c.out) << c.name;
    EXPECT_THAT(run.stderr_text, StartsWith(c.err)) << c.name;
  }
}

TEST_F(DecryptProgramTest, AFailingInterfaceIsAFailureThatStillSaysWhatWasWritten) {
  InstallOne();
  EncryptFor(nginx_->Did());
  // --tui without a terminal: the interface starts the decryption, then fails on its first read of keys.
  auto run = Decrypt({Enc(), "--tui", "--out", out_.native()});
  // The failure of the interface decides the status, even though the decryption itself went
  // through.
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.stderr_text, StartsWith("TUI error: "));
  EXPECT_THAT(run.stdout_text, EndsWith("Decrypted: " + Out("contract.pdf") + "\n"));
  // Status 1 does not mean that nothing was written here, which is why the result is still printed
  // on standard output for the user to find.
  EXPECT_EQ(ReadFile(out_ / "contract.pdf"), terms_);
  auto failed = Decrypt({Enc(), "--tui", "--out", Out("missing-folder")});
  EXPECT_EQ(failed.exit_status, 1);
  // The leading newline shows that the decryption's own error starts a new line, after the one
  // about the interface, so neither hides the other.
  EXPECT_THAT(failed.stderr_text, HasSubstr("\nError: failed to write decrypted document: "));
}

// The same call without a terminal prints the usage and ends at once. On a console it waits, so
// the text stays readable in a window that closes with the program.
TEST_F(DecryptProgramTest, StartedWithNoArgumentOnAConsoleWaitsForAKey) {
  auto term = test::PtyProcess::Start(test::ProgramPath("quorvane-decrypt"), {}, Env());
  ASSERT_TRUE(term.has_value()) << term.error().Text();
  ASSERT_TRUE((*term)->WaitForOutput("Press q to quit...")) << (*term)->Output();
  EXPECT_THAT((*term)->Output(), HasSubstr("Usage: quorvane-decrypt <file.enc> [flags]"));
  (*term)->Type("q");
  // Waiting for the key does not change the status: it is 1, as in the row without arguments in
  // the command line table.
  EXPECT_EQ((*term)->Wait(), 1);
}

}  // namespace
}  // namespace quorvane::decrypt
