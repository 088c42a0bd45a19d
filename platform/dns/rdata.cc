/*
 * Reads typed fields out of a record's wire data and derives a DS record from a DNSKEY. The
 * parsers for fixed layouts check type and length before they index, then copy what is left as the
 * variable tail. SHA256DS builds on ParseDNSKEY, KeyTag and UpperHex. No state is kept between
 * calls.
 */
#include "platform/dns/rdata.h"

#include <array>

#include "platform/dns/ldns_handles.h"

namespace quorvane::dnsclient {
namespace {

// Reads two octets in network order, the high one first: 1 and 1 give 256 + 1 = 257. It checks no
// bounds, so the caller must know that at + 1 lies inside the data.
std::uint16_t U16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

}  // namespace

std::optional<URIData> ParseURI(const Record& r) {
  // Priority and weight fill four octets. Data of just that size passes and gives an empty target.
  if (r.type != kTypeURI || r.rdata.size() < 4) {
    return std::nullopt;
  }
  URIData out;
  out.priority = U16(r.rdata, 0);
  out.weight = U16(r.rdata, 2);
  out.target.assign(r.rdata.begin() + 4, r.rdata.end());
  return out;
}

std::optional<TLSAData> ParseTLSA(const Record& r) {
  if (r.type != kTypeTLSA || r.rdata.size() < 3) {
    return std::nullopt;
  }
  TLSAData out;
  out.usage = r.rdata[0];
  out.selector = r.rdata[1];
  out.matching_type = r.rdata[2];
  out.data.assign(r.rdata.begin() + 3, r.rdata.end());
  return out;
}

std::optional<DNSKEYData> ParseDNSKEY(const Record& r) {
  if (r.type != kTypeDNSKEY || r.rdata.size() < 4) {
    return std::nullopt;
  }
  DNSKEYData out;
  out.flags = U16(r.rdata, 0);
  out.protocol = r.rdata[2];
  out.algorithm = r.rdata[3];
  out.public_key.assign(r.rdata.begin() + 4, r.rdata.end());
  return out;
}

std::optional<std::vector<std::string>> ParseTXT(const Record& r) {
  if (r.type != kTypeTXT) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  // Each string is a length octet and that many octets. The five octets 3 o n e 0 give "one", move
  // "at" to 4, give an empty string there and end the loop at 5.
  for (std::size_t at = 0; at < r.rdata.size();) {
    const std::size_t len = r.rdata[at];
    if (at + 1 + len > r.rdata.size()) {
      // One overrun also drops the strings read before it.
      return std::nullopt;
    }
    out.emplace_back(r.rdata.begin() + at + 1, r.rdata.begin() + at + 1 + len);
    at += 1 + len;
  }
  return out;
}

std::optional<std::string> ParseCNAME(const Record& r) {
  if (r.type != kTypeCNAME || r.rdata.empty()) {
    return std::nullopt;
  }
  // ldns copies the octets, so the handle frees its own copy and the record's data stays
  // untouched.
  LdnsRdf name(ldns_rdf_new_frm_data(LDNS_RDF_TYPE_DNAME, r.rdata.size(), r.rdata.data()));
  if (!name) {
    return std::nullopt;
  }
  LdnsText text(ldns_rdf2str(name.get()));
  if (!text) {
    return std::nullopt;
  }
  return std::string(text.get());
}

std::uint16_t KeyTag(const Record& dnskey) {
  return ldns_calc_keytag_raw(dnskey.rdata.data(), dnskey.rdata.size());
}

errors::Result<DSRecord> SHA256DS(const Record& dnskey) {
  // Supplies the type and length check and the algorithm; the digest is taken over the raw data.
  auto key = ParseDNSKEY(dnskey);
  if (!key) {
    return errors::Failf("record of %s is not a DNSKEY", dnskey.owner);
  }
  LdnsRdf owner(ldns_dname_new_frm_str(dnskey.owner.c_str()));
  if (!owner) {
    return errors::Failf("DNSKEY owner %q is not a domain name", dnskey.owner);
  }
  // Changes the name in place, so it must run before the octets are copied, or the digest would
  // vary with the letter case of the owner.
  ldns_dname2canonical(owner.get());
  std::vector<std::uint8_t> input(ldns_rdf_data(owner.get()), ldns_rdf_data(owner.get()) + ldns_rdf_size(owner.get()));
  input.insert(input.end(), dnskey.rdata.begin(), dnskey.rdata.end());
  std::vector<std::uint8_t> digest(LDNS_SHA256_DIGEST_LENGTH);
  if (ldns_sha256(input.data(), static_cast<unsigned>(input.size()), digest.data()) == nullptr) {
    return errors::Fail("ldns_sha256 failed");
  }
  DSRecord ds;
  ds.key_tag = KeyTag(dnskey);
  ds.algorithm = key->algorithm;
  ds.digest_type = kDigestSHA256;
  ds.digest = UpperHex(digest);
  return ds;
}

std::string UpperHex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High four bits first: 0x3A gives "3", then "A".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

}  // namespace quorvane::dnsclient
