#include "test/nginx_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text/format.h"
#include "test/daemon.h"
#include "test/testing.h"

namespace quorvane::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(5);
constexpr auto kPollInterval = std::chrono::milliseconds(10);

// A file that does not exist yet reads as empty, so the logs can be asked for before nginx has
// written any.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Config is the whole nginx.conf: one process, every file it writes inside `dir`, one TLS server.
std::string InDir(std::string_view text, const fs::path& dir) {
  std::string out(text);
  for (std::size_t at = out.find("@DIR@"); at != std::string::npos; at = out.find("@DIR@", at)) {
    out.replace(at, 5, dir.native());
    // The search goes on behind the inserted path, so a path that itself contains the mark is not
    // expanded again.
    at += dir.native().size();
  }
  return out;
}

// The text in `locations` goes inside the one server block, that in `servers` after it at the http
// level, so the latter must hold whole blocks. Both may write @DIR@ for the temporary folder.
std::string Config(const fs::path& dir, const fs::path& doc_root, const TlsFiles& tls, int port,
                   std::string_view locations, std::string_view servers) {
  const fs::path tmp = dir / "tmp";
  // With daemon and master_process off, the spawned process is itself the one that listens, so the
  // harness can watch and stop it directly. nginx makes the last folder of each temp path itself
  // but not its parent, which is why Start creates "tmp".
  return text::Sprintf(
      R"(# Written by the test harness.
daemon off;
master_process off;
pid "%s";
lock_file "%s";
error_log "%s" info;
events {
  worker_connections 256;
}
http {
  log_format requests '$request_method $request_uri $status "$http_user_agent" "$http_accept"';
  access_log "%s" requests;
  client_body_temp_path "%s";
  proxy_temp_path "%s";
  fastcgi_temp_path "%s";
  uwsgi_temp_path "%s";
  scgi_temp_path "%s";
  types {
    application/json json;
    text/plain txt log;
    text/html html;
  }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:%d ssl;
    server_name localhost;
    ssl_certificate "%s";
    ssl_certificate_key "%s";
    ssl_protocols TLSv1.2 TLSv1.3;
    root "%s";
%s
  }
%s
}
)",
      dir / "nginx.pid", dir / "nginx.lock", dir / "error.log", dir / "access.log", tmp / "body", tmp / "proxy",
      tmp / "fastcgi", tmp / "uwsgi", tmp / "scgi", port, tls.cert_file, tls.key_file, doc_root, InDir(locations, dir),
      InDir(servers, dir));
}

}  // namespace

errors::Result<std::unique_ptr<NginxServer>> NginxServer::Start(const NginxConfig& config) {
  std::unique_ptr<NginxServer> server(new NginxServer());
  const fs::path& dir = server->dir_.Path();
  server->doc_root_ = dir / "www";
  std::error_code ec;
  fs::create_directories(server->doc_root_, ec);
  fs::create_directories(dir / "tmp", ec);
  if (ec) {
    return errors::Failf("creating %s: %s", dir, ec.message());
  }
  auto tls = config.names.empty() ? WriteTestTls(dir) : WriteTestTls(dir, config.names);
  if (!tls) {
    return std::unexpected(errors::Wrap(std::move(tls.error()), "making test certificates"));
  }
  server->tls_ = std::move(*tls);

  // A port named by the test gets a single try, since moving to another would break what the test
  // asked for.
  if (config.port != 0) {
    // Something else answering there would pass for this nginx.
    if (AcceptsTCP(config.port)) {
      return errors::Failf("nginx: port %d on 127.0.0.1 is taken by another server", config.port);
    }
    auto launched = server->Launch(config, config.port);
    if (!launched) {
      return std::unexpected(std::move(launched.error()));
    }
    return server;
  }
  // Each launch draws a new port. The second function is true only for a failed launch whose log
  // reports the address in use, which tells a port lost to another process from a broken
  // configuration.
  auto launched = StartOnFreePorts([&](bool) { return server->Launch(config, FreePort()); },
                                   [&](const errors::Status& s) { return !s && SaysAddressInUse(server->ErrorLog()); });
  if (!launched) {
    return std::unexpected(std::move(launched.error()));
  }
  return server;
}

// This can run several times in the same folder, so it first clears what an earlier try left.
errors::Status NginxServer::Launch(const NginxConfig& config, int port) {
  const fs::path& dir = dir_.Path();
  std::error_code ec;
  // Start looks in these logs for an address in use; a line from an earlier try would be taken for
  // one of this try.
  fs::remove(dir / "error.log", ec);
  fs::remove(dir / "nginx.out", ec);
  // A try that lost its port may have left the sockets of `servers` behind.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    // Binding a unix socket fails with address in use when its file exists, even if nobody listens
    // on it any more.
    if (e.path().extension() == ".sock") {
      fs::remove(e.path(), ec);
    }
  }
  {
    std::ofstream conf(dir / "nginx.conf", std::ios::binary | std::ios::trunc);
    conf << Config(dir, doc_root_, tls_, port, config.locations, config.servers);
    if (!conf.flush()) {
      return errors::Failf("writing %s", dir / "nginx.conf");
    }
  }
  const std::string prefix = (dir / "").native();
  // The -e option sends messages from before the configuration is read to the same error.log, so
  // ErrorLog shows them too.
  auto daemon = Daemon::Spawn({std::string(kNginxPath), "-p", prefix, "-c", (dir / "nginx.conf").native(), "-e",
                               (dir / "error.log").native()},
                              dir / "nginx.out");
  if (!daemon) {
    return std::unexpected(std::move(daemon.error()));
  }
  process_ = std::move(*daemon);
  port_ = port;

  const auto give_up = Clock::now() + kStartTimeout;
  while (Clock::now() < give_up) {
    if (auto ended = process_.Ended()) {
      return errors::Failf("nginx on port %d %s: %s", port, *ended, ErrorLog());
    }
    // This asks about the child itself; a plain connection would also succeed against another
    // server on that port.
    if (process_.Holds(port)) {
      return {};
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  // The child is stopped before the error is returned, so a slow nginx does not run on beside a
  // later try.
  Stop();
  return errors::Failf("nginx on port %d did not accept connections within %v: %s", port, kStartTimeout,
                       ErrorLog());
}

// TERM is nginx's fast shutdown: open connections of a test that failed midway do not hold it up.
void NginxServer::Stop() { process_.Stop(kStopTimeout); }

NginxServer::~NginxServer() {
  Stop();
  if (held_port_ >= 0) {
    ::close(held_port_);
  }
}

// The held socket is bound but never listens, so clients are refused. port_ keeps its value, and
// URLs and DIDs still name the dead server. A second call finds the socket held and changes
// nothing.
void NginxServer::GoDown() {
  Stop();
  if (held_port_ >= 0) {
    return;
  }
  held_port_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  const auto bind_port = [&] { return ::bind(held_port_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0; };
  // Bound, the port is never what the kernel picks as a free one (FreePort, port 0), and without SO_REUSEADDR
  // no server binds it beside this socket. A connection that nginx closed first leaves the port in TIME_WAIT,
  // which only SO_REUSEADDR binds past; a server naming the port and setting SO_REUSEADDR could then take it.
  const int on = 1;
  // The plain bind comes first. Only when it fails with EADDRINUSE is SO_REUSEADDR set and the
  // bind repeated; another error fails at once. ADD_FAILURE marks the test as failed but lets it
  // run on.
  if (held_port_ < 0 ||
      (!bind_port() && (errno != EADDRINUSE ||
                        ::setsockopt(held_port_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 || !bind_port()))) {
    ADD_FAILURE() << "holding port " << port_ << " of the stopped nginx: " << std::strerror(errno);
  }
}

std::string NginxServer::Origin() const { return text::Sprintf("https://127.0.0.1:%d", port_); }

std::string NginxServer::Url(std::string_view path) const { return Origin() + std::string(path); }

std::string NginxServer::Did(std::string_view path) const {
  std::string did = text::Sprintf("did:web:127.0.0.1%%3A%d", port_);
  if (!path.empty()) {
    did += ":";
    did += path;
  }
  return did;
}

// The path may come with or without leading slashes: "/a.json" and "a.json" both write www/a.json.
fs::path NginxServer::Publish(std::string_view path, std::string_view bytes) const {
  while (path.starts_with("/")) {
    path.remove_prefix(1);
  }
  return dir_.Write("www/" + std::string(path), bytes);
}

// Takes the same path as Did and puts the document where that DID resolves: "public:team" becomes
// /public/team/did.json, and an empty path becomes /.well-known/did.json.
std::string NginxServer::PublishDid(std::string_view did_path, std::string_view document) const {
  std::string path = "/.well-known/did.json";
  if (!did_path.empty()) {
    std::string segments(did_path);
    std::ranges::replace(segments, ':', '/');
    path = "/" + segments + "/did.json";
  }
  Publish(path, document);
  return Url(path);
}

std::string NginxServer::AccessLog() const { return ReadAll(dir_.Path() / "access.log"); }

// When the deadline passes, the lines found so far are returned, so a caller must check the count
// before indexing. With at_least 0 the first reading is returned without a wait.
std::vector<std::string> NginxServer::AccessLines(std::size_t at_least) const {
  // nginx logs a request just after its answer has gone, so a client may be done before the line is there.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    std::vector<std::string> lines;
    std::istringstream in(ReadAll(dir_.Path() / "access.log"));
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    if (lines.size() >= at_least || std::chrono::steady_clock::now() >= deadline) {
      return lines;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// nginx.out holds what the child printed outside its own log. The closing line ends are cut so
// that the text fits at the end of an error message.
std::string NginxServer::ErrorLog() const {
  std::string log = ReadAll(dir_.Path() / "error.log") + ReadAll(dir_.Path() / "nginx.out");
  while (!log.empty() && log.back() == '\n') {
    log.pop_back();
  }
  return log;
}

}  // namespace quorvane::test
