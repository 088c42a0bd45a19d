/*
 * Builds and checks the identity records an enrolment yields, and renders what the command line
 * shows of identities and profiles. Both record builders take the same path: fill in the record,
 * reuse the id already held for that customer or pick a new one, then check the id before handing
 * the pair back. The builders store nothing; SetActiveProfile is the function here that writes
 * config.json, while ForgetProfile changes only the object it is given. Failures come back as
 * results, and no function here prints.
 */
#include "cmd/quorvane-setup/identity.h"

#include <algorithm>
#include <vector>

#include "cmd/quorvane-setup/program.h"
#include "internal/config/environment.h"
#include "internal/console/safe_text.h"
#include "internal/didcore/resolve.h"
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
  // The cut-off leaves at least half of a token hidden: at 24 bytes, 8 are shown in front and 4
  // behind, so 12 stay masked. It also keeps the size() - 4 below from wrapping round.
  if (token.size() < kShownTokenMinimum) {
    return "****";
  }
  return std::string(token.substr(0, 8)) + "…" + std::string(token.substr(token.size() - 4));
}

errors::Result<SelfHosted> SelfHostedDomain(std::string_view answer) {
  auto did = didcore::DIDForDomain(answer);
  if (!did) {
    return std::unexpected(std::move(did.error()));
  }
  // Members are initialised in the order written, so the host is read from the DID before the DID
  // is moved out. Swapping them would read a moved-from string.
  return SelfHosted{.domain = WebHost(*did), .did = std::move(*did)};
}

std::optional<config::Config> LoadConfigIfExists() {
  // Every load error becomes nullopt, so a caller cannot tell an absent file from one that failed
  // to load. Commands that must report the reason call config::Load themselves.
  auto loaded = config::Load(config::ConfigPath());
  if (!loaded) {
    return std::nullopt;
  }
  return std::move(*loaded);
}

errors::Result<config::IdentityEntry> BusinessIdentity(const config::Config* existing, std::string_view role,
                                                       std::string_view org_did, std::string_view did,
                                                       std::string_view customer_id, std::string_view token,
                                                       std::string_view host) {
  config::Identity identity{
      .kind = "business",
      .role = std::string(role),
      .did = std::string(did),
      .org_did = std::string(org_did),
      .customer_id = std::string(customer_id),
      .api_token = std::string(token),
      .api_url = "https://" + std::string(host),
  };
  std::string id;
  // The match is on customer and role together, so an organisation and a member of the same
  // customer keep separate records, while enrolling the same pair again keeps its id.
  if (existing != nullptr) {
    if (auto held = existing->FindIdentityByCustomer(customer_id, role)) {
      id = held->id;
    }
  }
  if (id.empty()) {
    // The empty configuration stands in when there is none, so that NewIdentityID runs either way
    // and simply finds no id taken. With "acme.example" already taken, the same host gives
    // "acme.example-2".
    const config::Config none;
    id = (existing != nullptr ? *existing : none).NewIdentityID(config::IdentityIDForDID(org_did));
  }
  // A reused id is checked as well as a new one, because it comes from a file that can be edited
  // by hand. A held ".." therefore fails the call and is not replaced by a fresh id.
  if (auto safe = config::CheckIdentityID(id); !safe) {
    return std::unexpected(std::move(safe.error()));
  }
  return config::IdentityEntry{std::move(id), std::move(identity)};
}

errors::Result<config::IdentityEntry> ProfessionalIdentity(const config::Config* existing, std::string_view did,
                                                           std::string_view customer_id, std::string_view token,
                                                           std::string_view host) {
  config::Identity identity{
      .kind = "professional",
      .did = std::string(did),
      .customer_id = std::string(customer_id),
      .api_token = std::string(token),
      .api_url = "https://" + std::string(host),
  };
  std::string id;
  // A customer already held keeps its id. Otherwise, if "professional" belongs to someone else,
  // the id comes from the customer id, so "U2" gives "u2". In the remaining cases the id stays
  // empty and becomes "professional" below.
  if (existing != nullptr) {
    if (auto held = existing->FindIdentityByCustomer(customer_id, "")) {
      id = held->id;
    } else if (existing->Identity("professional") != nullptr) {
      id = existing->NewIdentityID(customer_id);
    }
  }
  if (id.empty()) {
    id = "professional";
  }
  if (auto safe = config::CheckIdentityID(id); !safe) {
    return std::unexpected(std::move(safe.error()));
  }
  return config::IdentityEntry{std::move(id), std::move(identity)};
}

std::string IdentityHost(const config::Identity* identity) {
  // The environment is consulted only when the identity has no api_url of its own. If its name
  // cannot be parsed, the production host is used.
  if (identity == nullptr || identity->api_url.empty()) {
    auto environment = config::ParseEnvironment(setup::MustEnv());
    return std::string(environment ? environment->APIHost() : config::Environment::Prod().APIHost());
  }
  std::string_view host = identity->api_url;
  if (host.starts_with("https://")) {
    host.remove_prefix(8);
  }
  if (host.starts_with("http://")) {
    host.remove_prefix(7);
  }
  return std::string(host);
}

setup::APIClient IdentityClient(const config::Identity& identity) {
  return setup::NewAPIClient(IdentityHost(&identity), identity.api_token);
}

errors::Result<std::string> SetActiveProfile(std::string_view name) {
  config::Config saved;
  auto done = config::Update(config::ConfigPath(), [&](config::Config& c) -> errors::Status {
    if (auto set = c.SetActive(name); !set) {
      return set;
    }
    // The copy is taken inside the update, so the report describes the configuration this call
    // changed and not one that another process saved afterwards.
    saved = c;
    return {};
  });
  if (!done) {
    return std::unexpected(std::move(done.error()));
  }
  const config::Profile& profile = saved.profiles.at(std::string(name));
  std::string report = console::Sprintf("  Active profile: %s (%s, %s)\n", name, profile.did, profile.key_type);
  // A profile whose identity is empty or names no held identity gets the "none" line. When the
  // configuration holds no identities at all, neither line is added.
  if (auto identity = saved.ActiveIdentity()) {
    report += console::Sprintf("  Identity:       %s — %s\n", identity->id, identity->identity.Label());
  } else if (!saved.identities.empty()) {
    report += "  Identity:       none (this profile is not under any credential)\n";
  }
  return report;
}

std::optional<std::string> ForgetProfile(config::Config& config, const std::string& name) {
  // The name is compared again after this erase, so it must not refer to the key stored in
  // config.profiles.
  config.profiles.erase(name);
  std::erase_if(config.email_map, [&](const auto& entry) { return entry.second == name; });
  if (config.active_profile != name) {
    return std::nullopt;
  }
  // A single remaining profile becomes active by itself; with none or several left the active name
  // is emptied, since there is no obvious choice. The caller gets the new name, or nullopt when
  // the active profile was not the one forgotten.
  config.active_profile = config.profiles.size() == 1 ? config.profiles.begin()->first : std::string();
  return config.active_profile;
}

std::string IdentityTable(const config::Config& config, std::string_view active_id) {
  std::string out;
  for (const std::string& id : config.IdentityIDs()) {
    const config::Identity& identity = *config.Identity(id);
    out += console::Sprintf("  %s: %s%s\n", id, identity.Label(), id == active_id ? "  ← active" : "");
    out += console::Sprintf("    DID:      %s\n", identity.did);
    // The organisation is left out when it equals the DID just printed, as it does for an
    // organisation's own identity.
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
    // This also catches a profile that names an identity no longer held, not just one with an
    // empty identity.
    if (config.IdentityFor(profile) == nullptr) {
      loose.push_back(name);
    }
  }
  std::sort(loose.begin(), loose.end());
  if (!loose.empty()) {
    out += console::Sprintf("  Profiles under no identity: %s\n", text::Join(loose, ", "));
  }
  // The caller adds the final line end itself, so those of the last line are dropped here.
  while (out.ends_with('\n')) {
    out.pop_back();
  }
  return out;
}

errors::Status CheckAccountID(std::string_view what, std::string_view id) {
  return setup::CheckAccountID(what, id);  // the one rule, which answers of the enrolment service pass too
}

}  // namespace quorvane::setupcli
