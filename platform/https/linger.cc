/*
 * Sends a last reply over TLS and ends the connection in stages. ClosingReply turns the response
 * into bytes with framing headers of its own; ReplyAndClose writes them, shuts the sending side,
 * then discards input until the client stops or time runs out. Either way the socket ends up shut
 * down, but its descriptor is left open.
 */
#include "platform/https/linger.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <string>

#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::https {
namespace {

// The client is given this long to notice the reply and stop sending.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr auto kLingerRead = std::chrono::milliseconds(100);

std::string_view Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    default:
      return "Status";
  }
}

}  // namespace

std::string ClosingReply(const Response& res) {
  std::string out = text::Sprintf("HTTP/1.1 %d %s\r\n", res.status, Reason(res.status));
  for (const auto& [k, v] : res.headers.All()) {
    // Length and connection headers are written below, once. A line break inside a name or value
    // would start another header line or end the head early, so such a header is left out whole.
    if (text::EqualFoldASCII(k, "Content-Length") || text::EqualFoldASCII(k, "Connection") || k.find_first_of("\r\n") != std::string::npos ||
        v.find_first_of("\r\n") != std::string::npos) {
      continue;
    }
    out += k + ": " + v + "\r\n";
  }
  out += text::Sprintf("Content-Length: %d\r\nConnection: close\r\n\r\n", res.body.size());
  out += res.body;
  return out;
}

bool ReplyAndClose(SSL* ssl, const Response& res) {
  const int fd = SSL_get_fd(ssl);
  const std::string bytes = ClosingReply(res);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const int n = SSL_write(ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
    if (n <= 0) {
      ::shutdown(fd, SHUT_RDWR);
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  // Each read waits at most 100 ms (100,000 in tv_usec, which must stay below a million), so the
  // loop below gets back to its two-second check even when the client is silent.
  timeval tv{0, static_cast<suseconds_t>(std::chrono::microseconds(kLingerRead).count())};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::shutdown(fd, SHUT_WR);
  const auto until = std::chrono::steady_clock::now() + kLinger;
  char sink[16384];
  while (std::chrono::steady_clock::now() < until) {
    const int n = SSL_read(ssl, sink, sizeof sink);
    if (n > 0) {
      continue;
    }
    const int err = SSL_get_error(ssl, n);
    // A read that timed out shows up as WANT_READ: the client is quiet, not gone, so the loop
    // tries again.
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      break;  // the client closed, or the connection broke
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  return true;
}

}  // namespace quorvane::https
