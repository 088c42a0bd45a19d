/*
 * Decides whether a run belongs to dev or prod by layering three sources: the prod default, then
 * what config.json records or implies, then QUORVANE_ENV or the setting made for this run in its
 * place. Text, token prefixes and enrolment URLs are each mapped to an Environment, with empty
 * standing for "none named". ResolveEnvironment does the layering and refuses a setting that
 * contradicts the file, while SetEnvironment rewrites what the file records. The run's own setting
 * is process-wide state behind a mutex, so it can change while other threads resolve.
 */
#include "internal/config/environment.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include "build_settings.h"
#include "internal/config/config.h"
#include "internal/config/lock.h"
#include "internal/config/strings.h"
#include "platform/files/paths.h"

namespace quorvane::config {
namespace {

struct RunEnvironment {
  std::mutex mu;
  Environment environment;  // empty: the process environment's variable counts
  std::string source;       // what set it, as a resolution names it
};

// The static is built on first use, which C++ makes thread-safe; after that the mutex guards the
// fields.
RunEnvironment& Run() {
  static RunEnvironment run;
  return run;
}

// Setting is the QUORVANE_ENV text a resolution reads and where it came from.
struct Setting {
  std::string text;
  std::string source;
};

// Text and source are copied under one lock, so a concurrent SetRunEnvironment cannot pair the
// text of one setting with the source of another.
Setting CurrentSetting() {
  {
    RunEnvironment& run = Run();
    std::lock_guard lock(run.mu);
    if (!run.environment.empty()) {
      return {std::string(run.environment.String()), run.source};
    }
  }
  // An unset variable gives null and becomes empty text, so unset and set-but-empty look the same
  // to a resolution.
  const char* value = std::getenv(std::string(kEnvironmentVariable).c_str());
  return {value != nullptr ? std::string(value) : std::string(), std::string(kEnvironmentVariable)};
}


}  // namespace

std::string_view Environment::APIHost() const { return IsDev() ? build::kDevAPIHost : build::kProdAPIHost; }

std::string Environment::APIURL() const { return "https://" + std::string(APIHost()); }

std::string_view Environment::TokenPrefix() const { return IsDev() ? "qvd_" : "qvp_"; }

std::string Environment::UsersDomain() const { return "users." + std::string(APIHost()); }

errors::Result<Environment> ParseEnvironment(std::string_view text) {
  std::string v = internal::ToLowerASCII(internal::TrimSpace(text));
  if (v == "dev" || v == "development") {
    return Environment::Dev();
  }
  if (v == "prod" || v == "production") {
    return Environment::Prod();
  }
  return errors::Failf("unknown environment %q (want dev or prod)", text);
}

Environment EnvironmentOfToken(std::string_view token) {
  if (token.starts_with(Environment::Dev().TokenPrefix())) {
    return Environment::Dev();
  }
  if (token.starts_with(Environment::Prod().TokenPrefix())) {
    return Environment::Prod();
  }
  return {};
}

Environment EnvironmentOfAPIURL(std::string_view url) {
  std::string_view host = internal::TrimSpace(url);
  if (host.starts_with("https://")) {
    host.remove_prefix(8);
  }
  if (host.starts_with("http://")) {
    host.remove_prefix(7);
  }
  if (host.ends_with('/')) {
    host.remove_suffix(1);
  }
  if (host == build::kDevAPIHost) {
    return Environment::Dev();
  }
  if (host == build::kProdAPIHost) {
    return Environment::Prod();
  }
  return {};
}

// An explicit record outranks the URLs, and one that does not parse is an error, not a reason to
// try them. Without a record the legacy URL is asked first, then the identities.
errors::Result<RecordedEnv> Config::RecordedEnvironment() const {
  if (!environment.empty()) {
    auto parsed = ParseEnvironment(environment);
    if (!parsed) {
      return errors::Failf("config.json environment: %v", parsed.error());
    }
    return RecordedEnv{*parsed, "config.json"};
  }
  if (Environment implied = EnvironmentOfAPIURL(legacy_api_url); !implied.empty()) {
    return RecordedEnv{implied, "config.json apiUrl"};
  }
  // The first identity whose URL names an environment decides; later ones are not checked for
  // agreement.
  for (const auto& [id, identity] : identities) {
    if (Environment implied = EnvironmentOfAPIURL(identity.api_url); !implied.empty()) {
      return RecordedEnv{implied, "config.json apiUrl"};
    }
  }
  return RecordedEnv{};
}

errors::Result<EnvironmentResolution> ResolveEnvironment(EnvironmentResolution* so_far) {
  EnvironmentResolution local;
  // res refers to the caller's struct when there is one, so what was settled before a failing
  // return stays visible there.
  EnvironmentResolution& res = so_far != nullptr ? *so_far : local;
  res = EnvironmentResolution{Environment::Prod(), "default", Environment(), ConfigPath()};

  // A file that cannot be loaded says nothing about the environment; the programs report it elsewhere.
  if (auto config = Load(res.config_path)) {
    auto recorded = config->RecordedEnvironment();
    if (!recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
    if (!recorded->environment.empty()) {
      res.recorded = recorded->environment;
      res.environment = recorded->environment;
      res.source = recorded->source;
    }
  }

  const std::string name(kEnvironmentVariable);
  const Setting setting = CurrentSetting();
  if (!setting.text.empty()) {
    auto parsed = ParseEnvironment(setting.text);
    if (!parsed) {
      return errors::Failf("%s: %v", name, parsed.error());
    }
    // Parsed values are compared, so "production" agrees with a recorded "prod". A record implied
    // by a URL binds as firmly as an explicit one.
    if (!res.recorded.empty() && res.recorded != *parsed) {
      if (setting.source != name) {
        return errors::FailLinesf(
            "config.json was created for %s, but this run is %s (from %s).\n  Move this installation deliberately "
            "with: quorvane-setup --env %s",
            res.recorded.String(), parsed->String(), setting.source, parsed->String());
      }
      return errors::FailLinesf(
          "config.json was created for %s, but %s=%s.\n  Unset %s, or move this installation deliberately with: "
          "quorvane-setup --env %s",
          res.recorded.String(), name, parsed->String(), name, parsed->String());
    }
    // When file and setting agree only the source changes: a recorded prod with
    // QUORVANE_ENV=production reports "QUORVANE_ENV".
    res.environment = *parsed;
    res.source = setting.source;
  }
  if (so_far == nullptr) {
    return local;
  }
  return *so_far;
}

void SetRunEnvironment(Environment environment, std::string_view source) {
  RunEnvironment& run = Run();
  std::lock_guard lock(run.mu);
  run.environment = environment;
  run.source = environment.empty() ? std::string()
                                   : std::string(source.empty() ? kEnvironmentVariable : source);
}

std::string EnvironmentVariableText() { return CurrentSetting().text; }

Environment EffectiveEnvironment() {
  auto res = ResolveEnvironment();
  return res ? res->environment : Environment();
}

errors::Status SetEnvironment(const std::filesystem::path& path, Environment environment) {
  return Update(path, [&](Config& config) -> errors::Status {
    config.environment = std::string(environment.String());
    for (auto& [id, identity] : config.identities) {
      Environment named = EnvironmentOfAPIURL(identity.api_url);
      // URLs on other hosts and those already on the right one stay as written, down to a trailing
      // slash.
      if (!named.empty() && named != environment) {
        identity.api_url = environment.APIURL();
      }
    }
    return {};
  });
}

}  // namespace quorvane::config
