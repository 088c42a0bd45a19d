#include "internal/dns/check.h"

#include <cstdlib>

#include "internal/didcore/web_host.h"
#include "platform/dns/rdata.h"
#include "platform/dns/server_address.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::dns {
namespace {

using dnsclient::Question;
using dnsclient::Response;

constexpr std::uint8_t kUsageDANEEE = 3;   // domain-issued end-entity key
constexpr std::uint8_t kSelectorSPKI = 1;  // SubjectPublicKeyInfo
constexpr std::uint8_t kMatchFull = 0;     // the data itself, no digest

errors::Result<Response> Ask(const Question& q, const Options& options) {
  if (!options.resolver_problem.empty()) {
    return errors::Fail(options.resolver_problem);
  }
  if (options.query) {
    return options.query(q);
  }
  dnsclient::ExchangeOptions ex;
  ex.server = options.resolver;
  ex.timeout = options.timeout;
  ex.retries = options.retries;
  return dnsclient::Exchange(q, ex);  // recursion desired, no EDNS0
}

// OfOwner: the record stands under the name asked. A resolver or a server that adds records of other names to
// an answer (another domain's, a CNAME's target) says nothing about this domain with them. Names compare
// without regard to ASCII letter case, as DNS compares them.
bool OfOwner(const dnsclient::Record& rec, std::string_view owner) {
  std::string_view name = rec.owner;
  std::string_view want = owner;
  if (name.ends_with('.')) {
    name.remove_suffix(1);
  }
  if (want.ends_with('.')) {
    want.remove_suffix(1);
  }
  return text::EqualFoldASCII(name, want);
}

// Keys310 gives the data of the 3 1 0 TLSA records of an answer under `owner` in upper-case hex.
std::vector<std::string> Keys310(const Response& answer, std::string_view owner) {
  std::vector<std::string> keys;
  for (const auto& rec : answer.answers) {
    if (!OfOwner(rec, owner)) {
      continue;
    }
    auto tlsa = dnsclient::ParseTLSA(rec);
    if (!tlsa || tlsa->usage != kUsageDANEEE || tlsa->selector != kSelectorSPKI ||
        tlsa->matching_type != kMatchFull) {
      continue;  // other types and other parameters (a digest, a CA) say nothing about this key
    }
    keys.push_back(dnsclient::UpperHex(tlsa->data));
  }
  return keys;
}

}  // namespace

std::string_view State(DNSCheckResult result) {
  switch (result) {
    case DNSCheckResult::kAbsent:
      return "absent";
    case DNSCheckResult::kFail:
      return "fail";
    case DNSCheckResult::kPass:
      return "pass";
    case DNSCheckResult::kUnknown:
      return "unknown";
  }
  return "unknown";
}

std::string ResolverFromEnvironment() {
  const char* set = std::getenv(std::string(kResolverVariable).c_str());
  return (set != nullptr && *set != '\0') ? std::string(set) : std::string(build::kDNSResolver);
}

Options OptionsFromEnvironment() {
  Options options;
  options.resolver = ResolverFromEnvironment();
  const char* set = std::getenv(std::string(kResolverVariable).c_str());
  if (set != nullptr && *set != '\0' && !dnsclient::ParseServerAddress(set)) {
    options.resolver_problem = text::Sprintf(
        "%s %q cannot be used: it must be an IP address with an optional port, such as 192.0.2.53, "
        "192.0.2.53:5353 or [2001:db8::53]:53",
        kResolverVariable, set);
  }
  return options;
}

std::string OwnerName(std::string_view domain) {
  if (domain.ends_with('.')) {
    domain.remove_suffix(1);
  }
  return "_did." + std::string(domain) + ".";
}

DNSCheck CheckURIRecordDetail(std::string_view domain, std::string_view expected_did, const Options& options) {
  const std::string owner = OwnerName(domain);
  auto answer = Ask({owner, dnsclient::kTypeURI}, options);
  if (!answer) {
    return {DNSCheckResult::kUnknown, errors::Wrap(std::move(answer.error()), "DNS URI query failed")};
  }
  bool seen = false;
  for (const auto& rec : answer->answers) {
    if (rec.type != dnsclient::kTypeURI || !OfOwner(rec, owner)) {
      continue;  // a CNAME on the way, signatures, another name's records: only URI records of this name decide
    }
    seen = true;
    auto uri = dnsclient::ParseURI(rec);
    if (!uri) {
      continue;
    }
    std::string_view target = uri->target;
    while (target.starts_with('"')) {
      target.remove_prefix(1);
    }
    while (target.ends_with('"')) {
      target.remove_suffix(1);
    }
    if (target == expected_did) {
      return {DNSCheckResult::kPass, std::nullopt};
    }
  }
  return {seen ? DNSCheckResult::kFail : DNSCheckResult::kAbsent, std::nullopt};
}

DNSCheck CheckTLSARecordDetail(std::string_view domain, const errors::Result<std::string>& active_key_hex,
                               const Options& options) {
  if (!active_key_hex) {
    return {DNSCheckResult::kAbsent, active_key_hex.error()};
  }
  auto keys = TLSAKeys(domain, options);
  if (!keys) {
    return {DNSCheckResult::kUnknown, std::move(keys.error())};
  }
  return {TLSAState(*keys, *active_key_hex), std::nullopt};
}

errors::Result<std::vector<std::string>> TLSAKeys(std::string_view domain, const Options& options) {
  const std::string owner = OwnerName(domain);
  auto answer = Ask({owner, dnsclient::kTypeTLSA}, options);
  if (!answer) {
    return errors::FailWrap(std::move(answer.error()), "DNS TLSA query failed");
  }
  return Keys310(*answer, owner);
}

DNSCheckResult TLSAState(std::span<const std::string> keys, std::string_view key_hex) {
  const std::string want = text::ToUpperASCII(key_hex);
  for (const std::string& key : keys) {
    if (key == want) {
      return DNSCheckResult::kPass;
    }
  }
  return keys.empty() ? DNSCheckResult::kAbsent : DNSCheckResult::kFail;
}

errors::Result<bool> CheckTLSAAgainstKey(std::string_view domain, std::string_view key_hex, const Options& options) {
  auto keys = TLSAKeys(domain, options);
  if (!keys) {
    return std::unexpected(std::move(keys.error()));
  }
  return TLSAState(*keys, key_hex) == DNSCheckResult::kPass;
}

std::string DomainFromDID(std::string_view did) { return didcore::WebHost(did, didcore::OtherText::kNoHost); }

}  // namespace quorvane::dns
