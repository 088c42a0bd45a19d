#include "platform/https/request_reader.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>

#include "platform/https/target.h"
#include "platform/text/strings.h"

namespace quorvane::https {
namespace {

// What one read off the connection may add to the buffer: a TLS record's worth.
constexpr std::size_t kFill = 16384;
// How long a connection keeps its buffers while it waits for a next request: a client that keeps its
// connection busy sends the next one at once, and taking them anew for every request costs time.
constexpr auto kKeepBuffersFor = std::chrono::milliseconds(500);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The methods the server answers; anything else is refused before routing.
constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};

std::unexpected<errors::Error> Refuse(int status, std::string text) {
  std::string message = "request refused: " + text;
  while (!message.empty() && message.back() == '\n') {
    message.pop_back();
  }
  return std::unexpected(errors::Typed(Refusal{status, std::move(text)}, std::move(message)));
}

bool IsControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

// IsToken tells whether `s` is a token: a method, a field name.
bool IsToken(std::string_view s) {
  if (s.empty()) {
    return false;
  }
  for (char c : s) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// ForEachItem calls `each` with every item of a comma-separated field value, without its blanks.
template <class Each>
void ForEachItem(std::string_view value, Each each) {
  for (;;) {
    const std::size_t comma = value.find(',');
    each(text::TrimBlanks(value.substr(0, comma)));
    if (comma == std::string_view::npos) {
      return;
    }
    value.remove_prefix(comma + 1);
  }
}

struct Field {
  std::string_view name;
  std::string_view value;
};

// ParseField reads one field line (without its CRLF); on failure `why` is the refusal's text.
std::optional<Field> ParseField(std::string_view line, std::string& why) {
  if (line.front() == ' ' || line.front() == '\t') {
    why = "400 bad request: folded header line\n";
    return std::nullopt;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    why = "400 bad request: header line without a colon\n";
    return std::nullopt;
  }
  const std::string_view name = line.substr(0, colon);
  if (!IsToken(name)) {
    why = "400 bad request: invalid header name\n";  // a blank before the colon among them
    return std::nullopt;
  }
  const std::string_view value = text::TrimBlanks(line.substr(colon + 1));
  if (value.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) {
    why = "400 bad request: CR or NUL in a header value\n";
    return std::nullopt;
  }
  return Field{name, value};
}

// Framing sets what the fields say of the body and the connection, or gives the refusal's text.
std::optional<std::pair<int, std::string>> Framing(RequestHead& head) {
  std::size_t hosts = 0;
  std::size_t codings = 0;
  std::string_view coding;
  bool chunked_before_another = false;
  std::optional<std::uint64_t> length;
  bool close = false;
  bool keep_alive = false;
  for (const auto& [name, value] : head.headers.All()) {
    if (text::EqualFoldASCII(name, "Host")) {
      ++hosts;
    } else if (text::EqualFoldASCII(name, "Upgrade")) {
      // The server speaks HTTP/1.1 alone: a handshake for another protocol (a WebSocket) is never taken
      // for a plain request.
      return std::pair{501, std::string("501 protocol upgrade not implemented\n")};
    } else if (text::EqualFoldASCII(name, "Transfer-Encoding")) {
      ForEachItem(value, [&](std::string_view item) {
        chunked_before_another = chunked_before_another || (codings > 0 && text::EqualFoldASCII(coding, "chunked") &&
                                                            !text::EqualFoldASCII(item, "chunked"));
        ++codings;
        coding = item;
      });
    } else if (text::EqualFoldASCII(name, "Content-Length")) {
      // Lengths that differ, or no number at all, cannot say where the body ends.
      bool bad = false;
      bool conflict = false;
      ForEachItem(value, [&](std::string_view item) {
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
        if (item.empty() || ec != std::errc() || end != item.data() + item.size()) {
          bad = true;
        } else if (length && *length != n) {
          conflict = true;
        } else {
          length = n;
        }
      });
      if (bad) {
        return std::pair{400, std::string("400 bad request: invalid Content-Length\n")};
      }
      if (conflict) {
        return std::pair{400, std::string("400 bad request: conflicting Content-Length headers\n")};
      }
    } else if (text::EqualFoldASCII(name, "Connection")) {
      ForEachItem(value, [&](std::string_view item) {
        close = close || text::EqualFoldASCII(item, "close");
        keep_alive = keep_alive || text::EqualFoldASCII(item, "keep-alive");
      });
    } else if (text::EqualFoldASCII(name, "Expect")) {
      head.expect_continue = head.expect_continue || text::EqualFoldASCII(value, "100-continue");
    }
  }
  if (hosts > 1 || (hosts == 0 && !head.http10)) {
    return std::pair{400, std::string("400 bad request: want exactly one Host header\n")};
  }
  head.keep_alive = !close && (!head.http10 || keep_alive);
  if (codings > 0) {
    if (head.http10) {
      return std::pair{400, std::string("400 bad request: transfer coding on HTTP/1.0\n")};
    }
    // A body whose last coding is not chunked has no end but the connection's: when chunked came earlier,
    // its framing says nothing that can be trusted.
    if (chunked_before_another) {
      return std::pair{400, std::string("400 bad request: chunked is not the last transfer coding\n")};
    }
    // A coding other than a single "chunked" is one the server cannot decode; its body would end only with
    // the connection.
    if (codings != 1 || !text::EqualFoldASCII(coding, "chunked")) {
      return std::pair{501, std::string("501 transfer encoding not implemented\n")};
    }
    head.body = BodyFraming::kChunked;
    if (length) {
      head.keep_alive = false;  // two framings: the body is read as chunked, and nothing after it
    }
  } else if (length && *length > 0) {
    head.body = BodyFraming::kSized;
    head.length = *length;
  }
  // An HTTP/1.0 client knows no 100 Continue: its expectation is ignored.
  head.expect_continue = head.expect_continue && !head.http10 && head.body != BodyFraming::kNone;
  return std::nullopt;
}

}  // namespace

bool RequestReader::WaitForRequest(std::chrono::milliseconds idle) {
  if (Buffered() > 0) {
    return true;
  }
  pos_ = end_ = 0;
  const auto keep = std::min<std::chrono::milliseconds>(idle, kKeepBuffersFor);
  if (in_.WaitForRequest(keep)) {
    return true;
  }
  // A connection that waits holds no buffer (hundreds may wait at once).
  std::vector<char>().swap(buf_);
  in_.ReleaseBuffers();
  return in_.WaitForRequest(idle - keep);
}

bool RequestReader::Fill() {
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  if (buf_.size() < end_ + kFill) {
    buf_.resize(end_ + kFill);
  }
  const ssize_t n = in_.read(buf_.data() + end_, kFill);
  if (n <= 0) {
    return false;
  }
  end_ += static_cast<std::size_t>(n);
  return true;
}

std::expected<std::string_view, RequestReader::LineFault> RequestReader::NextLine(std::size_t limit) {
  std::size_t scanned = 0;
  for (;;) {
    const char* from = buf_.data() + pos_;
    const std::size_t unscanned = Buffered() - scanned;
    if (const auto* lf = unscanned == 0 ? nullptr : static_cast<const char*>(std::memchr(from + scanned, '\n', unscanned))) {
      const auto len = static_cast<std::size_t>(lf - from);
      if (len > limit) {
        return std::unexpected(LineFault::kTooLong);
      }
      pos_ += len + 1;
      return std::string_view(from, len);
    }
    scanned = Buffered();
    if (scanned > limit) {
      return std::unexpected(LineFault::kTooLong);
    }
    if (!Fill()) {
      return std::unexpected(LineFault::kEnded);
    }
  }
}

errors::Result<RequestHead> RequestReader::ReadHead() {
  state_ = State::kDone;
  touched_ = false;
  expect_continue_ = false;
  head_ = RequestHead{};
  RequestHead& head = head_;
  std::size_t size = 0;  // of the head so far, line ends included
  std::string_view line;
  // Empty lines ahead of a request line are passed over, within the head's bound.
  for (;;) {
    auto got = NextLine(kMaxRequestLine + 1);  // the CR comes on top
    if (!got) {
      if (got.error() == LineFault::kTooLong) {
        return Refuse(414, "414 request line too long\n");
      }
      if (Buffered() > 0) {
        return Refuse(400, "400 bad request: incomplete request head\n");
      }
      return errors::Fail("the connection ended before a request");
    }
    size += got->size() + 1;
    if (size > kMaxHead) {
      return Refuse(431, "431 request header fields too large\n");
    }
    if (*got != "\r") {
      line = *got;
      break;
    }
  }
  if (!line.ends_with('\r')) {
    return Refuse(400, "400 bad request: line without CRLF\n");
  }
  line.remove_suffix(1);
  if (std::ranges::any_of(line, IsControl)) {
    return Refuse(400, "400 bad request: control character in the request line\n");
  }
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || !IsToken(line.substr(0, sp1)) || sp2 == sp1 + 1) {
    return Refuse(400, "400 bad request: malformed request line\n");
  }
  const std::string_view version = line.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    return Refuse(400, "400 bad request: unsupported HTTP version\n");
  }
  head.method = line.substr(0, sp1);
  head.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  head.http10 = version == "HTTP/1.0";
  if (std::ranges::find(kMethods, head.method) == std::end(kMethods)) {
    return Refuse(501, "501 method not implemented\n");
  }
  // A target the server will not take is refused once the fields are read, so that its answer is made
  // with them (its CORS headers).
  auto target = ParseTarget(head.method, head.target);
  if (target) {
    head.path = std::move(target->path);
    head.query = std::move(target->query);
  }

  std::size_t fields = 0;
  for (;;) {
    auto got = NextLine(std::min(kMaxFieldLine + 1, kMaxHead - size));
    if (!got) {
      if (got.error() == LineFault::kTooLong) {
        return Refuse(431, "431 request header fields too large\n");
      }
      return Refuse(400, "400 bad request: incomplete request head\n");
    }
    size += got->size() + 1;
    if (size > kMaxHead) {
      return Refuse(431, "431 request header fields too large\n");
    }
    std::string_view field_line = *got;
    if (!field_line.ends_with('\r')) {
      return Refuse(400, "400 bad request: line without CRLF\n");
    }
    field_line.remove_suffix(1);
    if (field_line.empty()) {
      break;
    }
    if (++fields > kMaxFields) {
      return Refuse(431, "431 request header fields too large\n");
    }
    std::string why;
    const auto field = ParseField(field_line, why);
    if (!field) {
      return Refuse(400, std::move(why));
    }
    head.headers.Add(std::string(field->name), std::string(field->value));
  }
  if (!target) {
    return Refuse(400, "400 bad request: invalid request target\n");
  }
  if (auto refused = Framing(head)) {
    return Refuse(refused->first, std::move(refused->second));
  }
  // A large head leaves a large buffer: it goes, so that an idle connection holds no more than a read's worth.
  if (buf_.size() > 2 * kFill) {
    std::vector<char> kept(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), buf_.begin() + static_cast<std::ptrdiff_t>(end_));
    kept.resize(std::max(kept.size(), kFill));
    end_ -= pos_;
    pos_ = 0;
    buf_ = std::move(kept);
  }
  switch (head.body) {
    case BodyFraming::kNone:
      state_ = State::kDone;
      break;
    case BodyFraming::kSized:
      state_ = State::kSized;
      left_ = head.length;
      break;
    case BodyFraming::kChunked:
      state_ = State::kChunkSize;
      break;
  }
  expect_continue_ = head.expect_continue;
  return std::move(head_);
}

std::expected<std::size_t, BodyFault> RequestReader::Take(char* out, std::size_t max) {
  if (const std::size_t buffered = Buffered(); buffered > 0) {
    const std::size_t n = std::min(max, buffered);
    std::memcpy(out, buf_.data() + pos_, n);
    pos_ += n;
    if (pos_ == end_) {
      pos_ = end_ = 0;
    }
    return n;
  }
  const ssize_t n = in_.read(out, max);
  if (n <= 0) {
    return std::unexpected(BodyFault::kBroken);
  }
  return static_cast<std::size_t>(n);
}

std::expected<void, BodyFault> RequestReader::NextChunk(std::uint64_t room) {
  if (state_ == State::kChunkSize) {
    auto got = NextLine(kMaxChunkLine);
    if (!got) {
      return std::unexpected(got.error() == LineFault::kTooLong ? BodyFault::kMalformed : BodyFault::kBroken);
    }
    std::string_view line = *got;
    if (!line.ends_with('\r')) {
      return std::unexpected(BodyFault::kMalformed);
    }
    line.remove_suffix(1);
    std::uint64_t size = 0;
    std::size_t digits = 0;
    for (; digits < line.size(); ++digits) {
      const char c = line[digits];
      const int d = c >= '0' && c <= '9' ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) {
        break;
      }
      if (size > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
        return std::unexpected(BodyFault::kMalformed);
      }
      size = size << 4 | static_cast<std::uint64_t>(d);
    }
    // Hex digits, then nothing but extensions: "0x5", "+5", "5zz" and "-2" are no sizes.
    std::string_view rest = text::TrimBlanks(line.substr(digits));
    if (digits == 0 || (!rest.empty() && rest.front() != ';') ||
        std::ranges::any_of(rest, [](char c) { return IsControl(c) && c != '\t'; })) {
      return std::unexpected(BodyFault::kMalformed);
    }
    if (size > 0) {
      if (size > room) {
        return std::unexpected(BodyFault::kTooLarge);
      }
      left_ = size;
      state_ = State::kChunkData;
      return {};
    }
    state_ = State::kTrailers;
  }
  // Trailer fields are read to the empty line that ends the body, within a head's bounds, and dropped.
  std::size_t size = 0;
  std::size_t fields = 0;
  for (;;) {
    auto got = NextLine(std::min(kMaxFieldLine + 1, kMaxHead - size));
    if (!got) {
      return std::unexpected(got.error() == LineFault::kTooLong ? BodyFault::kMalformed : BodyFault::kBroken);
    }
    size += got->size() + 1;
    std::string_view line = *got;
    if (size > kMaxHead || !line.ends_with('\r')) {
      return std::unexpected(BodyFault::kMalformed);
    }
    line.remove_suffix(1);
    if (line.empty()) {
      state_ = State::kDone;
      return {};
    }
    std::string why;
    if (++fields > kMaxFields || !ParseField(line, why)) {
      return std::unexpected(BodyFault::kMalformed);
    }
  }
}

std::expected<std::size_t, BodyFault> RequestReader::ReadBody(char* out, std::size_t max, std::uint64_t room) {
  if (state_ == State::kDone || max == 0) {
    return 0;
  }
  if (expect_continue_ && !touched_ && in_.write(kContinue.data(), kContinue.size()) != static_cast<ssize_t>(kContinue.size())) {
    return std::unexpected(BodyFault::kBroken);
  }
  touched_ = true;
  for (;;) {
    switch (state_) {
      case State::kDone:
        return 0;
      case State::kSized:
      case State::kChunkData: {
        if (left_ > room) {
          return std::unexpected(BodyFault::kTooLarge);
        }
        auto n = Take(out, static_cast<std::size_t>(std::min<std::uint64_t>(max, left_)));
        if (!n) {
          return n;
        }
        left_ -= *n;
        if (left_ == 0) {
          state_ = state_ == State::kSized ? State::kDone : State::kChunkEnd;
        }
        return *n;
      }
      case State::kChunkEnd: {
        // The data is followed by its CRLF at once: anything else is data longer than its size.
        auto got = NextLine(1);
        if (!got) {
          return std::unexpected(got.error() == LineFault::kTooLong ? BodyFault::kMalformed : BodyFault::kBroken);
        }
        if (*got != "\r") {
          return std::unexpected(BodyFault::kMalformed);
        }
        state_ = State::kChunkSize;
        break;
      }
      case State::kChunkSize:
      case State::kTrailers:
        if (auto next = NextChunk(room); !next) {
          return std::unexpected(next.error());
        }
        break;
    }
  }
}

}  // namespace quorvane::https
