// quorvane-setup's entry: the order of the start-up steps and the one place where every command word, mode
// and action flag is routed to the command that runs it.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/flag/flag.h"

namespace quorvane::setupcli {

using Args = std::vector<std::string>;

// Commands are what the dispatch runs, each giving the run's exit status. Main runs the program's own
// (ProgramCommands); a test puts recorders in their place to see which command an argument list reaches.
struct Commands {
  std::function<int()> menu;
  // The enrolments by token get all their arguments (--managed included).
  std::function<int(const Args&)> managed;
  std::function<int(const Args&)> professional_managed;
  // The business modes get the arguments after the word business (their mode word included).
  std::function<int(const Args&)> business_self_managed;
  std::function<int(const Args&)> business_managed;
  std::function<int(const Args&)> business_profile;
  std::function<int(const Args&)> business_activate;
  std::function<int(const Args&)> business_deploy;
  std::function<int(const Args&)> business_shared_profile;
  std::function<int(const Args&)> business_reconcile_did;
  // The actions of the flag set "setup".
  std::function<int(std::string_view profile)> set_active;
  std::function<int()> list_identities;
  std::function<int(std::string_view id)> remove_identity;
  std::function<int()> pull;
  std::function<int(std::string_view profile)> push;
  std::function<int(std::string_view id)> remove;
  std::function<int()> update_dnssec;
  std::function<int()> add_trust_registry;
  std::function<int()> add_trusted_registry;
  std::function<int()> list_trusted_registries;
  std::function<int(std::string_view did)> remove_trusted_registry;
  std::function<int()> dnsrecords;
  std::function<int(bool force, std::string_view identity)> sync;
};

// ProgramCommands routes every command to the code that runs it (commands.cc).
const Commands& ProgramCommands();

// Main runs one command for the arguments (without the program name) and gives the exit status.
int Main(const Args& args, const Commands& commands = ProgramCommands());

// HandleTopLevelFlags runs the flag path: the enrolment by token when --managed is among the arguments,
// the usage for --help or -h, else the first action of the flag set "setup" in its fixed priority.
int HandleTopLevelFlags(const Args& args, const Commands& commands);
// HandleBusiness selects the business mode of the arguments that followed the word business.
int HandleBusiness(const Args& args, const Commands& commands);
// HandleProfessional runs the professional enrolment when --managed is among the arguments.
int HandleProfessional(const Args& args, const Commands& commands);

// PersistConfigConversion writes back a conversion of an old config.json, printing the identities it made;
// it gives a status when the run must end.
std::optional<int> PersistConfigConversion();

// HasFlag tells whether one argument equals `word` exactly.
bool HasFlag(std::span<const std::string> args, std::string_view word);
// StripFlag gives the arguments without every one equal to `word`.
std::vector<std::string> StripFlag(std::span<const std::string> args, std::string_view word);

// ParseFlags reorders the arguments so that flags may follow the positional ones, then parses them; it gives
// the exit status when the parse ends the run (a help request, a bad flag).
std::optional<int> ParseFlags(flag::Set& flags, std::span<const std::string> args);

}  // namespace quorvane::setupcli
