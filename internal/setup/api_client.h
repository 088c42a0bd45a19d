// The client of the hosted enrolment service: token look-ups, invites, the member sync poll, grants, shared
// profiles and the published DID documents of a business or a professional.
//
// Every operation is one exchange (no retry) bounded by `timeout` (15 s), with the headers
//   Authorization: Bearer <token>     (also when the token is empty)
//   Content-Type: application/json     (also without a body and on raw uploads)
//   Accept: application/json
//   User-Agent: kDefaultUserAgent      (the member sync poll alone sends `user_agent` when it is set)
// Redirects are followed, but Authorization goes only to the base URL's own origin. An answer outside 200 to
// 299 is an APIError (found with errors::Find<APIError>, also under an operation's own message); a transport
// failure or the time-out is "HTTP request failed"; a 2xx body that does not decode is "failed to parse API
// response", and an empty 2xx body leaves the record empty.
//
// Ids, tokens, names and file names go into the path each as one percent-encoded segment (letters, digits,
// "-", "_", "." and "~" stay as they are), so no value can point the bearer token at another route; an empty,
// "." or ".." part is refused before any request is made.
//
// The operations only read the client's fields: one client may serve several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/didcore/document.h"
#include "platform/errors/errors.h"
#include "internal/setup/api_records.h"
#include "platform/http/http.h"
#include "platform/json/binding.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace quorvane::setup {

// The longest one exchange with the enrolment service may take: connecting, sending, redirects, answer.
inline constexpr std::chrono::milliseconds kAPITimeout = std::chrono::seconds(15);
inline constexpr std::string_view kDefaultUserAgent = "Quorvane-Setup/1.0 (c++)";
// Names the enrolment service's base URL in place of the one derived from the host.
inline constexpr std::string_view kAPIURLVariable = "QUORVANE_API_URL";
// How much of an error answer's body an APIError keeps.
inline constexpr std::size_t kAPIErrorDetailBytes = 200;

// APIError is an answer outside 200 to 299. Its text is "API error <status> <method>: <detail>".
struct APIError {
  int status_code = 0;
  std::string method;
  std::string detail;  // the first 200 bytes of the body, cut at a byte

  std::string Text() const;
};

// NewAPIError makes the error of an answer with this status and body: an APIError with its text.
errors::Error NewAPIError(int status, std::string_view method, std::string_view body);
// APIErrorReason gives the "reason" of the APIError in the chain when its detail is a JSON object; empty
// otherwise (no APIError, a body that was cut at 200 bytes, no such key).
std::string APIErrorReason(const errors::Error& err);
// IsAuthMiss tells whether the chain holds an APIError with status 401, 403 or 404.
bool IsAuthMiss(const errors::Error& err);

// AccountType is "business", "member" or "professional".
inline constexpr std::string_view kAccountBusiness = "business";
inline constexpr std::string_view kAccountMember = "member";
inline constexpr std::string_view kAccountProfessional = "professional";

// ManagedAccount is what an enrolment token turned out to be: exactly the record `type` names is set.
struct ManagedAccount {
  std::string type;
  std::optional<BusinessInfo> business;
  std::optional<IndividualInfo> professional;
  std::optional<MemberInvite> member;
};

// The states a member acknowledges for a grant.
inline constexpr std::string_view kGrantInstalled = "installed";
inline constexpr std::string_view kGrantRemoved = "removed";
inline constexpr std::string_view kGrantFailed = "failed";

// APIClient holds what every exchange needs. It may be made as a record of its fields; NewAPIClient fills
// them the usual way.
struct APIClient {
  std::string base_url;    // scheme and host, no trailing "/"
  std::string token;       // bearer token of the account, member or invite
  std::string user_agent;  // sent by the member sync poll only; empty: kDefaultUserAgent
  std::chrono::milliseconds timeout = kAPITimeout;
  // When set, no exchange runs past it (a member sync pass's own deadline), whatever is left of `timeout`.
  std::optional<std::chrono::steady_clock::time_point> deadline;

  // --- Tokens (ResolveManagedToken is for a token whose kind the user did not say) ---

  // GET /api/business/{business}/token-info; "failed to validate business token".
  errors::Result<BusinessInfo> ResolveBusinessToken(std::string_view business) const;
  // GET /api/token-info; "failed to validate individual token".
  errors::Result<IndividualInfo> ResolveIndividualToken() const;
  // ResolveManagedToken tries an 8-character id as professional, business, member invite, and any other id
  // as business, member invite, professional; a 401, 403 or 404 moves on to the next, any other failure is
  // returned at once. All three missing gives "token was not recognised as ..." naming the id.
  errors::Result<ManagedAccount> ResolveManagedToken(std::string_view account_id) const;

  // --- Invites (the client's token is the invite token, sent in the path and as bearer) ---

  // GET /api/business/{business}/invite/{token}; "failed to look up invite".
  errors::Result<MemberInvite> LookupInvite(std::string_view business) const;
  // POST /api/business/{business}/invite/{token}/redeem with {"agent","did_document"}; "failed to redeem
  // invite".
  errors::Result<MemberRedeemResult> RedeemInvite(std::string_view business, const didcore::DIDDocument& document,
                                                  std::string_view agent) const;

  // --- Members ---

  // GET /api/business/{business}/trust-registries: the list under "trust_registries".
  errors::Result<std::vector<SyncTrustRegistry>> TrustRegistries(std::string_view business) const;
  // GET /api/business/{business}/member/sync with If-None-Match when `etag` is set. 304 gives not_modified
  // and the answer's ETag; a 2xx body (an empty one too) that does not decode is "invalid sync response".
  errors::Result<MemberSyncResult> MemberSync(std::string_view business, std::string_view etag) const;
  // GET /api/business/{business}/member/grants/{profile}/{version}.
  errors::Result<GrantResponse> MemberGrant(std::string_view business, std::string_view profile,
                                            std::int64_t version) const;
  // POST /api/business/{business}/member/grants/{profile}/{version}/ack with {"agent","error","state"},
  // "error" only when `error_text` is not empty.
  errors::Status AckGrant(std::string_view business, std::string_view profile, std::int64_t version,
                          std::string_view state, std::string_view error_text, std::string_view agent) const;

  // --- Shared profiles (administrator) ---

  // GET /api/business/{business}/shared/{name}/context, "?rotate=1" when rotating; "failed to fetch shared
  // profile context". (Inside the class the record is written setup::SharedContext: the method shares its
  // name.)
  errors::Result<setup::SharedContext> SharedContext(std::string_view business, std::string_view name,
                                                     bool rotate) const;
  // PUT /api/business/{business}/shared/{name}/publish; "failed to publish shared profile".
  errors::Result<SharedPublishResult> SharedPublish(std::string_view business, std::string_view name, bool new_keys,
                                                    const std::optional<didcore::DIDDocument>& document,
                                                    std::string_view signer_did,
                                                    const std::vector<GrantUpload>& grants) const;

  // --- Published documents ---

  // PUT the document to /api/business/{business}/public/{rest}/did.json when `profile_id` is "public/" +
  // rest, else to /api/business/{business}/.well-known/did.json. The answer is not read.
  errors::Status PushDIDDocument(std::string_view business, const didcore::DIDDocument& document,
                                 std::string_view profile_id) const;
  // GET from the same place as PushDIDDocument.
  errors::Result<didcore::DIDDocument> PullDIDDocument(std::string_view business, std::string_view profile_id) const;
  // PUT the bytes as they are to /api/user/{user}/{file} ("did.json", "did.json.vrfy", "did.json.vrfy.log").
  errors::Status PushUserFile(std::string_view user, std::string_view file_name, std::string_view bytes) const;

 private:
  // Exchange sends one request and gives the answer whatever its status: "failed to create request" for a
  // request that cannot be made, "HTTP request failed" when the exchange fails.
  errors::Result<http::Response> Exchange(std::string_view method, const std::string& url,
                                          const std::optional<std::string>& body, std::string_view user_agent,
                                          const http::Headers& extra) const;
  // RequestRaw sends `body` as it is and gives the 2xx body; another status is an APIError.
  errors::Result<std::string> RequestRaw(std::string_view method, const std::string& url,
                                         const std::optional<std::string>& body) const;
  // RequestJSON sends `body` as compact JSON when given and decodes a non-empty 2xx answer into `result`
  // when given.
  template <class T>
  errors::Status RequestJSON(std::string_view method, const std::string& url, const json::Value* body,
                             T* result) const;
  errors::Status RequestJSON(std::string_view method, const std::string& url, const json::Value* body) const;
};

template <class T>
errors::Status APIClient::RequestJSON(std::string_view method, const std::string& url, const json::Value* body,
                                      T* result) const {
  std::optional<std::string> bytes;
  if (body != nullptr) {
    bytes = json::WriteCompact(*body);
  }
  auto answer = RequestRaw(method, url, bytes);
  if (!answer) {
    return std::unexpected(std::move(answer.error()));
  }
  if (result == nullptr || answer->empty()) {
    return {};
  }
  auto parsed = json::Parse(*answer);
  if (!parsed) {
    return errors::FailWrap(std::move(parsed.error()), "failed to parse API response");
  }
  if (auto decoded = json::DecodeInto(*parsed, *result); !decoded) {
    return errors::FailWrap(std::move(decoded.error()), "failed to parse API response");
  }
  return {};
}

// TooLarge is the failure of a 2xx answer cut at the client's body limit, which would not parse anyway.
errors::Error TooLarge();

// NewAPIClient gives a client of the service at `host` (an enrolment host, or the host of an identity's
// apiUrl): base URL "https://" + host, or QUORVANE_API_URL less its trailing "/" when that is set.
APIClient NewAPIClient(std::string_view host, std::string_view token);

// DocumentPath is the path, under the base URL, of a business's published document that PushDIDDocument and
// PullDIDDocument reach for `profile_id`: /api/business/{business}/public/{rest}/did.json for "public/" +
// rest, else /api/business/{business}/.well-known/did.json, each part one escaped segment.
errors::Result<std::string> DocumentPath(std::string_view business, std::string_view profile_id);

// PathSegment gives `part` percent-encoded as one path segment; an empty, "." or ".." part is refused with
// "<what> <part> cannot stand in a request path".
errors::Result<std::string> PathSegment(std::string_view what, std::string_view part);

}  // namespace quorvane::setup
