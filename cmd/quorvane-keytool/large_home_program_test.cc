// A large home as an organisation grows into one, run as a user runs the programs: did.json near the most a
// verifier reads of a DID document (the keys of many departments, the retired keys of many rotations), a
// sidecar history near the most a pull takes, and hundreds of departments sharing one did.json.
#include <sys/inotify.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "cmd/quorvane-keytool/keytool_fixture.h"
#include "internal/didcore/document_file.h"
#include "internal/multibase/multibase.h"
#include "internal/vrfylog/vrfylog.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"
#include "test/file_events.h"

namespace quorvane::keytool::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::size_t kLimit = didcore::kMaxDocumentBytes;
const std::string kAddHr = "1\nhr\nhr@acme.example\nHal\n";  // a department "hr", as the questions take it

class LargeHomeTest : public KeytoolFixture {
 protected:
  // Install makes "acme", the organisation (with an ML-DSA-44 pair), and did.json of exactly `size` bytes:
  // its keys and, retired into its key history, as many keys as it takes. Signed by acme, published on nginx.
  void Install(std::size_t size) {
    acme_ = AddKeyProfile("acme", {.pq = true});
    config_.tsa = config::TSAConfig{.mode = "off"};
    SaveConfig();
    didcore::DIDDocument doc = DocumentOf(nginx_->Did(), {acme_}, "2026-01-01T00:00:00Z");
    PadTo(doc, size);
    WriteText(DocPath(), didcore::MarshalDIDDocument(doc, true) + "\n");
    SignDocument(acme_, DocPath());
    nginx_->PublishDid("", ReadFile(DocPath()));
  }

  // PadTo fills the key history until did.json is `size` bytes.
  static void PadTo(didcore::DIDDocument& doc, std::size_t size) {
    const auto bytes = [&doc] { return didcore::MarshalDIDDocument(doc, true).size() + 1; };
    const std::size_t base = bytes();
    ASSERT_LT(base, size);
    const didcore::VerificationMethod retired{
        .id = doc.id + "#old-00000",
        .type = "Ed25519VerificationKey2020",
        .controller = doc.id,
        .public_key_multibase = multibase::LongestKeyText(multibase::Kind::kEd25519),
        .created = "2020-01-01T00:00:00Z",
        .deactivated = "2021-01-01T00:00:00Z"};
    doc.key_history.push_back(retired);
    const std::size_t each = bytes() - base;
    doc.key_history.assign((size - base) / each, retired);
    for (std::size_t i = 0; i < doc.key_history.size(); ++i) {
      doc.key_history[i].id = doc.id + text::Sprintf("#old-%05d", i);
    }
    doc.key_history.back().id += std::string(size - bytes(), 'x');
    ASSERT_EQ(bytes(), size);
  }

  // WriteHistory gives did.json.vrfy.log about `size` bytes (less by at most one entry) of entries as a
  // rotation archives them.
  void WriteHistory(std::size_t size) {
    ASSERT_TRUE(vrfylog::Archive(Vrfy(), "scheduled-rotation").has_value());
    auto one = json::Parse(ReadFile(History()));
    ASSERT_TRUE(one.has_value() && one->is_array());
    const json::Value entry = one->items().front();
    const std::size_t each = json::WriteIndented(entry, true).size();
    json::Value::Array entries;
    for (std::size_t i = 0; (i + 1) * (each + 4) < size; ++i) {
      json::Value e = entry;
      e.Set("entryIndex", json::Value::Uint(i));
      entries.push_back(std::move(e));
    }
    WriteText(History(), json::WriteIndented(json::Value::MakeArray(std::move(entries)), true) + "\n");
    ASSERT_TRUE(vrfylog::Load(History()).has_value());
  }

  fs::path DocPath() const { return home_.Path() / "did.json"; }
  fs::path Vrfy() const { return home_.Path() / "did.json.vrfy"; }
  fs::path History() const { return home_.Path() / "did.json.vrfy.log"; }

  test::RunResult Setup(const std::vector<std::string>& args, std::string_view answers) const {
    return RunProgram("quorvane-setup", args, answers);
  }
  test::RunResult Rotate(std::string_view answer) const {
    return Keytool({"--rotate", "acme", "--rotation-reason", "scheduled-rotation"}, answer);
  }
  test::RunResult Check() const { return RunProgram("quorvane-check", {"-tui=false"}); }

  test::ProfileKeys acme_;
};

// The addition and the rotation that would take did.json past what verifiers read are refused before
// anything is written (before the rotation's question too), say how large it would be, the limit and what
// can be done, and the home goes on verifying what it signed.
TEST_F(LargeHomeTest, AnAdditionOrRotationPastTheLimitIsRefusedAndChangesNothing) {
  Install(kLimit - 1000);
  const fs::path before = docs_ / "before.txt";
  WriteText(before, "signed before\n");
  ASSERT_EQ(Sign({before.native(), "--no-tui", "--local", "--no-timestamp"}).exit_status, 0);
  const auto home = Snapshot();
  const struct {
    std::string_view name;
    std::function<test::RunResult()> run;
    std::string error;
    std::string hint;
  } kCases[] = {
      {"addition", [&] { return Setup({"business", "--profile"}, kAddHr); },
       "Error: profile 'hr' cannot be added: did.json would be ",
       "  did.json is the organisation's document and holds 3 keys and "},
      {"rotation", [&] { return Rotate("Y\n"); }, "Error: profile 'acme' cannot be rotated: did.json would be ",
       "  did.json holds 3 keys and "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto run = c.run();
    EXPECT_EQ(run.exit_status, 1) << run.stdout_text << run.stderr_text;
    EXPECT_THAT(run.stderr_text, StartsWith(c.error));
    EXPECT_THAT(run.stderr_text, HasSubstr(" bytes, more than the 1048576 bytes (1 MiB) a verifier reads of a DID "
                                           "document (nothing changed)\n" + c.hint));
    EXPECT_THAT(run.stderr_text, HasSubstr("a DID document of their own, or first take out of it the keys no longer "
                                           "in use\n"));
    EXPECT_THAT(run.stdout_text, Not(HasSubstr("Proceed with key rotation?")));
    EXPECT_EQ(Snapshot(), home);
  }
  EXPECT_TRUE(Verify(before, before.native() + ".vrfy").result.signature_valid);
  auto check = Check();
  EXPECT_EQ(check.exit_status, 0) << check.stdout_text;
}

// An addition or a rotation that leaves less than a tenth of the room says so once it has written did.json.
TEST_F(LargeHomeTest, AWriteThatLeavesLittleRoomWarns) {
  Install(kLimit - 104000);
  auto added = Setup({"business", "--profile"}, kAddHr);
  ASSERT_EQ(added.exit_status, 0) << added.stdout_text << added.stderr_text;
  const std::regex warning(R"(  Warning: did\.json is now ([0-9]+) bytes; only ([0-9]+) of the 1048576 bytes \(1 MiB\) )"
                           R"(a verifier reads of a DID document are left\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(added.stdout_text, m, warning)) << added.stdout_text;
  EXPECT_EQ(std::stoul(m[1].str()), fs::file_size(DocPath()));
  EXPECT_EQ(std::stoul(m[1].str()) + std::stoul(m[2].str()), kLimit);

  auto rotated = Rotate("Y\n");
  ASSERT_EQ(rotated.exit_status, 0) << rotated.stdout_text << rotated.stderr_text;
  ASSERT_TRUE(std::regex_search(rotated.stderr_text, m, warning)) << rotated.stderr_text;
  EXPECT_EQ(std::stoul(m[1].str()), fs::file_size(DocPath()));
}

// Before the question, a rotation says when it takes the sidecar history near or past what a pull takes.
TEST_F(LargeHomeTest, ARotationWarnsBeforeTheHistoryOutgrowsAPull) {
  Install(8000);
  const struct {
    std::string_view name;
    std::size_t history;
    std::string warning;
  } kCases[] = {
      {"near", didcore::kMaxPulledBytes - 150000, " bytes; only "},
      {"past", didcore::kMaxPulledBytes - 100, " bytes, more than the 2097152 bytes (2 MiB) a pull takes of it: "
                                               "quorvane-setup --pull on other machines will refuse it\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(WriteHistory(c.history));
    const auto home = Snapshot();
    auto run = Rotate("n\n");
    EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
    EXPECT_THAT(run.stderr_text, HasSubstr("  Warning: this rotation takes " + History().native() + " to "));
    EXPECT_THAT(run.stderr_text, HasSubstr(c.warning));
    EXPECT_THAT(run.stdout_text, HasSubstr("Proceed with key rotation?"));
    EXPECT_EQ(Snapshot(), home);  // answered no
  }
  ASSERT_NO_FATAL_FAILURE(WriteHistory(100000));
  EXPECT_THAT(Rotate("n\n").stderr_text, Not(HasSubstr("Warning: this rotation takes")));
}

// A did.json over the limit, at home and published, is an error of the check, not a pass.
TEST_F(LargeHomeTest, TheCheckFailsADocumentOverTheLimit) {
  Install(kLimit + 1);
  auto check = Check();
  EXPECT_EQ(check.exit_status, 1);
  EXPECT_THAT(check.stdout_text,
              HasSubstr("✗ Published did.json is larger than the 1048576 bytes (1 MiB) a verifier reads of a DID "
                        "document: " + nginx_->Url("/.well-known/did.json") + "\n    Nothing of this DID verifies until "
                        "the domain serves a smaller one\n"));
  EXPECT_THAT(check.stdout_text,
              HasSubstr("✗ Local did.json is 1048577 bytes, more than the 1048576 bytes (1 MiB) a verifier reads of a "
                        "DID document: published so, none of its keys verifies anything (" + DocPath().native() + ")\n"));
}

// Sections splits a report at its section headings: heading -> the lines under it.
std::map<std::string, std::string> Sections(const std::string& report) {
  std::map<std::string, std::string> out;
  std::string heading;
  std::size_t at = 0;
  while (at < report.size()) {
    std::size_t end = report.find('\n', at);
    end = end == std::string::npos ? report.size() : end + 1;
    const std::string line = report.substr(at, end - at);
    if (line.starts_with("── ")) {
      heading = line;
    } else {
      out[heading] += line;
    }
    at = end;
  }
  return out;
}

// Hundreds of departments in one did.json: the check opens the file once, and each department's section says
// what it says of a department alone.
TEST_F(LargeHomeTest, TheCheckReadsASharedDocumentOnce) {
  constexpr int kDepartments = 300;
  acme_ = AddKeyProfile("acme");
  std::vector<test::ProfileKeys> all = {acme_};
  // The departments' key files are copies of one set: what the check compares is each profile's own.
  const test::KeySet keys = test::NewKeySet(tmp_.Path(), "keys");
  for (int i = 1; i <= kDepartments; ++i) {
    const std::string name = text::Sprintf("dept%03d", i);
    test::ProfileKeys department{keys};
    department.dir = config::KeyFolder(home_.Path(), name);
    fs::copy(keys.dir, department.dir);
    department.wanted = {.name = name, .did = nginx_->Did(), .key_type = "department", .key_id = name};
    department.profile = test::ProfileRecord(department, department.wanted);
    config_.profiles[name] = department.profile;
    all.push_back(std::move(department));
  }
  config_.active_profile = "acme";
  config_.tsa = config::TSAConfig{.mode = "off"};
  SaveConfig();
  WriteText(DocPath(), didcore::MarshalDIDDocument(DocumentOf(nginx_->Did(), all, "2026-01-01T00:00:00Z"), true) + "\n");
  SignDocument(acme_, DocPath());
  nginx_->PublishDid("", ReadFile(DocPath()));

  test::FileEvents opens(DocPath(), IN_OPEN);
  auto check = Check();
  EXPECT_EQ(check.exit_status, 0) << check.stdout_text;
  EXPECT_EQ(opens.Count(), 1);
  EXPECT_THAT(check.stdout_text, HasSubstr("✓ Fetched: " + nginx_->Url("/.well-known/did.json") + "\n"));

  const std::map<std::string, std::string> sections = Sections(check.stdout_text);
  const auto section = [&](const std::string& name) -> std::string {
    auto it = sections.lower_bound("── Profile: " + name + " (");
    if (it == sections.end() || !it->first.starts_with("── Profile: " + name + " (")) {
      return "(no section)";
    }
    std::string lines = it->second;
    for (std::size_t at; (at = lines.find(name)) != std::string::npos;) {
      lines.replace(at, name.size(), "NAME");
    }
    return lines;
  };
  const std::string first = section("dept001");
  EXPECT_THAT(first, HasSubstr("✓ Local did.json: #NAME matches the local signing key\n"));
  EXPECT_THAT(first, HasSubstr("✓ Key match: #NAME-encrypt local == remote\n"));
  for (int i = 2; i <= kDepartments; ++i) {
    const std::string name = text::Sprintf("dept%03d", i);
    ASSERT_EQ(section(name), first) << name;
  }
  EXPECT_THAT(check.stdout_text, HasSubstr("✓ All profiles have keys published in their DID documents\n"));
}

}  // namespace
}  // namespace quorvane::keytool::testing
