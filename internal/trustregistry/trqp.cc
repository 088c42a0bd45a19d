// The TRQP v2.0 question: POST base URL + "/authorization".
#include <optional>
#include <tuple>

#include "internal/trustregistry/internal.h"
#include "platform/http/url.h"
#include "platform/json/binding.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"

namespace quorvane::trustregistry::internal {
namespace {

// The answer body. `authorized` absent or null means the body is not a TRQP answer; a member of the wrong
// type makes the whole body unreadable.
struct TrqpAuthResponse {
  std::string entity_id;
  std::string authorization_id;
  std::optional<bool> authorized;
  std::string status;
  std::string authority_id;
  std::string time;

  static constexpr auto JsonFields() {
    return std::tuple{
        json::Field("entity_id", &TrqpAuthResponse::entity_id),
        json::Field("authorization_id", &TrqpAuthResponse::authorization_id),
        json::Field("authorized", &TrqpAuthResponse::authorized),
        json::Field("status", &TrqpAuthResponse::status),
        json::Field("authority_id", &TrqpAuthResponse::authority_id),
        json::Field("time", &TrqpAuthResponse::time),
    };
  }
};

// AnswerIsAbout gives why an answer does not count for the entity and authority asked about, or empty.
std::string AnswerIsAbout(const TrqpAuthResponse& body, std::string_view authority_did, std::string_view entity_did) {
  if (body.entity_id.empty()) {
    return text::Sprintf("the registry's answer does not say which entity it is about (asked about %s)",
                         entity_did);
  }
  if (body.entity_id != entity_did) {
    return text::Sprintf("the registry answered about %q, not about %s", body.entity_id, entity_did);
  }
  if (body.authority_id.empty()) {
    return text::Sprintf("the registry's answer does not name its authority (asked of %s)", authority_did);
  }
  if (body.authority_id != authority_did) {
    return text::Sprintf("the registry answered for the authority %q, not for %s", body.authority_id,
                         authority_did);
  }
  return "";
}

std::string QueryBody(std::string_view authorization, std::string_view entity_did) {
  json::Value body = json::Value::MakeObject({
      {"authorization_id", json::Value::String(std::string(authorization))},
      {"entity_id", json::Value::String(std::string(entity_did))},
  });
  return json::WriteCompact(body);
}

}  // namespace

std::optional<http::Request> NewRequest(const Client& client, std::string_view method, std::string_view url) {
  auto parsed = http::ParseUrl(url);
  // The HTTP client would refuse plain http anyway; refusing here also keeps the token from ever being put
  // on such a request.
  if (!parsed || !http::SchemeAllowed(*parsed, /*allow_loopback_http=*/false)) {
    return std::nullopt;
  }
  http::Request r;
  r.method = std::string(method);
  r.url = std::string(url);
  r.timeout = client.timeout;
  r.deadline = client.deadline;
  r.headers.push_back({"User-Agent", std::string(kUserAgent)});
  if (method == "POST") {
    r.headers.push_back({"Content-Type", "application/json"});
  }
  r.headers.push_back({"Accept", "application/json"});
  if (!client.query_token.empty() && parsed->scheme == "https") {
    r.headers.push_back({"Authorization", "Bearer " + client.query_token});
  }
  return r;
}

TrqpOutcome QueryTRQP(const Client& client, std::string_view authority_did, std::string_view entity_did,
                      std::string_view now) {
  const std::string action = client.Authorization();
  auto request = NewRequest(client, "POST", client.base_url + "/authorization");
  if (!request) {
    return {.reach = Reach::kNoAnswer};
  }
  request->body = QueryBody(action, entity_did);
  // The question goes to the registry asked, and the answer comes from it, never from where it redirects.
  request->body_stays_at_origin = true;

  auto response = http::Do(*request);
  if (!response) {
    if (errors::Find<http::RedirectRefused>(response.error()) != nullptr) {
      // An answer of this registry that sends the question elsewhere is no answer: said, never stored, and
      // no stored answer stands in for it.
      AuthResult refused;
      refused.entity_id = std::string(entity_did);
      refused.authority_id = std::string(authority_did);
      refused.action = action;
      refused.resource = std::string(kResource);
      refused.protocol = std::string(kProtocolTRQP);
      refused.authorized = false;
      refused.time_evaluated = std::string(now);
      refused.message = response.error().Text();
      refused.is_error = true;
      return {.reach = Reach::kAnswered, .answer = std::move(refused)};
    }
    return {.reach = Reach::kUnreachable};
  }
  return ReadTrqpReply(*response, action, authority_did, entity_did, now);
}

TrqpOutcome ReadTrqpReply(const http::Response& response, std::string_view action, std::string_view authority_did,
                          std::string_view entity_did, std::string_view now) {
  AuthResult answer;
  answer.entity_id = std::string(entity_did);
  answer.action = std::string(action);
  answer.resource = std::string(kResource);
  answer.protocol = std::string(kProtocolTRQP);

  if (response.status == 401 || response.status == 403) {
    answer.authority_id = std::string(authority_did);
    answer.authorized = false;
    answer.time_evaluated = std::string(now);
    answer.message = "Trust registry is private; a valid query token is required";
    answer.is_error = true;
    return {.reach = Reach::kAnswered, .answer = std::move(answer)};
  }
  if (response.status != 200 || response.truncated) {
    return {.reach = Reach::kNoAnswer};
  }
  auto body = json::DecodeText<TrqpAuthResponse>(response.body);
  if (!body || !body->authorized.has_value()) {
    return {.reach = Reach::kNoAnswer};
  }

  // An answer about another entity, or from another authority (a redirect to another registry, a proxy that
  // mixed answers up), says nothing about the one asked.
  if (std::string refusal = AnswerIsAbout(*body, authority_did, entity_did); !refusal.empty()) {
    answer.authority_id = std::string(authority_did);
    answer.authorized = false;
    answer.time_evaluated = std::string(now);
    if (!*body->authorized && body->status == kStatusNotActive) {
      // Not counted, but not hidden either: the entity asked about may be the one revoked, spelled otherwise.
      refusal += "; that answer reports a revocation (status \"" + body->status +
                 "\"), which may be of this entity under another spelling";
    }
    answer.message = std::move(refusal);
    answer.is_error = true;
    return {.reach = Reach::kAnswered, .answer = std::move(answer)};
  }

  answer.authority_id = body->authority_id;
  answer.authorized = *body->authorized;
  answer.time_evaluated = body->time.empty() ? std::string(now) : body->time;
  answer.member_status = body->status;
  answer.message = answer.authorized
                       ? text::Sprintf("Entity %s is authorized for %q (TRQP v2.0)", entity_did, action)
                       : text::Sprintf("Entity %s is not authorized for %q (status: %s)", entity_did, action,
                                       body->status);
  return {.reach = Reach::kAnswered, .answer = std::move(answer)};
}

}  // namespace quorvane::trustregistry::internal
