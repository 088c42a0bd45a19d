// The workflows the menu shares with the command line: the pull, the DNSSEC anchor, the DNS records, run as
// the command line runs them. Their progress and warnings go into the menu's own sink and come back with the
// outcome.
#include "cmd/quorvane-setup/patches.h"
#include "cmd/quorvane-setup/pull.h"
#include "cmd/quorvane-setup/tui_operations.h"
#include "internal/config/environment.h"
#include "internal/publish/patches.h"
#include "internal/publish/pull.h"

namespace quorvane::setupcli {
namespace {

// Wrote tells whether a pull's progress names a file it wrote: a document, sidecar or history brought up to
// date, or trusted registries that changed.
bool Wrote(const std::string& progress) {
  std::size_t at = 0;
  while (at < progress.size()) {
    std::size_t end = progress.find('\n', at);
    if (end == std::string::npos) {
      end = progress.size();
    }
    const std::string_view line(progress.data() + at, end - at);
    if (line.starts_with("  Updated: ") ||
        (line.starts_with("  Trusted registries from ") && !line.contains(": up to date ("))) {
      return true;
    }
    at = end + 1;
  }
  return false;
}

OperationOutcome WithLines(OperationOutcome outcome, const MenuSink& sink) {
  outcome.output = sink.Lines();
  return outcome;
}

}  // namespace

OperationOutcome MenuPull(std::shared_ptr<const config::Config> cfg) {
  if (!cfg) {
    return Failed(errors::New("no config.json found"));
  }
  // An identity without apiUrl takes its host from the run's environment: settle that here, where a
  // failure can still be shown, and not in the middle of the pull, which would end the program.
  if (auto resolved = config::ResolveEnvironment(); !resolved) {
    return Failed(resolved.error());
  }
  MenuSink sink;
  if (auto pulled = publish::Pull(PullRequestForRun(), {sink.Out(), sink.Err()}); !pulled) {
    return WithLines(Failed(pulled.error()), sink);
  }
  if (sink.Warned() && !Wrote(sink.OutText())) {
    return WithLines(Failed(errors::New("no DID document was pulled")), sink);
  }
  return WithLines({.summary = "DID document(s) pulled successfully"}, sink);
}

OperationOutcome MenuUpdateDNSSEC(const setup::AnchorOptions& anchor) {
  MenuSink sink;
  if (auto updated = publish::UpdateDNSSEC({.home = config::QuorvaneDir(), .anchor = anchor}, {sink.Out(), sink.Err()});
      !updated) {
    return WithLines(Failed(updated.error()), sink);
  }
  return WithLines({.summary = "DNSSEC anchor updated\nRe-sign with: quorvane-sign --local did.json"}, sink);
}

OperationOutcome MenuDNSRecords() {
  MenuSink sink;
  if (auto written = publish::WriteDNSRecords(config::QuorvaneDir(), {sink.Out(), sink.Err()}); !written) {
    return WithLines(Failed(written.error()), sink);
  }
  return WithLines({.summary = "DNS records saved to dns_records.txt"}, sink);
}

}  // namespace quorvane::setupcli
