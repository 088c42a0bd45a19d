// Feeds the DNS reply reader anything as the answer to the corroboration questions (URI and TLSA under
// "_did.example.com.", and DNSKEY at the zone): the message, its records, their data and the checks that
// decide on them. What is read must stay within what came.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "internal/dns/check.h"
#include "platform/dns/message.h"
#include "platform/dns/rdata.h"
#include "test/fuzz/require.h"

namespace {

namespace dc = quorvane::dnsclient;

constexpr std::uint16_t kId = 0x2a2a;
constexpr std::string_view kDomain = "example.com";
constexpr std::string_view kKeyHex = "302A300506032B6570032100";

bool UpperHex(const std::string& s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

void ReadRecords(const dc::Response& response) {
  for (const dc::Record& r : response.answers) {
    if (auto uri = dc::ParseURI(r)) {
      FUZZ_REQUIRE(uri->target.size() + 4 == r.rdata.size());
    }
    if (auto tlsa = dc::ParseTLSA(r)) {
      FUZZ_REQUIRE(tlsa->data.size() + 3 == r.rdata.size());
      FUZZ_REQUIRE(dc::UpperHex(tlsa->data).size() == 2 * tlsa->data.size());
    }
    if (auto key = dc::ParseDNSKEY(r)) {
      FUZZ_REQUIRE(key->public_key.size() + 4 == r.rdata.size());
      (void)dc::KeyTag(r);
      if (auto ds = dc::SHA256DS(r)) {
        FUZZ_REQUIRE(ds->digest.size() == 64 && UpperHex(ds->digest) && ds->digest_type == dc::kDigestSHA256);
      }
    }
    if (auto txt = dc::ParseTXT(r)) {
      std::size_t total = 0;
      for (const std::string& s : *txt) {
        total += 1 + s.size();
      }
      FUZZ_REQUIRE(total == r.rdata.size());
    }
    (void)dc::ParseCNAME(r);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  const std::span<const std::uint8_t> wire(data, size);
  (void)dc::RcodeName(size > 0 ? data[0] : 0);

  // The wire answers whichever question is asked of it.
  dns::Options options;
  options.query = [wire](const dc::Question& q) -> errors::Result<dc::Response> {
    dc::ParsedReply reply = dc::ParseReply(wire, kId, q);
    if (reply.match != dc::Match::kAnswer) {
      return errors::Fail("no answer");
    }
    ReadRecords(reply.response);
    return reply.response;
  };
  const auto uri = dns::CheckURIRecordDetail(kDomain, "did:web:example.com", options);
  const auto tlsa = dns::CheckTLSARecordDetail(kDomain, std::string(kKeyHex), options);
  const auto against = dns::CheckTLSAAgainstKey(kDomain, kKeyHex, options);
  FUZZ_REQUIRE(!against || *against == (tlsa.result == dns::DNSCheckResult::kPass));
  (void)uri.State();

  const dc::ParsedReply zone = dc::ParseReply(wire, kId, {"example.com.", dc::kTypeDNSKEY});
  if (zone.match == dc::Match::kAnswer) {
    ReadRecords(zone.response);
  }
  return 0;
}
