#include "platform/https/server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/errors/openssl.h"
#include "platform/files/unique_fd.h"
#include "platform/handle/handle.h"
#include "platform/https/connections.h"
#include "platform/https/engine.h"
#include "platform/https/tls_stream.h"
#include "platform/text/format.h"

namespace quorvane::https {
namespace {

// Set while a connection that is not to be served goes through the library's call for it: it is closed
// at once, on the accepting thread.
thread_local bool turning_away = false;

// ThreadPerConnection serves each accepted connection on a thread of its own, within the limit of `conns`.
// A connection beyond it, or one no thread can be made for, is closed unserved on the accepting thread,
// which goes on accepting. The threads end on their own (their memory goes back as they do); shutdown
// waits for them.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  ThreadPerConnection(ConnectionSet& conns, std::function<void(const std::string&)> log)
      : conns_(conns), log_(std::move(log)), live_(std::make_shared<Live>()) {}

  void enqueue(std::function<void()> fn) override {
    if (!conns_.Admit()) {
      TurnAway(fn);
      return;
    }
    {
      std::lock_guard lock(live_->mu);
      ++live_->threads;
    }
    // Shared, so that the connection is still there to be closed when no thread can be made for it.
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    try {
      std::thread([task, live = live_] {
        (*task)();
        *task = nullptr;
        // OpenSSL frees what it keeps for this thread now, not at the thread's exit after the count below:
        // the thread is detached, and shutdown's wait must cover all of its work, or the process's exit
        // could tear OpenSSL down under a thread still leaving it.
        OPENSSL_thread_stop();
        std::lock_guard lock(live->mu);
        --live->threads;
        live->ended.notify_all();
      }).detach();
      no_thread_said_ = false;
    } catch (const std::system_error& e) {
      {
        std::lock_guard lock(live_->mu);
        --live_->threads;
      }
      conns_.Release();
      if (!no_thread_said_ && log_) {
        log_(text::Sprintf("no thread for a new connection (%s): closed; the next ones are closed too while "
                           "none can be made",
                           e.what()));
      }
      no_thread_said_ = true;
      TurnAway(*task);
    }
  }

  void shutdown() override {
    std::unique_lock lock(live_->mu);
    live_->ended.wait(lock, [&] { return live_->threads == 0; });
  }

 private:
  struct Live {
    std::mutex mu;
    std::condition_variable ended;
    std::size_t threads = 0;
  };

  static void TurnAway(const std::function<void()>& fn) {
    turning_away = true;
    fn();
    turning_away = false;
  }

  ConnectionSet& conns_;
  std::function<void(const std::string&)> log_;
  std::shared_ptr<Live> live_;
  bool no_thread_said_ = false;  // only the accepting thread touches it
};

using SslPtr = handle::Owned<SSL, SSL_free>;

constexpr std::size_t kReadAheadBytes = std::size_t{256} << 10;

bool SetUpContext(SSL_CTX& ctx, const Certificate& cert, std::string& error) {
  bool ok = SSL_CTX_set_min_proto_version(&ctx, TLS1_3_VERSION) == 1 && SSL_CTX_use_certificate(&ctx, cert.Leaf()) == 1;
  for (const auto& extra : cert.Chain()) {
    ok = ok && SSL_CTX_add1_chain_cert(&ctx, extra.get()) == 1;
  }
  ok = ok && SSL_CTX_use_PrivateKey(&ctx, cert.Key()) == 1 && SSL_CTX_check_private_key(&ctx) == 1;
  if (!ok) {
    error = errors::TakeOpenSslReasons();
    return false;
  }
  // A request body is read in large gulps rather than a record (or its five-byte header) per system call:
  // with an upload of megabytes the calls, not the decryption, took most of the time. A quarter MiB takes
  // an upload of a MiB in a few calls; the buffer is only touched as far as data fills it.
  SSL_CTX_set_read_ahead(&ctx, 1);
  SSL_CTX_set_default_read_buffer_len(&ctx, kReadAheadBytes);
  // The buffers go back when a connection has waited a moment for its next request (RequestReader), not each
  // time they hold nothing, which would take them anew for every request.
  return true;
}

std::string AddressText(const std::string& host, int port) {
  return host.find(':') != std::string::npos ? text::Sprintf("[%s]:%d", host, port)
                                             : text::Sprintf("%s:%d", host, port);
}

}  // namespace

class Server::Impl : public Engine {
 public:
  Impl(const ServerOptions& options, std::shared_ptr<ConnectionSet> conns, https::Handler handler)
      : Engine(std::move(handler), EngineOptions{.idle_timeout = options.idle_timeout,
                                                 .first_request_timeout = options.first_request_timeout,
                                                 .head_timeout = options.head_timeout,
                                                 .io_timeout = options.io_timeout,
                                                 .refused = options.refused}),
        options_(options),
        conns_(std::move(conns)) {
    new_task_queue = [this] { return new ThreadPerConnection(*conns_, options_.log); };
  }

  // SetUp makes the TLS context; false with the reason in `error`.
  bool SetUp(const Certificate& cert, std::string& error) {
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    if (!ctx_) {
      error = errors::TakeOpenSslReasons();
      return false;
    }
    return SetUpContext(*ctx_, cert, error);
  }

  ~Impl() override { Close(); }

  errors::Status Listen() {
    if (closed_) {
      return errors::Fail("server is closed");
    }
    sockaddr_storage addr{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    const auto port = static_cast<std::uint16_t>(options_.port);
    if (::inet_pton(AF_INET, options_.host.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      len = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, options_.host.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      len = sizeof(sockaddr_in6);
    } else {
      return errors::Failf("listen: %q is not an IP address", options_.host);
    }
    const std::string where = AddressText(options_.host, options_.port);
    files::UniqueFd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
      return SysFail(where, "socket", errno);
    }
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
      return SysFail(where, "bind", errno);
    }
    if (::listen(fd.get(), SOMAXCONN) != 0) {
      return SysFail(where, "listen", errno);
    }
    len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
    svr_sock_ = fd.Release();  // the library's accept loop owns it from here; Close closes it
    listened_ = true;
    return {};
  }

  errors::Status Serve() {
    if (!listened_) {
      return errors::Fail("serve called before listen");
    }
    const bool ok = listen_after_bind();
    if (closed_) {
      return {};
    }
    if (!ok) {
      return errors::Failf("accept on %s failed", AddressText(options_.host, port_));
    }
    return {};
  }

  void Close() {
    closed_ = true;
    if (files::UniqueFd sock(svr_sock_.exchange(INVALID_SOCKET)); sock) {
      ::shutdown(sock.get(), SHUT_RDWR);
    }
    conns_->DropAll();
  }

  int port() const { return port_; }

 private:
  static std::unexpected<errors::Error> SysFail(const std::string& where, std::string_view op, int code) {
    return std::unexpected(errors::Typed(errors::SystemError{code},
                                         text::Sprintf("listen tcp %s: %s: %s", where, op, errors::ErrnoText(code))));
  }

  // process_and_close_socket takes over from the library's TLS server: the handshake, then the
  // connection's request loop over a stream that keeps what it read ahead.
  bool process_and_close_socket(socket_t sock) override {
    files::UniqueFd conn(sock);  // closed last, once the TLS state over it is gone
    if (turning_away) {
      return false;
    }
    const auto io = std::chrono::duration_cast<std::chrono::seconds>(options_.io_timeout);
    timeval tv{static_cast<time_t>(std::max<std::chrono::seconds::rep>(1, io.count())), 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // replies are written in pieces
    conns_->Track(sock, std::chrono::steady_clock::now() + options_.handshake_timeout);
    const bool ok = ServeTls(sock);
    ERR_clear_error();  // a failed handshake leaves its reasons on this thread's queue
    conns_->Forget(sock);
    ::shutdown(conn.get(), SHUT_RDWR);
    return ok;
  }

  // ServeTls runs the handshake, within its deadline, and the request loop over `sock`.
  bool ServeTls(socket_t sock) {
    SslPtr ssl(SSL_new(ctx_.get()));
    if (!ssl || SSL_set_fd(ssl.get(), sock) != 1 || SSL_accept(ssl.get()) != 1) {
      return false;
    }
    conns_->Busy(sock, std::nullopt);
    if (conns_->Overdue(sock)) {
      return false;
    }
    TlsStream stream(ssl.get(), sock, options_.io_timeout, *conns_);
    const bool ok = ServeConnection(stream, ssl.get(), [this] { return closed_.load(); });
    if (ok) {
      SSL_shutdown(ssl.get());  // a close_notify, after a connection that ended in good order
    }
    return ok;
  }

  ServerOptions options_;
  std::shared_ptr<ConnectionSet> conns_;
  handle::Owned<SSL_CTX, SSL_CTX_free> ctx_;
  int port_ = 0;
  std::atomic<bool> listened_{false};
  std::atomic<bool> closed_{false};
};

errors::Result<std::unique_ptr<Server>> Server::Create(const ServerOptions& options, const Certificate& cert,
                                                       Handler handler) {
  ::signal(SIGPIPE, SIG_IGN);
  auto impl = std::make_unique<Impl>(options, std::make_shared<ConnectionSet>(options.max_connections, options.log),
                                     std::move(handler));
  if (std::string error; !impl->SetUp(cert, error)) {
    return errors::Failf("TLS setup failed: %s", error.empty() ? errors::TakeOpenSslReasons() : error);
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

errors::Status Server::Listen() { return impl_->Listen(); }
int Server::Port() const { return impl_->port(); }
errors::Status Server::Serve() { return impl_->Serve(); }
void Server::Close() { impl_->Close(); }

bool IsAddressInUse(const errors::Error& err) {
  const auto* sys = errors::Find<errors::SystemError>(err);
  return sys != nullptr && sys->code == EADDRINUSE;
}

}  // namespace quorvane::https
