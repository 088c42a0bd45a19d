// The system's HTTP client over libcurl, shared by every network client (did:web documents, timestamp
// authorities, transparency logs, trust registries, the enrolment service).
//
// Every exchange is bounded: a time-out and a deadline, a cancel flag, a body cap that cuts. Redirects are
// followed here, not by curl, so that each hop is checked: at most 10, only to https (or to loopback http
// where the caller allows it), and `Authorization` and `Cookie` go only to the first URL's origin.
// TLS peers are verified, against SSL_CERT_FILE / SSL_CERT_DIR when they are set, or against one pinned
// certificate; only a loopback peer may go unverified, and then never with `Authorization`.
//
// Do may be called from many threads at once; each call has its own curl handles.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace quorvane::http {

struct Header {
  std::string name;
  std::string value;
};
// Headers keep their order and may repeat a name; names are compared without regard to case.
using Headers = std::vector<Header>;

// FindHeader gives the value of the first header called `name` (any case), or null.
const std::string* FindHeader(const Headers& headers, std::string_view name);

inline constexpr int kMaxRedirects = 10;
inline constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{16} << 20;

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent as given, in this order. A line break in a name or value is refused.
  Headers headers;
  // Sent for any method when not empty; POST, PUT and PATCH send it even when empty.
  std::string body;

  // Limit of the whole exchange, redirects included; zero is none.
  std::chrono::milliseconds timeout{0};
  // The exchange fails with Timeout when this passes; the earlier of the two limits applies.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Watched while the exchange runs; when it turns true the call ends with Canceled.
  const std::atomic<bool>* cancel = nullptr;

  // The body is cut after this many bytes and Response::truncated set.
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  bool follow_redirects = true;
  // A redirect of a request that carries a body (POST, PUT, PATCH, or any with a body) to another origin
  // is refused (RedirectRefused), whatever its status: what was written for one peer goes to no other, and
  // the answer to it comes from none either. Redirects within the first URL's origin are followed.
  bool body_stays_at_origin = false;
  // Lets the first URL and redirects use plain http to 127.0.0.0/8, [::1] or localhost.
  bool allow_loopback_http = false;
  // Asked for every address a connection is about to be made to, redirects included; false refuses it
  // before any packet is sent (AddressNotAllowed). Set, it also keeps proxies out, so the address checked is
  // the peer's own.
  std::function<bool(const sockaddr*, socklen_t)> allow_address;

  // A PEM file of trusted CAs in place of SSL_CERT_FILE (tests trust their own CA this way).
  std::string ca_file;
  // PEM text whose first certificate is accepted as the peer's own when its chain leads to no trusted root
  // (a server's self-signed certificate that the caller has read from disk). The host name is checked
  // either way, on the same connection that then carries the request.
  std::string pinned_cert_pem;
  // Accepts whatever certificate the peer shows (a local service's self-signed one, judged elsewhere). Only
  // for loopback hosts, redirects included, and refused for a request carrying `Authorization`: a secret
  // never goes to a peer that nobody checked.
  bool unverified_loopback_tls = false;
};

struct Response {
  int status = 0;
  // The final answer's headers, in the order received.
  Headers headers;
  std::string body;
  // The body was longer than Request::max_body_bytes and `body` holds only its start.
  bool truncated = false;
  // The URL that gave this answer, after redirects.
  std::string effective_url;

  // Header gives the first value of the header `name` (any case), or "" when it is absent.
  std::string_view Header(std::string_view name) const;
};

// Typed details in the error chain, found with errors::Find.
struct Timeout {};      // the time-out or deadline passed
struct Canceled {};     // the cancel flag turned true
struct ConnectFailed {};  // no connection: name not resolved, refused, unreachable, or address not allowed
struct AddressNotAllowed {  // Request::allow_address said no
  std::string address;
};

// AddressText is the numeric form of an IPv4 or IPv6 socket address ("192.0.2.1", "2001:db8::1"), as the
// allow_address refusals name it.
std::string AddressText(const sockaddr* addr);
struct TlsFailed {};    // handshake or certificate verification failed
struct RedirectRefused {};  // a redirect broke the rules, or there were too many

// ValidateRequest refuses what Do would refuse before sending anything: a method that is not a token, a bad
// header name, a line break in a header value (the value is never printed: it may be a credential), a URL that
// does not parse, a scheme that SchemeAllowed rejects, and an unverified exchange off loopback or with
// Authorization. Callers that tell a malformed request from a failed
// exchange ask it first.
errors::Status ValidateRequest(const Request& request);

// Do sends the request and gives the final answer, whatever its status. Error texts are one line and name
// the host, never a header value.
errors::Result<Response> Do(const Request& request);

// Get and Post take `options` for everything but method, URL and body.
errors::Result<Response> Get(std::string_view url, Request options = {});
errors::Result<Response> Post(std::string_view url, std::string body, Request options = {});

}  // namespace quorvane::http
