/*
 * Formats the DNS text an identity's owner publishes, and looks up the zone's key-signing key over
 * the network. The two halves share no state: the text builders format strings, with the current
 * time read just in the variant that is given none. The anchor lookup walks a list of resolvers in
 * order, asks each through one helper and stops at the first that yields a DS. A resolver that
 * fails or has no usable key is noted and the walk goes on, so the caller sees an error after the
 * list is exhausted.
 */
#include "internal/setup/dns_records.h"

#include <optional>

#include "platform/dns/exchange.h"
#include "platform/dns/rdata.h"
#include "platform/text/format.h"

namespace quorvane::setup {
namespace {

// FetchDNSKEY asks one resolver (empty: the system's) and gives the anchor of its first usable KSK, none when
// it answered without one, or the exchange's error.
errors::Result<std::optional<dnsclient::DSRecord>> FetchDNSKEY(std::string_view domain, const std::string& server,
                                                               const AnchorOptions& options) {
  std::string name(domain);
  // The query name is made absolute: "example.com" becomes "example.com.", and a name that already
  // ends in a dot is kept.
  if (!name.ends_with('.')) {
    name += '.';
  }
  dnsclient::ExchangeOptions ex;
  ex.server = server;
  if (ex.server.empty()) {
    auto system = dnsclient::SystemNameServer(options.resolv_conf);
    if (system && system->has_value()) {
      ex.server = **system;
    } else if (!options.public_resolvers.empty()) {
      ex.server = options.public_resolvers.front();
    } else {
      return errors::Fail("no system resolver and no public resolver configured");
    }
  }
  ex.timeout = options.timeout;
  ex.flags.edns = true;
  // The DNSSEC OK bit and the payload size both travel in the EDNS record, so they depend on the
  // edns flag above.
  ex.flags.dnssec_ok = true;
  ex.flags.udp_payload = 4096;
  auto answer = dnsclient::Exchange({name, dnsclient::kTypeDNSKEY}, ex);
  if (!answer) {
    return std::unexpected(std::move(answer.error()));
  }
  for (const auto& rec : answer->answers) {
    auto key = dnsclient::ParseDNSKEY(rec);
    // The flags are compared whole, not bit by bit: a revoked key-signing key carries 257 + 128 =
    // 385 and so does not match.
    if (!key || key->flags != dnsclient::kDNSKEYFlagsKSK) {
      continue;  // RRSIGs, zone-signing keys (256), revoked or odd flags
    }
    // A key whose digest cannot be made is passed over, so a later key in the same answer can
    // still serve.
    if (auto ds = dnsclient::SHA256DS(rec); ds) {
      return std::optional(std::move(*ds));
    }
  }
  return std::optional<dnsclient::DSRecord>();
}

}  // namespace

std::string BuildDNSRecordsAt(std::string_view domain, std::string_view did, std::string_view key_hex,
                              const text::Time& generated) {
  std::string out;
  out += text::Sprintf("# Quorvane DNS Records for %s\n", domain);
  out += text::Sprintf("# Generated: %s\n", generated.UTC().FormatRFC3339());
  out += "#\n";
  out += "# Add these records to your DNS zone:\n";
  out += "#\n";
  out += text::Sprintf("# URI record \u2014 maps _did.%s to the DID\n", domain);
  out += text::Sprintf("_did.%s. IN URI 1 0 \"%s\"\n", domain, did);
  out += "#\n";
  out += "# TLSA record \u2014 binds the #active public key to DNS\n";
  // In 3 1 0 the final 0 means the data is the full key, not a hash of it, so key_hex must be the
  // whole DER public key in hex.
  out += text::Sprintf("_did.%s. IN TLSA 3 1 0 %s\n", domain, key_hex);
  out += "#\n";
  out += "# These records enable HIGH assurance verification.\n";
  out += "# Add a Trust Registry service to enable MAXIMUM assurance.\n";
  return out;
}

std::string BuildDNSRecords(std::string_view domain, std::string_view did, std::string_view key_hex) {
  return BuildDNSRecordsAt(domain, did, key_hex, text::Time::Now());
}

errors::Result<didcore::DNSSecAnchor> FetchDNSSECAnchor(std::string_view domain, const AnchorOptions& options) {
  std::vector<std::string> servers;
  if (!options.first_resolver.empty()) {
    servers.push_back(options.first_resolver);
  }
  // Added even when empty, since the empty string is what makes FetchDNSKEY look for the system's
  // nameserver.
  servers.push_back(options.system_resolver);
  servers.insert(servers.end(), options.public_resolvers.begin(), options.public_resolvers.end());
  AnchorAttempts attempts;
  for (const auto& server : servers) {
    const std::string name = server.empty() ? "system resolver" : server;
    auto got = FetchDNSKEY(domain, server, options);
    if (got && got->has_value()) {
      const dnsclient::DSRecord& ds = **got;
      return didcore::DNSSecAnchor{ds.key_tag, ds.algorithm, ds.digest_type, ds.digest};
    }
    attempts.outcomes.push_back(got ? name + ": no KSK DNSKEY" : name + ": " + got.error().Text());
  }
  return std::unexpected(errors::Typed(
      std::move(attempts), text::Sprintf("could not fetch DNSSEC anchor for %s \u2014 no KSK DNSKEY found", domain)));
}

}  // namespace quorvane::setup
