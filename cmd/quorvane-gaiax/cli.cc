/*
 * Turns the command line into one call of a command function and gives the shell its exit status.
 * Main first settles the home directory in the environment and creates the shared input reader,
 * because commands may depend on both, then matches one or two words and hands the rest on. The
 * other functions are small helpers the commands share, with Finish turning a command's result
 * into status 0, 1 or 2.
 */
#include "cmd/quorvane-gaiax/cli.h"

#include <stdlib.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "cmd/quorvane-gaiax/join.h"
#include "cmd/quorvane-gaiax/prompts.h"
#include "cmd/quorvane-gaiax/wallet_commands.h"
#include "internal/config/config.h"
#include "internal/console/error_line.h"
#include "platform/files/files.h"

namespace quorvane::gaiaxcli {
namespace {

constexpr std::string_view kUsage =
    "quorvane-gaiax — Gaia-X credentials for your organisation\n"
    "\n"
    "  quorvane-gaiax join [--registry <did>] [--legal-name …] [--registration 1234567-8] [--locality …]\n"
    "      one command for the organisation: Gaia-X key and certificate, the Gaia-X claim and, with\n"
    "      --registry, the application to a trust registry. Run it again to renew, or to collect the\n"
    "      membership once the registry approved it.\n"
    "\n"
    "  quorvane-gaiax wallet import [--holder <did>] <credentials.zip | dir | file.jwt>...\n"
    "      checks and keeps credentials from the Gaia-X Wizard's zip, a folder of .jwt files, or files.\n"
    "  quorvane-gaiax wallet list [--holder <did>] [--offline]\n"
    "      what you hold, whether it is still valid, and the registry membership status (asked live).\n"
    "  quorvane-gaiax wallet show <lrn|legal-person|terms|compliance|membership> [--holder <did>] [--registry <did>]\n"
    "      the claims of one credential.\n"
    "  quorvane-gaiax wallet fetch-membership [--holder <did>] <registry-url> <application-id>\n"
    "      collects the membership credential once a registry approved the application.\n"
    "\n"
    "Home: ~/.quorvane (wallet in credentials/gaia-x/, #gx key in keys/gaia-x/).\n"
    "GAIAX_HOME gives quorvane-gaiax a home of its own; QUORVANE_HOME moves every tool's.\n";

int UsageError() {
  std::cerr << kUsage;
  return 2;
}

}  // namespace

std::string_view Usage() { return kUsage; }

// Standard output is flushed first so that the progress lines already printed come before the
// error text when both streams go to one console. Status 2 is shared with usage errors; other
// failures give 1.
int Finish(const errors::Status& status) {
  std::cout << std::flush;
  if (status) {
    return 0;
  }
  if (errors::Find<NoAnswer>(status.error()) != nullptr) {
    std::cerr << "\nno answer\n";
    return 2;
  }
  console::PrintErrorText(Safe(status.error().Text()));  // on one line, its controls blanked
  return 1;
}

// The time-out is a length of time and the deadline a point on the steady clock, so a change of
// the system's wall clock does not move it.
gaiax::Resolver Resolver(std::chrono::seconds timeout, std::optional<std::chrono::steady_clock::time_point> deadline) {
  return gaiax::WebResolver(gaiax::WebResolverOptions{.timeout = timeout, .deadline = deadline});
}

text::Time Now() { return text::Time::Now(); }

errors::Result<std::string> ReadFileText(const std::filesystem::path& path) { return files::ReadFile(path); }

int Main(int argc, char** argv) {
  // The names are string_views, which promise no terminating zero, hence the std::string copies
  // for the C calls. An empty GAIAX_HOME counts as unset; a non-empty one overwrites the home
  // variable already in the environment.
  if (const char* home = std::getenv(std::string(kGaiaXHomeVariable).c_str()); home != nullptr && *home != '\0') {
    ::setenv(std::string(config::kHomeVariable).c_str(), home, 1);
  }
  Input();  // the one shared reader of standard input, made before any command runs
  if (argc < 2) {
    return UsageError();
  }
  const std::string_view command = argv[1];
  if (command == "--version" || command == "-version") {
    std::cout << kProgram << " " << kVersion << "\n";
    return 0;
  }
  if (command == "join") {
    // The command word becomes the new argv[0], so `join --yes` arrives with argc 2 and argv[1] as
    // "--yes".
    return Join(argc - 1, argv + 1);
  }
  // `wallet` alone has argc 2 and stops here, so argv[2] exists for the lines below.
  if (command != "wallet" || argc < 3) {
    return UsageError();
  }
  const std::string_view sub = argv[2];
  if (sub == "import") {
    // Two words are dropped here: `quorvane-gaiax wallet import a.zip` has argc 4 and arrives as
    // argc 2 with "import" in argv[0].
    return WalletImport(argc - 2, argv + 2);
  }
  if (sub == "list") {
    return WalletList(argc - 2, argv + 2);
  }
  if (sub == "show") {
    return WalletShow(argc - 2, argv + 2);
  }
  if (sub == "fetch-membership") {
    return WalletFetchMembership(argc - 2, argv + 2);
  }
  return UsageError();
}

}  // namespace quorvane::gaiaxcli
