// The section "Member Sync: <id>": what the member sync pass last recorded for one member identity.
#include <string>

#include "cmd/quorvane-check/checks.h"
#include "internal/console/safe_text.h"
#include "internal/sync/state.h"
#include "platform/text/format.h"

namespace quorvane::check {

// Prints who the member is, then turns the sync state stored for this identity under `home` into
// report lines. An id that fails its check, a state that cannot be read and a pass that never ran
// each end the section early, because nothing recorded would be left to show. After that the parts
// are independent: the result of the last pass, the member's status, the waiting grants and the
// installed ones each add their own lines, so a failed pass still shows the rest.
void CheckMemberSync(const config::Config& config, std::string_view id, const std::filesystem::path& home,
                     Report& report) {
  const config::Identity* identity = config.Identity(id);
  if (identity == nullptr || !identity->member) {
    return;  // only member identities, which have their member block, come here
  }
  report.Info(console::SprintfBlanked("Member: %s <%s>", identity->member->did, identity->member->email));
  report.Info(console::SprintfBlanked("Org:    %s", identity->org_did));

  // The id is checked before it is used to locate the state file.
  if (auto safe = config::CheckIdentityID(id); !safe) {
    report.Fail(safe.error().Text());
    return;
  }
  auto state = sync::LoadState(home, id);
  if (!state) {
    report.Warn(console::SprintfBlanked("Cannot read %s: %v", sync::StateFileFor(home, id), state.error()));
    return;
  }
  if (state->last_run.empty()) {
    report.Warn("Sync agent has never run — start quorvane-service or run: quorvane-setup --sync");
    return;
  }
  // A recorded error decides the result alone; `last_ok` is printed only without one.
  if (!state->last_error.empty()) {
    report.Fail(console::SprintfBlanked("Last sync failed (%s): %s", state->last_run, state->last_error));
  } else {
    report.Ok(console::SprintfBlanked("Last sync OK at %s", state->last_ok));
  }

  const std::string& status = state->member_status;
  if (status == "active") {
    report.Ok("Business reports this member as active");
  } else if (status == "suspended") {
    report.Fail("Business has suspended this member — signing is refused until reactivated");
  } else if (!status.empty()) {
    report.Warn(console::SprintfBlanked("Member status: %s", status));
  } else {
    report.Warn("Member status not yet known");
  }

  if (!state->pending.empty()) {
    std::string list = "[";
    // Entries "a" and "b" give "[a b]": the first gets no leading space.
    for (std::size_t i = 0; i < state->pending.size(); ++i) {
      list += (i > 0 ? " " : "") + state->pending[i];
    }
    report.Warn(console::SprintfBlanked("Grants waiting to be installed: %s", list + "]"));
  }
  for (const auto& [profile, grant] : state->grants) {
    report.Ok(
        console::SprintfBlanked("Shared profile '%s' installed (v%d, %s)", profile, grant.version, grant.installed_at));
  }
}

}  // namespace quorvane::check
