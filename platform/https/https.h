// What an HTTPS handler sees: the request with its body as a stream that is read only on demand, the
// response it fills, and the wrappers (middleware) that sit between the server and the routes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/files/unique_fd.h"

namespace quorvane::https {

// Bodies of routes that name no limit of their own are read up to this size.
inline constexpr std::size_t kDefaultBodyLimit = std::size_t{1} << 20;

// Headers keep their order and may repeat a name; names are compared without regard to ASCII case.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Get gives the first value of `name`, or "" when it is absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Set replaces every value of `name` with one.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Erase(std::string_view name);
  const std::vector<Entry>& All() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// BodyTooLarge is the detail of a body read that met more bytes than the route allows.
struct BodyTooLarge {
  std::size_t limit = 0;
};

// BodyPieces takes the body piece by piece as it arrives; its failure stops the read.
using BodyPieces = std::function<errors::Status(std::string_view piece)>;

struct Request {
  std::string method;
  // The path of the request target, percent-decoded, without the query.
  std::string path;
  // The request target as sent.
  std::string target;
  // The query parameters, decoded ("+" as a blank), in their order.
  std::vector<std::pair<std::string, std::string>> query;
  Headers headers;
  std::string remote_addr;
  int remote_port = 0;
  // The most ReadBody accepts; the router sets it from the route.
  std::size_t body_limit = kDefaultBodyLimit;
  // The length the client declared for the body (Content-Length); 0 when it declared none. Only for
  // reserving room: what arrives is what counts.
  std::size_t declared_body_size = 0;
  // Reads the body from the connection, at most `limit` bytes, handing it to `each` as it arrives; set by
  // the server for each request.
  std::function<errors::Status(std::size_t limit, const BodyPieces& each)> read_body;

  // Query gives the first value of the parameter `name`, or "" when it is absent.
  std::string_view Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  // ReadBody gives the whole body, read from the connection now, once. A body longer than `body_limit`
  // fails with a BodyTooLarge detail (the server then drains the rest, or closes the connection after the
  // reply when too much is left); a request without a body gives "".
  errors::Result<std::string> ReadBody() const;
  // ReadBodyInPieces reads the body as ReadBody does, within the same limit, but keeps none of it: each
  // piece goes to `each` as it comes off the connection, so a handler can work on the body while the rest
  // is still on its way. A failure of `each` ends the reading (the rest of the body is drained) and is
  // given back.
  errors::Status ReadBodyInPieces(const BodyPieces& each) const;
};

// FileBody is a reply body streamed from an open file, closed when the reply is done.
class FileBody {
 public:
  // FileBody takes ownership of `fd`, a file of `size` bytes.
  FileBody(int fd, std::uint64_t size);
  int fd() const { return fd_->get(); }
  std::uint64_t size() const { return size_; }

 private:
  std::shared_ptr<const files::UniqueFd> fd_;  // shared by the copies of a response
  std::uint64_t size_;
};

// BodyWriter hands a reply body to `piece`, piece by piece, as the reply goes out; false when it could not
// (or `piece` said to stop).
using BodyWriter = std::function<bool(const std::function<bool(std::string_view piece)>& piece)>;

// StreamBody is a reply body made while it is sent, so that a large one is never held whole beside what it
// is made from. `write` must give exactly `size` bytes: the reply ends short (the connection closes) when
// it gives fewer, and what would go past `size` is refused.
struct StreamBody {
  std::uint64_t size = 0;
  BodyWriter write;
};

struct Response {
  int status = 200;
  // Content-Length is always computed by the server; a value set here is ignored.
  Headers headers;
  std::string body;
  // When set, the body is this file instead of `body`.
  std::optional<FileBody> file;
  // When set, the body is made by this instead of being `body`.
  std::optional<StreamBody> stream;
};

using Handler = std::function<void(Request&, Response&)>;
// Middleware wraps the next handler of the chain in one of its own.
using Middleware = std::function<Handler(Handler next)>;

// Chain gives `inner` wrapped by `outermost_first`: the first one sees the request first.
Handler Chain(const std::vector<Middleware>& outermost_first, Handler inner);

// Plain writes a plain-text reply of `status`.
void Plain(Response& res, int status, std::string_view text);
// NotFound writes the plain-text 404 reply "404 page not found".
void NotFound(Response& res);

}  // namespace quorvane::https
