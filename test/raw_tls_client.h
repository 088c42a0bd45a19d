// A TLS client that writes bytes exactly as given and reads back what comes, for tests of servers against
// clients no library would be: requests written at once, malformed ones, ones that never end.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files/unique_fd.h"
#include "platform/handle/handle.h"

namespace quorvane::test {

// One reply as it came off the wire.
struct RawReply {
  int status = 0;
  std::string body;
  std::string head;  // the status line and the headers
};

// TakeReply takes the first whole reply off `in`; the servers under test give every final reply a
// Content-Length, and an interim one ("100 Continue") has no body.
std::optional<RawReply> TakeReply(std::string& in);

class RawTlsClient {
 public:
  // RawTlsClient connects to `port` on 127.0.0.1, trusting `ca_file`. A read or write that stalls for 30 s
  // fails, so that a server that hangs fails the test instead of hanging it. The process ignores SIGPIPE
  // from then on: a server that closes while the client still writes must not end it.
  RawTlsClient(int port, const std::filesystem::path& ca_file);
  ~RawTlsClient() = default;
  RawTlsClient(const RawTlsClient&) = delete;
  RawTlsClient& operator=(const RawTlsClient&) = delete;

  bool connected() const { return connected_; }

  // Send writes `bytes` in pieces of at most `piece` bytes, one SSL_write each (a single write is a single
  // TLS record up to 16 KiB, so several requests in it reach the server together).
  bool Send(std::string_view bytes, std::size_t piece = 16384);

  // SendUntilAnswered writes `start`, then `fill` again and again, until the server answers or closes the
  // connection, or `cap` bytes have gone; it gives the bytes written. It never waits for an answer: it
  // looks for one between writes. With `pause`, each write is followed by that long a wait (and a write is
  // of `fill` whole at most): a client that sends slowly.
  std::size_t SendUntilAnswered(std::string_view start, std::string_view fill, std::size_t cap,
                                std::chrono::milliseconds pause = {});

  // Read gives the next reply, or none when the connection ended or stalled first.
  std::optional<RawReply> Read();
  // Rest reads until the connection ends and gives what came after the replies read; none when it did not
  // end (it stalled).
  std::optional<std::string> Rest();

 private:
  // Fill reads what the server sent: false when the connection ended or stalled.
  bool Fill();
  // Answered tells, without waiting, whether the server has sent something or closed.
  bool Answered();

  handle::Owned<SSL_CTX, SSL_CTX_free> ctx_;
  files::UniqueFd fd_;  // closed after the TLS state over it is gone
  handle::Owned<SSL, SSL_free> ssl_;
  bool connected_ = false;
  bool ended_ = false;
  std::string in_;
};

}  // namespace quorvane::test
