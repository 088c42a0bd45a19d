// A small TLS client that looks at what a server presents instead of talking to it: a TCP connection attempt
// with a time-out, and one handshake that gives the facts of the server's leaf certificate, with or without
// verification. The local service's test client judges the certificate it serves with it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/text/time.h"

namespace quorvane::tlsprobe {

inline constexpr std::chrono::milliseconds kConnectTimeout = std::chrono::seconds(2);
inline constexpr std::chrono::milliseconds kHandshakeTimeout = std::chrono::seconds(5);

// Connect opens a TCP connection to the IPv4 or IPv6 address `address` at `port` within `timeout`, and
// closes it again. The failure reads "connect 127.0.0.1:8080: connection refused".
errors::Status Connect(std::string_view address, int port, std::chrono::milliseconds timeout = kConnectTimeout);

// Leaf is what a server's first certificate says about itself.
struct Leaf {
  std::string subject;  // distinguished names as RFC 2253 text ("CN=localhost,O=Quorvane")
  std::string issuer;
  std::string issuer_common_name;  // empty when the issuer has none
  text::Time not_before;
  text::Time not_after;
  std::vector<std::string> dns_names;     // the DNS entries of the subject alternative names, in order
  std::vector<std::string> ip_addresses;  // the IP entries, as text ("127.0.0.1", "::1")

  // SelfSigned: the texts of subject and issuer are the same.
  bool SelfSigned() const { return subject == issuer; }
};

struct HandshakeOptions {
  // Sent as the server name; with `verify`, the name the certificate must be valid for.
  std::string server_name = "localhost";
  // Verify the chain against the system's trusted roots (SSL_CERT_FILE and SSL_CERT_DIR when set), the
  // validity dates and the name. Without it any certificate is taken.
  bool verify = false;
  // The connection and the handshake together.
  std::chrono::milliseconds timeout = kHandshakeTimeout;
};

// Handshake connects to `address` at `port`, completes a TLS handshake (1.2 or 1.3) and closes the
// connection; it gives the leaf's facts. A verification failure says why ("certificate verify failed:
// self-signed certificate"); other failures name the step.
errors::Result<Leaf> Handshake(std::string_view address, int port, const HandshakeOptions& options = {});

}  // namespace quorvane::tlsprobe
