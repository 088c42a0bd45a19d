// The environment of a run: --env shown, set and recorded, --dev refused, and the token check.
#include "cmd/quorvane-setup/env_flag.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_settings.h"
#include "cmd/quorvane-setup/captured_output.h"
#include "cmd/quorvane-setup/dispatch.h"
#include "cmd/quorvane-setup/prompt_fixture.h"
#include "internal/config/config.h"

namespace quorvane::setupcli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Held as std::string so that the expected outputs below can be joined from them and literals with
// +.
const std::string kDevHost(build::kDevAPIHost);
const std::string kProdHost(build::kProdAPIHost);

// Run leaves its results in out_, err_ and pulled_in_ for the test to read. The first two are
// replaced by each run, but pulled_in_ changes only when the pull is reached, so a test that
// checks it over several runs must reset it in between.
class EnvFlagTest : public testing::SetupFixture {
 protected:
  // Run runs Main with a pull that notes the environment it runs in.
  int Run(const Args& args) {
    Commands commands = ProgramCommands();
    // Only pull is replaced; the other commands stay as ProgramCommands gave them. The environment
    // is read inside the callback because what counts is the one in force while the command runs,
    // not the one left after Main returns.
    commands.pull = [this] {
      pulled_in_ = std::string(config::EffectiveEnvironment().String());
      return 0;
    };
    testing::Captured captured;
    const int status = Main(args, commands);
    out_ = captured.Out();
    err_ = captured.Err();
    return status;
  }
  // A missing file reads as "", so comparing with a non-empty text also fails when config.json has
  // been deleted.
  std::string ConfigText() const { return std::filesystem::exists(ConfigFile()) ? home_.Read("config.json") : ""; }

  // Empty means the pull never ran, which is how the cases tell a refused or show-only run from
  // one that went on to its command.
  std::optional<std::string> pulled_in_;
  std::string out_, err_;
};

// Expected in full by two cases: --dev beside a command, and --dev after a valid --env prod. The
// second must neither record prod nor print that it did.
const std::string kRefusedDev =
    "Error: --dev was removed. The environment is one setting for the whole installation:\n"
    "  quorvane-setup --env dev        (recorded in config.json)\n"
    "  QUORVANE_ENV=dev               (for one command or a test harness)\n";

TEST_F(EnvFlagTest, ShowSetAndRefuse) {
  const std::string dev_config = R"({"version": "3.5", "environment": "dev", "profiles": {}})";
  const std::string path = ConfigFile().native();
  const struct {
    std::string name;
    std::optional<std::string> config;
    Args args;
    int status;
    std::string out;
    std::string err;
    std::optional<std::string> pulled_in;
    std::string recorded;  // the environment config.json records afterwards
  } kCases[] = {
      {"show", dev_config, {"--env"}, 0, "Environment: dev (config.json)\n  API host:  " + kDevHost + "\n", "",
       std::nullopt, "dev"},
      {"show without config", std::nullopt, {"-env="}, 0,
       "Environment: prod (default)\n  API host:  " + kProdHost + "\n", "", std::nullopt, ""},
      {"show beside a command", dev_config, {"--env", "--pull"}, 1,
       "Environment: dev (config.json)\n  API host:  " + kDevHost + "\n",
       "Error: --env needs a value (dev or prod) when combined with a command\n", std::nullopt, "dev"},
      {"unknown value", dev_config, {"--env", "staging"}, 1, "",
       "Error: --env: unknown environment \"staging\" (want dev or prod)\n", std::nullopt, "dev"},
      {"set without config", std::nullopt, {"--env", "prod"}, 0,
       "Environment: prod (no config.json yet; it will be recorded when one is created)\n", "", std::nullopt, ""},
      {"set and record", dev_config, {"--env=prod"}, 0, "Environment: prod (recorded in " + path + ")\n", "",
       std::nullopt, "prod"},
      {"set, then the command runs in it", R"({"version": "3.5", "profiles": {}})", {"--pull", "-env", "dev"}, 0,
       "Environment: dev (recorded in " + path + ")\n", "", "dev", "dev"},
      {"dev refused", dev_config, {"--pull", "-dev"}, 1, "", kRefusedDev, std::nullopt, "dev"},
      {"dev refused after a valid env", dev_config, {"--env", "prod", "--dev"}, 1, "", kRefusedDev, std::nullopt,
       "dev"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The cases share one home, so the file the case before left has to go first. Otherwise "show
    // without config" would find the dev that "show" wrote and not report prod (default).
    std::filesystem::remove(ConfigFile());
    if (c.config) {
      home_.Write("config.json", *c.config);
    }
    // The run's environment is held outside the fixture and outlives Run, so a default one is put
    // back; each case then starts from its own config.json and arguments, not from an earlier
    // --env.
    config::SetRunEnvironment(config::Environment());
    pulled_in_.reset();
    EXPECT_EQ(Run(c.args), c.status);
    EXPECT_EQ(out_, c.out);
    EXPECT_EQ(err_, c.err);
    EXPECT_EQ(pulled_in_, c.pulled_in);
    if (c.config) {
      auto after = config::Load(ConfigFile());
      // ASSERT leaves the whole test here, since reading through a failed result below would be
      // undefined; the cases after this one then do not run.
      ASSERT_TRUE(after.has_value()) << after.error().Text();
      EXPECT_EQ(after->environment, c.recorded);
    } else {
      // Setting an environment must not create the file: "--env prod" without a config.json
      // succeeds and still leaves none. The recorded column is not compared for these cases.
      EXPECT_FALSE(std::filesystem::exists(ConfigFile()));
    }
  }
}

TEST_F(EnvFlagTest, RefusalsWriteNothing) {
  const std::string text = R"({"version": "3.5", "environment": "dev", "profiles": {}})";
  home_.Write("config.json", text);
  // An unknown value, --dev ahead of a valid --env, and --env taking no value because another flag
  // follows it. The table above has --dev after --env, so both orders are covered.
  for (const Args& args : {Args{"--env", "stage"}, Args{"--dev", "--env", "prod"}, Args{"--env", "--pull"}}) {
    EXPECT_EQ(Run(args), 1);
    // Compared as text rather than loaded, so even a rewrite that kept the same settings would
    // show up.
    EXPECT_EQ(ConfigText(), text);
  }
  // A value that QUORVANE_ENV contradicts is refused by the resolution that shows it.
  test::ScopedEnv variable("QUORVANE_ENV", "prod");
  // The same bare --env that succeeds in the table above; only the variable, prod against the
  // recorded dev, turns it into an error.
  EXPECT_EQ(Run({"--env"}), 1);
  EXPECT_THAT(err_, StartsWith("Error: config.json was created for dev, but QUORVANE_ENV=prod."));
  EXPECT_EQ(ConfigText(), text);
}

// The token check in every combination of token prefix, QUORVANE_ENV and what config.json records.
TEST_F(EnvFlagTest, HostForTokenMatrix) {
  // Builds the expected refusal. For mismatch("dev", "prod") it names the dev host as the issuer,
  // asks for a prod token, and offers --env dev as the way to move the installation.
  auto mismatch = [](std::string_view token_env, std::string_view installation) {
    const std::string token_host(token_env == "dev" ? kDevHost : kProdHost);
    return text::Sprintf(
        "this token was issued by %s, but this installation is %s\n"
        "  Use a %s token, or move the installation first: quorvane-setup --env %s",
        token_host, installation, installation, token_env);
  };
  // A qvd_ token belongs to dev and a qvp_ token to prod, while "plain" follows the installation.
  // With neither a config.json nor the variable the token decides, so qvd_abc gives dev; a
  // config.json that records nothing counts as prod, so the same token is refused.
  const struct {
    std::string token;
    const char* variable;
    std::optional<std::string> recorded;  // none: no config.json; "": one that records nothing
    std::string host;                     // empty: the error below
    std::string error;
    std::string run_env;  // the environment the run uses afterwards
  } kCases[] = {
      {"qvd_abc", nullptr, std::nullopt, kDevHost, "", "dev"},
      {"qvp_abc", nullptr, std::nullopt, kProdHost, "", "prod"},
      {"qvd_abc", "prod", std::nullopt, "", mismatch("dev", "prod"), "prod"},
      {"qvd_abc", "dev", std::nullopt, kDevHost, "", "dev"},
      {"qvp_abc", nullptr, "dev", "", mismatch("prod", "dev"), "dev"},
      {"qvd_abc", nullptr, "dev", kDevHost, "", "dev"},
      {"qvd_abc", nullptr, "", "", mismatch("dev", "prod"), "prod"},
      {"plain", nullptr, "dev", kDevHost, "", "dev"},
      {"plain", nullptr, std::nullopt, kProdHost, "", "prod"},
      {"QVD_abc", "dev", std::nullopt, kDevHost, "", "dev"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.token + " " + (c.variable ? c.variable : "-") + " " + c.recorded.value_or("(none)"));
    std::filesystem::remove(ConfigFile());
    if (c.recorded) {
      // An empty string leaves the environment key out altogether, rather than writing it with an
      // empty value.
      home_.Write("config.json", c.recorded->empty()
                                     ? std::string(R"({"profiles": {}})")
                                     : R"({"environment": ")" + *c.recorded + R"(", "profiles": {}})");
    }
    // A token can itself settle the run's environment, as qvd_abc does in the first case, so that
    // choice must be cleared before the next one.
    config::SetRunEnvironment(config::Environment());
    test::ScopedEnv variable("QUORVANE_ENV", c.variable);
    auto host = HostForToken(c.token);
    if (c.host.empty()) {
      ASSERT_FALSE(host.has_value());
      EXPECT_EQ(host.error().Text(), c.error);
    } else {
      ASSERT_TRUE(host.has_value()) << host.error().Text();
      EXPECT_EQ(*host, c.host);
    }
    // Checked after refusals too: a refused token must leave the run in the installation's
    // environment, so qvd_abc against prod still ends in prod.
    EXPECT_EQ(config::EffectiveEnvironment().String(), c.run_env);
    // The check itself neither creates nor removes config.json, even when the token chose the
    // environment.
    EXPECT_EQ(std::filesystem::exists(ConfigFile()), c.recorded.has_value());
  }
}

TEST_F(EnvFlagTest, EnvForTokenPrintsTheRefusal) {
  home_.Write("config.json", R"({"environment": "dev", "profiles": {}})");
  testing::Captured captured;
  auto environment = EnvForToken("qvp_x");
  ASSERT_FALSE(environment.has_value());
  // The returned error carries the exit status, while the message has already gone to standard
  // error, where the next line looks for it.
  EXPECT_EQ(environment.error().status, 1);
  EXPECT_THAT(captured.Err(), StartsWith("Error: this token was issued by " + kProdHost + ", but this "));
  auto fine = EnvForToken("qvd_x");
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(*fine, config::Environment::Dev());
}

}  // namespace
}  // namespace quorvane::setupcli
