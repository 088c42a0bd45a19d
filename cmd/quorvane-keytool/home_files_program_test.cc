// A pipe or a device where a file of the home (or a file the user names) should be, met by each program that
// reads it, run as a user runs it: each says at once which path is no file and writes nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quorvane-keytool/keytool_fixture.h"
#include "internal/vrfylog/vrfylog.h"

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
    const KeyProfile acme = AddKeyProfile("acme");
    config_.tsa = config::TSAConfig{.mode = "off"};  // signing asks no authority
    SaveConfig();
    WriteText(Document(), didcore::MarshalDIDDocument(DocumentOf(nginx_->Did(), {acme}, "2026-01-01T00:00:00Z"), true) + "\n");
    SignDocument(acme, Document());
    ASSERT_TRUE(vrfylog::Archive(vrfy::SidecarPath(Document()), "scheduled-rotation").has_value());
    WriteText(import_, "a.b.c\n");
  }

  fs::path Document() const { return home_.Path() / "did.json"; }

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

}  // namespace
}  // namespace quorvane::keytool::testing
