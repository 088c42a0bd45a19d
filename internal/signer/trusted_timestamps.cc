/*
 * Obtains timestamp tokens for a signed manifest from the configured authorities and decides what
 * a missing or doubtful token means. AddTrustedTimestamps drives it: it asks the authorities in
 * parallel, waits for the answers, sorts them into tokens and failures, compares the token times
 * and only then writes tokens to the document. Failures end the call when a timestamp is demanded
 * or that authority is required, and otherwise become warnings. AuthorityFailures carries failures
 * from one file of a run to the next, and a mutex guards the process-wide DID resolver that
 * requests use. The manifest must already be signed, since its signature is what gets timestamped.
 */
#include "internal/signer/trusted_timestamps.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/didcore/resolve.h"
#include "internal/signer/names.h"
#include "platform/text/duration.h"
#include "platform/text/format.h"
#include "platform/text/time.h"

namespace quorvane::signer {
namespace {

// The default resolver, used until SetTSAResolver installs another and again when it is given an
// empty one. It keeps only the document from the resolution result.
timestamp::DIDResolver ResolveWithoutLocalCopy() {
  return [](std::string_view did) -> errors::Result<didcore::DIDDocument> {
    auto resolved = didcore::ResolveDID(did, std::string_view(), nullptr);
    if (!resolved) {
      return std::unexpected(std::move(resolved.error()));
    }
    return std::move(resolved->document);
  };
}

// Guards the resolver behind Resolver(), which hands out a plain reference; take this lock before
// calling it.
std::mutex g_resolver_mu;
timestamp::DIDResolver& Resolver() {
  // Built on the first call, so it does not depend on the initialization order of globals in other
  // source files.
  static timestamp::DIDResolver resolver = ResolveWithoutLocalCopy();
  return resolver;
}

// A token further than this from the local clock is refused: either clock is wrong, and a signing time that
// far off would date the document wrongly for every verifier.
constexpr std::chrono::minutes kMaxClockGap{5};

// ClockGap says why a token's time is too far from the local clock read when it came, or empty.
std::string ClockGap(const vrfy::TimestampProof& token, const text::Time& local) {
  auto when = timestamp::ParseTime(token.time);
  if (!when) {
    return "";  // the drift check below reports an unreadable time
  }
  // Positive when the token is ahead of the local clock, negative when behind. Both directions are
  // tested, and exactly five minutes still passes.
  const std::chrono::nanoseconds gap = when->Sub(local);
  if (gap <= std::chrono::nanoseconds(kMaxClockGap) && -gap <= std::chrono::nanoseconds(kMaxClockGap)) {
    return "";
  }
  return text::Sprintf(
      "tsa: token time %s is %s %s the local clock (%s), more than %s; the authority's clock or this computer's "
      "is wrong",
      token.time, text::FormatDuration(std::chrono::round<std::chrono::seconds>(gap < gap.zero() ? -gap : gap)),
      gap < gap.zero() ? "behind" : "ahead of", local.UTC().FormatRFC3339(),
      text::FormatDuration(std::chrono::nanoseconds(kMaxClockGap)));
}

// Outcome is the result slot of one authority's request.
struct Outcome {
  // Three states matter later: empty means the authority was not asked, an error means it failed,
  // and a value is its token.
  std::optional<errors::Result<vrfy::TimestampProof>> token;  // empty until the task has run
};

// RoundToMillisecond rounds halves away from zero, as the drift text shows the spread.
std::chrono::nanoseconds RoundToMillisecond(std::chrono::nanoseconds d) {
  using std::chrono::milliseconds;
  // The cast truncates toward zero, so half a millisecond is added first: 1.5 ms becomes 2.0 and
  // gives 2 ms, while 1.4 ms becomes 1.9 and gives 1 ms. Negative values are negated, rounded the
  // same way and negated back, so -1.5 ms gives -2 ms.
  const auto half = std::chrono::microseconds(500);
  return d >= d.zero() ? std::chrono::duration_cast<milliseconds>(d + half)
                       : -std::chrono::duration_cast<milliseconds>(-d + half);
}

}  // namespace

// Endpoint and DID together form the key, so one endpoint listed under two DIDs counts as two
// authorities. The pointer refers to the stored text; null means no failure is on record.
const std::string* AuthorityFailures::Failure(const config::TSAAuthority& authority) const {
  auto it = failed_.find({authority.endpoint, authority.did});
  return it == failed_.end() ? nullptr : &it->second;
}

// Only the first failure of an authority counts: a repeat neither replaces the stored text nor
// adds to new_. The text is read back from the map because the argument has been moved into it by
// then.
void AuthorityFailures::Record(const config::TSAAuthority& authority, std::string error) {
  if (auto [it, added] = failed_.try_emplace({authority.endpoint, authority.did}, std::move(error)); added) {
    new_.push_back({.authority = authority.did.empty() ? authority.endpoint : authority.did, .error = it->second});
  }
}

std::optional<std::string_view> TimestampsSkipped(const config::Config& config, bool no_timestamp,
                                                  bool require_timestamp) {
  // The order sets the precedence: the no-timestamp flag wins even over a demand for one, while
  // that demand overrides a configured mode of "off".
  if (no_timestamp) {
    return kSkippedByFlag;
  }
  if (!require_timestamp && config.TSAMode() == "off") {
    return kSkippedByMode;
  }
  return std::nullopt;
}

std::string UntimedSignatureNote(std::string_view key_id) {
  return text::Sprintf(
      "without a trusted time this signature stops verifying once key #%s is retired (its next rotation, or "
      "the removal of its profile)",
      key_id);
}

std::string NotAskedAgain(std::string_view did) {
  return text::Sprintf("%s: not asked again in this run after it failed", did);
}

timestamp::DIDResolver SetTSAResolver(timestamp::DIDResolver resolver) {
  std::lock_guard lock(g_resolver_mu);
  // Returns the previous resolver so that a caller can put it back afterwards.
  return std::exchange(Resolver(), resolver ? std::move(resolver) : ResolveWithoutLocalCopy());
}

namespace internal {

timestamp::DIDResolver TSAResolver() {
  std::lock_guard lock(g_resolver_mu);
  // Returns a copy, so the lock is held only for the copying and not during the network requests;
  // a later SetTSAResolver does not affect a call already under way.
  return Resolver();
}

// The document is changed only at the very end, so each earlier return leaves it without new
// tokens. A non-error return does not mean that a token was added: timestamp_skipped holds the
// reason when optional timestamping came to nothing.
errors::Status AddTrustedTimestamps(const config::Config& config, bool no_timestamp, bool require_timestamp,
                                    AuthorityFailures* failed, vrfy::VrfyDocument& doc, SignResult& result) {
  const std::string mode = config.TSAMode();
  const std::vector<config::TSAAuthority> authorities = config.TSAAuthorities();
  // Filled in before the skip check, so the result names the configured endpoints even when none
  // of them is asked.
  for (const auto& authority : authorities) {
    result.tsa_endpoints.push_back(authority.endpoint);
  }
  if (!result.tsa_endpoints.empty()) {
    result.tsa_endpoint = result.tsa_endpoints.front();
  }

  if (const std::optional<std::string_view> skipped = TimestampsSkipped(config, no_timestamp, require_timestamp)) {
    result.timestamp_skipped = std::string(*skipped);
    return {};
  }
  const bool demanded = require_timestamp || mode == "required";
  const std::chrono::nanoseconds timeout = config.TSATimeout();
  const timestamp::DIDResolver resolver = TSAResolver();
  // A reference into the document that the tasks read concurrently, so the document must not be
  // modified until they have joined.
  const std::string& manifest_signature = doc.manifest_proof.proof_value;
  // An authority whose token may be missed and that failed earlier in the run is not asked again: when it is
  // down, asking it would only make every file of the run wait for the same failure.
  const auto spared = [&](const config::TSAAuthority& authority) {
    // For example, if an optional authority fails on the first of three files, the second and
    // third skip it. With a null record, a general demand or a required authority, it is asked
    // each time.
    return failed != nullptr && !demanded && !authority.required && failed->Failure(authority) != nullptr;
  };

  // One task per authority, all at once; each writes only its own slot, read after every task has ended.
  std::vector<Outcome> outcomes(authorities.size());
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(authorities.size());
    for (std::size_t i = 0; i < authorities.size(); ++i) {
      if (spared(authorities[i])) {
        continue;
      }
      // The index is captured by value because the loop goes on changing it while tasks run; the
      // rest is captured by reference and outlives the join.
      auto ask = [&, i] {
        // A fresh deadline of its own: nothing of the caller's cancels it.
        const timestamp::Context ctx{.deadline = std::chrono::steady_clock::now() + timeout};
        auto token = timestamp::RequestTimestamp(ctx, manifest_signature, authorities[i].endpoint, timeout,
                                                 authorities[i].did, resolver, nullptr);
        if (token) {
          // The local clock is read right after the answer arrives, so waiting for slower
          // authorities does not count toward the gap. A token too far off is turned into an error
          // and from then on is treated like a failed request.
          if (std::string gap = ClockGap(*token, text::Time::Now()); !gap.empty()) {
            token = errors::Fail(std::move(gap));
          }
        }
        outcomes[i].token = std::move(token);
      };
      try {
        tasks.emplace_back(ask);
      } catch (const std::system_error& e) {
        // A thread that could not be started counts as a failure of that authority alone; the
        // others go on. No task owns this slot, so writing it from here is free of races.
        outcomes[i].token = errors::Fail(text::Sprintf("could not start the request: %s", e.what()));
      }
    }
  }  // the jthreads join here

  std::vector<vrfy::TimestampProof> tokens;
  std::vector<std::string> warnings;
  // Results are taken in configuration order, not order of arrival, so warnings and the error
  // reported first do not depend on network timing.
  for (std::size_t i = 0; i < authorities.size(); ++i) {
    const config::TSAAuthority& authority = authorities[i];
    if (!outcomes[i].token.has_value()) {  // spared: it failed earlier in the run
      warnings.push_back(NotAskedAgain(authority.did));
      continue;
    }
    errors::Result<vrfy::TimestampProof>& got = *outcomes[i].token;
    if (got) {
      tokens.push_back(std::move(*got));
      continue;
    }
    std::string failure = text::Sprintf("%s: %v", authority.did, got.error());
    // One failure of this kind ends the call, and tokens already collected from other authorities
    // are dropped with it.
    if (demanded || authority.required) {
      std::string message = text::Sprintf(
          "trusted timestamp required but unavailable (%s); pass --no-timestamp to sign without one", failure);
      return errors::Fail(errors::Typed(TimestampUnavailable{.did = authority.did,
                                                             .endpoint = authority.endpoint,
                                                             .reason = std::move(failure),
                                                             .required_authority = authority.required},
                                        std::move(message)));
    }
    // Recorded without the DID prefix, since the record keeps the authority beside the text. This
    // runs after the join on the calling thread, so the tasks never touch the record.
    if (failed != nullptr) {
      failed->Record(authority, got.error().Text());
    }
    warnings.push_back(std::move(failure));
  }

  // With no token at all the warnings become the skip reason, joined with "; " when there are
  // several.
  if (tokens.empty()) {
    std::string joined;
    for (const std::string& w : warnings) {
      joined += joined.empty() ? w : "; " + w;
    }
    result.timestamp_skipped = std::move(joined);
    return {};
  }

  // Unlike a failed optional request, an error here fails the call whatever the mode.
  auto spread = timestamp::Spread(tokens);
  if (!spread) {
    return errors::FailWrap(std::move(spread.error()), "trusted timestamp has an unreadable time");
  }
  // A single token has nothing to disagree with. The limit itself is allowed: with a limit of 10
  // s, a spread of 10 s passes and 10.001 s does not.
  if (tokens.size() >= 2 && spread->spread > std::chrono::nanoseconds(config.TSAMaxDrift())) {
    // The spread's positions refer to the list as it stands now, so this has to come before the
    // tokens are sorted.
    const vrfy::TimestampProof& earliest = tokens[spread->earliest];
    const vrfy::TimestampProof& latest = tokens[spread->latest];
    TimestampDisagreement detail{.spread = spread->spread,
                                 .earliest_did = std::string(TSADID(earliest.verification_method)),
                                 .earliest_time = earliest.time,
                                 .latest_did = std::string(TSADID(latest.verification_method)),
                                 .latest_time = latest.time};
    std::string message = text::Sprintf(
        "timestamp authorities disagree by %s (%s says %s, %s says %s); one is faulty or lying",
        text::FormatDuration(RoundToMillisecond(spread->spread)), detail.earliest_did, detail.earliest_time,
        detail.latest_did, detail.latest_time);
    if (demanded) {
      return errors::Fail(errors::Typed(std::move(detail), std::move(message)));
    }
    // When timestamps are optional, disagreeing tokens are all left out, because nothing here
    // shows which of them is wrong.
    result.timestamp_skipped = std::move(message);
    return {};
  }

  timestamp::SortByTime(tokens);
  // The tokens are copied into the document and the front one into the result before the list is
  // moved away; moving it earlier would leave nothing to copy.
  doc.timestamp_proofs.insert(doc.timestamp_proofs.end(), tokens.begin(), tokens.end());
  result.timestamp = tokens.front();
  result.timestamps = std::move(tokens);
  result.timestamp_warnings = std::move(warnings);
  return {};
}

}  // namespace internal
}  // namespace quorvane::signer
