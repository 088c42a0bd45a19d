/*
 * Runs the member sync pass from the command line and reports it on the standard streams. RunSync
 * passes its options to sync::RunAll, whose progress lines come back through the log callback,
 * then prints each result with PrintSyncResult. Texts taken from results and log lines go through
 * Safe first, so they cannot break the line layout.
 */
#include "cmd/quorvane-setup/sync_command.h"

#include "cmd/quorvane-setup/program.h"
#include "internal/console/safe_text.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"
#include "platform/text/utf8.h"

namespace quorvane::setupcli {
namespace {

// Safe is what the pass reports, made terminal-safe and one line: much of it is the service's text.
std::string Safe(std::string_view text) { return text::TerminalSafe(text, text::Controls::kBlank); }

std::vector<std::string> Safe(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const std::string& item : items) {
    out.push_back(Safe(item));
  }
  return out;
}

}  // namespace

void PrintSyncResult(const sync::Result& result, const Streams& streams) {
  if (result.err) {
    streams.err << console::Sprintf("  Error: %s\n", Safe(result.err->Text())) << std::flush;
    return;
  }
  // Skipped and not-modified results end here with one line; their grants, notes and status are
  // not printed.
  if (result.skipped) {
    streams.out << console::Sprintf("  Skipped: %s\n", Safe(result.reason));
  } else if (result.not_modified) {
    streams.out << "  Up to date (nothing changed since the last pass).\n";
  } else {
    streams.out << console::Sprintf("  Member status: %s\n", Safe(result.member_status));
    if (result.did_changed) {
      streams.out << "  Identity updated in config.json.\n";
    }
    for (const std::string& profile : result.installed) {
      streams.out << console::Sprintf("  Installed shared profile: %s\n", Safe(profile));
    }
    for (const std::string& profile : result.removed) {
      streams.out << console::Sprintf("  Removed shared profile: %s\n", Safe(profile));
    }
    for (const std::string& note : result.notes) {
      streams.out << console::Sprintf("  Note: %s\n", Safe(note));
    }
    if (!result.pending_grants.empty()) {
      streams.out << console::Sprintf("  Pending grants: [%s]\n", text::Join(Safe(result.pending_grants), " "));
    }
    streams.out << console::Sprintf("  %s\n", Safe(result.reason));
  }
  streams.out << std::flush;
}

int RunSync(bool force, std::string_view identity) {
  const Streams streams = StandardStreams();
  // The callback holds `streams` by reference, so `streams` must outlive the pass.
  sync::SyncOptions options{
      .agent = text::Sprintf("quorvane-setup/%s %s", kVersion, kPlatform),
      .force = force,
      .logf = [&streams](std::string_view line) { streams.out << "  " << Safe(line) << "\n" << std::flush; },
  };
  bool failed = false;
  for (const sync::Result& result : sync::RunAll(options, identity)) {
    // A result may name no identity: without config.json only "Skipped: no config.json" appears.
    if (!result.identity.empty()) {
      // Needs no flush: PrintSyncResult flushes `out` at its end, and on an error std::cerr, tied
      // to std::cout, flushes it first.
      streams.out << console::Sprintf("  Identity: %s\n", Safe(result.identity));
    }
    PrintSyncResult(result, streams);
    // One failure is kept while later identities are still reported; a skipped pass leaves the
    // status 0.
    failed = failed || result.err.has_value();
  }
  return failed ? 1 : 0;
}

}  // namespace quorvane::setupcli
