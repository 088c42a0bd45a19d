// The records of config.json below the top level, with their JSON keys in the order they are written.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/json/binding.h"

namespace quorvane::config {

// Profile is one key set of the installation.
struct Profile {
  std::string did;
  std::string key_type;  // "org" (the default), "individual", "department", "personal", "member", "shared"
  std::string key_id;
  std::string private_key_path;
  std::string encrypt_key_id;
  std::string encrypt_key_path;
  std::string pq_key_id;
  std::string pq_private_key_path;
  std::string identity;  // id in Config::identities, empty for a self-managed profile
  std::int64_t grant_version = 0;

  static constexpr auto JsonFields() {
    return std::tuple{
        json::Field("did", &Profile::did),
        json::Field("keyType", &Profile::key_type),
        json::Field("keyId", &Profile::key_id),
        json::Field("privateKeyPath", &Profile::private_key_path),
        json::Field("encryptKeyId", &Profile::encrypt_key_id),
        json::Field("encryptKeyPath", &Profile::encrypt_key_path),
        json::Field("pqKeyId", &Profile::pq_key_id, json::kOmitEmpty),
        json::Field("pqPrivateKeyPath", &Profile::pq_private_key_path, json::kOmitEmpty),
        json::Field("identity", &Profile::identity, json::kOmitEmpty),
        json::Field("grantVersion", &Profile::grant_version, json::kOmitEmpty),
    };
  }
  friend bool operator==(const Profile&, const Profile&) = default;
};

// MemberConfig is the member block of a business member.
// RevokedGrant is a shared-profile grant the member sync removed on a revocation: its version and when. It
// is kept in config.json, which a lost sync state cannot take with it, so that a grant sent again is not
// installed again unless it is newer, or of that version but signed after the revocation (granted anew).
struct RevokedGrant {
  std::int64_t version = 0;
  std::string revoked_at;  // UTC, whole seconds, "Z"

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("version", &RevokedGrant::version),
                      json::Field("revokedAt", &RevokedGrant::revoked_at)};
  }
  friend bool operator==(const RevokedGrant&, const RevokedGrant&) = default;
};

struct MemberConfig {
  std::string uuid;
  std::string slug;
  std::string did;
  std::string org_did;
  std::string email;
  std::map<std::string, RevokedGrant> revoked_grants;  // by profile name

  static constexpr auto JsonFields() {
    return std::tuple{
        json::Field("uuid", &MemberConfig::uuid),
        json::Field("slug", &MemberConfig::slug),
        json::Field("did", &MemberConfig::did),
        json::Field("orgDid", &MemberConfig::org_did),
        json::Field("email", &MemberConfig::email, json::kOmitEmpty),
        json::Field("revokedGrants", &MemberConfig::revoked_grants, json::kOmitEmpty),
    };
  }
  friend bool operator==(const MemberConfig&, const MemberConfig&) = default;
};

// Identity is one enrolment with the hosted enrolment service.
struct Identity {
  std::string kind;  // "business" or "professional"
  std::string role;  // business: "org" (also when empty) or "member"
  std::string did;
  std::string org_did;
  std::string customer_id;
  std::string api_token;
  std::string api_url;
  std::optional<MemberConfig> member;

  // IsMember: a business member with a member block that names its member.
  bool IsMember() const;
  // IsOrg: the organisation itself (role "org" or empty).
  bool IsOrg() const;
  bool IsProfessional() const;
  // Label is "business (org)", "business (member)" or the kind.
  std::string Label() const;

  static constexpr auto JsonFields() {
    return std::tuple{
        json::Field("kind", &Identity::kind),
        json::Field("role", &Identity::role, json::kOmitEmpty),
        json::Field("did", &Identity::did),
        json::Field("orgDid", &Identity::org_did, json::kOmitEmpty),
        json::Field("customerId", &Identity::customer_id),
        json::Field("apiToken", &Identity::api_token),
        json::Field("apiUrl", &Identity::api_url, json::kOmitEmpty),
        json::Field("member", &Identity::member, json::kOmitEmpty),
    };
  }
  friend bool operator==(const Identity&, const Identity&) = default;
};

// ServiceConfig holds the local service's settings; zero means the service's default.
struct ServiceConfig {
  std::int64_t api_port = 0;
  std::int64_t static_port = 0;
  std::int64_t sync_interval_minutes = 0;

  static constexpr auto JsonFields() {
    return std::tuple{
        json::Field("apiPort", &ServiceConfig::api_port, json::kOmitEmpty),
        json::Field("staticPort", &ServiceConfig::static_port, json::kOmitEmpty),
        json::Field("syncIntervalMinutes", &ServiceConfig::sync_interval_minutes, json::kOmitEmpty),
    };
  }
  friend bool operator==(const ServiceConfig&, const ServiceConfig&) = default;
};

// TrustRegistryRef is one trust registry that verification asks.
struct TrustRegistryRef {
  std::string did;
  std::string name;
  std::string endpoint;
  std::string query_token;  // bearer token of the registry's query interface
  bool disabled = false;
  std::string identity;  // the identity whose enrolment service manages the entry; empty when the user added it

  // ResolveEndpoint gives the registry's base URL: the endpoint without trailing "/", else the https URL
  // that a did:web DID names; empty when there is neither, or when the DID's host is not a plain host name
  // (the query token goes there, so a host that could smuggle in another one is refused).
  std::string ResolveEndpoint() const;

  static constexpr auto JsonFields() {
    return std::tuple{
        json::Field("did", &TrustRegistryRef::did),
        json::Field("name", &TrustRegistryRef::name, json::kOmitEmpty),
        json::Field("endpoint", &TrustRegistryRef::endpoint, json::kOmitEmpty),
        json::Field("queryToken", &TrustRegistryRef::query_token, json::kOmitEmpty),
        json::Field("disabled", &TrustRegistryRef::disabled, json::kOmitEmpty),
        json::Field("identity", &TrustRegistryRef::identity, json::kOmitEmpty),
    };
  }
  friend bool operator==(const TrustRegistryRef&, const TrustRegistryRef&) = default;
};

// TSAAuthority is one timestamp authority that signing asks.
struct TSAAuthority {
  std::string endpoint;
  std::string did;
  bool required = false;  // this authority's token is indispensable

  static constexpr auto JsonFields() {
    return std::tuple{
        json::Field("endpoint", &TSAAuthority::endpoint),
        json::Field("did", &TSAAuthority::did, json::kOmitEmpty),
        json::Field("required", &TSAAuthority::required, json::kOmitEmpty),
    };
  }
  friend bool operator==(const TSAAuthority&, const TSAAuthority&) = default;
};

// TSAConfig is the tsa section; Config's TSA methods give its meaning.
struct TSAConfig {
  std::string endpoint;
  std::string did;
  std::vector<TSAAuthority> authorities;
  std::string mode;
  std::int64_t timeout_ms = 0;
  std::int64_t max_drift_seconds = 0;
  std::vector<std::string> trusted_dids;

  static constexpr auto JsonFields() {
    return std::tuple{
        json::Field("endpoint", &TSAConfig::endpoint, json::kOmitEmpty),
        json::Field("did", &TSAConfig::did, json::kOmitEmpty),
        json::Field("authorities", &TSAConfig::authorities, json::kOmitEmpty),
        json::Field("mode", &TSAConfig::mode, json::kOmitEmpty),
        json::Field("timeoutMs", &TSAConfig::timeout_ms, json::kOmitEmpty),
        json::Field("maxDriftSeconds", &TSAConfig::max_drift_seconds, json::kOmitEmpty),
        json::Field("trustedDids", &TSAConfig::trusted_dids, json::kOmitEmpty),
    };
  }
  friend bool operator==(const TSAConfig&, const TSAConfig&) = default;
};

}  // namespace quorvane::config
