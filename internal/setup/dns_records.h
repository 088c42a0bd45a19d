// The DNS side of a self-hosted identity: the text of dns_records.txt (the URI and TLSA records to publish
// under "_did.<domain>.") and the DNSSEC trust anchor (a DS of the zone's key-signing key) for the DID document.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "build_settings.h"
#include "internal/didcore/document.h"
#include "platform/errors/errors.h"
#include "platform/dns/server_address.h"
#include "platform/text/time.h"

namespace quorvane::setup {

// BuildDNSRecords gives the 13 lines of dns_records.txt for the domain (as given), the DID and the key text
// of the signing key (dns::PubKeyDERHex), stamped with the current time.
std::string BuildDNSRecords(std::string_view domain, std::string_view did, std::string_view key_hex);
// BuildDNSRecordsAt is BuildDNSRecords with the generation time given (written in UTC, whole seconds).
std::string BuildDNSRecordsAt(std::string_view domain, std::string_view did, std::string_view key_hex,
                              const text::Time& generated);

struct AnchorOptions {
  // Asked before every other resolver when not empty ("host", "host:port" or "[v6]:port"): the resolver a
  // user named for this machine's DNS checks.
  std::string first_resolver;
  // The resolver asked first after `first_resolver`. Empty: the first nameserver of `resolv_conf` on port 53, or, when that file
  // cannot be read or names none, the first public resolver.
  std::string system_resolver;
  std::filesystem::path resolv_conf = std::string(dnsclient::kResolvConfPath);
  // Asked in order after the system resolver.
  std::vector<std::string> public_resolvers = {build::kDNSSECResolvers.begin(), build::kDNSSECResolvers.end()};
  std::chrono::milliseconds timeout = std::chrono::seconds(5);
};

// AnchorAttempts is the detail of a failed FetchDNSSECAnchor: what each resolver gave, in the order asked.
struct AnchorAttempts {
  std::vector<std::string> outcomes;  // "<resolver>: <error>" or "<resolver>: no KSK DNSKEY"
};

// FetchDNSSECAnchor asks the system resolver and then each public resolver for the domain's DNSKEY set (EDNS0,
// DNSSEC OK, 4096 bytes) and gives the SHA-256 DS of the first key-signing key (flags 257) in the first answer
// that has one. Nothing is validated: the anchor records what the resolver returned. When no resolver gives
// one, the error is "could not fetch DNSSEC anchor for <domain> — no KSK DNSKEY found", with AnchorAttempts.
errors::Result<didcore::DNSSecAnchor> FetchDNSSECAnchor(std::string_view domain, const AnchorOptions& options = {});

}  // namespace quorvane::setup
