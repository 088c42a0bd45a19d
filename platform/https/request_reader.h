// The requests of one connection as the server reads them: each one's head (request line and header
// fields) and its body (sized or chunked), read strictly and within bounds. A connection carries exactly the
// requests its bytes frame, one after the other, and no client, with a token or without, makes the server
// hold more of its bytes than one head and a read buffer.
//
// A line is refused as soon as it passes its limit, before its end has come; a head of too many fields, or
// too large in all, is refused too. Whatever leaves a request's end in doubt is refused, and the connection
// ends after the answer: a line ending in a bare LF, a blank before a field's colon, a folded field line,
// a CR or NUL in a field value, a length that is no number or two that differ, a transfer coding other
// than chunked or one on HTTP/1.0, chunked followed by another coding, a chunk size that is not hex
// digits, chunk data longer than its size. A target in no form a server takes (target.h) is refused too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/https/engine.h"
#include "platform/https/https.h"

namespace quorvane::https {

// The request line, without its CRLF.
inline constexpr std::size_t kMaxRequestLine = 8192;
// One header field line, without its CRLF.
inline constexpr std::size_t kMaxFieldLine = 8192;
// Header fields of one request (trailer fields of a chunked body alike).
inline constexpr std::size_t kMaxFields = 100;
// A whole head: request line, fields and line ends.
inline constexpr std::size_t kMaxHead = std::size_t{64} << 10;
// A chunk-size line with its extensions.
inline constexpr std::size_t kMaxChunkLine = 4096;

// Refusal is the detail of a head the server will not take: the answer it gets, after which the connection
// ends.
struct Refusal {
  int status = 400;
  std::string text;
};

enum class BodyFraming { kNone, kSized, kChunked };

struct RequestHead {
  std::string method;
  std::string target;  // as sent
  // The target's path and query parameters (target.h).
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  bool http10 = false;
  Headers headers;  // as sent, each value without the blanks around it
  BodyFraming body = BodyFraming::kNone;
  std::uint64_t length = 0;  // of a sized body
  // Another request may follow this one on the connection.
  bool keep_alive = true;
  // The client waits for "100 Continue" before it sends the body.
  bool expect_continue = false;
};

// What stopped a body's reading.
enum class BodyFault {
  kMalformed,  // chunked framing the reader refuses: the rest cannot be told from a next request
  kTooLarge,   // the client declared more than the caller would take
  kBroken,     // the connection ended or stalled first
};

class RequestReader {
 public:
  // RequestReader reads from `in`, which it does not own.
  explicit RequestReader(ConnectionStream& in) : in_(in) {}
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // WaitForRequest tells whether bytes of a next request are there or arrive within `idle`.
  bool WaitForRequest(std::chrono::milliseconds idle);

  // ReadHead reads the next request's head. A head the server will not take fails with a Refusal detail;
  // a connection that ends or stalls before a whole head fails without one when nothing of it came.
  errors::Result<RequestHead> ReadHead();
  // Refused is the head as far as it was read when ReadHead last failed (no method when the request line
  // was not taken), for the answer to it and its log line.
  const RequestHead& Refused() const { return head_; }

  // ReadBody gives up to `max` bytes of the body of the head last read into `out`, and 0 at its end. `room`
  // is the most the caller will take of what is left: a body that declares more (its length, or a chunk's
  // size) fails with kTooLarge before any of that is read. A failure leaves the connection unusable.
  // The first read of a body whose client waits for it sends "100 Continue".
  std::expected<std::size_t, BodyFault> ReadBody(char* out, std::size_t max, std::uint64_t room);

  // BodyDone tells whether the body of the head last read has been read to its end (a request without a
  // body has); only then can a next request follow.
  bool BodyDone() const { return state_ == State::kDone; }
  // BodyTouched tells whether the body's reading has begun.
  bool BodyTouched() const { return touched_; }

 private:
  enum class State { kDone, kSized, kChunkSize, kChunkData, kChunkEnd, kTrailers };
  enum class LineFault { kTooLong, kEnded };

  // NextLine gives the next line without its LF (a CR before it stays), reading more as needed; kTooLong as
  // soon as more than `limit` bytes come without one.
  std::expected<std::string_view, LineFault> NextLine(std::size_t limit);
  // Fill reads more of the connection after what is buffered; false when it ended or stalled.
  bool Fill();
  std::size_t Buffered() const { return end_ - pos_; }
  // Take gives up to `max` body bytes, from the buffer first, then from the connection.
  std::expected<std::size_t, BodyFault> Take(char* out, std::size_t max);
  // NextChunk reads a chunk-size line, or the trailer fields after the last one.
  std::expected<void, BodyFault> NextChunk(std::uint64_t room);

  ConnectionStream& in_;
  RequestHead head_;  // the one being read
  std::vector<char> buf_;  // bytes read off the connection: [pos_, end_) not yet taken
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  State state_ = State::kDone;
  std::uint64_t left_ = 0;  // of the sized body or the current chunk
  bool expect_continue_ = false;
  bool touched_ = false;
};

}  // namespace quorvane::https
