// Feeds the trust-registry client anything as a registry's reply: the first byte picks the status (and
// whether the body was cut), the rest is the body, read as a TRQP answer and as a registry document. An
// answer must be about the entity asked for, and survive the answer cache.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/trustregistry/internal.h"
#include "platform/json/writer.h"
#include "test/fuzz/require.h"

namespace {

namespace tr = quorvane::trustregistry;

constexpr std::string_view kAuthority = "did:web:registry.example";
constexpr std::string_view kEntity = "did:web:signer.example";
constexpr std::string_view kNow = "2026-01-01T00:00:00Z";
constexpr int kStatuses[] = {200, 401, 403, 404, 500, 302, 204, 0};

// Cached checks that an answer reads back from the cache as it was stored.
void Cached(const tr::AuthResult& answer) {
  auto back = tr::internal::ReadCachedAnswer(quorvane::json::WriteCompact(quorvane::json::Encode(answer)), "1 hours old");
  FUZZ_REQUIRE(back.has_value() && back->from_cache && back->cache_age_text == "1 hours old");
  tr::AuthResult same = *back;
  same.from_cache = answer.from_cache;
  same.cache_age_text = answer.cache_age_text;
  same.message = answer.message;
  FUZZ_REQUIRE(same == answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  if (size == 0) {
    return 0;
  }
  http::Response reply;
  reply.status = kStatuses[data[0] % std::size(kStatuses)];
  reply.truncated = (data[0] & 0x80) != 0;
  reply.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto trqp = tr::internal::ReadTrqpReply(reply, tr::kDefaultAction, kAuthority, kEntity, kNow);
  if (trqp.reach == tr::internal::Reach::kAnswered) {
    FUZZ_REQUIRE(trqp.answer.entity_id == kEntity && trqp.answer.resource == tr::kResource &&
            trqp.answer.protocol == tr::kProtocolTRQP && !trqp.answer.message.empty());
    FUZZ_REQUIRE(!trqp.answer.is_error || !trqp.answer.authorized);
    Cached(trqp.answer);
  } else {
    FUZZ_REQUIRE(trqp.reach == tr::internal::Reach::kNoAnswer);
  }

  if (auto document = tr::internal::ReadRegistryDocument(reply)) {
    const tr::AuthResult answer = tr::internal::BuildResponse(*document, kAuthority, kEntity, kNow);
    FUZZ_REQUIRE(answer.entity_id == kEntity && answer.protocol == tr::kProtocolLegacy && !answer.is_error);
    FUZZ_REQUIRE(!answer.authorized || tr::internal::FindMember(*document, kEntity) != nullptr);
    Cached(answer);
  }

  if (auto stored = tr::internal::ReadCachedAnswer(reply.body, "2 hours old")) {
    FUZZ_REQUIRE(stored->from_cache);
  }
  return 0;
}
