// Which command an argument list reaches, with which arguments, what it prints and the status it ends with.
#include "cmd/quorvane-setup/dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quorvane-setup/captured_output.h"
#include "cmd/quorvane-setup/program.h"
#include "cmd/quorvane-setup/prompt_fixture.h"
#include "cmd/quorvane-setup/usage.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"
#include "test/testing.h"

namespace quorvane::setupcli {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Differs from the 0, 1 and 2 that the dispatch ends with by itself, so seeing it proves that the
// command's own status was passed through.
constexpr int kRan = 42;  // what every recorded command gives

// Recorder is a Commands whose every command notes "name args..." and gives kRan.
struct Recorder {
  // Holds one note for each command run, in the order they ran.
  std::vector<std::string> calls;
  Commands commands;

  // The stored functions hold this object's address, so a Recorder must stay where it was built:
  // the commands of a copy would still write their notes into the original's calls.
  Recorder() {
    // The factories below copy this lambda into each command, but every copy carries the same
    // pointer and so adds to the same calls.
    auto note = [this](std::string call) {
      calls.push_back(std::move(call));
      return kRan;
    };
    // Joins the arguments with spaces after the name, so managed run with --pull and --managed is
    // noted as "managed --pull --managed".
    auto with_args = [note](std::string name) {
      return [note, name](const Args& args) { return note(name + " " + text::Join(args, " ")); };
    };
    // The value is copied into the note at once, since a string_view may not outlive the call. An
    // empty value leaves a trailing space, which is why `--push` without a name is expected as
    // "push ".
    auto with_text = [note](std::string name) {
      return [note, name](std::string_view value) { return note(name + " " + std::string(value)); };
    };
    auto plain = [note](std::string name) { return [note, name]() { return note(name); }; };
    // The fields follow their order in Commands, as designated initializers require. Each note
    // name differs from the others, so a command wired to the wrong route shows up in the
    // comparison.
    commands = Commands{
        .menu = plain("menu"),
        .managed = with_args("managed"),
        .professional_managed = with_args("professional"),
        .business_self_managed = with_args("self-managed"),
        .business_managed = with_args("business-managed"),
        .business_profile = with_args("profile"),
        .business_activate = with_args("activate"),
        .business_deploy = with_args("deploy"),
        .business_shared_profile = with_args("shared-profile"),
        .business_reconcile_did = with_args("reconcile-did"),
        .set_active = with_text("active"),
        .list_identities = plain("identities"),
        .remove_identity = with_text("remove-identity"),
        .pull = plain("pull"),
        .push = with_text("push"),
        .remove = with_text("remove"),
        .update_dnssec = plain("update-dnssec"),
        .add_trust_registry = plain("add-trust-registry"),
        .add_trusted_registry = plain("add-trusted-registry"),
        .list_trusted_registries = plain("list-trusted-registries"),
        .remove_trusted_registry = with_text("remove-trusted-registry"),
        .dnsrecords = plain("dnsrecords"),
        .sync = [note](bool force, std::string_view identity) {
          return note(text::Sprintf("sync force=%t identity=%s", force, identity));
        },
    };
  }
};

// Main looks for config.json on every run, so even the routing tests need the fixture; its home_
// is where a test puts such a file.
class DispatchTest : public testing::SetupFixture {};

TEST_F(DispatchTest, ArgumentsReachTheirCommand) {
  // Taken once, so that the rows can compare against the full text, also when it follows an error
  // line such as "Unknown command: T".
  const std::string usage = UsageText();
  const struct {
    Args args;
    int status;
    // Compared as a whole with the Recorder's note, so it pins the arguments and their order as
    // well as the command.
    std::string call;        // empty: no command ran
    std::string out;         // exact standard output
    std::string err_starts;  // standard error begins so; empty: nothing on it
  } kCases[] = {
      {{}, kRan, "menu", "", ""},
      {{"--tui", "--pull"}, kRan, "menu", "", ""},
      {{"--pull", "--tui"}, 2, "", "", "flag provided but not defined: -tui"},
      {{"help"}, 0, "", "", usage},
      {{"help", "--pull"}, 0, "", "", usage},
      {{"--help"}, 0, "", "", usage},
      {{"--pull", "-h"}, 0, "", "", usage},
      {{"-help"}, 0, "", "", "Usage of setup:"},
      {{"--pull", "--managed"}, kRan, "managed --pull --managed", "", ""},
      {{"T", "U", "--managed"}, 1, "", "", "Unknown command: T\n\n" + usage},
      {{"--x", "--managed", "T", "U"}, kRan, "managed --x --managed T U", "", ""},
      {{"--pull", "--sync"}, kRan, "pull", "", ""},
      {{"--force"}, 0, "", "", usage},
      {{"--identity", "x"}, 0, "", "", usage},
      {{"--push", "hr"}, kRan, "push hr", "", ""},
      {{"--push"}, kRan, "push ", "", ""},
      {{"hr", "--push"}, 1, "", "", "Unknown command: hr\n\n" + usage},
      {{"--version", "--pull", "--active", "hr"}, 0, "", "quorvane-setup v1.6.0\n", ""},
      {{"--pull", "--active", "hr", "--identities"}, kRan, "active hr", "", ""},
      {{"--identities", "--remove-identity", "a"}, kRan, "identities", "", ""},
      {{"--remove-identity", "a", "--pull"}, kRan, "remove-identity a", "", ""},
      {{"--remove", "x@y.z", "--update-dnssec"}, kRan, "remove x@y.z", "", ""},
      {{"--dnsrecords", "--update-dnssec"}, kRan, "update-dnssec", "", ""},
      {{"--dnsrecords", "--add-trust-registry"}, kRan, "add-trust-registry", "", ""},
      {{"--list-trusted-registries", "--add-trusted-registry"}, kRan, "add-trusted-registry", "", ""},
      {{"--remove-trusted-registry", "did:web:r", "--list-trusted-registries"}, kRan,
       "list-trusted-registries", "", ""},
      {{"--sync", "--remove-trusted-registry", "did:web:r"}, kRan, "remove-trusted-registry did:web:r", "", ""},
      {{"--sync", "--dnsrecords"}, kRan, "dnsrecords", "", ""},
      {{"--sync", "--identity", "acme", "--force"}, kRan, "sync force=true identity=acme", "", ""},
      {{"--active="}, 0, "", "", usage},
      {{"--active"}, 2, "", "", "flag needs an argument: -active"},
      {{"business"}, 1, "", "", BusinessUsageText()},
      {{"business", "-h"}, 1, "", "", "Unknown business mode: -h\n"},
      {{"business", "--selfmanaged"}, 1, "", "", "Unknown business mode: --selfmanaged\n"},
      {{"business", "--self-managed", "--tui"}, kRan, "self-managed --self-managed --tui", "", ""},
      {{"business", "--managed", "T", "C"}, kRan, "business-managed --managed T C", "", ""},
      {{"business", "--deploy", "T", "C", "--profile-name", "hr"}, kRan,
       "deploy --deploy T C --profile-name hr", "", ""},
      {{"business", "--deploy", "T", "C", "--profile", "hr"}, kRan, "profile --deploy T C --profile hr", "", ""},
      {{"business", "T", "C", "--activate"}, kRan, "activate T C --activate", "", ""},
      {{"business", "--reconcile-did", "--shared-profile", "p"}, kRan,
       "shared-profile --reconcile-did --shared-profile p", "", ""},
      {{"business", "--reconcile-did", "--no-push"}, kRan, "reconcile-did --reconcile-did --no-push", "", ""},
      {{"professional", "--managed", "T", "U"}, kRan, "professional --managed T U", "", ""},
      {{"professional", "T", "U"}, 1, "", "", "Usage: quorvane-setup professional --managed TOKEN UUID\n"},
      {{"individual", "--managed", "T", "U"}, kRan, "professional --managed T U", "",
       "Note: 'individual' is now 'professional'; either works.\n"
       "      Simplest is: quorvane-setup --managed TOKEN UUID\n\n"},
      {{"pull"}, 1, "", "", "Unknown command: pull\n\n" + usage},
  };
  for (const auto& c : kCases) {
    // Adds the row's arguments to a failure message, as the expectations below are the same lines
    // for every row.
    SCOPED_TRACE(text::Join(c.args, " "));
    // A fresh recorder for each row keeps the calls of one row from counting in the next.
    Recorder recorder;
    int status = 0;
    std::string out, err;
    {
      // The inner scope gives std::cout and std::cerr their buffers back before the expectations
      // run. The texts are therefore copied into out and err first, because the capture is gone by
      // then.
      testing::Captured captured;
      status = Main(c.args, recorder.commands);
      out = captured.Out();
      err = captured.Err();
    }
    EXPECT_EQ(status, c.status);
    if (c.call.empty()) {
      EXPECT_THAT(recorder.calls, IsEmpty());
    } else {
      // Demands a single call, so a row with several actions, such as `--pull --sync`, also fails
      // if a second command runs after the first.
      EXPECT_THAT(recorder.calls, ::testing::ElementsAre(c.call));
    }
    EXPECT_EQ(out, c.out);
    // Every text starts with an empty prefix, so StartsWith would accept any output here; a row
    // that expects silence needs the exact comparison.
    if (c.err_starts.empty()) {
      EXPECT_EQ(err, "");
    } else {
      // Only the beginning is compared, because a parse error or the flag help may be followed by
      // the list of flags.
      EXPECT_THAT(err, StartsWith(c.err_starts));
    }
  }
}

// A flag set that cannot parse lists its flags; a help request that reaches one ends the run with 0.
TEST_F(DispatchTest, FlagSetListsItsFlags) {
  Recorder recorder;
  testing::Captured captured;
  // With a single dash the word passes the check for --help and -h and reaches the parser, whose
  // own help is what this test reads.
  EXPECT_EQ(Main({"-help"}, recorder.commands), 0);
  // A flag that takes a value is listed with its kind, hence the "string" after -remove-identity;
  // the others here are boolean.
  for (std::string_view name : {"-add-trusted-registry", "-identities", "-remove-identity string", "-sync",
                                "-version"}) {
    EXPECT_THAT(captured.Err(), HasSubstr(name));
  }
}

// Every start converts an old config.json first and says so, the version included; one that cannot be
// converted ends the run before any command.
TEST_F(DispatchTest, EveryStartConvertsAnOldConfigFirst) {
  std::ifstream legacy(test::SourcePath("internal/config/testdata/legacy_org.json"));
  // The stream iterators copy the file byte for byte, whitespace included, up to its end.
  home_.Write("config.json", std::string(std::istreambuf_iterator<char>(legacy), {}));
  // Shared by all three runs below, so the last check on calls shows that none of them ran a
  // command.
  Recorder recorder;
  {
    testing::Captured captured;
    EXPECT_EQ(Main({"--version"}, recorder.commands), 0);
    // The whole output is compared, which also pins the order: the conversion is announced before
    // the version is printed.
    EXPECT_EQ(captured.Out(), "  config.json converted to v3.5: identity example.com\nquorvane-setup v1.6.0\n");
  }
  {
    testing::Captured captured;
    EXPECT_EQ(Main({"--version"}, recorder.commands), 0);
    // The same file is read again and no conversion is announced, so the first run must have
    // written its result back.
    EXPECT_EQ(captured.Out(), "quorvane-setup v1.6.0\n");
  }

  // Replaces the converted file with one whose conversion fails. The run then ends with 1 and
  // --identities, which would otherwise give kRan, is not reached.
  home_.Write("config.json", R"({"version": "3.1", "apiToken": "t", "profiles": {}})");
  testing::Captured captured;
  EXPECT_EQ(Main({"--identities"}, recorder.commands), 1);
  EXPECT_THAT(captured.Err(), StartsWith("Error: config.json ("));
  EXPECT_THAT(recorder.calls, IsEmpty());
}

TEST(HasFlagTest, MatchesWholeArgumentsOnly) {
  const Args args = {"--profile-name", "hr", "--deploy", "--deploy"};
  // A prefix must not match: --profile is searched before --deploy, so otherwise `business
  // --deploy T C --profile-name hr` would run the profile mode.
  EXPECT_FALSE(HasFlag(args, "--profile"));
  EXPECT_TRUE(HasFlag(args, "--deploy"));
  // Both copies are removed, not just the first, and the remaining arguments keep their order.
  EXPECT_EQ(StripFlag(args, "--deploy"), (Args{"--profile-name", "hr"}));
}

}  // namespace
}  // namespace quorvane::setupcli
