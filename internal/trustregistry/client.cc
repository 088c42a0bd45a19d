/*
 * Asks a registry whether an entity is authorized and turns each outcome, failures included, into
 * an answer. A query goes to the TRQP endpoint first, then to the registry documents unless the
 * registry is unreachable, and last to a stored answer. Fresh answers that are not errors are
 * stored under the same key that the fall-back reads, so a later failure can be bridged.
 */
#include "internal/cache/cache.h"
#include "internal/trustregistry/internal.h"
#include "internal/trustregistry/trustregistry.h"
#include "platform/text/duration.h"
#include "platform/text/strings.h"
#include "platform/text/time.h"

namespace quorvane::trustregistry {
namespace {

AuthResult ErrorAnswer(std::string_view action, std::string message, std::string_view now) {
  AuthResult r;
  r.action = std::string(action);
  r.resource = std::string(kResource);
  r.authorized = false;
  r.time_evaluated = std::string(now);
  r.message = std::move(message);
  r.is_error = true;
  return r;
}

}  // namespace

std::string Client::Authorization() const { return action.empty() ? std::string(kDefaultAction) : action; }

std::string Client::CacheKey(std::string_view authority_did, std::string_view entity_did) const {
  std::string key = base_url;
  key += '|';
  key += authority_did;
  key += '|';
  key += entity_did;
  key += '|';
  key += Authorization();
  return key;
}

AuthResult Client::QueryAuthorization(std::string_view authority_did, std::string_view entity_did) const {
  // Read once, so each path of this query reports the same time.
  const std::string now = text::Time::Now().UTC().FormatRFC3339();
  const std::string key = CacheKey(authority_did, entity_did);

  internal::TrqpOutcome trqp = internal::QueryTRQP(*this, authority_did, entity_did, now);
  switch (trqp.reach) {
    case internal::Reach::kAnswered:
      // The private-registry refusal is an error answer: it is neither stored nor replaced by a stored one,
      // since a stored answer would hide that the token is missing or wrong.
      if (!trqp.answer.is_error) {
        internal::CachePut(key, trqp.answer);
      }
      return trqp.answer;

    case internal::Reach::kNoAnswer: {
      if (auto document = internal::FetchRegistry(*this)) {
        AuthResult answer = internal::BuildResponse(*document, authority_did, entity_did, now);
        internal::CachePut(key, answer);
        return answer;
      }
      if (auto cached = internal::CacheGet(key)) {
        return *cached;
      }
      return ErrorAnswer("member", "Could not fetch registry data", now);
    }

    // The documents would come from the same registry, so they are not tried.
    case internal::Reach::kUnreachable:
      break;
  }
  if (auto cached = internal::CacheGet(key)) {
    return *cached;
  }
  return ErrorAnswer(Authorization(),
                     "Trust registry unreachable, and no cached answer within " +
                         text::FormatDuration(cache::MaxAge()),
                     now);
}

Client NewClient(std::string_view base_url) {
  Client c;
  c.base_url = std::string(text::TrimTrailingSlashes(base_url));
  c.timeout = kDefaultTimeout;
  return c;
}

Client NewClientWithToken(std::string_view base_url, std::string_view query_token) {
  Client c = NewClient(base_url);
  c.query_token = std::string(query_token);
  return c;
}

}  // namespace quorvane::trustregistry
