/*
 * Parses the command's flags, hands them to publish::Reconcile with the standard streams, and maps
 * the outcome to an exit status. A parse that ends the command returns its own status before
 * anything is touched.
 */
#include "cmd/quorvane-setup/reconcile.h"

#include <iostream>

#include "cmd/quorvane-setup/dispatch.h"
#include "cmd/quorvane-setup/identity.h"
#include "cmd/quorvane-setup/program.h"
#include "internal/config/config.h"
#include "internal/console/error_line.h"
#include "internal/publish/reconcile.h"

namespace quorvane::setupcli {

int RunReconcileDID(const std::vector<std::string>& args) {
  flag::Set flags("reconcile-did");
  flags.Bool("reconcile-did", false, "");
  // Both flag values are references that ParseFlags fills in, so read them only after it has run.
  const bool& no_push = flags.Bool("no-push", false, "update did.json locally only");
  const std::string& identity =
      flags.String("identity", "", "business identity to publish with (default: the active profile's)");
  if (auto status = ParseFlags(flags, args)) {
    return *status;
  }
  auto done = publish::Reconcile({.home = config::QuorvaneDir(),
                                  .push = !no_push,
                                  .identity = identity,
                                  .client_for = IdentityClient},
                                 {std::cout, std::cerr});
  if (!done) {
    if (const auto* stop = errors::Find<publish::Stopped>(done.error())) {
      return ReportLine(stop->lines);
    }
    return ReportError(done.error());
  }
  // A failed push arrives inside a successful result, so it needs its own check to exit with 1.
  if (done->push) {
    console::PrintErrorf("push failed: %v", *done->push);
    return 1;
  }
  return 0;
}

}  // namespace quorvane::setupcli
