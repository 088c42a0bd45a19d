#include "platform/https/server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <limits>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/https/connections.h"
#include "platform/https/linger.h"
#include "platform/text/format.h"

namespace quorvane::https {
namespace {

// What a handler leaves unread is read and thrown away up to this much, so that the client sees the reply
// and the connection stays usable; beyond it the connection is closed after the reply.
constexpr std::size_t kDrainLimit = std::size_t{16} << 20;
constexpr std::size_t kMaxRequestsPerConnection = 1'000'000;
constexpr std::size_t kFileChunk = std::size_t{1} << 20;
// Matches every path, also one holding a decoded line break.
const char* const kAnyPath = R"([\s\S]*)";

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

// BodyState is the body of one request: where it is read from, whether it has been, and whether the
// connection must be closed because part of it stays unread.
class BodyState {
 public:
  BodyState(const httplib::Request& req, const httplib::ContentReader* reader) : reader_(reader) {
    if (req.has_header("Transfer-Encoding")) {
      present_ = true;  // chunked (anything else the library refuses on reading)
      return;
    }
    if (!req.has_header("Content-Length")) {
      return;  // no framing means no body
    }
    const std::string text = req.get_header_value("Content-Length");
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
      present_ = true;
      bad_length_ = true;
      return;
    }
    declared_ = n;
    present_ = n > 0;
  }

  errors::Result<std::string> Read(std::size_t limit) {
    if (consumed_) {
      return errors::Fail("request body already read");
    }
    consumed_ = true;
    if (!present_) {
      return std::string();
    }
    if (reader_ == nullptr || bad_length_) {
      must_close_ = true;
      return errors::Fail("request body cannot be read");
    }
    if (declared_ && *declared_ > limit && *declared_ - limit > kDrainLimit) {
      must_close_ = true;
      return TooLarge(limit);
    }
    std::string out;
    if (declared_ && *declared_ <= limit) {
      out.reserve(static_cast<std::size_t>(*declared_));
    }
    bool too_large = false;
    std::size_t extra = 0;
    const bool ok = (*reader_)([&](const char* data, std::size_t n) {
      if (!too_large && n <= limit - out.size()) {
        out.append(data, n);
        return true;
      }
      if (!too_large) {
        too_large = true;
        extra = out.size() + n - limit;
        std::string().swap(out);
      } else {
        extra += n;
      }
      return extra <= kDrainLimit;
    });
    if (!ok) {
      must_close_ = true;
    }
    if (too_large) {
      return TooLarge(limit);
    }
    if (!ok) {
      return errors::Fail("reading request body failed");
    }
    return out;
  }

  // Finish drains a body the handler did not read.
  void Finish() {
    if (present_ && !consumed_) {
      (void)Read(0);
    }
  }

  bool must_close() const { return must_close_; }

 private:
  static std::unexpected<errors::Error> TooLarge(std::size_t limit) {
    return std::unexpected(
        errors::Typed(BodyTooLarge{limit}, text::Sprintf("request body larger than %d bytes", limit)));
  }

  const httplib::ContentReader* reader_;
  bool present_ = false;
  bool bad_length_ = false;
  std::optional<std::uint64_t> declared_;
  bool consumed_ = false;
  bool must_close_ = false;
};

// ThreadPerConnection serves each accepted connection on a thread of its own; finished threads are joined
// as new connections come, the rest at shutdown.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    Reap();
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      threads_.push_back(Worker{std::thread([task, done] {
                                  (*task)();
                                  *task = nullptr;
                                  done->store(true);
                                }),
                                done});
    } catch (const std::system_error&) {
      (*task)();  // no thread to be had: serve it here rather than drop it
    }
  }

  void shutdown() override {
    for (Worker& w : threads_) {
      w.thread.join();
    }
    threads_.clear();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void Reap() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::list<Worker> threads_;
};

bool SetUpContext(SSL_CTX& ctx, const Certificate& cert, ConnectionSet* conns, std::string& error) {
  bool ok = SSL_CTX_set_min_proto_version(&ctx, TLS1_3_VERSION) == 1 && SSL_CTX_use_certificate(&ctx, cert.Leaf()) == 1;
  for (const auto& extra : cert.Chain()) {
    ok = ok && SSL_CTX_add1_chain_cert(&ctx, extra.get()) == 1;
  }
  ok = ok && SSL_CTX_use_PrivateKey(&ctx, cert.Key()) == 1 && SSL_CTX_check_private_key(&ctx) == 1;
  if (!ok) {
    error = OpenSslText();
    return false;
  }
  AttachConnectionSet(ctx, conns);
  return true;
}

std::string AddressText(const std::string& host, int port) {
  return host.find(':') != std::string::npos ? text::Sprintf("[%s]:%d", host, port)
                                             : text::Sprintf("%s:%d", host, port);
}

}  // namespace

class Server::Impl : public httplib::SSLServer {
 public:
  Impl(const ServerOptions& options, std::shared_ptr<ConnectionSet> conns, const Certificate& cert,
       https::Handler handler, std::string& setup_error)
      : httplib::SSLServer(
            [&cert, c = conns.get(), &setup_error](SSL_CTX& ctx) { return SetUpContext(ctx, cert, c, setup_error); }),
        options_(options),
        conns_(std::move(conns)),
        handler_(std::move(handler)) {
    new_task_queue = [] { return new ThreadPerConnection; };
    set_keep_alive_max_count(kMaxRequestsPerConnection);
    set_keep_alive_timeout(options.idle_timeout.count());
    set_read_timeout(options.io_timeout.count(), 0);
    set_write_timeout(options.io_timeout.count(), 0);
    auto plain = [this](const httplib::Request& req, httplib::Response& res) { Dispatch(req, res, nullptr); };
    auto with_body = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
      Dispatch(req, res, &reader);
    };
    Get(kAnyPath, plain);
    Options(kAnyPath, plain);
    Post(kAnyPath, with_body);
    Put(kAnyPath, with_body);
    Patch(kAnyPath, with_body);
    Delete(kAnyPath, with_body);
    // The library has no routes for the remaining methods it parses (CONNECT, TRACE); they get the same
    // handler, before routing.
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      static const char* const kRouted[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
      for (const char* m : kRouted) {
        if (req.method == m) {
          return HandlerResponse::Unhandled;
        }
      }
      Dispatch(req, res, nullptr);
      return HandlerResponse::Handled;
    });
    set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      res.status = 500;
      res.set_content("500 internal server error\n", "text/plain; charset=utf-8");
    });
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
    const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return SysFail(where, "socket", errno);
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
      const int e = errno;
      ::close(fd);
      return SysFail(where, "bind", e);
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      const int e = errno;
      ::close(fd);
      return SysFail(where, "listen", e);
    }
    len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
    svr_sock_ = fd;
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
    const auto sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) {
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
    }
    conns_->DropAll();
  }

  int port() const { return port_; }

 private:
  static std::unexpected<errors::Error> SysFail(const std::string& where, std::string_view op, int code) {
    return std::unexpected(errors::Typed(errors::SystemError{code},
                                         text::Sprintf("listen tcp %s: %s: %s", where, op, errors::ErrnoText(code))));
  }

  void Dispatch(const httplib::Request& hreq, httplib::Response& hres, const httplib::ContentReader* reader) {
    Request req;
    req.method = hreq.method;
    req.path = hreq.path;
    req.target = hreq.target;
    req.remote_addr = hreq.remote_addr;
    req.remote_port = hreq.remote_port;
    for (const auto& [k, v] : hreq.params) {
      req.query.emplace_back(k, v);
    }
    static const char* const kLibraryHeaders[] = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"};
    for (const auto& [k, v] : hreq.headers) {
      bool own = false;
      for (const char* h : kLibraryHeaders) {
        own = own || k == h;
      }
      if (!own) {
        req.headers.Add(k, v);
      }
    }
    // The request is the library's own mutable object, handed out as const. Changing it keeps the library
    // from decoding the body (multipart parsing, Content-Encoding) and from compressing or cutting the reply.
    auto& mreq = const_cast<httplib::Request&>(hreq);
    mreq.headers.erase("Content-Type");
    mreq.headers.erase("Content-Encoding");
    mreq.headers.erase("Accept-Encoding");
    mreq.ranges.clear();

    BodyState body(hreq, reader);
    req.read_body = [&body](std::size_t limit) { return body.Read(limit); };
    Response res;
    try {
      handler_(req, res);
    } catch (...) {
      res = Response{};
      Plain(res, 500, "500 internal server error\n");
    }
    body.Finish();
    if (body.must_close()) {
      res.headers.Set("Connection", "close");
      if (hreq.ssl != nullptr && !res.file) {
        // The reply goes out ahead of the unread body and the connection ends; what the library then
        // tries to write fails on the closed socket.
        ReplyAndClose(const_cast<SSL*>(hreq.ssl), res);
        hres.status = res.status;
        return;
      }
      if (hreq.ssl != nullptr) {
        ::shutdown(SSL_get_fd(hreq.ssl), SHUT_RD);  // nothing more is read: the reply goes out, then it ends
      }
    }
    Convert(std::move(res), hres);
  }

  static void Convert(Response res, httplib::Response& hres) {
    hres.status = res.status;
    hres.headers.clear();
    if (res.file && res.file->size() == 0) {
      res.file.reset();  // the library sends no length for an empty provider; an empty body gets "0"
      res.body.clear();
    }
    std::string content_type = "application/octet-stream";
    for (auto& [k, v] : res.headers.All()) {
      if (EqualFold(k, "Content-Length")) {
        continue;
      }
      if (res.file && EqualFold(k, "Content-Type")) {
        content_type = v;
        continue;
      }
      hres.set_header(k, v);
    }
    if (!res.file) {
      hres.body = std::move(res.body);
      return;
    }
    struct Stream {
      FileBody file;
      std::vector<char> buf;
    };
    auto stream = std::make_shared<Stream>(Stream{*res.file, {}});
    hres.set_content_provider(
        static_cast<std::size_t>(res.file->size()), content_type,
        [stream](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          if (stream->buf.empty()) {
            stream->buf.resize(kFileChunk);
          }
          const std::size_t want = std::min(length, stream->buf.size());
          ssize_t n;
          do {
            n = ::pread(stream->file.fd(), stream->buf.data(), want, static_cast<off_t>(offset));
          } while (n < 0 && errno == EINTR);
          if (n <= 0) {
            return false;  // the file shrank or broke: the connection ends short
          }
          return sink.write(stream->buf.data(), static_cast<std::size_t>(n));
        },
        [stream](bool) {});
  }

  ServerOptions options_;
  std::shared_ptr<ConnectionSet> conns_;
  https::Handler handler_;
  int port_ = 0;
  std::atomic<bool> listened_{false};
  std::atomic<bool> closed_{false};
};

errors::Result<std::unique_ptr<Server>> Server::Create(const ServerOptions& options, const Certificate& cert,
                                                       Handler handler) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string setup_error;
  auto impl = std::make_unique<Impl>(options, std::make_shared<ConnectionSet>(), cert, std::move(handler), setup_error);
  if (!impl->is_valid()) {
    return errors::Failf("TLS setup failed: %s", setup_error.empty() ? OpenSslText() : setup_error);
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
