// Feeds the token reader and the failure-text rules anything. A token that reads must write and read back to
// itself with the same name; only the fixture's own token may verify; failure texts stay short and clean.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/timestamp/audit.h"
#include "internal/timestamp/exchange.h"
#include "internal/timestamp/log_records.h"
#include "platform/json/writer.h"
#include "platform/text/utf8.h"
#include "test/fuzz/timestamp_fuzz_fixture.h"

namespace {

using quorvane::fuzz::Require;

// Clean is valid UTF-8 without C0, DEL or C1 control characters.
bool Clean(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f) {
        return false;
      }
      ++i;
      continue;
    }
    std::size_t n = quorvane::text::Utf8SequenceLength(s, i);
    if (n == 0 || (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F)) {
      return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const std::string said = timestamp::ErrorText(in);
  Require(Clean(said));
  Require(said.size() <= 3 * timestamp::kMaxAuthorityTextBytes + 3);
  (void)timestamp::LogSaysNotFound(in);

  auto token = timestamp::ParseToken(in);
  if (!token) {
    return 0;
  }
  auto hash = timestamp::TokenHash(*token);
  Require(hash.has_value() && hash->size() == 64);
  auto again = timestamp::ParseToken(json::WriteCompact(json::Encode(*token)));
  Require(again.has_value() && *again == *token);
  Require(timestamp::TokenHash(*again).value() == *hash);
  (void)timestamp::LeafHashFor(*token);
  (void)timestamp::Spread(std::span(&*token, 1));

  const auto& fixture = fuzz::Fixture();
  if (timestamp::VerifyTimestamp(*token, fuzz::kSignature, fixture.resolver)) {
    Require(timestamp::SignedBody(*token).nonce == fixture.token.nonce &&
            token->time == fixture.token.time);
  }
  return 0;
}
