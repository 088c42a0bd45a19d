/*
 * Turns a push or a profile removal into terminal text and an exit status, and leaves the work
 * itself to publish::Push and setup::RemoveProfile. A push is one call whose result is mapped to 0
 * or 1. A removal has a fixed order: observe set-ups, finish rotations, load config.json, resolve
 * the name, ask, then remove. The ticket taken at the start is handed to the removal at the end,
 * which ties the change to the state the user was asked about.
 */
#include "cmd/quorvane-setup/push.h"

#include <iostream>
#include <system_error>

#include "cmd/quorvane-setup/identity.h"
#include "cmd/quorvane-setup/program.h"
#include "cmd/quorvane-setup/prompts.h"
#include "internal/config/key_folder.h"
#include "internal/config/lock.h"
#include "internal/console/progress.h"
#include "internal/console/safe_text.h"
#include "internal/publish/push.h"
#include "internal/setup/backup.h"
#include "internal/setup/deploy_files.h"
#include "internal/setup/home_document.h"
#include "internal/setup/home_setups.h"
#include "internal/setup/rotation_recovery.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::setupcli {
int RunPush(std::string_view selector) {
  auto pushed = publish::Push(
      {.home = config::QuorvaneDir(), .selector = std::string(selector), .client_for = IdentityClient},
      {std::cout, std::cerr});
  if (!pushed) {
    return ReportError(pushed.error());
  }
  // A selector that matches nothing is a successful result with matched false, so it needs its own
  // message. The failed flag then covers profiles that did match.
  if (!pushed->matched) {
    return ReportLine(console::Sprintf("Error: no profile matches '%s'\n", selector));
  }
  return pushed->failed ? 1 : 0;
}

int RunRemove(std::string_view id) {
  const std::filesystem::path config_path = config::ConfigPath();
  // Nothing is removed while a set-up runs, or when one ran while this asked.
  auto ticket = config::ObserveSetups(config::QuorvaneDir());
  if (!ticket) {
    return ReportError(ticket.error());
  }
  // Runs before config::Load, so the question is built from the config as it stands after any
  // rotation finished here.
  if (auto finished = setup::FinishRotations(config::QuorvaneDir(), *ticket, std::cout); !finished) {
    return ReportError(finished.error());
  }
  auto loaded = config::Load(config_path);
  if (!loaded) {
    return ReportError(loaded.error());
  }
  std::string name(id);
  if (!loaded->profiles.contains(name)) {
    auto mapped = loaded->email_map.find(name);
    if (mapped == loaded->email_map.end() || !loaded->profiles.contains(mapped->second)) {
      return ReportLine(console::Sprintf("Error: profile '%s' not found\n", id));
    }
    name = mapped->second;
  }
  // A copy, since the DID is needed again for the deploy list after the entry has been removed.
  const config::Profile profile = loaded->profiles.at(name);
  std::cout << console::Sprintf("  Removing profile: %s (DID: %s)\n", name, profile.did) << std::flush;
  // Keys the home's did.json lists as current are retired there, or the removed profile's signatures would
  // go on verifying as current and senders would encrypt to a key whose private half is gone.
  const std::filesystem::path backups = config::KeysDir(config::QuorvaneDir()) / setup::kBackupDirName;
  // Serves only the wording of the question; the report further down uses removed->retired, what
  // the removal says it did.
  const std::vector<std::string> retire = setup::KeysToRetire(config::QuorvaneDir(), *loaded, name);
  const std::string question =
      retire.empty()
          ? console::Sprintf("  Remove profile '%s' and delete its keys (an archive of them stays in %s)?", name,
                             backups)
          : console::Sprintf("  Remove profile '%s', retire its keys %s in %s (moved to keyHistory) and delete them "
                             "(an archive of them stays in %s)?",
                             name, text::Join(retire, ", "), config::QuorvaneDir() / config::kDocumentFileName,
                             backups);
  // An error here means no answer came and is reported as a failure, while a refusal is an answer
  // and exits with 0.
  auto confirmed = ConfirmOrEnded(question);
  if (!confirmed) {
    return ReportError(confirmed.error());
  }
  if (!*confirmed) {
    std::cout << "  Cancelled.\n" << std::flush;
    return 0;
  }
  // config.json first, under the set-up lock taken against what was seen before the question: a lock that
  // cannot be had or a save that fails leaves the profile whole, keys and all.
  const console::Progress progress{std::cout, std::cerr};
  // The lock keeps a pointer to the ticket, so the ticket must outlive this call. With
  // keep_user_documents set, the profile's folder under user/ stays.
  auto removed = setup::RemoveProfile({.name = name, .lock = {.seen = &*ticket}, .keep_user_documents = true},
                                      progress);
  if (!removed) {
    return ReportError(removed.error());
  }
  const std::optional<std::string>& now_active = removed->now_active;
  if (!removed->archive.empty()) {
    std::cout << console::Sprintf("  Keys archived: %s\n", removed->archive);
  }
  if (!removed->retired.empty()) {
    std::cout << console::Sprintf("  Keys retired in %s (moved to keyHistory): %s\n", removed->document,
                                  text::Join(removed->retired, ", "));
    if (removed->resigned) {
      std::cout << "  did.json.vrfy re-signed\n";
    }
  }
  std::cout << console::Sprintf("  Profile '%s' removed locally.\n", name);
  // Three states: no value prints nothing, a name is the profile now active, and an empty string
  // means that none is.
  if (now_active && !now_active->empty()) {
    std::cout << console::Sprintf("  Active profile is now '%s'.\n", *now_active);
  } else if (now_active) {
    std::cout << "  No profile is active now; choose one with: quorvane-setup --active PROFILE\n";
  }
  if (!removed->retired.empty()) {
    if (const auto files = setup::DeployedFiles(profile.did, removed->document); !files.empty()) {
      std::cout << "  Deploy these files to your web server so that the retirement is published:\n"
                << setup::DeployList(files, "    ");
    }
  }
  // The removal is local only, so a profile with a remote host gets a notice that its published
  // identity is still there.
  if (const std::string& host = removed->remote_host; !host.empty()) {
    std::cout << console::Sprintf("\n  Remote identity at https://users.%s/user/%s/ remains published.\n", host, name)
              << "  To permanently delete the remote registration, log into the dashboard\n"
              << console::Sprintf("  at https://%s/dashboard/user-login and use 'Delete Identity' (requires MFA).\n",
                                  host);
  }
  std::cout << std::flush;
  return 0;
}

}  // namespace quorvane::setupcli
