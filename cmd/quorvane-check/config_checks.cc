// The identity overview and the sections "config.json" and "Identities": the loaded configuration alone,
// no disk, no network.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cmd/quorvane-check/checks.h"
#include "internal/console/safe_text.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::check {
// Only the part up to and including the first underscore is shown, so the rest of the token stays
// out of the report. The underscore has to sit at index 1 to 4: "ab_xyz" gives "ab_…", while
// "_xyz", "abcde_x" (index 5) and an empty token all give "(no stack prefix)".
std::string TokenPrefix(std::string_view token) {
  const std::size_t underscore = token.find('_');
  if (underscore == std::string_view::npos || underscore < 1 || underscore > 4) {
    return "(no stack prefix)";
  }
  return std::string(token.substr(0, underscore + 1)) + "…";
}

// Accepts exactly "3.0" to "3.5". The length test turns away "3.10" and "3", and also keeps the
// indexing in range. The upper digit is fixed here, while CheckConfigStructure prints
// config::kConfigVersion as the upper end, so a new version needs both changed together.
bool IsKnownVersion(std::string_view version) {
  return version.size() == 3 && version[0] == '3' && version[1] == '.' && version[2] >= '0' && version[2] <= '5';
}

// Gathers the whole text and hands it over in one Plain call, without a verdict. Names that lead
// nowhere are shown as they stand or lose their detail lines; CheckConfigStructure and
// CheckIdentities are what report them.
void ShowSigningIdentity(const config::Config& config, Report& report) {
  std::string out;
  if (!config.email_map.empty()) {
    out += "Email → Signing Profile:\n";
    out += std::string(50, '-') + "\n";
    for (const auto& [address, name] : config.email_map) {
      out += console::SprintfBlanked("  %s\n", address);
      out += console::SprintfBlanked("    → profile: %s%s\n", name, name == config.active_profile ? " ← active" : "");
      // A mapping to a profile that does not exist keeps its two lines and only lacks the did.
      if (auto it = config.profiles.find(name); it != config.profiles.end()) {
        out += console::SprintfBlanked("      did: %s\n", it->second.did);
      }
    }
    out += "\n";
  }
  out += console::SprintfBlanked("Active profile: %s\n", config.active_profile);
  if (auto it = config.profiles.find(config.active_profile); it != config.profiles.end()) {
    const config::Profile& p = it->second;
    out += console::SprintfBlanked("  DID:     %s\n", p.did);
    out += console::SprintfBlanked("  Key:     #%s\n", p.key_id);
    out += console::SprintfBlanked("  Type:    %s\n", p.key_type);
    // The pointer is null when no identity is found for the profile, and the line is then left
    // out.
    if (const config::Identity* identity = config.IdentityFor(p)) {
      out += console::SprintfBlanked("  Identity: %s (%s)\n", p.identity, identity->Label());
    }
  }
  out += "\n";
  report.Plain(out);
}

// The checks run on after a failure, so one run lists several faults. The exception is an empty
// profiles map, which ends the function.
void CheckConfigStructure(const config::Config& config, Report& report) {
  const std::string latest(config::kConfigVersion);
  if (config.version.empty()) {
    report.Fail("Missing 'version' field");
  } else if (IsKnownVersion(config.version)) {
    // The version field still holds what the file said, even when the configuration was converted
    // on reading, so the message can print both the old and the current version.
    if (config.Converted()) {
      report.Warn(console::SprintfBlanked("Version: %s on disk, read as %s — any quorvane-setup command rewrites it",
                                          config.version, latest));
    } else {
      report.Ok(console::SprintfBlanked("Version: %s", config.version));
    }
  } else {
    report.Warn(console::SprintfBlanked("Version: %s (expected 3.0 to %s)", config.version, latest));
  }

  if (config.display_name.empty()) {
    report.Warn("Missing or empty 'displayName'");
  } else {
    report.Ok(console::SprintfBlanked("Display name: %s", config.display_name));
  }

  // Having no identities is a mode of its own and not a fault, hence Ok.
  if (config.identities.empty()) {
    report.Ok("Mode: SELF-MANAGED (no identities)");
  } else {
    const std::vector<std::string> ids = config.IdentityIDs();
    report.Ok(console::SprintfBlanked("Mode: MANAGED (%d identit%s: %s)", ids.size(), ids.size() == 1 ? "y" : "ies",
                                      text::Join(ids, ", ")));
  }

  // The checks below all look into profiles. Going on with an empty map would add a failure for
  // the active profile and one for each email mapping, all from the same cause.
  if (config.profiles.empty()) {
    report.Fail("Missing or empty 'profiles' dictionary");
    return;
  }
  const std::vector<std::string> names = SortedProfileNames(config);
  report.Ok(console::SprintfBlanked("Profiles: %d defined (%s)", names.size(), text::Join(names, ", ")));

  if (config.active_profile.empty()) {
    report.Fail("Missing 'activeProfile' field");
  } else if (config.profiles.contains(config.active_profile)) {
    report.Ok(console::SprintfBlanked("Active profile: %s → exists", config.active_profile));
  } else {
    report.Fail(console::SprintfBlanked("Active profile '%s' not found in profiles", config.active_profile));
  }

  if (!config.email_map.empty()) {
    // Each broken mapping gets its own Fail, and the summary appears only when none is broken:
    // three mappings with one bad name give one Fail and no Ok.
    bool all_valid = true;
    for (const auto& [address, name] : config.email_map) {
      if (!config.profiles.contains(name)) {
        report.Fail(console::SprintfBlanked("emailMap: '%s' → profile '%s' does not exist", address, name));
        all_valid = false;
      }
    }
    if (all_valid) {
      report.Ok(console::SprintfBlanked("emailMap: %d mapping(s), all valid", config.email_map.size()));
    }
  }

  // Counts profiles by the key type as written. operator[] starts a new type at 0, and an
  // unfamiliar type is counted like the others, since nothing here judges it.
  std::map<std::string, int> per_type;
  for (const auto& [name, profile] : config.profiles) {
    per_type[profile.key_type]++;
  }
  std::vector<std::string> counts;
  for (const auto& [type, n] : per_type) {
    counts.push_back(console::SprintfBlanked("%d %s", n, type));
  }
  std::ranges::sort(counts);  // as texts: a count of 10 sorts before a count of 2
  report.Ok(console::SprintfBlanked("Profile types: %s", text::Join(counts, ", ")));
}

// Checks the links in both directions: first from each identity to its token and profiles, then
// from each profile back to its identity. The second pass finds profiles whose identity is
// missing, which the first cannot see.
void CheckIdentities(const config::Config& config, config::Environment environment, Report& report) {
  const std::optional<config::IdentityEntry> active = config.ActiveIdentity();
  for (const std::string& id : config.IdentityIDs()) {
    // The dereference relies on the id coming from IdentityIDs of the same configuration. The
    // identity name in the second loop comes from a profile instead, so there the pointer is
    // tested for null.
    const config::Identity& identity = *config.Identity(id);
    const bool is_active = active && active->id == id;
    report.Ok(
        console::SprintfBlanked("%s: %s — %s%s", id, identity.Label(), identity.did, is_active ? " ← active" : ""));

    // The chain reports at most one problem for each identity, the kind first. A business member
    // without a member block is therefore not also told about a missing orgDid.
    if (identity.kind != "business" && identity.kind != "professional") {
      report.Fail(console::SprintfBlanked("  kind %q is not professional or business", identity.kind));
    } else if (identity.kind == "business" && identity.role == "member" &&
               (!identity.member || identity.member->uuid.empty())) {
      report.Fail("  membership without a member block — re-run the invite");
    } else if (identity.kind == "business" && identity.org_did.empty()) {
      report.Warn("  no orgDid recorded");
    }

    if (identity.api_token.empty()) {
      report.Fail("  no token — enrolment did not finish; run quorvane-setup --managed again");
    } else {
      const config::Environment issued = config::EnvironmentOfToken(identity.api_token);
      // A mismatch is claimed only when both environments are known. If either is empty, the token
      // is listed as information.
      if (!issued.empty() && !environment.empty() && issued != environment) {
        report.Fail(console::SprintfBlanked("  token was issued by %s but this installation is %s", issued.String(),
                                            environment.String()));
      } else {
        report.Info(
            console::SprintfBlanked("  token: %s, customer %s", TokenPrefix(identity.api_token), identity.customer_id));
      }
    }

    const std::vector<std::string> profiles = config.ProfilesOf(id);
    if (profiles.empty()) {
      report.Warn("  no profile signs under this identity");
    } else {
      report.Info("  profiles: " + text::Join(profiles, ", "));
    }
  }

  // With no identities the loop above does nothing, yet each profile without an identity still
  // fails here. The caller decides whether this section applies to a self-managed configuration.
  for (const std::string& name : SortedProfileNames(config)) {
    const config::Profile& profile = config.profiles.at(name);
    if (profile.identity.empty()) {
      report.Fail(
          console::SprintfBlanked("Profile '%s' names no identity — it cannot publish; re-run its setup", name));
    } else if (config.Identity(profile.identity) == nullptr) {
      report.Fail(console::SprintfBlanked("Profile '%s' names identity '%s', which config.json does not have", name,
                                          profile.identity));
    }
  }
}

}  // namespace quorvane::check
