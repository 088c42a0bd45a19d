/*
 * Makes the identity records that an enrolment stores in config.json, and changes or removes what
 * is stored there. The two builders only return an id with its record; saving it is left to the
 * caller. AssignOrgProfiles and ForgetProfile likewise change just the Config they are handed,
 * whereas MakeActive and RemoveIdentity go through config::Update and so change the file itself.
 * An id also names a folder below identities, which is why it is checked both when a record is
 * built and before one is removed.
 */
#include "internal/setup/identities.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "internal/config/environment.h"
#include "internal/didcore/resolve.h"
#include "internal/didcore/web_host.h"
#include "internal/setup/install.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::setup {

errors::Result<SelfHosted> SelfHostedDomain(std::string_view answer) {
  auto did = didcore::DIDForDomain(answer);
  if (!did) {
    return std::unexpected(std::move(did.error()));
  }
  // Braced initialisers are evaluated in order, so WebHost reads the DID before it is moved into
  // the second field.
  return SelfHosted{.domain = didcore::WebHost(*did), .did = std::move(*did)};
}

std::optional<config::Config> LoadConfigIfExists() {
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
  // `existing` is null when there is no configuration yet. The role is part of the lookup, so one
  // customer can hold an "org" and a "member" identity under separate ids.
  if (existing != nullptr) {
    if (auto held = existing->FindIdentityByCustomer(customer_id, role)) {
      id = held->id;
    }
  }
  if (id.empty()) {
    // An empty configuration stands in for a missing one, so a first id is made by the same path
    // as later ones.
    const config::Config none;
    id = (existing != nullptr ? *existing : none).NewIdentityID(config::IdentityIDForDID(org_did));
  }
  // Ids found in config.json are checked as well as fresh ones, since either would name a folder.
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
  // The first professional gets "professional". A second customer finds that id taken and gets one
  // made from the customer id, while enrolling either again finds its held id. The role is looked
  // up as empty because these records carry none.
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

void AssignOrgProfiles(config::Config& config, std::string_view identity_id, std::string_view org_did) {
  const std::string org_host = text::ToLowerASCII(didcore::WebHost(org_did));
  // An empty host would equal that of any profile whose DID gives no host, and would draw those
  // profiles in.
  if (org_host.empty()) {
    return;
  }
  for (auto& [name, profile] : config.profiles) {
    // Profiles already under an identity are left alone, so a repeated call does not move them.
    if (!profile.identity.empty() || profile.key_type == kKeyTypeIndividual) {
      continue;
    }
    const std::string host = text::ToLowerASCII(didcore::WebHost(profile.did));
    // The dot keeps the match on whole labels: for example.test, hr.example.test belongs to the
    // organisation and myexample.test does not.
    if (host == org_host || host.ends_with("." + org_host)) {
      profile.identity = std::string(identity_id);
    }
  }
}

errors::Result<std::string> IdentityHost(const config::Identity* identity) {
  if (identity == nullptr || identity->api_url.empty()) {
    auto resolved = config::ResolveEnvironment();
    if (!resolved) {
      return std::unexpected(std::move(resolved.error()));
    }
    return std::string(resolved->environment.APIHost());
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

// `name` is read again after the erase, so it must not be a reference to the key inside
// config.profiles.
std::optional<std::string> ForgetProfile(config::Config& config, const std::string& name) {
  config.profiles.erase(name);
  std::erase_if(config.email_map, [&](const auto& entry) { return entry.second == name; });
  if (config.active_profile != name) {
    return std::nullopt;
  }
  // Counted after the erase: of two profiles the other becomes active, while of three two are left
  // and the active name becomes empty.
  config.active_profile = config.profiles.size() == 1 ? config.profiles.begin()->first : std::string();
  return config.active_profile;
}

errors::Result<config::Config> MakeActive(std::string_view name) {
  config::Config saved;
  auto done = config::Update(config::ConfigPath(), [&](config::Config& c) -> errors::Status {
    if (auto set = c.SetActive(name); !set) {
      return set;
    }
    // Copied after the change, inside the update, and handed out only if the update succeeded, so
    // a failed save never passes for a saved configuration.
    saved = c;
    return {};
  });
  if (!done) {
    return std::unexpected(std::move(done.error()));
  }
  return saved;
}

errors::Result<config::Identity> FindRemovableIdentity(const config::Config& config, std::string_view id) {
  const config::Identity* identity = id.empty() ? nullptr : config.Identity(id);
  if (identity == nullptr) {
    return errors::Failf("no identity %q (have: %s)", id, text::Join(config.IdentityIDs(), ", "));
  }
  if (auto safe = config::CheckIdentityID(id); !safe) {
    return std::unexpected(std::move(safe.error()));
  }
  // The removal is tried on a copy, so Config::RemoveIdentity itself decides whether the identity
  // is still in use and `config` stays unchanged.
  config::Config trial = config;
  if (auto removed = trial.RemoveIdentity(id); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  return *identity;
}

errors::Status RemoveIdentity(std::string_view id) {
  auto removed = config::Update(config::ConfigPath(), [&](config::Config& fresh) -> errors::Status {
    // A check made by the caller earlier saw an older configuration; a profile may have been put
    // under this identity since.
    if (auto still = FindRemovableIdentity(fresh, id); !still) {
      return std::unexpected(std::move(still.error()));
    }
    return fresh.RemoveIdentity(id);
  });
  if (!removed) {
    return removed;
  }
  // The folder goes only after config.json no longer names it, so a failed update leaves both in
  // place. An error here is dropped: the identity is already removed, and at worst a folder that
  // no entry names is left over.
  std::error_code ignored;
  std::filesystem::remove_all(config::IdentityDir(config::QuorvaneDir(), id), ignored);
  return {};
}

}  // namespace quorvane::setup
