/*
 * Looks up headers and query parameters, reads request bodies, and builds plain replies and
 * handler chains. ReadBody collects the pieces that ReadBodyInPieces passes on, so both apply
 * body_limit in one place. Lookups scan in stored order and return views into the stored strings,
 * valid only while those stay unchanged.
 */
#include <unistd.h>

#include <algorithm>

#include "platform/https/https.h"
#include "platform/text/strings.h"

namespace quorvane::https {

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (text::EqualFoldASCII(k, name)) {
      return v;
    }
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::ranges::any_of(entries_, [&](const Entry& e) { return text::EqualFoldASCII(e.first, name); });
}

// Erase runs while `name` is still intact, before the move. The new entry goes to the end, so a
// replaced header loses its old position.
void Headers::Set(std::string name, std::string value) {
  Erase(name);
  entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

void Headers::Erase(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return text::EqualFoldASCII(e.first, name); });
}

std::string_view Request::Query(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) {
      return v;
    }
  }
  return {};
}

bool Request::HasQuery(std::string_view name) const {
  return std::ranges::any_of(query, [&](const auto& p) { return p.first == name; });
}

errors::Result<std::string> Request::ReadBody() const {
  std::string out;
  // The reservation is capped, as the length is only the client's claim: 5 GiB declared under the
  // default limit reserves 1 MiB.
  out.reserve(std::min(declared_body_size, body_limit));
  auto read = ReadBodyInPieces([&out](std::string_view piece) -> errors::Status {
    out.append(piece);
    return {};
  });
  if (!read) {
    return std::unexpected(std::move(read.error()));
  }
  return out;
}

errors::Status Request::ReadBodyInPieces(const BodyPieces& each) const {
  // With no reader set the body counts as empty: success, without a call to `each`.
  if (!read_body) {
    return {};
  }
  return read_body(body_limit, each);
}

FileBody::FileBody(int fd, std::uint64_t size)
    : fd_(std::make_shared<const files::UniqueFd>(fd)), size_(size) {}

// Wrapping starts from the back: {A, B} around H becomes A(B(H)).
Handler Chain(const std::vector<Middleware>& outermost_first, Handler inner) {
  Handler h = std::move(inner);
  for (auto it = outermost_first.rbegin(); it != outermost_first.rend(); ++it) {
    h = (*it)(std::move(h));
  }
  return h;
}

// A file or stream would be sent instead of `body`, so both are dropped; headers other than the
// two set here stay.
void Plain(Response& res, int status, std::string_view text) {
  res.status = status;
  res.file.reset();
  res.stream.reset();
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.body.assign(text);
}

void NotFound(Response& res) { Plain(res, 404, "404 page not found\n"); }

}  // namespace quorvane::https
