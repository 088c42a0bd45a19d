/*
 * Turns the timestamp tokens of a sidecar into one signing time and then gathers what speaks
 * against it. ResolveAuthoritativeTime sorts out the tokens that do not count, verifies the rest
 * and takes the earliest time when they agree closely enough. The tokens it collects are what
 * HoldEvidenceAgainst checks against stored tree heads and what AuditTimestamps takes to the
 * authorities' logs, so both come after it. Neither changes the time itself: one sets a text
 * beside it, the other fills audit fields of the Result. KeyInAssertionMethod stands apart and
 * reads a DID document.
 */
#include "internal/verifier/signing_time.h"
#include "platform/text/utf8.h"

#include <algorithm>
#include <optional>
#include <set>

#include "internal/crypto/did_keys.h"
#include "internal/timestamp/audit.h"
#include "internal/timestamp/head_store.h"
#include "internal/timestamp/log_records.h"
#include "internal/verifier/text.h"
#include "platform/text/duration.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"
#include "platform/text/time.h"

namespace quorvane::verifier {
namespace {

// Audit errors start with this; AuditTimestamps cuts it off before quoting one in a sentence that
// already speaks of an audit.
constexpr std::string_view kAuditPrefix = "audit: ";

std::size_t CountHashes(std::string_view s) { return static_cast<std::size_t>(std::ranges::count(s, '#')); }

}  // namespace

bool TSADIDTrusted(std::string_view verification_method, std::span<const std::string> trusted) {
  // Without a "#", find gives npos and substr then takes the whole string.
  const std::string_view did = verification_method.substr(0, verification_method.find('#'));
  return std::ranges::any_of(trusted, [&](const std::string& t) { return t == did; });
}

AuthoritativeTime ResolveAuthoritativeTime(const vrfy::VrfyDocument& sidecar, std::string_view manifest_signature,
                                           std::string_view fallback_time, std::span<const std::string> trusted,
                                           const timestamp::DIDResolver& resolver,
                                           std::chrono::nanoseconds max_drift) {
  AuthoritativeTime out;
  // Set before the first check, so each early return below leaves the fallback time with
  // `verified` false.
  out.time = std::string(fallback_time);
  const auto& proofs = sidecar.timestamp_proofs;
  // Counts tokens of untrusted authorities too, and comes before anything that could call the
  // resolver.
  if (proofs.size() > kMaxTimestampProofs) {
    out.error = text::Sprintf("manifest carries %d timestamp proofs (at most %d are allowed)", proofs.size(),
                              kMaxTimestampProofs);
    return out;
  }

  std::set<std::string> seen;
  std::vector<text::Time> times;
  for (const timestamp::TimestampProof& token : proofs) {
    // Tokens dropped here leave no error: a stranger's token can neither support the time nor
    // spoil it.
    if (CountHashes(token.verification_method) != 1 || !TSADIDTrusted(token.verification_method, trusted)) {
      continue;
    }
    // A token that cannot be hashed is not dropped; it goes on to verification, which judges it.
    if (auto hash = timestamp::TokenHash(token)) {
      if (!seen.insert(*hash).second) {
        continue;
      }
    }
    auto when = timestamp::VerifyTimestamp(token, manifest_signature, resolver);
    if (!when) {
      // An authority that cannot be resolved says nothing about its token, so the loop goes on.
      // With any other error the time fails, yet tokens verified earlier stay in `out`; callers
      // must go by `verified`, not by a filled list.
      if (const auto* unresolved = errors::Find<timestamp::ResolveError>(when.error())) {
        out.unavailable.push_back(unresolved->did);
        continue;
      }
      out.error = text::TerminalSafe("trusted timestamp invalid: " + when.error().Text(), text::Controls::kDrop);
      return out;
    }
    // Times and tokens grow together, so an index into one fits the other; the conflict message
    // below relies on that.
    times.push_back(*when);
    out.authorities.push_back(token.verification_method);
    out.tokens.push_back(token);
  }
  if (times.empty()) {
    return out;
  }

  std::size_t earliest = 0;
  std::size_t latest = 0;
  for (std::size_t i = 1; i < times.size(); ++i) {
    if (times[i] < times[earliest]) {
      earliest = i;
    }
    if (times[i] > times[latest]) {
      latest = i;
    }
  }
  out.spread = times[latest].Sub(times[earliest]);
  // The exact spread is compared and a spread equal to the limit passes. Rounding serves the
  // message alone: with a 60 s limit, 60.0004 s is a conflict although it is shown rounded to 60
  // s.
  if (out.spread > max_drift) {
    const auto rounded = std::chrono::round<std::chrono::milliseconds>(out.spread);
    out.conflict = text::TerminalSafe(text::Sprintf(
        "trusted timestamps disagree by %s (%s says %s, %s says %s); a timestamp authority is faulty or lying, so "
        "the signing time cannot be trusted",
        text::FormatDuration(rounded), out.tokens[earliest].verification_method, out.tokens[earliest].time,
        out.tokens[latest].verification_method, out.tokens[latest].time), text::Controls::kDrop);
    return out;
  }
  out.verified = true;
  out.time = times[earliest].UTC().FormatRFC3339Micro();
  return out;
}

void HoldEvidenceAgainst(AuthoritativeTime& at, const timestamp::DIDResolver& resolver,
                         const std::filesystem::path& store_dir) {
  if (!at.verified || at.tokens.empty()) {
    return;
  }
  timestamp::FileHeadStore store(store_dir);
  std::vector<std::string> reasons;
  // Several tokens may come from one log; its evidence is looked up once.
  std::set<std::string> asked;
  for (const timestamp::TimestampProof& token : at.tokens) {
    const std::string log_id(timestamp::SplitVM(token.verification_method).first);
    if (!asked.insert(log_id).second) {
      continue;
    }
    std::string evidence = timestamp::EvidenceAgainst(store, log_id, resolver);
    if (evidence.empty()) {
      return;  // one authority nothing is held against confirms the time
    }
    reasons.push_back(std::move(evidence));
  }
  // `verified` stays true here, so a caller for whom the doubt matters has to read `unconfirmed`
  // as well.
  at.unconfirmed = text::TerminalSafe(
      text::Sprintf("every timestamp authority that vouches for it is one this verifier holds evidence against: %s",
                    text::Join(reasons, "; ")),
      text::Controls::kDrop);
}

std::string AuditTimestamps(Result& result, std::span<const timestamp::TimestampProof> tokens,
                            const timestamp::DIDResolver& resolver, const VerifyOptions& options,
                            const Context& ctx) {
  // Leaving early for an empty list matters: the loop would not run and `all_proven` would stay
  // true with nothing proven.
  if (!options.audit || tokens.empty()) {
    return "";
  }
  // Declared outside the block below because the default auditor keeps a pointer into it for the
  // whole loop.
  std::optional<timestamp::FileHeadStore> store;
  Auditor auditor = options.auditor;
  if (!auditor) {
    store.emplace(timestamp::DefaultHeadStoreDir());
    auditor = [&](const Context& c, const timestamp::TimestampProof& token) {
      return timestamp::AuditToken(c, token, resolver, "", std::chrono::nanoseconds::zero(), &*store, nullptr);
    };
  }

  std::string kept;
  bool all_proven = true;
  for (const timestamp::TimestampProof& token : tokens) {
    timestamp::AuditResult audited;
    if (Expired(ctx)) {
      // The time is up: this log is not asked, which proves nothing either way.
      audited.authority = token.verification_method;
      audited.log_id = std::string(timestamp::SplitVM(token.verification_method).first);
      audited.unavailable = true;
      audited.error = std::string(kAuditPrefix) + OutOfTime(options);
    } else {
      audited = auditor(ctx, token);
    }
    result.timestamp_audit.push_back(audited);
    // Tested before the error text, since an unavailable log carries one too and that must not
    // count as a disproof.
    if (audited.unavailable) {
      result.timestamp_audit_unavailable = true;
      all_proven = false;
    } else if (!audited.error.empty()) {
      if (kept.empty()) {
        std::string_view detail = audited.error;
        if (detail.starts_with(kAuditPrefix)) {
          detail.remove_prefix(kAuditPrefix.size());
        }
        kept = text::TerminalSafe("trusted timestamp failed its transparency-log audit: " + std::string(detail), text::Controls::kDrop);
      }
      // No error, but no proof either. An unset `consistent` is no objection: included and unset
      // is proven, included and false is not.
      all_proven = false;
    } else if (!(audited.included && audited.consistent.value_or(true))) {
      all_proven = false;
    }
  }
  result.timestamp_audited = all_proven;
  return kept;
}

bool KeyInAssertionMethod(const didcore::DIDDocument& doc, std::string_view key_id) {
  for (const std::string& ref : didcore::Items(doc.assertion_method)) {
    // Only the fragment is compared, so "#active" matches the key id "active" just as
    // "did:web:x#active" does.
    const std::size_t hash = ref.rfind('#');
    if (hash != std::string::npos && std::string_view(ref).substr(hash + 1) == key_id) {
      return true;
    }
  }
  return false;
}

}  // namespace quorvane::verifier
