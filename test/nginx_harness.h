// A real nginx on loopback serving a document root over HTTPS with a test CA, for tests of clients that
// fetch published documents (did:web, sidecars, histories).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "test/daemon.h"
#include "test/temp_dir.h"
#include "test/test_ca.h"

namespace quorvane::test {

inline constexpr std::string_view kNginxPath = "/usr/sbin/nginx";

struct NginxConfig {
  // Configuration text placed inside the server block after the document root, for extra `location`
  // blocks such as `location = /old { return 301 /new; }`. nginx variables ($server_port...) may be used.
  std::string locations;
  // Configuration text placed in the http block after that server, for servers of its own (a sink on a unix
  // socket that a location proxies to). In both texts "@DIR@" stands for the server's own folder, where
  // such sockets go.
  std::string servers;
  // The port on 127.0.0.1; 0 picks a free one. A fixed port (443 for a domain DID, which names none) needs
  // root, and tests that use it hold a CTest resource lock of that port.
  int port = 0;
  // The names of the server certificate (IP or DNS); empty: 127.0.0.1, ::1 and localhost. libcurl resolves
  // every *.localhost name to loopback, so "org.localhost" serves did:web:org.localhost.
  std::vector<std::string> names;
};

// NginxServer owns one nginx process, its own prefix directory (configuration, logs, temporary files,
// certificates) and the document root. The process is a single one (master_process off), so nothing needs
// privileges and nothing is left behind; it is stopped when the object goes.
class NginxServer {
 public:
  // Start picks a free port, starts nginx on 127.0.0.1 and waits until it accepts connections. The error
  // carries nginx's own log when it would not start.
  static errors::Result<std::unique_ptr<NginxServer>> Start(const NginxConfig& config = {});
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  int Port() const { return port_; }
  // Origin is "https://127.0.0.1:<port>"; Url appends `path`, which starts with "/".
  std::string Origin() const;
  std::string Url(std::string_view path) const;
  // Did is the did:web DID of this server, "did:web:127.0.0.1%3A<port>", followed by ":" and `path` when
  // it is given ("user:alice").
  std::string Did(std::string_view path = "") const;

  // Publish writes `bytes` at the URL path `path` ("/x/y.json") of the document root.
  std::filesystem::path Publish(std::string_view path, std::string_view bytes) const;
  // PublishDid writes the document of Did(did_path): /.well-known/did.json without a path, else
  // /<segments joined by "/">/did.json. It gives the document's URL.
  std::string PublishDid(std::string_view did_path, std::string_view document) const;

  // GoDown stops nginx as a site that went down: its port stays bound without listening until the object
  // goes, so that connections to it are refused and no server started on a free port gets it meanwhile.
  void GoDown();

  const std::filesystem::path& DocRoot() const { return doc_root_; }
  // CaFile is the PEM of the CA that signed the server certificate: Request::ca_file or SSL_CERT_FILE.
  const std::filesystem::path& CaFile() const { return tls_.ca_file; }
  // CertFile is the PEM of the server certificate itself (for clients that pin it).
  const std::filesystem::path& CertFile() const { return tls_.cert_file; }
  // ErrorLog gives what nginx has written to its error log so far.
  std::string ErrorLog() const;
  // AccessLog gives the request lines nginx has logged so far, one per request, written as each one ends:
  // method, URI, status, then the User-Agent and Accept headers in double quotes
  // ("GET /.well-known/did.json 200 "agent" "*/*"").
  std::string AccessLog() const;
  // AccessLines gives those lines apart. nginx writes a line just after its answer, so a caller that knows
  // how many requests were answered passes that count: the log is read again (for a generous while) until
  // it holds that many lines.
  std::vector<std::string> AccessLines(std::size_t at_least = 0) const;

 private:
  NginxServer() = default;
  errors::Status Launch(const NginxConfig& config, int port);
  void Stop();

  TempDir dir_;
  std::filesystem::path doc_root_;
  TlsFiles tls_;
  int port_ = 0;
  Daemon process_;
  int held_port_ = -1;  // the socket that keeps the port of a server gone down
};

}  // namespace quorvane::test
