/*
 * Turns an argument list into at most one command run and an exit status. Main first settles the
 * environment flag, then has an old configuration converted, and only then looks at the first
 * argument: nothing or --tui opens the menu, a plain word selects a command family, and anything
 * starting with a dash goes to the flag path. The commands themselves are reached only through the
 * Commands object handed down, so the routing can run against other implementations. Steps that
 * may end the run give an optional status, where nullopt means go on.
 */
#include "cmd/quorvane-setup/dispatch.h"

#include <filesystem>
#include <iostream>

#include "cmd/quorvane-setup/env_flag.h"
#include "cmd/quorvane-setup/program.h"
#include "cmd/quorvane-setup/usage.h"
#include "internal/cliargs/reorder.h"
#include "internal/config/config.h"
#include "internal/console/error_line.h"
#include "platform/files/files.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::setupcli {
namespace {

// The business modes in the order they are searched: the first one among the arguments wins, wherever it
// stands.
struct BusinessMode {
  std::string_view word;
  // Points to a field of Commands, not to a function, so one constant table serves whichever
  // Commands object the caller passes in.
  std::function<int(const Args&)> Commands::*run;
};
// The order decides when several modes are given: `--deploy T C --profile hr` runs
// business_profile, because --profile stands before --deploy here.
constexpr BusinessMode kBusinessModes[] = {
    {"--self-managed", &Commands::business_self_managed},
    {"--managed", &Commands::business_managed},
    {"--profile", &Commands::business_profile},
    {"--activate", &Commands::business_activate},
    {"--deploy", &Commands::business_deploy},
    {"--shared-profile", &Commands::business_shared_profile},
    {"--reconcile-did", &Commands::business_reconcile_did},
};

}  // namespace

bool HasFlag(std::span<const std::string> args, std::string_view word) {
  for (const std::string& arg : args) {
    if (arg == word) {
      return true;
    }
  }
  return false;
}

// Drops every copy of the word and keeps the rest in order. A value that followed the flag stays
// in the result.
std::vector<std::string> StripFlag(std::span<const std::string> args, std::string_view word) {
  std::vector<std::string> out;
  for (const std::string& arg : args) {
    if (arg != word) {
      out.push_back(arg);
    }
  }
  return out;
}

// The flags must be defined on the set before this call, since both the reordering and the parse
// work from it. References obtained from the set hold the given values only once this has returned
// nullopt.
std::optional<int> ParseFlags(flag::Set& flags, std::span<const std::string> args) {
  const std::vector<std::string> reordered = cliargs::Reorder(flags, args);
  const flag::ParseOutcome outcome = flags.Parse(reordered);
  if (outcome != flag::ParseOutcome::kOk) {
    return flag::ExitStatus(outcome);
  }
  return std::nullopt;
}

std::optional<int> PersistConfigConversion() {
  const std::filesystem::path path = config::ConfigPath();
  // With no config.json there is nothing to convert, and the run goes on.
  if (!files::Exists(path)) {
    return std::nullopt;
  }
  auto converted = config::PersistConversion(path);
  if (!converted) {
    console::PrintError(converted.error());
    return 1;
  }
  // An empty list means that nothing was converted, so a start with a current file prints nothing.
  if (!converted->empty()) {
    std::cout << console::Sprintf("  config.json converted to v%s: identity %s\n", config::kConfigVersion,
                                  text::Join(*converted, ", "))
              << std::flush;
  }
  return std::nullopt;
}

int Main(const Args& all_args, const Commands& commands) {
  // From here on only the list that ApplyEnvFlag gives back is used, not all_args. When it fails,
  // the run ends with the status in its error, before config.json is looked at.
  auto args = ApplyEnvFlag(all_args);
  if (!args) {
    return args.error().status;
  }
  // Runs ahead of all routing, so even help and --version convert an old file, and a failed
  // conversion keeps every command from starting.
  if (auto status = PersistConfigConversion()) {
    return *status;
  }
  // --tui counts only in first place: `--tui --pull` opens the menu, while `--pull --tui` reaches
  // the flag parser, which does not define it, and ends with 2.
  if (args->empty() || args->front() == "--tui") {
    return commands.menu();
  }
  const std::string& first = args->front();
  // A command word must come first, so `hr --push` is the unknown command hr. An empty first
  // argument also takes this branch and ends as unknown.
  if (!first.starts_with("-")) {
    const Args rest(args->begin() + 1, args->end());
    if (first == "help") {
      PrintUsage();
      return 0;
    }
    if (first == "business") {
      return HandleBusiness(rest, commands);
    }
    if (first == "professional") {
      return HandleProfessional(rest, commands);
    }
    if (first == "individual") {
      std::cerr << "Note: 'individual' is now 'professional'; either works.\n"
                   "      Simplest is: quorvane-setup --managed TOKEN UUID\n\n"
                << std::flush;
      return HandleProfessional(rest, commands);
    }
    std::cerr << console::Sprintf("Unknown command: %s\n\n", first);
    PrintUsage();
    return 1;
  }
  return HandleTopLevelFlags(*args, commands);
}

int HandleTopLevelFlags(const Args& args, const Commands& commands) {
  // Has to come before the parse: the set below does not define --managed and would reject it. It
  // also wins over --help, and `--x --managed T U` reaches the enrolment although --x is not
  // defined either.
  if (HasFlag(args, "--managed")) {
    return commands.managed(args);
  }
  // Matches these two spellings only. A single-dash `-help` goes on to the parser, which prints
  // its own flag list and ends with 0.
  if (HasFlag(args, "--help") || HasFlag(args, "-h")) {
    PrintUsage();
    return 0;
  }

  // Each definition gives a reference to a value that the parse fills in later, so the set must
  // outlive every use of them and none may be read before ParseFlags.
  flag::Set flags("setup");
  const bool& pull = flags.Bool("pull", false, "fetch published did.json + .vrfy + .vrfy.log from server");
  const bool& push =
      flags.Bool("push", false, "upload local did.json + .vrfy + .vrfy.log to server (optional: profile name)");
  const std::string& remove = flags.String("remove", "", "remove a profile by email or UUID");
  const bool& update_dnssec = flags.Bool("update-dnssec", false, "patch dnsSecAnchor into existing did.json");
  const bool& add_trust_registry =
      flags.Bool("add-trust-registry", false, "patch TrustRegistry service into existing did.json and push");
  const bool& add_trusted_registry =
      flags.Bool("add-trusted-registry", false, "add a trust registry this installation trusts, to config.json");
  const bool& list_trusted_registries =
      flags.Bool("list-trusted-registries", false, "list trusted trust registries from config.json");
  const std::string& remove_trusted_registry =
      flags.String("remove-trusted-registry", "", "remove a trusted trust registry from config.json by DID");
  const bool& dnsrecords = flags.Bool("dnsrecords", false, "regenerate dns_records.txt");
  const bool& sync =
      flags.Bool("sync", false, "member installations: poll the business now and install what it grants");
  const bool& force = flags.Bool("force", false, "with --sync: ignore the cached answer and process a full one");
  const std::string& identity =
      flags.String("identity", "", "with --sync: only this member identity (default: every one)");
  const std::string& active =
      flags.String("active", "", "make a profile the active one (its identity becomes the default credential)");
  const bool& identities = flags.Bool("identities", false, "list the identities this installation holds");
  const std::string& remove_identity =
      flags.String("remove-identity", "", "remove an identity no profile uses any more");
  const bool& version = flags.Bool("version", false, "print version and exit");
  if (auto status = ParseFlags(flags, args)) {
    return *status;
  }

  // The order of these checks is the priority, not the order on the command line: `--pull --active
  // hr --identities` makes hr active and does nothing else.
  if (version) {
    std::cout << console::Sprintf("quorvane-setup v%s\n", kVersion) << std::flush;
    return 0;
  }
  // For the text flags an empty value counts as not given, so `--active=` falls through to the
  // usage.
  if (!active.empty()) {
    return commands.set_active(active);
  }
  if (identities) {
    return commands.list_identities();
  }
  if (!remove_identity.empty()) {
    return commands.remove_identity(remove_identity);
  }
  if (pull) {
    return commands.pull();
  }
  if (push) {
    // The first positional argument is the profile name; without one the command gets an empty
    // string.
    return commands.push(flags.Arg(0));
  }
  if (!remove.empty()) {
    return commands.remove(remove);
  }
  if (update_dnssec) {
    return commands.update_dnssec();
  }
  if (add_trust_registry) {
    return commands.add_trust_registry();
  }
  if (add_trusted_registry) {
    return commands.add_trusted_registry();
  }
  if (list_trusted_registries) {
    return commands.list_trusted_registries();
  }
  if (!remove_trusted_registry.empty()) {
    return commands.remove_trusted_registry(remove_trusted_registry);
  }
  if (dnsrecords) {
    return commands.dnsrecords();
  }
  if (sync) {
    // Checked last, so any other action wins over it. --force and --identity are read only here
    // and select nothing by themselves.
    return commands.sync(force, identity);
  }
  // Reached when the flags parse but name no action, as with `--force` alone. That ends with 0,
  // unlike an unknown command word.
  PrintUsage();
  return 0;
}

int HandleBusiness(const Args& args, const Commands& commands) {
  if (args.empty()) {
    std::cerr << BusinessUsageText() << std::flush;
    return 1;
  }
  for (const BusinessMode& mode : kBusinessModes) {
    if (HasFlag(args, mode.word)) {
      // The first parentheses are needed because a call binds tighter than `.*`. The command gets
      // the whole list, mode word included.
      return (commands.*mode.run)(args);
    }
  }
  // Names the first argument, whichever one was meant as the mode: `T C` reports T. The empty
  // check above makes front() valid.
  std::cerr << console::Sprintf("Unknown business mode: %s\n", args.front()) << std::flush;
  return 1;
}

// Serves both the words professional and individual. Only the presence of --managed is checked
// here; the token and UUID are passed on unexamined.
int HandleProfessional(const Args& args, const Commands& commands) {
  if (HasFlag(args, "--managed")) {
    return commands.professional_managed(args);
  }
  std::cerr << "Usage: quorvane-setup professional --managed TOKEN UUID\n" << std::flush;
  return 1;
}

}  // namespace quorvane::setupcli
