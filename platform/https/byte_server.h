// The server's request loop over bytes in memory: what the HTTPS server answers a connection that sends
// some bytes and then closes, with the same parsing, request loop and handler, but no socket and no TLS.
// For tests and fuzzing of the request side.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/https/https.h"

namespace quorvane::https {

class Engine;

class ByteServer {
 public:
  explicit ByteServer(Handler handler);
  ~ByteServer();
  ByteServer(const ByteServer&) = delete;
  ByteServer& operator=(const ByteServer&) = delete;

  // Serve answers the requests in `input` one after the other, as one connection's, and gives the bytes
  // written back. It may be called again for another connection.
  std::string Serve(std::string_view input);

 private:
  std::unique_ptr<Engine> engine_;
};

}  // namespace quorvane::https
