// Profile additions as an administrator makes them between two deployments: a self-managed organisation
// whose did.json nginx serves as it was deployed, then changes made here and not deployed yet. Every addition
// starts from the home's did.json, so it keeps what the home holds and adds the new profile to it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/quorvane-setup/org_program_fixture.h"

namespace quorvane::setupcli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Slurp;

class ProfileAdditionProgramTest : public testing::OpsProgramTest {
 protected:
  // Organisation sets up the organisation of nginx's domain in a fresh home and deploys its did.json.
  void Organisation() {
    fs::remove_all(Home());
    fs::create_directories(Home());
    fs::remove(nginx_->DocRoot() / ".well-known" / "did.json");  // nothing published yet
    auto run = Run({"business", "--self-managed"},
                   OrgDid().substr(std::string_view("did:web:").size()) + "\ny\nAda\nada@acme.example\n\nn\nn\nn\n");
    ASSERT_EQ(run.exit_status, 0) << run.stderr_text << run.stdout_text;
    nginx_->PublishDid("", Slurp(Home() / "did.json"));
  }
  test::RunResult Add(std::string_view name) const {
    const std::string n(name);
    return Run({"business", "--profile"}, "1\n" + n + "\n" + n + "@acme.example\nSam\n");
  }
  test::RunResult Program(std::string_view name, const std::vector<std::string>& args,
                          std::string_view answers = "") const {
    return test::Run(test::ProgramPath(name), args, Env(), answers);
  }
  nlohmann::json Document() const { return nlohmann::json::parse(Slurp(Home() / "did.json")); }
  // Without gives `doc` without the keys of profile `name`: its methods and every reference to them.
  static nlohmann::json Without(nlohmann::json doc, const std::string& name) {
    auto of_profile = [&](const nlohmann::json& item) {
      const std::string id = item.is_string() ? item.get<std::string>() : item.value("id", std::string());
      const std::string fragment = id.substr(id.find('#') + 1);
      return fragment == name || fragment == name + "-encrypt" || fragment == name + "-pq";
    };
    for (auto& [member, value] : doc.items()) {
      if (member != "keyHistory" && value.is_array()) {
        std::erase_if(value.get_ref<nlohmann::json::array_t&>(), of_profile);
      }
    }
    return doc;
  }
};

// Whatever the home holds that is not deployed yet (another addition, a rotation, a trust-registry entry),
// an addition leaves did.json as the home held it plus the new profile, and the check finds every key of
// the home in it.
TEST_F(ProfileAdditionProgramTest, AnAdditionKeepsWhatTheHomeHoldsUndeployed) {
  const struct {
    std::string name;
    std::vector<std::string> program;  // program and arguments of the change made before the addition
    std::string answers;
  } kCases[] = {
      {"another addition", {"quorvane-setup", "business", "--profile"}, "1\nit\nit@acme.example\nIan\n"},
      {"a rotation", {"quorvane-keytool", "--rotate", "active", "--rotation-reason", "key-compromise"}, "y\n"},
      {"a trust-registry entry", {"quorvane-setup", "--add-trust-registry"}, "did:web:registry.example\n\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Organisation());
    const nlohmann::json deployed = Document();
    auto changed = Program(c.program[0], {c.program.begin() + 1, c.program.end()}, c.answers);
    ASSERT_EQ(changed.exit_status, 0) << changed.stderr_text << changed.stdout_text;
    const nlohmann::json held = Document();
    ASSERT_NE(held, deployed);

    auto added = Add("hr");
    ASSERT_EQ(added.exit_status, 0) << added.stderr_text << added.stdout_text;
    // The files are staged, then put in place together: nothing claims a save that did not happen yet.
    EXPECT_THAT(added.stdout_text, HasSubstr("  DID document staged for " + (Home() / "did.json").native() + "\n"));
    EXPECT_THAT(added.stdout_text, HasSubstr("  Keys, did.json and config.json put in place\n"));
    EXPECT_THAT(added.stdout_text, Not(HasSubstr("saved")));
    const nlohmann::json after = Document();
    EXPECT_NE(after, held);
    EXPECT_EQ(Without(after, "hr"), held);
    EXPECT_TRUE(LoadConfig().profiles.contains("hr"));

    auto check = Program("quorvane-check", {});
    EXPECT_THAT(check.stdout_text, HasSubstr("  \u2713 Local did.json: #hr matches the local signing key\n"));
    EXPECT_THAT(check.stdout_text, Not(HasSubstr("DIFFERENT signing key")));
    EXPECT_THAT(check.stdout_text, HasSubstr("No orphan key directories"));
  }
}

// A profile the home's did.json holds already, though the deployed one does not, is not added again: its
// keys are not replaced, and the refusal says what to do.
TEST_F(ProfileAdditionProgramTest, AProfileTheHomeHoldsUndeployedIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Organisation());
  ASSERT_EQ(Add("hr").exit_status, 0);
  const std::string document = Slurp(Home() / "did.json");
  const std::string key = Slurp(KeysDir() / "hr" / "signing.pub");
  auto again = Add("hr");
  EXPECT_EQ(again.exit_status, 1);
  EXPECT_THAT(again.stderr_text, HasSubstr("Error: key ID 'hr' already exists in the DID document.\n"));
  EXPECT_THAT(again.stderr_text, HasSubstr("\nProfile 'hr' exists already: give it new keys with quorvane-keytool "
                                           "--rotate hr, or add the new profile under another name.\n"));
  EXPECT_EQ(Slurp(Home() / "did.json"), document);
  EXPECT_EQ(Slurp(KeysDir() / "hr" / "signing.pub"), key);
}

}  // namespace
}  // namespace quorvane::setupcli
