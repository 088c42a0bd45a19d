// The trust-registry client: asks one registry whether an entity (a DID) is authorized for something by an
// authority (the registry's DID), and always comes back with an answer.
//
// It speaks the Trust Registry Query Protocol (TRQP) v2.0 first. A registry that is reached but gives no
// TRQP answer is read as a registry document (a JSON list of members) from five well-known paths. A
// registry that cannot be reached is answered from the last answer stored in the snapshot cache (kind
// "trustregistry"), within the cache's maximum age. Every real answer refreshes that cache.
//
// The query token is a credential: it is sent only over https, only to the registry's own origin, and it is
// dropped when a redirect leaves that origin (a redirect to plain http is refused outright).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/json/binding.h"

namespace quorvane::trustregistry {

inline constexpr std::chrono::seconds kDefaultTimeout{10};
inline constexpr std::string_view kDefaultAction = "issuer";
inline constexpr std::string_view kResource = "trust-registry";
inline constexpr std::string_view kProtocolTRQP = "trqp/2.0";
inline constexpr std::string_view kProtocolLegacy = "legacy";
// The member status that means revoked or suspended.
inline constexpr std::string_view kStatusNotActive = "entity_not_active";
inline constexpr std::string_view kUserAgent = "TRQP-Client/2.0";

// AuthResult is one registry answer; its JSON is also the form stored in the answer cache.
struct AuthResult {
  std::string authority_id;
  std::string entity_id;
  std::string action;
  std::string resource;  // always "trust-registry"
  bool authorized = false;
  std::string time_evaluated;  // RFC 3339
  std::string message;         // one sentence for people
  std::string registry_name;   // the registry document's name
  std::string member_status;   // as the registry gave it; "entity_not_active" is revoked or suspended
  std::string request_status;  // the registry document's request status
  bool is_error = false;       // no real answer could be had
  std::string protocol;        // "trqp/2.0" or "legacy"
  bool from_cache = false;     // read back from the answer cache
  std::string cache_age_text;  // that cached answer's age text ("1 hours old")

  static constexpr auto JsonFields() {
    return std::tuple{
        json::Field("authority_id", &AuthResult::authority_id),
        json::Field("entity_id", &AuthResult::entity_id),
        json::Field("action", &AuthResult::action),
        json::Field("resource", &AuthResult::resource),
        json::Field("authorized", &AuthResult::authorized),
        json::Field("time_evaluated", &AuthResult::time_evaluated),
        json::Field("message", &AuthResult::message),
        json::Field("registry_name", &AuthResult::registry_name, json::kOmitEmpty),
        json::Field("member_status", &AuthResult::member_status, json::kOmitEmpty),
        json::Field("request_status", &AuthResult::request_status, json::kOmitEmpty),
        json::Field("error", &AuthResult::is_error, json::kOmitEmpty),
        json::Field("protocol", &AuthResult::protocol, json::kOmitEmpty),
        json::Field("from_cache", &AuthResult::from_cache, json::kOmitEmpty),
        json::Field("cache_age", &AuthResult::cache_age_text, json::kOmitEmpty),
    };
  }
  friend bool operator==(const AuthResult&, const AuthResult&) = default;
};

// Client holds the query settings of one registry. It keeps no state between calls and may be used from
// several threads at once.
struct Client {
  std::string base_url;  // without trailing "/"
  std::chrono::milliseconds timeout = kDefaultTimeout;  // of each HTTP request; zero is none
  std::string query_token;  // bearer token, sent only when not empty
  std::string action;       // the authorization asked about; empty means "issuer"
  // When set, no request of a query runs past it (a verification's own deadline), whatever `timeout` says.
  std::optional<std::chrono::steady_clock::time_point> deadline;

  // Authorization gives `action`, or "issuer" when it is empty.
  std::string Authorization() const;
  // CacheKey is base URL "|" authority "|" entity "|" authorization: the answers of one registry about one
  // entity for different actions are kept apart.
  std::string CacheKey(std::string_view authority_did, std::string_view entity_did) const;

  // QueryAuthorization asks whether `entity_did` is authorized by `authority_did`. It never fails: a
  // registry that cannot answer gives an answer with is_error set and authorized false. A TRQP answer counts
  // only when it names the entity and the authority asked about; one about anyone else is such an error
  // answer, saying whom it named.
  AuthResult QueryAuthorization(std::string_view authority_did, std::string_view entity_did) const;
};

// NewClient gives a client of `base_url` (every trailing "/" removed), 10 s time-out, no token, no action.
Client NewClient(std::string_view base_url);
// NewClientWithToken is NewClient with the query token set.
Client NewClientWithToken(std::string_view base_url, std::string_view query_token);

}  // namespace quorvane::trustregistry
