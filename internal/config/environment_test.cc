/*
 * Checks how text, tokens, URLs, config.json and QUORVANE_ENV turn into an environment, and how a
 * chosen environment is written back to the file. The resolution tests share a fixture that points
 * QUORVANE_HOME at a temporary directory, so the machine's own config.json plays no part. The
 * table's rows run one after another in that directory, each replacing the file and variable left
 * by the row before. SetRunEnvironment changes process-wide state that the fixture does not
 * restore, so a test that uses it has to take the setting back.
 */
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_settings.h"
#include "internal/config/config.h"
#include "test/scoped_env.h"
#include "test/testing.h"

namespace quorvane::config {
namespace {

// Kept as strings because the tests build URLs with +, which does not join a literal and a
// string_view.
const std::string kDevHost(build::kDevAPIHost);
const std::string kProdHost(build::kProdAPIHost);

TEST(EnvironmentTest, ValuesAndTheirSettings) {
  EXPECT_EQ(Environment::Dev().String(), "dev");
  EXPECT_TRUE(Environment::Dev().IsDev());
  EXPECT_FALSE(Environment::Prod().IsDev());
  EXPECT_EQ(Environment::Dev().APIHost(), kDevHost);
  EXPECT_EQ(Environment::Prod().APIHost(), kProdHost);
  // An empty environment gets the production host, since APIHost asks only whether the value is
  // dev.
  EXPECT_EQ(Environment().APIHost(), kProdHost);
  EXPECT_EQ(Environment::Dev().APIURL(), "https://" + kDevHost);
  EXPECT_EQ(Environment::Dev().TokenPrefix(), "qvd_");
  EXPECT_EQ(Environment::Prod().TokenPrefix(), "qvp_");
  EXPECT_EQ(Environment::Prod().UsersDomain(), "users." + kProdHost);
}

TEST(EnvironmentTest, ParseEnvironment) {
  const struct {
    std::string_view text;
    // No value means that parsing must fail.
    std::optional<Environment> want;
  } kCases[] = {
      {"dev", Environment::Dev()},           {"Development", Environment::Dev()},
      {" Production \t", Environment::Prod()}, {"PROD", Environment::Prod()},
      {"stage", std::nullopt},               {"", std::nullopt},
      {" de v", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto got = ParseEnvironment(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      // The message quotes the text before trimming and lowering, so " de v" keeps its leading
      // blank. Only outer blanks are dropped, which is why that text fails at all.
      EXPECT_EQ(got.error().Text(), "unknown environment " + text::Quote(c.text) + " (want dev or prod)");
    }
  }
}

TEST(EnvironmentTest, TokensAndAPIURLs) {
  EXPECT_EQ(EnvironmentOfToken("qvd_abc"), Environment::Dev());
  EXPECT_EQ(EnvironmentOfToken("qvp_abc"), Environment::Prod());
  // Prefixes are compared byte by byte, so the upper-case form names no environment.
  EXPECT_EQ(EnvironmentOfToken("QVD_abc"), Environment());
  EXPECT_EQ(EnvironmentOfToken(""), Environment());

  // Just one trailing slash is dropped: with "//" one slash stays on the host and the exact
  // comparison fails, as it does for a port or a path.
  const struct {
    std::string url;
    Environment want;
  } kCases[] = {
      {"https://" + kDevHost, Environment::Dev()},
      {"  http://" + kDevHost + "/ ", Environment::Dev()},
      {kProdHost, Environment::Prod()},
      {"https://" + kProdHost + "/", Environment::Prod()},
      {"https://" + kProdHost + "//", Environment()},
      {"https://" + kProdHost + ":443", Environment()},
      {"https://" + kProdHost + "/api", Environment()},
      {"https://ENROL." + kProdHost, Environment()},
      {"https://enrol.example.com", Environment()},
      {"", Environment()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(EnvironmentOfAPIURL(c.url), c.want);
  }
}

// The resolution runs against a home directory of its own, with QUORVANE_ENV set for the test and restored.
class ResolveEnvironmentTest : public ::testing::Test {
 protected:
  // SetVariable sets QUORVANE_ENV (none clears it) until the next call; the test's end restores it.
  void SetVariable(const std::optional<std::string>& value) {
    // The earlier override ends before the next begins, so two overrides of the same variable do
    // not overlap and the value restored at the end is the outer one.
    variable_.reset();
    variable_.emplace("QUORVANE_ENV", value ? value->c_str() : nullptr);
  }

  // Member order matters: the directory must exist before home_variable_ takes its path, and since
  // members are destroyed in reverse, the variable is restored before the directory goes.
  test::TempDir home_;
  test::ScopedEnv home_variable_{"QUORVANE_HOME", home_.Path().c_str()};
  // Starts out cleared, so a test that does not call SetVariable is not swayed by the outer
  // environment.
  std::optional<test::ScopedEnv> variable_{std::in_place, "QUORVANE_ENV", nullptr};
};

// Builds a config with one business identity and no environment record, so only the URL can imply
// one. The URL goes in unescaped and must hold nothing that JSON would need escaped.
std::string WithIdentityURL(const std::string& url) {
  return "{\"identities\": {\"a\": {\"kind\": \"business\", \"apiUrl\": \"" + url + "\"}}}";
}

TEST_F(ResolveEnvironmentTest, Table) {
  const struct {
    std::string_view name;
    // No value means that config.json is absent, unlike "{}", which is a file that records
    // nothing.
    std::optional<std::string> file;
    std::optional<std::string> variable;
    std::string_view environment;
    std::string_view source;
    // Describes the file alone: it stays empty when the variable made the choice and the file said
    // nothing.
    std::string_view recorded;
  } kCases[] = {
      {"nothing at all", std::nullopt, std::nullopt, "prod", "default", ""},
      {"variable without file", std::nullopt, "dev", "dev", "QUORVANE_ENV", ""},
      {"empty variable counts as unset", std::nullopt, "", "prod", "default", ""},
      {"file records dev", "{\"environment\": \"dev\"}", std::nullopt, "dev", "config.json", "dev"},
      {"file written loosely", "{\"environment\": \" Development \"}", std::nullopt, "dev", "config.json", "dev"},
      {"variable repeats the file", "{\"environment\": \"prod\"}", "production", "prod", "QUORVANE_ENV", "prod"},
      {"variable chooses for a file that records none", "{}", "dev", "dev", "QUORVANE_ENV", ""},
      {"identity URL implies dev", WithIdentityURL("https://" + kDevHost + "/"), std::nullopt, "dev",
       "config.json apiUrl", "dev"},
      {"identity URL with a path implies nothing", WithIdentityURL("https://" + kDevHost + "/v1"), std::nullopt,
       "prod", "default", ""},
      {"legacy URL implies dev", "{\"apiUrl\": \"https://" + kDevHost + "\"}", std::nullopt, "dev",
       "config.json apiUrl", "dev"},
      {"unparsable file is no file", "{not json", "dev", "dev", "QUORVANE_ENV", ""},
      {"unconvertible file is no file", "{\"apiToken\": \"t\", \"profiles\": {}}", std::nullopt, "prod", "default",
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A row without a file must not see the previous row's. Removing a file that is not there is
    // no error.
    std::filesystem::remove(home_.Path() / "config.json");
    if (c.file) {
      home_.Write("config.json", *c.file);
    }
    SetVariable(c.variable);
    auto res = ResolveEnvironment();
    ASSERT_TRUE(res.has_value()) << res.error().Text();
    EXPECT_EQ(res->environment.String(), c.environment);
    EXPECT_EQ(res->source, c.source);
    EXPECT_EQ(res->recorded.String(), c.recorded);
    EXPECT_EQ(res->config_path, home_.Path() / "config.json");
    // The short form has to agree with the full resolution in every row.
    EXPECT_EQ(EffectiveEnvironment().String(), c.environment);
  }
}

TEST_F(ResolveEnvironmentTest, VariableMayNotContradictTheFile) {
  home_.Write("config.json", "{\"environment\": \"dev\"}");
  // The long spelling shows that the error prints the parsed name: the message below says
  // QUORVANE_ENV=prod, not production.
  SetVariable("production");
  EnvironmentResolution so_far;
  auto res = ResolveEnvironment(&so_far);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Text(),
            "config.json was created for dev, but QUORVANE_ENV=prod.\n"
            "  Unset QUORVANE_ENV, or move this installation deliberately with: quorvane-setup --env prod");
  // The service goes on with what was resolved before the failure.
  EXPECT_EQ(so_far.environment, Environment::Dev());
  EXPECT_EQ(so_far.source, "config.json");
  // The same conflict seen through EffectiveEnvironment is an empty environment, not the dev that
  // the file records.
  EXPECT_EQ(EffectiveEnvironment(), Environment());
}

TEST_F(ResolveEnvironmentTest, BadValuesFail) {
  SetVariable("stage");
  auto res = ResolveEnvironment();
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Text(), "QUORVANE_ENV: unknown environment \"stage\" (want dev or prod)");

  // A recorded value that does not parse fails whatever the variable says.
  home_.Write("config.json", "{\"environment\": \"staging\"}");
  // The file's record is parsed before the variable is read, so both passes give the same error,
  // and so_far still holds the prod default it was reset to.
  for (std::optional<std::string> variable : {std::optional<std::string>(), std::optional<std::string>("dev")}) {
    SetVariable(variable);
    EnvironmentResolution so_far;
    res = ResolveEnvironment(&so_far);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().Text(), "config.json environment: unknown environment \"staging\" (want dev or prod)");
    EXPECT_EQ(so_far.environment, Environment::Prod());
    EXPECT_EQ(so_far.source, "default");
  }
}

// The run's own setting stands where the variable would, under the name of what set it (the user set no
// variable), and goes when taken back.
TEST_F(ResolveEnvironmentTest, RunSettingActsAsTheVariable) {
  // The variable says prod and the run's setting says dev, so the result shows which of the two
  // was read.
  SetVariable("prod");
  SetRunEnvironment(Environment::Dev(), "the token's qvd_ prefix");
  EXPECT_EQ(EnvironmentVariableText(), "dev");
  auto res = ResolveEnvironment();
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->environment, Environment::Dev());
  EXPECT_EQ(res->source, "the token's qvd_ prefix");

  home_.Write("config.json", "{\"environment\": \"prod\"}");
  res = ResolveEnvironment();
  ASSERT_FALSE(res.has_value());
  // With a source other than the variable's name, the message names that source and leaves out the
  // advice to unset QUORVANE_ENV.
  EXPECT_EQ(res.error().Text(),
            "config.json was created for prod, but this run is dev (from the token's qvd_ prefix).\n  Move this "
            "installation deliberately with: quorvane-setup --env dev");

  // The setting would outlive this test, so it is taken back here. The variable's prod then shows
  // through again and agrees with the file.
  SetRunEnvironment(Environment());
  EXPECT_EQ(EnvironmentVariableText(), "prod");
  EXPECT_EQ(EffectiveEnvironment(), Environment::Prod());
}

// Entries are inserted as b, a, c but visited as a, b, c. The host of "a" names no environment, so
// the search moves on to "b", whose prod decides before the dev of "c" is reached.
TEST(RecordedEnvironmentTest, FirstIdentityInIdOrderWins) {
  Config config;
  config.identities["b"] = Identity{.api_url = "https://" + kProdHost};
  config.identities["a"] = Identity{.api_url = "https://custom.example"};
  config.identities["c"] = Identity{.api_url = "https://" + kDevHost};
  auto recorded = config.RecordedEnvironment();
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(recorded->environment, Environment::Prod());
  EXPECT_EQ(recorded->source, "config.json apiUrl");
  // A config that says nothing is a success with an empty environment, not an error.
  EXPECT_TRUE(Config{}.RecordedEnvironment()->environment.empty());
}

// Each identity is a case of its own: "a" is on the host being left and gets the full new URL,
// https included; "b" has a custom host and is untouched; "c" is already on prod and keeps its
// slash; "d" has no URL and gains none.
TEST(SetEnvironmentTest, MovesTheInstallationAndItsKnownEnrolmentURLs) {
  test::TempDir dir;
  auto path = dir.Write("config.json", "{\"version\": \"3.5\", \"identities\": {"
                                       "\"a\": {\"kind\": \"business\", \"apiUrl\": \"http://" + kDevHost + "\"},"
                                       "\"b\": {\"kind\": \"business\", \"apiUrl\": \"https://enrol.example.com\"},"
                                       "\"c\": {\"kind\": \"business\", \"apiUrl\": \"https://" + kProdHost + "/\"},"
                                       "\"d\": {\"kind\": \"business\"}}}");
  ASSERT_TRUE(SetEnvironment(path, Environment::Prod()).has_value());
  auto config = Load(path);
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  EXPECT_EQ(config->environment, "prod");
  EXPECT_EQ(config->identities.at("a").api_url, "https://" + kProdHost);
  EXPECT_EQ(config->identities.at("b").api_url, "https://enrol.example.com");
  EXPECT_EQ(config->identities.at("c").api_url, "https://" + kProdHost + "/");
  EXPECT_EQ(config->identities.at("d").api_url, "");
  // The lock file must be gone once the update is done.
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / ".quorvane.lock"));

  // On the way back "c" moves too, and as the whole URL is replaced its trailing slash is not
  // carried over.
  ASSERT_TRUE(SetEnvironment(path, Environment::Dev()).has_value());
  config = Load(path);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->identities.at("a").api_url, "https://" + kDevHost);
  EXPECT_EQ(config->identities.at("c").api_url, "https://" + kDevHost);
}

// Moving needs an existing file: the failed read ends the update, and no config.json is created as
// a side effect.
TEST(SetEnvironmentTest, MissingFileIsReported) {
  test::TempDir dir;
  auto done = SetEnvironment(dir.Path() / "config.json", Environment::Dev());
  ASSERT_FALSE(done.has_value());
  EXPECT_THAT(done.error().Text(), ::testing::StartsWith("failed to read config.json: "));
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "config.json"));
}

}  // namespace
}  // namespace quorvane::config
