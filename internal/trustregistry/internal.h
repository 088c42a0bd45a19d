// The steps of one query, apart so that each can be tested on its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/trustregistry/trustregistry.h"
#include "platform/http/http.h"
#include "platform/json/value.h"

namespace quorvane::trustregistry::internal {

// NewRequest gives a request to `url` with the client's headers and time-out. The bearer token is added
// only when `url` is https; the HTTP client then keeps it to that origin across redirects. Nothing comes
// back when the URL cannot be used at all (not a URL, or not https): such a request cannot be built.
std::optional<http::Request> NewRequest(const Client& client, std::string_view method, std::string_view url);

// How far a TRQP query got.
enum class Reach {
  kAnswered,     // a TRQP answer, or the private-registry refusal
  kNoAnswer,     // the registry was reached but gave no TRQP answer
  kUnreachable,  // no response at all
};

struct TrqpOutcome {
  Reach reach = Reach::kUnreachable;
  AuthResult answer;  // set when kAnswered
};

// QueryTRQP posts the TRQP question to base URL + "/authorization". `now` is the RFC 3339 time of the query.
TrqpOutcome QueryTRQP(const Client& client, std::string_view authority_did, std::string_view entity_did,
                      std::string_view now);
// ReadTrqpReply reads the registry's reply to the TRQP question about `entity_did` for `action`: an answer
// (also the refusal of a private registry, 401 or 403), or no answer.
TrqpOutcome ReadTrqpReply(const http::Response& response, std::string_view action, std::string_view authority_did,
                          std::string_view entity_did, std::string_view now);

// FetchRegistry gives the first JSON object served at base URL + "/", "/query", "/v1/query",
// "/registry.json" or "/.well-known/trust-registry.json", tried in that order.
std::optional<json::Value> FetchRegistry(const Client& client);
// ReadRegistryDocument gives the JSON object of a whole 200 reply; none for anything else.
std::optional<json::Value> ReadRegistryDocument(const http::Response& response);

// FindMember gives the first member object matching `did` under "members", "entities", "issuers",
// "participants", "registrants", in that order; null when there is none.
const json::Value* FindMember(const json::Value& document, std::string_view did);
// MatchesDID: "did", "entity_id" or "entityId" equal to `did`; else identifier.dids; else
// memberDetails.identifier.dids. Exact, case-sensitive comparison.
bool MatchesDID(const json::Value& member, std::string_view did);
// MatchDIDs: `dids` is a string equal to `did`, or an array holding such a string.
bool MatchDIDs(const json::Value& dids, std::string_view did);
// BuildResponse makes the answer that a registry document gives about `entity_did`.
AuthResult BuildResponse(const json::Value& document, std::string_view authority_did, std::string_view entity_did,
                         std::string_view now);

// CachePut stores an answer that is not an error under `key`; a failure to store is ignored.
void CachePut(std::string_view key, const AuthResult& answer);
// CacheGet gives the newest stored answer under `key` within the cache's maximum age, marked as cached.
std::optional<AuthResult> CacheGet(std::string_view key);
// ReadCachedAnswer reads a stored answer back, marked as cached and `age` old ("1 hours old"); none when
// the bytes are not an answer.
std::optional<AuthResult> ReadCachedAnswer(std::string_view bytes, std::string_view age);

}  // namespace quorvane::trustregistry::internal
