/*
 * Turns verification options into the values in effect and into a running time limit. A duration
 * that is zero or negative, or an empty list, gives way to a default, for the deadline by way of
 * the environment. StartContext fixes one absolute steady-clock deadline, and Expired, RanOut and
 * TimeLeft measure against it, so steps given that context share one shrinking allowance.
 */
#include "internal/verifier/options.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "build_settings.h"
#include "internal/verifier/budget.h"
#include "platform/text/duration.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::verifier {

const std::vector<std::string>& DefaultTrustedTSAs() {
  static const std::vector<std::string> kDids = {std::string(build::kProdTSADID)};
  return kDids;
}

namespace {

// SetDeadline is the deadline QUORVANE_VERIFY_DEADLINE gives, or none when it is unset or unusable.
std::optional<std::chrono::nanoseconds> SetDeadline(const char* env) {
  if (env == nullptr) {
    return std::nullopt;
  }
  auto parsed = text::ParseDuration(text::TrimSpace(env));
  // Zero counts as unusable too, so "0s" gives the default limit, not an unlimited or already
  // expired run.
  if (!parsed || *parsed <= std::chrono::nanoseconds::zero()) {
    return std::nullopt;
  }
  return *parsed;
}

}  // namespace

std::chrono::nanoseconds DeadlineFromEnvironment() {
  return SetDeadline(std::getenv(std::string(kDeadlineVariable).c_str())).value_or(kDefaultDeadline);
}

std::string DeadlineProblem() {
  const char* env = std::getenv(std::string(kDeadlineVariable).c_str());
  // Uses the same parser as DeadlineFromEnvironment, so a text appears exactly when a set value
  // was passed over for the default.
  if (env == nullptr || SetDeadline(env)) {
    return "";
  }
  return text::Sprintf("%s %q cannot be used: it must be a duration above zero, such as 10s or 1m30s, so %s is used",
                       kDeadlineVariable, env, text::FormatDuration(kDefaultDeadline));
}

std::vector<std::string> VerifyOptions::TrustedTSAs() const {
  return trusted_tsas.empty() ? DefaultTrustedTSAs() : trusted_tsas;
}

std::chrono::nanoseconds VerifyOptions::TSAMaxDrift() const {
  return tsa_max_drift > std::chrono::nanoseconds::zero() ? tsa_max_drift
                                                          : std::chrono::nanoseconds(kDefaultTSAMaxDrift);
}

timestamp::DIDResolver VerifyOptions::TSAResolver() const {
  if (tsa_resolver) {
    return tsa_resolver;
  }
  return internal::NetworkTSAResolver(local_did_path, internal::Budget(Context{}));
}

std::chrono::nanoseconds VerifyOptions::Deadline() const {
  return deadline > std::chrono::nanoseconds::zero() ? deadline : DeadlineFromEnvironment();
}

Context StartContext(const VerifyOptions& options, const Context& outer) {
  Context ctx = outer;
  const auto own = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.Deadline());
  // The earlier limit wins: with 5 s left outside and 10 s of its own, the context ends in 5 s.
  ctx.deadline = outer.deadline ? std::min(*outer.deadline, own) : own;
  return ctx;
}

bool Expired(const Context& ctx) {
  if (ctx.cancel != nullptr && ctx.cancel->load()) {
    return true;
  }
  return ctx.deadline && std::chrono::steady_clock::now() >= *ctx.deadline;
}

bool RanOut(const Context& ctx) {
  // A deadline no more than kClockSlack away already counts as reached, so a wait that returns
  // slightly early is still put down to the time limit.
  return Expired(ctx) || (ctx.deadline && *ctx.deadline - std::chrono::steady_clock::now() <= kClockSlack);
}

std::chrono::milliseconds TimeLeft(const Context& ctx, std::chrono::milliseconds normal) {
  constexpr std::chrono::milliseconds kFloor{1};
  if (Expired(ctx)) {
    return kFloor;
  }
  if (!ctx.deadline) {
    return normal;
  }
  // Rounded up so that a remainder is not cut to zero: 2.3 ms left gives 3 ms. The floor covers a
  // deadline that passes after the check above.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*ctx.deadline - std::chrono::steady_clock::now());
  return std::max(kFloor, std::min(normal, left));
}

std::string OutOfTime(const VerifyOptions& options) {
  return text::Sprintf("no answer within the verification's time limit of %s",
                       text::FormatDuration(options.Deadline()));
}

}  // namespace quorvane::verifier
