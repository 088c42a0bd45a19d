// The did:web document as the system writes and reads it (did.json).
//
// The five lists without an omission rule are std::optional: a list that was never set is written as null and
// an empty one as [], and reading keeps the two apart, so a read-write round trip gives the same shape back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/json/binding.h"

namespace quorvane::didcore {

inline constexpr std::string_view kContextDIDv1 = "https://www.w3.org/ns/did/v1";
inline constexpr std::string_view kContextEd25519 = "https://w3id.org/security/suites/ed25519-2020/v1";
inline constexpr std::string_view kContextX25519 = "https://w3id.org/security/suites/x25519-2020/v1";
inline constexpr std::string_view kContextMultikey = "https://w3id.org/security/suites/multikey-2021/v1";

inline constexpr std::string_view kTypeEd25519 = "Ed25519VerificationKey2020";
inline constexpr std::string_view kTypeX25519 = "X25519KeyAgreementKey2020";
inline constexpr std::string_view kTypeMultikey = "Multikey";

inline constexpr std::string_view kServiceTypeTrustRegistry = "TrustRegistry";
inline constexpr std::string_view kServiceFragmentTrustRegistry = "#trustregistry";

// One public key.
struct VerificationMethod {
  std::string id;  // the DID, "#" and the key id
  std::string type;
  std::string controller;
  std::string public_key_multibase;
  std::string created;      // RFC 3339; empty when unknown
  std::string deactivated;  // RFC 3339; set on keys in the key history

  static constexpr auto JsonFields() {
    using VM = VerificationMethod;
    return std::tuple{json::Field("id", &VM::id),
                      json::Field("type", &VM::type),
                      json::Field("controller", &VM::controller),
                      json::Field("publicKeyMultibase", &VM::public_key_multibase),
                      json::Field("created", &VM::created, json::kOmitEmpty),
                      json::Field("deactivated", &VM::deactivated, json::kOmitEmpty)};
  }
  friend bool operator==(const VerificationMethod&, const VerificationMethod&) = default;
};

struct Service {
  std::string id;
  std::string type;
  std::string service_endpoint;
  std::string api_url;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &Service::id), json::Field("type", &Service::type),
                      json::Field("serviceEndpoint", &Service::service_endpoint),
                      json::Field("apiUrl", &Service::api_url, json::kOmitEmpty)};
  }
  friend bool operator==(const Service&, const Service&) = default;
};

// The DNSSEC trust anchor of the DID's domain: a DS record in JSON form.
struct DNSSecAnchor {
  std::int64_t key_tag = 0;
  std::int64_t algorithm = 0;
  std::int64_t digest_type = 0;
  std::string digest;  // hexadecimal

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("keyTag", &DNSSecAnchor::key_tag),
                      json::Field("algorithm", &DNSSecAnchor::algorithm),
                      json::Field("digestType", &DNSSecAnchor::digest_type),
                      json::Field("digest", &DNSSecAnchor::digest)};
  }
  friend bool operator==(const DNSSecAnchor&, const DNSSecAnchor&) = default;
};

struct DIDDocument {
  std::optional<std::vector<std::string>> context;
  std::string id;
  std::optional<std::vector<VerificationMethod>> verification_method;  // the current keys
  std::optional<std::vector<std::string>> authentication;              // references: DID#key-id
  std::optional<std::vector<std::string>> assertion_method;
  std::optional<std::vector<std::string>> key_agreement;
  std::vector<Service> service;
  std::optional<DNSSecAnchor> dns_sec_anchor;
  std::vector<VerificationMethod> key_history;  // retired keys

  static constexpr auto JsonFields() {
    using D = DIDDocument;
    return std::tuple{json::Field("@context", &D::context),
                      json::Field("id", &D::id),
                      json::Field("verificationMethod", &D::verification_method),
                      json::Field("authentication", &D::authentication),
                      json::Field("assertionMethod", &D::assertion_method),
                      json::Field("keyAgreement", &D::key_agreement),
                      json::Field("service", &D::service, json::kOmitEmpty),
                      json::Field("dnsSecAnchor", &D::dns_sec_anchor, json::kOmitEmpty),
                      json::Field("keyHistory", &D::key_history, json::kOmitEmpty)};
  }
  friend bool operator==(const DIDDocument&, const DIDDocument&) = default;
};

// Items views a list that may never have been set as a plain sequence (empty when unset).
template <class T>
std::span<const T> Items(const std::optional<std::vector<T>>& list) {
  if (!list) {
    return {};
  }
  return *list;
}

// ParseDIDDocument reads did.json text. Keys are matched without regard to case and unknown keys ignored;
// any other shape than the one above (a single context string, an embedded method among the references, a
// list of controllers, an object as service endpoint) is refused.
errors::Result<DIDDocument> ParseDIDDocument(std::string_view text);

// MarshalDIDDocument writes the document as JSON: indented by two blanks or on one line, "<", ">" and "&"
// escaped, no closing line feed.
std::string MarshalDIDDocument(const DIDDocument& doc, bool indent);

// FragmentFromID is the text after the last "#" of a method id; empty when there is none.
std::string_view FragmentFromID(std::string_view id);

}  // namespace quorvane::didcore
