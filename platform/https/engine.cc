#include "platform/https/engine.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/https/linger.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::https {
namespace {

// What a handler leaves unread is read and thrown away up to this much, so that the client sees the reply
// and the connection stays usable; beyond it the connection is closed after the reply.
constexpr std::size_t kDrainLimit = std::size_t{16} << 20;
constexpr std::size_t kMaxRequestsPerConnection = 1'000'000;
constexpr std::size_t kFileChunk = std::size_t{1} << 20;
// Matches every path, also one holding a decoded line break.
const char* const kAnyPath = R"([\s\S]*)";

// ConnectionState is what one request tells the loop of its connection.
struct ConnectionState {
  bool closing = false;  // the reply ends the connection: part of the body stays unread
};

// The connection whose request this thread is serving: the library calls the handler from inside its own
// request parsing, with nothing of ours in between.
thread_local ConnectionState* current_connection = nullptr;

// BodyState is the body of one request: where it is read from, whether it has been, and whether the
// connection must be closed because part of it stays unread.
class BodyState {
 public:
  BodyState(const httplib::Request& req, const httplib::ContentReader* reader) : reader_(reader) {
    if (req.has_header("Transfer-Encoding")) {
      present_ = true;  // chunked: CheckFraming refused every other coding before routing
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

  std::size_t declared() const { return static_cast<std::size_t>(declared_.value_or(0)); }

  errors::Status Read(std::size_t limit, const BodyPieces& each) {
    if (consumed_) {
      return errors::Fail("request body already read");
    }
    consumed_ = true;
    if (!present_) {
      return {};
    }
    if (reader_ == nullptr || bad_length_) {
      must_close_ = true;
      return errors::Fail("request body cannot be read");
    }
    if (declared_ && *declared_ > limit && *declared_ - limit > kDrainLimit) {
      must_close_ = true;
      return TooLarge(limit);
    }
    std::size_t got = 0;
    bool too_large = false;
    std::optional<errors::Error> refused;  // what `each` said when it stopped taking pieces
    std::size_t extra = 0;                 // bytes read past the limit, or after `each` stopped
    const bool ok = (*reader_)([&](const char* data, std::size_t n) {
      if (!too_large && !refused && n <= limit - got) {
        got += n;
        if (auto taken = each(std::string_view(data, n)); !taken) {
          refused = std::move(taken.error());
        }
        return true;
      }
      if (!too_large && !refused) {
        too_large = true;
        extra = got + n - limit;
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
    if (refused) {
      return std::unexpected(std::move(*refused));
    }
    if (!ok) {
      return errors::Fail("reading request body failed");
    }
    return {};
  }

  // Finish drains a body the handler did not read.
  void Finish() {
    if (present_ && !consumed_) {
      (void)Read(0, [](std::string_view) -> errors::Status { return {}; });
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

// Refusal is the answer to a request whose body framing the server cannot follow.
struct Refusal {
  int status;
  std::string_view text;
};

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// CheckFraming refuses what would leave the body's end in doubt before anything reads it. Content-Length
// headers (or a list in one) that name different lengths, or no number at all, cannot say where the body
// ends: 400. A transfer coding other than a single "chunked" is one the library cannot decode, and it
// would wait for the connection to end to find the body's end: 501, at once.
std::optional<Refusal> CheckFraming(const httplib::Request& req) {
  if (const std::size_t codings = req.get_header_value_count("Transfer-Encoding"); codings > 0) {
    if (codings != 1 || !text::EqualFoldASCII(TrimBlanks(req.get_header_value("Transfer-Encoding")), "chunked")) {
      return Refusal{501, "501 transfer encoding not implemented\n"};
    }
  }
  std::optional<std::uint64_t> length;
  const auto [from, to] = req.headers.equal_range("Content-Length");
  for (auto it = from; it != to; ++it) {
    std::string_view rest = it->second;
    for (;;) {
      const std::size_t comma = rest.find(',');
      const std::string_view item = TrimBlanks(rest.substr(0, comma));
      std::uint64_t n = 0;
      const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
      if (item.empty() || ec != std::errc() || end != item.data() + item.size()) {
        return Refusal{400, "400 bad request: invalid Content-Length\n"};
      }
      if (length && *length != n) {
        return Refusal{400, "400 bad request: conflicting Content-Length headers\n"};
      }
      length = n;
      if (comma == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(comma + 1);
    }
  }
  return std::nullopt;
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

}  // namespace

Engine::Engine(https::Handler handler, const EngineOptions& options) : options_(options), handler_(std::move(handler)) {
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
    if (const auto refused = CheckFraming(req)) {
      Response answer;
      Plain(answer, refused->status, refused->text);
      Answer(req, res, std::move(answer), /*close=*/true);
      return HandlerResponse::Handled;
    }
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

bool Engine::ServeConnection(ConnectionStream& stream, SSL* ssl, const std::function<bool()>& stopping) {
  ConnectionState state;
  bool ok = true;
  current_connection = &state;
  const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(options_.idle_timeout);
  for (std::size_t served = 0; served < kMaxRequestsPerConnection; ++served) {
    if (stopping() || !stream.WaitForRequest(idle)) {
      break;
    }
    bool closed = false;
    const bool last = served + 1 == kMaxRequestsPerConnection;
    ok = process_request(stream, last, closed, [ssl](httplib::Request& req) { req.ssl = ssl; });
    if (!ok || closed || state.closing) {
      break;
    }
  }
  current_connection = nullptr;
  return ok;
}

void Engine::Dispatch(const httplib::Request& hreq, httplib::Response& hres, const httplib::ContentReader* reader) {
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
