// Checks of stored tokens, and the times of several tokens side by side.
#include <algorithm>
#include <optional>

#include "internal/crypto/canonical.h"
#include "internal/crypto/did_keys.h"
#include "internal/crypto/verify.h"
#include "internal/didcore/keys.h"
#include "internal/timestamp/exchange.h"
#include "internal/timestamp/log_records.h"
#include "platform/text/strings.h"

namespace quorvane::timestamp {

// Selects the key by the token's own time, not by the current one, so a token stays checkable
// after its key has been replaced.
errors::Result<crypto::Ed25519PublicKey> TsaKeyAt(const didcore::DIDDocument& doc, std::string_view fragment,
                                                  std::string_view time) {
  auto vm = didcore::FindKeyForTimestamp(doc, fragment, time);
  if (!vm) {
    return errors::Failf("TSA key %q not valid at %s", fragment, time);
  }
  auto key = crypto::ExtractEd25519PublicKeyFromVM(*vm);
  if (!key) {
    return errors::Fail(errors::Wrap(std::move(key.error()), "failed to extract TSA public key"));
  }
  return *key;
}

// Algorithm, imprint and key reference are checked before the resolver is called, so a token for
// the wrong signature costs no lookup. The returned time is the token's own and is handed out only
// after its signature has verified.
errors::Result<text::Time> VerifyTimestamp(const TimestampProof& token, std::string_view manifest_signature,
                                           const DIDResolver& resolver) {
  if (token.hash_algorithm != kHashAlgorithm) {
    return errors::Failf("unsupported timestamp hash algorithm %q", token.hash_algorithm);
  }
  // Ties the token to this signature; a token issued over other bytes stops here. Letter case is
  // ignored: "AB12" equals "ab12".
  if (!text::EqualFoldASCII(ImprintOf(manifest_signature), token.message_imprint)) {
    return errors::Fail("timestamp message imprint does not match the manifest signature");
  }
  auto [did, fragment] = SplitVM(token.verification_method);
  if (did.empty() || fragment.empty()) {
    return errors::Failf("invalid TSA verificationMethod %q", token.verification_method);
  }

  // An unset resolver takes the same path as a failed lookup, so callers get a ResolveError either
  // way.
  auto doc = resolver ? resolver(did) : errors::Result<didcore::DIDDocument>(errors::Fail("no DID resolver"));
  if (!doc) {
    return errors::Fail(errors::TypedWrap(ResolveError{std::string(did)}, std::move(doc.error()),
                                          "failed to resolve TSA DID " + std::string(did)));
  }
  auto key = TsaKeyAt(*doc, fragment, token.time);
  if (!key) {
    return errors::Fail(std::move(key.error()));
  }
  // The signature covers the canonical form, so the body has to be rebuilt to the same bytes
  // before it is checked.
  auto canonical = crypto::CanonicalizeJSON(SignedBody(token));
  if (!canonical) {
    return errors::Fail(errors::Wrap(std::move(canonical.error()), "failed to canonicalize timestamp token"));
  }
  if (!crypto::VerifyEd25519(*canonical, token.proof_value, key->bytes)) {
    return errors::Fail("TSA signature verification failed");
  }
  auto when = ParseTime(token.time);
  if (!when) {
    return errors::Fail(errors::Wrap(std::move(when.error()), "invalid timestamp time"));
  }
  return *when;
}

// Gives indexes into tokens: times 10:00, 09:58 and 10:03 yield earliest 1, latest 2 and a spread
// of five minutes. A single token yields 0, 0 and no spread; one unreadable time fails the whole
// call.
errors::Result<TokenSpread> Spread(std::span<const TimestampProof> tokens) {
  if (tokens.empty()) {
    return errors::Fail("no timestamp tokens");
  }
  TokenSpread out;
  text::Time earliest;
  text::Time latest;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    auto t = ParseTime(tokens[i].time);
    if (!t) {
      return errors::Fail(errors::Wrapf(std::move(t.error()), "token %d time %q", i, tokens[i].time));
    }
    // Only a strictly earlier or later time takes a role, so among equals the first keeps both.
    if (i == 0 || *t < earliest) {
      earliest = *t;
      out.earliest = i;
    }
    if (i == 0 || *t > latest) {
      latest = *t;
      out.latest = i;
    }
  }
  out.spread = latest.Sub(earliest);
  return out;
}

void SortByTime(std::vector<TimestampProof>& tokens) {
  // Each time is parsed once; an unreadable one sorts after every readable one.
  std::vector<std::pair<std::optional<text::Time>, TimestampProof>> keyed;
  keyed.reserve(tokens.size());
  for (auto& token : tokens) {
    auto t = ParseTime(token.time);
    // The move hollows out the element in tokens, so its time must be parsed first.
    keyed.emplace_back(t ? std::optional<text::Time>(*t) : std::nullopt, std::move(token));
  }
  // Two unreadable times compare as equal, and the stable sort then leaves them, like equal times,
  // in their given order.
  std::ranges::stable_sort(keyed, [](const auto& a, const auto& b) {
    if (!a.first || !b.first) {
      return a.first.has_value() && !b.first.has_value();
    }
    return *a.first < *b.first;
  });
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    tokens[i] = std::move(keyed[i].second);
  }
}

}  // namespace quorvane::timestamp
