/*
 * Carries out a self-hosted set-up, a profile removal and a switch of the active profile for the
 * full-screen menu, and binds the menu's ten operation slots to their functions. The three
 * operations hand the real work to shared code, stop with Failed at the first error and otherwise
 * compose a summary line by line. Step lines of the installer and the removal go into a DevNull,
 * while what a pending rotation says is collected in a local stream and returned as the outcome's
 * output. No state is kept here between calls.
 */
#include "cmd/quorvane-setup/tui_operations.h"

#include <sstream>

#include "cmd/quorvane-setup/identity.h"
#include "cmd/quorvane-setup/prompts.h"
#include "internal/console/progress.h"
#include "internal/console/safe_text.h"
#include "internal/setup/home_setups.h"
#include "internal/setup/install.h"
#include "internal/setup/rotation_recovery.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::setupcli {

// Input errors are returned before the installer is called. After that, two of its errors are
// reworded to name the form field that answers them, and the summary follows from whether a new
// DID was made or a key was added to an existing document.
OperationOutcome DoSelfManagedSetup(const SelfManagedInput& in, const setup::AnchorOptions& anchor) {
  auto self = SelfHostedDomain(in.domain);
  if (!self) {
    return Failed(self.error());
  }
  // The key added to a document the domain has already: its type as the profile form reads it, its name
  // checked as every profile name.
  std::optional<setup::AddedKey> added_key;
  // With both fields empty added_key stays unset, and a domain that has a document already is then
  // reported through KeyPurposeNeeded below. Either field alone is enough to ask for a key.
  if (!in.key_type.empty() || !in.key_name.empty()) {
    // Only the first letter decides, in either case: "P" and "personal" give a personal key, while
    // "dept" and an empty type give a department key. A name without a type therefore means a
    // department.
    const bool personal = text::ToLowerASCII(in.key_type).starts_with("p");
    if (!in.key_name.empty() && !ValidateLabel(in.key_name)) {
      return Failed(
          errors::Failf("invalid profile name '%s' (must be lowercase letters/digits)", in.key_name).error());
    }
    // A personal key may go without a name, which is why the name's form is tested above only when
    // there is one.
    if (!personal && in.key_name.empty()) {
      return Failed(errors::Fail("a department key needs its Profile Name").error());
    }
    added_key = setup::AddedKey{
        .key_type = std::string(personal ? setup::kKeyTypePersonal : setup::kKeyTypeDepartment),
        .name = in.key_name};
  }
  DevNull devnull;
  std::ostringstream said;  // what finishing a pending rotation said
  const console::Progress progress{.out = devnull, .recovery = said};
  // is_new_did is what the request assumes. The installer returns its own info, and that copy is
  // the one to read afterwards.
  auto installed = setup::SetUpSelfManaged({.info = {.domain = self->domain,
                                                     .display_name = in.full_name,
                                                     .email = in.email,
                                                     .org_name = in.organisation,
                                                     .did = self->did,
                                                     .has_dnssec = in.dnssec,
                                                     .trust_registry_did = in.trust_registry_did,
                                                     .trust_registry_api = in.trust_registry_api,
                                                     .key_type = std::string(setup::kKeyTypeOrg),
                                                     .profile_id = "active",
                                                     .is_new_did = true},
                                            .added_key = std::move(added_key),
                                            .nothing_published = in.nothing_published,
                                            .anchor = anchor},
                                           progress);
  if (!installed) {
    // The specific errors are looked for first, since the general return below would pass them on
    // without telling the user which field to fill in.
    if (const auto* needed = errors::Find<setup::KeyPurposeNeeded>(installed.error())) {
      // The command line asks for the key at this point; the form has its two fields for it.
      return Failed(errors::Fail(console::Sprintf("%s has a DID document already (%s): a new key is added to it. "
                                                  "Fill in Key Type (department or personal) and Profile Name, "
                                                  "then submit again; nothing was changed",
                                                  needed->did, needed->where))
                        .error());
    }
    if (const auto* unchecked = errors::Find<setup::UncheckedAddress>(installed.error())) {
      // As the command line asks whether nothing is published there, the form has its field for it.
      return Failed(errors::Fail(console::Sprintf("%s; nothing was changed. When nothing is published there yet, "
                                                  "answer y at Nothing Published and submit again",
                                                  unchecked->why))
                        .error());
    }
    return Failed(installed.error());
  }
  const setup::UserInfo& info = installed->info;
  // An added key is described from the returned info, because the profile id need not be what was
  // typed: a personal key's name may be blank.
  if (!info.is_new_did) {
    return {.summary = console::Sprintf("Domain:   %s\nDID:      %s\nProfile:  %s\nKey type: %s", info.domain,
                                        info.did, info.profile_id, info.key_type),
            .output = said.str()};
  }
  std::string summary =
      console::Sprintf("Domain:   %s\nDID:      %s\nProfile:  active\nKey type: org", self->domain, self->did);
  if (in.dnssec) {
    summary += "\nDNSSEC:   enabled";
  }
  // This value is appended by hand and not through Sprintf, so it is passed through Safe here.
  if (!in.trust_registry_did.empty()) {
    summary += "\nTrust Registry: " + console::Safe(in.trust_registry_did);
  }
  return {.summary = std::move(summary), .output = said.str()};
}

OperationOutcome DoRemoveProfile(const std::string& name) {
  DevNull devnull;
  std::ostringstream said;  // what finishing a pending rotation said
  const console::Progress progress{.out = devnull, .recovery = said};
  // The user confirmed before: no question comes after the lock.
  auto removed = setup::RemoveProfile({.name = name}, progress);
  if (!removed) {
    return Failed(removed.error());
  }
  // A removal can succeed and still keep the folders; the reason then takes the place of
  // "deleted". Archive and retired keys are appended to this same string, so they follow the Keys
  // line in that order.
  std::string keys =
      removed->folders_kept ? console::Sprintf("kept (%v)", *removed->folders_kept) : std::string("deleted");
  if (!removed->archive.empty()) {
    keys += console::Sprintf("\nArchive:  %s", removed->archive);
  }
  std::string note;
  // The one host serves two addresses: "api.example.test" gives users.api.example.test for the
  // published copy and api.example.test for the dashboard. Without a remote host there is no note.
  if (!removed->remote_host.empty()) {
    const std::string& host = removed->remote_host;
    note = console::Sprintf(
        "\n\nRemote:   https://users.%s/user/%s/ still published.\n          To permanently delete, log into\n"
        "          https://%s/dashboard/user-login\n          and use 'Delete Identity' (requires MFA).",
        host, name, host);
  }
  if (!removed->retired.empty()) {
    std::string listed;
    for (const std::string& fragment : removed->retired) {
      // Each fragment goes through Safe on its own before the joined list is handed to Sprintf as
      // Own; two fragments a and b read "a, b".
      listed += (listed.empty() ? "" : ", ") + console::Safe(fragment);
    }
    keys += console::Sprintf("\nRetired:  %s in %s\n          (moved to keyHistory; deploy did.json)",
                             console::Own{listed}, removed->document);
  }
  std::string active;
  // Three outcomes are told apart: unset adds no line, an empty name says that no profile is
  // active now, and a name says which one took over.
  if (removed->now_active) {
    active = "\nActive:   " + (removed->now_active->empty() ? std::string("none (choose one with Switch Active Profile)")
                                                             : console::Safe(*removed->now_active));
  }
  return {.summary = console::Sprintf("Removed:  %s\nDID:      %s\nKeys:     %s\nConfig:   updated%s%s", name,
                                      removed->profile.did, console::Own{keys}, console::Own{active},
                                      console::Own{note}),
          .output = said.str()};
}

OperationOutcome DoSwitchProfile(const std::string& name) {
  std::ostringstream said;  // what finishing a pending rotation said
  // Pending rotations are finished before the switch, and a failure there returns with the active
  // profile not yet touched.
  if (auto finished = setup::FinishRotations(config::QuorvaneDir(), said); !finished) {
    return Failed(finished.error());
  }
  auto report = SetActiveProfile(name);
  if (!report) {
    return Failed(report.error());
  }
  std::string summary = std::move(*report);
  // Only line breaks at the end are cut; the report's leading blanks stay in the summary.
  while (!summary.empty() && summary.back() == '\n') {
    summary.pop_back();
  }
  return {.summary = std::move(summary), .output = said.str()};
}

MenuOperations MenuOperationsForRun() {
  MenuOperations ops;
  // A default argument is not part of a function's type, so a slot called without an anchor needs
  // this lambda to supply it. The same holds for update_dnssec, whose default reads the
  // environment anew at each call.
  ops.self_managed = [](const SelfManagedInput& in) { return DoSelfManagedSetup(in); };
  ops.managed = DoManagedSetup;
  ops.add_profile = DoAddProfile;
  ops.activate = DoActivate;
  ops.deploy = DoDeploySetup;
  ops.pull = MenuPull;
  ops.remove_profile = DoRemoveProfile;
  ops.update_dnssec = [] { return MenuUpdateDNSSEC(); };
  ops.dns_records = MenuDNSRecords;
  ops.switch_profile = DoSwitchProfile;
  return ops;
}

}  // namespace quorvane::setupcli
