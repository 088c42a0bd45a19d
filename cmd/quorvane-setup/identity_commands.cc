/*
 * Carries out the three identity commands and returns the exit status of the run: 0 on success,
 * otherwise what ReportError gives. The two commands that rewrite config.json settle pending
 * rotations first and stop if that fails, while the listing only reads.
 */
#include "cmd/quorvane-setup/identity_commands.h"

#include <filesystem>
#include <iostream>
#include <string>

#include "cmd/quorvane-setup/identity.h"
#include "cmd/quorvane-setup/program.h"
#include "cmd/quorvane-setup/prompts.h"
#include "internal/config/config.h"
#include "internal/console/safe_text.h"
#include "internal/setup/identities.h"
#include "internal/setup/install.h"
#include "internal/setup/rotation_recovery.h"
#include "platform/text/format.h"

namespace quorvane::setupcli {

int RunSetActive(std::string_view profile) {
  // config.json is rewritten: a pending rotation or addition is finished (or cleared) first.
  if (auto finished = setup::FinishRotations(config::QuorvaneDir(), std::cout); !finished) {
    return ReportError(finished.error());
  }
  auto report = SetActiveProfile(profile);
  if (!report) {
    return ReportError(report.error());
  }
  std::cout << *report << std::flush;
  return 0;
}

int RunListIdentities() {
  auto loaded = config::Load(config::ConfigPath());
  if (!loaded) {
    return ReportError(loaded.error());
  }
  if (const std::string banner = setup::EnvBanner(); !banner.empty()) {
    std::cout << console::Sprintf("  %s\n", banner);
  }
  // A configuration without identities is a normal state, so it ends with status 0 and no table.
  if (loaded->identities.empty()) {
    std::cout << "  No identities: this installation is self-managed (no Quorvane credential).\n" << std::flush;
    return 0;
  }
  // The optional is kept in a variable because the view passed below points into its id.
  const auto active = loaded->ActiveIdentity();
  std::cout << IdentityTable(*loaded, active ? std::string_view(active->id) : std::string_view()) << "\n"
            << std::flush;
  return 0;
}

int RunRemoveIdentity(std::string_view id) {
  // config.json is rewritten: a pending rotation or addition is finished (or cleared) first.
  if (auto finished = setup::FinishRotations(config::QuorvaneDir(), std::cout); !finished) {
    return ReportError(finished.error());
  }
  const std::filesystem::path path = config::ConfigPath();
  auto loaded = config::Load(path);
  if (!loaded) {
    return ReportError(loaded.error());
  }
  // An unknown id or one still in use is refused here, before the user is asked anything.
  auto identity = setup::FindRemovableIdentity(*loaded, id);
  if (!identity) {
    return ReportError(identity.error());
  }
  std::cout << console::Sprintf("  Removing identity %s (%s, %s)\n", id, identity->Label(), identity->did);
  if (!ConfirmAction("  Are you sure?")) {
    return ReportError(errors::New("cancelled"));
  }
  // Only the id is handed over: the configuration loaded above served the question and may be out
  // of date by the time it is answered.
  if (auto removed = setup::RemoveIdentity(id); !removed) {
    return ReportError(removed.error());
  }
  std::cout << console::Sprintf("  Identity %s removed. The account itself still exists on the service.\n", id)
            << std::flush;
  return 0;
}

}  // namespace quorvane::setupcli
