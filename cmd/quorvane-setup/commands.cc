// The program's routing table: which code runs each command of the dispatch.
#include "cmd/quorvane-setup/business.h"
#include "cmd/quorvane-setup/dispatch.h"
#include "cmd/quorvane-setup/enrol.h"
#include "cmd/quorvane-setup/identity_commands.h"
#include "cmd/quorvane-setup/patches.h"
#include "cmd/quorvane-setup/pull.h"
#include "cmd/quorvane-setup/push.h"
#include "cmd/quorvane-setup/reconcile.h"
#include "cmd/quorvane-setup/shared_profile.h"
#include "cmd/quorvane-setup/sync_command.h"
#include "cmd/quorvane-setup/trusted_registries.h"
#include "cmd/quorvane-setup/tui.h"

namespace quorvane::setupcli {

// The table is a function-local static, so it is built on the first call and every later call
// gives the same object. It is also what Main uses when its caller passes no Commands.
const Commands& ProgramCommands() {
  // Designated initializers must keep the order in which Commands declares its fields. A field
  // left out would still compile but hold an empty std::function, which throws
  // std::bad_function_call when called. Several fields share one signature, so the compiler would
  // not notice two of them swapped.
  static const Commands commands{
      .menu = RunMenu,
      .managed = RunManaged,
      .professional_managed = RunProfessionalManaged,
      .business_self_managed = RunBusinessSelfManaged,
      .business_managed = RunBusinessManaged,
      .business_profile = RunBusinessProfile,
      .business_activate = RunBusinessActivate,
      .business_deploy = RunBusinessDeploy,
      .business_shared_profile = RunSharedProfile,
      .business_reconcile_did = RunReconcileDID,
      .set_active = RunSetActive,
      .list_identities = RunListIdentities,
      .remove_identity = RunRemoveIdentity,
      .pull = RunPull,
      .push = RunPush,
      .remove = RunRemove,
      .update_dnssec = RunUpdateDNSSEC,
      .add_trust_registry = RunAddTrustRegistry,
      .add_trusted_registry = RunAddTrustedRegistry,
      .list_trusted_registries = RunListTrustedRegistries,
      .remove_trusted_registry = RunRemoveTrustedRegistry,
      .dnsrecords = RunDNSRecords,
      .sync = RunSync,
  };
  // The reference stays valid until the program exits, because the static is never rebuilt.
  return commands;
}

}  // namespace quorvane::setupcli
