// quorvane-keytool: generates loose key sets, lists the profiles with their key ages, rotates a profile's
// keys and re-encodes its DID document.
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "cmd/quorvane-keytool/keytool.h"
#include "internal/console/console.h"
#include "internal/console/safe_text.h"
#include "internal/vrfylog/vrfylog.h"
#include "platform/files/paths.h"
#include "platform/flag/flag.h"
#include "platform/text/format.h"

using namespace quorvane;

namespace {

// The default reason and the accepted values come from vrfylog, so the help text follows that list
// without an edit here.
void PrintUsage(std::ostream& out) {
  out << "Usage: quorvane-keytool [flags]\n\n"
      << "Commands:\n"
      << "  (default)          List profiles from ~/.quorvane with key ages\n"
      << "  --generate         Generate fresh Ed25519 + X25519 + ML-DSA-44 key pairs\n"
      << "  --rotate <profile> Rotate keys: archive old, generate new, update DID\n"
      << "  --reencode <profile> [--yes]\n"
      << "                     Rewrite the DID document's keys in the standard multibase\n"
      << "                     form (z6Mk\u2026, same keys), re-sign and publish it\n\n"
      << "Rotate flags:\n"
      << "  --rotation-reason <reason>\n"
      << console::Sprintf("                     Reason recorded in did.json.vrfy.log (default: %s)\n",
                          vrfylog::kReasonScheduledRotation)
      << console::Sprintf("                     Values: %s\n\n", vrfylog::JoinReasons(" | ")) << "Generate flags:\n"
      << "  --dir <path>       Output directory for key files (default: current dir)\n"
      << "  --label <name>     Key label (default: active)\n\n"
      << "Other flags:\n"
      << "  --version          Print version and exit\n";
}

// AbsoluteText is the cleaned absolute form of `dir`, or empty when it cannot be made.
std::string AbsoluteText(const std::string& dir) {
  // The error_code overload keeps a failure from throwing out of main. The folder need not exist
  // for absolute to work, so an output folder still to be made can be shown.
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(dir, ec);
  return ec ? std::string() : files::CleanPath(abs.native());
}

}  // namespace

// Parses the flags, then runs one command, tested in the order version, rotate, reencode,
// generate, list. When two are given, the earlier in that order wins: "--generate --rotate acme"
// rotates and never reaches RunGenerate.
int main(int argc, char** argv) {
  flag::Set flags(std::string(keytool::kProgram));
  // These are references into the flag set and hold the defaults until Parse fills them in. A copy
  // taken here would keep its default for good, and flags must outlive every use below.
  const bool& generate = flags.Bool("generate", false, "generate fresh Ed25519 + X25519 + ML-DSA-44 key pairs");
  const std::string& dir = flags.String("dir", ".", "output directory for generated key files");
  const std::string& label = flags.String("label", "active", "key label (default: active)");
  // The value is dropped, since listing is what runs when no other command is chosen; registering
  // the flag lets --list parse.
  flags.Bool("list", false, "list all profiles with key ages and archive counts");
  const std::string& rotate = flags.String("rotate", "", "rotate keys for the named profile");
  const std::string& reason =
      flags.String("rotation-reason", std::string(vrfylog::kReasonScheduledRotation),
                   "reason recorded in did.json.vrfy.log (" + vrfylog::JoinReasons(" | ") + ")");
  const std::string& reencode =
      flags.String("reencode", "",
                   "re-encode the named profile's DID document in the standard multibase form (same keys), re-sign "
                   "and publish");
  const bool& yes = flags.Bool("yes", false, "with --reencode: do not ask for confirmation");
  const bool& version = flags.Bool("version", false, "print version and exit");
  flags.SetUsage(PrintUsage);

  // The flags are read as given: no reordering, and the first word that is not a flag ends them.
  if (const flag::ParseOutcome parsed = flags.Parse(argc, argv); parsed != flag::ParseOutcome::kOk) {
    return flag::ExitStatus(parsed);
  }
  if (version) {
    std::cout << console::Sprintf("quorvane-keytool v%s\n", keytool::kVersion);
    return 0;
  }
  // An empty value counts as the flag not given, so an empty --rotate falls through to the tests
  // below. The reason is handed on as typed, with no check here.
  if (!rotate.empty()) {
    return keytool::RunRotate(rotate, reason);
  }
  if (!reencode.empty()) {
    // Only this command receives yes; next to --rotate it changes nothing.
    return keytool::RunReencode(reencode, yes);
  }
  if (generate) {
    // The absolute path is for display, while RunGenerate gets dir as typed. Run in /tmp with
    // "--dir out" and the default label, this names /tmp/out/active/. The flush shows it before
    // generation starts.
    std::cout << console::Sprintf("  Keys will be generated in: %s/%s/\n", AbsoluteText(dir), label) << std::flush;
    return keytool::RunGenerate(dir, label);
  }
  if (const int status = keytool::RunList(); status != 0) {
    return status;
  }
  // A count of 1 means no arguments at all, so an explicit --list (argc 2) exits without waiting,
  // as does a listing that failed above.
  if (argc == 1) {
    console::HoldForExit();  // started from a double-click: keep the window open
  }
  return 0;
}
