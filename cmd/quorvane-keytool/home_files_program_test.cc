// What a damaged or hand-edited home holds, met by each program that reads it, run as a user runs it: a pipe or
// a device where a file of the home (or a file the user names) should be, and profile names or identity ids
// in config.json that would lead out of their folders. Each program says which path or entry it refuses,
// and writes nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quorvane-keytool/keytool_fixture.h"
#include "internal/vrfylog/vrfylog.h"
#include "platform/text/format.h"

namespace quorvane::keytool::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A program run meets the broken file within this; a run that waits on a pipe or reads a device without
// end is killed and fails the case instead of blocking the suite.
constexpr auto kPatience = 20s;

struct Reader {
  std::string_view program;
  std::vector<std::string> args;
  std::string_view input = "";
};

class HomeFilesProgramTest : public KeytoolFixture {
 protected:
  void SetUp() override {
    KeytoolFixture::SetUp();
    const test::ProfileKeys acme = AddKeyProfile("acme");
    config_.tsa = config::TSAConfig{.mode = "off"};  // signing asks no authority
    SaveConfig();
    const didcore::DIDDocument doc = DocumentOf(nginx_->Did(), {acme}, "2026-01-01T00:00:00Z");
    WriteText(Document(), didcore::MarshalDIDDocument(doc, /*indent=*/true) + "\n");
    SignDocument(acme, Document());
    ASSERT_TRUE(vrfylog::Archive(vrfy::SidecarPath(Document()), "scheduled-rotation").has_value());
    WriteText(import_, "a.b.c\n");
  }

  fs::path Document() const { return home_.Path() / "did.json"; }

  // Tree is every entry below `root` with its content, but for the set-up lock's file: the holder line a run
  // that took the lock leaves there is no change to the home.
  static std::map<std::string, std::string> Tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.path().filename() != config::kSetupLockFileName) {
        out[e.path().native()] = e.is_regular_file() ? ReadFile(e.path()) : "(folder)";
      }
    }
    return out;
  }

  test::RunResult RunReader(const Reader& r) const {
    return test::Run(test::ProgramPath(r.program), r.args, Env(), r.input, kPatience);
  }

  const fs::path import_ = tmp_.Path() / "credentials.jwt";
};

TEST_F(HomeFilesProgramTest, APipeOrADeviceInPlaceOfAFileIsNamedAtOnceAndNothingIsWritten) {
  const std::string doc = doc_.native();
  const Reader kCheck{"quorvane-check", {}};
  const Reader kSign{"quorvane-sign", {doc}};
  const Reader kList{"quorvane-keytool", {"--list"}};
  const Reader kRotate{"quorvane-keytool", {"--rotate", "acme"}, "y\n"};
  const struct {
    std::string_view name;
    fs::path file;
    std::vector<Reader> readers;
  } kFiles[] = {
      {"signing key", home_.Path() / "keys" / "acme" / "signing.pem", {kCheck, kSign, kRotate}},
      {"config.json",
       home_.Path() / "config.json",
       {kCheck, kSign, kList, kRotate, {"quorvane-setup", {"--identities"}}, {"quorvane-setup", {"--active", "acme"}}}},
      {"did.json", Document(), {kCheck, kList, kRotate}},
      {"its sidecar", vrfy::SidecarPath(Document()), {kRotate}},
      {"its history", vrfylog::LogPath(vrfy::SidecarPath(Document())), {kRotate}},
      {"a wallet import", import_, {{"quorvane-gaiax", {"wallet", "import", import_.native()}}}},
  };
  const struct {
    std::string_view name;
    void (*make)(const fs::path&);
  } kKinds[] = {
      {"named pipe", [](const fs::path& p) { test::MakePipe(p); }},
      {"endless device", [](const fs::path& p) { test::MakeDevice(p, "/dev/zero"); }},
  };
  for (const auto& f : kFiles) {
    const std::string original = ReadFile(f.file);
    for (const auto& kind : kKinds) {
      kind.make(f.file);
      const auto before = Snapshot();
      for (const Reader& r : f.readers) {
        SCOPED_TRACE(::testing::Message() << f.name << " a " << kind.name << ", read by " << r.program << " "
                                          << (r.args.empty() ? "" : r.args.front()));
        const test::RunResult run = RunReader(r);
        EXPECT_FALSE(run.timed_out) << "still waiting after " << kPatience.count() << " s";
        EXPECT_EQ(run.exit_status, 1) << run.stdout_text << run.stderr_text;
        // Programs say it in an error line ("Error: ...", the rotation's "Error creating archive: ..."); the
        // checker in a failed check.
        const std::string said = f.file.native() + ": not a regular file";
        const std::string& out = r.program == "quorvane-check" ? run.stdout_text : run.stderr_text;
        const std::size_t at = out.find(said);
        if (at == std::string::npos) {
          ADD_FAILURE() << "no line names " << said << ":\n" << run.stdout_text << run.stderr_text;
          continue;
        }
        const std::size_t line = out.rfind('\n', at) == std::string::npos ? 0 : out.rfind('\n', at) + 1;
        EXPECT_THAT(out.substr(line, at - line), ::testing::AnyOf(::testing::StartsWith("Error"),
                                                                  ::testing::StartsWith("  \u2717 ")))
            << out;
        EXPECT_EQ(Snapshot(), before);
      }
    }
    fs::remove(f.file);
    WriteText(f.file, original);
  }
}

// Profile names and identity ids of a hand-edited config.json that are no folder names: each becomes a path
// (keys/<profile>, its archives, user/ and public/, identities/<id>/sync-state.json) only after the one name
// rule has passed it, so nothing is read or written outside the home, whose parent folder is watched.
TEST_F(HomeFilesProgramTest, NamesThatLeaveTheirFoldersAreRefusedNamingTheEntry) {
  const std::vector<std::string> kBadProfiles = {"../x", "a/b", "../../x"};
  for (const std::string& name : kBadProfiles) {
    AddKeyProfile(name);  // keys where the name leads, as the key paths of such a profile would say
  }
  const std::string closed = "https://127.0.0.1:" + std::to_string(test::ClosedPort());
  for (const std::string id : {"../x", "../../x"}) {
    config_.identities[id] = config::Identity{
        .kind = "business", .role = "member", .did = nginx_->Did() + ":members:alice", .org_did = nginx_->Did(),
        .customer_id = "biz-1", .api_token = "member-token", .api_url = closed,
        .member = config::MemberConfig{.uuid = "m-alice", .slug = "alice", .did = nginx_->Did() + ":members:alice",
                                       .org_did = nginx_->Did()}};
  }
  SaveConfig();
  auto refusal = [](std::string_view name) {
    return "invalid profile name " + text::Quote(name) + ": it must name one folder of its own below the keys folder";
  };
  auto identity_refusal = [](std::string_view id) {
    return "identity id " + text::Quote(id) + " cannot name a folder of its own below identities";
  };

  const struct {
    std::string_view name;
    Reader reader;
    std::vector<std::string> said;  // each on an error line of its own
    int status = 1;
  } kCases[] = {
      {"rotate ../x", {"quorvane-keytool", {"--rotate", "../x"}, "y\n"}, {"Error: " + refusal("../x")}},
      {"rotate a/b", {"quorvane-keytool", {"--rotate", "a/b"}, "y\n"}, {"Error: " + refusal("a/b")}},
      {"rotate ../../x", {"quorvane-keytool", {"--rotate", "../../x"}, "y\n"}, {"Error: " + refusal("../../x")}},
      {"re-encode ../x", {"quorvane-keytool", {"--reencode", "../x", "--yes"}}, {"Error: " + refusal("../x")}},
      {"re-encode a/b", {"quorvane-keytool", {"--reencode", "a/b", "--yes"}}, {"Error: " + refusal("a/b")}},
      // The list stops at the first such name in byte order.
      {"list", {"quorvane-keytool", {"--list"}}, {"Error: " + refusal("../../x")}},
      {"push",
       {"quorvane-setup", {"--push"}},
       {"  Error: " + refusal("../../x"), "  Error: " + refusal("../x"), "  Error: " + refusal("a/b")}},
      // A pull goes on with the other profiles and ends with status 0, as after any profile it could not pull.
      {"pull",
       {"quorvane-setup", {"--pull"}},
       {"  Error: " + refusal("../../x"), "  Error: " + refusal("../x"), "  Error: " + refusal("a/b")},
       0},
      {"sync",
       {"quorvane-setup", {"--sync"}},
       {"  Error: " + identity_refusal("../../x"), "  Error: " + identity_refusal("../x")}},
      {"check",
       {"quorvane-check", {}},
       {"  \u2717 " + refusal("../../x"), "  \u2717 " + refusal("../x"), "  \u2717 " + refusal("a/b"),
        "  \u2717 " + identity_refusal("../../x"), "  \u2717 " + identity_refusal("../x")}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto before = Tree(home_.UserHome());
    const test::RunResult run = RunReader(c.reader);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, c.status) << run.stdout_text << run.stderr_text;
    const std::string& out = c.reader.program == "quorvane-check" ? run.stdout_text : run.stderr_text;
    for (const std::string& line : c.said) {
      EXPECT_THAT(out, HasSubstr(line + "\n")) << run.stdout_text << run.stderr_text;
    }
    EXPECT_EQ(Tree(home_.UserHome()), before);
  }
}

}  // namespace
}  // namespace quorvane::keytool::testing
