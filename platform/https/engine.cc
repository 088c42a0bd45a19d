#include "platform/https/engine.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/https/linger.h"
#include "platform/https/request_reader.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::https {
namespace {

// What a handler leaves unread is read and thrown away up to this much, so that the client sees the reply
// and the connection stays usable; beyond it the connection is closed after the reply.
constexpr std::size_t kDrainLimit = std::size_t{16} << 20;
constexpr std::size_t kMaxRequestsPerConnection = 1'000'000;
constexpr std::size_t kFileChunk = std::size_t{1} << 20;

// ConnectionState is what the loop of one connection shares with the request it is serving.
struct ConnectionState {
  RequestReader* reader = nullptr;
  const RequestHead* head = nullptr;
  bool closing = false;  // the reply ends the connection: part of the body stays unread
};

// The connection whose request this thread is serving: the library calls the handler from inside its own
// request processing, with nothing of ours in between.
thread_local ConnectionState* current_connection = nullptr;

// BodyState is the body of one request: whether it has been read, and whether the connection must be
// closed because part of it stays unread.
class BodyState {
 public:
  BodyState(RequestReader& reader, const RequestHead& head) : reader_(reader), head_(head) {}

  std::size_t declared() const {
    return head_.body == BodyFraming::kSized ? static_cast<std::size_t>(head_.length) : 0;
  }

  errors::Status Read(std::size_t limit, const BodyPieces& each) {
    if (consumed_) {
      return errors::Fail("request body already read");
    }
    consumed_ = true;
    if (head_.body == BodyFraming::kNone) {
      return {};
    }
    // What is read past the limit, or after `each` stopped, is drained up to kDrainLimit; a body that
    // declares more than that is refused before any of it is read.
    const std::uint64_t cap = std::uint64_t{limit} + kDrainLimit;
    std::uint64_t total = 0;
    bool too_large = false;
    std::optional<errors::Error> refused;  // what `each` said when it stopped taking pieces
    std::vector<char> piece(kPiece);
    for (;;) {
      auto n = reader_.ReadBody(piece.data(), piece.size(), cap - total);
      if (!n) {
        must_close_ = true;
        if (refused) {
          return std::unexpected(std::move(*refused));
        }
        if (too_large || n.error() == BodyFault::kTooLarge) {
          return TooLarge(limit);
        }
        return errors::Fail(n.error() == BodyFault::kMalformed ? "malformed chunked request body"
                                                                : "reading request body failed");
      }
      if (*n == 0) {
        break;
      }
      total += *n;
      if (too_large || refused) {
        continue;
      }
      if (total > limit) {
        too_large = true;
        continue;
      }
      if (auto taken = each(std::string_view(piece.data(), *n)); !taken) {
        refused = std::move(taken.error());
      }
    }
    if (refused) {
      return std::unexpected(std::move(*refused));
    }
    if (too_large) {
      return TooLarge(limit);
    }
    return {};
  }

  // Finish drains a body the handler did not read. A client that waits to be asked for its body is not
  // asked: the reply goes out without inviting it, and the connection ends.
  void Finish() {
    if (head_.body == BodyFraming::kNone || consumed_) {
      return;
    }
    if (head_.expect_continue) {
      must_close_ = true;
      return;
    }
    // A failure has set must_close_, which is all that is left to do about it.
    (void)Read(0, [](std::string_view) -> errors::Status { return {}; });
  }

  bool must_close() const { return must_close_ || !reader_.BodyDone(); }

 private:
  static constexpr std::size_t kPiece = 16384;

  static std::unexpected<errors::Error> TooLarge(std::size_t limit) {
    return std::unexpected(
        errors::Typed(BodyTooLarge{limit}, text::Sprintf("request body larger than %d bytes", limit)));
  }

  RequestReader& reader_;
  const RequestHead& head_;
  bool consumed_ = false;
  bool must_close_ = false;
};

void Convert(Response res, httplib::Response& hres) {
  hres.status = res.status;
  hres.headers.clear();
  if ((res.file && res.file->size() == 0) || (res.stream && res.stream->size == 0)) {
    res.file.reset();  // the library sends no length for an empty provider; an empty body gets "0"
    res.stream.reset();
    res.body.clear();
  }
  const bool provided = res.file || res.stream;
  std::string content_type = "application/octet-stream";
  for (auto& [k, v] : res.headers.All()) {
    if (text::EqualFoldASCII(k, "Content-Length")) {
      continue;
    }
    if (provided && text::EqualFoldASCII(k, "Content-Type")) {
      content_type = v;
      continue;
    }
    hres.set_header(k, v);
  }
  if (res.stream) {
    // The library asks for the body from the offset it has sent so far: all of it is given at the first
    // ask, so a second one means the writer fell short.
    auto body = std::make_shared<StreamBody>(std::move(*res.stream));
    hres.set_content_provider(
        static_cast<std::size_t>(body->size), content_type,
        [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset != 0) {
            return false;
          }
          std::uint64_t left = body->size;
          return body->write([&](std::string_view piece) {
            if (piece.size() > left) {
              return false;
            }
            left -= piece.size();
            return sink.write(piece.data(), piece.size());
          });
        },
        [body](bool) {});
    return;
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

// Answer hands `res` to the library; with `close` the connection ends after it, the reply going out
// ahead of whatever of the body stays unread.
void Answer(const httplib::Request& hreq, httplib::Response& hres, Response res, bool close) {
  if (close) {
    if (current_connection != nullptr) {
      current_connection->closing = true;
    }
    res.headers.Set("Connection", "close");
    if (hreq.ssl != nullptr && !res.file && !res.stream) {
      // What the library then tries to write fails on the closed socket.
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

// LibraryStream is what the library reads a request from: a plain head made from the one the reader took,
// with "/" for its target (the reader's path and query are what the handler sees), and then nothing. What
// it writes goes to the connection.
class LibraryStream final : public httplib::Stream {
 public:
  LibraryStream(ConnectionStream& conn, const RequestHead& head, bool close)
      : conn_(conn), head_(text::Sprintf("%s / HTTP/1.1\r\n%s\r\n", head.method, close ? "Connection: close\r\n" : "")) {}

  bool is_readable() const override { return pos_ < head_.size(); }
  bool is_writable() const override { return conn_.is_writable(); }
  ssize_t read(char* ptr, size_t size) override {
    const std::size_t n = std::min(size, head_.size() - pos_);
    std::memcpy(ptr, head_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override { return conn_.write(ptr, size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { conn_.get_remote_ip_and_port(ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { conn_.get_local_ip_and_port(ip, port); }
  socket_t socket() const override { return conn_.socket(); }

 private:
  ConnectionStream& conn_;
  std::string head_;
  std::size_t pos_ = 0;
};

// Refuse answers a head the reader would not take, and ends the connection. `refused` sees it first, as
// far as it was read.
void Refuse(ConnectionStream& stream, SSL* ssl, const RequestHead& partial, const Refusal& refusal,
            const Handler& refused) {
  Response res;
  Plain(res, refusal.status, refusal.text);
  if (refused) {
    Request req;
    req.method = partial.method;
    req.target = partial.target;
    req.path = partial.path;
    req.query = partial.query;
    req.headers = partial.headers;
    stream.get_remote_ip_and_port(req.remote_addr, req.remote_port);
    refused(req, res);
    const Response kept = std::move(res);
    res = Response{};
    Plain(res, refusal.status, refusal.text);
    for (const auto& [k, v] : kept.headers.All()) {
      if (!res.headers.Has(k)) {
        res.headers.Add(k, v);
      }
    }
  }
  if (ssl != nullptr) {
    ReplyAndClose(ssl, res);  // the connection ends whether or not the reply got out
    return;
  }
  const std::string bytes = ClosingReply(res);
  // Bytes that do not come over TLS are those of a test or fuzzing run: a short write has no one to tell.
  (void)stream.write(bytes.data(), bytes.size());
}

// Seconds rounds a time-out up to the whole seconds the library counts in.
time_t Seconds(std::chrono::milliseconds d) {
  return static_cast<time_t>(std::max<std::chrono::milliseconds::rep>(1, (d.count() + 999) / 1000));
}

}  // namespace


Engine::Engine(https::Handler handler, const EngineOptions& options) : options_(options), handler_(std::move(handler)) {
  set_keep_alive_max_count(kMaxRequestsPerConnection);
  set_keep_alive_timeout(Seconds(options.idle_timeout));
  set_read_timeout(Seconds(options.io_timeout), 0);
  set_write_timeout(Seconds(options.io_timeout), 0);
  // Every request goes to the one handler before the library's own routing, whatever its method.
  set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    Dispatch(req, res);
    return HandlerResponse::Handled;
  });
  set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content("500 internal server error\n", "text/plain; charset=utf-8");
  });
}

bool Engine::ServeConnection(ConnectionStream& stream, SSL* ssl, const std::function<bool()>& stopping) {
  RequestReader reader(stream);
  ConnectionState state{.reader = &reader};
  bool ok = true;
  current_connection = &state;
  for (std::size_t served = 0; served < kMaxRequestsPerConnection; ++served) {
    stream.Waiting();
    if (stopping() || !reader.WaitForRequest(served == 0 ? options_.first_request_timeout : options_.idle_timeout)) {
      break;
    }
    stream.ReadingHead(std::chrono::steady_clock::now() + options_.head_timeout);
    auto head = reader.ReadHead();
    stream.Serving();
    if (!head) {
      if (stream.Overdue()) {
        // Only the reading has stopped: the client is told why the connection ends.
        Refuse(stream, ssl, reader.Refused(), Refusal{408, "408 request head took too long\n"}, options_.refused);
      } else if (const auto* refusal = errors::Find<Refusal>(head.error())) {
        Refuse(stream, ssl, reader.Refused(), *refusal, options_.refused);
      }
      ok = false;
      break;
    }
    state.head = &*head;
    bool closed = false;
    const bool close = served + 1 == kMaxRequestsPerConnection || !head->keep_alive;
    LibraryStream library(stream, *head, close);
    ok = process_request(library, close, closed, [ssl](httplib::Request& req) { req.ssl = ssl; });
    state.head = nullptr;
    // Only a body read to its end is followed by a next request.
    if (!ok || closed || close || state.closing || !reader.BodyDone()) {
      break;
    }
  }
  current_connection = nullptr;
  return ok;
}

void Engine::Dispatch(const httplib::Request& hreq, httplib::Response& hres) {
  ConnectionState& conn = *current_connection;
  const RequestHead& head = *conn.head;
  Request req;
  req.method = head.method;
  req.path = head.path;
  req.target = head.target;
  req.query = head.query;
  req.remote_addr = hreq.remote_addr;
  req.remote_port = hreq.remote_port;
  req.headers = head.headers;

  BodyState body(*conn.reader, head);
  req.declared_body_size = body.declared();
  req.read_body = [&body](std::size_t limit, const BodyPieces& each) { return body.Read(limit, each); };
  Response res;
  try {
    handler_(req, res);
  } catch (...) {
    res = Response{};
    Plain(res, 500, "500 internal server error\n");
  }
  body.Finish();
  Answer(hreq, hres, std::move(res), body.must_close());
}

}  // namespace quorvane::https
