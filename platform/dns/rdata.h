// The record data the suite reads: URI (RFC 7553), TLSA (RFC 6698), DNSKEY and its DS digest (RFC 4034),
// TXT and CNAME.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/dns/message.h"

namespace quorvane::dnsclient {

struct URIData {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::string target;  // the raw target octets, without the zone file's quoting
};

struct TLSAData {
  std::uint8_t usage = 0;
  std::uint8_t selector = 0;
  std::uint8_t matching_type = 0;
  std::vector<std::uint8_t> data;
};

struct DNSKEYData {
  std::uint16_t flags = 0;
  std::uint8_t protocol = 0;
  std::uint8_t algorithm = 0;
  std::vector<std::uint8_t> public_key;
};

// A DS record in the form a DID document keeps it.
struct DSRecord {
  std::uint16_t key_tag = 0;
  std::uint8_t algorithm = 0;
  std::uint8_t digest_type = 0;
  std::string digest;  // upper-case hex
};

inline constexpr std::uint16_t kDNSKEYFlagsKSK = 257;  // zone key + secure entry point
inline constexpr std::uint8_t kDigestSHA256 = 2;

// Each gives none when the record is of another type or its data is too short for the type.
std::optional<URIData> ParseURI(const Record& r);
std::optional<TLSAData> ParseTLSA(const Record& r);
std::optional<DNSKEYData> ParseDNSKEY(const Record& r);

// ParseTXT gives the character-strings of a TXT record, none when they run past the data.
std::optional<std::vector<std::string>> ParseTXT(const Record& r);
// ParseCNAME gives the canonical name of a CNAME record in presentation form with the closing dot.
std::optional<std::string> ParseCNAME(const Record& r);

// KeyTag is the RFC 4034 appendix B tag of a DNSKEY record's data.
std::uint16_t KeyTag(const Record& dnskey);

// SHA256DS is the DS record with digest type 2 for a DNSKEY record: SHA-256 over the canonical (lower-case)
// owner name in wire form followed by the DNSKEY data.
errors::Result<DSRecord> SHA256DS(const Record& dnskey);

// UpperHex writes bytes as upper-case hex digits.
std::string UpperHex(const std::vector<std::uint8_t>& bytes);

}  // namespace quorvane::dnsclient
