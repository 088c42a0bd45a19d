/*
 * Settles which environment a run works in, first from the command line and then against an
 * enrolment token. ApplyEnvFlag strips the flag and returns the other arguments, or an exit status
 * when the run is over. The token functions take no environment from it as a parameter: the two
 * sides meet in the run environment and config.json, both read back through
 * config::ResolveEnvironment.
 */
#include "cmd/quorvane-setup/env_flag.h"

#include <filesystem>
#include <iostream>
#include <optional>

#include "internal/config/config.h"
#include "internal/console/safe_text.h"
#include "internal/setup/install.h"
#include "internal/setup/rotation_recovery.h"
#include "platform/files/files.h"
#include "platform/text/format.h"

namespace quorvane::setupcli {
namespace {

bool ConfigExists() { return files::Exists(config::ConfigPath()); }

// Returns the unexpected side alone, so functions with different OrExit value types can return it
// directly. The line must bring its own newline.
std::unexpected<Exit> Refuse(std::string_view line) {
  std::cerr << line << std::flush;
  return ExitWith(1);
}

}  // namespace

OrExit<std::vector<std::string>> ApplyEnvFlag(const std::vector<std::string>& args) {
  std::vector<std::string> rest;
  bool present = false;
  std::string value;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--dev" || arg == "-dev") {
      return Refuse(
          console::Sprintf("Error: --dev was removed. The environment is one setting for the whole installation:\n"
                           "  quorvane-setup --env dev        (recorded in config.json)\n"
                           "  %s=dev               (for one command or a test harness)\n",
                           config::kEnvironmentVariable));
    }
    // The last --env wins, even a bare one: "--env=prod --env" clears the value and shows the
    // environment instead of setting it.
    if (arg == "--env" || arg == "-env") {
      present = true;
      value.clear();
      // "--env dev status" takes "dev" and leaves "status" in rest. In "--env --yes" the value
      // stays empty and --yes is kept as an argument of its own.
      if (i + 1 < args.size() && (args[i + 1].empty() || args[i + 1][0] != '-')) {
        value = args[++i];
      }
      continue;
    }
    if (arg.starts_with("--env=") || arg.starts_with("-env=")) {
      present = true;
      value = arg.substr(arg.find('=') + 1);
      continue;
    }
    rest.push_back(arg);
  }
  if (!present) {
    return rest;
  }

  if (value.empty()) {
    auto resolved = config::ResolveEnvironment();
    if (!resolved) {
      return Refuse(console::Sprintf("Error: %v\n", resolved.error()));
    }
    std::cout << console::Sprintf("Environment: %s (%s)\n", resolved->environment.String(), resolved->source)
              << console::Sprintf("  API host:  %s\n", resolved->environment.APIHost()) << std::flush;
    // The current environment has already been printed by now, so a command given with a bare
    // --env shows it and still ends with status 1.
    if (!rest.empty()) {
      return Refuse("Error: --env needs a value (dev or prod) when combined with a command\n");
    }
    return ExitWith(0);
  }

  // Parsed before any state changes, so an unknown name leaves both the run environment and
  // config.json as they were.
  auto environment = config::ParseEnvironment(value);
  if (!environment) {
    return Refuse(console::Sprintf("Error: --env: %v\n", environment.error()));
  }
  config::SetRunEnvironment(*environment, "--env");
  if (!ConfigExists()) {
    std::cout << console::Sprintf("Environment: %s (no config.json yet; it will be recorded when one is created)\n",
                                  environment->String());
  } else {
    const std::filesystem::path path = config::ConfigPath();
    // config.json is rewritten: a pending rotation or addition is finished (or cleared) first.
    if (auto finished = setup::FinishRotations(config::QuorvaneDir(), std::cout); !finished) {
      return Refuse(console::Sprintf("Error: %v\n", finished.error()));
    }
    // Reached only once FinishRotations has succeeded; if it fails, the new environment is not
    // recorded.
    if (auto recorded = config::SetEnvironment(path, *environment); !recorded) {
      return Refuse(console::Sprintf("Error: %v\n", recorded.error()));
    }
    std::cout << console::Sprintf("Environment: %s (recorded in %s)\n", environment->String(), path);
  }
  std::cout << std::flush;
  if (rest.empty()) {
    return ExitWith(0);
  }
  return rest;
}

errors::Result<std::string> HostForToken(std::string_view token) {
  const config::Environment issued = config::EnvironmentOfToken(token);
  // With QUORVANE_ENV set or a config.json present, the prefix decides nothing and is only
  // compared below.
  if (!issued.empty() && config::EnvironmentVariableText().empty() && !ConfigExists()) {
    config::SetRunEnvironment(issued, text::Sprintf("the token's %s prefix", issued.TokenPrefix()));
  }
  auto resolved = config::ResolveEnvironment();
  if (!resolved) {
    return std::unexpected(std::move(resolved.error()));
  }
  const config::Environment installation = resolved->environment;
  // A token without a known prefix gives an empty environment and passes unchecked.
  if (!issued.empty() && issued != installation) {
    return errors::FailLinesf(
        "this token was issued by %s, but this installation is %s\n"
        "  Use a %s token, or move the installation first: quorvane-setup --env %s",
        issued.APIHost(), installation.String(), installation.String(), issued.String());
  }
  return std::string(installation.APIHost());
}

OrExit<config::Environment> EnvForToken(std::string_view token) {
  // The host itself is dropped. The call must come before ResolveEnvironment because it may set
  // the run environment from the token's prefix, which the lookup below then has to see.
  if (auto host = HostForToken(token); !host) {
    return Refuse(console::Sprintf("Error: %v\n", host.error()));
  }
  auto resolved = config::ResolveEnvironment();
  if (!resolved) {
    return Refuse(console::Sprintf("Error: %v\n", resolved.error()));
  }
  return resolved->environment;
}

}  // namespace quorvane::setupcli
