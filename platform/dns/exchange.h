// One DNS exchange with one resolver: UDP first, TCP when the answer comes back truncated.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/errors/errors.h"
#include "platform/dns/message.h"

namespace quorvane::dnsclient {

struct ExchangeOptions {
  std::string server;  // "host", "host:port", "[v6]:port" (see ParseServerAddress); port 53 by default
  // Each attempt, including a TCP retry after a truncated UDP answer, ends at most this long after it began.
  std::chrono::milliseconds timeout = std::chrono::seconds(5);
  int retries = 0;  // further attempts, each with a fresh id and source port, after an attempt timed out
  QueryFlags flags;
};

// ResponseCodeError is the detail of an answer whose response code is neither NOERROR nor NXDOMAIN:
// the resolver could not answer, which tells nothing about the records.
struct ResponseCodeError {
  int rcode = 0;
};

// TimeoutError is the detail of an attempt that got no usable answer in time.
struct TimeoutError {
  int ignored = 0;  // messages that came back but did not answer the question
};

// Exchange asks `q` of the server in `opts`. It accepts only a reply with the query's id that repeats the
// question (name without regard to letter case, type and class), ignoring other datagrams until the time-out;
// a truncated UDP answer is asked again over TCP; an answer whose response code is not NOERROR or NXDOMAIN
// is an error carrying ResponseCodeError.
errors::Result<Response> Exchange(const Question& q, const ExchangeOptions& opts);

}  // namespace quorvane::dnsclient
