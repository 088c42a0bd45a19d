// Environments: development and production, each with its own enrolment service, timestamp authority and
// token prefix. One installation belongs to one of them, which config.json records.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace quorvane::config {

inline constexpr std::string_view kEnvironmentVariable = "QUORVANE_ENV";

// Environment is "dev", "prod", or empty for none.
class Environment {
 public:
  constexpr Environment() = default;
  static constexpr Environment Dev() { return Environment("dev"); }
  static constexpr Environment Prod() { return Environment("prod"); }

  std::string_view String() const { return value_; }
  bool empty() const { return value_.empty(); }
  bool IsDev() const { return value_ == "dev"; }
  // APIHost is the enrolment host: the development one for "dev", the production one for anything else.
  std::string_view APIHost() const;
  std::string APIURL() const;
  // TokenPrefix is "qvd_" for "dev", else "qvp_".
  std::string_view TokenPrefix() const;
  // UsersDomain is where professionals' DID documents are published: "users." + APIHost.
  std::string UsersDomain() const;

  friend bool operator==(const Environment&, const Environment&) = default;

 private:
  constexpr explicit Environment(std::string_view value) : value_(value) {}
  std::string_view value_;
};

// ParseEnvironment reads "dev"/"development" and "prod"/"production", with surrounding blanks and in any
// case; anything else fails with "unknown environment %q (want dev or prod)" quoting the text as given.
errors::Result<Environment> ParseEnvironment(std::string_view text);

// EnvironmentOfToken gives the environment whose prefix the enrolment token carries, or empty.
Environment EnvironmentOfToken(std::string_view token);

// EnvironmentOfAPIURL gives the environment whose enrolment host the URL is (scheme and one trailing "/"
// aside; exact otherwise, so a port, a path or other letter case name none), or empty.
Environment EnvironmentOfAPIURL(std::string_view url);

// EnvironmentResolution is the environment of a run and where it came from.
struct EnvironmentResolution {
  Environment environment;
  std::string source;  // "default", "config.json", "config.json apiUrl", "QUORVANE_ENV" or the run's own source
  Environment recorded;  // what config.json records or implies; empty when it says nothing
  std::filesystem::path config_path;
};

// ResolveEnvironment gives the environment of this run: the one config.json in the home directory records
// (a file that cannot be loaded counts as none), which QUORVANE_ENV may repeat but not contradict, or the
// one QUORVANE_ENV (EnvironmentVariableText) names, or "prod". When `so_far` is given it receives the resolution as it stands, also
// when resolution fails (the local service goes on with it).
errors::Result<EnvironmentResolution> ResolveEnvironment(EnvironmentResolution* so_far = nullptr);

// SetRunEnvironment gives this run a QUORVANE_ENV of its own: every later resolution in the process reads
// `environment` where it would read the variable, as if the variable had been set to it, and names `source`
// (what chose it: "--env", "the token's qvd_ prefix") as where it came from, since the user set no variable.
// A program sets it while other threads may be resolving (the setup program's menu enrols on a worker
// thread), which setenv must not do; the setting sits behind a lock. An empty environment takes the setting
// back; an empty `source` names the variable.
void SetRunEnvironment(Environment environment, std::string_view source = {});

// EnvironmentVariableText is the QUORVANE_ENV text a resolution reads now: the run's own setting when there
// is one, else the process environment's value (empty when unset).
std::string EnvironmentVariableText();

// EffectiveEnvironment is ResolveEnvironment's environment, or empty when it fails.
Environment EffectiveEnvironment();

// SetEnvironment moves the installation of config.json at `path` to `environment`: it records it and points
// every identity whose apiUrl is the other environment's enrolment URL at this one's. It loads, changes and
// saves under the config lock.
errors::Status SetEnvironment(const std::filesystem::path& path, Environment environment);

}  // namespace quorvane::config
