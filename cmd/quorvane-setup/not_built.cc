// STUBS (see not_built.h): each command below is replaced by its own file when it is built.
#include "cmd/quorvane-setup/not_built.h"

#include <iostream>

#include "platform/text/format.h"

namespace quorvane::setupcli {
namespace {

// Puts the command into the message, prints it and returns 1, which the Run functions below hand
// on as their own result: RunPull ends with "Error: --pull is not built yet in this version of
// quorvane-setup".
int NotBuilt(std::string_view command) {
  std::cerr << text::Sprintf("Error: %s is not built yet in this version of quorvane-setup\n", command)
            << std::flush;
  return 1;
}

}  // namespace

int RunMenu() { return NotBuilt("the full-screen menu"); }
int RunPull() { return NotBuilt("--pull"); }
// The parameter stays unnamed because it is not looked at: a profile that does not exist gets the
// same answer.
int RunPush(std::string_view) { return NotBuilt("--push"); }
int RunRemove(std::string_view) { return NotBuilt("--remove"); }
int RunUpdateDNSSEC() { return NotBuilt("--update-dnssec"); }
int RunAddTrustRegistry() { return NotBuilt("--add-trust-registry"); }
int RunDNSRecords() { return NotBuilt("--dnsrecords"); }
int RunSync(bool, std::string_view) { return NotBuilt("--sync"); }
int RunSharedProfile(const std::vector<std::string>&) { return NotBuilt("business --shared-profile"); }
int RunReconcileDID(const std::vector<std::string>&) { return NotBuilt("business --reconcile-did"); }

}  // namespace quorvane::setupcli
