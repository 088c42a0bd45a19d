// DNS questions and answers as plain values, built from and read into wire form with ldns.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace quorvane::dnsclient {

// Type and class codes the suite asks for.
inline constexpr std::uint16_t kTypeCNAME = 5;
inline constexpr std::uint16_t kTypeSOA = 6;
inline constexpr std::uint16_t kTypeTXT = 16;
inline constexpr std::uint16_t kTypeDS = 43;
inline constexpr std::uint16_t kTypeDNSKEY = 48;
inline constexpr std::uint16_t kTypeTLSA = 52;
inline constexpr std::uint16_t kTypeURI = 256;
inline constexpr std::uint16_t kClassIN = 1;

// Response codes (RFC 1035 4.1.1, RFC 2136).
inline constexpr int kRcodeNoError = 0;
inline constexpr int kRcodeServFail = 2;
inline constexpr int kRcodeNXDomain = 3;
inline constexpr int kRcodeRefused = 5;

struct Question {
  std::string name;  // with or without the closing dot; it is always asked fully qualified
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIN;
};

// Record is one resource record of an answer, its data in uncompressed wire form.
struct Record {
  std::string owner;  // presentation form with the closing dot, as the server wrote it
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
  std::uint32_t ttl = 0;
  std::vector<std::uint8_t> rdata;
};

enum class Transport { kUDP, kTCP };

// Response is an answer that was checked to answer the question: same id, a reply, the same single
// question, and a response code of NOERROR or NXDOMAIN.
struct Response {
  int rcode = kRcodeNoError;
  bool authenticated_data = false;
  bool authoritative = false;
  std::vector<Record> answers;
  Transport transport = Transport::kUDP;  // how the accepted answer came
};

// The query flags and EDNS0 settings of one question.
struct QueryFlags {
  bool recursion_desired = true;
  bool edns = false;       // add an OPT record (version 0)
  bool dnssec_ok = false;  // set DO in the OPT record; implies edns
  std::uint16_t udp_payload = 4096;
};

// BuildQuery gives the wire form of a query for `q` with message id `id`.
errors::Result<std::vector<std::uint8_t>> BuildQuery(const Question& q, std::uint16_t id, const QueryFlags& flags);

// Verdict of reading one message that came back for a query.
enum class Match {
  kAnswer,         // the reply to our query
  kUnparsable,     // not a DNS message
  kOtherId,        // a reply with another id, or a query
  kOtherQuestion,  // our id, but not our question
};

struct ParsedReply {
  Match match = Match::kUnparsable;
  bool truncated = false;
  Response response;  // filled for kAnswer
};

// ParseReply reads `wire` and tells whether it answers query `id` for `q`.
ParsedReply ParseReply(std::span<const std::uint8_t> wire, std::uint16_t id, const Question& q);

// RcodeName gives "NOERROR", "SERVFAIL", ... or "RCODE<n>".
std::string RcodeName(int rcode);

}  // namespace quorvane::dnsclient
