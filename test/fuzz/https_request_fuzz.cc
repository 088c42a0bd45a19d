// Feeds the HTTPS server's request side anything as the bytes of one connection: request lines, headers,
// sized and chunked bodies, pipelined requests. Routes read their bodies, leave them unread or refuse them
// as too large; what comes back must be a run of whole replies, no more of them than requests were sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/https/byte_server.h"
#include "platform/https/router.h"
#include "test/fuzz/require.h"

namespace {

namespace h = quorvane::https;

h::Router& Routes() {
  static h::Router router = [] {
    h::Router r;
    r.Handle("GET", "/", [](h::Request& req, h::Response& res) {
      res.body = std::string(req.Query("q")) + std::string(req.headers.Get("Origin"));
    });
    r.Handle(
        "POST", "/echo",
        [](h::Request& req, h::Response& res) {
          auto body = req.ReadBody();
          h::Plain(res, body ? 200 : 400, body ? *body : body.error().Text());
        },
        64);
    r.Handle("POST", "/ignore", [](h::Request&, h::Response& res) { h::Plain(res, 200, "ignored"); });
    r.Handle("PUT", "/twice", [](h::Request& req, h::Response& res) {
      auto first = req.ReadBody();
      auto second = req.ReadBody();
      FUZZ_REQUIRE(!second);  // a body is read once
      res.status = first ? 204 : 400;
    });
    return r;
  }();
  return router;
}

// WholeReplies counts the replies in `out`; false when it is not a run of whole replies. A reply to HEAD
// names a length but carries no body, so a reply is also taken as bodiless when another reply follows it.
bool WholeReplies(std::string_view out, std::size_t& count) {
  count = 0;
  while (!out.empty()) {
    if (!out.starts_with("HTTP/1.1 ")) {
      return false;
    }
    const std::size_t end = out.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      return false;
    }
    const std::string_view head = out.substr(0, end + 2);
    std::size_t length = 0;
    if (const std::size_t at = head.find("\r\nContent-Length: "); at != std::string_view::npos) {
      length = std::strtoull(std::string(head.substr(at + 18, 20)).c_str(), nullptr, 10);
    }
    const bool interim = head.starts_with("HTTP/1.1 100 ");
    out.remove_prefix(end + 4);
    if (out.size() >= length && (out.size() == length || out.substr(length).starts_with("HTTP/1.1 "))) {
      out.remove_prefix(length);
    } else if (!out.empty() && !out.starts_with("HTTP/1.1 ")) {
      return false;
    }
    if (!interim) {
      ++count;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static h::ByteServer server(Routes().AsHandler());
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = server.Serve(in);
  std::size_t replies = 0;
  FUZZ_REQUIRE(WholeReplies(out, replies));
  // Each request takes at least a line, the last perhaps cut off by the end of the input.
  std::size_t lines = 1;
  for (char c : in) {
    lines += c == '\n';
  }
  FUZZ_REQUIRE(replies <= lines);
  return 0;
}
