// The records that travel to and from the enrolment service. The service speaks snake case; every key below
// is written exactly so. Reading is lenient: keys match without regard to case, absent keys leave a field
// empty, unknown keys are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/didcore/document.h"
#include "platform/json/binding.h"
#include "platform/json/value.h"

namespace quorvane::setup {

// Shared by MemberInvite, MemberRedeemResult and SyncResponse, so a change to a key or field here
// alters how all three are read.
struct MemberInfo {
  std::string uuid;
  std::string email;
  std::string display_name;
  std::string slug;
  std::string did;
  std::string visibility;
  std::string status;
  // Stays false when the service leaves the key out, so a missing answer never reads as
  // administrator.
  bool is_admin = false;

  // Ties each JSON key to a member pointer. It is static, so the binding can get the table without
  // an instance. A field that is added to the struct but not listed here has no JSON key, although
  // operator== would still compare it.
  static constexpr auto JsonFields() {
    using M = MemberInfo;
    return std::tuple{json::Field("uuid", &M::uuid),
                      json::Field("email", &M::email),
                      json::Field("display_name", &M::display_name),
                      json::Field("slug", &M::slug),
                      json::Field("did", &M::did),
                      json::Field("visibility", &M::visibility),
                      json::Field("status", &M::status),
                      json::Field("is_admin", &M::is_admin)};
  }
  // Defaulted, so it compares every field and takes in new ones by itself. The records that hold a
  // MemberInfo rely on it for their own defaulted comparison.
  friend bool operator==(const MemberInfo&, const MemberInfo&) = default;
};

// BusinessInfo answers a business token-info request.
struct BusinessInfo {
  std::string business_uuid;
  std::string business_name;
  std::string org_did;
  std::string contact_email;
  std::string contact_name;
  std::string domain;

  // The local alias only shortens the member pointers; the string in each pair is what appears on
  // the wire, so renaming a C++ field is harmless while changing the string breaks the exchange.
  static constexpr auto JsonFields() {
    using B = BusinessInfo;
    return std::tuple{json::Field("business_uuid", &B::business_uuid),
                      json::Field("business_name", &B::business_name),
                      json::Field("org_did", &B::org_did),
                      json::Field("contact_email", &B::contact_email),
                      json::Field("contact_name", &B::contact_name),
                      json::Field("domain", &B::domain)};
  }
  friend bool operator==(const BusinessInfo&, const BusinessInfo&) = default;
};

// IndividualInfo answers a professional's token-info request.
struct IndividualInfo {
  std::string uuid;
  std::string name;
  std::string email;
  // Held as plain text, so a level this client does not know still reads without error.
  std::string assurance_level;

  static constexpr auto JsonFields() {
    using I = IndividualInfo;
    return std::tuple{json::Field("uuid", &I::uuid), json::Field("name", &I::name),
                      json::Field("email", &I::email), json::Field("assurance_level", &I::assurance_level)};
  }
  friend bool operator==(const IndividualInfo&, const IndividualInfo&) = default;
};

// MemberInvite answers an invite lookup.
struct MemberInvite {
  std::string type;
  std::string business_uuid;
  std::string business_name;
  std::string org_did;
  std::string domain;
  // A nested object, read through MemberInfo's own table. If the key is absent, it keeps its
  // defaults: empty strings and is_admin false.
  MemberInfo member;
  // Kept as the text that was received. Reading does not parse it as a time, so a caller has to do
  // that, and handle the empty string, before comparing it with a clock.
  std::string expires_at;
  std::string api_url;
  std::string environment;

  static constexpr auto JsonFields() {
    using I = MemberInvite;
    return std::tuple{json::Field("type", &I::type),
                      json::Field("business_uuid", &I::business_uuid),
                      json::Field("business_name", &I::business_name),
                      json::Field("org_did", &I::org_did),
                      json::Field("domain", &I::domain),
                      json::Field("member", &I::member),
                      json::Field("expires_at", &I::expires_at),
                      json::Field("api_url", &I::api_url),
                      json::Field("environment", &I::environment)};
  }
  friend bool operator==(const MemberInvite&, const MemberInvite&) = default;
};

// MemberRedeemResult answers an invite redemption; `token` is the member's own bearer token from then on.
struct MemberRedeemResult {
  // Not the token the redemption was made with: RedeemInvite puts the client's invite token in the
  // path and receives this one in the body.
  std::string token;
  std::string role;
  MemberInfo member;
  std::string business_uuid;
  std::string business_name;
  std::string org_did;
  std::string domain;
  std::string api_url;
  std::string environment;
  // False both when the service says so and when it leaves the key out; the two cannot be told
  // apart afterwards.
  bool vrfy_signed = false;

  static constexpr auto JsonFields() {
    using R = MemberRedeemResult;
    return std::tuple{json::Field("token", &R::token),
                      json::Field("role", &R::role),
                      json::Field("member", &R::member),
                      json::Field("business_uuid", &R::business_uuid),
                      json::Field("business_name", &R::business_name),
                      json::Field("org_did", &R::org_did),
                      json::Field("domain", &R::domain),
                      json::Field("api_url", &R::api_url),
                      json::Field("environment", &R::environment),
                      json::Field("vrfy_signed", &R::vrfy_signed)};
  }
  friend bool operator==(const MemberRedeemResult&, const MemberRedeemResult&) = default;
};

// SyncTrustRegistry is a trust registry that a business hands its installations.
struct SyncTrustRegistry {
  std::string did;
  std::string name;
  std::string endpoint;
  std::string query_token;

  // This one table serves two answers, the list from TrustRegistries and the trust_registries of a
  // SyncResponse, so both must keep using the same keys.
  static constexpr auto JsonFields() {
    using T = SyncTrustRegistry;
    return std::tuple{json::Field("did", &T::did), json::Field("name", &T::name),
                      json::Field("endpoint", &T::endpoint), json::Field("query_token", &T::query_token)};
  }
  friend bool operator==(const SyncTrustRegistry&, const SyncTrustRegistry&) = default;
};

// SyncGrant is one shared profile granted to a member; `state` is "pending", "installed", "failed" or
// "revoked" for the states the sync pass acts on.
struct SyncGrant {
  // Together with version this identifies a grant: MemberGrant and AckGrant take the same pair and
  // put it in their paths.
  std::string profile;
  std::int64_t version = 0;
  // A string and not an enum, so a state outside the known ones still decodes, and code that
  // branches on it needs a case for the rest.
  std::string state;
  std::string sha256;
  // Zero also stands for an absent key, so it does not prove that the service reported an empty
  // grant.
  std::int64_t size = 0;
  std::string granted_by;
  std::string url;

  static constexpr auto JsonFields() {
    using G = SyncGrant;
    return std::tuple{json::Field("profile", &G::profile), json::Field("version", &G::version),
                      json::Field("state", &G::state),     json::Field("sha256", &G::sha256),
                      json::Field("size", &G::size),       json::Field("granted_by", &G::granted_by),
                      json::Field("url", &G::url)};
  }
  friend bool operator==(const SyncGrant&, const SyncGrant&) = default;
};

// The business as the sync poll describes it. Its keys differ from those of SharedBusiness: here
// they are business_uuid, business_name and did, there uuid, name and org_did, so the two records
// cannot stand in for each other.
struct SyncOrg {
  std::string business_uuid;
  std::string business_name;
  std::string did;
  std::string domain;

  static constexpr auto JsonFields() {
    using O = SyncOrg;
    return std::tuple{json::Field("business_uuid", &O::business_uuid),
                      json::Field("business_name", &O::business_name), json::Field("did", &O::did),
                      json::Field("domain", &O::domain)};
  }
  friend bool operator==(const SyncOrg&, const SyncOrg&) = default;
};

// Carries only the expiry, as unparsed text; the token itself is not part of the sync answer.
struct SyncToken {
  std::string expires_at;

  static constexpr auto JsonFields() { return std::tuple{json::Field("expires_at", &SyncToken::expires_at)}; }
  friend bool operator==(const SyncToken&, const SyncToken&) = default;
};

// Held as an optional in SyncResponse, so a sync answer can come without any directory at all.
struct SyncDirectory {
  std::string updated;
  std::string url;

  static constexpr auto JsonFields() {
    // Both values are bound as strings, so neither the time nor the address is checked for form
    // when the record is read.
    return std::tuple{json::Field("updated", &SyncDirectory::updated), json::Field("url", &SyncDirectory::url)};
  }
  friend bool operator==(const SyncDirectory&, const SyncDirectory&) = default;
};

// SyncResponse answers the member sync poll.
struct SyncResponse {
  MemberInfo member;
  SyncOrg org;
  SyncToken token;
  // An absent key and an empty list both give an empty vector, so a reader cannot tell no grants
  // from a service that did not mention them.
  std::vector<SyncGrant> grants;
  // Optional, unlike member, org and token: an absent directory stays distinct from one whose
  // fields are empty, while those three fall back to default records.
  std::optional<SyncDirectory> directory;
  std::string environment;
  std::vector<SyncTrustRegistry> trust_registries;

  static constexpr auto JsonFields() {
    using S = SyncResponse;
    return std::tuple{json::Field("member", &S::member),
                      json::Field("org", &S::org),
                      json::Field("token", &S::token),
                      json::Field("grants", &S::grants),
                      json::Field("directory", &S::directory),
                      json::Field("environment", &S::environment),
                      json::Field("trust_registries", &S::trust_registries)};
  }
  // Compares the vectors element by element in order, so the same grants listed in another order
  // make two responses unequal. Two directories are equal when both are absent or both hold equal
  // values.
  friend bool operator==(const SyncResponse&, const SyncResponse&) = default;
};

// MemberSyncResult is what one conditional poll gives: the record (none after 304), the answer's ETag
// (possibly empty) and whether the service said nothing changed.
struct MemberSyncResult {
  // This struct has no JsonFields because MemberSync puts it together from status, header and
  // body. A 200 gives a response with not_modified false; a 304 gives no response with
  // not_modified true. Test before dereferencing; other failures arrive as the error of the
  // Result, not in here.
  std::optional<SyncResponse> response;
  std::string etag;
  bool not_modified = false;
};

// The profile part of a SharedContext. It describes the profile only; its DID document and the
// members to receive it are separate fields of the context.
struct SharedProfileInfo {
  std::string name;
  std::string display_name;
  std::string did;
  std::string visibility;
  std::string status;
  // Zero when the service sends no version. The version for the next publication is a field of its
  // own, next_version in SharedContext, and is not worked out from this one.
  std::int64_t key_version = 0;
  std::vector<std::string> emails;
  std::string signer_did;

  static constexpr auto JsonFields() {
    using P = SharedProfileInfo;
    return std::tuple{json::Field("name", &P::name),
                      json::Field("display_name", &P::display_name),
                      json::Field("did", &P::did),
                      json::Field("visibility", &P::visibility),
                      json::Field("status", &P::status),
                      json::Field("key_version", &P::key_version),
                      json::Field("emails", &P::emails),
                      json::Field("signer_did", &P::signer_did)};
  }
  friend bool operator==(const SharedProfileInfo&, const SharedProfileInfo&) = default;
};

// SharedRecipient is a member who is to receive a shared profile; `encrypt_key_multibase` is its X25519 key.
struct SharedRecipient {
  // GrantUpload names its member by the same key, which is how an upload can be matched to the
  // recipient it was made for.
  std::string member_uuid;
  std::string email;
  std::string display_name;
  std::string slug;
  std::string did;
  std::string encrypt_key_multibase;
  std::int64_t version = 0;

  static constexpr auto JsonFields() {
    using R = SharedRecipient;
    return std::tuple{json::Field("member_uuid", &R::member_uuid),
                      json::Field("email", &R::email),
                      json::Field("display_name", &R::display_name),
                      json::Field("slug", &R::slug),
                      json::Field("did", &R::did),
                      json::Field("encrypt_key_multibase", &R::encrypt_key_multibase),
                      json::Field("version", &R::version)};
  }
  friend bool operator==(const SharedRecipient&, const SharedRecipient&) = default;
};

// The business as the shared-profile context describes it, with unprefixed uuid and name keys.
struct SharedBusiness {
  std::string uuid;
  std::string name;
  std::string org_did;
  std::string domain;

  static constexpr auto JsonFields() {
    using B = SharedBusiness;
    return std::tuple{json::Field("uuid", &B::uuid), json::Field("name", &B::name),
                      json::Field("org_did", &B::org_did), json::Field("domain", &B::domain)};
  }
  friend bool operator==(const SharedBusiness&, const SharedBusiness&) = default;
};

// SharedContext answers the shared-profile context request: what an administrator needs to publish it.
struct SharedContext {
  SharedBusiness business;
  SharedProfileInfo profile;
  // Empty when the answer holds no document, so it must be tested before use. The flag below is
  // read separately and may be set whether or not a document is present.
  std::optional<didcore::DIDDocument> did_document;
  bool document_retired = false;
  std::vector<SharedRecipient> recipients;
  // Read from the answer, not copied from the rotate argument of APIClient::SharedContext; a
  // caller who wants to know what the service decided looks here.
  bool rotate = false;
  // Zero if the key is absent, which reads the same as a version of zero sent by the service.
  std::int64_t next_version = 0;
  std::string environment;

  static constexpr auto JsonFields() {
    using C = SharedContext;
    return std::tuple{json::Field("business", &C::business),
                      json::Field("profile", &C::profile),
                      json::Field("did_document", &C::did_document),
                      json::Field("document_retired", &C::document_retired),
                      json::Field("recipients", &C::recipients),
                      json::Field("rotate", &C::rotate),
                      json::Field("next_version", &C::next_version),
                      json::Field("environment", &C::environment)};
  }
  friend bool operator==(const SharedContext&, const SharedContext&) = default;
};

// GrantUpload is one member's encrypted grant; `meta` is its encryption metadata record as JSON.
struct GrantUpload {
  std::string member_uuid;
  std::string enc;  // standard base64
  // A JSON value and not a string, so the metadata goes into the body as nested JSON instead of
  // quoted text, and its shape is not fixed by this record.
  json::Value meta;
  std::string sha256;
  std::int64_t size = 0;

  // GrantUpload has no operator==, so SharedPublishRequest, which holds a vector of them, could
  // not have a working defaulted one unless it were added here first.
  static constexpr auto JsonFields() {
    using G = GrantUpload;
    return std::tuple{json::Field("member_uuid", &G::member_uuid), json::Field("enc", &G::enc),
                      json::Field("meta", &G::meta), json::Field("sha256", &G::sha256),
                      json::Field("size", &G::size)};
  }
};

// SharedPublishRequest is the body of a shared-profile publication; `new_keys` is always written, the
// document only when there is one.
struct SharedPublishRequest {
  // SharedPublish initialises this struct by position, so the order of the fields is part of that
  // call: reordering or inserting one means changing the call too.
  bool new_keys = false;
  std::optional<didcore::DIDDocument> did_document;
  std::string signer_did;
  std::vector<GrantUpload> grants;

  static constexpr auto JsonFields() {
    using P = SharedPublishRequest;
    // Only did_document has the omit flag. A publication without grants or with an empty
    // signer_did still writes those keys, so the service sees them as empty and not as missing.
    return std::tuple{json::Field("new_keys", &P::new_keys),
                      json::Field("did_document", &P::did_document, json::kOmitEmpty),
                      json::Field("signer_did", &P::signer_did), json::Field("grants", &P::grants)};
  }
};

// What SharedPublish returns after a successful PUT. Every count starts at zero, so a key the
// service leaves out reads as zero.
struct SharedPublishResult {
  std::string profile;
  std::int64_t key_version = 0;
  std::int64_t grants_stored = 0;
  // A count above zero means the publication succeeded but left work over, so success of the call
  // alone does not show that nothing is pending.
  std::int64_t pending_encryption_remaining = 0;

  static constexpr auto JsonFields() {
    using R = SharedPublishResult;
    return std::tuple{json::Field("profile", &R::profile), json::Field("key_version", &R::key_version),
                      json::Field("grants_stored", &R::grants_stored),
                      json::Field("pending_encryption_remaining", &R::pending_encryption_remaining)};
  }
  friend bool operator==(const SharedPublishResult&, const SharedPublishResult&) = default;
};

// GrantResponse answers a grant fetch: the encrypted grant and copies of the documents the service holds.
struct GrantResponse {
  std::string profile;
  std::string display_name;
  std::string did;
  std::vector<std::string> emails;
  std::int64_t version = 0;
  std::string state;
  // Still text after decoding: the base64 has to be undone by the caller before the bytes can be
  // used.
  std::string enc;  // standard base64
  std::string sha256;
  std::int64_t size = 0;
  std::string signer_did;
  // Optional, so test it before use. Reading the record does not compare it with signer_did; a
  // caller that depends on the two agreeing has to check that itself.
  std::optional<didcore::DIDDocument> signer_document;
  std::optional<didcore::DIDDocument> profile_document;

  static constexpr auto JsonFields() {
    using G = GrantResponse;
    return std::tuple{json::Field("profile", &G::profile),
                      json::Field("display_name", &G::display_name),
                      json::Field("did", &G::did),
                      json::Field("emails", &G::emails),
                      json::Field("version", &G::version),
                      json::Field("state", &G::state),
                      json::Field("enc", &G::enc),
                      json::Field("sha256", &G::sha256),
                      json::Field("size", &G::size),
                      json::Field("signer_did", &G::signer_did),
                      json::Field("signer_document", &G::signer_document),
                      json::Field("profile_document", &G::profile_document)};
  }
  // Works only while DIDDocument can itself be compared, because both optional documents take
  // part.
  friend bool operator==(const GrantResponse&, const GrantResponse&) = default;
};

}  // namespace quorvane::setup
