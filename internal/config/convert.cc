/*
 * Reads the top-level enrolment keys of a config that has no identities and folds them, with its
 * profiles, into a single identity. ReadLegacyKeys collects the keys leniently; Convert then
 * settles on a member, a lone professional, or an organisation whose DID comes from OrgDID. Each
 * refusal in Convert returns before the first write to the config, so a failed call leaves it as
 * it was.
 */
#include "internal/config/convert.h"

#include <set>
#include <string>
#include <vector>

#include "internal/config/strings.h"
#include "platform/json/binding.h"
#include "platform/text/strings.h"

namespace quorvane::config::internal {
namespace {

// ReadText sets `out` when `v` is a string; null and other kinds leave it.
void ReadText(const json::Value& v, std::string& out) {
  if (v.is_string()) {
    out = v.text();
  }
}

// Null clears a block read earlier, another non-object leaves it, and an object is merged into it.
// So "member" and "Member" in one file fill one block, the later one overriding only the fields it
// gives as strings.
void ReadMember(const json::Value& v, std::optional<MemberConfig>& out) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  if (!v.is_object()) {
    return;
  }
  // Even an empty object makes a block, which IsSet counts as an enrolment.
  if (!out) {
    out.emplace();
  }
  for (const auto& [key, item] : v.members()) {
    if (text::EqualFoldASCII(key, "uuid")) {
      ReadText(item, out->uuid);
    } else if (text::EqualFoldASCII(key, "slug")) {
      ReadText(item, out->slug);
    } else if (text::EqualFoldASCII(key, "did")) {
      ReadText(item, out->did);
    } else if (text::EqualFoldASCII(key, "orgDid")) {
      ReadText(item, out->org_did);
    } else if (text::EqualFoldASCII(key, "email")) {
      ReadText(item, out->email);
    }
  }
}

// KeyTypeList gives the distinct key types, "(untyped)" for none, sorted and joined with "+".
std::string KeyTypeList(const std::set<std::string>& types) {
  std::set<std::string> shown;
  for (const auto& type : types) {
    // The label goes in before sorting: {"", "org"} gives "(untyped)+org".
    shown.insert(type.empty() ? "(untyped)" : type);
  }
  return Join(std::vector<std::string>(shown.begin(), shown.end()), "+");
}

}  // namespace

LegacyKeys ReadLegacyKeys(const json::Value& file) {
  LegacyKeys keys;
  if (!file.is_object()) {
    return keys;
  }
  for (const auto& [key, item] : file.members()) {
    if (text::EqualFoldASCII(key, "apiToken")) {
      ReadText(item, keys.api_token);
    } else if (text::EqualFoldASCII(key, "customerId")) {
      ReadText(item, keys.customer_id);
    } else if (text::EqualFoldASCII(key, "apiUrl")) {
      ReadText(item, keys.api_url);
    } else if (text::EqualFoldASCII(key, "member")) {
      ReadMember(item, keys.member);
    }
  }
  return keys;
}

// Separate passes, so an "org" profile wins over an earlier one that meets only a weaker test.
std::string OrgDID(const Config& config) {
  for (const auto& [name, profile] : config.profiles) {
    if (profile.key_type == "org") {
      return profile.did;
    }
  }
  for (const auto& [name, profile] : config.profiles) {
    if (profile.key_id == "active" && !profile.did.contains(":public:") && !profile.did.contains(":user:")) {
      return profile.did;
    }
  }
  for (const auto& [name, profile] : config.profiles) {
    if (profile.did.contains(":user:")) {
      continue;
    }
    // Rebuilt from the lower-cased host alone: "did:web:Example.NET:public:y" gives
    // "did:web:example.net".
    if (std::string host = DIDWebHost(profile.did); !host.empty()) {
      return "did:web:" + host;
    }
  }
  return "";
}

errors::Status Convert(Config& config, const LegacyKeys& legacy) {
  std::set<std::string> types;
  for (const auto& [name, profile] : config.profiles) {
    types.insert(profile.key_type);
  }
  config::Identity identity{.customer_id = legacy.customer_id, .api_token = legacy.api_token, .api_url = legacy.api_url};
  std::string id;
  // A block without a uuid does not make a member; the profiles then decide the kind.
  if (legacy.member && !legacy.member->uuid.empty()) {
    if (types.contains("individual") || types.contains("org") || types.contains("department")) {
      return errors::Failf("a member block beside %s profiles is more than one identity", KeyTypeList(types));
    }
    identity.kind = "business";
    identity.role = "member";
    identity.did = legacy.member->did;
    identity.org_did = legacy.member->org_did;
    identity.member = *legacy.member;
    // The id is lower-cased while the DIDs above keep their letter case; an organisation without a
    // did:web host gets the id "business".
    id = IdentityIDForDID(legacy.member->org_did);
  } else if (types.contains("individual")) {
    if (types.size() > 1) {
      return errors::Failf("a hosted Professional profile beside %s profiles is more than one identity",
                           KeyTypeList(types));
    }
    // Only "individual" profiles are left here, so the count alone shows whether several would
    // share the token.
    if (config.profiles.size() != 1) {
      return errors::Failf("%d hosted Professional profiles share one token", config.profiles.size());
    }
    identity.kind = "professional";
    identity.did = config.profiles.begin()->second.did;
    id = "professional";
  } else {
    std::string org = OrgDID(config);
    if (org.empty()) {
      return errors::Fail("no organisation profile to name the business identity");
    }
    identity.kind = "business";
    identity.role = "org";
    identity.did = org;
    identity.org_did = org;
    id = IdentityIDForDID(org);
  }

  // The first change to the config: a new check that can refuse belongs above this line.
  config.identities = JsonMap<config::Identity>{{id, std::move(identity)}};
  for (auto& [name, profile] : config.profiles) {
    profile.identity = id;
  }
  // A recorded environment wins over the one the URL implies.
  if (config.environment.empty()) {
    if (Environment named = EnvironmentOfAPIURL(legacy.api_url); !named.empty()) {
      config.environment = std::string(named.String());
    }
  }
  config.version = std::string(kConfigVersion);
  config.converted = true;
  return {};
}

}  // namespace quorvane::config::internal
