// The answer cache: kind "trustregistry" of the snapshot cache.
#include "internal/cache/cache.h"
#include "internal/trustregistry/internal.h"
#include "platform/json/binding.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"

namespace quorvane::trustregistry::internal {

void CachePut(std::string_view key, const AuthResult& answer) {
  if (answer.is_error) {
    return;
  }
  // A failed store costs only the fall-back; it must never fail the query.
  (void)cache::Put(cache::kKindTrustRegistry, key, json::WriteCompact(json::Encode(answer)));
}

std::optional<AuthResult> CacheGet(std::string_view key) {
  auto snapshot = cache::Get(cache::kKindTrustRegistry, key, cache::MaxAge());
  if (!snapshot) {
    return std::nullopt;
  }
  return ReadCachedAnswer(snapshot->bytes, snapshot->entry.AgeString());
}

std::optional<AuthResult> ReadCachedAnswer(std::string_view bytes, std::string_view age) {
  auto answer = json::DecodeText<AuthResult>(bytes);
  if (!answer) {
    return std::nullopt;
  }
  answer->from_cache = true;
  answer->cache_age_text = std::string(age);
  answer->message = text::Sprintf(
      "%s (from a cached answer %s; the registry was unreachable, so any change since then is unknown)",
      answer->message, age);
  return std::move(*answer);
}

}  // namespace quorvane::trustregistry::internal
