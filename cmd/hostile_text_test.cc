// Outside text that tries to steer the terminal, fed through every place a program shows it: a document's
// file name in quorvane-sign, quorvane-encrypt and quorvane-sign-dir, the name sealed in a .enc and the fields
// of its (unauthenticated) .meta in quorvane-decrypt, a key id from a recipient's remote DID document in
// quorvane-encrypt, a DID document's id in quorvane-keytool, quorvane-check's plain report and
// quorvane-test-local's report, and a request's method and path in the service's log. Each built program runs
// plain, verbose and full-screen (tmux, every byte it wrote recorded); no control byte may reach the terminal
// or the log, and no line may be split or forged.
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quorvane-service/logfile.h"
#include "cmd/quorvane-service/middleware.h"
#include "cmd/quorvane-service/test_log.h"
#include "internal/config/config.h"
#include "internal/console/safe_text.h"
#include "internal/encryptor/records.h"
#include "platform/text/utf8.h"
#include "test/program_fixture.h"
#include "test/tmux_session.h"

namespace quorvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Hostile {
  std::string_view name;
  std::string text;
};

const Hostile kHostile[] = {
    {"ESC and CSI", "a\x1b[2J\x1b[5;1HFAKE: Signature verified OK"},
    {"OSC with BEL", "b\x1b]2;TITLE\x07" "c"},
    {"C1 controls", "d\xc2\x9b" "2J\xc2\x9d" "2;TITLE\xc2\x9c"},
    {"newline", "e\n  [OK]   forged.pdf  (no trusted timestamp)\nFAKE"},
    {"carriage return", "f\rFAKE"},
    {"backspace and DEL", "g\b\b\b\x7fh"},
    {"invalid UTF-8", "i\xff\xfe\x9b" "2J\xc0\x80"},
};

// The lines a name could forge if it split one.
constexpr std::string_view kForged[] = {"FAKE", "[OK]   forged", "  [OK]   forged"};

// ExpectInert checks text a program wrote to a terminal: valid UTF-8 without C0 controls (but the line
// break), DEL or C1 controls, and no line that starts with what a hostile name carried.
void ExpectInert(std::string_view out, std::string_view what) {
  SCOPED_TRACE(what);
  for (std::size_t i = 0; i < out.size();) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c < 0x80) {
      EXPECT_TRUE(c >= 0x20 ? c != 0x7F : c == '\n') << "control byte " << int(c) << " at " << i << " in\n" << out;
      ++i;
      continue;
    }
    const std::size_t n = text::Utf8SequenceLength(out, i);
    ASSERT_GT(n, 0u) << "invalid UTF-8 at " << i << " in\n" << out;
    EXPECT_FALSE(n == 2 && c == 0xC2 && static_cast<unsigned char>(out[i + 1]) <= 0x9F) << "C1 at " << i;
    i += n;
  }
  std::size_t start = 0;
  for (std::size_t nl = 0; nl != std::string_view::npos; start = nl + 1) {
    nl = out.find('\n', start);
    const std::string_view line = out.substr(start, nl == std::string_view::npos ? nl : nl - start);
    for (std::string_view forged : kForged) {
      EXPECT_FALSE(line.starts_with(forged)) << "forged line: " << line;
    }
  }
}

// ExpectOnlyTheScreensOwnSequences checks what a full-screen program wrote: once the sequences its renderer
// uses are taken out (colours, home, erase, the alternate screen and cursor, the line breaks), what is left
// must be inert.
void ExpectOnlyTheScreensOwnSequences(const std::string& raw, std::string_view what) {
  static const std::regex kOwn(
      "\x1b\\[[0-9;]*m|\x1b\\[H|\x1b\\[K|\x1b\\[J|\x1b\\[\\?(1049|25)[hl]|\r+\n");
  const std::string rest = std::regex_replace(raw, kOwn, "\n");
  ExpectInert(rest, what);
  if (::testing::Test::HasFailure()) {
    ADD_FAILURE() << "written: " << console::Safe(raw);
  }
}

class HostileTextTest : public test::ProgramFixture {
 protected:
  std::unique_ptr<test::TmuxSession> Screen(std::string_view program, const std::vector<std::string>& args,
                                            std::string_view done) {
    auto session = std::make_unique<test::TmuxSession>(tmp_.Path(), "tmux-" + std::to_string(++runs_));
    session->RecordOutput();
    auto started = session->Start(test::ProgramPath(program), args, Env());
    EXPECT_TRUE(started.has_value()) << started.error().Text();
    EXPECT_TRUE(session->WaitFor(done)) << session->Screen();
    return session;
  }
  // Leave quits a full-screen run and checks all it wrote and what the window shows and is titled.
  void Leave(test::TmuxSession& session, std::string_view title, std::string_view shown,
             std::string_view status = "exit=0\n") {
    const std::string screen = session.Screen();
    EXPECT_THAT(screen, HasSubstr(shown)) << screen;
    EXPECT_TRUE(session.Keys({"q"}));
    if (status.empty()) {
      (void)session.Ended(title);
    } else {
      EXPECT_EQ(session.Ended(title), status);
    }
    ExpectInert(screen, "screen");
    ExpectOnlyTheScreensOwnSequences(session.Output(), "bytes written");
    EXPECT_THAT(session.Title(), Not(HasSubstr("TITLE")));
  }
  void ExpectPlain(const test::RunResult& run, std::string_view shown, std::string_view what) {
    EXPECT_EQ(run.exit_status, 0) << run.stdout_text << run.stderr_text;
    EXPECT_THAT(run.stdout_text, HasSubstr(shown)) << what;
    ExpectInert(run.stdout_text, std::string(what) + ", standard output");
    ExpectInert(run.stderr_text, std::string(what) + ", standard error");
  }
  std::filesystem::path Document(std::string_view name) {
    const std::filesystem::path path = docs_ / (std::string(name) + ".pdf");
    std::ofstream(path) << "the agreed terms\n";
    return path;
  }

  int runs_ = 0;
};

TEST_F(HostileTextTest, AFileNameInSignSignDirAndEncrypt) {
  InstallOne();
  for (const Hostile& h : kHostile) {
    SCOPED_TRACE(h.name);
    const std::filesystem::path doc = Document(h.text);
    const std::string shown = console::Safe(doc.filename().native());

    auto plain = Sign({doc.native(), "--no-timestamp", "--if-exists", "replace"});
    ExpectPlain(plain, "Signed: " + console::Safe(doc.native()) + ".vrfy\n", "sign");
    ExpectPlain(Sign({doc.native(), "--no-timestamp", "--if-exists", "replace", "--verbose"}), shown, "sign -v");
    auto sign = Screen("quorvane-sign", {doc.native(), "--tui", "--no-timestamp", "--if-exists", "replace"},
                       "DOCUMENT SIGNED");
    Leave(*sign, "Quorvane Sign", "Document: " + shown);

    ExpectPlain(RunProgram("quorvane-encrypt", {doc.native(), nginx_->Did()}),
                "Encrypted: " + console::Safe(doc.native()) + ".enc\n", "encrypt");
    ExpectPlain(RunProgram("quorvane-encrypt", {doc.native(), nginx_->Did(), "--verbose"}), shown, "encrypt -v");
    auto encrypt = Screen("quorvane-encrypt", {doc.native(), nginx_->Did(), "--tui"}, "DOCUMENT ENCRYPTED");
    Leave(*encrypt, "Quorvane Encrypt", "Document:  " + shown);
    std::filesystem::remove_all(docs_);
    std::filesystem::create_directories(docs_);
  }
  // sign-dir: one [OK] line per file, each name on its own line.
  for (const Hostile& h : kHostile) {
    Document(h.text);
  }
  auto run = RunProgram("quorvane-sign-dir", {docs_.native(), "--no-timestamp"});
  EXPECT_EQ(run.exit_status, 0) << run.stdout_text << run.stderr_text;
  ExpectInert(run.stdout_text, "sign-dir");
  ExpectInert(run.stderr_text, "sign-dir, standard error");
  for (const Hostile& h : kHostile) {
    EXPECT_THAT(run.stdout_text, HasSubstr("\n  [OK]   " + console::Safe(h.text) + ".pdf  (no trusted timestamp)\n"))
        << h.name;
  }
  std::size_t ok_lines = 0;
  for (std::size_t at = run.stdout_text.find("\n  [OK]"); at != std::string::npos;
       at = run.stdout_text.find("\n  [OK]", at + 1)) {
    ++ok_lines;
  }
  EXPECT_EQ(ok_lines, std::size(kHostile)) << run.stdout_text;
}

// A document that cannot be read (a link that leads nowhere) under a name with a line break and a forged [OK]
// line: the error that quotes it stays one line in sign, encrypt and decrypt, plain and verbose, and is one
// [FAIL] line in sign-dir; the explanation a program writes under its own error keeps its line break.
TEST_F(HostileTextTest, AFileNameInTheErrorOfADocumentThatCannotBeRead) {
  InstallOne();
  const std::string name = "e\n  [OK]   forged.pdf  (no trusted timestamp)\nFAKE";
  const std::filesystem::path nowhere = tmp_.Path() / "nowhere";
  const std::filesystem::path doc = docs_ / (name + ".pdf");
  std::filesystem::create_symlink(nowhere, doc);
  const auto expect_one_line_error = [&](const test::RunResult& run, std::string_view what) {
    SCOPED_TRACE(what);
    EXPECT_NE(run.exit_status, 0) << run.stdout_text << run.stderr_text;
    EXPECT_THAT(run.stderr_text, HasSubstr(console::Safe(name))) << run.stderr_text;
    ExpectInert(run.stdout_text, "standard output");
    ExpectInert(run.stderr_text, "standard error");
  };
  expect_one_line_error(Sign({doc.native(), "--no-timestamp"}), "sign");
  expect_one_line_error(Sign({doc.native(), "--no-timestamp", "--verbose"}), "sign -v");
  expect_one_line_error(RunProgram("quorvane-encrypt", {doc.native(), nginx_->Did()}), "encrypt");
  expect_one_line_error(RunProgram("quorvane-encrypt", {doc.native(), nginx_->Did(), "--verbose"}), "encrypt -v");

  auto run = RunProgram("quorvane-sign-dir", {docs_.native(), "--no-timestamp"});
  EXPECT_NE(run.exit_status, 0) << run.stdout_text << run.stderr_text;
  ExpectInert(run.stdout_text, "sign-dir");
  ExpectInert(run.stderr_text, "sign-dir, standard error");
  EXPECT_THAT(run.stdout_text, HasSubstr("\n  [FAIL] " + console::Safe(name) + ".pdf — ")) << run.stdout_text;
  EXPECT_THAT(run.stdout_text, Not(HasSubstr("\n  [OK]   forged"))) << run.stdout_text;

  const std::filesystem::path enc = docs_ / (name + ".pdf.enc");
  std::filesystem::create_symlink(nowhere, enc);
  expect_one_line_error(RunProgram("quorvane-decrypt", {enc.native()}), "decrypt");
  expect_one_line_error(RunProgram("quorvane-decrypt", {enc.native(), "--verbose"}), "decrypt -v");

  // The program's own explanation under the error keeps its line; the name in it does not break one.
  auto unknown = Sign({Document("plain").native(), "--no-timestamp", "--profile", name});
  expect_one_line_error(unknown, "sign --profile");
  EXPECT_THAT(unknown.stderr_text, HasSubstr("' not found in config.json.\nAvailable profiles: ")) << unknown.stderr_text;
}

TEST_F(HostileTextTest, TheSealedNameAndTheDescriptionInDecrypt) {
  InstallOne();
  for (const Hostile& h : kHostile) {
    SCOPED_TRACE(h.name);
    const std::filesystem::path doc = Document(h.text);
    auto encrypted = RunProgram("quorvane-encrypt", {doc.native(), nginx_->Did()});
    ASSERT_EQ(encrypted.exit_status, 0) << encrypted.stderr_text;
    const std::filesystem::path meta_path = doc.native() + ".meta";
    auto meta = encryptor::ParseMeta(ReadFile(meta_path));
    ASSERT_TRUE(meta.has_value());
    meta->sender = "did:web:evil" + h.text;
    meta->original_file = h.text;
    std::ofstream(meta_path) << encryptor::MarshalMeta(*meta);
    const std::string enc = doc.native() + ".enc";
    // Each run writes into a folder of its own: a decryption never replaces the file an earlier one wrote.
    auto fresh = [this] {
      const std::filesystem::path out = tmp_.Path() / ("out-" + std::to_string(++runs_));
      std::filesystem::create_directories(out);
      return out;
    };
    ExpectPlain(RunProgram("quorvane-decrypt", {enc, "--out", fresh().native()}),
                "Sender:    did:web:evil" + console::Safe(h.text), "decrypt");
    ExpectPlain(RunProgram("quorvane-decrypt", {enc, "--out", fresh().native(), "--verbose"}),
                "  Original file  : " + console::Safe(h.text) + "\n", "decrypt -v");
    const std::filesystem::path out = fresh();
    auto screen = Screen("quorvane-decrypt", {enc, "--tui", "--out", out.native()}, "DOCUMENT DECRYPTED");
    Leave(*screen, "Quorvane Decrypt", "from did:web:evil" + console::Safe(h.text).substr(0, 8));
    // Only the terminal's text is made safe: the plaintext comes out whole, under the name it was sealed with
    // (one that is not UTF-8 was sealed with its bad bytes replaced).
    const std::filesystem::path restored = h.name == "invalid UTF-8"
                                               ? out / (text::TerminalSafe(h.text, text::Controls::kDrop) + ".pdf")
                                               : out / doc.filename();
    EXPECT_EQ(ReadFile(restored), "the agreed terms\n");
    std::filesystem::remove_all(docs_);
    std::filesystem::create_directories(docs_);
  }
}

// JsonString writes `s` as a JSON string, its control characters escaped and every other byte as it is.
std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      out += fmt::format("\\u{:04x}", u);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

TEST_F(HostileTextTest, AKeyIdFromTheRecipientsDocumentInEncrypt) {
  InstallOne();
  const std::string document = test::DocumentText(nginx_->Did(), profiles_);
  for (const Hostile& h : kHostile) {
    SCOPED_TRACE(h.name);
    // The encryption key's id in the published document, quotes included, becomes the hostile one.
    const std::string id = "k" + h.text;
    std::string hostile = document;
    const std::string wanted = "#active-encrypt\"";
    for (std::size_t at = hostile.find(wanted); at != std::string::npos; at = hostile.find(wanted, at + 1)) {
      hostile.replace(at + 1, wanted.size() - 1, JsonString(id).substr(1));
    }
    ASSERT_NE(hostile, document);
    nginx_->PublishDid("", hostile);
    const std::filesystem::path doc = Document("contract");

    auto run = RunProgram("quorvane-encrypt", {doc.native(), nginx_->Did()});
    EXPECT_THAT(run.stdout_text + run.stderr_text, HasSubstr("#" + console::Safe(id)));
    ExpectInert(run.stdout_text, "encrypt");
    ExpectInert(run.stderr_text, "encrypt, standard error");
    auto screen = Screen("quorvane-encrypt", {doc.native(), nginx_->Did(), "--tui"}, "Press q to quit");
    // Whether a key id that is not UTF-8 is taken or refused, the screen shows it harmless.
    Leave(*screen, "Quorvane Encrypt", "#" + console::Safe(id).substr(0, 4), /*status=*/"");
    std::filesystem::remove_all(docs_);
    std::filesystem::create_directories(docs_);
  }
}

// WithId is `document` with its own id (not its keys') replaced by `id`.
std::string WithId(std::string document, std::string_view did, std::string_view id) {
  for (std::string_view key : {"\"id\": ", "\"id\":"}) {
    const std::string from = std::string(key) + JsonString(did);
    if (const std::size_t at = document.find(from); at != std::string::npos) {
      return document.replace(at, from.size(), std::string(key) + JsonString(id));
    }
  }
  ADD_FAILURE() << "no id in " << document;
  return document;
}

TEST_F(HostileTextTest, ADocumentsIdInKeytoolCheckAndTestLocal) {
  InstallOne();
  // quorvane-check reads the published document as a trust registry's too.
  config::Config c = test::ConfigOf(profiles_, "acme");
  c.trust_registries.push_back({.did = nginx_->Did(), .name = "Reg", .endpoint = nginx_->Url("/")});
  ASSERT_TRUE(config::Save(c, home_.Path() / "config.json").has_value());
  const std::string document = test::DocumentText(nginx_->Did(), profiles_);
  for (const Hostile& h : kHostile) {
    SCOPED_TRACE(h.name);
    // The document pulled into the home and the one published both name a hostile DID.
    const std::string id = "did:web:evil" + h.text;
    const std::string hostile = WithId(document, nginx_->Did(), id);
    std::ofstream(home_.Path() / "did.json") << hostile;
    nginx_->PublishDid("", hostile);
    // A DID that is not UTF-8 may be refused with the document instead of being quoted; either way it is inert.
    const bool quoted = h.name != "invalid UTF-8";

    auto keytool = RunProgram("quorvane-keytool", {"--reencode", "acme", "--yes"});
    EXPECT_NE(keytool.exit_status, 0) << keytool.stdout_text << keytool.stderr_text;
    ExpectInert(keytool.stdout_text, "keytool, standard output");
    ExpectInert(keytool.stderr_text, "keytool, standard error");
    if (quoted) {
      EXPECT_THAT(keytool.stderr_text, HasSubstr(" is " + console::Safe(id) + ", but profile 'acme' is "));
    }

    auto check = RunProgram("quorvane-check", {});
    ExpectInert(check.stdout_text, "check, standard output");
    ExpectInert(check.stderr_text, "check, standard error");
    if (quoted) {
      EXPECT_THAT(check.stdout_text, HasSubstr("Reg: endpoint serves " + console::Blanked(id) + ", but config says "));
    }

    const std::string closed = std::to_string(test::ClosedPort());
    auto local = RunProgram("quorvane-test-local", {"--api-port", closed, "--static-port", closed});
    ExpectInert(local.stdout_text, "test-local, standard output");
    ExpectInert(local.stderr_text, "test-local, standard error");
    if (quoted) {
      EXPECT_THAT(local.stdout_text, HasSubstr("Published id '" + console::Blanked(id) + "' does not match"));
    }
  }
}

// The service's log: a request's method and path, and a value quoted in a line of its own, stay on the line
// they are written in, inert.
TEST(HostileLogTest, ARequestAndAValueInTheServiceLog) {
  for (const Hostile& h : kHostile) {
    SCOPED_TRACE(h.name);
    service::testing::LogCapture log;
    https::Handler handler = service::LoggingMiddleware([](https::Request&, https::Response&) {});
    https::Request req;
    req.method = "GET" + h.text;
    req.path = "/sign" + h.text + "\r\n2024/01/01 00:00:00 POST /sign 200 1ms";
    https::Response res;
    handler(req, res);
    service::Logf("sign: could not stage %s for /signed/ (%v) -- returning content only", h.text,
                  errors::Newf("open %s: permission denied\r\nFAKE", h.text));
    const std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    for (const std::string& line : lines) {
      ExpectInert(line, "log line");
    }
    EXPECT_THAT(lines[0], ::testing::StartsWith("GET"));
    EXPECT_THAT(lines[1], ::testing::StartsWith("sign: could not stage "));
  }
}

}  // namespace
}  // namespace quorvane
