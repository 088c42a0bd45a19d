#include "cmd/quorvane-setup/identity.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "cmd/quorvane-setup/program.h"
#include "internal/config/environment.h"
#include "internal/console/safe_text.h"
#include "internal/setup/answer_checks.h"
#include "internal/setup/install.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::setupcli {
namespace {

// The shortest token whose ends are shown; shorter ones would give most of themselves away.
constexpr std::size_t kShownTokenMinimum = 24;

}  // namespace

std::string MaskToken(std::string_view token) {
  if (token.empty()) {
    return "(none)";
  }
  if (token.size() < kShownTokenMinimum) {
    return "****";
  }
  return std::string(token.substr(0, 8)) + "…" + std::string(token.substr(token.size() - 4));
}

setup::APIClient IdentityClient(const config::Identity& identity) {
  auto host = IdentityHost(&identity);
  if (!host) {
    ReportError(host.error());
    std::exit(1);
  }
  return setup::NewAPIClient(*host, identity.api_token);
}

errors::Result<std::string> SetActiveProfile(std::string_view name) {
  auto made = setup::MakeActive(name);
  if (!made) {
    return std::unexpected(std::move(made.error()));
  }
  const config::Config& saved = *made;
  const config::Profile& profile = saved.profiles.at(std::string(name));
  std::string report = console::Sprintf("  Active profile: %s (%s, %s)\n", name, profile.did, profile.key_type);
  if (auto identity = saved.ActiveIdentity()) {
    report += console::Sprintf("  Identity:       %s — %s\n", identity->id, identity->identity.Label());
  } else if (!saved.identities.empty()) {
    report += "  Identity:       none (this profile is not under any credential)\n";
  }
  return report;
}

std::string IdentityTable(const config::Config& config, std::string_view active_id) {
  std::string out;
  for (const std::string& id : config.IdentityIDs()) {
    const config::Identity& identity = *config.Identity(id);
    out += console::Sprintf("  %s: %s%s\n", id, identity.Label(), id == active_id ? "  ← active" : "");
    out += console::Sprintf("    DID:      %s\n", identity.did);
    if (!identity.org_did.empty() && identity.org_did != identity.did) {
      out += console::Sprintf("    Org:      %s\n", identity.org_did);
    }
    out += console::Sprintf("    Customer: %s\n", identity.customer_id);
    out += console::Sprintf("    Token:    %s\n", MaskToken(identity.api_token));
    if (identity.member) {
      out += console::Sprintf("    Member:   %s <%s>\n", identity.member->slug, identity.member->email);
    }
    const std::vector<std::string> profiles = config.ProfilesOf(id);
    out +=
        console::Sprintf("    Profiles: %s\n", profiles.empty() ? std::string("(none)") : text::Join(profiles, ", "));
  }
  std::vector<std::string> loose;
  for (const auto& [name, profile] : config.profiles) {
    if (config.IdentityFor(profile) == nullptr) {
      loose.push_back(name);
    }
  }
  std::sort(loose.begin(), loose.end());
  if (!loose.empty()) {
    out += console::Sprintf("  Profiles under no identity: %s\n", text::Join(loose, ", "));
  }
  while (out.ends_with('\n')) {
    out.pop_back();
  }
  return out;
}

errors::Status CheckAccountID(std::string_view what, std::string_view id) {
  return setup::CheckAccountID(what, id);  // the one rule, which answers of the enrolment service pass too
}

}  // namespace quorvane::setupcli
