// quorvane-keytool as a user runs it: the command line, generate and the profile list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quorvane-keytool/keytool_fixture.h"
#include "internal/multibase/multibase.h"
#include "platform/text/time.h"
#include "test/pty.h"

namespace quorvane::keytool::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using KeytoolProgramTest = KeytoolFixture;

// The list's horizontal line: 70 characters, which is 210 bytes in UTF-8 because U+2500 takes
// three, plus the newline. A width change in the program has to be counted in characters here.
std::string Rule() {
  std::string out;
  for (int i = 0; i < 70; ++i) {
    out += "\u2500";
  }
  return out + "\n";
}

// MultibaseAfter gives the text between "(multibase: " and ")" on the line that begins with `head`.
std::string MultibaseAfter(const std::string& out, std::string_view head) {
  // Finds the first occurrence anywhere in the output, so `head` must be text that occurs nowhere
  // earlier; the callers pass the two-space indent and the whole label. When it is missing, the
  // empty result fails the caller's comparison with an encoded key.
  const std::size_t line = out.find(head);
  if (line == std::string::npos) {
    return "";
  }
  // 12 is the length of "(multibase: ", with its trailing space, so `start` is the first character
  // of the key itself.
  const std::size_t start = out.find("(multibase: ", line) + 12;
  return out.substr(start, out.find(')', start) - start);
}

TEST_F(KeytoolProgramTest, GenerateWritesSixFilesThatMatchWhatItPrints) {
  const fs::path out = tmp_.Path() / "out";
  const fs::path k1 = out / "k1";
  // The label's folder exists beforehand but is empty, which generate has to accept. The mode is
  // set explicitly because create_directories leaves it to the umask.
  fs::create_directories(k1);
  ::chmod(k1.c_str(), 0700);

  // The folder is given with a detour: the first line shows it made absolute and clean.
  auto run = Keytool({"--generate", "--dir", (tmp_.Path() / "x" / ".." / "out").native(), "--label", "k1"});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_EQ(run.stderr_text, "");
  // The detour is resolved by text alone: "x/../out/k1" becomes "out/k1" although this test never
  // creates "x", so the path needs no lookup on disk.
  const std::string written = (tmp_.Path() / "x/../out/k1").lexically_normal().native();
  // The announcement before the work ends in a slash, while the line after it gives the same
  // folder without one.
  EXPECT_THAT(run.stdout_text, StartsWith("  Keys will be generated in: " + out.native() + "/k1/\n"
                                          "Keys generated in: " + written + "\n"
                                          "  Signing:    " + written + "/signing.pem\n"
                                          "  Signing PK: " + written + "/signing.pub (multibase: "));
  // The leading newline pins the label to the start of its line.
  EXPECT_THAT(run.stdout_text, HasSubstr("\n  Encrypt:    " + written + "/encryption.pem\n"));
  EXPECT_THAT(run.stdout_text, HasSubstr("\n  PQ Sign:    " + written + "/signing_pq.pem\n"));

  EXPECT_EQ(ModeOf(k1), 0700u);
  const struct {
    std::string_view name;
    unsigned mode;
  } kFiles[] = {{"signing.pem", 0600},    {"signing.pub", 0644},    {"encryption.pem", 0600},
                {"encryption.pub", 0644}, {"signing_pq.pem", 0600}, {"signing_pq.pub", 0644}};
  for (const auto& f : kFiles) {
    EXPECT_EQ(ModeOf(k1 / f.name), f.mode) << f.name;
  }
  // ML-DSA-44 keys are stored raw, so the file sizes are exactly the standard's key sizes: 2560
  // bytes for the private key and 1312 for the public one. Any PEM armour or header would change
  // them.
  EXPECT_EQ(fs::file_size(k1 / "signing_pq.pem"), 2560u);
  EXPECT_EQ(fs::file_size(k1 / "signing_pq.pub"), 1312u);

  auto sk = pemio::LoadEd25519PrivateKey(k1 / "signing.pem");
  auto pk = pemio::LoadEd25519PublicKey(k1 / "signing.pub");
  auto xk = pemio::LoadX25519PrivateKey(k1 / "encryption.pem");
  auto xp = pemio::LoadX25519PublicKey(k1 / "encryption.pub");
  auto pq = pemio::LoadPQPublicKey(k1 / "signing_pq.pub");
  // Everything below dereferences these results, which is undefined for one that holds an error,
  // so a failed load must end the test here.
  ASSERT_TRUE(sk && pk && xk && xp && pq);
  // Each public file must match the key derived from its private file; a mix-up between two
  // generated pairs would show here.
  EXPECT_EQ(sk->PublicKey(), *pk);
  EXPECT_EQ(xk->PublicKey(), *xp);
  // The printed keys are compared with what was read back from the .pub files, so this covers both
  // the encoding and the bytes on disk.
  EXPECT_EQ(MultibaseAfter(run.stdout_text, "  Signing PK: "), multibase::EncodeKey(multibase::Kind::kEd25519, pk->bytes));
  EXPECT_EQ(MultibaseAfter(run.stdout_text, "  Encrypt PK: "), multibase::EncodeKey(multibase::Kind::kX25519, xp->bytes));
  EXPECT_EQ(MultibaseAfter(run.stdout_text, "  PQ Sign PK: "), multibase::EncodeKey(multibase::Kind::kMLDSA44, *pq));
  EXPECT_FALSE(fs::exists(home_.Path() / "config.json")) << "generate touches no installation";
}

// Key files already in the folder are never replaced: a second run, or a folder holding any one of the six,
// is refused naming what is there, and the folder is left exactly as it was.
TEST_F(KeytoolProgramTest, GenerateNeverReplacesKeysAlreadyThere) {
  const fs::path out = tmp_.Path() / "out";
  auto first = Keytool({"--generate", "--dir", out.native(), "--label", "k1"});
  ASSERT_EQ(first.exit_status, 0) << first.stderr_text;
  const std::vector<std::string> six = test::DirNames(out / "k1");
  // The contents are kept from before the second run. Fresh keys would have the same names and
  // sizes, so only the bytes can show a replacement.
  std::map<std::string, std::string> before;
  for (const std::string& name : six) {
    before[name] = ReadFile(out / "k1" / name);
  }
  auto again = Keytool({"--generate", "--dir", out.native(), "--label", "k1"});
  EXPECT_EQ(again.exit_status, 1);
  // The names come in a fixed order, signing, encryption, then PQ, with the private file before
  // the public one in each pair.
  EXPECT_EQ(again.stderr_text, "Error: key files already exist in " + (out / "k1").native() +
                                   " (signing.pem, signing.pub, encryption.pem, encryption.pub, signing_pq.pem, "
                                   "signing_pq.pub): nothing was changed; give another --label or --dir, or move "
                                   "them away first\n");
  EXPECT_THAT(again.stdout_text, Not(HasSubstr("Keys generated")));
  for (const std::string& name : six) {
    EXPECT_EQ(ReadFile(out / "k1" / name), before[name]) << name;
  }

  // One file is enough, whatever it holds and even left readable by others.
  WriteText(out / "k2" / "encryption.pem", "old");
  ::chmod((out / "k2" / "encryption.pem").c_str(), 0644);
  auto one = Keytool({"--generate", "--dir", out.native(), "--label", "k2"});
  EXPECT_EQ(one.exit_status, 1);
  EXPECT_THAT(one.stderr_text, StartsWith("Error: key files already exist in " + (out / "k2").native() +
                                          " (encryption.pem): nothing was changed"));
  // The other five names were free, yet none may appear: the refusal has to come before the first
  // write, not when the clash is reached.
  EXPECT_EQ(test::DirNames(out / "k2"), std::vector<std::string>{"encryption.pem"});
  EXPECT_EQ(ReadFile(out / "k2" / "encryption.pem"), "old");
  // A refused run must not tighten the mode either, as that too would be a change to the folder.
  EXPECT_EQ(ModeOf(out / "k2" / "encryption.pem"), 0644u);
}

// A regular file stands where the parent folder should be, so creating "file/k" fails for any
// user. A folder without write permission would not stop a run as root.
TEST_F(KeytoolProgramTest, GenerateIntoAFolderThatCannotBeMade) {
  WriteText(tmp_.Path() / "file", "x");
  auto run = Keytool({"--generate", "--dir", (tmp_.Path() / "file").native(), "--label", "k"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.stderr_text, StartsWith("Error creating directory: "));
}

// One command per run, in a fixed order, and the flags are read exactly as given.
TEST_F(KeytoolProgramTest, CommandPrecedenceAndFlagErrors) {
  AddKeyProfile("acme");
  SaveConfig();
  const std::string gen = (tmp_.Path() / "gen").native();
  // Status 2 marks a command line that can't be read, 1 a command that was refused, and 0 success,
  // including help, which goes to standard error all the same. In the row starting with "acme",
  // parsing stops at that word, so --generate is not seen as a flag and the default list runs.
  const struct {
    std::string_view name;
    std::vector<std::string> args;
    int status;
    std::string stdout_start;
    std::string stderr_start;
  } kCases[] = {
      {"version before all", {"--rotate", "acme", "--version", "--generate"}, 0, "quorvane-keytool v1.5.0\n", ""},
      {"rotate before generate", {"--generate", "--dir", gen, "--rotate", "nobody"}, 1, "",
       "Error: profile 'nobody' not found in config.json.\nAvailable profiles: acme (acme@example.test)\n"},
      {"re-encode before generate", {"--generate", "--dir", gen, "--reencode", "nobody"}, 1, "",
       "Error: profile 'nobody' not found"},
      {"rotate before re-encode", {"--reencode", "acme", "--rotate", "nobody"}, 1, "", "Error: profile 'nobody'"},
      {"list with --list", {"--list"}, 0, "Quorvane Key Profiles\n", ""},
      {"the first word that is no flag ends them", {"acme", "--generate", "--dir", gen}, 0,
       "Quorvane Key Profiles\n", ""},
      {"a flag that is not defined", {"--rotate-now"}, 2, "",
       "flag provided but not defined: -rotate-now\nUsage: quorvane-keytool [flags]\n"},
      {"a flag without its value", {"--rotate"}, 2, "", "flag needs an argument: -rotate\nUsage: "},
      {"help", {"-h"}, 0, "", "Usage: quorvane-keytool [flags]\n\nCommands:\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto run = Keytool(c.args);
    EXPECT_EQ(run.exit_status, c.status) << run.stderr_text;
    EXPECT_THAT(run.stdout_text, StartsWith(c.stdout_start));
    // StartsWith("") matches any text, so an empty expectation needs its own check that the stream
    // stayed silent.
    if (c.stdout_start.empty()) {
      EXPECT_EQ(run.stdout_text, "");
    }
    EXPECT_THAT(run.stderr_text, StartsWith(c.stderr_start));
    if (c.stderr_start.empty()) {
      EXPECT_EQ(run.stderr_text, "");
    }
  }
  // Three rows pass this folder along with --generate, so one look after the loop covers them all.
  EXPECT_FALSE(fs::exists(gen)) << "generate never ran";

  // The table compares just the beginning for -h; here the long spelling is held to the whole
  // text, so any edit to the usage has to be repeated below.
  auto usage = Keytool({"-help"});
  EXPECT_EQ(usage.stderr_text,
            "Usage: quorvane-keytool [flags]\n\n"
            "Commands:\n"
            "  (default)          List profiles from ~/.quorvane with key ages\n"
            "  --generate         Generate fresh Ed25519 + X25519 + ML-DSA-44 key pairs\n"
            "  --rotate <profile> Rotate keys: archive old, generate new, update DID\n"
            "  --reencode <profile> [--yes]\n"
            "                     Rewrite the DID document's keys in the standard multibase\n"
            "                     form (z6Mk\u2026, same keys), re-sign and publish it\n\n"
            "Rotate flags:\n"
            "  --rotation-reason <reason>\n"
            "                     Reason recorded in did.json.vrfy.log (default: scheduled-rotation)\n"
            "                     Values: scheduled-rotation | key-compromise | key-loss-recovery | policy-change | "
            "initial-setup\n\n"
            "Generate flags:\n"
            "  --dir <path>       Output directory for key files (default: current dir)\n"
            "  --label <name>     Key label (default: active)\n\n"
            "Other flags:\n"
            "  --version          Print version and exit\n");
}

TEST_F(KeytoolProgramTest, ListShowsAgesArchivesAndShortDIDs) {
  // "did:web:" is 8 bytes, so 22 more make 30, the longest DID the list shows whole, and 23 make
  // 31, the shortest it cuts.
  const std::string did30 = "did:web:" + std::string(22, 'a');  // 30 bytes: shown whole
  const std::string did31 = "did:web:" + std::string(23, 'b');  // 31 bytes: cut
  ASSERT_EQ(did30.size(), 30u);
  test::ProfileKeys acme = AddKeyProfile("acme", {.did = nginx_->Did(), .key_id = "active"});
  test::ProfileKeys beta = AddKeyProfile("beta", {.did = did30, .key_type = "department", .key_id = "beta"});
  test::ProfileKeys cara = AddKeyProfile("cara", {.did = did31, .key_type = "personal", .key_id = "cara"});
  // dora has no entry in the document built below, which is what makes her age "unknown".
  test::ProfileKeys dora = AddKeyProfile("dora", {.key_type = "individual", .key_id = "dora"});
  config_.active_profile = "beta";
  SaveConfig();

  // Creation times 23, 24 and 49 hours ago; dora's key is not in the document at all.
  const text::Time now = text::Time::Now();
  // All ages count back from the one `now`. The program reads its clock a little later, so the key
  // made 24 hours ago is already a full day old, while the 23-hour one has nearly an hour to spare
  // before it would turn into "1 day".
  auto ago = [&](std::chrono::hours h) { return now.Add(-h).UTC().FormatRFC3339(); };
  // The document starts with acme's keys alone, and each append returns a new document that
  // replaces `doc`. beta and cara have DIDs of their own that differ from this document's, yet
  // their ages are still expected to come from it.
  didcore::DIDDocument doc = DocumentOf(nginx_->Did(), {acme}, ago(23h));
  doc = *didcore::AppendKeys(doc, {.public_key_multibase = beta.signing_multibase,
                              .encrypt_key_multibase = beta.encryption_multibase, .key_id = "beta",
                              .encrypt_key_id = "beta-encrypt", .created = ago(24h)});
  doc = *didcore::AppendKeys(doc, {.public_key_multibase = cara.signing_multibase,
                              .encrypt_key_multibase = cara.encryption_multibase, .key_id = "cara",
                              .encrypt_key_id = "cara-encrypt", .created = ago(49h)});
  // A retired key of beta's id, and a later current method of cara's id with a creation time that does not
  // parse (it changes nothing).
  doc.key_history.push_back({.id = nginx_->Did() + "#beta", .type = "Ed25519VerificationKey2020",
                             .controller = nginx_->Did(), .public_key_multibase = acme.signing_multibase,
                             .created = ago(100h), .deactivated = ago(24h)});
  doc.verification_method->push_back({.id = "cara", .type = "Ed25519VerificationKey2020",
                                      .controller = nginx_->Did(), .public_key_multibase = cara.signing_multibase,
                                      .created = "yesterday"});
  WriteText(home_.Path() / "did.json", didcore::MarshalDIDDocument(doc, true));
  // beta has two archive folders and a plain file beside them.
  fs::create_directories(home_.Path() / "keys/beta/archive/20260101_000000");
  // The suffixed folder counts like any other, and notes.txt does not count, which gives beta 2
  // archives. The "(1 hist)" beside it comes from the single key_history entry above.
  fs::create_directories(home_.Path() / "keys/beta/archive/20260101_000000_2");
  WriteText(home_.Path() / "keys/beta/archive/notes.txt", "x");

  auto run = Keytool({"--list"});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_EQ(run.stderr_text, "");
  // The test server's DID has no fixed length, so the expected text applies the same cut: over 30
  // bytes, the first 30 and "...".
  const std::string nginx_did = nginx_->Did().size() > 30 ? nginx_->Did().substr(0, 30) + "..." : nginx_->Did();
  // Ages are whole days rounded down: 23 hours give "today", 24 give "1 day" and 49 give "2 days".
  // The retired beta key, 100 hours old, would give "4 days" if history entries were taken for
  // current keys. The star belongs to beta as the active profile.
  EXPECT_EQ(run.stdout_text,
            "Quorvane Key Profiles\n" + Rule() +
                "  PROFILE          KEY TYPE     AGE        ARCHIVED     DID\n" + Rule() +
                "  acme             org          today      0            " + nginx_did + "\n" +
                "  beta             department   1 day      2 (1 hist)   " + did30 + " *\n" +
                "  cara             personal     2 days     0            " + did31.substr(0, 30) + "...\n" +
                "  dora             individual   unknown    0            " + nginx_did + "\n" + Rule() +
                "  (* = active profile)  Total profiles: 4\n");

  // An unreadable document only loses the ages and history counts.
  WriteText(home_.Path() / "did.json", "{not json");
  // The archive count stays at 2 because it is taken from the folders, while the age and the "(1
  // hist)" part need the document. The run still succeeds.
  run = Keytool({"--list"});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text, HasSubstr("  beta             department   unknown    2            "));
}

// config.json is saved without profiles, because a missing one is an error and not an empty list.
// With no rows, the line under the headings and the closing line stand directly together.
TEST_F(KeytoolProgramTest, ListOfAnEmptyInstallation) {
  SaveConfig();
  auto run = Keytool({"--list"});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_EQ(run.stdout_text, "Quorvane Key Profiles\n" + Rule() +
                                 "  PROFILE          KEY TYPE     AGE        ARCHIVED     DID\n" + Rule() + Rule() +
                                 "  (* = active profile)  Total profiles: 0\n");
}

// At a console: without any argument the list waits for a key; with --list, or when config.json cannot be
// loaded, it does not.
TEST_F(KeytoolProgramTest, OnlyTheBareListWaitsAtAConsole) {
  AddKeyProfile("acme");
  SaveConfig();
  // ASSERT_TRUE returns without a value and can't be used in a lambda that returns a pointer, so a
  // failed start is recorded here and handed back as null, and each caller stops on that.
  auto start = [&](const std::vector<std::string>& args) {
    auto started = test::PtyProcess::Start(test::ProgramPath("quorvane-keytool"), args, Env());
    EXPECT_TRUE(started.has_value()) << started.error().Text();
    return started ? std::move(*started) : nullptr;
  };
  auto bare = start({});
  ASSERT_NE(bare, nullptr);
  // The key is typed only once the prompt is there, so the checks in between see a complete list
  // and a process that is really waiting.
  ASSERT_TRUE(bare->WaitForOutput("Press q to quit...")) << bare->Output();
  EXPECT_THAT(bare->Output(), HasSubstr("Total profiles: 1"));
  EXPECT_TRUE(bare->Running());
  bare->Type("q");
  EXPECT_EQ(bare->Wait(), 0) << bare->Output();

  // No key is sent to this run, so its ending with status 0 shows that it did not wait for one.
  auto listed = start({"--list"});
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(listed->Wait(), 0) << listed->Output();
  EXPECT_THAT(listed->Output(), Not(HasSubstr("Press q")));

  // This has to come last, since both runs above need config.json. The arguments are the same as
  // for the bare list, so the failed load alone accounts for the missing prompt.
  fs::remove(home_.Path() / "config.json");
  auto broken = start({});
  ASSERT_NE(broken, nullptr);
  EXPECT_EQ(broken->Wait(), 1) << broken->Output();
  // At a console both output streams arrive on the same terminal, so the error message is looked
  // for in the combined output.
  EXPECT_THAT(broken->Output(), HasSubstr("Error: failed to read config.json: "));
  EXPECT_THAT(broken->Output(), Not(HasSubstr("Press q")));
}

}  // namespace
}  // namespace quorvane::keytool::testing
