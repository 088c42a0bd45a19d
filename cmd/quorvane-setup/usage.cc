/*
 * Builds the two help texts of the program as plain strings, with one function that sends the
 * longer one to standard error. The main text is appended top to bottom into one string: headings
 * and notes go in directly, while commands pass through a helper that lines up their descriptions.
 * The shorter text, for the business command word, is a single literal whose columns are aligned
 * by hand. The two texts share no strings, so a business mode that changes has to be edited in
 * both.
 */
#include "cmd/quorvane-setup/usage.h"

#include <initializer_list>
#include <iostream>
#include <string_view>

#include "cmd/quorvane-setup/program.h"
#include "internal/config/environment.h"
#include "platform/text/format.h"

namespace quorvane::setupcli {
namespace {

// Descriptions start in this column (counted from 1); an entry that reaches it puts its description on the
// next line.
constexpr std::size_t kDescriptionColumn = 44;

// Entry is one command of the listing with its description, one text per line.
void Entry(std::string& out, std::string_view name, std::initializer_list<std::string_view> lines) {
  // The column counts from 1, so 43 blanks put the next character in column 44.
  const std::string indent(kDescriptionColumn - 1, ' ');
  std::string head = "  " + std::string(name);
  bool first = true;
  // The size counts bytes, so names must stay ASCII for the columns to line up. "--env" gives a
  // head of 7 and is padded with 36 blanks; the --shared-profile entry gives 73 and stands alone.
  if (head.size() >= kDescriptionColumn - 1) {
    out += head + "\n";
    // With the name already written, the first description line must take the indent too, or the
    // name would appear twice.
    first = false;
  } else {
    head.resize(kDescriptionColumn - 1, ' ');
  }
  // A padded head is written here, together with the first description line. A short name with an
  // empty list would therefore add nothing to the text.
  for (std::string_view line : lines) {
    out += first ? head : indent;
    out += line;
    out += '\n';
    first = false;
  }
}

}  // namespace

std::string UsageText() {
  const std::string env_variable(config::kEnvironmentVariable);
  std::string out;
  // The version becomes part of the text that the golden test compares byte for byte, so a new
  // version needs a new testdata/usage.txt as well.
  out += text::Sprintf("Quorvane Setup v%s — Identity Provisioning\n", kVersion);
  out += "\n";
  out += "Usage: quorvane-setup <command> [flags]\n";
  out += "\n";
  out += "Enrolled on the Quorvane website (the simplest way):\n";
  Entry(out, "--managed TOKEN UUID",
        {"Set up from your enrolment: own domain or hosted", "identity, detected automatically from the token.",
         "Already enrolled here: says so, changes nothing.", "Keys published from elsewhere: refused unless",
         "--replace-keys (read its warning first)."});
  out += "\n";
  out += "Commands:\n";
  Entry(out, "business --self-managed [--tui]", {"Interactive fresh DID setup"});
  Entry(out, "business --profile [--tui]", {"Add staff/department profile"});
  Entry(out, "business --activate TOKEN CID", {"Enable managed mode on an existing installation"});
  Entry(out, "business --deploy TOKEN CID", {"Headless department profile deploy"});
  Entry(out, "business --shared-profile NAME --action-token T [--rotate] [--signer P]",
        {"Administrator: create or re-grant a shared", "profile for its holders"});
  Entry(out, "business --reconcile-did [--no-push]",
        {"Add every local org profile whose keys are", "missing from did.json, re-sign, push"});
  // Notes on the whole group have no description column and bypass Entry. The layout test takes a
  // line starting with "  -" or "  business --" for an entry, so a note must not begin that way.
  out += "  Business commands take --identity ID when this machine holds more than one\n";
  out += "  business identity; the default is the active profile's.\n";
  out += "\n";
  out += "Identities (one per Quorvane account this machine holds a credential for):\n";
  Entry(out, "--identities", {"List them: kind, DID, token, profiles"});
  Entry(out, "--active PROFILE", {"Make a profile the active one; its identity", "becomes the default credential"});
  Entry(out, "--remove-identity ID", {"Forget an identity no profile uses"});
  out += "\n";
  out += "Operations:\n";
  Entry(out, "--pull", {"Fetch published did.json + .vrfy + .vrfy.log", "from the server"});
  Entry(out, "--push [PROFILE]",
        {"Upload did.json + .vrfy + .vrfy.log to the", "server: all profiles, or just the named one"});
  Entry(out, "--remove ID", {"Remove a profile by email or UUID"});
  Entry(out, "--update-dnssec", {"Patch dnsSecAnchor into existing did.json"});
  Entry(out, "--add-trust-registry",
        {"Patch a TrustRegistry service into did.json", "and push: publishes this organisation's",
         "affiliation to others"});
  Entry(out, "--add-trusted-registry",
        {"Add a registry this installation trusts, with", "a query token for private registries"});
  Entry(out, "--list-trusted-registries", {"List trusted registries (tokens masked)"});
  Entry(out, "--remove-trusted-registry DID", {"Remove a trusted registry"});
  Entry(out, "--dnsrecords", {"Regenerate dns_records.txt"});
  Entry(out, "--sync [--force] [--identity ID]",
        {"Members: poll the business now (the service", "does this every 15 minutes)"});
  Entry(out, "--version", {"Print version"});
  out += "\n";
  out += "Environment (one setting for the whole installation):\n";
  Entry(out, "--env", {"Show the current environment"});
  // Entry receives views, not strings, so the joined text gets a variable that outlives the call.
  const std::string override_line = env_variable + "=dev|prod overrides it for one command";
  Entry(out, "--env dev|prod", {"Record the environment in config.json;", override_line});
  Entry(out, "--tui", {"Interactive terminal UI mode; a run without", "arguments opens it too"});
  return out;
}

// Going to standard error keeps the help out of whatever a caller pipes or redirects from standard
// output.
void PrintUsage() { std::cerr << UsageText() << std::flush; }

// Descriptions start in column 21 here, kept by the blanks inside the literals; the mode too long
// for that column has its description on the next line, after 20 blanks.
std::string BusinessUsageText() {
  return "Usage: quorvane-setup business <mode> [flags]\n"
         "\nModes:\n"
         "  --self-managed    Interactive fresh DID setup\n"
         "  --managed T CID   Setup from web enrollment\n"
         "                    (or just: quorvane-setup --managed TOKEN UUID)\n"
         "  --profile         Add staff/department profile\n"
         "  --activate T CID  Enable managed mode\n"
         "  --deploy T CID    Headless dept profile deploy\n"
         "  --shared-profile NAME --action-token T [--rotate]\n"
         "                    Create/re-grant a shared profile (token from the dashboard)\n"
         "  --reconcile-did   Publish local org profiles missing from did.json\n"
         "  (--identity ID picks the business identity when this machine holds several)\n";
}

}  // namespace quorvane::setupcli
