// Registry documents: the JSON member lists of registries that do not speak TRQP.
#include <array>
#include <initializer_list>

#include "internal/trustregistry/internal.h"
#include "platform/json/reader.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::trustregistry::internal {
namespace {

constexpr std::array<std::string_view, 5> kDocumentPaths = {
    "/", "/query", "/v1/query", "/registry.json", "/.well-known/trust-registry.json"};
// This order is the precedence between lists, whatever order the document writes them in; moving
// an entry can change which of two records for one DID decides the answer.
constexpr std::array<std::string_view, 5> kMemberLists = {"members", "entities", "issuers", "participants",
                                                          "registrants"};

// StringMember gives the member `key` of `object` when it is a string.
const std::string* StringMember(const json::Value& object, std::string_view key) {
  // The pointer leads into `object` and is good only while that value lives. A missing key and one
  // holding null or a number both give null, so callers treat them alike.
  const json::Value* v = object.Find(key);
  return v != nullptr && v->is_string() ? &v->text() : nullptr;
}

// FirstString gives the first of `keys` whose member is a string; empty when none is.
std::string FirstString(const json::Value& object, std::initializer_list<std::string_view> keys) {
  // The search ends at the first string, even an empty one: {"memberStatus":"","status":"current"}
  // gives "", and "status" is not consulted.
  for (std::string_view key : keys) {
    if (const std::string* s = StringMember(object, key)) {
      return *s;
    }
  }
  return "";
}

// IdentifierMatches: `holder`'s "identifier" is an object whose "dids" names `did`.
bool IdentifierMatches(const json::Value& holder, std::string_view did) {
  const json::Value* identifier = holder.Find("identifier");
  if (identifier == nullptr || !identifier->is_object()) {
    return false;
  }
  const json::Value* dids = identifier->Find("dids");
  return dids != nullptr && MatchDIDs(*dids, did);
}


}  // namespace

std::optional<json::Value> FetchRegistry(const Client& client) {
  for (std::string_view path : kDocumentPaths) {
    auto request = NewRequest(client, "GET", client.base_url + std::string(path));
    if (!request) {
      continue;
    }
    // Each path is a request with its own time-out, so with the default 10 s five silent paths can
    // take about 50 s unless client.deadline, which NewRequest copies into each request, ends them
    // sooner.
    auto response = http::Do(*request);
    if (!response) {
      continue;
    }
    // A reply that is an error page, an array or broken JSON does not end the search; the next
    // path is tried.
    if (auto document = ReadRegistryDocument(*response)) {
      return document;
    }
  }
  return std::nullopt;
}

std::optional<json::Value> ReadRegistryDocument(const http::Response& response) {
  // A cut-off body is refused before parsing, because a member lost with the missing part would
  // otherwise be reported as not found.
  if (response.status != 200 || response.truncated) {
    return std::nullopt;
  }
  auto document = json::Parse(response.body);
  // The top level must be an object, since FindMember and BuildResponse look everything up by key.
  if (!document || !document->is_object()) {
    return std::nullopt;
  }
  return std::move(*document);
}

bool MatchDIDs(const json::Value& dids, std::string_view did) {
  if (dids.is_string()) {
    return dids.text() == did;
  }
  if (dids.is_array()) {
    for (const json::Value& item : dids.items()) {
      if (item.is_string() && item.text() == did) {
        return true;
      }
    }
  }
  return false;
}

bool MatchesDID(const json::Value& member, std::string_view did) {
  // A key that names another DID does not rule the member out: with "did" for bob and "entity_id"
  // for alice, the record matches both.
  for (std::string_view key : {"did", "entity_id", "entityId"}) {
    if (const std::string* s = StringMember(member, key); s != nullptr && *s == did) {
      return true;
    }
  }
  if (IdentifierMatches(member, did)) {
    return true;
  }
  const json::Value* details = member.Find("memberDetails");
  return details != nullptr && details->is_object() && IdentifierMatches(*details, did);
}

const json::Value* FindMember(const json::Value& document, std::string_view did) {
  for (std::string_view list : kMemberLists) {
    const json::Value* members = document.Find(list);
    if (members == nullptr || !members->is_array()) {
      continue;
    }
    for (const json::Value& member : members->items()) {
      if (member.is_object() && MatchesDID(member, did)) {
        // The result points into `document`, so the caller must keep that document alive and
        // unchanged while using it.
        return &member;
      }
    }
  }
  return nullptr;
}

AuthResult BuildResponse(const json::Value& document, std::string_view authority_did, std::string_view entity_did,
                         std::string_view now) {
  AuthResult r;
  r.authority_id = std::string(authority_did);
  r.entity_id = std::string(entity_did);
  // A document lists membership rather than single permissions, so the action is "member" whatever
  // action the client asked about.
  r.action = "member";
  r.resource = std::string(kResource);
  r.time_evaluated = std::string(now);
  r.protocol = std::string(kProtocolLegacy);
  if (const std::string* name = StringMember(document, "name")) {
    r.registry_name = *name;
  }

  const json::Value* member = FindMember(document, entity_did);
  // Being absent is a real answer: is_error keeps its default of false and both status fields stay
  // empty.
  if (member == nullptr) {
    r.authorized = false;
    r.message = text::Sprintf("Entity %s not found in trust registry", entity_did);
    return r;
  }
  r.member_status = FirstString(*member, {"memberStatus", "status", "member_status"});
  r.request_status = FirstString(*member, {"requestStatus", "request_status"});
  // Only the lowered copy is compared and quoted in the message; member_status keeps the
  // registry's spelling. "Suspended" is returned as written, while the message says 'suspended'.
  const std::string status = text::ToLowerASCII(r.member_status);
  // Anything other than "current" denies, including a member with no status, whose `status` is
  // empty here.
  r.authorized = status == "current";
  r.message = r.authorized ? text::Sprintf("Entity %s is authorized (status: current)", entity_did)
                           : text::Sprintf("Entity %s found but status is '%s' (not current)", entity_did, status);
  return r;
}

}  // namespace quorvane::trustregistry::internal
