// The README as a new user reads it: every example command of its shell blocks, typed into a shell in a
// working folder of a user whose home holds two self-managed profiles (their DID document on a real nginx,
// a timestamp authority double over HTTPS, nothing else reachable), with the status and output the README
// promises; and the statuses it states for each program's help, version, wrong flag and refusals.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/program_fixture.h"
#include "test/service_process.h"

namespace quorvane::readme {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Words splits a command line at blanks outside quotes; the quotes stay in the words.
std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  char quote = 0;
  for (char c : line) {
    if (quote == 0 && c == ' ') {
      if (!word.empty()) {
        words.push_back(std::move(word));
        word.clear();
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = quote == 0 ? c : (quote == c ? 0 : quote);
    }
    word += c;
  }
  if (!word.empty()) {
    words.push_back(std::move(word));
  }
  return words;
}

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    out += (out.empty() ? "" : " ") + w;
  }
  return out;
}

// Readings gives every way the README means a line of a program: "A | B" are the program's alternatives
// (B given to the same program), "x|y" within a word are alternative words, and "[...]" parts are given.
std::vector<std::string> Readings(std::string_view line) {
  std::vector<std::string> words = Words(line);
  const std::string program = words.front();
  std::vector<std::vector<std::string>> parts = {{}};
  for (const std::string& w : words) {
    if (w == "|") {
      parts.push_back({program});
    } else {
      parts.back().push_back(w);
    }
  }
  std::vector<std::string> out;
  for (const std::vector<std::string>& part : parts) {
    std::vector<std::vector<std::string>> readings = {{}};
    for (std::string w : part) {
      if (w.front() != '"' && w.front() != '\'') {
        std::erase(w, '[');
        std::erase(w, ']');
      }
      std::vector<std::string> choices;
      if (w.front() != '"' && w.find('|') != std::string::npos) {
        for (std::size_t at = 0;;) {
          const std::size_t bar = w.find('|', at);
          choices.push_back(w.substr(at, bar - at));
          if (bar == std::string::npos) {
            break;
          }
          at = bar + 1;
        }
      } else {
        choices.push_back(w);
      }
      std::vector<std::vector<std::string>> next;
      for (const auto& reading : readings) {
        for (const std::string& choice : choices) {
          next.push_back(reading);
          next.back().push_back(choice);
        }
      }
      readings = std::move(next);
    }
    for (const auto& reading : readings) {
      out.push_back(Join(reading));
    }
  }
  return out;
}

// Examples gives the readings of every command line of a quorvane- program in the README's shell blocks,
// their comments left out.
// The lines one list has and the other lacks, for a failure that names them rather than cutting both lists.
std::string Differences(const std::vector<std::string>& readme, const std::vector<std::string>& tabled) {
  std::string out;
  for (const std::string& line : readme) {
    if (std::find(tabled.begin(), tabled.end(), line) == tabled.end()) {
      out += "\n  only in the README: " + line;
    }
  }
  for (const std::string& line : tabled) {
    if (std::find(readme.begin(), readme.end(), line) == readme.end()) {
      out += "\n  only in the table: " + line;
    }
  }
  return out.empty() ? "\n  the same lines in another order" : out;
}

std::vector<std::string> Examples(const std::string& readme) {
  std::vector<std::string> out;
  bool in_block = false;
  std::istringstream lines(readme);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("```")) {
      in_block = !in_block && line == "```sh";
      continue;
    }
    if (!in_block || !line.starts_with("quorvane-")) {
      continue;
    }
    // A comment starts at a blank and '#' outside quotes.
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '"' || line[i] == '\'') {
        quote = quote == 0 ? line[i] : (quote == line[i] ? 0 : quote);
      }
      if (quote == 0 && line[i] == '#' && i > 0 && line[i - 1] == ' ') {
        line.resize(i);
        break;
      }
    }
    for (std::string& reading : Readings(line)) {
      out.push_back(std::move(reading));
    }
  }
  return out;
}

TEST(ReadmeExamplesTest, ReadingsOfALine) {
  const struct {
    std::string_view line;
    std::vector<std::string> readings;
  } kCases[] = {
      {"quorvane-check -version", {"quorvane-check -version"}},
      {"quorvane-setup --identities | --active PROFILE",
       {"quorvane-setup --identities", "quorvane-setup --active PROFILE"}},
      {"quorvane-setup --env | --env dev|prod",
       {"quorvane-setup --env", "quorvane-setup --env dev", "quorvane-setup --env prod"}},
      {"quorvane-setup --sync [--force] [--identity ID]", {"quorvane-setup --sync --force --identity ID"}},
      {"quorvane-sign-dir ./c --reason \"a | b [c]\"", {"quorvane-sign-dir ./c --reason \"a | b [c]\""}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Readings(c.line), c.readings) << c.line;
  }
  EXPECT_EQ(
      Examples("```sh\nquorvane-check   # a b | c\nscripts/x.sh\n```\nquorvane-sign x\n```text\nquorvane-x\n```\n"),
      std::vector<std::string>{"quorvane-check"});
}

// What the working folder holds when an example runs.
enum class Folder {
  kDocuments,  // report.pdf, did.json, bob.pub, content/, docs/, releases/, logs/
  kEncrypted,  // report.pdf.enc and report.pdf.meta for the finance profile, elsewhere.meta, no report.pdf
  kRaw,        // report.pdf.enc in the raw form and my.pem, the key it opens with, no report.pdf
};

struct Example {
  std::string_view line;  // as the README gives it, read one way
  int status;
  std::string_view out;  // standard output holds this
  std::string_view err;  // standard error starts with this (empty: nothing is asked of it)
  Folder folder = Folder::kDocuments;
  // The command asks a host outside this machine: only its command line is checked (help asked after it).
  bool flags_only = false;
  std::string_view answers = "";  // typed at its questions
};

// The placeholders of the README's command lines, as this user fills them in.
const std::map<std::string, std::string>& Placeholders() {
  static const auto* values = new std::map<std::string, std::string>{
      {"TOKEN", "qvp_readme0123456789abcdefXYZ"},
      {"UUID", "b7d1c0de-0000-4000-8000-000000000001"},
      {"CID", "c1d0c0de-0000-4000-8000-000000000002"},
      {"PROFILE", "finance"},
      {"EMAIL", "alice@acme.example"},
      {"ID", "acme.example"},
      {"DID", "did:web:registry.example.org"},
      {"PORT", "9443"},
      {"NAME", "shared"},
      {"T", "action-token"},
      {"P", "active"},
  };
  return *values;
}

class ReadmeProgramTest : public test::ProgramFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ProgramFixture::SetUp());
    ASSERT_NO_FATAL_FAILURE(StartTsas(1));
    for (const test::WantedProfile& wanted :
         {test::WantedProfile{.name = "active", .did = nginx_->Did()},
          test::WantedProfile{.name = "finance", .did = nginx_->Did(), .key_type = "department", .key_id = "finance"}}) {
      auto written = test::WriteProfile(home_.Path(), wanted);
      ASSERT_TRUE(written.has_value()) << written.error().Text();
      profiles_.push_back(*written);
      published_.push_back(true);
    }
    ASSERT_NO_FATAL_FAILURE(Install("active", {Authority(0)}));
    // The organisation hosts its own document: the home holds what nginx serves, signed into its sidecar as
    // a set-up leaves it, and alice signs as the organisation (profile "active", as the set-up names it).
    home_.Write("did.json", test::DocumentText(nginx_->Did(), profiles_));
    config::Config c = LoadConfig();
    c.email_map["alice@acme.example"] = "active";
    test::SaveConfig(std::move(c), home_.Path());

    const std::filesystem::path work = home_.UserHome() / "work";
    for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
             {"report.pdf", "%PDF-1.7 the quarterly report\n"},
             {"content/index.html", "<p>release notes</p>\n"},
             {"content/terms.txt", "terms\n"},
             {"docs/guide.md", "# Guide\n"},
             {"docs/api/calls.md", "# Calls\n"},
             {"releases/v2.1/app.tar", "tar\n"},
             {"releases/notes.txt", "notes\n"},
             {"logs/app.log", "log\n"},
             {"logs/run.TMP", "tmp\n"},
             {"logs/summary.txt", "summary\n"},
         }) {
      std::filesystem::create_directories((work / name).parent_path());
      std::ofstream(work / name) << text;
    }
    auto sidecar = Shell("cd \"$QUORVANE_HOME\" && quorvane-sign did.json --local --no-timestamp");
    ASSERT_EQ(sidecar.exit_status, 0) << sidecar.stderr_text;
    std::filesystem::copy_file(home_.Path() / "did.json", work / "did.json");
    std::filesystem::create_directories(home_.UserHome() / "inbox");
    auto bob = test::WriteKeySet(tmp_.Path() / "bob", false);
    ASSERT_TRUE(bob.has_value()) << bob.error().Text();
    std::filesystem::copy_file(tmp_.Path() / "bob" / "encryption.pub", work / "bob.pub");
    // The home as it is before each example: every example starts from it.
    std::filesystem::copy(home_.UserHome(), Template(Folder::kDocuments), std::filesystem::copy_options::recursive);

    // A file for the finance profile, as a sender's quorvane-encrypt made it, and one in the raw form.
    auto made = Shell("quorvane-encrypt report.pdf " + nginx_->Did() + " --key finance-encrypt");
    ASSERT_EQ(made.exit_status, 0) << made.stderr_text << made.stdout_text;
    std::filesystem::copy_file(work / "report.pdf.meta", work / "elsewhere.meta");
    std::filesystem::remove(work / "report.pdf");
    std::filesystem::copy(home_.UserHome(), Template(Folder::kEncrypted), std::filesystem::copy_options::recursive);
    Restore(Folder::kDocuments);
    made = Shell("quorvane-encrypt report.pdf --pub bob.pub");
    ASSERT_EQ(made.exit_status, 0) << made.stderr_text << made.stdout_text;
    std::filesystem::copy_file(tmp_.Path() / "bob" / "encryption.pem", work / "my.pem");
    std::filesystem::remove(work / "report.pdf");
    std::filesystem::copy(home_.UserHome(), Template(Folder::kRaw), std::filesystem::copy_options::recursive);
  }

  config::Config LoadConfig() const {
    auto loaded = config::Load(home_.Path() / "config.json");
    EXPECT_TRUE(loaded.has_value());
    return loaded ? *std::move(loaded) : config::Config{};
  }
  std::filesystem::path Template(Folder folder) const {
    return tmp_.Path() / ("home-" + std::to_string(static_cast<int>(folder)));
  }
  // Restore puts the user's home back as the template `folder` has it.
  void Restore(Folder folder) const {
    for (const auto& entry : std::filesystem::directory_iterator(home_.UserHome())) {
      std::filesystem::remove_all(entry.path());
    }
    std::filesystem::copy(Template(folder), home_.UserHome(), std::filesystem::copy_options::recursive);
  }
  // Shell runs `line` as a user types it in the working folder: the built programs on PATH, no service of
  // the enrolment, no DNS resolver and no trust registry that answers.
  test::RunResult Shell(const std::string& line, std::string_view answers = "") const {
    const std::string closed = std::to_string(test::ClosedPort());
    const std::string path = test::ProgramPath("quorvane-setup").parent_path().native() + ":/usr/bin:/bin";
    return test::Run("/bin/sh", {"-c", "cd \"$HOME/work\" && " + line},
                     Env({"PATH=" + path, "QUORVANE_API_URL=https://127.0.0.1:" + closed,
                          "QUORVANE_DNS_RESOLVER=127.0.0.1:" + closed, "QUORVANE_LOG_FILE", "TERM=dumb"}),
                     answers);
  }
  static std::string Filled(std::string_view line) {
    std::vector<std::string> words = Words(line);
    for (std::string& w : words) {
      if (auto it = Placeholders().find(w); it != Placeholders().end()) {
        w = it->second;
      }
    }
    return Join(words);
  }
};

// Every example, in the README's order, and what it does here. The table has one row per reading of each
// README line; a line the README adds, changes or drops without its row fails here.
TEST_F(ReadmeProgramTest, EveryExampleCommandDoesWhatTheReadmeSays) {
  constexpr std::string_view kNoManager =
      "Error connecting to service manager: no Windows service control manager on this system\n"
      "  Here the service runs under systemd: save what 'quorvane-service --systemd' prints";
  const Example kExamples[] = {
      // quorvane-setup: the enrolment service is not reachable; the home is self-managed.
      {"quorvane-setup --managed TOKEN UUID", 1, "", "Error: "},
      {"quorvane-setup --managed TOKEN UUID --replace-keys", 1, "", "Error: "},
      {"quorvane-setup professional --managed TOKEN UUID", 1, "", "Error: "},
      {"quorvane-setup business --self-managed", 1, "Domain name", "Error: input ended before \"Domain name"},
      {"quorvane-setup business --profile", 1, "", "Error: input ended before "},
      {"quorvane-setup business --activate TOKEN CID", 1, "", "Error: "},
      {"quorvane-setup business --deploy TOKEN CID --profile-name hr --email hr@acme.example", 1, "", "Error: "},
      {"quorvane-setup --identities", 0, "  No identities: this installation is self-managed", ""},
      {"quorvane-setup --active PROFILE", 0, "finance", ""},
      {"quorvane-setup --remove-identity ID", 1, "", "Error: "},
      {"quorvane-setup --add-trusted-registry", 1, "", "Error: input ended before "},
      {"quorvane-setup --list-trusted-registries", 0, "  No trusted trust registries configured.", ""},
      {"quorvane-setup --remove-trusted-registry DID", 1, "", "Error: "},
      {"quorvane-setup --env", 0, "prod", ""},
      {"quorvane-setup --env dev", 0, "dev", ""},
      {"quorvane-setup --env prod", 0, "prod", ""},
      {"quorvane-setup --pull", 0, "  Pulling DID for profile 'active'...", ""},
      {"quorvane-setup --push PROFILE", 0, "/.well-known/did.json", ""},
      {"quorvane-setup --remove PROFILE", 0, "keys/backup)? [y/N]   Cancelled.", "", Folder::kDocuments, false, "n\n"},
      {"quorvane-setup --remove EMAIL", 0, "keys/backup)? [y/N]   Cancelled.", "", Folder::kDocuments, false, "n\n"},
      {"quorvane-setup --update-dnssec", 1, "", "Error: "},
      {"quorvane-setup --add-trust-registry", 1, "", "Error: "},
      {"quorvane-setup --dnsrecords", 0, "dns_records.txt", ""},
      {"quorvane-setup business --reconcile-did --no-push --identity ID", 0, "Nothing to add", ""},
      {"quorvane-setup business --shared-profile NAME --action-token T --rotate --signer P --identity ID", 1, "",
       "Error: "},
      {"quorvane-setup --sync --force --identity ID", 1, "", "  Error: identity \"acme.example\" is not a business"},
      // quorvane-service: run would hold its ports; on Linux the service actions say what works here.
      {"quorvane-service run --api-port PORT --static-port PORT", 0, "", "Usage of run:", Folder::kDocuments, true},
      {"quorvane-service --systemd", 0, "[Service]", ""},
      {"quorvane-service install", 1, "", kNoManager},
      {"quorvane-service uninstall", 1, "", kNoManager},
      {"quorvane-service start", 1, "", kNoManager},
      {"quorvane-service stop", 1, "", kNoManager},
      {"quorvane-service status", 1, "", kNoManager},
      {"quorvane-service -v", 0, "quorvane-service", ""},
      {"quorvane-service help", 0, "", "Quorvane Service v"},
      // quorvane-sign
      {"quorvane-sign report.pdf", 0, "Signed: ", ""},
      {"quorvane-sign report.pdf --profile alice@acme.example --reason approval --if-exists replace", 0,
       "Signed: ", ""},
      {"quorvane-sign report.pdf --tsa", 0, "trusted timestamp", ""},
      {"quorvane-sign did.json --local --no-timestamp", 0, "Signed: ", ""},
      {"quorvane-sign", 0, "finance", ""},
      // quorvane-sign-dir
      {"quorvane-sign-dir ./content --profile finance --reason \"Release v2.1\"", 0, "[OK]", ""},
      {"quorvane-sign-dir ./docs --recursive --dry-run", 0, "calls.md", ""},
      {"quorvane-sign-dir ./releases --recursive --tsa", 0, "[OK]", ""},
      {"quorvane-sign-dir ./logs --exclude log --exclude .TMP", 0, "summary.txt", ""},
      // quorvane-encrypt: acme.example is not this machine's to ask.
      {"quorvane-encrypt report.pdf did:web:acme.example", 0, "", "Usage: quorvane-encrypt", Folder::kDocuments, true},
      {"quorvane-encrypt report.pdf bob@acme.example --key active", 0, "", "Usage: quorvane-encrypt",
       Folder::kDocuments, true},
      {"quorvane-encrypt report.pdf did:web:acme.example#bob --out out.enc --profile finance -v", 0, "",
       "Usage: quorvane-encrypt", Folder::kDocuments, true},
      {"quorvane-encrypt report.pdf --pub bob.pub", 0, "Encrypted: report.pdf.enc", ""},
      // quorvane-decrypt
      {"quorvane-decrypt report.pdf.enc", 0, "Decrypted:", "", Folder::kEncrypted},
      {"quorvane-decrypt report.pdf.meta --out ~/inbox", 0, "inbox/report.pdf", "", Folder::kEncrypted},
      {"quorvane-decrypt report.pdf.enc --profile finance --meta elsewhere.meta -v", 0,
       "Quorvane Decrypt \u2014 Verbose", "", Folder::kEncrypted},
      {"quorvane-decrypt report.pdf.enc --key my.pem", 0, "Decrypted: report.pdf", "", Folder::kRaw},
      // quorvane-check: a home whose files agree with what nginx publishes passes; -tui needs a terminal.
      {"quorvane-check", 0, "Result: PASS", ""},
      {"quorvane-check -tui", 1, "", "TUI error: "},
      {"quorvane-check -version", 0, "quorvane-check v", ""},
      // quorvane-test-local needs the running service; quorvane-test-remote asks the hosted site.
      {"quorvane-test-local", 0, "", "Usage of quorvane-test-local:", Folder::kDocuments, true},
      {"quorvane-test-local --api-port 9443 --static-port 9000", 0, "",
       "Usage of quorvane-test-local:", Folder::kDocuments, true},
      {"quorvane-test-local -no-key-match", 0, "", "Usage of quorvane-test-local:", Folder::kDocuments, true},
      {"quorvane-test-remote", 0, "", "Usage of quorvane-test-remote:", Folder::kDocuments, true},
      {"quorvane-test-remote -base https://staging.example.org/ -did did:web:example.org:user:alice", 0, "",
       "Usage of quorvane-test-remote:", Folder::kDocuments, true},
      {"quorvane-test-remote -skip-web", 0, "", "Usage of quorvane-test-remote:", Folder::kDocuments, true},
      // quorvane-keytool
      {"quorvane-keytool", 0, "finance", ""},
      {"quorvane-keytool --generate --dir out --label k1", 0, "Keys generated in: out/k1", ""},
      {"quorvane-keytool --rotate active --rotation-reason key-compromise", 0, "/.well-known/did.json.vrfy.log", "",
       Folder::kDocuments, false, "y\n"},
      {"quorvane-keytool --reencode active --yes", 0, "Nothing to do", ""},
      // quorvane-gaiax: the registries and the clearing house are not this machine's to ask.
      {"quorvane-gaiax join --legal-name \"Widgets Ltd.\" --registration 1234567-8 --locality Ottawa", 0, "",
       "Usage of join:", Folder::kDocuments, true},
      {"quorvane-gaiax join --registry did:web:registry.example.org --declare all", 0, "",
       "Usage of join:", Folder::kDocuments, true},
      {"quorvane-gaiax wallet import credentials.zip", 1, "", "Error: "},
      {"quorvane-gaiax wallet list --offline", 0, "No Gaia-X credentials", ""},
      {"quorvane-gaiax wallet show legal-person", 1, "", "Error: "},
      {"quorvane-gaiax wallet show membership --registry did:web:registry.example.org", 1, "", "Error: "},
      {"quorvane-gaiax wallet fetch-membership --holder did:web:org.example https://registry.example.org app-17", 0,
       "", "Usage of fetch-membership:", Folder::kDocuments, true},
  };

  const std::vector<std::string> readme = Examples(ReadFile(test::SourcePath("README.md")));
  std::vector<std::string> tabled;
  for (const Example& e : kExamples) {
    tabled.emplace_back(e.line);
  }
  EXPECT_EQ(readme, tabled) << "the README's examples and this table differ:" << Differences(readme, tabled);

  for (const Example& e : kExamples) {
    SCOPED_TRACE(e.line);
    Restore(e.folder);
    const test::RunResult run = Shell(Filled(e.line) + (e.flags_only ? " -h" : ""), e.answers);
    const std::string shown = run.stdout_text + run.stderr_text;
    EXPECT_EQ(run.exit_status, e.status) << shown;
    EXPECT_THAT(run.stdout_text, HasSubstr(std::string(e.out))) << shown;
    EXPECT_THAT(run.stderr_text, StartsWith(std::string(e.err))) << shown;
    // Off a terminal nothing steers one.
    EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
  }
}

// The README's request to the local service verifies a document signed here: its shell lines, sent by curl
// to the running service with the session token and certificate the service leaves in the home.
TEST_F(ReadmeProgramTest, TheVerifyRequestTheReadmeGivesVerifiesADocumentSignedHere) {
  const std::string readme = ReadFile(test::SourcePath("README.md"));
  const std::string marker = "```sh\n{ printf '{\"filename\":\"report.pdf\"";
  const std::size_t begin = readme.find(marker);
  ASSERT_NE(begin, std::string::npos) << "the README gives no /verify-attachment request";
  std::string request = readme.substr(begin + 6, readme.find("```", begin + 6) - begin - 6);
  const std::string address = "https://localhost:8080/verify-attachment";
  ASSERT_THAT(request, HasSubstr(address));

  Restore(Folder::kDocuments);
  auto service = test::ServiceProcess::Start(home_, {.env = Env().entries()});
  ASSERT_NE(service, nullptr);
  request.replace(request.find(address), address.size(),
                  "https://localhost:" + std::to_string(service->ApiPort()) + "/verify-attachment");
  auto signed_here = Shell("quorvane-sign report.pdf");
  ASSERT_EQ(signed_here.exit_status, 0) << signed_here.stderr_text;

  auto sent = Shell(request);
  ASSERT_EQ(sent.exit_status, 0) << sent.stderr_text;
  EXPECT_THAT(sent.stdout_text, HasSubstr("\"verified\":true")) << sent.stdout_text;
  EXPECT_THAT(sent.stdout_text, HasSubstr("\"filename\":\"report.pdf\"")) << sent.stdout_text;
  // The same request for a changed document is answered, and not verified.
  std::ofstream(home_.UserHome() / "work" / "report.pdf", std::ios::app) << "one more line\n";
  sent = Shell(request);
  ASSERT_EQ(sent.exit_status, 0) << sent.stderr_text;
  EXPECT_THAT(sent.stdout_text, Not(HasSubstr("\"verified\":true"))) << sent.stdout_text;
}

// Normalised is `text` with every run of blanks and line ends made one blank, as a reader reads it.
std::string Normalised(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\n';
    if (!blank || (!out.empty() && out.back() != ' ')) {
      out += blank ? ' ' : c;
    }
  }
  return out;
}

// What the README says of each program's statuses, each statement tried on the command line that shows it:
// help, version, a refused command line, a bad flag, a failure.
TEST_F(ReadmeProgramTest, TheStatusesTheReadmeStates) {
  const struct {
    std::string_view says;  // in the README, as written (line breaks as blanks)
    std::string_view line;
    int status;
    std::string_view out;  // standard output starts with this
    std::string_view err;  // standard error starts with this
  } kStatements[] = {
      {"0 done (also the usage asked for with `help`, `--help` or `-h`", "quorvane-setup help", 0, "",
       "Quorvane Setup v"},
      {"0 done (also the usage asked for with `help`, `--help` or `-h`", "quorvane-setup --help", 0, "",
       "Quorvane Setup v"},
      {"0 done (also the usage asked for with `help`, `--help` or `-h`", "quorvane-setup -h", 0, "",
       "Quorvane Setup v"},
      {"or shown when no action flag is given", "quorvane-setup --force", 0, "", "Quorvane Setup v"},
      {"`--version`, `--env` alone", "quorvane-setup --version", 0, "quorvane-setup v", ""},
      {"an unknown command (`Unknown command: bogus` and the usage)", "quorvane-setup bogus", 1, "",
       "Unknown command: bogus\n\nQuorvane Setup v"},
      {"`business` without a mode or with an unknown one", "quorvane-setup business", 1, "",
       "Usage: quorvane-setup business <mode>"},
      {"`business` without a mode or with an unknown one", "quorvane-setup business --selfmanaged", 1, "",
       "Unknown business mode: --selfmanaged\n"},
      {"`professional` without `--managed`", "quorvane-setup professional", 1, "",
       "Usage: quorvane-setup professional --managed TOKEN UUID"},
      {"missing positional arguments (the usage lines)", "quorvane-setup --managed TOKEN", 1, "",
       "Usage: quorvane-setup --managed TOKEN UUID"},
      {"2 when a flag set cannot parse its arguments", "quorvane-setup --push --bogus", 2, "",
       "flag provided but not defined: -bogus\n"},
      {"2 when a flag set cannot parse its arguments", "quorvane-setup business --deploy TOKEN CID --profile-name", 2,
       "", "flag needs an argument: -profile-name\n"},
      {"A port flag outside 0-65535 is a flag error (usage, exit 2)", "quorvane-service run --api-port 70000", 2, "",
       "invalid value \"70000\" for flag -api-port"},
      {"`Error:` (exit 1)", "quorvane-sign nowhere.pdf --no-timestamp", 1, "", "Error: "},
      {"another value exits with status 2", "quorvane-sign report.pdf --if-exists maybe", 2, "",
       "Error: --if-exists must be ask, replace or keep"},
      {"`Error:` lines and a `Warning: cannot read`", "quorvane-sign-dir ./nowhere", 1, "", "Error: "},
      {"`Error:` lines and a `Warning: cannot read`", "quorvane-sign-dir ./content --profile nobody", 1, "Quorvane v",
       "\nError: initializing signer: profile 'nobody' not found in config.json.\nAvailable profiles: "},
      {"`Error:` lines (exit 1) on standard error", "quorvane-encrypt report.pdf --pub nobody.pub", 1, "",
       "Error: loading public key: "},
      {"a flag that cannot be parsed exits with status 2", "quorvane-encrypt report.pdf --bogus", 2, "",
       "flag provided but not defined: -bogus\n"},
      {"Exit 1 on any failure", "quorvane-decrypt report.pdf.enc --key nobody.pem", 1, "",
       "Error: loading private key: "},
      {"2 for a bad flag", "quorvane-decrypt report.pdf.enc --bogus", 2, "", "flag provided but not defined: -bogus\n"},
      {"Exit status 1 when a line failed, else 0 (warnings too); 2 for a bad flag", "quorvane-check -verbose", 2, "",
       "flag provided but not defined: -verbose\n"},
      {"Exit status 1 when a test failed, 2 for a bad flag", "quorvane-test-local -bogus", 2, "",
       "flag provided but not defined: -bogus\n"},
      // Nothing answers on these ports: every test of the service fails.
      {"Exit status 1 when a test failed, 2 for a bad flag",
       "quorvane-test-local --api-port CLOSED --static-port CLOSED -no-key-match", 1, "", ""},
      {"A bad flag exits 2", "quorvane-keytool --bogus", 2, "", "flag provided but not defined: -bogus\n"},
      {"2 for a command line it does not know, a bad flag", "quorvane-gaiax bogus", 2, "", ""},
      {"2 for a command line it does not know, a bad flag", "quorvane-gaiax wallet list --bogus", 2, "",
       "flag provided but not defined: -bogus\n"},
      {"1 after `Error: ...`", "quorvane-gaiax wallet show legal-person", 1, "", "Error: "},
  };
  const std::string readme = Normalised(ReadFile(test::SourcePath("README.md")));
  Restore(Folder::kDocuments);
  for (const auto& c : kStatements) {
    SCOPED_TRACE(c.line);
    EXPECT_THAT(readme, HasSubstr(Normalised(c.says)));
    std::string line = Filled(c.line);
    for (std::size_t at; (at = line.find("CLOSED")) != std::string::npos;) {
      line.replace(at, 6, std::to_string(test::ClosedPort()));
    }
    const test::RunResult run = Shell(line);
    const std::string shown = run.stdout_text + run.stderr_text;
    EXPECT_EQ(run.exit_status, c.status) << shown;
    EXPECT_THAT(run.stdout_text, StartsWith(std::string(c.out))) << shown;
    EXPECT_THAT(run.stderr_text, StartsWith(std::string(c.err))) << shown;
    EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
  }
}

}  // namespace
}  // namespace quorvane::readme
