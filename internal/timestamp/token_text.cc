// The small text rules of tokens and of what a TSA says: imprints, nonces, verification methods, times and
// failure texts.
#include <array>
#include <cstdint>
#include <cstdlib>

#include "internal/crypto/random.h"
#include "internal/crypto/sha256.h"
#include "internal/timestamp/exchange.h"
#include "internal/timestamp/text_util.h"
#include "platform/text/base64.h"
#include "platform/text/strings.h"
#include "platform/text/utf8.h"

namespace quorvane::timestamp {
namespace {

constexpr std::string_view kEllipsis = "…";

struct ErrorBody {
  std::string error;
  static constexpr auto JsonFields() { return std::tuple{json::Field("error", &ErrorBody::error)}; }
};

}  // namespace

Token SignedBody(const TimestampProof& token) {
  return Token{token.message_imprint, token.hash_algorithm, token.time, token.nonce};
}

std::string ImprintOf(std::string_view text) {
  auto digest = crypto::Sha256(text);
  // SHA-256 over memory fails only when the crypto library itself is broken.
  if (!digest) {
    std::abort();
  }
  return crypto::HexLower(*digest);
}

std::pair<std::string_view, std::string_view> SplitVM(std::string_view verification_method) {
  std::size_t hash = verification_method.rfind('#');
  if (hash == std::string_view::npos) {
    return {};
  }
  return {verification_method.substr(0, hash), verification_method.substr(hash + 1)};
}

errors::Result<text::Time> ParseTime(std::string_view text) {
  // One reader takes the fraction as optional, so the two attempts are one, and its error is the second's.
  auto t = text::ParseRFC3339(text);
  if (!t) {
    return errors::Fail(t.error());
  }
  return *t;
}

errors::Result<std::string> NewNonce() {
  std::array<std::uint8_t, kNonceBytes> raw{};
  if (auto s = crypto::RandomBytes(raw); !s) {
    return errors::FailWrap(std::move(s.error()), "tsa: nonce");
  }
  return text::Base64Encode(raw);
}

std::string ErrorText(std::string_view body) {
  // An excerpt, not the whole: a TSA's text must not flood the user's terminal.
  auto excerpt = [](std::string_view s) {
    if (s.size() <= kMaxAuthorityTextBytes) {
      return text::TerminalSafe(s, text::Controls::kBlank);
    }
    return text::TerminalSafe(internal::CutAtCharacter(s, kMaxAuthorityTextBytes), text::Controls::kBlank) + std::string(kEllipsis);
  };
  auto parsed = json::DecodeText<ErrorBody>(body);
  if (parsed && !parsed->error.empty()) {
    return excerpt(parsed->error);
  }
  return excerpt(text::TrimSpace(body));
}

errors::Result<TimestampProof> ParseToken(std::string_view body) { return json::DecodeText<TimestampProof>(body); }

}  // namespace quorvane::timestamp
