// quorvane-encrypt run as a user runs it, without a terminal: the built binary in a temporary home, the
// recipient's DID document on nginx, sidecars made by quorvane-sign.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/crypto/encrypt.h"
#include "internal/encryptor/records.h"
#include "internal/pemio/keyfile.h"
#include "platform/files/atomic_file.h"
#include "test/daemon.h"
#include "test/pause_point.h"
#include "test/program_fixture.h"
#include "test/pty.h"

namespace quorvane::encrypt {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs the built program inside the shared program fixture and reads back what it wrote. Enc() and
// Meta() give the default names beside the document, so tests that use --out build their paths
// themselves. Most tests call InstallOne first, which gives the sender profile and the served DID
// document.
class EncryptProgramTest : public test::ProgramFixture {
 protected:
  // Answers to the key menu go in through stdin_text; standard input is no terminal here, so the
  // plain form runs unless --tui is given.
  test::RunResult Encrypt(const std::vector<std::string>& args, std::string_view stdin_text = "") const {
    return RunProgram("quorvane-encrypt", args, stdin_text);
  }
  // A file that does not parse is recorded as a failure and gives an empty Meta, so the checks
  // that follow still run and show what differs.
  encryptor::Meta MetaOf(const std::filesystem::path& path) const {
    auto meta = encryptor::ParseMeta(ReadFile(path));
    EXPECT_TRUE(meta.has_value()) << path;
    return meta ? *meta : encryptor::Meta{};
  }
  // Bob is the recipient's address at the nginx host: its domain is the host DID's.
  std::string Bob() const { return "bob@" + nginx_->Did().substr(std::string_view("did:web:").size()); }
  std::string DocUrl() const { return nginx_->Url("/.well-known/did.json"); }
  std::string Enc() const { return doc_.native() + ".enc"; }
  std::string Meta() const { return doc_.native() + ".meta"; }
  // Leaves the sidecar beside the document, where a later Encrypt picks it up. The ASSERT ends
  // this helper alone, not the test that called it.
  void SignDocument() {
    auto signed_run = Sign({doc_.native(), "--no-timestamp"});
    ASSERT_EQ(signed_run.exit_status, 0) << signed_run.stderr_text;
  }
  // Opened gives what the encrypted file holds, opened with the profile's own key (the recipient here).
  std::string Opened() const {
    // Uses the first profile's key, so a profile must be installed and the encryption must have
    // been for that profile's DID.
    auto key = pemio::LoadX25519PrivateKey(profiles_[0].profile.encrypt_key_path);
    EXPECT_TRUE(key.has_value());
    const std::string sealed = ReadFile(Enc());
    auto plain =
        crypto::Decrypt(std::span(reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size()), *key);
    // A file that does not open gives a marker text instead of stopping, which makes the
    // comparison in the test fail readably.
    return plain ? std::string(plain->begin(), plain->end()) : "(does not open)";
  }
  // StartPaused starts encrypting the amended document for Bob and gives the run once it is paused between
  // putting the new description in place and the new encrypted file.
  test::Daemon StartPaused(const test::PausePoint& pause) {
    // Changes the document so that the new encrypted file can be told from an older one by its
    // content. Encrypting for Bob's address does the same for the description, since runs for the
    // bare DID record no address.
    std::ofstream(doc_) << "the amended terms\n";
    auto run = test::Daemon::Spawn({test::ProgramPath("quorvane-encrypt").native(), doc_.native(), Bob()},
                                   tmp_.Path() / "paused.log", Env({pause.Env()}));
    EXPECT_TRUE(run.has_value()) << run.error().Text();
    // Waits until the program reports that it stands at the pause point; the log is shown if it
    // ended or hung before that.
    EXPECT_TRUE(run && pause.Reached(*run)) << ReadFile(tmp_.Path() / "paused.log");
    return run ? std::move(*run) : test::Daemon();
  }
  // The bundle expected from the amended document. It has no signature member, because these tests
  // make no sidecar.
  static constexpr std::string_view kAmended =
      R"({"document":{"filename":"contract.pdf","content":"dGhlIGFtZW5kZWQgdGVybXMK"}})";
};

// The basic run: the recipient is the profile's own DID, so the same key pair serves both ends and
// the test can open the result itself.
TEST_F(EncryptProgramTest, PlainForADIDHolderWritesTheEncryptedFileAndItsDescription) {
  InstallOne();
  auto run = Encrypt({doc_.native(), nginx_->Did()});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_EQ(run.stderr_text, "");
  // Compared whole: with one encryption key in the document there is no menu, and without a
  // sidecar no line about a signature.
  EXPECT_EQ(run.stdout_text, "Quorvane Encrypt\n"
                             "  Resolving DID: " + nginx_->Did() + "\n"
                             "  DID document fetched: " + DocUrl() + "\n"
                             "  Using key: #active-encrypt (org key)\n"
                             "\nEncrypted: " + Enc() + "\nMetadata:  " + Meta() + "\n");
  const encryptor::Meta meta = MetaOf(Meta());
  EXPECT_EQ(meta.version, "2.0");
  EXPECT_EQ(meta.algorithm, "X25519-HKDF-AES256GCM-v1");
  EXPECT_EQ(meta.sender, nginx_->Did());
  EXPECT_EQ(meta.sender_key_id, "active-encrypt");
  EXPECT_EQ(meta.recipient, nginx_->Did());
  EXPECT_EQ(meta.recipient_key_id, "active-encrypt");
  EXPECT_EQ(meta.original_file, "contract.pdf");
  EXPECT_FALSE(meta.has_signature);
  // Parsing gives an empty address both for an absent field and for an empty one; the check on the
  // raw text below proves that the field is left out.
  EXPECT_EQ(meta.recipient_email, "");
  EXPECT_THAT(ReadFile(Meta()), Not(HasSubstr("recipientEmail")));
  struct stat st {};
  ASSERT_EQ(::stat(Enc().c_str(), &st), 0);
  // The encrypted file is readable by others, as it is meant to be passed on.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The payload is opened by the recipient's key (the profile's own, here) into the bundle.
  auto key = pemio::LoadX25519PrivateKey(profiles_[0].profile.encrypt_key_path);
  ASSERT_TRUE(key.has_value());
  const std::string sealed = ReadFile(Enc());
  auto plain = crypto::Decrypt(std::span(reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size()), *key);
  ASSERT_TRUE(plain.has_value());
  // What was sealed is a JSON bundle with the file name and the content, not the bare document;
  // the raw form differs in exactly this.
  EXPECT_EQ(std::string(plain->begin(), plain->end()),
            R"({"document":{"filename":"contract.pdf","content":"dGhlIGFncmVlZCB0ZXJtcwo="}})");
}

// The address is resolved through its domain to the host's DID. The description then records the
// DID as recipient and keeps the address in a field of its own.
TEST_F(EncryptProgramTest, AnEmailDomainWithASidecarBundlesTheSignatureAndKeepsTheAddress) {
  InstallOne();
  // Has to come before the encryption, which looks for the sidecar beside the document and bundles
  // it without being asked.
  SignDocument();
  auto run = Encrypt({doc_.native(), Bob()});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text, HasSubstr("  Using key: #active-encrypt (org key)\n"
                                         "  Bundling signature: " + Sidecar() + "\n"));
  const encryptor::Meta meta = MetaOf(Meta());
  EXPECT_EQ(meta.recipient, nginx_->Did());
  EXPECT_EQ(meta.recipient_email, Bob());
  EXPECT_TRUE(meta.has_signature);
}

// Two profiles publish two encryption keys in one DID document, so the run cannot choose by
// itself.
TEST_F(EncryptProgramTest, TwoKeysAskOnTheConsoleAndTheAnswerChooses) {
  AddProfile("beta", "beta");
  AddProfile("acme", "active");
  Install("acme");
  // The expected menu follows the document's order, with beta first, so answer 2 is the org key.
  const std::string menu = "  Available encryption keys:\n"
                           "    [1] #beta-encrypt             (dept or personal)\n"
                           "    [2] #active-encrypt           (org key)\n"
                           "  Select recipient key (1-2): ";
  // The sender profile is beta while the answer picks active. With two different keys, a mix-up of
  // sender and recipient would show in the description.
  auto run = Encrypt({doc_.native(), nginx_->Did(), "--profile", "beta"}, "2\n");
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text, HasSubstr(menu + "  Using key: #active-encrypt (org key)\n"));
  EXPECT_EQ(MetaOf(Meta()).recipient_key_id, "active-encrypt");
  EXPECT_EQ(MetaOf(Meta()).sender_key_id, "beta-encrypt");

  // The menu has two entries, so 3 is the first number out of range. The separate output name
  // keeps this run apart from the pair written above.
  auto bad = Encrypt({doc_.native(), nginx_->Did(), "--out", (docs_ / "x.enc").native()}, "3\n");
  EXPECT_EQ(bad.exit_status, 1);
  EXPECT_EQ(bad.stderr_text, "Error: invalid key selection\n");
  EXPECT_FALSE(std::filesystem::exists(docs_ / "x.enc"));
  // The key flag and a fragment skip the menu.
  auto preselected = Encrypt({doc_.native(), nginx_->Did() + "#beta", "--out", (docs_ / "y.enc").native()});
  // No input was supplied to this run, so a menu would have failed it; success already shows that
  // the fragment decided.
  ASSERT_EQ(preselected.exit_status, 0) << preselected.stderr_text;
  EXPECT_THAT(preselected.stdout_text, Not(HasSubstr("Available encryption keys")));
  // With --out y.enc the description is y.meta: the .enc ending is replaced. A name without that
  // ending gets .meta appended.
  EXPECT_EQ(MetaOf(docs_ / "y.meta").recipient_key_id, "beta-encrypt");
  // The fragment selects the key and is not part of the recorded DID.
  EXPECT_EQ(MetaOf(docs_ / "y.meta").recipient, nginx_->Did());
}

// Compares the entire verbose output, which fixes the order of the sections as well as their text.
TEST_F(EncryptProgramTest, VerboseShowsInputsSenderProgressFilesDescriptionAndResult) {
  InstallOne();
  SignDocument();
  // Does not end in .enc, so the description's name is this name with .meta appended.
  const std::string out = (docs_ / "for-bob.bin").native();
  auto run = Encrypt({"-v", doc_.native(), Bob(), "--key", "active", "--out", out});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_EQ(run.stderr_text, "");
  // Read back because the timestamp differs from run to run; the expected text takes it from the
  // file, so report and file have to agree.
  const encryptor::Meta meta = MetaOf(docs_ / "for-bob.bin.meta");
  const std::string meta_size = std::to_string(std::filesystem::file_size(docs_ / "for-bob.bin.meta"));
  const std::string enc_size = std::to_string(std::filesystem::file_size(out));
  const auto& p = profiles_[0].profile;
  // The 17 bytes are the fixture's document, "the agreed terms" and its newline. The --key value
  // is shown as typed, "#active", and matches the key #active-encrypt.
  EXPECT_EQ(run.stdout_text,
            "Quorvane Encrypt — Verbose\n" + std::string(60, '=') + "\n\n"
            "[inputs]\n"
            "  Document    : " + doc_.native() + " (17 bytes)\n"
            "  Recipient   : " + Bob() + "\n"
            "  Form        : email → did:web:{domain}\n"
            "  Preselect   : #active\n"
            "  Profile     : (active profile)\n"
            "  Output      : " + out + "\n"
            "  Mode        : DID-based (resolves recipient DID document)\n\n"
            "[sender]\n"
            "  Profile     : acme\n"
            "  DID         : " + nginx_->Did() + "\n"
            "  Encrypt key : #active-encrypt\n"
            "  Key path    : " + p.encrypt_key_path + "\n\n"
            "[encryption]\n"
            "  Resolving DID: " + nginx_->Did() + "\n"
            "  DID document fetched: " + DocUrl() + "\n"
            "  Using key: #active-encrypt (org key)\n"
            "  Bundling signature: " + Sidecar() + "\n"
            "\n[output]\n"
            "  Encrypted   : " + out + " (" + enc_size + " bytes)\n"
            "  Metadata    : " + out + ".meta (" + meta_size + " bytes)\n\n"
            "[.meta]\n"
            "  Version        : 2.0\n"
            "  Algorithm      : X25519-HKDF-AES256GCM-v1\n"
            "  Sender         : " + nginx_->Did() + "\n"
            "  Sender key     : #active-encrypt\n"
            "  Recipient      : " + nginx_->Did() + "\n"
            "  Recipient key  : #active-encrypt\n"
            "  Recipient email: " + Bob() + "\n"
            "  Timestamp      : " + meta.timestamp + "\n"
            "  Original file  : contract.pdf\n"
            "  Has signature  : true\n\n"
            "[result]\n"
            "  Source      : " + doc_.native() + "\n"
            "  Encrypted   : " + out + "\n"
            "  Metadata    : " + out + ".meta\n\n"
            "OK — decrypt with: quorvane-decrypt " + out + "\n");
  // A UTC time to the second such as 2026-01-02T03:04:05Z has 10 + 1 + 8 + 1 = 20 characters.
  EXPECT_EQ(meta.timestamp.size(), 20u);
}

// A sender profile named that is not there is an error naming it, in every mode, with nothing written; the
// verbose report still shows what it could not load. Without a name and without a profile the sender stays
// empty.
TEST_F(EncryptProgramTest, AnUnknownSenderProfileIsRefusedWithNothingWritten) {
  InstallOne();
  const struct {
    std::string name;
    std::vector<std::string> flags;
  } kCases[] = {{"plain", {"--no-tui"}}, {"verbose", {"--verbose"}}, {"full screen", {"--tui"}}};
  // The three modes take different paths through the program, and each has to refuse the profile
  // before it writes.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {doc_.native(), nginx_->Did(), "--profile", "nobody"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto run = Encrypt(args);
    EXPECT_EQ(run.exit_status, 1) << run.stdout_text;
    // A substring check, since a mode may print other text around the message.
    EXPECT_THAT(run.stderr_text, HasSubstr("Error: sender profile: profile 'nobody' not found in config.json.\n"));
    EXPECT_FALSE(std::filesystem::exists(doc_.native() + ".enc"));
    EXPECT_FALSE(std::filesystem::exists(Meta()));
    // No attempt to resolve the recipient shows that the sender was checked before any network
    // access.
    EXPECT_THAT(run.stdout_text, Not(HasSubstr("Resolving DID")));
    if (c.name == "verbose") {
      EXPECT_THAT(run.stdout_text, HasSubstr("[sender]\n  (could not load profile: "));
    }
  }
}

// Recipient and key flag are given values that could not work: .invalid is a reserved domain that
// does not resolve, and no key is called x. Success shows that neither was used.
TEST_F(EncryptProgramTest, TheRawFormSealsTheBareDocumentAndIgnoresRecipientAndKey) {
  auto key = crypto::X25519PrivateKey::Generate();
  ASSERT_TRUE(key.has_value());
  const std::filesystem::path pub = tmp_.Path() / "bob.pub";
  ASSERT_TRUE(pemio::SaveX25519PublicKey(key->PublicKey(), pub).has_value());
  auto run = Encrypt({doc_.native(), "nobody@nowhere.invalid", "--key", "x", "--pub", pub.native(), "-v"});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  // The final size is the 17 bytes of the document plus the 60 the sealing adds.
  EXPECT_EQ(run.stdout_text, "Quorvane Encrypt — Verbose\n" + std::string(60, '=') + "\n\n"
                             "[inputs]\n"
                             "  Document    : " + doc_.native() + " (17 bytes)\n"
                             "  Public key  : " + pub.native() + " (113 bytes)\n"
                             "  Output      : (default — <file>.enc)\n"
                             "  Mode        : direct PEM (no DID resolution, no .meta)\n\n"
                             "Encrypted: " + Enc() + " (77 bytes)\n");
  // The raw form writes no description, so the encrypted file is the only addition.
  EXPECT_EQ(Files(), (std::vector<std::string>{"contract.pdf", "contract.pdf.enc"}));
  const std::string sealed = ReadFile(Enc());
  auto plain = crypto::Decrypt(std::span(reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size()), *key);
  ASSERT_TRUE(plain.has_value());
  // The opened bytes are the document itself, without the JSON bundle of the DID form.
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "the agreed terms\n");

  // Without -v the result line stands alone, and --out places the file outside the document's
  // folder.
  auto plain_run = Encrypt({doc_.native(), "--pub", pub.native(), "--out", (tmp_.Path() / "o.bin").native()});
  ASSERT_EQ(plain_run.exit_status, 0) << plain_run.stderr_text;
  EXPECT_EQ(plain_run.stdout_text, "Encrypted: " + (tmp_.Path() / "o.bin").native() + " (77 bytes)\n");
}

// Each command line has one fault, in the key file, the document or the output folder, so the
// prefix must name that step.
TEST_F(EncryptProgramTest, FailuresOfTheRawFormNameTheirStep) {
  const std::filesystem::path pub = tmp_.Path() / "bob.pub";
  auto key = crypto::X25519PrivateKey::Generate();
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(pemio::SaveX25519PublicKey(key->PublicKey(), pub).has_value());
  struct Case {
    std::vector<std::string> args;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {{doc_.native(), "--pub", (tmp_.Path() / "none.pub").native()}, "Error: loading public key: "},
      {{(docs_ / "gone.pdf").native(), "--pub", pub.native()}, "Error: reading file: "},
      {{doc_.native(), "--pub", pub.native(), "--out", (tmp_.Path() / "no/x").native()}, "Error: writing output: "},
  };
  for (const Case& c : cases) {
    auto run = Encrypt(c.args);
    EXPECT_EQ(run.exit_status, 1) << c.prefix;
    // Only the prefix is fixed; the rest is the reason given for the failure.
    EXPECT_THAT(run.stderr_text, StartsWith(c.prefix));
    EXPECT_EQ(run.stdout_text, "");
  }
}

// A pipe or a device is no document: both forms refuse it at once, naming it, and write nothing.
TEST_F(EncryptProgramTest, OnlyRegularFilesAreEncrypted) {
  InstallOne();
  const std::filesystem::path pub = tmp_.Path() / "bob.pub";
  auto key = crypto::X25519PrivateKey::Generate();
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(pemio::SaveX25519PublicKey(key->PublicKey(), pub).has_value());
  // Puts a pipe and a device into the document folder. They are inputs, which is why both names
  // turn up in the listing at the end.
  const test::NoDocuments special = test::MakeNoDocuments(docs_);
  for (const std::filesystem::path& p : {special.pipe, special.device}) {
    const struct {
      std::string_view form;
      std::vector<std::string> args;
      std::string err;
    } kForms[] = {
        {"for a DID", {p.native(), nginx_->Did()}, "Error: failed to read file: open " + p.native() + ": not a regular file\n"},
        {"with a key file",
         {p.native(), "--pub", pub.native()},
         "Error: reading file: open " + p.native() + ": not a regular file\n"},
    };
    for (const auto& f : kForms) {
      SCOPED_TRACE(p.native() + " " + std::string(f.form));
      // The limit is far above what a refusal takes; a program that waits on the pipe meets it.
      auto run = test::Run(test::ProgramPath("quorvane-encrypt"), f.args, Env(), "", std::chrono::seconds(20));
      // Opening a pipe that has no writer can block for good, so a refusal has to come without
      // waiting on it.
      EXPECT_FALSE(run.timed_out);
      EXPECT_EQ(run.exit_status, 1);
      EXPECT_EQ(run.stderr_text, f.err);
    }
  }
  // Nothing was added for any of the four runs, neither an encrypted file nor a temporary one.
  EXPECT_EQ(Files(), (std::vector<std::string>{"contract.pdf", "device", "pipe"}));
}

// A name of 240 bytes is as good as any: its sidecar, encrypted file and description (up to 245 bytes) are
// legal names, and so are the temporary files they are made in.
TEST_F(EncryptProgramTest, ALongNameIsSignedAndEncrypted) {
  InstallOne();
  // 236 letters and ".pdf" make 240 bytes, and ".meta" brings that to 245. A temporary name made
  // like .contract.pdf.meta.7.tmp would add a dot, the number with its dot, and ".tmp": with five
  // digits 256 bytes, over the usual limit of 255.
  const std::filesystem::path doc = docs_ / (std::string(236, 'n') + ".pdf");
  std::ofstream(doc) << "the agreed terms\n";
  auto signed_run = Sign({doc.native(), "--no-timestamp"});
  ASSERT_EQ(signed_run.exit_status, 0) << signed_run.stderr_text;
  auto run = Encrypt({doc.native(), nginx_->Did()});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_EQ(MetaOf(doc.native() + ".meta").original_file, doc.filename().native());
  EXPECT_TRUE(MetaOf(doc.native() + ".meta").has_signature);
  // The listing also shows that no temporary file is left under a shortened name.
  EXPECT_EQ(Files(), (std::vector<std::string>{"contract.pdf", doc.filename().native(), doc.filename().native() + ".enc",
                                               doc.filename().native() + ".meta", doc.filename().native() + ".vrfy"}));
}

// A document written to while it is read is refused, as signing refuses it; nothing is left.
TEST_F(EncryptProgramTest, ADocumentAppendedToWhileItIsEncryptedIsRefused) {
  InstallOne();
  // Growing the document to 64 MiB makes reading it take long enough for the writer thread to
  // append in the meantime.
  std::filesystem::resize_file(doc_, std::uintmax_t{64} << 20);
  // Shared by both threads, hence atomic; it is how the test tells the writer to stop.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Append mode puts each byte at the end, so the document grows and its earlier bytes stay the
    // same. The change can be noticed by size or time, not by damaged content.
    std::ofstream out(doc_, std::ios::binary | std::ios::app);
    while (!done.load()) {
      // Flushing each byte sends it to the file at once instead of leaving it in the stream's
      // buffer, so growth continues throughout the run.
      out << 'x' << std::flush;
    }
  });
  auto run = Encrypt({doc_.native(), nginx_->Did()});
  // The writer is stopped and joined before any check; destroying a thread that is still joinable
  // would terminate the test program.
  done.store(true);
  writer.join();
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.stderr_text, "Error: " + doc_.native() +
                                 " changed while it was being encrypted; encrypt it again once it is complete\n");
  // Neither output exists, so the refusal came before the pair was put in place and cleaned up
  // after itself.
  EXPECT_EQ(Files(), std::vector<std::string>{"contract.pdf"});
}

// The encrypted file and its description go in together: when the description cannot be written, the
// older pair stays as it was (or no encrypted file is left, where there was none).
TEST_F(EncryptProgramTest, ADescriptionThatCannotBeWrittenLeavesTheEncryptedFileAsItWas) {
  InstallOne();
  for (const bool older : {true, false}) {
    SCOPED_TRACE(older ? "over an older pair" : "no older file");
    // remove_all rather than remove, because the first pass leaves a directory with content at the
    // description's path.
    std::filesystem::remove_all(Enc());
    std::filesystem::remove_all(Meta());
    if (older) {
      std::ofstream(Enc()) << "the older encrypted file";
    }
    // A directory stands where the description should go. A file cannot be renamed onto a
    // directory, so this step fails even for a user whose permissions would allow the write.
    std::filesystem::create_directories(std::filesystem::path(Meta()) / "in-the-way");
    auto run = Encrypt({doc_.native(), nginx_->Did()});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_THAT(run.stderr_text, StartsWith("Error: failed to write .meta file: rename "));
    if (older) {
      // The encrypted file must not change when its description fails; otherwise the folder would
      // hold a new file beside something that does not describe it.
      EXPECT_EQ(ReadFile(Enc()), "the older encrypted file");
    } else {
      EXPECT_FALSE(std::filesystem::exists(Enc()));
    }
    std::vector<std::string> want = {"contract.pdf", "contract.pdf.meta"};
    if (older) {
      // Inserted at index 1 to keep the expected names in sorted order: document, .enc, .meta.
      want.insert(want.begin() + 1, "contract.pdf.enc");
    }
    EXPECT_EQ(Files(), want);
  }
}

// What a killed run left beside the outputs goes with the next one, which says so; another name's
// temporary file and a writer's file still held stay.
TEST_F(EncryptProgramTest, TemporaryFilesOfAKilledRunAreRemovedByTheNext) {
  InstallOne();
  // The first two names belong to this document's outputs, the third to another document. Their
  // numbers differ to show that any number is recognised.
  for (std::string_view name : {".contract.pdf.enc.12345.tmp", ".contract.pdf.meta.7.tmp", ".other.pdf.enc.1.tmp"}) {
    std::ofstream(docs_ / name) << "left";
  }
  auto run = Encrypt({doc_.native(), nginx_->Did()});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text, HasSubstr("  Removed .contract.pdf.enc.12345.tmp, left by an interrupted run\n"
                                         "  Removed .contract.pdf.meta.7.tmp, left by an interrupted run\n"));
  // The file of other.pdf stays, because a different run may own it.
  EXPECT_EQ(Files(), (std::vector<std::string>{".other.pdf.enc.1.tmp", "contract.pdf", "contract.pdf.enc",
                                               "contract.pdf.meta"}));
}

// A signal the program catches, sent while the new pair is half in place, ends the run only once the pair
// is whole: the new encrypted file with its own description, and nothing else left.
TEST_F(EncryptProgramTest, ACaughtSignalBetweenTheTwoFilesEndsTheRunWithTheNewPair) {
  InstallOne();
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    // Puts the first text back, since the previous pass left the amended one. The first run then
    // makes an older pair that differs from the new one in content and in recipient address.
    std::ofstream(doc_) << "the agreed terms\n";
    auto first = Encrypt({doc_.native(), nginx_->Did()});
    ASSERT_EQ(first.exit_status, 0) << first.stderr_text;
    // Made anew for each signal, so a release from the previous pass cannot let this run go
    // through.
    const test::PausePoint pause(tmp_.Path(), files::kPairPauseEnv);
    test::Daemon run = StartPaused(pause);
    // Bob's address in the description proves that the run really stands between the two files:
    // the new description is already in place.
    EXPECT_EQ(MetaOf(Meta()).recipient_email, Bob());
    // Sent while the run is paused and before the release, so the signal is pending when the
    // program goes on to the second file.
    ASSERT_TRUE(run.Signal(sig));
    pause.Release(run);
    // The program still ends by the signal itself, not with an ordinary exit status, so a calling
    // shell can tell that it was interrupted.
    EXPECT_EQ(run.Wait(), "killed by signal " + std::to_string(sig));
    EXPECT_EQ(MetaOf(Meta()).recipient_email, Bob());
    // The encrypted file is the amended one and so belongs to the description checked above.
    EXPECT_EQ(Opened(), kAmended);
    EXPECT_EQ(Files(), (std::vector<std::string>{"contract.pdf", "contract.pdf.enc", "contract.pdf.meta"}));
  }
}

// Killed while the new pair is half in place (the new description beside the old encrypted file), the
// run's next one, even one that fails at once, puts the old pair back byte for byte, or takes the new
// description away where there was no pair, says so, and leaves nothing behind.
TEST_F(EncryptProgramTest, ARunKilledBetweenTheTwoFilesIsUndoneByTheNext) {
  InstallOne();
  // The port's colon is written %3A, as did:web requires. Nothing listens on the port, so the run
  // that follows fails as soon as it tries to fetch the document.
  const std::string unreachable = "did:web:127.0.0.1%3A" + std::to_string(test::ClosedPort());
  for (const bool older : {true, false}) {
    SCOPED_TRACE(older ? "over an older pair" : "no older pair");
    // Both passes start from the first text and without outputs, so nothing from the previous pass
    // counts as the older pair.
    std::ofstream(doc_) << "the agreed terms\n";
    std::filesystem::remove(Enc());
    std::filesystem::remove(Meta());
    if (older) {
      auto first = Encrypt({doc_.native(), nginx_->Did()});
      ASSERT_EQ(first.exit_status, 0) << first.stderr_text;
    }
    // Kept as bytes for the comparison after recovery. In the pass without an older pair the
    // expected content is empty.
    const std::string old_enc = older ? ReadFile(Enc()) : "";
    const std::string old_meta = older ? ReadFile(Meta()) : "";
    const test::PausePoint pause(tmp_.Path(), files::kPairPauseEnv);
    test::Daemon run = StartPaused(pause);
    // SIGKILL cannot be caught, so the program has no chance to finish or tidy up; whatever
    // recovery there is falls to the next run.
    ASSERT_TRUE(run.Signal(SIGKILL));
    EXPECT_EQ(run.Wait(), "killed by signal 9");
    // Together with the next check this confirms the mixed state: the old encrypted file, or none,
    // beside the new description.
    EXPECT_EQ(ReadFile(Enc()), old_enc);
    EXPECT_EQ(MetaOf(Meta()).recipient_email, Bob());

    // Uses the unreachable recipient so that this run writes no pair of its own. What is found
    // afterwards can only come from the recovery, which must therefore happen before the recipient
    // is fetched.
    auto next = Encrypt({doc_.native(), unreachable});
    EXPECT_EQ(next.exit_status, 1);
    EXPECT_THAT(next.stdout_text,
                HasSubstr("  Put back contract.pdf.enc and contract.pdf.meta as they were before an interrupted run\n"));
    // Besides the pair itself, the files the killed run had prepared are removed and reported.
    EXPECT_THAT(next.stdout_text, HasSubstr(", left by an interrupted run\n"));
    EXPECT_THAT(next.stderr_text, StartsWith("Error: failed to fetch DID document for " + unreachable));
    std::vector<std::string> want = {"contract.pdf"};
    if (older) {
      EXPECT_EQ(ReadFile(Enc()), old_enc);
      EXPECT_EQ(ReadFile(Meta()), old_meta);
      want = {"contract.pdf", "contract.pdf.enc", "contract.pdf.meta"};
    }
    // No journal and no kept copy may remain; where no older pair existed, the new description is
    // gone too.
    EXPECT_EQ(Files(), want);
  }
}

// Killed once both new files are in place but before it cleared up, the run's next one keeps the new pair,
// says so, and leaves nothing else.
TEST_F(EncryptProgramTest, ARunKilledOnceBothFilesAreInIsFinishedByTheNext) {
  InstallOne();
  auto first = Encrypt({doc_.native(), nginx_->Did()});
  ASSERT_EQ(first.exit_status, 0) << first.stderr_text;
  // This pause point comes later than the one used above: both new files are in place, and only
  // the clearing up is missing.
  const test::PausePoint pause(tmp_.Path(), files::kPairPlacedPauseEnv);
  test::Daemon run = StartPaused(pause);
  ASSERT_TRUE(run.Signal(SIGKILL));
  EXPECT_EQ(run.Wait(), "killed by signal 9");
  EXPECT_GT(Files().size(), 3u);  // the journal and the kept old pair are still there

  // Fails at the fetch again, so the pair found afterwards is the killed run's and not a newly
  // written one.
  auto next = Encrypt({doc_.native(), "did:web:127.0.0.1%3A" + std::to_string(test::ClosedPort())});
  EXPECT_EQ(next.exit_status, 1);
  EXPECT_THAT(next.stdout_text,
              HasSubstr("  Kept contract.pdf.enc and contract.pdf.meta, which an interrupted run had put in place\n"));
  // The address and the content both belong to the amended run: the recovery went forward and did
  // not restore the older pair.
  EXPECT_EQ(MetaOf(Meta()).recipient_email, Bob());
  EXPECT_EQ(Opened(), kAmended);
  EXPECT_EQ(Files(), (std::vector<std::string>{"contract.pdf", "contract.pdf.enc", "contract.pdf.meta"}));
}

// A recipient's document that names its key thousands of times, in keyAgreement and in verificationMethod,
// offers that key once: the run needs no menu and stays well within a gigabyte of memory, where listing every
// pairing would take gigabytes.
TEST_F(EncryptProgramTest, AKeyNamedThousandsOfTimesIsOfferedOnce) {
  InstallOne();
  auto doc = nlohmann::json::parse(test::DocumentText(nginx_->Did(), profiles_));
  nlohmann::json key;
  // Picks the entry to copy from the served document, so the copies are valid in every field.
  for (const auto& method : doc["verificationMethod"]) {
    if (method["id"].get<std::string>().ends_with("#active-encrypt")) {
      key = method;
    }
  }
  // Without this check a renamed key would put null entries into the document and the test would
  // prove nothing.
  ASSERT_FALSE(key.is_null()) << doc.dump();
  // With 3000 copies on each side, pairing every reference with every method would give about 3000
  // × 3000 = 9 million entries.
  for (int i = 0; i < 3000; ++i) {
    doc["verificationMethod"].push_back(key);
    doc["keyAgreement"].push_back(key["id"]);
  }
  const std::string text = doc.dump();
  ASSERT_LT(text.size(), std::size_t{1} << 20);
  nginx_->PublishDid("", text);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's shadow memory does not fit under the limit (ThreadSanitizer's cannot even be mapped).
  const std::string limit;
#else
  // ulimit -v counts in units of 1024 bytes, so 1048576 is one gigabyte of address space.
  const std::string limit = "ulimit -v 1048576 && ";
#endif
  // The first argument after the script becomes $0 and the others "$@", so paths need no quoting
  // of their own. exec replaces the shell, so the program inherits the limit and its exit status
  // is the one seen here.
  auto run = test::Run("/bin/sh",
                       {"-c", limit + "exec \"$0\" \"$@\"", test::ProgramPath("quorvane-encrypt").native(),
                        doc_.native(), nginx_->Did()},
                       Env());
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text, Not(HasSubstr("Available encryption keys")));
  EXPECT_THAT(run.stdout_text, HasSubstr("  Using key: #active-encrypt (org key)\n"));
  EXPECT_EQ(Opened(), R"({"document":{"filename":"contract.pdf","content":"dGhlIGFncmVlZCB0ZXJtcwo="}})");
}

// A recipient's encryption key that is no X25519 key is refused as what it is, and nothing is written: the
// signing key published in its place, or a text a megabyte long, which is refused unread.
TEST_F(EncryptProgramTest, ARecipientKeyOfAnotherKindOrSizeIsRefusedAsSuch) {
  InstallOne();
  // Kept unchanged; each case edits a copy, so the long key of one cannot leak into another.
  const auto original = nlohmann::json::parse(test::DocumentText(nginx_->Did(), profiles_));
  std::string signing_key;
  for (const auto& method : original["verificationMethod"]) {
    // The signing key's id ends in "#active"; "#active-encrypt" does not, so the two cannot be
    // confused.
    if (method["id"].get<std::string>().ends_with("#active")) {
      signing_key = method["publicKeyMultibase"];
    }
  }
  ASSERT_FALSE(signing_key.empty()) << original.dump();
  // The long text is "z" and a million digits, hence the 1000001 characters in its message. The
  // digit 2 is valid in base58, so the length is the reason for the refusal, not a bad character.
  const struct {
    std::string name, key, err;
  } kCases[] = {
      {"the signing key", signing_key, "not an X25519 key: the text holds an Ed25519 key\n"},
      {"a megabyte", "z" + std::string(1'000'000, '2'),
       "not an X25519 key: the text is 1000001 characters long, and no X25519 key takes more than 48\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto doc = original;
    for (auto& method : doc["verificationMethod"]) {
      if (method["id"].get<std::string>().ends_with("#active-encrypt")) {
        method["publicKeyMultibase"] = c.key;
      }
    }
    // Replaces the document served under the same DID before each run, so the next fetch gets this
    // case's key.
    nginx_->PublishDid("", doc.dump());
    auto run = Encrypt({doc_.native(), nginx_->Did()});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_THAT(run.stderr_text, EndsWith(c.err));
    // The key is refused before any output is made, not even a temporary file.
    EXPECT_EQ(Files(), std::vector<std::string>{"contract.pdf"});
  }
}

TEST_F(EncryptProgramTest, ExitStatusesOfTheCommandLine) {
  InstallOne();
  // The document of the root DID, served for another.
  nginx_->PublishDid("mallory", test::DocumentText(nginx_->Did(), profiles_));
  // Holds one command line with what it must print: standard output is compared whole and standard
  // error by its start, because usage goes on with the flag list and other messages with system
  // text.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string out;  // standard output, whole
    std::string err;  // the start of standard error
  };
  // Ends at "Flags:", which leaves the list of flags free to change.
  const std::string usage = "Usage: quorvane-encrypt <file> <recipient> [flags]\n"
                            "       quorvane-encrypt <file> --pub <key.pub> [flags]\n\n"
                            "Recipient: email (alice@example.com) or DID (did:web:example.com)\n\nFlags:\n";
  // Three statuses are told apart: 0 for version and help, 2 for flags or arguments that cannot be
  // parsed, and 1 for missing arguments and for runs that fail. The later rows get further before
  // failing, as their standard output shows.
  const std::vector<Case> cases = {
      {"no argument", {}, 1, "", usage},
      {"only flags", {"-v"}, 1, "", usage},
      {"--pub without a document", {"--pub", "k.pub"}, 1, "", usage},
      {"version wins", {doc_.native(), "x@y", "--version", "--pub", "k"}, 0, "quorvane-encrypt v1.2.0\n", ""},
      {"help", {"-h"}, 0, "", usage},
      {"an unknown flag", {"--bogus"}, 2, "", "flag provided but not defined: -bogus\n" + usage},
      {"a third argument", {doc_.native(), nginx_->Did(), "terms.pdf"}, 2, "",
       "unexpected argument \"terms.pdf\": quorvane-encrypt takes one file and one recipient\n" + usage},
      {"a third argument with --pub", {doc_.native(), "x", "terms.pdf", "--pub", "k.pub"}, 2, "",
       "unexpected argument \"terms.pdf\": quorvane-encrypt takes one file and one recipient\n" + usage},
      {"a value flag without its value", {doc_.native(), "--out"}, 2, "", "flag needs an argument"},
      {"a recipient of no known form", {doc_.native(), "acme"}, 1, "Quorvane Encrypt\n",
       "Error: invalid recipient format: \"acme\"\n  Expected: email ("},
      {"no recipient and nobody to ask", {doc_.native()}, 1, "Quorvane Encrypt\n",
       "Error: invalid recipient format: \"\""},
      {"an e-mail address without domain", {doc_.native(), "bob@"}, 1, "Quorvane Encrypt\n",
       "Error: invalid email address: \"bob@\"\n"},
      {"a DID whose document is not served", {doc_.native(), nginx_->Did("nobody")}, 1,
       "Quorvane Encrypt\n  Resolving DID: " + nginx_->Did("nobody") + "\n",
       "Error: failed to fetch DID document for " + nginx_->Did("nobody") + ": "},
      {"a DID whose server answers with another DID's document", {doc_.native(), nginx_->Did("mallory")}, 1,
       "Quorvane Encrypt\n  Resolving DID: " + nginx_->Did("mallory") + "\n  DID document fetched: " +
           nginx_->Url("/mallory/did.json") + "\n",
       "Error: DID mismatch: DID document id \"" + nginx_->Did() + "\" does not belong to DID \"" +
           nginx_->Did("mallory") + "\"\n"},
  };
  for (const Case& c : cases) {
    auto run = Encrypt(c.args);
    EXPECT_EQ(run.exit_status, c.status) << c.name << "\n" << run.stderr_text;
    // An exact comparison, so a row with an empty text also proves that nothing was printed there.
    EXPECT_EQ(run.stdout_text, c.out) << c.name;
    EXPECT_THAT(run.stderr_text, StartsWith(c.err)) << c.name;
  }
  // Not one of these command lines writes a file, including those that fail after fetching a
  // document.
  EXPECT_EQ(Files(), std::vector<std::string>{"contract.pdf"});
}

TEST_F(EncryptProgramTest, AFailingInterfaceIsAFailureThatStillSaysWhatWasWritten) {
  InstallOne();
  // --tui without a terminal: the interface starts the encryption, then fails on its first read of keys.
  auto run = Encrypt({doc_.native(), nginx_->Did(), "--tui", "--key", "active"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.stderr_text, StartsWith("TUI error: "));
  // What the interface drew comes first and is skipped. The remainder must be exactly the two
  // lines naming the files, printed after the interface has failed.
  EXPECT_EQ(run.stdout_text.substr(run.stdout_text.find("Encrypted: ")),
            "Encrypted: " + Enc() + "\nMetadata:  " + Meta() + "\n");
  // The encryption goes on to its end although the interface is gone, so the user gets a whole
  // pair.
  EXPECT_EQ(Files(), (std::vector<std::string>{"contract.pdf", "contract.pdf.enc", "contract.pdf.meta"}));
  // Here both fail, the interface for want of a terminal and the encryption for an unknown key.
  // The encryption's error has to come last, where it is not lost behind the other.
  auto failed = Encrypt({doc_.native(), nginx_->Did(), "--tui", "--key", "nokey", "--out", (docs_ / "x").native()});
  EXPECT_EQ(failed.exit_status, 1);
  EXPECT_THAT(failed.stderr_text, HasSubstr("TUI error: "));
  EXPECT_THAT(failed.stderr_text, EndsWith("\nError: key 'nokey' not found in DID document\n"));
  // --no-tui wins over --tui.
  auto plain = Encrypt({doc_.native(), nginx_->Did(), "--tui", "--no-tui"});
  EXPECT_EQ(plain.exit_status, 0) << plain.stderr_text;
  EXPECT_THAT(plain.stdout_text, StartsWith("Quorvane Encrypt\n"));
}

TEST_F(EncryptProgramTest, OnAConsoleWithoutRecipientThePlainFormAsksForIt) {
  InstallOne();
  // --no-tui is needed because on a pseudo-terminal without other flags the full-screen interface
  // would be chosen.
  auto term = test::PtyProcess::Start(test::ProgramPath("quorvane-encrypt"), {doc_.native(), "--no-tui"}, Env());
  ASSERT_TRUE(term.has_value()) << term.error().Text();
  // The answer is typed only after the prompt has appeared, so it cannot arrive before the program
  // reads.
  ASSERT_TRUE((*term)->WaitForOutput("Recipient (email or did:web DID): ")) << (*term)->Output();
  (*term)->Type(Bob() + "\r");
  EXPECT_EQ((*term)->Wait(), 0) << (*term)->Output();
  EXPECT_THAT((*term)->Output(), HasSubstr("Encrypted: " + Enc()));
  // The address typed at the prompt is handled like one given as an argument and reaches the
  // description.
  EXPECT_EQ(MetaOf(Meta()).recipient_email, Bob());
}

// A program opened by itself in its own console window would close at once; waiting for a key lets
// the usage text be read.
TEST_F(EncryptProgramTest, StartedWithNoArgumentOnAConsoleWaitsForAKey) {
  auto term = test::PtyProcess::Start(test::ProgramPath("quorvane-encrypt"), {}, Env());
  ASSERT_TRUE(term.has_value()) << term.error().Text();
  ASSERT_TRUE((*term)->WaitForOutput("Press q to quit...")) << (*term)->Output();
  EXPECT_THAT((*term)->Output(), HasSubstr("Usage: quorvane-encrypt <file> <recipient> [flags]"));
  // Checked after the prompt and before the key, to show that the program really waits.
  EXPECT_TRUE((*term)->Running());
  (*term)->Type("q");
  // The status is the same 1 that a start without arguments gives when no console is there.
  EXPECT_EQ((*term)->Wait(), 1);
}

}  // namespace
}  // namespace quorvane::encrypt
