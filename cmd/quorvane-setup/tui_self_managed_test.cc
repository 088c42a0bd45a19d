// The menu's self-managed set-up beside its command-line twin, each in a home of its own, on a domain that
// nginx serves: what the domain publishes (the organisation's document, another DID's) and what the home
// holds already decide alike what both write and what both refuse.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "cmd/quorvane-setup/captured_output.h"
#include "cmd/quorvane-setup/prompt_fixture.h"
#include "cmd/quorvane-setup/tui_operations.h"
#include "internal/config/config.h"
#include "internal/didcore/document.h"
#include "platform/text/strings.h"
#include "test/nginx_harness.h"
#include "test/testing.h"

namespace quorvane::setupcli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::OrgDocument;
using testing::Quietly;

std::string OutcomeText(const OperationOutcome& out) { return out.err ? out.err->Text() : std::string(); }

// The department key both front ends add where the domain has a document.
constexpr std::string_view kAddAnswers = "1\nit\nit@acme.example\nIan\nn\nn\nn\n";
const SelfManagedInput kAddInput{.full_name = "Ian", .email = "it@acme.example", .key_type = "department",
                                 .key_name = "it"};

class SelfManagedTwinTest : public testing::SetupFixture {
 protected:
  void SetUp() override {
    SetupFixture::SetUp();
    auto started = test::NginxServer::Start();
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    nginx_ = std::move(*started);
    trust_.emplace("SSL_CERT_FILE", nginx_->CaFile().c_str());
  }
  std::string Did() const { return nginx_->Did(); }
  std::string Domain() const { return Did().substr(std::string_view("did:web:").size()); }

  // Cli runs `quorvane-setup business --self-managed` in `home`, the domain answered first.
  test::RunResult Cli(const test::TempHome& home, std::string_view answers) const {
    std::vector<std::string> env = home.Env();
    env.push_back("SSL_CERT_FILE=" + nginx_->CaFile().native());
    env.push_back("QUORVANE_ENV");
    env.push_back("QUORVANE_API_URL");
    return test::Run(test::ProgramPath("quorvane-setup"), {"business", "--self-managed"}, test::EnvVars(env),
                     Domain() + "\n" + std::string(answers));
  }
  // Menu runs the menu's set-up in `home` with the form's `in`, the domain filled in.
  OperationOutcome Menu(const test::TempHome& home, SelfManagedInput in) const {
    test::ScopedEnv in_home("QUORVANE_HOME", home.Path().c_str());
    config::SetRunEnvironment(config::Environment());
    in.domain = Domain();
    return Quietly([&] { return DoSelfManagedSetup(in); });
  }
  // Config is config.json of `home` without its creation times and with its folder as HOME.
  static std::string Config(const test::TempHome& home) {
    std::string text = home.Read("config.json");
    text = std::regex_replace(text, std::regex(R"("created": "[^"]*")"), R"("created": "")");
    return text::ReplaceAll(text, home.Path().native(), "HOME");
  }
  // Methods are did.json's verification methods of `home`: fragment -> the start of its public key.
  static std::map<std::string, std::string> Methods(const test::TempHome& home) {
    std::map<std::string, std::string> out;
    auto doc = didcore::ParseDIDDocument(home.Read("did.json"));
    EXPECT_TRUE(doc.has_value()) << home.Read("did.json");
    if (doc) {
      for (const auto& vm : didcore::Items(doc->verification_method)) {
        out[vm.id.substr(vm.id.find('#') + 1)] = vm.public_key_multibase.substr(0, 24);
      }
    }
    return out;
  }
  static std::vector<std::string> Fragments(const std::map<std::string, std::string>& methods) {
    std::vector<std::string> out;
    for (const auto& [fragment, key] : methods) {
      out.push_back(fragment);
    }
    return out;
  }

  std::unique_ptr<test::NginxServer> nginx_;
  std::optional<test::ScopedEnv> trust_;
};

// The domain publishes the organisation's document: both add the new key to it, keep its #active, and write
// the same config.json; the form without the key's fields says what to fill in and changes nothing.
TEST_F(SelfManagedTwinTest, OnAPublishedDomainBothAddAKeyToThePublishedDocument) {
  const std::string published = OrgDocument(Did());
  nginx_->PublishDid("", published);
  const std::string active = "z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";  // OrgDocument's #active

  test::TempHome menu_home;
  const OperationOutcome asked = Menu(menu_home, {.full_name = "Ian", .email = "it@acme.example"});
  EXPECT_EQ(OutcomeText(asked), Did() + " has a DID document already (" + nginx_->Url("/.well-known/did.json") +
                             "): a new key is added to it. Fill in Key Type (department or personal) and Profile "
                             "Name, then submit again; nothing was changed");
  EXPECT_EQ(test::DirNames(menu_home.Path()), std::vector<std::string>{});

  test::TempHome cli_home;
  const test::RunResult run = Cli(cli_home, kAddAnswers);
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text << run.stdout_text;
  EXPECT_THAT(run.stdout_text, HasSubstr("  Existing DID found with #active key.\n"));
  const OperationOutcome out = Menu(menu_home, kAddInput);
  ASSERT_FALSE(out.err) << OutcomeText(out);
  EXPECT_EQ(out.summary, "Domain:   " + Domain() + "\nDID:      " + Did() + "\nProfile:  it\nKey type: department");

  for (const test::TempHome* home : {&cli_home, &menu_home}) {
    const std::map<std::string, std::string> methods = Methods(*home);
    EXPECT_EQ(Fragments(methods), (std::vector<std::string>{"active", "it", "it-encrypt", "it-pq"}));
    EXPECT_EQ(methods.at("active"), active.substr(0, 24));
    EXPECT_FALSE(fs::exists(home->Path() / "keys" / "active"));
  }
  EXPECT_EQ(Config(menu_home), Config(cli_home));
}

// The domain publishes the document of another DID: both refuse with the same words and write nothing.
TEST_F(SelfManagedTwinTest, AForeignDocumentIsRefusedByBoth) {
  nginx_->PublishDid("", OrgDocument("did:web:evil.example"));
  const std::string refusal = "published document is did:web:evil.example, not " + Did() + " (" +
                              nginx_->Url("/.well-known/did.json") + ")";
  test::TempHome cli_home;
  const test::RunResult run = Cli(cli_home, kAddAnswers);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.stderr_text, "Error: " + refusal + "\n");
  EXPECT_EQ(test::DirNames(cli_home.Path()), std::vector<std::string>{});

  test::TempHome menu_home;
  for (const SelfManagedInput& in : {SelfManagedInput{.full_name = "Ada", .email = "ada@acme.example"}, kAddInput}) {
    EXPECT_EQ(OutcomeText(Menu(menu_home, in)), refusal);
    EXPECT_EQ(test::DirNames(menu_home.Path()), std::vector<std::string>{});
  }
}

// A home that holds the organisation already (with a department), while the domain serves an older
// document: both start from the home's did.json, keep the organisation's keys and the department, and add
// the new key; the form without the key's fields changes nothing.
TEST_F(SelfManagedTwinTest, OnAnExistingHomeBothAddToTheHomesDocument) {
  test::TempHome cli_home;
  test::TempHome menu_home;
  for (const test::TempHome* home : {&cli_home, &menu_home}) {
    ASSERT_FALSE(Menu(*home, {.full_name = "Ada", .email = "ada@acme.example", .organisation = "Acme"}).err);
  }
  nginx_->PublishDid("", cli_home.Read("did.json"));  // deployed before the department was added
  for (const test::TempHome* home : {&cli_home, &menu_home}) {
    test::ScopedEnv in_home("QUORVANE_HOME", home->Path().c_str());
    const OperationOutcome added = Quietly([] {
      return DoAddProfile(
          {.profile_name = "sales", .email = "sales@acme.example", .full_name = "Sam", .key_type = "department"});
    });
    ASSERT_FALSE(added.err) << OutcomeText(added);
  }
  const std::map<std::string, std::string> cli_before = Methods(cli_home);
  const std::map<std::string, std::string> menu_before = Methods(menu_home);
  const std::string menu_document = menu_home.Read("did.json");
  const std::string menu_config = menu_home.Read("config.json");

  const OperationOutcome asked = Menu(menu_home, {.full_name = "Ian", .email = "it@acme.example"});
  EXPECT_THAT(OutcomeText(asked), HasSubstr(Did() + " has a DID document already (" +
                                     (menu_home.Path() / "did.json").native() + "): a new key is added to it."));
  EXPECT_EQ(menu_home.Read("did.json"), menu_document);
  EXPECT_EQ(menu_home.Read("config.json"), menu_config);

  const test::RunResult run = Cli(cli_home, kAddAnswers);
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text << run.stdout_text;
  EXPECT_THAT(run.stdout_text, HasSubstr("  This home's did.json is the DID document of " + Did() +
                                         ", with an #active key.\n  Adding a new key to it.\n"));
  const OperationOutcome out = Menu(menu_home, kAddInput);
  ASSERT_FALSE(out.err) << OutcomeText(out);

  for (const auto& [home, before] : {std::pair{&cli_home, cli_before}, std::pair{&menu_home, menu_before}}) {
    std::map<std::string, std::string> after = Methods(*home);
    EXPECT_EQ(Fragments(after), (std::vector<std::string>{"active", "active-encrypt", "active-pq", "it", "it-encrypt",
                                                          "it-pq", "sales", "sales-encrypt", "sales-pq"}));
    for (std::string_view added : {"it", "it-encrypt", "it-pq"}) {
      after.erase(std::string(added));
    }
    EXPECT_EQ(after, before);  // the organisation's and the department's keys as they were
  }
  EXPECT_EQ(Config(menu_home), Config(cli_home));
}

// The form's key fields are checked as the command line checks its answers, before anything is made.
TEST_F(SelfManagedTwinTest, TheKeyFieldsAreCheckedFirst) {
  nginx_->PublishDid("", OrgDocument(Did()));
  const struct {
    std::string key_type;
    std::string key_name;
    std::string error;
  } kCases[] = {
      {"department", "", "a department key needs its Profile Name"},
      {"", "Sales", "invalid profile name 'Sales' (must be lowercase letters/digits)"},
      {"personal", "a b", "invalid profile name 'a b' (must be lowercase letters/digits)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key_type + "/" + c.key_name);
    test::TempHome home;
    EXPECT_EQ(OutcomeText(Menu(home, {.full_name = "Ian", .email = "it@acme.example", .key_type = c.key_type,
                               .key_name = c.key_name})),
              c.error);
    EXPECT_EQ(test::DirNames(home.Path()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace quorvane::setupcli
