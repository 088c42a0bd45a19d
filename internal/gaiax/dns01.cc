/*
 * Walks a person through a DNS-01 challenge: it finds where the TXT record belongs, prints it, and
 * then alternates between asking the resolvers and waiting. The wait doubles as the chance to read
 * a line from the user, and it is cut short by a stop request or the context's deadline. The DNS
 * questions share one set of options, and a failed exchange is treated as "not there yet" rather
 * than as an error, so a flaky resolver only prolongs the polling.
 */
#include "internal/gaiax/dns01.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "build_settings.h"
#include "platform/dns/exchange.h"
#include "platform/dns/rdata.h"
#include "platform/text/duration.h"
#include "platform/text/format.h"

namespace quorvane::gaiax {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kDefaultTimeout = 30min;
constexpr auto kDefaultInterval = 15s;
constexpr auto kDefaultQuestionTimeout = std::chrono::milliseconds(5s);

dnsclient::ExchangeOptions Options(std::string_view resolver, std::chrono::milliseconds timeout) {
  dnsclient::ExchangeOptions opts;
  opts.server = std::string(resolver);
  // Zero and negative timeouts both mean the default of 5 s.
  opts.timeout = timeout.count() > 0 ? timeout : kDefaultQuestionTimeout;
  opts.flags.recursion_desired = true;
  return opts;
}

// EveryText says the polling interval as the instructions give it: "15 s", or "250ms" for a fraction.
std::string EveryText(std::chrono::nanoseconds every) {
  // Whole seconds print as "15 s"; anything with a remainder, such as 100ms, goes to the general
  // duration format.
  if (every % 1s == 0ns) {
    return text::Sprintf("%d s", every / 1s);
  }
  return text::FormatDuration(every);
}

// SleepUntil waits until `until` or a stop request.
void SleepUntil(Clock::time_point until, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing ever notifies this variable, and the predicate stays false, so a spurious wake-up
  // cannot end the wait early. The "any" variant is the one that takes a stop token.
  cv.wait_until(lock, stop, until, [] { return false; });
}

}  // namespace

std::vector<std::string> DefaultDNS01Resolvers() {
  return {std::string(build::kDNS01Resolvers[0]), std::string(build::kDNS01Resolvers[1])};
}

std::string LookupCNAME(std::string_view name, std::string_view resolver, std::chrono::milliseconds timeout) {
  auto answer = dnsclient::Exchange({.name = std::string(name), .type = dnsclient::kTypeCNAME}, Options(resolver, timeout));
  if (!answer) {
    return "";
  }
  for (const dnsclient::Record& r : answer->answers) {
    if (auto target = dnsclient::ParseCNAME(r)) {
      // Present compares the target with the plain name and prints it, so the final dot has to go.
      if (target->ends_with(".")) {
        target->pop_back();
      }
      return *target;
    }
  }
  return "";
}

bool TXTVisible(std::string_view name, std::string_view value, const std::vector<std::string>& resolvers,
                std::chrono::milliseconds timeout) {
  for (const std::string& resolver : resolvers) {
    auto answer = dnsclient::Exchange({.name = std::string(name), .type = dnsclient::kTypeTXT}, Options(resolver, timeout));
    if (!answer) {
      return false;
    }
    const bool seen = std::ranges::any_of(answer->answers, [&](const dnsclient::Record& r) {
      auto strings = dnsclient::ParseTXT(r);
      if (!strings) {
        return false;
      }
      // One character string holds at most 255 bytes, so a TXT value may be split; the pieces are
      // joined without a separator.
      std::string joined;
      for (const std::string& s : *strings) {
        joined += s;
      }
      return joined == value;
    });
    if (!seen) {
      return false;
    }
  }
  return true;
}

void ManualDNSSolver::Print(std::string_view text) const {
  if (out != nullptr) {
    *out << text << std::flush;
  }
}

errors::Status ManualDNSSolver::Present(const Context& ctx, std::string_view name, std::string_view value) {
  // Never empty from here on: front() needs an element, and TXTVisible would call a record visible
  // if it had no resolver to ask.
  const std::vector<std::string> servers = resolvers.empty() ? DefaultDNS01Resolvers() : resolvers;
  std::string target = LookupCNAME(name, servers.front(), question_timeout);
  if (target.empty()) {
    target = std::string(name);
  }
  Print(text::Sprintf("\n    Add this DNS record (TXT), then wait here:\n\n      %s  TXT  \"%s\"\n\n", target, value));
  if (target != name) {
    Print(text::Sprintf("    (%s is delegated to %s by a CNAME)\n\n", name, target));
  }
  const std::chrono::nanoseconds limit = timeout > 0ns ? timeout : kDefaultTimeout;
  const std::chrono::nanoseconds every = interval > 0ns ? interval : kDefaultInterval;
  const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  Print(text::Sprintf("    checking public DNS every %s (Enter to continue without waiting) ", EveryText(every)));
  // The limit is tested after a failed look, so the first look comes at once and one more follows
  // the last wait. With a limit of 350ms and an interval of 100ms, the look at about 400ms is the
  // last.
  for (;;) {
    if (TXTVisible(target, value, servers, question_timeout)) {
      Print("seen.\n");
      return {};
    }
    if (Clock::now() > deadline) {
      Print("\n");
      return errors::Failf("the TXT record for %s did not appear within %s", target, text::FormatDuration(limit));
    }
    Clock::time_point until = Clock::now() + std::chrono::duration_cast<Clock::duration>(every);
    // Without this cap a context with 200ms left would still wait out a 15 s interval.
    if (ctx.deadline) {
      until = std::min(until, *ctx.deadline);
    }
    // Waiting on the shared reader with a deadline withdraws at every tick: a line typed after this call
    // returns goes to the program's next prompt, not to a waiter that is no longer there.
    if (in != nullptr) {
      if (in->ReadLine(ctx.stop, until)) {
        Print("continuing.\n");
        return {};
      }
    } else {
      SleepUntil(until, ctx.stop);
    }
    // Checked after the wait, so a line that was read wins over a context that ended meanwhile.
    if (auto ended = ctx.Err()) {
      return std::unexpected(std::move(*ended));
    }
    Print(".");
  }
}

errors::Status ManualDNSSolver::CleanUp(const Context&, std::string_view name, std::string_view) {
  // Names the challenge's own name even when the record was added at a CNAME target.
  Print(text::Sprintf("    You can now delete the TXT record for %s.\n", name));
  return {};
}

}  // namespace quorvane::gaiax
