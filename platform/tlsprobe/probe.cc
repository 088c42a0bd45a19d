/*
 * Probes a server from the outside, either by a bare TCP connection or by a TLS handshake that
 * copies facts out of the leaf certificate. Both entry points parse a literal IP address and dial
 * a non-blocking socket, with poll doing the waiting. A handshake has one deadline, fixed at its
 * start and passed down to each wait. OpenSSL objects and the socket sit in owning handles, so an
 * early return on an error releases them.
 */
#include "platform/tlsprobe/probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <ctime>
#include <memory>

#include "platform/errors/openssl.h"
#include "platform/files/unique_fd.h"
#include "platform/handle/openssl.h"
#include "platform/text/format.h"

namespace quorvane::tlsprobe {
namespace {

using Clock = std::chrono::steady_clock;

using handle::BioPtr;
using handle::Deleter;
using handle::X509Ptr;
using SslCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;

// SigpipeHeld blocks SIGPIPE on this thread while OpenSSL writes to a peer that may have gone away, and
// takes a SIGPIPE raised meanwhile off again, so that a closed connection is an error, not the end of the
// process.
class SigpipeHeld {
 public:
  // The pending set is read before the mask changes. A SIGPIPE that was already waiting belongs to
  // someone else, and the destructor then leaves it in place.
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeHeld() {
    if (!was_pending_) {
      // A zero time-out takes a signal that is already pending and never waits for one. This must
      // come before the old mask is restored, or the unblocked SIGPIPE would be delivered after
      // all.
      const timespec zero{};
      while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  // A copy would restore the mask a second time.
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

// Failure is a step that OpenSSL failed, with the root cause on its error queue: "step: reason".
std::unexpected<errors::Error> Failure(std::string_view step) {
  return errors::Fail(errors::OpenSslFailure(step, errors::OpenSslReasons::kOldest, ": unknown reason"));
}

struct Address {
  sockaddr_storage storage{};
  socklen_t size = 0;
  std::string text;  // "127.0.0.1:8080", "[::1]:8080"
};

// Accepts literal addresses only and looks up no names. IPv4 is tried first, then IPv6, whose text
// form gets brackets to keep the port apart.
errors::Result<Address> ParseAddress(std::string_view address, int port) {
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  const std::string host(address);
  Address out;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    out.size = sizeof(sockaddr_in);
    out.text = text::Sprintf("%s:%d", host, port);
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    out.size = sizeof(sockaddr_in6);
    out.text = text::Sprintf("[%s]:%d", host, port);
  } else {
    return errors::Failf("not an IP address: %q", address);
  }
  // The casts above have already cut the port to 16 bits, 70000 becoming 4464, but this check on
  // the full value rejects it before the address is returned.
  if (port <= 0 || port > 65535) {
    return errors::Failf("port %d out of range", port);
  }
  return out;
}

// Rounds up, so 0.4 ms left still waits 1 ms instead of ending early. A deadline already passed
// gives 0, because poll takes a negative time-out as "wait for ever".
int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// WaitFor polls `fd` for `events` until the deadline; false when it passed first.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, MillisLeft(deadline));
    if (n > 0) {
      return true;
    }
    // Only an interrupted poll is tried again. The time left is then computed anew, so repeated
    // signals do not stretch the deadline.
    if (n == 0 || errno != EINTR) {
      return false;
    }
  }
}

// Dial gives a connected non-blocking socket.
errors::Result<files::UniqueFd> Dial(const Address& addr, Clock::time_point deadline) {
  files::UniqueFd fd(::socket(addr.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    return errors::Failf("connect %s: socket: %s", addr.text, errors::ErrnoText(errno));
  }
  // A non-blocking connect may succeed at once; otherwise EINPROGRESS means that the result comes
  // later.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr.storage), addr.size) == 0) {
    return fd;
  }
  if (errno != EINPROGRESS) {
    return errors::Failf("connect %s: %s", addr.text, errors::ErrnoText(errno));
  }
  if (!WaitFor(fd.get(), POLLOUT, deadline)) {
    return errors::Failf("connect %s: timed out", addr.text);
  }
  // Poll also wakes for a failed attempt, so being writable does not prove a connection. SO_ERROR
  // holds the outcome, for example ECONNREFUSED, or 0 on success.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    err = errno;
  }
  if (err != 0) {
    return errors::Failf("connect %s: %s", addr.text, errors::ErrnoText(err));
  }
  return fd;
}

// Gives an empty string when the name cannot be printed.
std::string NameText(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) {
    return "";
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO, so they are copied before it is freed on return.
  return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : "";
}

// OpenSSL allocates the UTF-8 form, which must be released with OPENSSL_free once copied. A failed
// conversion gives an empty string.
std::string AsnText(const ASN1_STRING* s) {
  unsigned char* utf8 = nullptr;
  const int len = ASN1_STRING_to_UTF8(&utf8, s);
  if (len < 0) {
    return "";
  }
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

// Starting at -1 searches from the first entry, so the first common name is taken if there are
// several.
std::string CommonName(const X509_NAME* name) {
  const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (at < 0) {
    return "";
  }
  return AsnText(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
}

// timegm reads the fields as UTC, whatever the local time zone. A missing or unreadable time gives
// a default Time.
text::Time TimeOf(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    return text::Time();
  }
  return text::Time::FromUnix(static_cast<std::int64_t>(::timegm(&tm)));
}

// Sorts the entries into two lists, keeping their order within each. Without the extension both
// stay empty, and entries of other kinds are passed over.
void AltNames(X509* cert, Leaf& leaf) {
  NamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) {
    return;
  }
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type == GEN_DNS) {
      leaf.dns_names.push_back(AsnText(name->d.dNSName));
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = name->d.iPAddress;
      char buf[INET6_ADDRSTRLEN] = {};
      const int family = ASN1_STRING_length(ip) == 4 ? AF_INET : ASN1_STRING_length(ip) == 16 ? AF_INET6 : 0;
      if (family != 0 && ::inet_ntop(family, ASN1_STRING_get0_data(ip), buf, sizeof buf) != nullptr) {
        leaf.ip_addresses.emplace_back(buf);
      }
    }
  }
}

// The names and times read here still belong to the certificate. The leaf holds its own copies and
// can outlive it.
Leaf FactsOf(X509* cert) {
  Leaf leaf;
  leaf.subject = NameText(X509_get_subject_name(cert));
  leaf.issuer = NameText(X509_get_issuer_name(cert));
  leaf.issuer_common_name = CommonName(X509_get_issuer_name(cert));
  leaf.not_before = TimeOf(X509_get0_notBefore(cert));
  leaf.not_after = TimeOf(X509_get0_notAfter(cert));
  AltNames(cert, leaf);
  return leaf;
}

errors::Result<SslCtxPtr> NewContext(bool verify) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return Failure("tls context");
  }
  if (verify) {
    // The default paths follow SSL_CERT_FILE and SSL_CERT_DIR when they are set.
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      return Failure("loading the trusted roots");
    }
    // With this mode a bad chain makes SSL_connect itself fail; with SSL_VERIFY_NONE the handshake
    // goes on regardless.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  return ctx;
}

}  // namespace

errors::Status Connect(std::string_view address, int port, std::chrono::milliseconds timeout) {
  auto addr = ParseAddress(address, port);
  if (!addr) {
    return std::unexpected(std::move(addr.error()));
  }
  auto fd = Dial(*addr, Clock::now() + timeout);
  if (!fd) {
    return std::unexpected(std::move(fd.error()));
  }
  return {};
}

errors::Result<Leaf> Handshake(std::string_view address, int port, const HandshakeOptions& options) {
  // Taken before anything else, so dialling uses up part of the same budget: of 5 seconds, a
  // 2-second connect leaves 3 for the handshake.
  const auto deadline = Clock::now() + options.timeout;
  auto addr = ParseAddress(address, port);
  if (!addr) {
    return std::unexpected(std::move(addr.error()));
  }
  // Built before dialling, so a trust store that fails to load is reported without touching the
  // network.
  auto ctx = NewContext(options.verify);
  if (!ctx) {
    return std::unexpected(std::move(ctx.error()));
  }
  auto fd = Dial(*addr, deadline);
  if (!fd) {
    return std::unexpected(std::move(fd.error()));
  }
  // Declared before ssl and destroyed after it, so the block covers the handshake as well as the
  // close notice at the end.
  const SigpipeHeld held;
  SslPtr ssl(SSL_new(ctx->get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd->get()) != 1 ||
      SSL_set_tlsext_host_name(ssl.get(), options.server_name.c_str()) != 1 ||
      (options.verify && SSL_set1_host(ssl.get(), options.server_name.c_str()) != 1)) {
    return Failure("tls setup");
  }
  for (;;) {
    const int rc = SSL_connect(ssl.get());
    if (rc == 1) {
      break;
    }
    const int why = SSL_get_error(ssl.get(), rc);
    // The socket is non-blocking, so SSL_connect stops whenever it needs the peer and says which
    // direction to wait for. Zero marks a real failure, not a pause.
    const short events = why == SSL_ERROR_WANT_READ ? POLLIN : why == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0) {
      // Asked first, because the verify result holds the precise reason, such as an expired
      // certificate.
      if (options.verify && SSL_get_verify_result(ssl.get()) != X509_V_OK) {
        // The error queue belongs to the thread, and this path does not read it. Entries left
        // behind could mislead a later SSL_get_error.
        ERR_clear_error();
        return errors::Failf("certificate verify failed: %s",
                             X509_verify_cert_error_string(SSL_get_verify_result(ssl.get())));
      }
      // With an empty queue there is no reason for Failure to quote, so this case has its own
      // text.
      if (why == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        return errors::Failf("tls handshake with %s: connection closed by the server", addr->text);
      }
      return Failure(text::Sprintf("tls handshake with %s", addr->text));
    }
    if (!WaitFor(fd->get(), events, deadline)) {
      return errors::Failf("tls handshake with %s: timed out", addr->text);
    }
  }
  // This call gives a counted reference, which X509Ptr releases.
  X509Ptr cert(SSL_get1_peer_certificate(ssl.get()));
  if (!cert) {
    return errors::Failf("tls handshake with %s: no certificate presented", addr->text);
  }
  Leaf leaf = FactsOf(cert.get());
  SSL_shutdown(ssl.get());  // a close notice, not waited for
  return leaf;
}

}  // namespace quorvane::tlsprobe
